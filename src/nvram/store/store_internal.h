// Address arithmetic shared by the store sources and the flash layer above
// them. Positions are compared as integers so that a hostile offset never
// forms an out-of-range pointer.
#pragma once

#include "nvram/store/var_store.h"

namespace nvram {
namespace detail {

inline uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
inline uint8_t* Ptr(uintptr_t a) { return reinterpret_cast<uint8_t*>(a); }

inline uintptr_t ImageStart(const VarStore* s) { return Addr(s->Base); }
inline uintptr_t ImageEnd(const VarStore* s) { return Addr(s->Base) + s->Size; }

// Records count only below Free, and never past the image.
inline uintptr_t RecordLimit(const VarStore* s) {
  uintptr_t free = Addr(s->Free);
  uintptr_t end = ImageEnd(s);
  return free < end ? free : end;
}

// TRUE when [p, p + n) lies inside [lo, hi).
inline bool Inside(uintptr_t p, uint64_t n, uintptr_t lo, uintptr_t hi) {
  return p >= lo && p <= hi && hi - p >= n;
}

// Word-at-a-time helpers for the name loops (names are read on every
// enumeration step). Loads and stores go through memcpy: records sit at any
// address. The firmware and the host are little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the name loops assume little-endian");

inline uint32_t Load32(const void* p) {
  uint32_t v;
  uefi::CopyMem(&v, p, sizeof(v));
  return v;
}
inline uint64_t Load64(const void* p) {
  uint64_t v;
  uefi::CopyMem(&v, p, sizeof(v));
  return v;
}
// Four one-byte characters as four UCS-2 characters with a zero high byte.
inline uint64_t Widen4(uint32_t x) {
  uint64_t v = x;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  return (v | (v << 8)) & 0x00FF00FF00FF00FFull;
}
// Non-zero when a byte (16-bit lane) of v is 0; the lowest set bit marks the
// first such byte (lane) exactly.
inline uint64_t ZeroBytes(uint64_t v) { return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull; }
inline uint64_t ZeroLanes(uint64_t v) { return (v - 0x0001000100010001ull) & ~v & 0x8000800080008000ull; }

// TRUE when every byte of [p, p + n) reads 0xFF; a 64-bit word at a time
// where p is aligned. Programming can only clear bits, so a write may only
// go where this holds.
inline bool AllErased(const uint8_t* p, uint64_t n) {
  uint64_t i = 0;
  if ((Addr(p) & 7) == 0) {
    for (; n - i >= 8; i += 8) {
      if (Load64(p + i) != ~0ull) return false;
    }
  }
  for (; i < n; ++i) {
    if (p[i] != 0xFF) return false;
  }
  return true;
}

// Usable GUID-table count: negative or oversized counts are clamped.
inline uint32_t GuidCountOf(const VarStore* s) {
  if (s->GuidCount <= 0) return 0;
  return s->GuidCount > static_cast<int16_t>(kMaxGuidEntries) ? kMaxGuidEntries
                                                              : static_cast<uint32_t>(s->GuidCount);
}

}  // namespace detail
}  // namespace nvram
