// Byte readers for policy entries. Entries sit back to back in the table and
// at any offset of a message, so their fields are read byte by byte, never
// through a cast of the entry pointer.
#pragma once

#include "nvram/security/policy_format.h"
#include "uefi/byte_order.h"

namespace nvram {
namespace policy_bytes {

struct EntryHead {
  uint16_t Size;
  uint16_t NameOffset;
};

inline EntryHead ReadHead(const uint8_t* entry) {
  return {uefi::ReadLe16(entry + offsetof(VariablePolicyEntry, Size)),
          uefi::ReadLe16(entry + offsetof(VariablePolicyEntry, NameOffset))};
}

// Offset of the first UCS-2 NUL among the whole characters in [from, end),
// or 0 when there is none (no entry field starts at 0).
inline uint64_t FindNul(const uint8_t* entry, uint64_t from, uint64_t end) {
  for (uint64_t at = from; at + 2 <= end; at += 2) {
    if (uefi::ReadLe16(entry + at) == 0) return at;
  }
  return 0;
}

}  // namespace policy_bytes
}  // namespace nvram
