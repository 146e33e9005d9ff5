/*
 * Compares, measures and copies NUL-terminated text under a character limit, keeping no state
 * between calls. The copy measures its source first, then uses that length to check fit and
 * overlap before it writes.
 */
#include "text/bounded_string.h"

namespace nvram {

int32_t BoundedStrCompare(const Char16* first, const Char16* second, uint64_t count) {
  if (count == 0) return 0;
  // Stopping at a count of 1 leaves both pointers on the last permitted character, so the
  // subtraction below never reads past it.
  while (*first != 0 && *second != 0 && *first == *second && count > 1) {
    ++first;
    ++second;
    --count;
  }
  return static_cast<int32_t>(static_cast<uint16_t>(*first)) -
         static_cast<int32_t>(static_cast<uint16_t>(*second));
}

uint64_t BoundedStrLength(const Char16* string, uint64_t count) {
  if (string == nullptr || count == 0) return 0;
  uint64_t n = 0;
  while (n < count && string[n] != 0) ++n;
  return n;
}

uint64_t BoundedAsciiStrLength(const char* string) {
  if (string == nullptr) return 0;
  uint64_t n = 0;
  while (string[n] != 0) {
    if (++n > MAX_STRING_CHARS) return MAX_STRING_CHARS + 1;
  }
  return n;
}

uefi::Status BoundedStrCopy(Char16* destination, uint64_t size, const Char16* source) {
  if (destination == nullptr || source == nullptr || size == 0 || size > MAX_STRING_CHARS) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t length = BoundedStrLength(source, size);
  // A length equal to size means no terminator was found in range. With size 4, three characters
  // fit and four do not.
  if (length >= size) return uefi::EFI_BUFFER_TOO_SMALL;
  // Compare as integers: the two areas may belong to unrelated objects.
  uintptr_t dst_begin = reinterpret_cast<uintptr_t>(destination);
  uintptr_t dst_end = dst_begin + size * sizeof(Char16);
  uintptr_t src_begin = reinterpret_cast<uintptr_t>(source);
  uintptr_t src_end = src_begin + (length + 1) * sizeof(Char16);
  if (src_begin < dst_end && dst_begin < src_end) return uefi::EFI_ACCESS_DENIED;
  for (uint64_t i = 0; i <= length; ++i) destination[i] = source[i];
  return uefi::EFI_SUCCESS;
}

}  // namespace nvram
