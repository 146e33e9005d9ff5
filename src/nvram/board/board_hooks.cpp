/*
 * Matches the requested name and GUID against constants, then decides from the bytes of other
 * stored variables, read into fixed stack buffers. A hook returns EFI_UNSUPPORTED to decline, both
 * for a variable that is not its own and for backing data it cannot use, while a gate turns a
 * failed read into kFalse. Nothing is kept between calls, so a changed flag counts from the next
 * call on.
 */
#include "nvram/board/board_hooks.h"

#include "nvram/board/board_name.h"

namespace nvram {

using namespace uefi;

namespace {

// Reads a stored value into buffer[0..capacity) without hooks. True on
// success; *size gets the stored size.
bool ReadStored(const Char16* name, const Guid& guid, uint32_t* attributes, void* buffer,
                uint64_t capacity, uint64_t* size) {
  *size = capacity;
  // Any status but EFI_SUCCESS reads as false, so callers look at *size only after true.
  return GetVariableCore(name, &guid, attributes, size, buffer) == EFI_SUCCESS;
}

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

Status SavedSetupStateGetHook(const Char16* name, const Guid* guid, uint32_t* attributes,
                              uint64_t* dataSize, void* data) {
  if (data == nullptr) return EFI_UNSUPPORTED;
  // The GUID is dereferenced once the name matches, so a caller passing this name must pass a GUID
  // as well.
  if (!IsName(name, u"KORVELSetup") || !GuidEqual(*guid, kKorvelSetupGuid)) return EFI_UNSUPPORTED;
  uint8_t flag[2] = {0, 0};
  uint64_t size = 0;
  // Only byte 0 decides; the zero fill makes a flag byte the read did not supply count as clear.
  if (!ReadStored(u"TOLVPSWFlagTable", kTolvpswFlagTableGuid, nullptr, flag, sizeof(flag), &size) ||
      flag[0] == 0) {
    return EFI_UNSUPPORTED;
  }
  uint8_t saved[kSaveKorvelSetupSize];
  if (!ReadStored(u"SaveKORVELSetup", kSaveKorvelSetupGuid, nullptr, saved, sizeof(saved), &size)) {
    return EFI_UNSUPPORTED;
  }
  // A short saved copy would hand out bytes it never held.
  if (size < 1 + kKorvelSetupSize) return EFI_UNSUPPORTED;
  // Never write past the caller's buffer: answer as GetVariable does.
  const uint64_t capacity = *dataSize;
  *dataSize = kKorvelSetupSize;
  // Filled in before the size check, so a caller told EFI_BUFFER_TOO_SMALL has the attributes too.
  if (attributes != nullptr) {
    *attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  }
  if (capacity < kKorvelSetupSize) return EFI_BUFFER_TOO_SMALL;
  // Byte 0 of the saved copy is skipped: data[0] takes saved[1] and data[80] takes saved[81].
  CopyMem(data, saved + 1, kKorvelSetupSize);
  return EFI_SUCCESS;
}

Status BoardItemControlGetHook(const Char16* name, const Guid* guid, uint32_t*, uint64_t* dataSize,
                               void* data) {
  if (data == nullptr) return EFI_UNSUPPORTED;
  if (!IsName(name, u"SIBoardItemControl") || !GuidEqual(*guid, kBoardItemControlGuid)) {
    return EFI_UNSUPPORTED;
  }
  uint8_t table[kBoardFlagTableSize];
  uint64_t size = 0;
  if (!ReadStored(u"SIBoardFlagTable", kBoardFlagTableGuid, nullptr, table, sizeof(table), &size)) {
    return EFI_UNSUPPORTED;
  }
  // A short table leaves part of the answer unsupplied.
  if (size < kBoardFlagTableSize || table[1] == 0) return EFI_UNSUPPORTED;
  // *dataSize changes only on this path: a 64-byte buffer receives 31 bytes and still reads 64
  // afterwards.
  if (*dataSize < kBoardItemControlSize) {
    *dataSize = kBoardItemControlSize;
    return EFI_BUFFER_TOO_SMALL;
  }
  CopyMem(data, table + 2, kBoardItemControlSize);
  return EFI_SUCCESS;
}

Status BootFlowSetHook(const Char16* name, const Guid* guid, uint32_t, uint64_t dataSize,
                       const void* data) {
  if (data == nullptr) return EFI_UNSUPPORTED;
  if (!IsName(name, u"BootFlow") || !GuidEqual(*guid, kBootFlowGuid)) return EFI_UNSUPPORTED;
  uint8_t control[kBoardItemControlSize];
  uint64_t size = 0;
  if (!ReadStored(u"SIBoardItemControl", kBoardItemControlGuid, nullptr, control, sizeof(control),
                  &size)) {
    return EFI_UNSUPPORTED;
  }
  // Fewer than four bytes of value never match, and nothing past them is read.
  if (size < 2 || dataSize < 4) return EFI_UNSUPPORTED;
  // With control starting 01 00, data 06 00 00 00 is swallowed, while 06 01 00 00 reads as 262 and
  // is declined. Bytes after the fourth play no part.
  if (control[0] == 1 && control[1] == 0 && Le32(static_cast<const uint8_t*>(data)) == kBootFlowSwallowed) {
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

Boolean SystemAccessGate() {
  // Starts at 1 so that a byte the read did not fill cannot pass for the 0 that opens the gate.
  uint8_t value = 1;
  uint32_t attributes = 0;
  uint64_t size = 0;
  if (!ReadStored(u"SystemAccess", kSystemAccessGuid, &attributes, &value, sizeof(value), &size)) {
    return kFalse;
  }
  // The attributes must be equal, not merely include the bit: one more, such as non-volatile,
  // keeps the gate at kFalse.
  return attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && value == 0 ? kTrue : kFalse;
}

Boolean SecureBootSetupGate() {
  uint8_t setup[kSecureBootSetupSize] = {0, 0, 0, 0, 0, 0, 0};
  uint32_t attributes = 0;
  uint64_t size = 0;
  if (!ReadStored(u"SecureBootSetup", kSecureBootSetupGuid, &attributes, setup, sizeof(setup), &size)) {
    return kFalse;
  }
  // A one-byte value leaves setup[1] at its initial 0, so the gate answers kFalse without a
  // separate size check.
  return attributes == EFI_VARIABLE_BOOTSERVICE_ACCESS && setup[1] == 1 ? kTrue : kFalse;
}

}  // namespace nvram
