// A store chain as the start-up builds it: the non-volatile store (with its
// defaults containers) entered by RegisterStores, the volatile store behind
// it, and the name index, all over images made by the store builder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "nvram/services/services.h"
#include "tests/support/store_fixture.h"

namespace nvram_test {

using store_builder::Bytes;
using store_builder::kGlobalGuid;
using store_builder::StoreImage;
using uefi::Guid;

inline constexpr Guid kVendorGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

class ChainTest : public ::testing::Test {
 protected:
  StoreImage nv{0x4000};
  StoreImage vol{0x1000};
  StoreImage std_defaults{0x800};
  StoreImage mfg_defaults{0x800};
  bool with_std = false;
  bool with_mfg = false;
  std::vector<uint8_t> pool;
  nvram::VarStore nv_descriptor{};

  void TearDown() override { Reset(); }

  static void Reset() {
    nvram::ResetDriverFlags();
    nvram::DropNameIndex();
    nvram::ResetStoreLayer();
    nvram::ResetServices();
  }

  // Writes the defaults containers (when asked for) behind what nv holds
  // and builds the chain.
  void Build(uint32_t flags = 0, bool index = true) {
    Reset();
    if (with_std) nv.AddDefaults(u"StdDefaults", std_defaults);
    if (with_mfg) nv.AddDefaults(u"MfgDefaults", mfg_defaults);
    nvram::StoreTable& t = nvram::gStore.Table;
    t.StoreTableFlags = flags;
    nv_descriptor = store_builder::Describe(nv);
    nvram::RegisterStores(&nv_descriptor);
    nvram::VarStore* v = &t.Stores[t.StoreCount++];
    *v = store_builder::Describe(vol, 0);
    t.VolatileStore = v;
    if (index) EnableIndex();
  }

  void EnableIndex() {
    pool.assign(nvram::kNameIndexPoolSize, 0);
    nvram::EnableNameIndex(pool.data(), pool.size());
    nvram::RebuildNameIndex();
  }

  // GetVariable into a fresh buffer; the data when found.
  static uefi::Status Get(const std::u16string& name, const Guid& guid, Bytes* data,
                          uint32_t* attributes = nullptr) {
    uint64_t size = 256;
    Bytes buffer(size);
    uefi::Status s = nvram::GetVariable(name.c_str(), &guid, attributes, &size, buffer.data());
    if (s == uefi::EFI_SUCCESS && data != nullptr) *data = Bytes(buffer.begin(), buffer.begin() + size);
    return s;
  }

  // Every (name, GUID) of a full enumeration from an empty name.
  static std::vector<std::pair<std::u16string, Guid>> Enumerate() {
    std::vector<std::pair<std::u16string, Guid>> out;
    char16_t name[128] = {0};
    Guid guid{};
    for (int guard = 0; guard < 1000; ++guard) {
      uint64_t size = sizeof(name);
      uefi::Status s = nvram::GetNextVariableName(&size, name, &guid);
      if (s == uefi::EFI_NOT_FOUND) return out;
      EXPECT_EQ(s, uefi::EFI_SUCCESS);
      if (s != uefi::EFI_SUCCESS) return out;
      out.emplace_back(name, guid);
    }
    ADD_FAILURE() << "enumeration does not end";
    return out;
  }

  static std::vector<std::u16string> Names() {
    std::vector<std::u16string> names;
    for (auto& [n, g] : Enumerate()) names.push_back(n);
    return names;
  }
};

}  // namespace nvram_test
