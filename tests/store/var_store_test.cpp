// Loading descriptors, defaults views, the store chain and the search across
// it; the memory StoreOps and the flash-area header readers.
#include "tests/store/store_test_util.h"

namespace store_test {
namespace {

// Free and First are pointers into the image, so the tables below compare them as offsets from
// Base; the expected numbers then hold wherever the builder's buffer was allocated.
size_t FreeOf(const VarStore& s) { return static_cast<size_t>(s.Free - s.Base); }
size_t FirstOf(const VarStore& s) { return static_cast<size_t>(s.First - s.Base); }

// Each case lets the builder fill a 0x400-byte image, loads a descriptor from the raw bytes and
// compares it with hand-computed offsets. A record such as "A" with one data byte takes 10 header
// bytes, 1 GUID index, 2 name bytes and 1 data byte, 14 in all, so two of them put Free at 28.
TEST(LoadStore, DescriptorFollowsTheImage) {
  struct Case {
    const char* what;
    std::function<void(StoreImage&)> fill;
    size_t first, free;  // offsets; SIZE_MAX = where the builder cursor ended
    int16_t guidCount;
    // A torn record stepped over behind a live one is counted in here too: the 14-byte record
    // followed by 30 torn bytes expects 44, not 14 or 30.
    uint16_t lastRecordSize;
  };
  // SIZE_MAX can stand for "the builder's cursor" because no offset in a 0x400-byte image comes
  // near it.
  constexpr size_t kCursor = SIZE_MAX;
  const Case cases[] = {
      {"empty", [](StoreImage&) {}, 0, 0, 0, 0},
      {"two variables", [](StoreImage& s) { s.AddVariable(u"A", kVendorA, {1}); s.AddVariable(u"B", kVendorB, {2}); },
       0, kCursor, 2, 14},
      {"only deleted heads and their updates",
       [](StoreImage& s) {
         // With no live head, First stays at the start of the records while Free still passes
         // everything written. The update carries neither GUID nor name, so it takes 10 + 2 = 12
         // bytes, which is the expected LastRecordSize.
         VarOptions d;
         d.deleted = true;
         size_t h = s.AddVariable(u"A", kVendorA, {1}, d);
         s.AddUpdate(h, {2, 3});
       },
       0, kCursor, 1, 12},
      // The torn first write that a failed create leaves: everything behind
      // it stays, and First moves to the first live head.
      {"torn record at the start",
       [](StoreImage& s) {
         // The two live records share one GUID, hence a single table entry. First skips the 30
         // torn bytes, and Free ends at 30 + 14 + 14 = 58.
         s.AddTorn(30);
         s.AddVariable(u"A", kVendorA, {1});
         s.AddVariable(u"B", kVendorA, {2});
       },
       30, kCursor, 1, 14},
      {"only a torn record", [](StoreImage& s) { s.AddTorn(30); }, 0, 30, 0, 30},
      // No live head, but the deleted records behind the torn one still
      // occupy their space: the next write goes behind them.
      {"torn record, then only deleted heads",
       [](StoreImage& s) {
         // First falls back to 0 because no live head is found. Free must still be 30 + 14 = 44;
         // stopping behind the torn record at 30 would let the next write land on the deleted one.
         VarOptions d;
         d.deleted = true;
         s.AddTorn(30);
         s.AddVariable(u"A", kVendorA, {1}, d);
       },
       0, kCursor, 1, 14},
      {"torn record at the end is stepped over",
       [](StoreImage& s) {
         s.AddVariable(u"A", kVendorA, {1});
         s.AddTorn(30);
       },
       0, kCursor, 1, 14 + 30},
      // A torn size is taken only while the record would end below the slot
      // of the next GUID-table entry (GuidTop - 16 x GuidCount = 0x3E0 here).
      {"torn record ending at the next GUID slot is stepped over",
       [](StoreImage& s) {
         // The live record fills bytes 0 to 13, so this torn size ends exactly at 0x3E0. It
         // touches no byte of the next GUID slot and is the largest size that is still accepted.
         s.AddVariable(u"A", kVendorA, {1});
         s.AddTorn(0x3E0 - 14);
       },
       0, 0x3E0, 1, 0x3E0},
      {"torn record reaching into the next GUID slot is not",
       [](StoreImage& s) {
         // One byte more would overlap the slot, so the size is not believed and Free stays at 14,
         // directly behind the live record.
         s.AddVariable(u"A", kVendorA, {1});
         s.AddTorn(0x3E0 - 14 + 1);
       },
       0, 14, 1, 14},
      {"deleted heads in front of First still count their GUID index",
       [](StoreImage& s) {
         VarOptions d;
         d.deleted = true;
         // Reserving index 0 for kVendorA first forces the deleted record onto index 1. A count
         // taken from First onwards would see index 0 alone and give 1; the next new GUID would
         // then be written over entry 1, which the deleted record still refers to.
         s.GuidIndexOf(kVendorA);
         s.AddVariable(u"Old", kVendorB, {1}, d);  // index 1
         s.AddVariable(u"A", kVendorA, {1});       // index 0
       },
       16, kCursor, 2, 14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage img(0x400);
    c.fill(img);
    VarStore s = Describe(img);
    EXPECT_EQ(FirstOf(s), c.first);
    // The cursor is read after fill has run, so the sentinel resolves to the end of whatever this
    // case added.
    EXPECT_EQ(FreeOf(s), c.free == kCursor ? img.cursor() : c.free);
    EXPECT_EQ(s.GuidCount, c.guidCount);
    EXPECT_EQ(s.LastRecordSize, c.lastRecordSize);
    // GuidTop marks the first table entry, 16 bytes below the end of the image, and does not move
    // as entries are added; the table grows downwards from it.
    EXPECT_EQ(s.GuidTop, s.Base + s.Size - 16);
    EXPECT_EQ(s.Cursor, nullptr);
  }
}

TEST(LoadStore, TornFirstRecordNoLongerHidesOrLosesTheVariablesBehindIt) {
  // A create that failed after its size landed leaves a torn record at the
  // start; the next write goes behind it. Reloading must keep both.
  StoreImage img(0x400);
  // FaultOps numbers its writes from 0. Under a new GUID a create issues the table entry as write
  // 0, the body as write 1 and the signature as write 2.
  FaultOps ops;
  VarStore s = Describe(img, VAR_STORE_NON_VOLATILE, &ops);
  ops.failWriteAt = 1;  // the body of the first record
  // Ten bytes cover the whole record header, so the size is readable in flash although the
  // signature write is never reached. That makes the record torn but possible to step over.
  ops.landBytes = 10;
  ASSERT_EQ(CreateVariableRecord(u"Torn", &kVendorA, 7, 0, nullptr, &s, nullptr, nullptr, nullptr, 0),
            uefi::EFI_DEVICE_ERROR);
  // The fault is tied to write number 1, which has already passed, so this create succeeds without
  // resetting it. The data size of 1 keeps the terminator of the string literal out of the value.
  ASSERT_EQ(CreateVariableRecord(u"Kept", &kVendorA, 7, 1, "\x05", &s, nullptr, nullptr, nullptr, 0),
            uefi::EFI_SUCCESS);
  VarStore r = Describe(img);
  EXPECT_EQ(Names(r), std::vector<std::string>{"Kept"});
  // The torn record is 10 + 1 + 5 = 16 bytes and the kept one 17, so both the descriptor that
  // lived through the failure and the reloaded one must put Free at 33.
  EXPECT_EQ(r.Free, s.Free);
  // A write after the reload lands behind, not over, the kept variable.
  r.Ops = &gMemoryStoreOps;
  // Creating needs a descriptor with StoreOps, since one whose Ops is null is answered with
  // EFI_UNSUPPORTED; that is why r is given the memory ops first.
  ASSERT_EQ(CreateVariableRecord(u"More", &kVendorA, 7, 1, "\x06", &r, nullptr, nullptr, nullptr, 0),
            uefi::EFI_SUCCESS);
  // The names are read through another fresh descriptor, so the result depends on the bytes in the
  // image and not on state kept in r.
  EXPECT_EQ(Names(Describe(img)), (std::vector<std::string>{"Kept", "More"}));
}

TEST(LoadStore, HalfProgrammedGuidEntryIsNotHandedOutAgainAfterAReload) {
  StoreImage img(0x400);
  FaultOps ops;
  VarStore s = Describe(img, VAR_STORE_NON_VOLATILE, &ops);
  ASSERT_EQ(CreateVariableRecord(u"A", &kVendorA, 7, 0, nullptr, &s, nullptr, nullptr, nullptr, 0), uefi::EFI_SUCCESS);
  // The counter holds the number of the next write, so setting the fault to it fails the very next
  // one. kVendorB is not in the table yet, which makes that write its GUID entry.
  ops.failWriteAt = ops.writes;  // the GUID entry of kVendorB
  ops.landBytes = 6;
  ASSERT_EQ(CreateVariableRecord(u"B", &kVendorB, 7, 0, nullptr, &s, nullptr, nullptr, nullptr, 0),
            uefi::EFI_DEVICE_ERROR);
  VarStore r = Describe(img, VAR_STORE_NON_VOLATILE, &gMemoryStoreOps);
  // No record refers to index 1, so counting the indexes used by records would give 1. The six
  // programmed bytes must be noticed in the table itself, or the next new GUID would be written
  // over a slot that is no longer erased.
  EXPECT_EQ(r.GuidCount, 2);
  ASSERT_EQ(CreateVariableRecord(u"B", &kVendorB, 7, 0, nullptr, &r, nullptr, nullptr, nullptr, 0), uefi::EFI_SUCCESS);
  // The retry takes a third slot and leaves the half-written one unused. The final read through a
  // new descriptor shows that the record's index leads to the complete entry.
  EXPECT_EQ(r.GuidCount, 3);
  EXPECT_EQ(ReadVar(Describe(img), u"B", kVendorB).status, uefi::EFI_SUCCESS);
}

// The extended header starts at 0x48 and is 0x14 long, ending at 0x5C; rounded up to a multiple of
// 8 this gives 0x60. The 24-byte file header follows, so the first record lies at 0x78, and
// HeaderLength covers everything in front of it.
TEST(LoadStore, FlashAreaRecordsStartAfterTheFileHeader) {
  StoreImage img = StoreImage::FlashArea(0x2000, AreaOptions{0x0F, 0x48, 0x14});
  ASSERT_EQ(AreaDataOffset(img.data(), img.size()), 0x60u);
  img.AddVariable(u"A", kVendorA, {1});
  VarStore s = Describe(img);
  EXPECT_EQ(s.HeaderLength, 0x60u + 24);
  EXPECT_EQ(FirstOf(s), 0x78u);
  EXPECT_EQ(ReadVar(s, u"A", kVendorA).data, Bytes{1});
}

TEST(OpenDefaultsStore, ViewReadsTheNestedStoreInPlace) {
  StoreImage nested(0x100);
  nested.AddVariable(u"Lang", kVendorA, {'e', 'n'});
  nested.AddVariable(u"Mode", kVendorB, {1});
  StoreImage img(0x1000);
  img.AddVariable(u"Other", kVendorA, {9});
  size_t c = img.AddDefaults(u"StdDefaults", nested);
  // The lookup finds this record, but with no data there is no nested store to open, so the result
  // is the same null as for a name that does not exist.
  img.AddVariable(u"MfgDefaults", nvram::kDefaultsGuid, {});  // present but empty
  img.AddVariable(u"StdDefaults", kVendorA, {7});        // same name, another GUID
  VarStore nv = Describe(img);
  VarStore view{};
  ASSERT_EQ(OpenDefaultsStore(kStdDefaultsName, &nv, &view), &view);
  // The view points straight at the data of the container record: 10 header bytes, 1 GUID index
  // and 12 bytes for "StdDefaults" with its terminator. Nothing is copied, so the view is usable
  // only as long as the outer image stays in place.
  EXPECT_EQ(view.Base, nv.Base + c + 10 + 1 + 12);
  EXPECT_EQ(view.Size, 0x100u);
  EXPECT_EQ(view.Flags, 7);
  EXPECT_EQ(view.HeaderLength, 0u);
  EXPECT_EQ(view.Ops, nullptr);
  EXPECT_EQ(Names(view), (std::vector<std::string>{"Lang", "Mode"}));
  Read lang = ReadVar(view, u"Lang", kVendorA);
  EXPECT_EQ(lang.data, (Bytes{'e', 'n'}));
  EXPECT_EQ(lang.attributes, 0x07u);
  EXPECT_EQ(OpenDefaultsStore(kMfgDefaultsName, &nv, &view), nullptr);
  EXPECT_EQ(OpenDefaultsStore(u"Missing", &nv, &view), nullptr);
  // Views are never written.
  EXPECT_EQ(CreateVariableRecord(u"X", &kVendorA, 7, 0, nullptr, &view, nullptr, nullptr, nullptr, 0),
            uefi::EFI_UNSUPPORTED);
}

// Builds the global store table from images owned by the fixture. Descriptors, views and the name
// index all refer to memory held here, so a test that replaces an image in a loop must rebuild the
// chain before using it again.
class ChainTest : public ::testing::Test {
 protected:
  StoreImage nv{0x2000};
  StoreImage stdDefaults{0x200};
  StoreImage mfgDefaults{0x200};
  StoreImage vol{0x400};
  VarStore nvDescriptor{};
  std::vector<uint8_t> pool;

  void TearDown() override {
    // The global state is cleared while the images and the pool still exist; fixture members are
    // destroyed only after TearDown, so no later test meets pointers into freed memory.
    DropNameIndex();
    ResetStoreLayer();
  }

  // Containers are appended to nv on each call, so a test that calls this repeatedly assigns a
  // fresh image first. The flags are set after the reset and before RegisterStores, which orders
  // the chain by them.
  void Build(uint32_t flags, bool withStd = true, bool withMfg = true) {
    ResetStoreLayer();
    if (withStd) nv.AddDefaults(u"StdDefaults", stdDefaults);
    if (withMfg) nv.AddDefaults(u"MfgDefaults", mfgDefaults);
    gStore.Table.StoreTableFlags = flags;
    nvDescriptor = Describe(nv);
    nvDescriptor.Free = nvDescriptor.Base + nvDescriptor.Size;  // RegisterStores scans it
    RegisterStores(&nvDescriptor);
    // The volatile store takes the next free slot after RegisterStores has filled the table, which
    // is why it comes last in each expected chain.
    VarStore* v = &gStore.Table.Stores[gStore.Table.StoreCount++];
    *v = Describe(vol, 0);
    gStore.Table.VolatileStore = v;
  }
  // Call this after Build, as the rebuild works on the stores that are registered at that moment.
  // The index lives in pool, so the vector must not be resized while the index is in use.
  void Index(size_t poolSize = kNameIndexPoolSize) {
    pool.assign(poolSize, 0);
    EnableNameIndex(pool.data(), pool.size());
    RebuildNameIndex();
  }
  // "nv", "std", "mfg", "vol" for each store of the chain.
  std::vector<std::string> Chain() const {
    // The non-volatile and volatile stores are recognised by address. Defaults views lie inside nv
    // and not in the fixture's own images, so they are matched by content; both images are 0x200
    // bytes, so a test must put different variables into them to tell "std" from "mfg".
    std::vector<std::string> out;
    const StoreTable& t = gStore.Table;
    for (uint32_t i = 0; i < t.StoreCount; ++i) {
      const VarStore& s = t.Stores[i];
      if (&s == t.NvStore) out.push_back((s.Flags & VAR_STORE_HIDE_DUPLICATES) ? "nv+hide" : "nv");
      else if (&s == t.VolatileStore) out.push_back("vol");
      else if (s.Size == stdDefaults.size() && std::memcmp(s.Base, stdDefaults.data(), s.Size) == 0) out.push_back("std");
      else if (s.Size == mfgDefaults.size() && std::memcmp(s.Base, mfgDefaults.data(), s.Size) == 0) out.push_back("mfg");
      else out.push_back("?");
    }
    return out;
  }
};

TEST_F(ChainTest, RegisterStoresOrdersTheChainByTheTableFlags) {
  stdDefaults.AddVariable(u"S", kVendorA, {1});
  mfgDefaults.AddVariable(u"M", kVendorA, {2});
  using V = std::vector<std::string>;
  // With flags 0 the manufacturing container is present but not entered. Any flag set in this
  // table marks the non-volatile store with the hide bit, even in the row where neither container
  // exists and no view stands in front of it.
  struct Case {
    uint32_t flags;
    bool withStd, withMfg;
    V chain;
  } cases[] = {
      {0, true, true, V{"nv", "std", "vol"}},
      {STORE_TABLE_MFG_DEFAULTS, true, true, V{"mfg", "nv+hide", "std", "vol"}},
      {STORE_TABLE_STD_DEFAULTS_FIRST, true, true, V{"std", "nv+hide", "vol"}},
      {STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST, true, true, V{"mfg", "std", "nv+hide", "vol"}},
      {STORE_TABLE_MFG_DEFAULTS, false, false, V{"nv+hide", "vol"}},
      {STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST, true, false, V{"std", "nv+hide", "vol"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    nv = StoreImage(0x2000);
    nv.AddVariable(u"N", kVendorA, {3});
    Build(c.flags, c.withStd, c.withMfg);
    EXPECT_EQ(Chain(), c.chain);
    EXPECT_EQ(gStore.Table.EnumStoreIndex, 0u);
    // RegisterStores scans the non-volatile store it entered.
    EXPECT_EQ(gStore.Table.NvStore->Free, nv.data() + nv.cursor());
    for (uint32_t i = 0; i < gStore.Table.StoreCount; ++i) {
      const VarStore& s = gStore.Table.Stores[i];
      if (&s != gStore.Table.NvStore && &s != gStore.Table.VolatileStore) {
        // Views carry the same flags whichever position they take in the chain; the two writable
        // stores are left out of this check.
        EXPECT_EQ(s.Flags, 7);
      }
    }
  }
}

// Handed the table's own entry, RegisterStores must not open a view over it
// before it has entered the store it describes.
TEST_F(ChainTest, RegisterStoresOfTheTablesOwnEntryKeepsTheStore) {
  stdDefaults.AddVariable(u"S", kVendorA, {1});
  mfgDefaults.AddVariable(u"M", kVendorA, {2});
  for (uint32_t flags : {0u, STORE_TABLE_MFG_DEFAULTS, STORE_TABLE_STD_DEFAULTS_FIRST,
                         STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST}) {
    SCOPED_TRACE(flags);
    nv = StoreImage(0x2000);
    nv.AddVariable(u"N", kVendorA, {3});
    nv.AddDefaults(u"StdDefaults", stdDefaults);
    nv.AddDefaults(u"MfgDefaults", mfgDefaults);
    ResetStoreLayer();
    gStore.Table.StoreTableFlags = flags;
    // Slot 0 doubles as the argument and as the place where a defaults view goes when a flag puts
    // one first. Writing the view early would destroy the descriptor being registered.
    gStore.Table.Stores[0] = Describe(nv);
    RegisterStores(&gStore.Table.Stores[0]);
    ASSERT_NE(gStore.Table.NvStore, nullptr);
    // The store may have moved to another slot, so it is identified by the image it describes
    // rather than by its table address.
    EXPECT_EQ(gStore.Table.NvStore->Base, nv.data());
    EXPECT_EQ(gStore.Table.NvStore->Size, nv.size());
    EXPECT_EQ(ReadVar(*gStore.Table.NvStore, u"N", kVendorA).data, Bytes{3});
    // No volatile store is added here. The manufacturing flag gives mfg, std and nv in some order,
    // 3 stores; without it there are just std and nv, 2 stores.
    EXPECT_EQ(gStore.Table.StoreCount, flags & STORE_TABLE_MFG_DEFAULTS ? 3u : 2u);
  }
}

// Two read-only holders in front of the writable store: the second default
// is no writable holder either.
TEST_F(ChainTest, SecondDefaultIsNoWritableHolder) {
  mfgDefaults.AddVariable(u"Dflt", kVendorA, {1});
  stdDefaults.AddVariable(u"Dflt", kVendorA, {2});
  for (bool index : {false, true}) {
    SCOPED_TRACE(index);
    nv = StoreImage(0x2000);
    Build(STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST);
    if (index) Index();
    // Both writable outputs start out pointing at the real record in the second defaults view. A
    // search that takes the second holder for a writable one, or leaves its outputs untouched,
    // would therefore be caught by the null checks below.
    uint8_t* wHead = FindVariableInStore(u"Dflt", &kVendorA, nullptr, &gStore.Table.Stores[1]);
    VarStore *store = nullptr, *wStore = &gStore.Table.Stores[1];
    ASSERT_NE(wHead, nullptr);
    EXPECT_TRUE(FindVariable(u"Dflt", &kVendorA, nullptr, nullptr, nullptr, &store, &wHead, nullptr, &wStore));
    EXPECT_EQ(store, &gStore.Table.Stores[0]);
    EXPECT_EQ(wHead, nullptr);
    EXPECT_EQ(wStore, nullptr);
    // The index refers to the current images, so it is dropped before the next round replaces nv.
    DropNameIndex();
  }
}

// Visible and writable outputs of FindVariable, with and without the index.
TEST_F(ChainTest, FindVariableReportsTheFirstHolderAndTheFirstWritableHolder) {
  stdDefaults.AddVariable(u"Both", kVendorA, {1});
  stdDefaults.AddVariable(u"DefaultOnly", kVendorA, {2});
  nv.AddVariable(u"Both", kVendorA, {3});
  nv.AddVariable(u"NvOnly", kVendorA, {4});
  vol.AddVariable(u"VolOnly", kVendorA, {5});
  vol.AddVariable(u"DefaultOnly", kVendorA, {6});  // the defaults store wins for visibility
  for (uint32_t flags : {0u, STORE_TABLE_STD_DEFAULTS_FIRST}) {
    for (bool index : {false, true}) {
      SCOPED_TRACE(testing::Message() << "flags " << flags << " index " << index);
      nv = StoreImage(0x2000);
      // Updated, so that the newest instance is not the head: each lookup
      // path must follow the chain.
      nv.AddUpdate(nv.AddVariable(u"Both", kVendorA, {3}), {7});
      nv.AddUpdate(nv.AddVariable(u"NvOnly", kVendorA, {4}), {8});
      Build(flags, true, false);
      if (index) Index();
      const StoreTable& t = gStore.Table;
      // The flag puts the defaults view in slot 0; without it the view follows the non-volatile
      // store in slot 1.
      const VarStore* defaults = flags ? &t.Stores[0] : &t.Stores[1];
      struct Expect {
        const char16_t* name;
        bool found;
        const VarStore* visible;
        // Visible and writable holders are searched separately. With defaults first, "Both" is
        // seen in the view with value 1 while its writable holder is nv; "DefaultOnly" is seen in
        // the view but is writable in the volatile store.
        const VarStore* writable;  // null: no writable holder
      } cases[] = {
          {u"Both", true, flags ? defaults : t.NvStore, t.NvStore},
          {u"NvOnly", true, t.NvStore, t.NvStore},
          {u"DefaultOnly", true, flags ? defaults : defaults, t.VolatileStore},
          {u"VolOnly", true, t.VolatileStore, t.VolatileStore},
          {u"Nowhere", false, nullptr, nullptr},
      };
      for (const Expect& e : cases) {
        SCOPED_TRACE(std::u16string(e.name).size());
        uint64_t nameSize = 0;
        uint8_t *head = nullptr, *newest = nullptr, *wHead = nullptr, *wNewest = nullptr;
        VarStore *store = nullptr, *wStore = nullptr;
        bool found = FindVariable(e.name, &kVendorA, &nameSize, &head, &newest, &store, &wHead, &wNewest, &wStore);
        ASSERT_EQ(found, e.found);
        if (!found) continue;
        EXPECT_EQ(store, e.visible);
        // The name size is in characters and includes the terminator, so "Both" gives 5.
        EXPECT_EQ(nameSize, std::u16string(e.name).size() + 1);
        EXPECT_EQ(newest, LatestInstance(head, store));
        EXPECT_EQ(wStore, e.writable);
        if (e.writable != nullptr) {
          EXPECT_EQ(wHead, FindVariableInStore(e.name, &kVendorA, nullptr, wStore));
          // In nv the newest instance is the appended update and not the head, so returning the
          // head for both outputs would fail here.
          EXPECT_EQ(wNewest, LatestInstance(wHead, wStore));
        } else {
          EXPECT_EQ(wHead, nullptr);
        }
        // Visible outputs alone.
        VarStore* only = nullptr;
        // Callers may pass null for outputs they do not need; leaving out the writable ones must
        // not change which store is reported as visible.
        EXPECT_TRUE(FindVariable(e.name, &kVendorA, nullptr, nullptr, nullptr, &only, nullptr, nullptr, nullptr));
        EXPECT_EQ(only, e.visible);
      }
      DropNameIndex();
    }
  }
}

TEST_F(ChainTest, DefaultOnlyVariableHasNoWritableHolder) {
  stdDefaults.AddVariable(u"Lang", kVendorA, {1});
  Build(0, true, false);
  for (bool index : {false, true}) {
    if (index) Index();
    // An impossible non-null value shows that the outputs are really set to null and not merely
    // left alone. It is compared but never dereferenced.
    uint8_t* wHead = reinterpret_cast<uint8_t*>(1);
    VarStore* wStore = reinterpret_cast<VarStore*>(1);
    VarStore* store = nullptr;
    EXPECT_TRUE(FindVariable(u"Lang", &kVendorA, nullptr, nullptr, nullptr, &store, &wHead, nullptr, &wStore));
    EXPECT_EQ(store, &gStore.Table.Stores[1]);
    EXPECT_EQ(wHead, nullptr);
    EXPECT_EQ(wStore, nullptr);
  }
}

TEST_F(ChainTest, DeletedHeadTheIndexWasNotToldAboutIsNotReported) {
  size_t h = nv.AddVariable(u"Gone", kVendorA, {1});
  Build(0, false, false);
  Index();
  // The builder changes the image bytes directly, so the index still holds an entry for this head.
  // The lookup has to check the record itself before it reports a hit.
  nv.Delete(h);  // behind the index's back
  EXPECT_FALSE(FindVariable(u"Gone", &kVendorA, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST(MemoryStoreOps, PrepareRewriteKeepsOnlyTheAreaHeader) {
  StoreImage area = StoreImage::FlashArea(0x1000);
  area.AddVariable(u"A", kVendorA, {1});
  // The part that must survive is the 72-byte area header plus the 24-byte file header, 96 bytes.
  // It is copied beforehand because the rewrite works on the area in place.
  Bytes header(area.bytes().begin(), area.bytes().begin() + 72 + 24);
  StoreOps* ops = &gMemoryStoreOps;
  ASSERT_EQ(ops->PrepareRewrite(ops, area.data(), area.size()), uefi::EFI_SUCCESS);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), area.bytes().begin()));
  EXPECT_TRUE(std::all_of(area.bytes().begin() + 96, area.bytes().end(), [](uint8_t b) { return b == 0xFF; }));

  StoreImage plain(0x100);
  plain.AddVariable(u"A", kVendorA, {1});
  // An image without an area header has nothing to keep, so here the erase starts at byte 0.
  ASSERT_EQ(ops->PrepareRewrite(ops, plain.data(), plain.size()), uefi::EFI_SUCCESS);
  EXPECT_TRUE(std::all_of(plain.bytes().begin(), plain.bytes().end(), [](uint8_t b) { return b == 0xFF; }));

  // A variant whose erase fails sees EFI_DEVICE_ERROR, bracketed all the same.
  FaultOps f;
  // The memory implementation is borrowed but called with f as its own object, so it reaches the
  // begin, erase and end hooks of FaultOps. Equal counts afterwards prove that the bracket is
  // closed on the failure path too.
  f.PrepareRewrite = ops->PrepareRewrite;
  f.failErase = true;
  EXPECT_EQ(f.PrepareRewrite(&f, plain.data(), plain.size()), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(f.beginWrites, 1);
  EXPECT_EQ(f.endWrites, 1);
  uint32_t headerLength = 7;
  EXPECT_EQ(ops->Load(ops, plain.data(), plain.size(), false, &headerLength), uefi::EFI_SUCCESS);
  EXPECT_EQ(ops->Verify(ops, plain.data()), uefi::EFI_SUCCESS);
  EXPECT_EQ(ops->FinishRewrite(ops, true, plain.data()), uefi::EFI_SUCCESS);
}

// An offset of 0 means that no usable data start was found, and 0x20 that no state could be read.
// The two are independent: an area cut one byte before its state byte, at 72 + 23, still yields
// offset 72. Accepted extended headers start at 72 to 212 and are 20 to 160 bytes long, the
// largest giving 212 + 160 = 372, rounded up to 376.
TEST(AreaHeader, DataOffsetAndStateFromUntrustedHeaderBytes) {
  struct Case {
    const char* what;
    AreaOptions options;
    uint64_t passSize;  // bytes handed to the reader (0 = the area)
    uint32_t offset;
    uint8_t state;
  } cases[] = {
      {"plain", AreaOptions{}, 0, 72, 0x0F},
      {"extended header", AreaOptions{0x07, 0x48, 0x14}, 0, 96, 0x07},
      {"extended header rounds up", AreaOptions{0x0F, 0x48, 0x15}, 0, 96, 0x0F},
      {"largest extended header", AreaOptions{0x0F, 212, 160}, 0, 376, 0x0F},
      {"ext offset below the header", AreaOptions{0x0F, 71, 20}, 0, 0, 0x20},
      {"ext offset too far", AreaOptions{0x0F, 213, 20}, 0, 0, 0x20},
      {"ext size too small", AreaOptions{0x0F, 0x48, 19}, 0, 0, 0x20},
      {"ext size too large", AreaOptions{0x0F, 0x48, 161}, 0, 0, 0x20},
      {"bad signature", AreaOptions{0x0F, 0, 0, std::nullopt, 0x1234}, 0, 0, 0x20},
      {"bad header length", AreaOptions{0x0F, 0, 0, std::nullopt, 0x4856465F, 64}, 0, 0, 0x20},
      {"nothing written", AreaOptions{0x00}, 0, 72, 0x20},
      {"given up", AreaOptions{0x1F}, 0, 72, 0x1F},
      {"truncated before the fields", AreaOptions{}, 50, 0, 0x20},
      {"truncated before the state byte", AreaOptions{}, 72 + 23, 72, 0x20},
      {"truncated inside the extended header", AreaOptions{0x0F, 0x48, 0x14}, 0x48 + 18, 0, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage a = StoreImage::FlashArea(0x1000, c.options);
    uint64_t n = c.passSize ? c.passSize : a.size();
    // The copy is exactly n bytes long, so a reader that goes past the size it was given leaves
    // the buffer instead of quietly finding the rest of the area.
    Bytes exact(a.bytes().begin(), a.bytes().begin() + static_cast<ptrdiff_t>(n));
    EXPECT_EQ(AreaDataOffset(exact.data(), n), c.offset);
    EXPECT_EQ(ImageAreaState(exact.data(), n), c.state);
  }
  EXPECT_EQ(AreaDataOffset(nullptr, 100), 0u);
}

// Equal states such as 0x0F and 0x0F keep the first area. For 0x20 and 0x20 the result points to
// the second but secondValid is false, so a caller must look at both answers before using the
// second area.
TEST(AreaHeader, PreferFirstArea_DeletedLosesWaitingWinsElseTheFirstIsKept) {
  struct Case {
    uint8_t a, b;
    bool keepFirst, secondValid;
  } cases[] = {{0x0F, 0x07, false, true}, {0x07, 0x0F, true, true},  {0x1F, 0x0F, false, true},
               {0x0F, 0x1F, true, true},  {0x03, 0x0F, false, true}, {0x20, 0x20, false, false},
               {0x0F, 0x0F, true, true},  {0x07, 0x07, true, true},  {0x0F, 0x03, true, false},
               {0x2F, 0x0F, false, true}};
  for (const Case& c : cases) {
    // Starting from the opposite of the expected value makes the check fail if the function does
    // not write its output.
    bool secondValid = !c.secondValid;
    EXPECT_EQ(PreferFirstArea(c.a, c.b, &secondValid), c.keepFirst) << int(c.a) << "," << int(c.b);
    EXPECT_EQ(secondValid, c.secondValid) << int(c.a) << "," << int(c.b);
  }
  // The validity output is optional, and passing null still gives the choice between the areas.
  EXPECT_TRUE(PreferFirstArea(0x0F, 0x20, nullptr));
}

}  // namespace
}  // namespace store_test
