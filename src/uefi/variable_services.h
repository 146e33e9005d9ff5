// The interfaces the SMM variable driver publishes for other SMM drivers:
// the four variable services as one table (under two GUIDs: the plain one,
// whose callers count as outside SMM, and the SMM variable protocol, whose
// SetVariable marks the call as internal), the store-relocation protocol's
// GUID, and the 8-byte runtime-filter switch table.
#pragma once

#include "uefi/nvram_hand_over.h"
#include "uefi/tables.h"

namespace uefi {

// The four services in this order. NvramServicesProtocol is this table
// under kNvramSmmGuid; SmmVariableServices under kSmmVariableServicesGuid.
struct VariableServicesProtocol {
  GetVariableFn GetVariable;
  GetNextVariableNameFn GetNextVariableName;
  SetVariableFn SetVariable;
  QueryVariableInfoFn QueryVariableInfo;
};
static_assert(sizeof(VariableServicesProtocol) == 32);
static_assert(offsetof(VariableServicesProtocol, GetVariable) == 0);
static_assert(offsetof(VariableServicesProtocol, GetNextVariableName) == 8);
static_assert(offsetof(VariableServicesProtocol, SetVariable) == 16);
static_assert(offsetof(VariableServicesProtocol, QueryVariableInfo) == 24);

// {ED32D533-99E6-4209-9CC0-2D72CDD998A7}
inline constexpr Guid kSmmVariableServicesGuid = {
    0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};

// The store-relocation protocol {F3224A5E-17A3-47C2-A38B-481456863C74}.
inline constexpr Guid kNvRelocationProtocolGuid = {
    0xF3224A5E, 0x17A3, 0x47C2, {0xA3, 0x8B, 0x48, 0x14, 0x56, 0x86, 0x3C, 0x74}};

// SMM configuration table {F7CA7568-5A09-4D2C-8A9B-758468592AE2}: one
// member. SetRuntimeFilter(FALSE) turns the runtime filter on, any other
// value turns it off.
inline constexpr Guid kRuntimeFilterTableGuid = {
    0xF7CA7568, 0x5A09, 0x4D2C, {0x8A, 0x9B, 0x75, 0x84, 0x68, 0x59, 0x2A, 0xE2}};
struct RuntimeFilterTable {
  Status(EFIAPI* SetRuntimeFilter)(Boolean value);
};
static_assert(sizeof(RuntimeFilterTable) == 8);

}  // namespace uefi
