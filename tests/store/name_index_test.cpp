// The name index: buckets, prefixes, the fixed pool and its exhaustion, the
// incremental operations and their agreement with the store walk.
#include "tests/store/store_test_util.h"

namespace store_test {
namespace {

class IndexTest : public ::testing::Test {
 protected:
  StoreImage nv{0x10000};
  StoreImage defaults{0x400};
  StoreImage vol{0x4000};
  VarStore nvDescriptor{};
  std::vector<uint8_t> pool;

  void TearDown() override {
    DropNameIndex();
    ResetStoreLayer();
  }
  // nv (with a StdDefaults container when `withDefaults`), then volatile.
  void Build(bool withDefaults, size_t poolSize = kNameIndexPoolSize) {
    ResetStoreLayer();
    if (withDefaults) nv.AddDefaults(u"StdDefaults", defaults);
    nvDescriptor = Describe(nv);
    RegisterStores(&nvDescriptor);
    VarStore* v = &gStore.Table.Stores[gStore.Table.StoreCount++];
    *v = Describe(vol, 0);
    gStore.Table.VolatileStore = v;
    pool.assign(poolSize, 0);
    EnableNameIndex(pool.data(), pool.size());
    RebuildNameIndex();
  }
  VarStore* Nv() { return gStore.Table.NvStore; }
  // The store FindVariable reports, or null; the same answer is required
  // without the index.
  VarStore* Where(const std::u16string& name, const Guid& g = kVendorA) {
    VarStore* with = nullptr;
    bool a = FindVariable(name.c_str(), &g, nullptr, nullptr, nullptr, &with, nullptr, nullptr, nullptr);
    NameIndex* saved = gStore.Index;
    gStore.Index = nullptr;
    VarStore* without = nullptr;
    bool b = FindVariable(name.c_str(), &g, nullptr, nullptr, nullptr, &without, nullptr, nullptr, nullptr);
    gStore.Index = saved;
    EXPECT_EQ(a, b);
    EXPECT_EQ(with, without);
    return a ? with : nullptr;
  }
  NameIndexEntry* Lookup(const std::u16string& name, bool* mustScan, const Guid& g = kVendorA) {
    VarStore* s = nullptr;
    return IndexLookup(name.c_str(), &g, nullptr, &s, mustScan);
  }
};

TEST(NameIndexBuckets, FirstCharacterCaseFolded) {
  EXPECT_EQ(NameIndexBucketOf(u'A'), 0u);
  EXPECT_EQ(NameIndexBucketOf(u'a'), 0u);
  EXPECT_EQ(NameIndexBucketOf(u'Z'), 25u);
  EXPECT_EQ(NameIndexBucketOf(u'z'), 25u);
  for (Char16 c : {u'0', u'@', u'[', u'`', u'{', u'\u00c9', u'\u0416', u'\0'}) EXPECT_EQ(NameIndexBucketOf(c), 26u);
}

TEST_F(IndexTest, NamesSharingBucketOrPrefixAreTellApart) {
  nv.AddVariable(u"BootOrder", kVendorA, {1});
  nv.AddVariable(u"bootorder", kVendorA, {2});
  nv.AddVariable(u"BootOrderDefault", kVendorA, {3});  // equal in the first eight characters
  nv.AddVariable(u"BootOrderDefaulT", kVendorA, {4});
  nv.AddVariable(u"B", kVendorA, {5});
  nv.AddVariable(u"X\u00e9\u00ff\u0080abc", kVendorA, {6});  // one-byte form with high characters
  nv.AddVariable(u"\u0416\u0417", kVendorB, {7});
  Build(false);
  const std::u16string names[] = {u"BootOrder", u"bootorder", u"BootOrderDefault", u"BootOrderDefaulT", u"B",
                                  u"X\u00e9\u00ff\u0080abc"};
  for (int i = 0; i < 6; ++i) {
    bool mustScan = true;
    NameIndexEntry* e = Lookup(names[i], &mustScan);
    ASSERT_NE(e, nullptr) << i;
    Read r = ReadVar(*Nv(), names[i], kVendorA);
    EXPECT_EQ(r.data, Bytes{static_cast<uint8_t>(i + 1)}) << i;
    uint64_t nameSize = 0;
    EXPECT_TRUE(RecordMatches(e->Record, names[i].c_str(), &kVendorA, &nameSize, Nv()));
  }
  EXPECT_NE(Lookup(u"\u0416\u0417", nullptr, kVendorB), nullptr);
  bool mustScan = true;
  for (const char16_t* miss : {u"BOOTORDER", u"BootOrderDefaultX", u"BootOrderDefaul", u"Bo", u"Zed"}) {
    EXPECT_EQ(Lookup(miss, &mustScan), nullptr);
    EXPECT_FALSE(mustScan);  // every entry of the bucket was looked at: a true miss
  }
  EXPECT_EQ(Lookup(u"BootOrder", &mustScan, kVendorB), nullptr);
}

TEST_F(IndexTest, ExhaustedPoolTurnsMissesIntoStoreWalks) {
  // 40 variables, room for 8 entries: the rest are counted but have none.
  for (int i = 0; i < 40; ++i) nv.AddVariable(U16("Boot" + std::to_string(1000 + i)), kVendorA, {static_cast<uint8_t>(i)});
  nv.AddVariable(u"Lang", kVendorA, {1});
  Build(false, 8 * sizeof(NameIndexEntry) + sizeof(NameIndexEntry) / 2);
  NameIndex* x = ActiveNameIndex();
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->PoolUsed, 8 * sizeof(NameIndexEntry));
  EXPECT_EQ(x->Buckets[1].Count, 40u);
  // The pool ran out before the B entries were done (rebuild walks the
  // stores from last to first, nv last), so some of them have no entry.
  int withEntry = 0;
  for (int i = 0; i < 40; ++i) {
    std::u16string n = U16("Boot" + std::to_string(1000 + i));
    bool mustScan = false;
    if (Lookup(n, &mustScan) != nullptr) {
      ++withEntry;
    } else {
      EXPECT_TRUE(mustScan) << i;
    }
    EXPECT_EQ(Where(n), Nv()) << i;  // found either way
  }
  EXPECT_EQ(withEntry, 8);
  EXPECT_EQ(Where(u"Boot9999"), nullptr);
  // "Lang" came last and got no entry: its bucket cannot answer a miss.
  bool mustScan = false;
  EXPECT_EQ(Lookup(u"Lamp", &mustScan), nullptr);
  EXPECT_TRUE(mustScan);
  EXPECT_EQ(Where(u"Lang"), Nv());
  EXPECT_EQ(Where(u"Lamp"), nullptr);
  // Removing an entry gives its memory to the next append (last freed, first reused).
  NameIndexEntry* e = Lookup(U16("Boot1000"), nullptr);
  ASSERT_NE(e, nullptr);
  NameIndexEntry* earlier = Lookup(U16("Boot1001"), nullptr);
  ASSERT_NE(earlier, nullptr);
  ASSERT_NE(earlier, e);
  uint64_t count = x->Buckets[1].Count;
  IndexRemove(earlier);
  IndexRemove(e);
  EXPECT_EQ(x->Buckets[1].Count, count - 2);
  EXPECT_EQ(x->FreeCount, 2u);
  uint8_t* head = FindVariableInStore(u"Lang", &kVendorA, nullptr, Nv());
  IndexAppend(head, Nv());
  EXPECT_EQ(x->FreeCount, 1u);
  EXPECT_EQ(x->Buckets[11].Tail, e);
  EXPECT_EQ(x->FreeTail, earlier);
}

TEST_F(IndexTest, ForgetLetsTheDefaultShowThroughAndRemovesOtherwise) {
  defaults.AddVariable(u"Lang", kVendorA, {'d'});
  size_t h = nv.AddVariable(u"Lang", kVendorA, {'n'});
  size_t t = nv.AddVariable(u"Timeout", kVendorA, {5});
  vol.AddVariable(u"Volatile", kVendorA, {9});
  Build(true);
  ASSERT_EQ(Where(u"Lang"), Nv());
  // Delete the nv value, then tell the index.
  nv.Delete(h);
  IndexForget(u"Lang", &kVendorA, Nv());
  VarStore* defaultsStore = &gStore.Table.Stores[1];
  bool mustScan = true;
  NameIndexEntry* e = Lookup(u"Lang", &mustScan);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StoreIndex, 1u);
  EXPECT_EQ(Where(u"Lang"), defaultsStore);
  uint64_t size = 1;
  uint8_t value = 0;
  ASSERT_EQ(ReadRecordData(e->Record, 5, nullptr, &size, &value, defaultsStore), uefi::EFI_SUCCESS);
  EXPECT_EQ(value, 'd');

  // No default: the entry goes.
  nv.Delete(t);
  IndexForget(u"Timeout", &kVendorA, Nv());
  EXPECT_EQ(Lookup(u"Timeout", &mustScan), nullptr);
  EXPECT_FALSE(mustScan);
  EXPECT_EQ(Where(u"Timeout"), nullptr);
  EXPECT_EQ(ActiveNameIndex()->FreeCount, 1u);
  // A volatile variable is simply removed.
  IndexForget(u"Volatile", &kVendorA, gStore.Table.VolatileStore);
  EXPECT_EQ(Lookup(u"Volatile", &mustScan), nullptr);
  // Unknown names change nothing.
  IndexForget(u"Unknown", &kVendorA, Nv());
  EXPECT_EQ(ActiveNameIndex()->FreeCount, 2u);
}

TEST_F(IndexTest, UpsertRepointsTheEntryOfTheSameVariable) {
  defaults.AddVariable(u"Lang", kVendorA, {'d'});
  defaults.AddVariable(u"PlatformLang", kVendorA, {'d'});  // fills the whole prefix
  Build(true);
  bool mustScan = true;
  NameIndexEntry* e = Lookup(u"Lang", &mustScan);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StoreIndex, 1u);
  // A new head in nv for the defaulted variable (what SetVariable writes).
  VarStore* s = Nv();
  s->Ops = &gMemoryStoreOps;
  uint8_t* at = s->Free;
  ASSERT_EQ(CreateVariableRecord(u"Lang", &kVendorA, 7, 1, "n", s, nullptr, nullptr, nullptr, 0), uefi::EFI_SUCCESS);
  IndexUpsert(at, s);
  EXPECT_EQ(Lookup(u"Lang", &mustScan), e);
  EXPECT_EQ(e->Record, at);
  EXPECT_EQ(e->StoreIndex, 0u);
  EXPECT_EQ(e->Latest, at);  // refreshed by the lookup
  EXPECT_EQ(ActiveNameIndex()->PoolUsed, 3 * sizeof(NameIndexEntry));  // StdDefaults, Lang, PlatformLang
  NameIndexEntry* platform = Lookup(u"PlatformLang", &mustScan);
  ASSERT_NE(platform, nullptr);
  uint8_t* platformAt = s->Free;
  ASSERT_EQ(CreateVariableRecord(u"PlatformLang", &kVendorA, 7, 1, "n", s, nullptr, nullptr, nullptr, 0),
            uefi::EFI_SUCCESS);
  IndexUpsert(platformAt, s);
  EXPECT_EQ(Lookup(u"PlatformLang", &mustScan), platform);
  EXPECT_EQ(platform->Record, platformAt);
  EXPECT_EQ(ActiveNameIndex()->PoolUsed, 3 * sizeof(NameIndexEntry));  // repointed, not added
  // An update record: the cached newest instance catches up on lookup.
  uint64_t nameSize = 0;
  uint8_t* head = FindVariableInStore(u"Lang", &kVendorA, &nameSize, s);
  uint8_t* u = s->Free;
  ASSERT_EQ(AppendUpdateRecord(head, nameSize, 7, 1, "m", head, nullptr, s, s->Ops), uefi::EFI_SUCCESS);
  EXPECT_EQ(Lookup(u"Lang", &mustScan)->Latest, u);
  uint8_t* newest = nullptr;
  EXPECT_TRUE(FindVariable(u"Lang", &kVendorA, nullptr, nullptr, &newest, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(newest, u);
}

TEST_F(IndexTest, SameNameInNonVolatileAndVolatileStoresAnswersLikeTheWalk) {
  defaults.AddVariable(u"Dual", kVendorA, {1});
  vol.AddVariable(u"Dual", kVendorA, {2});
  nv.AddVariable(u"Dual2", kVendorA, {3});
  vol.AddVariable(u"Dual2", kVendorA, {4});
  Build(true);
  EXPECT_EQ(Where(u"Dual"), &gStore.Table.Stores[1]);
  EXPECT_EQ(Where(u"Dual2"), Nv());
  // Deleting the volatile one forgets its own entry, not the default's.
  VarStore* v = gStore.Table.VolatileStore;
  uint8_t* h = FindVariableInStore(u"Dual", &kVendorA, nullptr, v);
  ASSERT_EQ(DeleteRecord(h, v), uefi::EFI_SUCCESS);
  IndexForget(u"Dual", &kVendorA, v);
  EXPECT_EQ(ActiveNameIndex()->FreeCount, 1u);
  bool mustScan = true;
  NameIndexEntry* e = Lookup(u"Dual", &mustScan);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StoreIndex, 1u);
  EXPECT_EQ(Where(u"Dual"), &gStore.Table.Stores[1]);
}

// Only a foreign or hostile image holds two live heads of one variable in
// one store. The walk answers with the first; the index must agree, or a
// value would change when the runtime command drops the index.
TEST_F(IndexTest, TwoLiveHeadsInOneStoreAnswerWithTheFirstLikeTheWalk) {
  size_t first = nv.AddVariable(u"Dup", kVendorA, {1});
  nv.AddVariable(u"Dup", kVendorA, {2});
  Build(false);
  for (bool index : {true, false}) {
    SCOPED_TRACE(index ? "with the index" : "without");
    NameIndex* saved = gStore.Index;
    if (!index) gStore.Index = nullptr;
    uint8_t* head = nullptr;
    EXPECT_TRUE(FindVariable(u"Dup", &kVendorA, nullptr, &head, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(head, nv.data() + first);
    gStore.Index = saved;
  }
}

TEST_F(IndexTest, ReplacedStoreMakesEntriesStaleAndLookupsWalk) {
  nv.AddVariable(u"Alpha", kVendorA, {1});
  nv.AddVariable(u"Beta", kVendorA, {2});
  Build(false);
  // The image is rewritten without a rebuild: Beta now lies where Alpha was.
  StoreImage fresh(nv.size());
  fresh.AddVariable(u"Beta", kVendorA, {2});
  fresh.AddVariable(u"Gamma", kVendorA, {3});
  std::memcpy(nv.data(), fresh.data(), nv.size());
  LoadStore(Nv());
  bool mustScan = false;
  EXPECT_EQ(Lookup(u"Alpha", &mustScan), nullptr);
  EXPECT_TRUE(mustScan || Lookup(u"Alpha", nullptr) == nullptr);
  EXPECT_EQ(Where(u"Alpha"), nullptr);
  EXPECT_EQ(Where(u"Beta"), Nv());
  // A variable the old image did not have needs the rebuild every rewrite does.
  RebuildNameIndex();
  EXPECT_EQ(Where(u"Gamma"), Nv());
  EXPECT_NE(Lookup(u"Beta", nullptr), nullptr);
}

TEST_F(IndexTest, DroppedOrAbsentIndexGivesTheSameAnswers) {
  defaults.AddVariable(u"Lang", kVendorA, {1});
  nv.AddVariable(u"Lang", kVendorA, {2});
  nv.AddVariable(u"Boot0000", kVendorA, {3});
  vol.AddVariable(u"Con", kVendorB, {4});
  Build(true);
  std::vector<VarStore*> before;
  const std::pair<const char16_t*, const Guid*> keys[] = {
      {u"Lang", &kVendorA}, {u"Boot0000", &kVendorA}, {u"Con", &kVendorB}, {u"Con", &kVendorA}, {u"Nope", &kVendorA}};
  for (auto& k : keys) {
    VarStore* s = nullptr;
    FindVariable(k.first, k.second, nullptr, nullptr, nullptr, &s, nullptr, nullptr, nullptr);
    before.push_back(s);
  }
  DropNameIndex();
  EXPECT_EQ(ActiveNameIndex(), nullptr);
  RebuildNameIndex();  // nothing to do without an index
  IndexAppend(Nv()->First, Nv());
  for (size_t i = 0; i < std::size(keys); ++i) {
    VarStore* s = nullptr;
    FindVariable(keys[i].first, keys[i].second, nullptr, nullptr, nullptr, &s, nullptr, nullptr, nullptr);
    EXPECT_EQ(s, before[i]) << i;
  }
  bool mustScan = false;
  EXPECT_EQ(IndexLookup(u"Lang", &kVendorA, nullptr, nullptr, &mustScan), nullptr);
  EXPECT_TRUE(mustScan);
  EnableNameIndex(nullptr, 0);  // no pool memory: no index
  EXPECT_EQ(ActiveNameIndex(), nullptr);
}

}  // namespace
}  // namespace store_test
