// The start of the stores: attach the flash operations, load the
// non-volatile area, register the store chain with its defaults views and
// the volatile store, and build the name index. The driver's start-up, the
// test fixtures, the power-loss harness and the tool all start the stores
// through this one function.
#pragma once

#include "nvram/flash/flash_ops.h"

namespace nvram {

struct StoreSetup {
  uefi::FlashService* Flash;  // the platform's flash service; null with no area (below)
  uint64_t ActiveArea;        // flash address of the first area
  uint64_t SpareArea;         // flash address of the second area; 0 = one area
  uint64_t AreaSize;          // bytes of each area, also of NvImage
  uint8_t* NvImage;           // the SMRAM image of the non-volatile store
  uint8_t* VolatileImage;     // the volatile store's image; null = no volatile store
  uint64_t VolatileSize;
  uint8_t* Scratch;           // three equal scratch slots; null keeps the installed ones
  uint32_t ScratchSize;
  void* IndexPool;            // name-index pool; null = no index
  uint64_t IndexPoolSize;
  uint32_t StoreTableFlags;   // STORE_TABLE_*
  // The driver's own start: before the stores are registered, a
  // non-volatile store without "StdDefaults" (or with STORE_TABLE_REBUILD_
  // DEFAULTS in the flags) is rebuilt against its defaults, from the
  // built-in ones when it has none; the flag is cleared after.
  bool RebuildDefaultsAtStart;
};

// Starts the stores as described above. With STORE_TABLE_NV_IN_MEMORY the
// flash is read once and never written: the memory operations serve the
// non-volatile store. Without a flash service and area (Flash null,
// ActiveArea 0) the store lives in memory only and starts erased. The volatile image is emptied (all 0xFF) before use.
// Returns the Load result (EFI_SUCCESS, STORE_FORMATTED or STORE_ADOPTED) or
// its error, in which case nothing is registered.
// EFI_INVALID_PARAMETER: a null setup or NvImage, a null flash service for
// an area, or a zero area size.
Status StartStores(const StoreSetup* setup);

}  // namespace nvram
