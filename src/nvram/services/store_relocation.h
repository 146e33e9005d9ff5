// Store relocation for another SMM driver (a firmware update, say): carry the
// variables that must survive into a new store image it prepares, and move
// the non-volatile store to new flash areas it has written.
#pragma once

#include "uefi/smm_variable.h"
#include "uefi/status.h"

namespace nvram {

// The flash range the store may live in (the start-up queries it); a length
// or base of 0 refuses every area switch.
struct RelocationState {
  uint64_t RegionBase;
  uint64_t RegionLength;
};
extern RelocationState gRelocation;
void SetFlashRegion(uint64_t base, uint64_t length);
void ResetRelocation();

// Adds every protected variable, "BootOrder" and the boot options it lists to
// the caller's store image (size bytes, a whole area) unless it holds them
// already; with commit the merged image then becomes the store.
// EFI_INVALID_PARAMETER: null image or size 0. EFI_BAD_BUFFER_SIZE: commit
// with a size other than the store's. EFI_VOLUME_CORRUPTED: no valid area
// header, or one whose FvLength is not size. Otherwise the merge's (or the
// commit's) status.
uefi::Status EFIAPI MergePreservedVariables(const uefi::NvRelocationProtocol* self, void* image, uint64_t size,
                                            uefi::Boolean commit);

// Adopts the store the caller wrote at activeArea (spareArea: the second
// area, erased; 0 for one area), size bytes each, and carries the protected
// variables and boot options over.
// EFI_UNSUPPORTED: the store is not on flash, or no memory for a larger
// image or scratch. EFI_INVALID_PARAMETER: size 0. EFI_SECURITY_VIOLATION:
// an area outside the flash region or wrapping, no scratch slot, a spare not
// wholly erased, or an active area without a store. Every refusal leaves the
// driver as it was. A failed load after the switch returns its error: the
// old variables stay in memory and the next write's recovery reloads from
// the new areas. Otherwise the status of the carry.
uefi::Status EFIAPI SwitchNvArea(const uefi::NvRelocationProtocol* self, uint64_t activeArea,
                                 uint64_t spareArea, uint64_t size);

extern uefi::NvRelocationProtocol gNvRelocationProtocol;

}  // namespace nvram
