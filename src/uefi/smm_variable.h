// The SMM interfaces of the variable service for other SMM drivers: the
// variable protocols, the relocation protocol and the runtime-filter table.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/tables.h"

namespace uefi {

// The four variable services, in this order; NvramServicesProtocol (under
// NvramSmmGuid) and SmmVariableServices share this shape.
struct SmmVariableProtocol {
  GetVariableFn GetVariable;
  GetNextVariableNameFn GetNextVariableName;
  SetVariableFn SetVariable;
  QueryVariableInfoFn QueryVariableInfo;
};
static_assert(sizeof(SmmVariableProtocol) == 32);
static_assert(offsetof(SmmVariableProtocol, GetNextVariableName) == 8);
static_assert(offsetof(SmmVariableProtocol, SetVariable) == 16);
static_assert(offsetof(SmmVariableProtocol, QueryVariableInfo) == 24);

// SmmVariableServices {ED32D533-99E6-4209-9CC0-2D72CDD998A7}
inline constexpr Guid kSmmVariableServicesGuid = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

// NvRelocationProtocol {F3224A5E-17A3-47C2-A38B-481456863C74}; the first
// argument of each member is ignored (callers pass the protocol).
inline constexpr Guid kNvRelocationProtocolGuid = {
    0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};
struct NvRelocationProtocol {
  Status(EFIAPI* MergePreservedVariables)(const NvRelocationProtocol* self, void* image, uint64_t size,
                                          Boolean commit);
  Status(EFIAPI* SwitchNvArea)(const NvRelocationProtocol* self, uint64_t activeArea, uint64_t spareArea,
                               uint64_t size);
};
static_assert(sizeof(NvRelocationProtocol) == 16);
static_assert(offsetof(NvRelocationProtocol, SwitchNvArea) == 8);

// RuntimeFilterTable {F7CA7568-5A09-4D2C-8A9B-758468592AE2}: an SMM
// configuration table of one member.
inline constexpr Guid kRuntimeFilterTableGuid = {
    0xF7CA7568, 0x5A09, 0x4D2C, {0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2}};
struct RuntimeFilterTable {
  Status(EFIAPI* SetRuntimeFilter)(Boolean value);
};
static_assert(sizeof(RuntimeFilterTable) == 8);

}  // namespace uefi
