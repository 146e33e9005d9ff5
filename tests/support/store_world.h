// A NOR flash part, the memory a start of the driver's stores needs, and
// the start itself the way the firmware makes it (StartStores over two
// areas), on a Machine with the frame constructed or, for timing the
// stores alone, without one. The one world behind the communication-buffer
// tests and their fuzz target and benchmark (CommWorld), the SetVariable
// tests that compare the whole flash (BootedStoresTest) and the SetVariable
// benchmark.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "nvram/flash/flash_ops.h"
#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/services/store_setup.h"
#include "nvram/store/name_index.h"
#include "platform/core/machine.h"
#include "platform/flash/nor_flash.h"
#include "smm_frame/frame.h"

namespace store_world {

struct Options {
  uint64_t flash_base = 0xFF800000;
  uint64_t area_size = 0x10000;
  int flash_areas = 2;               // area-sized slots on the part; the store uses the first two
  uint64_t volatile_size = 0x4000;
  uint64_t min_slot_size = 0x10000;  // each scratch slot is the larger of this and an area
  bool machine = true;               // a Machine with the frame constructed
  bool poison = true;                // the machine's ASan poisoning of unallocated SMRAM
  bool smram_stores = false;         // the store image and the scratch slots as SMM pages
};

class StoreWorld {
 public:
  explicit StoreWorld(const Options& options = {}) : options_(options) { EraseFlash(); }
  ~StoreWorld() {
    ResetLayers();
    machine_.reset();
  }
  StoreWorld(const StoreWorld&) = delete;
  StoreWorld& operator=(const StoreWorld&) = delete;

  // Every layer the stores and the services use, back to its load state.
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

  // A new, erased flash part (the next Start formats it).
  void EraseFlash() {
    flash_ = std::make_unique<platform::NorFlash>(options_.flash_base,
                                                  static_cast<uint64_t>(options_.flash_areas) * options_.area_size);
  }

  // A power cycle over the same flash bytes: every layer at its load
  // state, a new machine, the stores started. StartStores' status, or
  // EFI_OUT_OF_RESOURCES when the SMM pages cannot be had.
  uefi::Status Start(uint32_t table_flags = 0) {
    ResetLayers();
    machine_.reset();
    if (options_.machine) {
      platform::Machine::Options machine_options;
      machine_options.poison_free_smram = options_.poison;
      machine_ = std::make_unique<platform::Machine>(machine_options);
      nvram::frame::ConstructFrame(machine_->NewHandle(), machine_->system_table());
    }
    flash_->Reboot();
    const uint64_t area = options_.area_size;
    nv_.assign(area, 0);
    vol_.assign(options_.volatile_size, 0);
    scratch_.assign(3 * std::max(area, options_.min_slot_size), 0);
    pool_.assign(nvram::kNameIndexPoolSize, 0);
    nvram::StoreSetup setup{};
    setup.Flash = flash_->Bind();
    setup.ActiveArea = options_.flash_base;
    setup.SpareArea = options_.flash_base + area;
    setup.AreaSize = area;
    setup.NvImage = nv_.data();
    setup.VolatileImage = vol_.data();
    setup.VolatileSize = vol_.size();
    setup.Scratch = scratch_.data();
    setup.ScratchSize = static_cast<uint32_t>(scratch_.size());
    if (options_.smram_stores) {
      setup.NvImage = static_cast<uint8_t*>(nvram::frame::AllocatePages(area));
      setup.Scratch = static_cast<uint8_t*>(nvram::frame::AllocatePages(scratch_.size()));
      if (setup.NvImage == nullptr || setup.Scratch == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
    }
    setup.IndexPool = pool_.data();
    setup.IndexPoolSize = pool_.size();
    setup.StoreTableFlags = table_flags;
    return nvram::StartStores(&setup);
  }

  const Options& options() const { return options_; }
  // The machine of the last Start (a part of the world, not of its state).
  platform::Machine& machine() const { return *machine_; }
  platform::NorFlash& flash() const { return *flash_; }
  // The owners, for fixtures that hand them out as members.
  std::unique_ptr<platform::Machine>& machine_owner() { return machine_; }
  std::unique_ptr<platform::NorFlash>& flash_owner() { return flash_; }

 private:
  Options options_;
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::NorFlash> flash_;
  std::vector<uint8_t> nv_, vol_, scratch_, pool_;
};

}  // namespace store_world
