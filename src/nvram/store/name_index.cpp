// The name index. Entries are carved one at a time from a fixed pool and
// reused last-in first-out once removed; a bucket counts even the entries it
// got no memory for, so a miss there turns into a store walk instead of a
// wrong "not found".
#include "nvram/store/name_index.h"

#include "nvram/store/store_internal.h"

namespace nvram {

namespace {

NameIndex gIndexStorage = {};

VarStore* EntryStore(const NameIndexEntry* e) {
  StoreTable& t = gStore.Table;
  if (e->StoreIndex >= t.StoreCount || e->StoreIndex >= kMaxStores) return nullptr;
  return &t.Stores[e->StoreIndex];
}

Char16 NameChar(const RecordName& n, uint64_t i) {
  return n.Ascii ? static_cast<Char16>(n.Bytes[i]) : static_cast<Char16>(ReadLe16(n.Bytes + 2 * i));
}

void LinkTail(NameIndexEntry*& head, NameIndexEntry*& tail, NameIndexEntry* e) {
  e->Next = nullptr;
  e->Prev = tail;
  if (tail != nullptr) tail->Next = e;
  else head = e;
  tail = e;
}

void Unlink(NameIndexEntry*& head, NameIndexEntry*& tail, NameIndexEntry* e) {
  if (e->Prev != nullptr) e->Prev->Next = e->Next;
  else head = e->Next;
  if (e->Next != nullptr) e->Next->Prev = e->Prev;
  else tail = e->Prev;
  e->Next = e->Prev = nullptr;
}

NameIndexEntry* TakeEntry(NameIndex* x) {
  if (x->PoolBase != nullptr && x->PoolUsed <= x->PoolSize &&
      x->PoolSize - x->PoolUsed >= sizeof(NameIndexEntry)) {
    NameIndexEntry* e = reinterpret_cast<NameIndexEntry*>(x->PoolBase + x->PoolUsed);
    x->PoolUsed += sizeof(NameIndexEntry);
    return e;
  }
  if (x->FreeTail == nullptr) return nullptr;
  NameIndexEntry* e = x->FreeTail;
  Unlink(x->FreeHead, x->FreeTail, e);
  --x->FreeCount;
  return e;
}

// The name's length, or kMaxRecordSize when it is at least that long (no
// record holds such a name).
constexpr uint64_t kNoLength = ~0ull;
uint64_t NameLength(const Char16* name) {
  uint64_t length = 0;
  while (length < kMaxRecordSize && name[length] != 0) ++length;
  return length;
}

// Candidate when the entry's prefix equals name characters 1..7 (or the
// whole rest of the name when it is shorter).
bool PrefixMatches(const NameIndexEntry* e, const Char16* name) {
  const Char16* rest = name[0] != 0 ? name + 1 : u"";
  for (uint32_t i = 0; i < kNameIndexPrefixChars; ++i) {
    if (e->Prefix[i] != rest[i]) return false;
    if (e->Prefix[i] == 0) return true;
  }
  return true;
}

// Name characters 1..7 of a stored name, 0-filled past its end: an entry's
// prefix. Two records of one variable have equal prefixes.
void RecordPrefix(const RecordName& n, Char16 (&prefix)[kNameIndexPrefixChars + 1]) {
  uint64_t chars = n.Ascii ? n.Size : n.Size / 2;  // terminator included
  uint32_t i = 0;
  for (; i < kNameIndexPrefixChars && i + 1 < chars; ++i) {
    Char16 c = NameChar(n, i + 1);
    prefix[i] = c;
    if (c == 0) break;
  }
  for (; i <= kNameIndexPrefixChars; ++i) prefix[i] = 0;
}

bool SamePrefix(const NameIndexEntry* e, const Char16 (&prefix)[kNameIndexPrefixChars + 1]) {
  for (uint32_t i = 0; i < kNameIndexPrefixChars; ++i) {
    if (e->Prefix[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

void EnableNameIndex(void* pool, uint64_t poolSize) {
  uefi::ZeroMem(&gIndexStorage, sizeof(gIndexStorage));
  if (pool == nullptr || poolSize == 0) {
    gStore.Index = nullptr;
    return;
  }
  gIndexStorage.PoolBase = static_cast<uint8_t*>(pool);
  gIndexStorage.PoolSize = poolSize;
  gStore.Index = &gIndexStorage;
}

void DropNameIndex() { gStore.Index = nullptr; }

NameIndex* ActiveNameIndex() { return gStore.Index; }

uint32_t NameIndexBucketOf(Char16 first) {
  if (first >= u'A' && first <= u'Z') return static_cast<uint32_t>(first - u'A');
  if (first >= u'a' && first <= u'z') return static_cast<uint32_t>(first - u'a');
  return kNameIndexBuckets - 1;
}

void IndexAppend(uint8_t* head, const VarStore* store) {
  NameIndex* x = gStore.Index;
  if (x == nullptr) return;
  int32_t storeIndex = StoreIndexOf(store);
  RecordName n;
  if (storeIndex < 0 || !RecordNameLocate(head, store, &n)) return;
  uint32_t bucket = NameIndexBucketOf(NameChar(n, 0));
  NameIndexBucket& b = x->Buckets[bucket];
  ++b.Count;  // also when no entry memory is left
  NameIndexEntry* e = TakeEntry(x);
  if (e == nullptr) return;
  e->Record = head;
  e->Latest = nullptr;
  e->StoreIndex = static_cast<uint32_t>(storeIndex);
  e->Bucket = bucket;
  RecordPrefix(n, e->Prefix);
  LinkTail(b.Head, b.Tail, e);
}

namespace {

// IndexUpsert; with keepFirstInStore an entry that already points into the
// same store is left alone.
void Upsert(uint8_t* head, const VarStore* store, bool keepFirstInStore) {
  NameIndex* x = gStore.Index;
  if (x == nullptr) return;
  int32_t storeIndex = StoreIndexOf(store);
  RecordName n;
  if (storeIndex < 0 || !RecordNameLocate(head, store, &n)) return;
  NameIndexBucket& b = x->Buckets[NameIndexBucketOf(NameChar(n, 0))];
  // The prefix rejects most of the bucket without reading the store: a
  // rebuild upserts every head, and comparing each against the whole bucket
  // record by record made a start quadratic in names sharing a letter.
  Char16 prefix[kNameIndexPrefixChars + 1];
  RecordPrefix(n, prefix);
  // The new head's name is located once, not again for every candidate.
  RecordView headView;
  HeadName headName;
  const bool named = FrameRecordView(head, store, &headView) && LocateHeadName(headView, store, &headName);
  for (NameIndexEntry* e = named ? b.Head : nullptr; e != nullptr; e = e->Next) {
    if (!SamePrefix(e, prefix)) continue;
    VarStore* s = EntryStore(e);
    // Framing and the name compare are bounded on any address, so the full
    // validity check runs only for the entry that names the same variable.
    RecordView v;
    HeadName entryName;
    if (s != nullptr && FrameRecordView(e->Record, s, &v) && LocateHeadName(v, s, &entryName) &&
        SameHeadName(entryName, s, headName, store) && IsValidRecord(e->Record, s)) {
      if (keepFirstInStore && e->StoreIndex == static_cast<uint32_t>(storeIndex)) return;
      e->Record = head;
      e->Latest = nullptr;
      e->StoreIndex = static_cast<uint32_t>(storeIndex);
      return;
    }
  }
  IndexAppend(head, store);
}

}  // namespace

void IndexUpsert(uint8_t* head, const VarStore* store) { Upsert(head, store, false); }

void IndexRemove(NameIndexEntry* entry) {
  NameIndex* x = gStore.Index;
  if (x == nullptr || entry == nullptr || entry->Bucket >= kNameIndexBuckets) return;
  NameIndexBucket& b = x->Buckets[entry->Bucket];
  Unlink(b.Head, b.Tail, entry);
  if (b.Count != 0) --b.Count;
  LinkTail(x->FreeHead, x->FreeTail, entry);
  ++x->FreeCount;
}

NameIndexEntry* IndexLookup(const Char16* name, const Guid* guid, uint64_t* nameSize,
                            VarStore** store, bool* mustScan) {
  NameIndex* x = gStore.Index;
  if (mustScan != nullptr) *mustScan = x == nullptr;
  if (x == nullptr || name == nullptr || guid == nullptr) return nullptr;
  NameIndexBucket& b = x->Buckets[NameIndexBucketOf(name[0])];
  bool stale = false;
  uint64_t visited = 0;
  // A name and GUID held by a non-volatile and by a volatile store are two
  // entries (SameVariable keeps them apart). The store walk answers with the
  // earlier store of the chain, so the index must too: a match outside store
  // 0 keeps looking for one in an earlier store.
  NameIndexEntry* best = nullptr;
  VarStore* bestStore = nullptr;
  uint64_t bestNameSize = 0;
  uint64_t length = kNoLength;  // measured once, at the first full compare
  for (NameIndexEntry* e = b.Head; e != nullptr; e = e->Next) {
    ++visited;
    if (!PrefixMatches(e, name)) continue;
    VarStore* s = EntryStore(e);
    RecordView v;
    if (s == nullptr || !ViewValidRecord(e->Record, s, &v)) {
      stale = true;
      continue;
    }
    if (best != nullptr && e->StoreIndex >= best->StoreIndex) continue;
    if (length == kNoLength) length = NameLength(name);
    uint64_t ns = 0;
    if (length == kMaxRecordSize || !ViewMatchesLength(v, name, length, guid, &ns, s)) continue;
    best = e;
    bestStore = s;
    bestNameSize = ns;
    if (e->StoreIndex == 0) break;
  }
  if (best != nullptr) {
    if (nameSize != nullptr) *nameSize = bestNameSize;
    if (store != nullptr) *store = bestStore;
    uint8_t* latest = best->Latest != nullptr ? LatestInstance(best->Latest, bestStore) : nullptr;
    best->Latest = latest != nullptr ? latest : LatestInstance(best->Record, bestStore);
    return best;
  }
  if (mustScan != nullptr) *mustScan = stale || visited < b.Count;
  return nullptr;
}

namespace {

// The entry of (name, guid) that points into the store with this index.
NameIndexEntry* EntryInStore(const Char16* name, const Guid* guid, uint32_t storeIndex) {
  NameIndex* x = gStore.Index;
  if (x == nullptr || name == nullptr || guid == nullptr) return nullptr;
  for (NameIndexEntry* e = x->Buckets[NameIndexBucketOf(name[0])].Head; e != nullptr; e = e->Next) {
    if (e->StoreIndex != storeIndex || !PrefixMatches(e, name)) continue;
    VarStore* s = EntryStore(e);
    if (s != nullptr && IsValidRecord(e->Record, s) && RecordMatches(e->Record, name, guid, nullptr, s)) return e;
  }
  return nullptr;
}

}  // namespace

void IndexForget(const Char16* name, const Guid* guid, const VarStore* store) {
  if (gStore.Index == nullptr || store == nullptr) return;
  // The entry of the store the variable was deleted from: when the same name
  // lives in a non-volatile and a volatile store, the lookup would answer
  // with the other one.
  int32_t storeIndex = StoreIndexOf(store);
  NameIndexEntry* e = nullptr;
  if (storeIndex >= 0) {
    e = EntryInStore(name, guid, static_cast<uint32_t>(storeIndex));
  } else {
    uint64_t nameSize = 0;
    VarStore* found = nullptr;
    bool mustScan = false;
    e = IndexLookup(name, guid, &nameSize, &found, &mustScan);
  }
  if (e == nullptr) return;
  if (store->Flags & VAR_STORE_NON_VOLATILE) {
    // The default value shows through again.
    StoreTable& t = gStore.Table;
    for (uint32_t i = 0; i < t.StoreCount && i < kMaxStores; ++i) {
      VarStore* s = &t.Stores[i];
      if (s == store) continue;
      uint8_t want = VAR_STORE_NON_VOLATILE | VAR_STORE_READ_ONLY;
      if ((s->Flags & want) != want) continue;
      uint64_t ns = 0;
      uint8_t* h = FindVariableInStore(name, guid, &ns, s);
      if (h != nullptr) {
        e->Record = h;
        e->Latest = nullptr;
        e->StoreIndex = i;
        return;
      }
    }
  }
  IndexRemove(e);
}

void RebuildNameIndex() {
  NameIndex* x = gStore.Index;
  if (x == nullptr) return;
  for (uint32_t i = 0; i < kNameIndexBuckets; ++i) x->Buckets[i] = NameIndexBucket{0, nullptr, nullptr};
  x->FreeCount = 0;
  x->FreeHead = x->FreeTail = nullptr;
  x->PoolUsed = 0;
  StoreTable& t = gStore.Table;
  uint32_t count = t.StoreCount < kMaxStores ? t.StoreCount : kMaxStores;
  // Later stores first, so every entry ends on the first store holding it.
  // Within a store the first live head of a variable is kept: only a foreign
  // or hostile image holds two, and the store walk (lookups after the index
  // is dropped, compaction) answers with the first, so the index must too.
  for (uint32_t i = count; i-- > 0;) {
    VarStore* s = &t.Stores[i];
    for (uint8_t* h = FirstVariable(s); h != nullptr; h = NextVariable(h, s)) Upsert(h, s, true);
  }
}

}  // namespace nvram
