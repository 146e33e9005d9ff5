/*
 * Reports a store's total size, its free room and the largest variable that would fit. The
 * non-volatile bit selects the store, a scratch copy of it is compacted and measured, and the copy
 * is released before the outputs are written. Each error return comes before the first output is
 * set.
 */
#include "nvram/services/query_variable_info.h"

#include "nvram/flash/reclaim.h"

namespace nvram {

Status EFIAPI QueryVariableInfo(uint32_t attributes, uint64_t* maximumVariableStorageSize,
                                uint64_t* remainingVariableStorageSize,
                                uint64_t* maximumVariableSize) {
  using uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS;
  using uefi::EFI_VARIABLE_NON_VOLATILE;
  using uefi::EFI_VARIABLE_RUNTIME_ACCESS;
  if (attributes == 0 || (attributes & ~0x7Fu) != 0 || attributes == EFI_VARIABLE_NON_VOLATILE ||
      ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 &&
       (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) ||
      maximumVariableStorageSize == nullptr || remainingVariableStorageSize == nullptr ||
      maximumVariableSize == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  const VarStore* store = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0 ? gStore.Table.NvStore
                                                                         : gStore.Table.VolatileStore;
  if (store == nullptr || store->Base == nullptr) return uefi::EFI_NOT_READY;
  VarStore copy{};
  Status s = BuildCompactedCopy(store, nullptr, nullptr, nullptr, &copy);
  if (uefi::IsError(s)) return s;  // the copy's slot is already released
  // The bytes from the end of the compacted records up to the slot a new
  // GUID would take (the space rule's 10-byte margin is not subtracted).
  uint64_t used = static_cast<uint64_t>(copy.Free - copy.Base);
  uint64_t slot = 0;
  // Falls back to 0 when no slot offset is found or the slot lies below the end of the records,
  // where the unsigned subtraction would wrap.
  uint64_t remaining = NextGuidSlotOffset(&copy, &slot) && slot >= used ? slot - used : 0;
  ReleaseScratch(copy.Base);
  *maximumVariableStorageSize = store->Size;
  *remainingVariableStorageSize = remaining;
  // Capped at 0xFFFF before the overhead comes off: 0x20000 bytes remaining gives 65535 - 26 =
  // 65509, while 20 remaining gives 0 instead of wrapping.
  uint64_t largest = remaining < 0xFFFF ? remaining : 0xFFFF;
  *maximumVariableSize = largest > kMaxVariableOverhead ? largest - kMaxVariableOverhead : 0;
  return uefi::EFI_SUCCESS;
}

}  // namespace nvram
