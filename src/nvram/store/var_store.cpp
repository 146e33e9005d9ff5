// Store descriptors: loading a descriptor from its image, the defaults views,
// the store chain and the search across it.
#include "nvram/store/var_store.h"

#include "nvram/store/name_index.h"
#include "nvram/store/store_internal.h"

namespace nvram {

using detail::Addr;
using detail::ImageEnd;
using detail::ImageStart;
using detail::Inside;
using detail::Ptr;

StoreLayerState gStore = {};

void ResetStoreLayer() {
  uefi::ZeroMem(&gStore.Table, sizeof(gStore.Table));
  gStore.Index = nullptr;
  uefi::ZeroMem(gStore.Links, sizeof(gStore.Links));
}

int32_t StoreIndexOf(const VarStore* store) {
  for (uint32_t i = 0; i < kMaxStores; ++i) {
    if (store == &gStore.Table.Stores[i]) return static_cast<int32_t>(i);
  }
  return -1;
}

bool NextGuidSlotOffset(const VarStore* store, uint64_t* offset) {
  uint64_t table = static_cast<uint64_t>(kGuidEntrySize) * (detail::GuidCountOf(store) + 1);
  if (store->Size < table) return false;
  *offset = store->Size - table;
  return true;
}

bool RecordSpaceEnd(const VarStore* store, uint64_t* end) {
  uint64_t slot = 0;
  if (!NextGuidSlotOffset(store, &slot) || slot < kHeaderSize) return false;
  *end = slot - kHeaderSize;
  return true;
}

void ForgetLinkCheck(const VarStore* store) {
  int32_t i = StoreIndexOf(store);
  if (i >= 0) gStore.Links[i] = LinkCheck{};
}

bool StoreLinksAreSound(const VarStore* store) {
  if (store == nullptr || store->First == nullptr) return true;
  const uint8_t* r = store->First;
  if (!IsValidRecord(r, store)) r = NextValidRecord(r, store);
  for (; r != nullptr; r = NextValidRecord(r, store)) {
    uint32_t next = RecordNext(r);
    if (next == kNoNext) continue;
    // Validity keeps r below Free; a link at or past Free is torn.
    if (next >= Addr(store->Free) - Addr(r)) return false;
    const uint8_t* target = r + next;
    if (!IsValidRecord(target, store) || !(RecordFlags(target) & RECORD_DATA_ONLY)) return false;
  }
  return true;
}

bool StoreHasNoTornLink(const VarStore* store) {
  if (store == nullptr) return true;
  int32_t i = StoreIndexOf(store);
  if (i < 0) return StoreLinksAreSound(store);
  LinkCheck& c = gStore.Links[i];
  // A descriptor given another image without a load is judged afresh.
  if (c.State == kLinksUnchecked || c.Base != store->Base || c.Size != store->Size) {
    c = LinkCheck{store->Base, store->Size, StoreLinksAreSound(store) ? kLinksSound : kLinkTorn};
  }
  return c.State == kLinksSound;
}

void ResetStore(VarStore* store) {
  if (store == nullptr) return;
  ForgetLinkCheck(store);
  uint8_t* start = Ptr(ImageStart(store) + store->HeaderLength);
  store->First = start;
  store->GuidCount = 0;
  store->LastRecordSize = 0;
  store->GuidTop = Ptr(ImageEnd(store) - kGuidEntrySize);
  store->Cursor = nullptr;
  // Provisional: every record up to the end counts while the store is walked.
  store->Free = Ptr(ImageEnd(store));
  uint8_t* r = FirstVariable(store);
  if (r == start) return;
  if (r != nullptr) {
    store->First = r;
    return;
  }
  // No live head. Only when no valid record at all follows (deleted heads
  // and updates still occupy space) is the store empty.
  if (!IsValidRecord(start, store) && NextValidRecord(start, store) == nullptr) store->Free = start;
}

void ScanStore(VarStore* store) {
  if (store == nullptr) return;
  ForgetLinkCheck(store);
  // Walk from the first record position, not from First: deleted heads in
  // front of the first live one still hold GUID-table indices.
  uint8_t* start = Ptr(ImageStart(store) + store->HeaderLength);
  if (Addr(store->First) < Addr(start)) start = store->First;
  uint8_t* r = IsValidRecord(start, store) ? start : NextValidRecord(start, store);
  if (r != nullptr) {
    uint8_t* last = nullptr;
    int32_t highest = -1;
    for (; r != nullptr; r = NextValidRecord(r, store)) {
      last = r;
      uint8_t flags = RecordFlags(r);
      if (!(flags & (RECORD_INLINE_GUID | RECORD_DATA_ONLY)) && RecordSize(r) > kGuidFieldOffset) {
        int32_t index = r[kGuidFieldOffset];
        if (index > highest) highest = index;
      }
    }
    store->LastRecordSize = RecordSize(last);
    store->GuidCount = static_cast<int16_t>(highest < 0 ? 1 : highest + 1);
    store->Free = last + RecordSize(last);
  }
  // GUID-table entries programmed beyond the highest index in use (a write
  // that failed after its entry) are never handed out again.
  uint32_t count = detail::GuidCountOf(store);
  while (count < kMaxGuidEntries) {
    uint64_t back = static_cast<uint64_t>(kGuidEntrySize) * (count + 1);
    if (store->Size < back) break;
    uintptr_t entry = ImageEnd(store) - back;
    if (entry < Addr(store->Free)) break;
    bool erased = true;
    for (uint32_t i = 0; i < kGuidEntrySize; ++i) erased = erased && Ptr(entry)[i] == 0xFF;
    if (erased) break;
    ++count;
  }
  if (count > detail::GuidCountOf(store)) store->GuidCount = static_cast<int16_t>(count);

  // A record being written at Free and never committed is stepped over when
  // its size was programmed and it fits below the GUID table. This also
  // holds for a torn record that is the only thing in the store.
  uint8_t* free = store->Free;
  if (!HeaderFits(free, store)) return;
  uint32_t size = RecordSize(free);
  if (size == 0xFFFF || size == 0) return;
  // The slot of the next entry stays clear, as the space rule keeps it for
  // every record written.
  uint64_t slot = 0;
  if (!NextGuidSlotOffset(store, &slot)) return;
  uintptr_t tableBottom = ImageStart(store) + slot;
  if (tableBottom < Addr(free) || tableBottom - Addr(free) < size) return;
  store->Free = free + size;
  store->LastRecordSize = static_cast<uint16_t>(store->LastRecordSize + size);
}

void LoadStore(VarStore* store) {
  ResetStore(store);
  ScanStore(store);
}

VarStore* OpenDefaultsStore(const Char16* name, const VarStore* parentStore, VarStore* view) {
  if (name == nullptr || parentStore == nullptr || view == nullptr) return nullptr;
  uint64_t nameSize = 0;
  uint8_t* head = FindVariableInStore(name, &kDefaultsGuid, &nameSize, parentStore);
  if (head == nullptr) return nullptr;
  uint64_t dataSize = 0;
  uint8_t* data = RecordData(head, nameSize, &dataSize, parentStore);
  if (data == nullptr || dataSize == 0) return nullptr;
  uefi::ZeroMem(view, sizeof(*view));
  view->Base = data;
  view->Size = dataSize;
  view->HeaderLength = 0;
  view->Ops = nullptr;
  view->Flags = kDefaultsStoreFlags;
  ResetStore(view);
  return view;
}

void RegisterStores(const VarStore* nv) {
  StoreTable& t = gStore.Table;
  t.EnumStoreIndex = 0;
  t.StoreCount = 0;
  if (nv == nullptr) return;
  // nv may be one of the table's own entries, which the views are about to
  // fill: work from a copy of the descriptor. The views point into nv's
  // image, which the copy and the table entry share.
  const VarStore source = *nv;
  auto openInto = [&](const Char16* name) {
    if (t.StoreCount >= kMaxStores) return;
    if (OpenDefaultsStore(name, &source, &t.Stores[t.StoreCount]) != nullptr) ++t.StoreCount;
  };
  auto enterNv = [&](bool hideDuplicates) {
    if (t.StoreCount >= kMaxStores) return;
    VarStore* entry = &t.Stores[t.StoreCount];
    *entry = source;
    if (hideDuplicates) entry->Flags |= VAR_STORE_HIDE_DUPLICATES;
    t.NvStore = entry;
    ++t.StoreCount;
  };
  uint32_t flags = t.StoreTableFlags;
  if (flags & STORE_TABLE_MFG_DEFAULTS) openInto(kMfgDefaultsName);
  if (flags & STORE_TABLE_STD_DEFAULTS_FIRST) {
    openInto(kStdDefaultsName);
    enterNv(true);
  } else {
    enterNv((flags & STORE_TABLE_MFG_DEFAULTS) != 0);
    openInto(kStdDefaultsName);
  }
  if (t.NvStore != nullptr) ScanStore(t.NvStore);
}

namespace {

bool IsReadOnly(const VarStore* s) { return (s->Flags & VAR_STORE_READ_ONLY) != 0; }

template <typename T>
void Put(T** out, T* value) {
  if (out != nullptr) *out = value;
}

}  // namespace

bool FindVariable(const Char16* name, const Guid* guid, uint64_t* nameSize, uint8_t** head,
                  uint8_t** newest, VarStore** store, uint8_t** writableHead,
                  uint8_t** writableNewest, VarStore** writableStore) {
  if (name == nullptr || guid == nullptr) return false;
  StoreTable& t = gStore.Table;
  uint32_t count = t.StoreCount < kMaxStores ? t.StoreCount : kMaxStores;
  bool wantWritable = writableHead != nullptr || writableNewest != nullptr || writableStore != nullptr;
  bool found = false;
  uint32_t start = 0;
  uint64_t localNameSize = 0;

  if (ActiveNameIndex() != nullptr) {
    VarStore* entryStore = nullptr;
    bool mustScan = false;
    NameIndexEntry* e = IndexLookup(name, guid, &localNameSize, &entryStore, &mustScan);
    if (e != nullptr && !(RecordFlags(e->Record) & RECORD_VALID)) {
      // A deleted head the index was not told about: trust the stores.
      e = nullptr;
      mustScan = true;
    }
    if (e != nullptr) {
      if (nameSize != nullptr) *nameSize = localNameSize;
      Put(head, e->Record);
      Put(newest, e->Latest);
      Put(store, entryStore);
      if (!wantWritable) return true;
      if (!IsReadOnly(entryStore)) {
        Put(writableHead, e->Record);
        Put(writableNewest, e->Latest);
        Put(writableStore, entryStore);
        return true;
      }
      found = true;
      start = e->StoreIndex + 1;
    } else if (!mustScan) {
      return false;
    }
  }

  // The chain's own rules from here: the first store that holds the
  // variable answers, read-only stores are no writable holder, and once the
  // variable is found only the writable holder is still looked for. Each
  // store is asked once.
  uint64_t length = 0;
  bool storable = StorableNameLength(name, &length);
  for (uint32_t i = start; storable && i < count; ++i) {
    VarStore* s = &t.Stores[i];
    if (found && IsReadOnly(s)) continue;
    StoreMatch m;
    if (!FindInStore(name, length, guid, s, &m)) continue;
    if (found) {
      Put(writableHead, m.Head.Record);
      Put(writableNewest, m.Newest);
      Put(writableStore, s);
      return true;
    }
    found = true;
    if (nameSize != nullptr) *nameSize = m.NameSize;
    Put(head, m.Head.Record);
    Put(newest, m.Newest);
    Put(store, s);
    if (!wantWritable) return true;
    if (!IsReadOnly(s)) {
      Put(writableHead, m.Head.Record);
      Put(writableNewest, m.Newest);
      Put(writableStore, s);
      return true;
    }
  }
  if (found) {
    Put(writableHead, static_cast<uint8_t*>(nullptr));
    Put(writableNewest, static_cast<uint8_t*>(nullptr));
    Put(writableStore, static_cast<VarStore*>(nullptr));
    return true;
  }
  return false;
}

}  // namespace nvram
