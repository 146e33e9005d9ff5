// The variable-policy engine: a table of policies (namespace GUID, name
// pattern, size range, attribute masks, lock type), enforced on every
// SetVariable through the check list once it is locked, registered by other
// SMM drivers (PolicyServices), by the non-SMM side ('VCPC' SMI messages) and
// by the driver itself (LockVariableNow).
#pragma once

#include "nvram/security/check_list.h"
#include "nvram/security/policy_format.h"
#include "nvram/store/driver_flags.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace nvram {

using uefi::Char16;

// Layer state, one static instance; constant-initialised to "not started".
struct PolicyEngineState {
  // The GetVariable a lock-on-create asks whether its variable exists; null
  // until the engine is started, so it doubles as the ready marker.
  uefi::GetVariableFn GetVariable;
  // The platform's buffer check, located by the start-up (null = absent).
  const uefi::BufferCheckService* BufferCheck;
  uint8_t* Table;      // entries back to back, registration order
  uint32_t Used;       // bytes in use
  uint32_t Allocated;  // bytes allocated, a multiple of 4096
  uint32_t Count;      // number of entries
  // PoliciesLocked is the driver-wide flag (gDriverFlags), set once by
  // LockPolicies and never cleared.
  // 'VCPC' dump paging.
  uint8_t* DumpSnapshot;
  uint32_t DumpSize;
  uint32_t DumpOwner;  // command that created the snapshot
  // SMRAM copy of each 'VCPC' message (POLICY_MESSAGE_MAX_SIZE bytes).
  uint8_t* MessageCopy;
  uefi::Handle DispatchHandle;
};

extern PolicyEngineState gPolicyEngine;

constexpr uint32_t POLICY_TABLE_GROWTH = 4096;

// Back to "never started", PoliciesLocked clear (tests call this between
// boots; frees nothing).
void ResetPolicyEngine();

// Starts the engine once: clears its state, keeps get_variable as the ready
// marker and buffer_check for the SMI handler, adds PolicySetVariableCheck to
// the check list and registers the 'VCPC' handler with SmiHandlerRegister.
// EFI_ALREADY_STARTED when started before; EFI_INVALID_PARAMETER for a null
// get_variable; EFI_OUT_OF_RESOURCES when the message copy cannot be
// allocated, or the check list's error (engine left not started). A failing
// SmiHandlerRegister is returned too, but the engine stays ready for its SMM
// callers.
[[nodiscard]] uefi::Status StartPolicyEngine(uefi::GetVariableFn get_variable,
                               const uefi::BufferCheckService* buffer_check);

// True only for an entry whose fields agree with its Size (see policy.cpp).
bool CheckPolicyEntry(const VariablePolicyEntry* entry);

// The governing policy for (name, guid): the match of smallest strength, the
// earlier of equal ones. *strength (optional) gets its strength, 0 when none.
const VariablePolicyEntry* FindMatchingPolicy(const Char16* name, const uefi::Guid* guid,
                                              uint8_t* strength);

// EFI_NOT_READY before start; EFI_WRITE_PROTECTED once locked;
// EFI_INVALID_PARAMETER for a malformed entry; EFI_ALREADY_STARTED for the
// same namespace and name; EFI_ABORTED when the table would pass 32 bits;
// EFI_OUT_OF_RESOURCES. The table is unchanged on every error.
[[nodiscard]] uefi::Status EFIAPI AddPolicy(const VariablePolicyEntry* entry);

// EFI_NOT_READY before start; EFI_INVALID_PARAMETER for a null size or a
// non-zero size with a null buffer; EFI_BUFFER_TOO_SMALL (size set to the
// table size) when it does not fit; else the whole table and its size.
[[nodiscard]] uefi::Status EFIAPI DumpPolicies(void* buffer, uint32_t* size);

// EFI_NOT_READY before start; EFI_WRITE_PROTECTED when locked already.
[[nodiscard]] uefi::Status EFIAPI LockPolicies();

// EFI_NOT_READY before start; otherwise EFI_WRITE_PROTECTED, always: the
// engine cannot be disabled.
[[nodiscard]] uefi::Status EFIAPI DisablePolicies();

// *enabled = TRUE once started, FALSE before; EFI_INVALID_PARAMETER for null.
[[nodiscard]] uefi::Status EFIAPI PoliciesEnabled(uefi::Boolean* enabled);

// The SetVariable check: EFI_NOT_READY before start; EFI_INVALID_PARAMETER
// for a size or attribute violation (not for deletions); EFI_WRITE_PROTECTED
// when the policy's lock holds; EFI_ABORTED when a state variable cannot be
// read; EFI_SUCCESS otherwise. A lock-on-state reads its state variable from
// the store chain unfiltered, so it holds in every phase.
[[nodiscard]] uefi::Status EFIAPI PolicySetVariableCheck(const Char16* name, const uefi::Guid* guid,
                                           uint32_t attributes, uint64_t data_size,
                                           const void* data);

// Builds a POLICY_LOCK_NOW entry for guid and name (null name: the whole
// namespace) in a pool block the caller frees with frame::FreePool.
// EFI_INVALID_PARAMETER for a null output or GUID; EFI_BUFFER_TOO_SMALL when
// the entry would pass 0xFFFF bytes; EFI_OUT_OF_RESOURCES.
[[nodiscard]] uefi::Status MakeLockNowPolicy(const uefi::Guid* guid, const Char16* name,
                               VariablePolicyEntry** entry);

// Locks exactly this variable now. EFI_INVALID_PARAMETER for a null or empty
// name or a null GUID; EFI_SUCCESS also when it is locked already;
// EFI_ACCESS_DENIED when another policy for the same name does not lock it;
// else AddPolicy's error.
[[nodiscard]] uefi::Status LockVariableNow(const Char16* name, const uefi::Guid* guid);

// The 'VCPC' SMI handler. EFI_INVALID_PARAMETER, buffer untouched, for a
// null buffer or size, a size below 20 or above 16,384, or a buffer the
// buffer check refuses or that overlaps SMRAM; EFI_NOT_READY before start;
// else EFI_SUCCESS with the command's status in Result.
[[nodiscard]] uefi::Status EFIAPI PolicySmiHandler(uefi::Handle dispatch_handle, const void* context,
                                     void* comm_buffer, uint64_t* comm_buffer_size);

// PolicyServices protocol {5640E7E6-C937-4952-BA87-956B514231ED}: a 64-bit
// revision, then its members in order.
inline constexpr uefi::Guid kPolicyServicesGuid = {
    0x5640E7E6, 0xC937, 0x4952, {0xBA, 0x87, 0x95, 0x6B, 0x51, 0x42, 0x31, 0xED}};
constexpr uint64_t POLICY_SERVICES_REVISION = 0x10000;
struct PolicyServices {
  uint64_t Revision;
  uefi::Status(EFIAPI* DisablePolicies)();
  uefi::Status(EFIAPI* PoliciesEnabled)(uefi::Boolean* enabled);
  uefi::Status(EFIAPI* AddPolicy)(const VariablePolicyEntry* entry);
  uefi::Status(EFIAPI* DumpPolicies)(void* buffer, uint32_t* size);
  uefi::Status(EFIAPI* LockPolicies)();
};
static_assert(sizeof(PolicyServices) == 48);
static_assert(offsetof(PolicyServices, DisablePolicies) == 8);
static_assert(offsetof(PolicyServices, PoliciesEnabled) == 16);
static_assert(offsetof(PolicyServices, AddPolicy) == 24);
static_assert(offsetof(PolicyServices, DumpPolicies) == 32);
static_assert(offsetof(PolicyServices, LockPolicies) == 40);

extern PolicyServices gPolicyServices;

}  // namespace nvram
