// A machine with the driver's stores started the way the firmware starts
// them (tests/support/store_world.h), the policy engine running and every
// layer at its load state: for tests that write through the public
// SetVariable and compare the whole flash after.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvram/flash/reclaim.h"
#include "nvram/security/policy.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "tests/support/store_world.h"

namespace booted {

using uefi::Guid;
using uefi::Status;
using Bytes = std::vector<uint8_t>;

inline Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

class BootedStoresTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kFlashBase = 0xFF800000;
  static constexpr uint64_t kAreaSize = 0x10000;
  static constexpr uint32_t kSlotSize = 0x10000;

  void SetUp() override {
    EraseFlash();
    Boot();
  }
  void TearDown() override {
    ResetLayers();
    machine_.reset();
  }

  static void ResetLayers() { store_world::StoreWorld::ResetLayers(); }

  // A new, erased flash part (the next Boot formats it).
  void EraseFlash() { world_.EraseFlash(); }

  // A power cycle: a new machine over the same flash bytes, every layer at
  // its load state, the stores started and the policy engine running.
  void Boot(uint32_t tableFlags = 0) {
    ASSERT_FALSE(uefi::IsError(world_.Start(tableFlags)));
    ASSERT_EQ(nvram::StartPolicyEngine(nvram::GetVariable, nullptr), uefi::EFI_SUCCESS);
  }

  static Status Set(const std::u16string& name, const Guid& guid, uint32_t attributes, const Bytes& data) {
    return nvram::SetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }

  // The value GetVariable answers, or nullopt when it answers an error.
  static std::optional<Bytes> Get(const std::u16string& name, const Guid& guid, uint32_t* attributes = nullptr) {
    Bytes buffer(0x2000);
    uint64_t size = buffer.size();
    if (nvram::GetVariable(name.c_str(), &guid, attributes, &size, buffer.data()) != uefi::EFI_SUCCESS) {
      return std::nullopt;
    }
    buffer.resize(size);
    return buffer;
  }

  Bytes Flash() const { return world_.flash().Snapshot(); }

  store_world::StoreWorld world_{store_world::Options{.flash_base = kFlashBase, .area_size = kAreaSize,
                                                      .min_slot_size = kSlotSize}};
  std::unique_ptr<platform::Machine>& machine_ = world_.machine_owner();
  std::unique_ptr<platform::NorFlash>& flash_ = world_.flash_owner();
};

}  // namespace booted
