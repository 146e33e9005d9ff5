// Basic UEFI scalar types and the calling convention every table call uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

// UEFI requires the Microsoft x64 convention on every call that crosses a
// table or protocol. The host build uses it too, so the host runs exactly the
// convention of the firmware image.
#define EFIAPI __attribute__((ms_abi))

namespace uefi {

using Boolean = uint8_t;
constexpr Boolean kTrue = 1;
constexpr Boolean kFalse = 0;

using Handle = void*;
using Event = void*;
using PhysicalAddress = uint64_t;
using Tpl = uint64_t;  // UINTN in the firmware; 64-bit on x64

// UCS-2 text: char16_t keeps two bytes a character on every target.
using Char16 = char16_t;

// Memory primitives. The compiler turns these into the C library's functions
// on the host (where the sanitizers see every copy) and into the image's own
// memcpy/memmove/memset/memcmp in the firmware link.
inline void CopyMem(void* dst, const void* src, size_t n) { __builtin_memmove(dst, src, n); }
inline void SetMem(void* dst, size_t n, uint8_t value) { __builtin_memset(dst, value, n); }
inline void ZeroMem(void* dst, size_t n) { __builtin_memset(dst, 0, n); }
inline int CompareMem(const void* a, const void* b, size_t n) { return __builtin_memcmp(a, b, n); }

}  // namespace uefi
