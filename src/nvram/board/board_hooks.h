// Board rules on top of the variable services: two GetVariable hooks that
// answer one variable from another's bytes while a flag is set, a SetVariable
// hook that swallows one boot-flow write, and two gates the Secure Boot
// layer asks. Every variable they consult is read through GetVariableCore,
// so no hook sees another hook's substitution.
#pragma once

#include "nvram/services/services.h"

namespace nvram {

// "KORVELSetup" and the two variables it is answered from.
inline constexpr Guid kKorvelSetupGuid = {
    0xC811FA38, 0x42C8, 0x4579, {0xA9, 0xBB, 0x60, 0xE9, 0x4E, 0xDD, 0xFB, 0x34}};
inline constexpr Guid kTolvpswFlagTableGuid = {
    0xD53AB180, 0xEACD, 0x4C2B, {0xBA, 0x2C, 0x7B, 0xDC, 0xA9, 0x7F, 0x51, 0x7B}};
inline constexpr Guid kSaveKorvelSetupGuid = {
    0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};
// "SIBoardItemControl", the flag table it is answered from, and "BootFlow".
inline constexpr Guid kBoardItemControlGuid = {
    0x0024FD50, 0x3BC1, 0x436C, {0xBD, 0xDD, 0x2C, 0x92, 0x51, 0x5C, 0x12, 0x85}};
inline constexpr Guid kBoardFlagTableGuid = {
    0x4229A693, 0x587D, 0x45D7, {0xBD, 0xC6, 0x41, 0xAB, 0xBF, 0x49, 0x56, 0xF5}};
inline constexpr Guid kBootFlowGuid = {
    0xEF152FB4, 0x7B2F, 0x427D, {0xBD, 0xB4, 0x7E, 0x0A, 0x05, 0x82, 0x6E, 0x64}};
// "SystemAccess" and "SecureBootSetup", which the gates test.
inline constexpr Guid kSystemAccessGuid = {
    0xE770BB69, 0xBCB4, 0x4D04, {0x9E, 0x97, 0x23, 0xFF, 0x94, 0x56, 0xFE, 0xAC}};
inline constexpr Guid kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};

constexpr uint64_t kKorvelSetupSize = 81;        // what the redirected read answers
constexpr uint64_t kSaveKorvelSetupSize = 163;   // bytes 1..81 are handed out
constexpr uint64_t kBoardItemControlSize = 31;
constexpr uint64_t kBoardFlagTableSize = 33;     // byte 1 flag, bytes 2..32 handed out
constexpr uint64_t kSecureBootSetupSize = 7;
constexpr uint32_t kBootFlowSwallowed = 6;

// GetVariable hook for "SIBoardItemControl": while "SIBoardFlagTable" byte 1
// is set, copies its bytes 2..32 to data and answers EFI_SUCCESS, *dataSize
// and *attributes as the caller passed them. EFI_BUFFER_TOO_SMALL
// (*dataSize = 31) for a buffer below 31 bytes. Declines for data null,
// another variable, or a flag table that is unreadable, clear or shorter
// than 33 bytes.
[[nodiscard]] Status BoardItemControlGetHook(const Char16* name, const Guid* guid, uint32_t* attributes,
                               uint64_t* dataSize, void* data);
// GetVariable hook for "KORVELSetup": while "TOLVPSWFlagTable" byte 0 is set,
// answers bytes 1..81 of "SaveKORVELSetup" with *dataSize 81 and attributes
// NV|BS|RT. EFI_BUFFER_TOO_SMALL (*dataSize = 81) for a smaller buffer.
// Declines (EFI_UNSUPPORTED) for data null, another variable, the flag
// clear or unreadable, or a saved copy that cannot be read or is shorter
// than the 82 bytes the answer takes.
[[nodiscard]] Status SavedSetupStateGetHook(const Char16* name, const Guid* guid, uint32_t* attributes,
                              uint64_t* dataSize, void* data);
// SetVariable before-hook for "BootFlow": EFI_SUCCESS (nothing stored) for a
// value whose first four bytes read 6 while the stored "SIBoardItemControl"
// begins 1, 0. Declines otherwise, also for a value under four bytes.
[[nodiscard]] Status BootFlowSetHook(const Char16* name, const Guid* guid, uint32_t attributes,
                       uint64_t dataSize, const void* data);

// Gates answer a BOOLEAN. "SystemAccess" is a volatile boot-services-only
// byte that reads 0.
uefi::Boolean SystemAccessGate();
// "SecureBootSetup" is a volatile boot-services-only value of at most seven
// bytes whose byte 1 is 1.
uefi::Boolean SecureBootSetupGate();

}  // namespace nvram
