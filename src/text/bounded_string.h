// Bounded UCS-2 string operations. Every walk stops at a caller-given count
// or at MAX_STRING_CHARS, so an unterminated string never runs away.
#pragma once

#include "uefi/base.h"
#include "uefi/status.h"

namespace nvram {

using uefi::Char16;

// Longest string any bounded operation accepts, in characters.
constexpr uint64_t MAX_STRING_CHARS = 1000000;

// 0 when count is 0; otherwise the difference first[i] - second[i] of the
// 16-bit values at the first position where they differ, where either ends,
// or at the last of the count characters.
int32_t BoundedStrCompare(const Char16* first, const Char16* second, uint64_t count);

// 0 for a null string or a zero count; else the index of the first NUL among
// the first count characters, or count when there is none.
uint64_t BoundedStrLength(const Char16* string, uint64_t count);

// Length of a narrow string: 0 for null, MAX_STRING_CHARS + 1 as soon as it
// is found to be longer than MAX_STRING_CHARS.
uint64_t BoundedAsciiStrLength(const char* string);

// Copies source and its terminator into destination (size in characters).
// EFI_INVALID_PARAMETER: a null pointer, size 0 or size > MAX_STRING_CHARS.
// EFI_BUFFER_TOO_SMALL: source (with terminator) does not fit in size.
// EFI_ACCESS_DENIED: source and destination overlap. Nothing is written on
// any error.
[[nodiscard]] uefi::Status BoundedStrCopy(Char16* destination, uint64_t size, const Char16* source);

}  // namespace nvram
