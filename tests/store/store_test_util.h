// Small helpers shared by the store-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/store_fixture.h"

namespace store_test {

using namespace nvram;
using namespace store_builder;

inline constexpr Guid kVendorA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr Guid kVendorB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// Value of a variable in one store, or the status when there is none.
struct Read {
  Status status;
  Bytes data;
  uint32_t attributes;
};

inline Read ReadVar(const VarStore& s, std::u16string_view name, const Guid& g) {
  std::u16string n(name);
  uint64_t size = 0;
  uint32_t attributes = 0;
  Read r{};
  r.status = GetVariableInStore(n.c_str(), &g, &attributes, &size, nullptr, &s, nullptr);
  if (r.status == uefi::EFI_BUFFER_TOO_SMALL || r.status == uefi::EFI_SUCCESS) {
    r.data.resize(size);
    r.status = GetVariableInStore(n.c_str(), &g, &attributes, &size, r.data.data(), &s, nullptr);
  }
  r.attributes = attributes;
  return r;
}

// Names of the live variables of a store in walk order, as UTF-8-ish ASCII.
inline std::vector<std::string> Names(const VarStore& s) {
  std::vector<std::string> out;
  size_t guard = 0;
  for (uint8_t* h = FirstVariable(&s); h != nullptr; h = NextVariable(h, &s)) {
    Char16 buf[512];
    uint64_t size = sizeof(buf);
    std::string name;
    if (RecordNameCopy(h, &s, buf, &size) == uefi::EFI_SUCCESS) {
      for (uint64_t i = 0; buf[i] != 0; ++i) name.push_back(buf[i] < 0x80 ? static_cast<char>(buf[i]) : '?');
    } else {
      name = "<unnamed>";
    }
    out.push_back(name);
    if (++guard > s.Size) ADD_FAILURE() << "walk does not end";
    if (guard > s.Size) break;
  }
  return out;
}

inline size_t Offset(const VarStore& s, const uint8_t* p) { return static_cast<size_t>(p - s.Base); }

}  // namespace store_test
