#include "nvram/services/defaults.h"

namespace nvram {

Status ValidateDefaultsReplacement(const Char16*, uint64_t, const void*) {
  return uefi::EFI_SUCCESS;
}

}  // namespace nvram
