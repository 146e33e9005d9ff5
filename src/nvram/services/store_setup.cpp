/*
 * Builds the non-volatile descriptor on the stack, fills its image from flash or with 0xFF, and
 * enters it in the global store table only once its content is settled. The order matters: old
 * state is dropped first, defaults are rebuilt before registration, and the index comes last, over
 * the finished table.
 */
#include "nvram/services/store_setup.h"

#include "nvram/flash/reclaim.h"
#include "nvram/services/defaults.h"

namespace nvram {

using namespace uefi;

Status StartStores(const StoreSetup* setup) {
  if (setup == nullptr || setup->NvImage == nullptr || setup->AreaSize == 0 ||
      (setup->Flash == nullptr && setup->ActiveArea != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const bool noArea = setup->Flash == nullptr;
  ResetStoreLayer();
  DropDefaultsViewNote();
  if (setup->Scratch != nullptr) SetScratchSlots(setup->Scratch, setup->ScratchSize);
  // Slots kept from an earlier start must count as free too, so this runs even when Scratch is
  // null.
  gFlash.Scratch.BusyMask = 0;

  const bool inMemory = noArea || (setup->StoreTableFlags & STORE_TABLE_NV_IN_MEMORY) != 0;
  VarStore nv{};
  nv.Base = setup->NvImage;
  nv.Size = setup->AreaSize;
  nv.Flags = VAR_STORE_NON_VOLATILE;
  nv.Ops = inMemory ? &gMemoryStoreOps : &gFlash.Ops;
  Status loaded = EFI_SUCCESS;
  if (noArea) {
    SetMem(setup->NvImage, setup->AreaSize, 0xFF);
  } else {
    InitFlashStoreOps(&gFlash.Ops, setup->Flash, setup->ActiveArea, setup->SpareArea);
    // Reading goes through the flash operations even when nv.Ops is the memory set; only later
    // store operations differ.
    loaded = gFlash.Ops.Load(&gFlash.Ops, setup->NvImage, setup->AreaSize, inMemory, &nv.HeaderLength);
    if (IsError(loaded)) return loaded;
  }
  ResetStore(&nv);

  StoreTable& t = gStore.Table;
  t.StoreTableFlags = setup->StoreTableFlags;
  if (setup->RebuildDefaultsAtStart) {
    VarStore view{};
    // No "StdDefaults" view means the built-in defaults are the source, and that alone forces a
    // rebuild.
    bool useBuiltin = OpenDefaultsStore(kStdDefaultsName, &nv, &view) == nullptr;
    if (useBuiltin) t.StoreTableFlags |= STORE_TABLE_REBUILD_DEFAULTS;
    if (t.StoreTableFlags & STORE_TABLE_REBUILD_DEFAULTS) {
      // A failed rebuild leaves the store as loaded; the start goes on.
      uefi::IgnoreResult(RebuildDefaults(&nv, useBuiltin, DEFAULTS_REBUILD_DROP_DEFAULTED | DEFAULTS_REBUILD_KEEP_PROTECTED),
                         "a failed rebuild leaves the store as loaded");
      t.StoreTableFlags &= ~STORE_TABLE_REBUILD_DEFAULTS;
    }
  }
  RegisterStores(&nv);
  t.VolatileStore = nullptr;
  // Registration may already have filled the table; then VolatileStore stays null.
  if (setup->VolatileImage != nullptr && t.StoreCount < kMaxStores) {
    SetMem(setup->VolatileImage, setup->VolatileSize, 0xFF);
    VarStore* vol = &t.Stores[t.StoreCount++];
    *vol = VarStore{};
    vol->Base = setup->VolatileImage;
    vol->Size = setup->VolatileSize;
    vol->Flags = 0;
    vol->HeaderLength = 0;
    vol->Ops = &gMemoryStoreOps;
    LoadStore(vol);
    t.VolatileStore = vol;
  }
  if (setup->IndexPool != nullptr) {
    EnableNameIndex(setup->IndexPool, setup->IndexPoolSize);
    RebuildNameIndex();
  }
  return loaded;
}

}  // namespace nvram
