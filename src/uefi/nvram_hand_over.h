// What the boot-time half of the variable service hands to the SMM half:
// the 32-byte "NvramMailBox" record, the two context-block offsets that
// hold its store descriptors, and the shared flag bytes. Only these fields
// are fixed between the two; everything else of the boot-time driver is its
// own. The descriptors themselves are nvram::VarStore (nvram/store/var_store.h).
#pragma once

#include "uefi/guid.h"
#include "uefi/status.h"

namespace uefi {

// The SMM variable driver's GUID: the mailbox variable's vendor GUID.
// {45AC8863-E3FA-4A38-A23C-00BCD10CBD50}
inline constexpr Guid kNvramSmmGuid = {
    0x45AC8863, 0xE3FA, 0x4A38, {0xA2, 0x3C, 0x00, 0xBC, 0xD1, 0x0C, 0xBD, 0x50}};
inline constexpr Char16 kNvramMailBoxName[] = u"NvramMailBox";

// The boot-time driver's completion function, called once at the end of the
// take-over.
using HandOverDoneFn = Status(EFIAPI*)();

// The data of "NvramMailBox". Addresses are plain 64-bit numbers: they come
// from outside SMM and are checked before anything is read through them.
struct MailboxRecord {
  uint64_t Context;        // the boot-time driver's context block
  uint64_t HandOverDone;   // a HandOverDoneFn
  uint64_t SharedFlags;    // the two shared flag bytes
  uint8_t MergeRequested;  // non-zero: write the boot-time NV image into flash first
  uint8_t Reserved[7];
};
static_assert(sizeof(MailboxRecord) == 32);
static_assert(offsetof(MailboxRecord, Context) == 0x00);
static_assert(offsetof(MailboxRecord, HandOverDone) == 0x08);
static_assert(offsetof(MailboxRecord, SharedFlags) == 0x10);
static_assert(offsetof(MailboxRecord, MergeRequested) == 0x18);
static_assert(offsetof(MailboxRecord, Reserved) == 0x19);

// The context block is read at these two offsets only: the addresses of the
// boot-time non-volatile and volatile store descriptors.
inline constexpr uint64_t kContextNvStoreOffset = 0x2E0;
inline constexpr uint64_t kContextVolatileStoreOffset = 0x2E8;
inline constexpr uint64_t kContextMinimumSize = kContextVolatileStoreOffset + 8;

// SharedFlags: byte 0 non-zero = mirroring stopped (set by either side);
// byte 1 = which images the SMM side has copied over the boot-time ones.
inline constexpr uint64_t kSharedFlagsBytes = 2;
inline constexpr uint8_t SHARED_FLAGS_NV_MIRRORED = 0x01;
inline constexpr uint8_t SHARED_FLAGS_VOLATILE_MIRRORED = 0x02;

}  // namespace uefi
