// printf-style formatting into a caller's buffer, for building variable
// names ("Boot%04X") and diagnostic text.
//
// Conversions: d u x X (32-bit, 64-bit with l/L), p (pointer, as
// "%lX"), c (a character passed as an int), s/S (UCS-2 string),
// a (narrow string), g (Guid*), t (uefi::Time*), r (uefi::Status).
// Flags: - + space , 0 width .precision * (width/precision as uint64_t).
// Hex digits are upper case. Nothing is written outside the buffer, the
// output is always terminated, and invalid calls return 0.
//
// These are internal variadic functions (not EFIAPI): each argument is read
// with the width its conversion names, so a caller must pass uint64_t for
// "%lx" and "*", and a 32-bit value for "%x".
#pragma once

#include <stdarg.h>

#include "uefi/base.h"

namespace nvram {

using uefi::Char16;

enum class FormatMode : uint8_t {
  kWide,    // UCS-2 format and output
  kNarrow,  // one byte per character
};

// Capacity in characters. Returns the characters written before the
// terminator; 0 (buffer untouched) when the capacity is 0 or above
// MAX_STRING_CHARS, a pointer is null, or the format is longer than
// MAX_STRING_CHARS.
uint64_t FormatEngine(void* buffer, uint64_t capacity, FormatMode mode, const void* format,
                      va_list args);

// Wide mode; buffer_size is in bytes (capacity = buffer_size / 2).
uint64_t FormatWideString(Char16* buffer, uint64_t buffer_size, const Char16* format, ...);

// Narrow mode; buffer_size is in characters.
uint64_t FormatNarrowString(char* buffer, uint64_t buffer_size, const char* format, ...);

}  // namespace nvram
