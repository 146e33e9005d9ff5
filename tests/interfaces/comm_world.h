// A machine whose variable service is reached the way the operating system
// reaches it: the stores started on it (tests/support/store_world.h), the
// policy engine running, and the communication-buffer handler registered
// with the platform's buffer check. Shared by the handler tests, the fuzz
// target and the benchmark.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "nvram/flash/reclaim.h"
#include "nvram/interfaces/interfaces.h"
#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/query_variable_info.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/services/store_setup.h"
#include "nvram/store/name_index.h"
#include "platform/client/comm_client.h"
#include "platform/core/machine.h"
#include "platform/flash/nor_flash.h"
#include "smm_frame/caller_buffer.h"
#include "smm_frame/frame.h"
#include "tests/interfaces/comm_guids.h"
#include "tests/support/store_world.h"

namespace comm_test {

using uefi::Guid;
using uefi::Status;

class CommWorld {
 public:
  static constexpr uint64_t kFlashBase = 0xFF800000;
  static constexpr uint64_t kAreaSize = 0x10000;
  static constexpr uint32_t kSlotSize = 0x10000;

  // poison: keep the platform's ASan poisoning of unallocated SMRAM (tests
  // that compare the whole of SMRAM turn it off, since they read it all).
  // flashAreas: area-sized slots on the flash part (the store uses the
  // first two). smramStores: the store image and the scratch slots are SMM
  // pages, as the firmware allocates them (relocation frees and replaces
  // them); otherwise host memory.
  explicit CommWorld(bool poison = true, uint64_t areaSize = kAreaSize, int flashAreas = 2, bool smramStores = false)
      : stores_(store_world::Options{.flash_base = kFlashBase,
                                     .area_size = areaSize,
                                     .flash_areas = flashAreas,
                                     .min_slot_size = kSlotSize,
                                     .poison = poison,
                                     .smram_stores = smramStores}) {}
  ~CommWorld() {
    ResetLayers();
    client_.reset();
  }

  static void ResetLayers() {
    nvram::frame::SetCallerReadHook(nullptr, nullptr);
    nvram::frame::ResetCallerReads();
    nvram::ResetInterfaces();
    store_world::StoreWorld::ResetLayers();
  }

  // A power cycle over the same flash; false when a start step failed.
  bool Boot() {
    ResetLayers();
    client_.reset();
    if (uefi::IsError(stores_.Start())) return false;
    auto* check =
        static_cast<const uefi::BufferCheckService*>(machine().FindSmmProtocol(uefi::kBufferCheckServiceGuid));
    if (nvram::StartPolicyEngine(nvram::GetVariable, check) != uefi::EFI_SUCCESS) return false;
    if (nvram::RegisterCommBufferHandler(check) != uefi::EFI_SUCCESS) return false;
    client_ = std::make_unique<platform::CommClient>(machine());
    return true;
  }

  // What ready-to-lock does to the layers the handler reads.
  static void ReachReadyToLock() {
    nvram::gDriverFlags.ReadyToLockReached = 1;
    (void)nvram::LockPolicies();
    (void)nvram::LockCheckList();
  }

  platform::Machine& machine() const { return stores_.machine(); }
  platform::CommClient& client() { return *client_; }
  platform::NorFlash& flash() { return stores_.flash(); }
  uint64_t area_size() const { return stores_.options().area_size; }
  uint64_t Area(int i) const { return kFlashBase + static_cast<uint64_t>(i) * area_size(); }

  // Direct calls, beside the buffer.
  static Status Set(const std::u16string& name, const Guid& guid, uint32_t attributes, const Bytes& data) {
    return nvram::SetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  static Status Get(const std::u16string& name, const Guid& guid, Bytes* data, uint32_t* attributes = nullptr) {
    Bytes buffer(0x10000);
    uint64_t size = buffer.size();
    Status status = nvram::GetVariable(name.c_str(), &guid, attributes, &size, buffer.data());
    if (status == uefi::EFI_SUCCESS && data != nullptr) data->assign(buffer.begin(), buffer.begin() + size);
    return status;
  }

  Bytes Smram() const { return Bytes(machine().smram_base(), machine().smram_end()); }
  static nvram::StoreLayerState* store() { return &nvram::gStore; }
  static nvram::InterfacesState* interfaces() { return &nvram::gInterfaces; }
  static nvram::DriverFlags* flags() { return &nvram::gDriverFlags; }

 private:
  store_world::StoreWorld stores_;
  std::unique_ptr<platform::CommClient> client_;
};

}  // namespace comm_test
