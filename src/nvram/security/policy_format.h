// Byte layouts of the variable-policy engine that cross a boundary: the
// policy entry (stored as is in the table, carried by 'VCPC' messages and
// returned by dumps) and the 'VCPC' message itself. Layout only, so the
// non-SMM client on the host can share it.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace nvram {

// Policy entry -------------------------------------------------------------

constexpr uint32_t VARIABLE_POLICY_ENTRY_REVISION = 0x10000;

constexpr uint8_t POLICY_LOCK_NONE = 0;
constexpr uint8_t POLICY_LOCK_NOW = 1;
constexpr uint8_t POLICY_LOCK_ON_CREATE = 2;
constexpr uint8_t POLICY_LOCK_ON_STATE = 3;
constexpr uint8_t POLICY_LOCK_TYPE_COUNT = 4;  // 4 and above are invalid

// The fixed part. The name pattern (UCS-2 with its NUL, ending exactly at
// Size) follows at NameOffset; NameOffset == Size means "every name in the
// namespace". Entries sit back to back in the table, so one may start on any
// even address: read them through a copy, never through a cast.
struct VariablePolicyEntry {
  uint32_t Version;
  uint16_t Size;
  uint16_t NameOffset;
  uefi::Guid Namespace;
  uint32_t MinSize;  // 0 = no minimum
  uint32_t MaxSize;  // never 0
  uint32_t RequiredAttributes;
  uint32_t ForbiddenAttributes;
  uint8_t LockType;
  uint8_t Reserved[3];
};
static_assert(sizeof(VariablePolicyEntry) == 44);
static_assert(offsetof(VariablePolicyEntry, Version) == 0);
static_assert(offsetof(VariablePolicyEntry, Size) == 4);
static_assert(offsetof(VariablePolicyEntry, NameOffset) == 6);
static_assert(offsetof(VariablePolicyEntry, Namespace) == 8);
static_assert(offsetof(VariablePolicyEntry, MinSize) == 24);
static_assert(offsetof(VariablePolicyEntry, MaxSize) == 28);
static_assert(offsetof(VariablePolicyEntry, RequiredAttributes) == 32);
static_assert(offsetof(VariablePolicyEntry, ForbiddenAttributes) == 36);
static_assert(offsetof(VariablePolicyEntry, LockType) == 40);
static_assert(offsetof(VariablePolicyEntry, Reserved) == 41);

// POLICY_LOCK_ON_STATE only: these follow the fixed part at offset 44, and
// the state variable's name (UCS-2 with its NUL) follows at offset 62. The
// struct's own size is padded to 20; only the offsets below are the format.
struct PolicyLockOnState {
  uefi::Guid StateNamespace;
  uint8_t StateValue;
  uint8_t Reserved;
};
static_assert(offsetof(PolicyLockOnState, StateNamespace) == 0);
static_assert(offsetof(PolicyLockOnState, StateValue) == 16);
static_assert(offsetof(PolicyLockOnState, Reserved) == 17);

constexpr uint16_t POLICY_ENTRY_MIN_SIZE = sizeof(VariablePolicyEntry);                 // 44
constexpr uint16_t POLICY_STATE_NAMESPACE_OFFSET = sizeof(VariablePolicyEntry);         // 44
constexpr uint16_t POLICY_STATE_VALUE_OFFSET = POLICY_STATE_NAMESPACE_OFFSET + 16;      // 60
constexpr uint16_t POLICY_STATE_NAME_OFFSET = POLICY_STATE_NAMESPACE_OFFSET + 18;       // 62
static_assert(POLICY_STATE_NAME_OFFSET == 62);

// A name pattern may hold at most this many '#' characters.
constexpr uint32_t POLICY_MAX_WILDCARDS = 255;

// 'VCPC' messages ------------------------------------------------------------

// SMI handler GUID {DA1B0D11-D1A7-46C4-9DC9-F3714875C6EB}.
inline constexpr uefi::Guid kVariablePolicySmiGuid = {
    0xDA1B0D11, 0xD1A7, 0x46C4, {0x9D, 0xC9, 0xF3, 0x71, 0x48, 0x75, 0xC6, 0xEB}};

constexpr uint32_t POLICY_MESSAGE_SIGNATURE = 0x43504356;  // bytes 'V' 'C' 'P' 'C'
constexpr uint32_t POLICY_MESSAGE_REVISION = 1;

constexpr uint32_t POLICY_COMMAND_DISABLE = 1;
constexpr uint32_t POLICY_COMMAND_IS_ENABLED = 2;
constexpr uint32_t POLICY_COMMAND_REGISTER = 3;
constexpr uint32_t POLICY_COMMAND_DUMP = 4;
constexpr uint32_t POLICY_COMMAND_LOCK = 5;

// Message header; the payload starts at 20. Result sits at 12 and is not
// 8-byte aligned, hence the packing.
#pragma pack(push, 1)
struct PolicyMessageHeader {
  uint32_t Signature;
  uint32_t Revision;
  uint32_t Command;
  uint64_t Result;
};
// Dump payload; the page data follows at 33.
struct PolicyDumpParams {
  uint32_t PageRequested;
  uint32_t TotalSize;
  uint32_t PageSize;
  uint8_t HasMore;
};
#pragma pack(pop)
static_assert(sizeof(PolicyMessageHeader) == 20);
static_assert(offsetof(PolicyMessageHeader, Signature) == 0);
static_assert(offsetof(PolicyMessageHeader, Revision) == 4);
static_assert(offsetof(PolicyMessageHeader, Command) == 8);
static_assert(offsetof(PolicyMessageHeader, Result) == 12);
static_assert(sizeof(PolicyDumpParams) == 13);
static_assert(offsetof(PolicyDumpParams, TotalSize) == 4);
static_assert(offsetof(PolicyDumpParams, PageSize) == 8);
static_assert(offsetof(PolicyDumpParams, HasMore) == 12);

constexpr uint64_t POLICY_MESSAGE_HEADER_SIZE = 20;
constexpr uint64_t POLICY_MESSAGE_MAX_SIZE = 16384;
constexpr uint64_t POLICY_RESULT_OFFSET = 12;
constexpr uint64_t POLICY_ENABLED_OFFSET = 20;
constexpr uint64_t POLICY_ENTRY_OFFSET = 20;
constexpr uint64_t POLICY_DUMP_PARAMS_OFFSET = 20;
constexpr uint64_t POLICY_DUMP_DATA_OFFSET = 33;
constexpr uint32_t POLICY_DUMP_PAGE_SIZE = 16327;

// Smallest message each command accepts.
constexpr uint64_t POLICY_DISABLE_MIN_SIZE = 20;
constexpr uint64_t POLICY_IS_ENABLED_MIN_SIZE = 21;
constexpr uint64_t POLICY_REGISTER_MIN_SIZE = 64;  // and 20 + the entry's Size
constexpr uint64_t POLICY_DUMP_MIN_SIZE = POLICY_DUMP_DATA_OFFSET + POLICY_DUMP_PAGE_SIZE;
constexpr uint64_t POLICY_LOCK_MIN_SIZE = 20;
static_assert(POLICY_DUMP_MIN_SIZE == 16360);

}  // namespace nvram
