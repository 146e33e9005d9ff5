// The communication buffer of the variable service's SMI handler (handler
// GUID NvramSmmGuid): the command words and the fixed part of each command.
// Offsets count from the buffer start moved up to a multiple of 8; the name
// (and for Get/SetVariable the data) follows the fixed part.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

namespace uefi {

inline constexpr uint64_t VAR_COMM_GET_VARIABLE = 0xC000000000000000ull;
inline constexpr uint64_t VAR_COMM_GET_NEXT_VARIABLE_NAME = 0xC000000000000001ull;
inline constexpr uint64_t VAR_COMM_SET_VARIABLE = 0xC000000000000002ull;
inline constexpr uint64_t VAR_COMM_QUERY_VARIABLE_INFO = 0xC000000000000003ull;
inline constexpr uint64_t VAR_COMM_LOCK_VARIABLE = 0xC000000000000004ull;
inline constexpr uint64_t VAR_COMM_ENTER_RUNTIME = 0xC000000000000005ull;
inline constexpr uint64_t VAR_COMM_ENABLE_WRITE_FILTER = 0xC000000000000006ull;
inline constexpr uint64_t VAR_COMM_SET_VARIABLE_PROPERTY = 0xC000000000000007ull;
inline constexpr uint64_t VAR_COMM_GET_VARIABLE_PROPERTY = 0xC000000000000008ull;

inline constexpr uint64_t VAR_COMM_ALIGNMENT = 8;

// Every command: the command word in, the command's Status out.
struct CommHeader {
  uint64_t Command;
};
static_assert(sizeof(CommHeader) == 8);

// VAR_COMM_GET_VARIABLE, VAR_COMM_SET_VARIABLE.
struct CommVariable {
  uint64_t Command;
  Guid VendorGuid;
  uint32_t Attributes;  // Get: out; Set: in
  uint32_t Reserved;    // neither read nor written
  uint64_t NameSize;    // terminator included
  uint64_t DataSize;    // Get: room in, value size out; Set: in
};
static_assert(sizeof(CommVariable) == 48);
static_assert(offsetof(CommVariable, VendorGuid) == 8);
static_assert(offsetof(CommVariable, Attributes) == 24);
static_assert(offsetof(CommVariable, Reserved) == 28);
static_assert(offsetof(CommVariable, NameSize) == 32);
static_assert(offsetof(CommVariable, DataSize) == 40);

// VAR_COMM_GET_NEXT_VARIABLE_NAME, VAR_COMM_LOCK_VARIABLE.
struct CommVariableName {
  uint64_t Command;
  uint64_t NameSize;  // GetNext: in/out
  Guid VendorGuid;    // GetNext: in/out
};
static_assert(sizeof(CommVariableName) == 32);
static_assert(offsetof(CommVariableName, NameSize) == 8);
static_assert(offsetof(CommVariableName, VendorGuid) == 16);

// VAR_COMM_QUERY_VARIABLE_INFO.
struct CommQueryVariableInfo {
  uint64_t Command;
  uint32_t Attributes;  // in
  uint32_t Reserved;    // not read
  uint64_t MaximumVariableStorageSize;    // out
  uint64_t RemainingVariableStorageSize;  // out
  uint64_t MaximumVariableSize;           // out
};
static_assert(sizeof(CommQueryVariableInfo) == 40);
static_assert(offsetof(CommQueryVariableInfo, Attributes) == 8);
static_assert(offsetof(CommQueryVariableInfo, Reserved) == 12);
static_assert(offsetof(CommQueryVariableInfo, MaximumVariableStorageSize) == 16);
static_assert(offsetof(CommQueryVariableInfo, RemainingVariableStorageSize) == 24);
static_assert(offsetof(CommQueryVariableInfo, MaximumVariableSize) == 32);

// The 24-byte property record as it travels in the buffer.
struct CommPropertyRecord {
  uint16_t Revision;
  uint16_t Property;
  uint32_t Attributes;
  uint64_t MinSize;
  uint64_t MaxSize;
};
static_assert(sizeof(CommPropertyRecord) == 24);
static_assert(offsetof(CommPropertyRecord, Property) == 2);
static_assert(offsetof(CommPropertyRecord, Attributes) == 4);
static_assert(offsetof(CommPropertyRecord, MinSize) == 8);
static_assert(offsetof(CommPropertyRecord, MaxSize) == 16);

// VAR_COMM_SET_VARIABLE_PROPERTY, VAR_COMM_GET_VARIABLE_PROPERTY.
struct CommVariableProperty {
  uint64_t Command;
  Guid VendorGuid;
  uint64_t NameSize;            // terminator included
  CommPropertyRecord Property;  // Set: in; Get: out
};
static_assert(sizeof(CommVariableProperty) == 56);
static_assert(offsetof(CommVariableProperty, VendorGuid) == 8);
static_assert(offsetof(CommVariableProperty, NameSize) == 24);
static_assert(offsetof(CommVariableProperty, Property) == 32);

}  // namespace uefi
