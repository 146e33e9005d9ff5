// A machine whose variable service is reached the way the operating system
// reaches it: the frame constructed on the platform, the stores started
// through StartStores over a two-area NOR flash, the policy engine running,
// and the communication-buffer handler registered with the platform's
// buffer check. Shared by the handler tests, the fuzz target and the
// benchmark.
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
      : poison_(poison), area_size_(areaSize), smram_stores_(smramStores) {
    flash_ = std::make_unique<platform::NorFlash>(kFlashBase, static_cast<uint64_t>(flashAreas) * area_size_);
  }
  ~CommWorld() {
    ResetLayers();
    client_.reset();
    machine_.reset();
  }

  static void ResetLayers() {
    nvram::frame::SetCallerReadHook(nullptr, nullptr);
    nvram::frame::ResetCallerReads();
    nvram::ResetInterfaces();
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

  // A power cycle over the same flash; false when a start step failed.
  bool Boot() {
    ResetLayers();
    client_.reset();
    machine_.reset();
    platform::Machine::Options options;
    options.poison_free_smram = poison_;
    machine_ = std::make_unique<platform::Machine>(options);
    nvram::frame::ConstructFrame(machine_->NewHandle(), machine_->system_table());
    flash_->Reboot();
    nv_.assign(area_size_, 0);
    vol_.assign(0x4000, 0);
    scratch_.assign(3 * std::max<uint64_t>(area_size_, kSlotSize), 0);
    pool_.assign(nvram::kNameIndexPoolSize, 0);
    nvram::StoreSetup setup{};
    setup.Flash = flash_->Bind();
    setup.ActiveArea = kFlashBase;
    setup.SpareArea = kFlashBase + area_size_;
    setup.AreaSize = area_size_;
    setup.NvImage = nv_.data();
    setup.VolatileImage = vol_.data();
    setup.VolatileSize = vol_.size();
    setup.Scratch = scratch_.data();
    setup.ScratchSize = static_cast<uint32_t>(scratch_.size());
    if (smram_stores_) {
      setup.NvImage = static_cast<uint8_t*>(nvram::frame::AllocatePages(area_size_));
      setup.Scratch = static_cast<uint8_t*>(nvram::frame::AllocatePages(scratch_.size()));
      if (setup.NvImage == nullptr || setup.Scratch == nullptr) return false;
    }
    setup.IndexPool = pool_.data();
    setup.IndexPoolSize = pool_.size();
    if (uefi::IsError(nvram::StartStores(&setup))) return false;
    auto* check = static_cast<const uefi::BufferCheckService*>(machine_->FindSmmProtocol(uefi::kBufferCheckServiceGuid));
    if (nvram::StartPolicyEngine(nvram::GetVariable, check) != uefi::EFI_SUCCESS) return false;
    if (nvram::RegisterCommBufferHandler(check) != uefi::EFI_SUCCESS) return false;
    client_ = std::make_unique<platform::CommClient>(*machine_);
    return true;
  }

  // What ready-to-lock does to the layers the handler reads.
  static void ReachReadyToLock() {
    nvram::gDriverFlags.ReadyToLockReached = 1;
    (void)nvram::LockPolicies();
    (void)nvram::LockCheckList();
  }

  platform::Machine& machine() { return *machine_; }
  platform::CommClient& client() { return *client_; }
  platform::NorFlash& flash() { return *flash_; }
  uint64_t area_size() const { return area_size_; }
  uint64_t Area(int i) const { return kFlashBase + static_cast<uint64_t>(i) * area_size_; }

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

  Bytes Smram() const { return Bytes(machine_->smram_base(), machine_->smram_end()); }
  static nvram::StoreLayerState* store() { return &nvram::gStore; }
  static nvram::InterfacesState* interfaces() { return &nvram::gInterfaces; }
  static nvram::DriverFlags* flags() { return &nvram::gDriverFlags; }

 private:
  bool poison_;
  uint64_t area_size_;
  bool smram_stores_;
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::NorFlash> flash_;
  std::unique_ptr<platform::CommClient> client_;
  std::vector<uint8_t> nv_, vol_, scratch_, pool_;
};

}  // namespace comm_test
