// Exact name test shared by the board hooks: same 16-bit characters up to and
// including the terminator. The caller's name is read only as far as the
// constant name reaches, so an unterminated name is never run past.
#pragma once

#include "uefi/base.h"

namespace nvram {

inline bool IsName(const uefi::Char16* name, const uefi::Char16* expected) {
  if (name == nullptr) return false;
  uint64_t i = 0;
  for (; expected[i] != 0; ++i) {
    if (name[i] != expected[i]) return false;
  }
  return name[i] == 0;
}

}  // namespace nvram
