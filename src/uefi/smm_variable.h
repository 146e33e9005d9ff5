// The store-relocation protocol of the variable service; the variable
// protocols and the runtime-filter table are in variable_services.h.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/tables.h"
#include "uefi/variable_services.h"

namespace uefi {

// NvRelocationProtocol (kNvRelocationProtocolGuid): the first argument of
// each member is ignored (callers pass the protocol).
struct NvRelocationProtocol {
  Status(EFIAPI* MergePreservedVariables)(const NvRelocationProtocol* self, void* image, uint64_t size,
                                          Boolean commit);
  Status(EFIAPI* SwitchNvArea)(const NvRelocationProtocol* self, uint64_t activeArea, uint64_t spareArea,
                               uint64_t size);
};
static_assert(sizeof(NvRelocationProtocol) == 16);
static_assert(offsetof(NvRelocationProtocol, SwitchNvArea) == 8);

}  // namespace uefi
