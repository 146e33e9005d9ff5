#include <gmock/gmock.h>

#include "tests/services/chain_fixture.h"

namespace nvram_test {
namespace {

using ::testing::ElementsAre;
using uefi::EFI_BUFFER_TOO_SMALL;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_FOUND;
using uefi::EFI_SUCCESS;

class GetNextVariableNameTest : public ChainTest {};

TEST_F(GetNextVariableNameTest, ChainOrderWithDuplicatesHidden) {
  nv.AddVariable(u"BootOrder", kGlobalGuid, {1, 0});
  size_t gone = nv.AddVariable(u"Deleted", kGlobalGuid, {1});
  nv.Delete(gone);
  nv.AddVariable(u"Lang", kGlobalGuid, {'e'});
  std_defaults.AddVariable(u"Lang", kGlobalGuid, {'d'});        // hidden by nv
  std_defaults.AddVariable(u"Timeout", kGlobalGuid, {5, 0});    // only a default
  std_defaults.AddVariable(u"Lang", kVendorGuid, {'v'});        // other GUID: shown
  mfg_defaults.AddVariable(u"Lang", kGlobalGuid, {'m'});
  mfg_defaults.AddVariable(u"MfgOnly", kGlobalGuid, {1});
  vol.AddVariable(u"Lang", kGlobalGuid, {'x'}, {.attributes = 0x06});  // volatile: never a duplicate
  vol.AddVariable(u"ConIn", kGlobalGuid, {1}, {.attributes = 0x06});
  with_std = with_mfg = true;
  Build();
  EXPECT_THAT(Names(), ElementsAre(u"BootOrder", u"Lang", u"StdDefaults", u"MfgDefaults", u"Timeout",
                                   u"Lang", u"Lang", u"ConIn"));
  auto all = Enumerate();
  EXPECT_EQ(all[5].second, kVendorGuid);

  // Defaults ahead of the non-volatile store: their copies are listed and
  // later duplicates hidden. A defaults view hides duplicates itself, so
  // the StdDefaults "Lang" of the global GUID gives way to MfgDefaults'.
  with_std = with_mfg = false;  // the containers are already in nv
  Build(nvram::STORE_TABLE_MFG_DEFAULTS | nvram::STORE_TABLE_STD_DEFAULTS_FIRST);
  EXPECT_THAT(Names(), ElementsAre(u"Lang", u"MfgOnly",                           // mfg
                                   u"Timeout", u"Lang",                           // std
                                   u"BootOrder", u"StdDefaults", u"MfgDefaults",  // nv
                                   u"Lang", u"ConIn"));                           // volatile
  all = Enumerate();
  EXPECT_EQ(all[0].second, kGlobalGuid);
  EXPECT_EQ(all[3].second, kVendorGuid);
}

TEST_F(GetNextVariableNameTest, EndOfEnumerationStartsOver) {
  nv.AddVariable(u"A", kGlobalGuid, {1});
  nv.AddVariable(u"B", kGlobalGuid, {1});
  Build();
  char16_t name[16] = {0};
  Guid guid{};
  uint64_t size = sizeof(name);
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  size = sizeof(name);
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"B");
  size = sizeof(name);
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_NOT_FOUND);
  EXPECT_EQ(name[0], 0);
  size = sizeof(name);
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"A");
}

TEST_F(GetNextVariableNameTest, SmallBufferReportsSizeAndKeepsPosition) {
  nv.AddVariable(u"BootOrder", kGlobalGuid, {1});
  nv.AddVariable(u"PlatformLang", kGlobalGuid, {1});
  vol.AddVariable(u"VolatileLongName", kVendorGuid, {1}, {.attributes = 0x06});
  Build();
  char16_t name[32] = {0};
  Guid guid = kVendorGuid;
  uint64_t size = 2;
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"BootOrder"));
  EXPECT_EQ(name[0], 0);
  EXPECT_EQ(guid, kVendorGuid);
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"BootOrder");
  EXPECT_EQ(guid, kGlobalGuid);

  // Mid-enumeration: the previous name stays for the retry.
  size = 20;
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"PlatformLang"));
  EXPECT_EQ(std::u16string(name), u"BootOrder");
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"PlatformLang");

  // At a store boundary: the step has already moved past the last name of
  // the store before, yet the caller gets its previous name back.
  size = sizeof(u"PlatformLang");
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"VolatileLongName"));
  EXPECT_EQ(std::u16string(name), u"PlatformLang");
  EXPECT_EQ(guid, kGlobalGuid);
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"VolatileLongName");
}

// The retry after EFI_BUFFER_TOO_SMALL at a store boundary, when the store
// ahead also holds (hidden) the name the caller still has: the retry must
// start from where the name is shown, not from the copy hidden behind the
// variable that did not fit.
TEST_F(GetNextVariableNameTest, RetryAtAStoreBoundaryPastAHiddenCopy) {
  with_std = true;
  std_defaults.AddVariable(u"A", kGlobalGuid, {1});
  std_defaults.AddVariable(u"Last", kGlobalGuid, {1});
  nv.AddVariable(u"LongNameAhead", kGlobalGuid, {2});
  nv.AddVariable(u"Last", kGlobalGuid, {2});  // hidden by the default ahead of it
  Build(nvram::STORE_TABLE_STD_DEFAULTS_FIRST);
  char16_t name[32] = u"Last";
  Guid guid = kGlobalGuid;
  uint64_t size = sizeof(u"Last");
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"LongNameAhead"));
  EXPECT_EQ(std::u16string(name), u"Last");
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"LongNameAhead");
}

TEST_F(GetNextVariableNameTest, InvalidArgumentsAndPositions) {
  nv.AddVariable(u"AB", kGlobalGuid, {1});
  nv.AddVariable(u"CD", kGlobalGuid, {1});
  Build();
  char16_t name[8] = u"AB";
  Guid guid = kGlobalGuid;
  uint64_t size = sizeof(name);
  EXPECT_EQ(nvram::GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::GetNextVariableName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
  // The terminator must lie within *size bytes: "AB" needs 6.
  size = 4;
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  size = 5;
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  size = 6;
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"CD");

  // A position that is no variable: name and GUID both count.
  char16_t unknown[8] = u"ZZ";
  size = sizeof(unknown);
  EXPECT_EQ(nvram::GetNextVariableName(&size, unknown, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::u16string(unknown), u"ZZ");
  char16_t other_guid[8] = u"AB";
  Guid vendor = kVendorGuid;
  size = sizeof(other_guid);
  EXPECT_EQ(nvram::GetNextVariableName(&size, other_guid, &vendor), EFI_INVALID_PARAMETER);
}

TEST_F(GetNextVariableNameTest, StaleHintsAreDiscarded) {
  nv.AddVariable(u"First", kGlobalGuid, {1});
  nv.AddVariable(u"Second", kGlobalGuid, {1});
  vol.AddVariable(u"Third", kGlobalGuid, {1}, {.attributes = 0x06});
  Build();
  nvram::StoreTable& t = nvram::gStore.Table;
  char16_t name[16] = u"First";
  Guid guid = kGlobalGuid;
  uint64_t size = sizeof(name);
  // The hints say "the last step ended in the volatile store at its first
  // record"; the name says otherwise and wins.
  t.EnumStoreIndex = t.StoreCount - 1;
  t.VolatileStore->Cursor = t.VolatileStore->First;
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Second");
  // A cursor left pointing outside its store is not followed.
  t.NvStore->Cursor = t.VolatileStore->First;
  size = sizeof(name);
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Third");
}

TEST_F(GetNextVariableNameTest, PreviousVariableDeletedBetweenSteps) {
  size_t a = nv.AddVariable(u"A", kGlobalGuid, {1});
  nv.AddVariable(u"B", kGlobalGuid, {1});
  Build();
  char16_t name[8] = {0};
  Guid guid{};
  uint64_t size = sizeof(name);
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  ASSERT_EQ(std::u16string(name), u"A");
  nv.Delete(a);  // the store's Cursor still points at A's head
  size = sizeof(name);
  ASSERT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"B");
  // Without the cursor the deleted name is no position any more.
  char16_t again[8] = u"A";
  nvram::gStore.Table.NvStore->Cursor = nullptr;
  size = sizeof(again);
  EXPECT_EQ(nvram::GetNextVariableName(&size, again, &guid), EFI_INVALID_PARAMETER);
}

TEST_F(GetNextVariableNameTest, AtRuntimeWithTheFilter_BootOnlyVariablesAreHiddenAndTheirNamesRefused) {
  nv.AddVariable(u"BootOnly", kGlobalGuid, {1}, {.attributes = 0x03});
  nv.AddVariable(u"Runtime1", kGlobalGuid, {1}, {.attributes = 0x07});
  nv.AddVariable(u"BootOnly2", kGlobalGuid, {1}, {.attributes = 0x03});
  vol.AddVariable(u"Runtime2", kGlobalGuid, {1}, {.attributes = 0x06});
  Build();
  nvram::gDriverFlags.AtRuntime = 1;
  nvram::DropNameIndex();
  EXPECT_THAT(Names(), ElementsAre(u"Runtime1", u"Runtime2"));
  char16_t name[16] = u"BootOnly";
  Guid guid = kGlobalGuid;
  uint64_t size = sizeof(name);
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
  nvram::gDriverFlags.RuntimeFilterEnabled = 0;
  EXPECT_THAT(Names(), ElementsAre(u"BootOnly", u"Runtime1", u"BootOnly2", u"Runtime2"));
}

TEST_F(GetNextVariableNameTest, RuntimeOnlyModeSkipsBootOnlyHeadsBehindAHiddenDuplicate) {
  with_std = true;
  std_defaults.AddVariable(u"Dup", kGlobalGuid, {1});
  nv.AddVariable(u"Dup", kGlobalGuid, {2});
  nv.AddVariable(u"BootOnly", kGlobalGuid, {1}, {.attributes = 0x03});
  nv.AddVariable(u"Runtime1", kGlobalGuid, {1});
  Build(nvram::STORE_TABLE_STD_DEFAULTS_FIRST);
  nvram::gDriverFlags.AtRuntime = 1;
  EXPECT_THAT(Names(), ElementsAre(u"Dup", u"Runtime1"));
  nvram::gDriverFlags.RuntimeFilterEnabled = 0;
  EXPECT_THAT(Names(), ElementsAre(u"Dup", u"BootOnly", u"Runtime1", u"StdDefaults"));
}

TEST_F(GetNextVariableNameTest, NamesComeBackAsUcs2) {
  // One-byte form (every character below 0x100), including 0x80-0xFF.
  nv.AddVariable(u"Caf\u00e9\u00ff\u0080", kGlobalGuid, {1});
  nv.AddVariable(u"Wide\u4e2d", kGlobalGuid, {1});
  nv.AddVariable(u"Forced", kGlobalGuid, {1}, {.forceUcs2 = true});
  nv.AddVariable(u"Inline", kVendorGuid, {1}, {.inlineGuid = true});
  Build();
  auto all = Enumerate();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].first, u"Caf\u00e9\u00ff\u0080");
  EXPECT_EQ(all[1].first, u"Wide\u4e2d");
  EXPECT_EQ(all[2].first, u"Forced");
  EXPECT_EQ(all[3].first, u"Inline");
  EXPECT_EQ(all[3].second, kVendorGuid);
  // The one-byte name (six characters) needs the UCS-2 size, 2 x (6 + 1)
  // bytes, in the caller's buffer, not its stored size of 7.
  char16_t name[4] = {0};
  Guid guid{};
  uint64_t size = sizeof(name);
  EXPECT_EQ(nvram::GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(u"Caf\u00e9\u00ff\u0080"));
  EXPECT_EQ(size, 2u * 7u);
  // Each name read back is found by GetVariable.
  for (auto& [n, g] : all) EXPECT_EQ(Get(n, g, nullptr), EFI_SUCCESS);
}

// Names are scanned, compared and widened several characters at a time:
// every length around those steps, in both encodings, with the terminator
// in the middle of the body and at its very end (no data), must come back
// exactly and be found by its own name only, never by a longer or shorter one.
TEST_F(GetNextVariableNameTest, EveryNameLengthRoundTrips) {
  const std::u16string letters = u"Ab\u00e9D\u00ffFgHiJkLmNoPqRsT";  // 0xE9, 0xFF: still one-byte form
  std::vector<std::pair<std::u16string, Guid>> expected;
  // Longest first under one GUID and shortest first under the other, so a
  // walk meets both longer and shorter names before the right one.
  for (size_t k = 0; k < 19; ++k) {
    std::u16string longest_first = letters.substr(0, 19 - k);
    std::u16string shortest_first = letters.substr(0, k + 1);
    nv.AddVariable(longest_first, kGlobalGuid, {static_cast<uint8_t>(19 - k)});
    nv.AddVariable(shortest_first, kVendorGuid, {}, {.forceUcs2 = true});  // terminator ends the body
    expected.emplace_back(longest_first, kGlobalGuid);
    expected.emplace_back(shortest_first, kVendorGuid);
  }
  Build();
  EXPECT_EQ(Enumerate(), expected);
  for (bool index : {true, false}) {
    if (!index) nvram::DropNameIndex();
    for (size_t n = 1; n <= 19; ++n) {
      Bytes data;
      ASSERT_EQ(Get(letters.substr(0, n), kGlobalGuid, &data), EFI_SUCCESS) << n;
      EXPECT_EQ(data, Bytes{static_cast<uint8_t>(n)}) << n;
      EXPECT_EQ(Get(letters.substr(0, n), kVendorGuid, &data), EFI_SUCCESS) << n;
      EXPECT_TRUE(data.empty()) << n;
    }
    EXPECT_EQ(Get(letters.substr(0, 20), kGlobalGuid, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(Get(u"Ab\u00e9D\u00ffFgHiJkLmNoPqRsX", kGlobalGuid, nullptr), EFI_NOT_FOUND);
  }
}

TEST_F(GetNextVariableNameTest, UnreadableHeadsAreSkipped) {
  nv.AddVariable(u"Before", kGlobalGuid, {1});
  store_builder::RawRecord raw;
  raw.flags = 0x80 | 0x02;  // valid head, one-byte name, no terminator
  raw.body = {0, 'X', 'Y'};
  nv.AddRaw(raw);
  nv.AddVariable(u"After", kGlobalGuid, {1});
  nv.AddRaw(raw);  // the last head unreadable: the store ends there
  Build();
  EXPECT_THAT(Names(), ElementsAre(u"Before", u"After"));
}

// A stored head with an empty name can never be stepped past (an empty name
// asks for the first variable), so it is never handed out and never read.
TEST_F(GetNextVariableNameTest, EmptyStoredNamesAreSkippedAndTheWalkEnds) {
  nv.AddVariable(u"", kGlobalGuid, {1});
  nv.AddVariable(u"A", kGlobalGuid, {1});
  nv.AddVariable(u"", kVendorGuid, {2}, {.forceUcs2 = true});
  nv.AddVariable(u"B", kGlobalGuid, {1});
  vol.AddVariable(u"", kGlobalGuid, {3}, {.attributes = 0x06});
  vol.AddVariable(u"C", kGlobalGuid, {1}, {.attributes = 0x06});
  Build();
  EXPECT_THAT(Names(), ElementsAre(u"A", u"B", u"C"));  // Enumerate fails on a loop
  for (bool index : {true, false}) {
    if (!index) nvram::DropNameIndex();
    uint64_t size = 8;
    uint8_t data[8];
    EXPECT_EQ(nvram::GetVariable(u"", &kGlobalGuid, nullptr, &size, data), EFI_NOT_FOUND) << index;
    EXPECT_EQ(nvram::GetVariableCore(u"", &kVendorGuid, nullptr, &size, data), EFI_NOT_FOUND) << index;
  }
  // The single-store walk (the one a store rewrite copies by) ends as well.
  std::vector<std::u16string> names;
  char16_t name[16] = {0};
  Guid guid{};
  for (int guard = 0; guard < 10; ++guard) {
    uint64_t size = sizeof(name);
    if (nvram::GetNextVariableNameInStore(&size, name, &guid, nvram::gStore.Table.NvStore) != EFI_SUCCESS) break;
    names.push_back(name);
  }
  EXPECT_THAT(names, ElementsAre(u"A", u"B"));
}

// Heads that cannot be named (empty, unterminated) are passed over before
// the duplicate test, so the head after them is tested too.
TEST_F(GetNextVariableNameTest, DuplicateBehindAnUnnamedHeadStaysHidden) {
  std_defaults.AddVariable(u"Lang", kGlobalGuid, {'d'});
  store_builder::RawRecord unterminated;
  unterminated.flags = 0x80 | 0x02;  // valid head, one-byte name "XY" without terminator
  unterminated.body = {0, 'X', 'Y'};
  nv.AddRaw(unterminated);
  nv.AddVariable(u"Lang", kGlobalGuid, {'e'});  // hidden by the default ahead of it
  nv.AddVariable(u"Boot", kGlobalGuid, {1});
  with_std = true;
  Build(nvram::STORE_TABLE_STD_DEFAULTS_FIRST);
  EXPECT_THAT(Names(), ElementsAre(u"Lang", u"Boot", u"StdDefaults"));
}

TEST_F(GetNextVariableNameTest, SingleStoreEnumeration) {
  StoreImage image(0x400);
  image.AddVariable(u"BootOnly", kGlobalGuid, {1}, {.attributes = 0x03});
  image.AddVariable(u"Two", kVendorGuid, {1});
  nvram::VarStore store = store_builder::Describe(image);
  nvram::gDriverFlags.AtRuntime = 1;  // ignored: the in-store walk never filters
  std::vector<std::u16string> names;
  char16_t name[16] = {0};
  Guid guid{};
  uefi::Status s;
  for (;;) {
    uint64_t size = sizeof(name);
    s = nvram::GetNextVariableNameInStore(&size, name, &guid, &store);
    if (s != EFI_SUCCESS) break;
    names.push_back(name);
  }
  EXPECT_EQ(s, EFI_NOT_FOUND);
  EXPECT_THAT(names, ElementsAre(u"BootOnly", u"Two"));
  EXPECT_EQ(store.Cursor, nullptr);
}

}  // namespace
}  // namespace nvram_test
