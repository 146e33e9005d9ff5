// Compaction through the walk's index must give exactly what the plain
// lookups by name give: the same copy, byte for byte, the same descriptor,
// the same status and the same scratch slots, for every filter and
// follow-up, and also where the index has to step aside.
#include <functional>
#include <random>

#include "tests/flash/flash_fixture.h"
#include "tests/support/store_fixture.h"

namespace flashtest {
namespace {

using store_builder::AuthFields;
using store_builder::RawRecord;
using store_builder::StoreImage;
using store_builder::UpdateOptions;
using store_builder::VarOptions;
using uefi::EFI_SUCCESS;

constexpr Guid k77FA = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
constexpr Guid kPreMemory = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr Guid kOther = {0x0A0B0C0D, 0x1111, 0x2222, {0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00}};

std::vector<uint8_t> Fill(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

std::u16string Numbered(const char* prefix, unsigned i) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%s%03X", prefix, i);
  return store_builder::U16(buf);
}

// A source store: its image, and whether the store chain is registered
// around it (so the defaults views take part in the filters).
struct Source {
  StoreImage image;
  bool registered = false;
  uint32_t tableFlags = 0;
};

// Live, superseded and deleted variables of every record form, the
// protected and pre-memory names, boot options and a torn record.
Source History() {
  Source s{StoreImage::FlashArea(0x8000)};
  StoreImage& m = s.image;
  size_t a = m.AddVariable(u"A", kVendor, Fill(40, 1));
  m.AddUpdate(a, Fill(41, 2));
  size_t gone = m.AddVariable(u"Gone", kVendor, Fill(8, 3));
  m.AddUpdate(a, Fill(42, 4));
  m.Delete(gone);
  m.AddVariable(u"Gone", kVendor, Fill(9, 5));  // deleted, then written anew
  m.AddVariable(u"Wide", kVendor, Fill(5, 6), {.forceUcs2 = true});
  m.AddVariable(u"\u00DCmlaut\u4E2D", kOther, Fill(12, 7));
  m.AddVariable(u"Inline", kOther, Fill(6, 8), {.inlineGuid = true});
  m.AddVariable(u"HwErr", kOther, Fill(30, 9), {.attributes = 0x0F});
  m.AddVariable(u"Summed", kVendor, Fill(10, 10), {.checksum = true});
  m.AddVariable(u"Empty", kVendor, {});
  size_t auth = m.AddVariable(u"Auth", kOther, Fill(20, 11),
                              {.attributes = 0x27, .auth = AuthFields{.attributes = 0x20, .stamp = 7}});
  m.AddUpdate(auth, Fill(21, 12), {.auth = AuthFields{.stamp = 9}});
  m.AddTorn(40);
  m.AddVariable(u"KEK", kGlobal, Fill(50, 13));
  m.AddVariable(u"PK", kGlobal, Fill(30, 14));
  m.AddVariable(u"Anything", k77FA, Fill(4, 15));
  m.AddVariable(u"PeiVar", kPreMemory, Fill(4, 16));
  size_t order = m.AddVariable(u"BootOrder", kGlobal, BootOrder({1, 2}));
  m.AddUpdate(order, BootOrder({0x0001, 0x0002, 0x000A}));
  m.AddVariable(u"Boot0001", kGlobal, Fill(16, 17));
  m.AddVariable(u"Boot000A", kGlobal, Fill(16, 18));  // Boot0002 does not exist
  m.AddVariable(u"Boot0101", kGlobal, Fill(16, 19));  // not listed
  size_t late = m.AddVariable(u"Late", kVendor, Fill(3, 20));
  m.AddUpdate(late, Fill(4, 21), {.link = false});  // committed, never linked
  m.AddUpdate(a, Fill(43, 22));
  return s;
}

// Defaults containers with the views registered: "Lang" has a default but
// NvStore holds its own value.
Source Defaults() {
  Source s{StoreImage::FlashArea(0x8000), true, STORE_TABLE_MFG_DEFAULTS};
  StoreImage std(0x200), mfg(0x200);
  std.AddVariable(u"Lang", kVendor, Fill(3, 1));
  std.AddVariable(u"Timeout", kVendor, Fill(2, 2));
  mfg.AddVariable(u"Lang", kVendor, Fill(3, 3));
  StoreImage& m = s.image;
  size_t lang = m.AddVariable(u"Lang", kVendor, Fill(3, 4));
  m.AddUpdate(lang, Fill(3, 5));
  m.AddDefaults(u"StdDefaults", std);
  m.AddVariable(u"Plain", kVendor, Fill(20, 6));
  m.AddDefaults(u"MfgDefaults", mfg);
  m.AddVariable(u"KEK", kGlobal, Fill(10, 7));
  m.AddVariable(u"BootOrder", kGlobal, BootOrder({3}));
  m.AddVariable(u"Boot0003", kGlobal, Fill(8, 8));
  return s;
}

// The same variable more than once: two live heads, a one-byte and a
// two-byte form of one name, an inline and an indexed form of one GUID.
// A lookup by name always lands on the first of them.
Source Duplicates() {
  Source s{StoreImage(0x4000)};
  StoreImage& m = s.image;
  size_t first = m.AddVariable(u"Dup", kVendor, Fill(10, 1));
  m.AddVariable(u"Between", kVendor, Fill(10, 2));
  m.AddUpdate(first, Fill(11, 3));
  m.AddVariable(u"Dup", kVendor, Fill(12, 4));
  m.AddVariable(u"Form", kVendor, Fill(5, 5), {.forceUcs2 = true});
  m.AddVariable(u"Form", kVendor, Fill(6, 6));
  m.AddVariable(u"G", kOther, Fill(7, 7), {.inlineGuid = true});
  m.AddVariable(u"G", kOther, Fill(8, 8));
  m.AddVariable(u"KEK", kGlobal, Fill(9, 9));
  m.AddVariable(u"KEK", kGlobal, Fill(10, 10), {.inlineGuid = true});
  m.AddVariable(u"Dup", kVendor, Fill(13, 11));
  return s;
}

// Enough variables for the index to see collisions and long probe runs,
// each under one of three GUIDs, a third of them superseded.
Source Many() {
  Source s{StoreImage(0x10000)};
  StoreImage& m = s.image;
  const Guid guids[] = {kVendor, kOther, kGlobal};
  std::vector<size_t> heads;
  for (unsigned i = 0; i < 900; ++i) {
    heads.push_back(m.AddVariable(Numbered("V", i), guids[i % 3], Fill(16 + i % 9, static_cast<uint8_t>(i))));
  }
  for (unsigned i = 0; i < 900; i += 3) m.AddUpdate(heads[i], Fill(20, static_cast<uint8_t>(i + 1)));
  return s;
}

// Heads whose copy needs more room than they take: a three-byte extension
// carrying the time-based authentication bit is written back with the
// full 43 bytes, so the compacted copy does not fit.
Source Overflowing() {
  Source s{StoreImage(0x1000)};
  StoreImage& m = s.image;
  m.GuidIndexOf(kVendor);
  for (unsigned i = 0; m.cursor() + 40 < m.size() - 64; ++i) {
    RawRecord r;
    r.flags = RECORD_VALID | RECORD_AUTHENTICATED | RECORD_EXT_HEADER | RECORD_ASCII_NAME;
    r.body = {0x00, 'R', static_cast<uint8_t>('A' + i / 26), static_cast<uint8_t>('A' + i % 26), 0x00};
    std::vector<uint8_t> data = Fill(6, static_cast<uint8_t>(i));
    r.body.insert(r.body.end(), data.begin(), data.end());
    r.body.insert(r.body.end(), {0x20, 0x03, 0x00});  // ExtAttributes, ExtSize
    m.AddRaw(r);
  }
  return s;
}

// A head linked to another head whose record is too short for the first
// one's name: its data cannot be located and the copy stops there.
Source Unreadable() {
  Source s{StoreImage(0x1000)};
  StoreImage& m = s.image;
  m.AddVariable(u"Fine", kVendor, Fill(5, 1));
  size_t head = m.AddVariable(u"LongerName", kVendor, Fill(5, 2));
  size_t tiny = m.AddVariable(u"X", kVendor, Fill(1, 3));
  m.SetNext(head, static_cast<uint32_t>(tiny - head));
  m.AddVariable(u"After", kVendor, Fill(5, 4));
  return s;
}

// A store made of random history and damage: names that collide in every
// way a lookup by name can tell apart (case, one-byte and two-byte forms,
// long shared prefixes), up to 300 GUIDs (past the table's 256), inline
// and forced GUID indexes, deleted, torn, unlinked and checksummed
// records, authenticated heads, bent update links and flipped bits.
Source Random(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) { return rng() % n; };
  size_t size = pick(2) ? 0x4000 : 0x10000;
  Source s{StoreImage(size, pick(2) ? 0 : 96)};
  StoreImage& m = s.image;
  std::vector<Guid> guids{kGlobal};
  for (uint32_t g = 0, n = pick(3) == 0 ? 300 : 1 + pick(5); g < n; ++g) {
    guids.push_back({0x70000000u + g, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g)}});
  }
  const char16_t* names[] = {u"A",          u"a",       u"BootOrder",         u"Boot0001",
                             u"Boot0002",   u"KEK",     u"LongNameLongNameX", u"LongNameLongNameY",
                             u"\u00e9t\u00e9", u"\u4e2d", u"Z",                 u"PK"};
  std::vector<size_t> heads, flips;
  for (int k = 0, ops = 5 + static_cast<int>(pick(300)); k < ops; ++k) {
    if (m.cursor() + 200 > size - 16 * (m.guid_count() + 2) - 64) break;
    std::u16string name = names[pick(12)];
    if (pick(4) == 0) name += static_cast<char16_t>(u'0' + pick(40));
    std::vector<uint8_t> data(pick(30));
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    if (name == u"BootOrder" && pick(2)) data = BootOrder({1, 2});
    uint64_t what = pick(20);
    if (what < 10 || heads.empty()) {
      VarOptions o;
      o.inlineGuid = pick(6) == 0 || m.guid_count() > 250;
      o.forceUcs2 = pick(6) == 0;
      o.deleted = pick(8) == 0;
      o.committed = pick(12) != 0;
      if (pick(8) == 0) {
        o.attributes = 0x27;
        o.auth = AuthFields{.attributes = 0x20, .stamp = pick(100)};
      } else if (pick(10) == 0) {
        o.checksum = true;
      }
      if (!o.inlineGuid && pick(40) == 0) o.guidIndex = static_cast<uint8_t>(rng());
      heads.push_back(m.AddVariable(name, guids[pick(guids.size())], data, o));
    } else if (what < 16) {
      m.AddUpdate(heads[pick(heads.size())], data,
                  {.committed = pick(10) != 0, .link = pick(10) != 0, .deleted = pick(20) == 0});
    } else if (what < 17) {
      m.AddTorn(static_cast<uint16_t>(15 + pick(40)), pick(5));
    } else if (what < 18) {
      m.Delete(heads[pick(heads.size())]);
    } else {
      flips.push_back(pick(m.cursor()));
    }
  }
  // Damage the builder itself must not walk over comes last.
  for (size_t at : flips) m.bytes()[at] ^= static_cast<uint8_t>(1u << pick(8));
  if (!heads.empty() && pick(6) == 0) m.SetNext(heads[pick(heads.size())], static_cast<uint32_t>(pick(300)));
  return s;
}

const std::vector<std::pair<const char*, std::function<Source()>>>& Sources() {
  static const std::vector<std::pair<const char*, std::function<Source()>>> sources = {
      {"history", History},         {"defaults", Defaults},       {"duplicates", Duplicates},
      {"many", Many},               {"overflowing", Overflowing}, {"unreadable", Unreadable},
  };
  return sources;
}

// Accepts a name only from the second time it is asked about it: a filter
// with state, so that the walk must ask it exactly as often and in the same
// order as before, and must copy a variable's first head even when only a
// later one was accepted.
std::vector<std::u16string> gAsked;
bool SecondAsk(const void*, const Char16* name, const Guid*) {
  std::u16string n(name);
  bool seen = std::find(gAsked.begin(), gAsked.end(), n) != gAsked.end();
  gAsked.push_back(n);
  return seen;
}
bool Never(const void*, const Char16*, const Guid*) { return false; }
const VariablePredicate kSecondAsk[] = {SecondAsk, nullptr};
const VariablePredicate kNothing[] = {Never, nullptr};

struct Variant {
  const char* what;
  const VariablePredicate* filter;
  const FollowUpStep* followUp;
};
const Variant kVariants[] = {
    {"everything", nullptr, nullptr},
    {"protected", ProtectedVariablePredicates, nullptr},
    {"preserved + boot options", PreservedVariablePredicates, BootOptionCarrierList},
    {"boot options only", kNothing, BootOptionCarrierList},
    {"everything + boot options", nullptr, BootOptionCarrierList},
    {"second ask", kSecondAsk, nullptr},
};

// The compacted copy made the plain way, every variable looked up by name in
// the source and in the copy (quadratic in the variables): the reference
// BuildCompactedCopy's indexed walk must equal, byte for byte, status for
// status, slot for slot and filter question for filter question.
const VarStore* gRefSource = nullptr;
VarStore* gRefDestination = nullptr;

Status RefRead(const Char16* name, const Guid* guid, uint32_t* attributes, uint64_t* size, void* data) {
  if (gRefSource == nullptr) return uefi::EFI_UNSUPPORTED;
  if (name == nullptr) return uefi::EFI_INVALID_PARAMETER;
  return GetVariableInStore(name, guid, attributes, size, data, gRefSource, nullptr);
}
Status RefCopy(const Char16* name, const Guid* guid) {
  if (gRefSource == nullptr) return uefi::EFI_UNSUPPORTED;
  return CopyVariable(name, guid, gRefSource, gRefDestination);
}

Status CopyByName(const VarStore* source, VarStore* copy, const VariablePredicate* filter,
                  const FollowUpStep* followUp) {
  uint8_t* slot = AcquireScratch(source->Size);
  if (slot == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  Char16* name = reinterpret_cast<Char16*>(slot);
  Status r = EFI_SUCCESS;
  for (uint8_t* head = FirstVariable(source); head != nullptr; head = NextVariable(head, source)) {
    uint64_t nameSize = source->Size;
    if (uefi::IsError(RecordNameCopy(head, source, name, &nameSize))) continue;
    const Guid* stored = RecordGuid(head, source);
    if (stored == nullptr) continue;
    Guid guid;
    std::memcpy(&guid, stored, sizeof(guid));
    if (filter != nullptr && !PredicateListAccepts(filter, nullptr, name, &guid)) continue;
    Status c = CopyVariable(name, &guid, source, copy);
    if (c == uefi::EFI_NOT_FOUND || c == uefi::EFI_ALREADY_STARTED || !uefi::IsError(c)) continue;
    r = c;
    break;
  }
  if (!uefi::IsError(r) && followUp != nullptr) {
    gRefSource = source;
    gRefDestination = copy;
    for (const FollowUpStep* step = followUp; *step != nullptr; ++step) {
      r = (*step)(RefRead, RefCopy);
      if (uefi::IsError(r)) break;
    }
    gRefSource = nullptr;
    gRefDestination = nullptr;
  }
  ReleaseScratch(slot);
  return r;
}

Status BuildCompactedCopyByName(const VarStore* source, const VariablePredicate* filter,
                                const FollowUpStep* followUp, VarStore* copy) {
  Status s = NewMemoryStore(copy, source->Size, source->HeaderLength, source->Flags);
  if (uefi::IsError(s)) return s;
  s = CopyByName(source, copy, filter, followUp);
  if (uefi::IsError(s)) {
    ReleaseScratch(copy->Base);
    copy->Base = nullptr;
  }
  return s;
}

// What one compaction leaves behind.
struct Outcome {
  Status status = EFI_SUCCESS;
  std::vector<uint8_t> image;
  int64_t first = 0, free = 0;
  int16_t guidCount = 0;
  uint16_t lastRecordSize = 0;
  uint8_t busy = 0;
  std::vector<std::u16string> asked;
};

class CompactionTest : public FlashStoreTest {
 protected:
  // Loads the source into the store layer as the start-up would see it.
  VarStore Load(Source& s) {
    VarStore d = store_builder::Describe(s.image);
    if (!s.registered) return d;
    gStore.Table.StoreTableFlags = s.tableFlags;
    RegisterStores(&d);
    return *gStore.Table.NvStore;
  }

  Outcome Compact(const VarStore& source, const Variant& v, bool indexed) {
    gAsked.clear();
    VarStore copy{};
    Outcome o;
    o.status = indexed ? BuildCompactedCopy(&source, v.filter, nullptr, v.followUp, &copy)
                       : BuildCompactedCopyByName(&source, v.filter, v.followUp, &copy);
    if (!uefi::IsError(o.status)) {
      o.image.assign(copy.Base, copy.Base + copy.Size);
      o.first = copy.First - copy.Base;
      o.free = copy.Free - copy.Base;
      o.guidCount = copy.GuidCount;
      o.lastRecordSize = copy.LastRecordSize;
      ReleaseScratch(copy.Base);
    } else {
      o.first = copy.Base == nullptr ? -1 : 0;  // an error leaves no slot to the caller
    }
    o.busy = gFlash.Scratch.BusyMask;
    o.asked = gAsked;
    return o;
  }

  static ::testing::AssertionResult Same(const Outcome& byName, const Outcome& indexed) {
    if (byName.status != indexed.status) {
      return ::testing::AssertionFailure() << "status " << std::hex << indexed.status << ", by name "
                                           << byName.status;
    }
    if (byName.image.size() != indexed.image.size()) return ::testing::AssertionFailure() << "image size";
    auto diff = std::mismatch(byName.image.begin(), byName.image.end(), indexed.image.begin());
    if (diff.first != byName.image.end()) {
      return ::testing::AssertionFailure() << "images differ first at offset "
                                           << (diff.first - byName.image.begin());
    }
    if (byName.first != indexed.first || byName.free != indexed.free || byName.guidCount != indexed.guidCount ||
        byName.lastRecordSize != indexed.lastRecordSize) {
      return ::testing::AssertionFailure() << "descriptor: Free " << indexed.free << " vs " << byName.free
                                           << ", GuidCount " << indexed.guidCount << " vs " << byName.guidCount;
    }
    if (byName.busy != indexed.busy) return ::testing::AssertionFailure() << "scratch slots left taken";
    if (byName.asked != indexed.asked) return ::testing::AssertionFailure() << "the filter was asked differently";
    return ::testing::AssertionSuccess();
  }
};

TEST_F(CompactionTest, IndexedCopyEqualsTheCopyByNameForEveryFilterAndFollowUp) {
  for (const auto& [name, make] : Sources()) {
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(testing::Message() << name << " / " << v.what);
      Reset();
      Source s = make();
      VarStore source = Load(s);
      Outcome byName = Compact(source, v, false);
      Outcome indexed = Compact(source, v, true);
      // A write that fails (the overflowing copy) ends the index's part.
      EXPECT_EQ(LastCopyWalkIndexed(), indexed.status != uefi::EFI_OUT_OF_RESOURCES);
      EXPECT_TRUE(Same(byName, indexed));
      EXPECT_EQ(indexed.busy, 0);
    }
  }
}

TEST_F(CompactionTest, IndexedCopyEqualsTheCopyByNameOnRandomStores) {
  int indexed = 0;
  for (uint64_t seed = 1; seed <= 400; ++seed) {
    Reset();
    Source s = Random(seed);
    VarStore source = Load(s);
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " / " << v.what);
      Outcome byName = Compact(source, v, false);
      Outcome byIndex = Compact(source, v, true);
      indexed += LastCopyWalkIndexed();
      ASSERT_TRUE(Same(byName, byIndex));
    }
  }
  EXPECT_GT(indexed, 2000);  // the comparison is with the index, not its fallback
}

// What the sources must produce, so that the comparison above compares
// something: newest values only, the first head of a duplicated variable,
// the boot options carried after the filter.
TEST_F(CompactionTest, CopiesHoldTheNewestValueOfEachVariableOnce) {
  Source h = History();
  VarStore source = Load(h);
  VarStore copy{};
  ASSERT_EQ(BuildCompactedCopy(&source, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A", kVendor, &copy), Fill(43, 22));
  EXPECT_EQ(Get(u"Gone", kVendor, &copy), Fill(9, 5));
  EXPECT_EQ(Get(u"Auth", kOther, &copy), Fill(21, 12));
  EXPECT_EQ(Get(u"Late", kVendor, &copy), Fill(3, 20));
  EXPECT_EQ(Get(u"Empty", kVendor, &copy), std::vector<uint8_t>{});
  int heads = 0;
  for (uint8_t* r = FirstVariable(&copy); r != nullptr; r = NextVariable(r, &copy)) ++heads;
  EXPECT_EQ(heads, 18);
  ReleaseScratch(copy.Base);

  ASSERT_EQ(BuildCompactedCopy(&source, kNothing, nullptr, BootOptionCarrierList, &copy), EFI_SUCCESS);
  EXPECT_EQ(Get(u"BootOrder", kGlobal, &copy), BootOrder({0x0001, 0x0002, 0x000A}));
  EXPECT_TRUE(Get(u"Boot000A", kGlobal, &copy).has_value());
  EXPECT_FALSE(Get(u"Boot0101", kGlobal, &copy).has_value());
  EXPECT_FALSE(Get(u"A", kVendor, &copy).has_value());
  ReleaseScratch(copy.Base);

  Reset();
  Source d = Duplicates();
  source = Load(d);
  ASSERT_EQ(BuildCompactedCopy(&source, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Dup", kVendor, &copy), Fill(11, 3));
  EXPECT_EQ(Get(u"Form", kVendor, &copy), Fill(5, 5));
  EXPECT_EQ(Get(u"G", kOther, &copy), Fill(7, 7));
  heads = 0;
  for (uint8_t* r = FirstVariable(&copy); r != nullptr; r = NextVariable(r, &copy)) ++heads;
  EXPECT_EQ(heads, 5);
  ReleaseScratch(copy.Base);
  // Only the later heads are accepted: the first head's value is copied.
  gAsked.clear();
  ASSERT_EQ(BuildCompactedCopy(&source, kSecondAsk, nullptr, nullptr, &copy), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Dup", kVendor, &copy), Fill(11, 3));
  EXPECT_EQ(Get(u"Between", kVendor, &copy), std::nullopt);
  ReleaseScratch(copy.Base);

  Reset();
  Source o = Overflowing();
  source = Load(o);
  EXPECT_EQ(BuildCompactedCopy(&source, nullptr, nullptr, nullptr, &copy), uefi::EFI_OUT_OF_RESOURCES);
  Reset();
  Source u = Unreadable();
  source = Load(u);
  EXPECT_EQ(BuildCompactedCopy(&source, nullptr, nullptr, nullptr, &copy), uefi::EFI_ABORTED);
  EXPECT_EQ(gFlash.Scratch.BusyMask, 0);
}

// Where the index cannot stand in for the lookups, the walk does without
// it, with the same result: a name so long that the index has no room
// behind it in the name buffer's slot. A destination that already holds
// records is always looked up by name.
TEST_F(CompactionTest, WithoutRoomForTheIndexTheWalkLooksUpByName) {
  struct Case {
    const char* what;
    size_t longName;  // characters of the one long name
  } cases[] = {
      {"long name fills the slot", 0x7F80},
      {"room behind a shorter name", 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Source s{StoreImage(0x10000)};
    s.image.AddVariable(std::u16string(c.longName, u'n'), kVendor, Fill(4, 1));
    for (unsigned i = 0; i < 60; ++i) s.image.AddVariable(Numbered("S", i), kOther, Fill(3, static_cast<uint8_t>(i)));
    VarStore source = Load(s);
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(v.what);
      Outcome byName = Compact(source, v, false);
      Outcome indexed = Compact(source, v, true);
      EXPECT_EQ(LastCopyWalkIndexed(), c.longName < 0x1000);
      EXPECT_TRUE(Same(byName, indexed));
    }
  }

  Reset();
  Source h = History();
  VarStore source = Load(h);
  VarStore dest{};
  ASSERT_EQ(NewMemoryStore(&dest, source.Size, source.HeaderLength, source.Flags), EFI_SUCCESS);
  ASSERT_EQ(CreateVariableRecord(u"A", &kVendor, 0x07, 4, "mine", &dest, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  EXPECT_EQ(CopyVariables(&source, &dest, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(LastCopyWalkIndexed());
  EXPECT_EQ(Get(u"A", kVendor, &dest), Bytes("mine"));
  ReleaseScratch(dest.Base);
}

// Out of scratch slots part way: the same status at the same point, and no
// slot stays taken.
TEST_F(CompactionTest, ScratchShortageFailsAlikeWithoutLeakingSlots) {
  Source h = History();
  VarStore source = Load(h);
  for (int taken = 1; taken <= 3; ++taken) {
    SCOPED_TRACE(taken);
    std::vector<uint8_t*> held;
    for (int i = 0; i < taken; ++i) held.push_back(AcquireScratch(1));
    for (const Variant& v : kVariants) {
      SCOPED_TRACE(v.what);
      Outcome byName = Compact(source, v, false);
      Outcome indexed = Compact(source, v, true);
      if (v.filter == nullptr) {
        EXPECT_EQ(indexed.status, uefi::EFI_OUT_OF_RESOURCES);
      }
      EXPECT_TRUE(Same(byName, indexed));
    }
    for (uint8_t* p : held) ReleaseScratch(p);
    EXPECT_EQ(gFlash.Scratch.BusyMask, 0);
  }
}

// The single-area refill writes the copy back through the same walk into
// the emptied area: every variable lands once, as one head, on flash.
TEST_F(CompactionTest, SingleAreaRefillGoesThroughTheIndex) {
  MakeDevice(/*spare=*/false);
  AreaBuilder area(kAreaSize);
  for (unsigned i = 0; i < 200; ++i) area.Set(Numbered("R", i), Fill(10, static_cast<uint8_t>(i)));
  for (unsigned i = 0; i < 200; i += 2) area.Set(Numbered("R", i), Fill(11, static_cast<uint8_t>(i + 1)));
  PutArea(0, area.image());
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  VarStore copy{};
  ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
  EXPECT_TRUE(LastCopyWalkIndexed());
  ASSERT_EQ(CommitStoreImage(nv_, &copy), EFI_SUCCESS);
  EXPECT_TRUE(LastCopyWalkIndexed());
  // The refill of a compacted copy reproduces its records exactly.
  EXPECT_EQ(nv_->Free - nv_->First, copy.Free - copy.First);
  EXPECT_EQ(0, std::memcmp(nv_->First, copy.First, copy.Free - copy.First));
  ReleaseScratch(copy.Base);
  EXPECT_TRUE(ImageMatchesActiveArea());
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  EXPECT_EQ(CountVariables(), 200);
  EXPECT_EQ(Get(Numbered("R", 0)), Fill(11, 1));
  EXPECT_EQ(Get(Numbered("R", 199)), Fill(10, 199));
}

}  // namespace
}  // namespace flashtest
