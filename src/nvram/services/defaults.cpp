/*
 * Answers four defaults entry points with fixed results, reading none of their arguments and
 * leaving the out parameters unwritten.
 */
#include "nvram/services/defaults.h"

namespace nvram {

Status RebuildDefaults(VarStore*, bool, uint32_t) { return uefi::EFI_SUCCESS; }

Status LoadBuiltinDefaults(void**, uint64_t*) { return uefi::EFI_NOT_FOUND; }

bool DefaultsRebuildFilter(const void*, const Char16*, const Guid*) { return true; }

Status ValidateDefaultsReplacement(const Char16*, uint64_t, const void*) {
  return uefi::EFI_SUCCESS;
}

}  // namespace nvram
