// EFI_GUID in the UEFI byte layout: Data1..Data3 little-endian, then 8 bytes.
#pragma once

#include "uefi/base.h"

namespace uefi {

struct Guid {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);
static_assert(offsetof(Guid, Data1) == 0);
static_assert(offsetof(Guid, Data2) == 4);
static_assert(offsetof(Guid, Data3) == 6);
static_assert(offsetof(Guid, Data4) == 8);

// The one GUID comparison, byte-wise: GUIDs in store images, HOBs and
// signed payloads sit at any address, so a Guid reference must never be
// bound to such bytes. The Guid overloads below are thin wrappers.
inline bool GuidBytesEqual(const void* a, const void* b) { return CompareMem(a, b, sizeof(Guid)) == 0; }
inline bool GuidEqual(const Guid& a, const Guid& b) { return GuidBytesEqual(&a, &b); }

// For GUIDs inside store bytes, which may sit at any address.
inline Guid ReadGuid(const void* bytes) {
  Guid g;
  __builtin_memcpy(&g, bytes, sizeof g);
  return g;
}

namespace guid_detail {

inline constexpr char kHex[] = "0123456789abcdef";

inline char* PutHex(char* p, uint64_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) *p++ = kHex[(v >> (4 * i)) & 0xF];
  return p;
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool ReadHex(const char* p, int digits, uint64_t* out) {
  uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    int h = HexValue(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(h);
  }
  *out = v;
  return true;
}

}  // namespace guid_detail

inline void GuidToText(const Guid& g, char out[37]) {
  char* p = out;
  p = guid_detail::PutHex(p, g.Data1, 8);
  *p++ = '-';
  p = guid_detail::PutHex(p, g.Data2, 4);
  *p++ = '-';
  p = guid_detail::PutHex(p, g.Data3, 4);
  *p++ = '-';
  p = guid_detail::PutHex(p, g.Data4[0], 2);
  p = guid_detail::PutHex(p, g.Data4[1], 2);
  *p++ = '-';
  for (int i = 2; i < 8; ++i) p = guid_detail::PutHex(p, g.Data4[i], 2);
  *p = '\0';
}

inline bool GuidFromText(const char* text, size_t length, Guid* g) {
  if (text == nullptr || g == nullptr) return false;
  if (length == 38 && text[0] == '{' && text[37] == '}') {
    ++text;
    length = 36;
  }
  if (length != 36) return false;
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint64_t d1, d2, d3, b0, b1;
  if (!guid_detail::ReadHex(text, 8, &d1) || !guid_detail::ReadHex(text + 9, 4, &d2) || !guid_detail::ReadHex(text + 14, 4, &d3) ||
      !guid_detail::ReadHex(text + 19, 2, &b0) || !guid_detail::ReadHex(text + 21, 2, &b1)) {
    return false;
  }
  uint8_t tail[6];
  for (int i = 0; i < 6; ++i) {
    uint64_t b;
    if (!guid_detail::ReadHex(text + 24 + 2 * i, 2, &b)) return false;
    tail[i] = static_cast<uint8_t>(b);
  }
  g->Data1 = static_cast<uint32_t>(d1);
  g->Data2 = static_cast<uint16_t>(d2);
  g->Data3 = static_cast<uint16_t>(d3);
  g->Data4[0] = static_cast<uint8_t>(b0);
  g->Data4[1] = static_cast<uint8_t>(b1);
  for (int i = 0; i < 6; ++i) g->Data4[2 + i] = tail[i];
  return true;
}

inline bool operator==(const Guid& a, const Guid& b) { return GuidEqual(a, b); }
inline bool operator!=(const Guid& a, const Guid& b) { return !GuidEqual(a, b); }

}  // namespace uefi
