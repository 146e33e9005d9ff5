#include "nvram/services/mor_lock.h"

namespace nvram {

constinit MorLockLayerState gMorLock = {};

void ResetMorLock() { gMorLock = MorLockLayerState{}; }

void ClearMorLockKey() { gMorLock.MorLockKey = 0; }

Status MorLockFilter(const Char16*, const Guid*, uint32_t, uint64_t, const void*) {
  return uefi::EFI_UNSUPPORTED;
}

Status OnSmmReadyToLock() { return uefi::EFI_SUCCESS; }

Status EFIAPI SmmReadyToLockNotify(const Guid*, void*, uefi::Handle) { return OnSmmReadyToLock(); }

}  // namespace nvram
