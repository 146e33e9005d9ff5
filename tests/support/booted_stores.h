// A machine with the driver's stores started the way the firmware starts
// them (StartStores over a two-area NOR flash), the frame constructed, the
// policy engine running and every layer at its load state: for tests that
// write through the public SetVariable and compare the whole flash after.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvram/flash/reclaim.h"
#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/services/store_setup.h"
#include "platform/core/machine.h"
#include "platform/flash/nor_flash.h"
#include "smm_frame/frame.h"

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

  static void ResetLayers() {
    nvram::ResetMorLock();
    nvram::ResetSetVariable();
    nvram::ResetPolicyEngine();
    nvram::ResetCheckList();
    nvram::ResetServices();
    nvram::DropNameIndex();
    nvram::ResetStoreLayer();
    nvram::ResetFlashLayer();
    nvram::ResetDriverFlags();
    nvram::frame::ResetFrame();
  }

  // A new, erased flash part (the next Boot formats it).
  void EraseFlash() { flash_ = std::make_unique<platform::NorFlash>(kFlashBase, 2 * kAreaSize); }

  // A power cycle: a new machine over the same flash bytes, every layer at
  // its load state, the stores started and the policy engine running.
  void Boot(uint32_t tableFlags = 0) {
    ResetLayers();
    machine_.reset();
    machine_ = std::make_unique<platform::Machine>();
    nvram::frame::ConstructFrame(machine_->NewHandle(), machine_->system_table());
    flash_->Reboot();
    nv_.assign(kAreaSize, 0);
    vol_.assign(0x4000, 0);
    scratch_.assign(3 * kSlotSize, 0);
    pool_.assign(nvram::kNameIndexPoolSize, 0);
    nvram::StoreSetup setup{};
    setup.Flash = flash_->Bind();
    setup.ActiveArea = kFlashBase;
    setup.SpareArea = kFlashBase + kAreaSize;
    setup.AreaSize = kAreaSize;
    setup.NvImage = nv_.data();
    setup.VolatileImage = vol_.data();
    setup.VolatileSize = vol_.size();
    setup.Scratch = scratch_.data();
    setup.ScratchSize = static_cast<uint32_t>(scratch_.size());
    setup.IndexPool = pool_.data();
    setup.IndexPoolSize = pool_.size();
    setup.StoreTableFlags = tableFlags;
    ASSERT_FALSE(uefi::IsError(nvram::StartStores(&setup)));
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

  Bytes Flash() const { return flash_->Snapshot(); }

  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::NorFlash> flash_;
  std::vector<uint8_t> nv_, vol_, scratch_, pool_;
};

}  // namespace booted
