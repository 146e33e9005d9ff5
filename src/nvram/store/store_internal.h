// Address arithmetic shared by the store sources. Positions are compared as
// integers so that a hostile offset never forms an out-of-range pointer.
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

// GUIDs in a store image may sit at any address (inline in a record, or in
// the table of a defaults view inside another record's data), so they are
// compared as bytes, never through a Guid reference.
inline bool GuidBytesEqual(const void* a, const void* b) {
  return uefi::CompareMem(a, b, kGuidEntrySize) == 0;
}

// Usable GUID-table count: negative or oversized counts are clamped.
inline uint32_t GuidCountOf(const VarStore* s) {
  if (s->GuidCount <= 0) return 0;
  return s->GuidCount > static_cast<int16_t>(kMaxGuidEntries) ? kMaxGuidEntries
                                                              : static_cast<uint32_t>(s->GuidCount);
}

// Bytes from Base up to which records may be written under the space rule
// (room for one more GUID entry and 10 bytes before the table); false when
// the store has no such room at all.
inline bool RecordCap(const VarStore* s, uint64_t* cap) {
  uint64_t reserve = static_cast<uint64_t>(kGuidEntrySize) * (GuidCountOf(s) + 1) + kHeaderSize;
  if (s->Size < reserve) return false;
  *cap = s->Size - reserve;
  return true;
}

}  // namespace detail
}  // namespace nvram
