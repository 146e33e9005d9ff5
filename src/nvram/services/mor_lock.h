// Memory Overwrite Request control and its lock: the filter that sits in
// front of every SetVariable once SMM ready-to-lock has passed, and the
// ready-to-lock handler that arms it.
#pragma once

#include "nvram/store/record.h"
#include "uefi/tables.h"

namespace nvram {

// "MemoryOverwriteRequestControl" {E20939BE-32D4-41BE-A150-897F85D49829}:
// one byte, bit 0 = clear memory at the next boot, bit 4 = no automatic
// detection.
inline constexpr Guid kMorControlGuid = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
inline constexpr Char16 kMorControlName[] = u"MemoryOverwriteRequestControl";

// "MemoryOverwriteRequestControlLock" {BB983CCF-151D-40E1-A07B-4A17BE168292}:
// one byte, 0 unlocked, 1 locked without key, 2 locked with key.
inline constexpr Guid kMorLockGuid = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
inline constexpr Char16 kMorLockName[] = u"MemoryOverwriteRequestControlLock";

// The SMM ready-to-lock protocol {47B7FA8C-F4BD-4AF6-8200-333086F0D2C8}; its
// installation runs OnSmmReadyToLock.
inline constexpr Guid kSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};

// The lock's state in SMRAM, all zero at load.
struct MorLockLayerState {
  uint8_t MorLockActive;  // the filter works only when set (OnSmmReadyToLock)
  uint8_t MorLockState;   // 0 unlocked, 1 locked (with or without key)
  uint64_t MorLockKey;    // the key given when locking; 0 = no key held
};
extern MorLockLayerState gMorLock;

// Back to the state at image load (tests call it between boots).
void ResetMorLock();
// Start-up drops any key before the stores are served.
void ClearMorLockKey();

// Offered every SetVariable first. EFI_UNSUPPORTED: not the filter's
// business, or it passes; the caller goes on with its normal SetVariable.
// Any other status is the final result of the call:
// EFI_WRITE_PROTECTED: deleting the lock variable.
// EFI_INVALID_PARAMETER: wrong attributes, size or value (or size without
//   data) for either variable.
// EFI_ACCESS_DENIED: a change while locked, a missing or wrong key.
// Otherwise the status of the filter's own store of the lock value.
Status MorLockFilter(const Char16* name, const Guid* guid, uint32_t attributes, uint64_t dataSize,
                     const void* data);

// The SMM ready-to-lock handler: sets ReadyToLockReached, resets the lock
// variable to 0, creates the control variable (0) when missing, arms the
// filter, then locks the policy table and the check list. A repeated
// notification only repeats the locks (the stored lock stays as it is).
// EFI_SUCCESS.
Status OnSmmReadyToLock();

// The same as an SMM protocol notification (SmmRegisterProtocolNotify on
// kSmmReadyToLockProtocolGuid).
Status EFIAPI SmmReadyToLockNotify(const Guid* protocol, void* interface, uefi::Handle handle);

}  // namespace nvram
