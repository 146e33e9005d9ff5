// Reads the committed Secure Boot vectors (made by make_vectors.sh) and
// splits .auth files into their parts.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "uefi/guid.h"

namespace vectors {

using Bytes = std::vector<uint8_t>;

inline std::string Path(const std::string& name) {
  const char* root = std::getenv("NVRAM_TEST_DATA");
  return std::string(root != nullptr ? root : "tests") + "/vectors/" + name;
}

// Empty when the file is missing.
inline Bytes Read(const std::string& name) {
  std::ifstream in(Path(name), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline constexpr uefi::Guid kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr uefi::Guid kImageSecurityDatabaseGuid = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
// The signature owner of every list, and the vendor GUID of "MyVar".
inline constexpr uefi::Guid kOwnerGuid = {
    0x8E0B6A1C, 0x3B3A, 0x4C70, {0x9D, 0x2F, 0x5A, 0x6B, 0x7C, 0x8D, 0x9E, 0x01}};

// Attributes efitools signs: NV|BS|RT|time-based, plus append.
constexpr uint32_t kAuthAttributes = 0x27;
constexpr uint32_t kAppendAttributes = 0x67;

struct Auth {
  Bytes whole;
  Bytes timestamp;  // 16 bytes
  Bytes signature;  // the PKCS#7 DER
  Bytes payload;    // what follows the descriptor
};

inline uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline Auth ReadAuth(const std::string& name) {
  Auth a;
  a.whole = Read(name);
  if (a.whole.size() < 40) return a;
  const uint32_t dw = Le32(a.whole.data() + 16);
  if (dw < 24 || 16 + uint64_t{dw} > a.whole.size()) return a;
  a.timestamp.assign(a.whole.begin(), a.whole.begin() + 16);
  a.signature.assign(a.whole.begin() + 40, a.whole.begin() + 16 + dw);
  a.payload.assign(a.whole.begin() + 16 + dw, a.whole.end());
  return a;
}

// The bytes a time-based signature covers: name (UTF-16LE, no terminator),
// vendor GUID, attributes, timestamp, payload.
inline Bytes SignedBytes(const std::u16string& name, const uefi::Guid& guid, uint32_t attributes,
                         const Auth& a) {
  Bytes out;
  for (char16_t c : name) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&guid);
  out.insert(out.end(), g, g + 16);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
  out.insert(out.end(), a.timestamp.begin(), a.timestamp.end());
  out.insert(out.end(), a.payload.begin(), a.payload.end());
  return out;
}

}  // namespace vectors
