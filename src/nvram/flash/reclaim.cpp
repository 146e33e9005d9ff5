#include "nvram/flash/reclaim.h"
#include "nvram/store/store_internal.h"

#include "text/format.h"

namespace nvram {

using namespace uefi;  // status codes

namespace {

using uefi::IsError;

using detail::Addr;

constexpr Guid kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr Char16 kBootOrderName[] = u"BootOrder";
constexpr uint64_t kBootOrderBufferSize = 100;

// The pair a follow-up step works on.
const VarStore* gCopySource = nullptr;
VarStore* gCopyDestination = nullptr;

Status PairRead(const Char16* name, const Guid* guid, uint32_t* attributes, uint64_t* dataSize,
                void* data) {
  if (gCopySource == nullptr || gCopyDestination == nullptr) return EFI_UNSUPPORTED;
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  return GetVariableInStore(name, guid, attributes, dataSize, data, gCopySource, nullptr);
}

Status PairCopy(const Char16* name, const Guid* guid) {
  if (gCopySource == nullptr || gCopyDestination == nullptr) return EFI_UNSUPPORTED;
  return CopyVariable(name, guid, gCopySource, gCopyDestination);
}

Status RunFollowUp(const VarStore* source, VarStore* destination, const FollowUpStep* list) {
  gCopySource = source;
  gCopyDestination = destination;
  Status r = EFI_SUCCESS;
  for (const FollowUpStep* step = list; *step != nullptr; ++step) {
    r = (*step)(PairRead, PairCopy);
    if (IsError(r)) break;
  }
  gCopySource = nullptr;
  gCopyDestination = nullptr;
  return r;
}

// ---------------------------------------------------------------------------
// Index of the walk
//
// Looking each variable up by name, in the source and in the growing
// destination, makes a compaction quadratic in the number of variables. When
// the destination starts without any record, the walk can answer both
// lookups from what it has already seen: the first head of each (name, GUID)
// in the source is the one a lookup by name finds, and the destination holds
// a variable exactly when the walk has copied it. The index keeps one entry
// per (name, GUID) in the part of the name buffer's slot that the longest
// name leaves free. Whenever that cannot be shown to give what the lookups
// by name give (no room, a destination that is not empty, a write that did
// not end as one findable head at the old Free), the walk falls back to
// them, so the copy is the same either way.

struct IndexEntry {
  uint32_t Head;  // offset of the first head in the source + 1 (0: empty) | kCopied
  uint32_t Hash;
};
constexpr uint32_t kCopied = 0x80000000u;
constexpr uint32_t kHeadMask = 0x7FFFFFFFu;

struct WalkIndex {
  IndexEntry* Entries;  // null: no index, every variable is looked up by name
  uint32_t Capacity;
  uint64_t NameCapacity;  // bytes the name buffer offers RecordNameCopy
};

bool gLastWalkIndexed = false;

uint32_t KeyHash(const Char16* name, const Guid* guid) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (const Char16* c = name; *c != 0; ++c) {
    h = (h ^ static_cast<uint8_t>(*c)) * 16777619u;
    h = (h ^ static_cast<uint8_t>(*c >> 8)) * 16777619u;
  }
  const uint8_t* g = reinterpret_cast<const uint8_t*>(guid);
  for (uint32_t i = 0; i < sizeof(Guid); ++i) h = (h ^ g[i]) * 16777619u;
  return h;
}

// Room for the index behind the longest name of the source, when the source
// is small enough for 31-bit offsets and the destination holds no record:
// nothing in it can then answer a lookup but what the walk writes.
bool SetUpIndex(const VarStore* source, const VarStore* destination, uint8_t* slot, WalkIndex* index) {
  index->Entries = nullptr;
  index->NameCapacity = source->Size;
  if (source->Base == nullptr || source->Size > kHeadMask - 1) return false;
  if (destination->Free != destination->First || FirstVariable(destination) != nullptr) return false;
  uint64_t heads = 0;
  uint64_t longest = 0;
  for (uint8_t* h = FirstVariable(source); h != nullptr; h = NextVariable(h, source)) {
    ++heads;
    RecordName n;
    if (!RecordNameLocate(h, source, &n)) continue;
    uint64_t need = n.Ascii ? 2 * n.Size : n.Size;
    if (need > longest) longest = need;
  }
  // A name the by-name walk could not copy must not be copied here either.
  if (longest > source->Size) return false;
  uint64_t slotSize = ScratchSlotSize(gFlash.Scratch);
  uintptr_t start = (Addr(slot) + longest + 7) & ~static_cast<uintptr_t>(7);
  uintptr_t end = Addr(slot) + slotSize;
  if (start >= end) return false;
  uint64_t room = (end - start) / sizeof(IndexEntry);
  uint64_t want = 16;
  while (want < 2 * heads) want *= 2;
  uint64_t capacity = want < room ? want : room;
  if (capacity < heads + heads / 4 + 1 || capacity > 0xFFFFFFFFu) return false;
  index->Entries = reinterpret_cast<IndexEntry*>(start);
  index->Capacity = static_cast<uint32_t>(capacity);
  index->NameCapacity = longest;
  uefi::ZeroMem(index->Entries, capacity * sizeof(IndexEntry));
  return true;
}

// The entry of (name, GUID): the one of an earlier head that matches, else a
// new one for head. Null when the table is full.
IndexEntry* IndexLookup(const WalkIndex* index, const VarStore* source, const uint8_t* head,
                        const Char16* name, const Guid* guid) {
  uint32_t hash = KeyHash(name, guid);
  uint32_t i = static_cast<uint32_t>((static_cast<uint64_t>(hash) * index->Capacity) >> 32);
  for (uint32_t probes = 0; probes < index->Capacity; ++probes) {
    IndexEntry* e = &index->Entries[i];
    if (e->Head == 0) {
      e->Head = static_cast<uint32_t>(Addr(head) - Addr(source->Base)) + 1;
      e->Hash = hash;
      return e;
    }
    uint64_t nameSize = 0;
    if (e->Hash == hash &&
        RecordMatches(source->Base + (e->Head & kHeadMask) - 1, name, guid, &nameSize, source)) {
      return e;
    }
    if (++i == index->Capacity) i = 0;
  }
  return nullptr;
}

// The record written at `at` is the destination's only record of (name,
// GUID), found and read by a lookup by name: a live head that ends at Free
// behind records that all were written the same way.
bool WrittenAsFindableHead(const uint8_t* at, const Char16* name, const Guid* guid,
                           const VarStore* destination) {
  if (!IsValidRecord(at, destination)) return false;
  uint8_t flags = RecordFlags(at);
  if ((flags & RECORD_VALID) == 0 || (flags & RECORD_DATA_ONLY) != 0) return false;
  if (destination->Free != at + RecordSize(at)) return false;
  uint64_t nameSize = 0;
  if (!RecordMatches(at, name, guid, &nameSize, destination)) return false;
  uint64_t dataSize = 0;
  return RecordData(at, nameSize, &dataSize, destination) != nullptr;
}

// CopyVariable of one head through the index: the same reads and the same
// record as the lookups by name would give. *keep turns FALSE when the
// index can no longer stand in for them.
Status CopyIndexed(IndexEntry* e, const Char16* name, const Guid* guid, const VarStore* source,
                   VarStore* destination, bool* keep) {
  if (e->Head & kCopied) return EFI_ALREADY_STARTED;
  uint8_t* head = source->Base + (e->Head & kHeadMask) - 1;
  uint64_t nameSize = 0;
  if (!RecordMatches(head, name, guid, &nameSize, source)) {
    *keep = false;
    return CopyVariable(name, guid, source, destination);
  }
  uint8_t* data = AcquireScratch(source->Size);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  uint32_t attributes = 0;
  uint64_t size = source->Size;
  Status s = ReadRecordData(head, nameSize, &attributes, &size, data, source);
  if (IsError(s)) {
    ReleaseScratch(data);
    return s;
  }
  AuthInfo auth;
  ReadAuthInfo(head, source, &auth);
  bool authenticated = (RecordFlags(head) & RECORD_AUTHENTICATED) != 0;
  uint8_t* at = destination->Free;
  s = CreateVariableRecord(name, guid, attributes, size, data, destination, head,
                           authenticated ? &auth : nullptr, nullptr, 0);
  ReleaseScratch(data);
  if (s == EFI_SUCCESS && WrittenAsFindableHead(at, name, guid, destination)) {
    e->Head |= kCopied;
  } else {
    *keep = false;
  }
  return s;
}

// The walk of CopyVariables: every live head of the source, in the store's
// physical order.
Status CopyWalk(const VarStore* source, VarStore* destination, const VariablePredicate* filter,
                const void* filterContext, const FollowUpStep* followUp, bool bestEffort,
                bool indexed) {
  uint8_t* slot = AcquireScratch(source->Size);
  if (slot == nullptr) return EFI_OUT_OF_RESOURCES;
  Char16* name = reinterpret_cast<Char16*>(slot);
  WalkIndex index{nullptr, 0, source->Size};
  bool useIndex = indexed && SetUpIndex(source, destination, slot, &index);
  gLastWalkIndexed = useIndex;
  Status first = EFI_SUCCESS;
  for (uint8_t* head = FirstVariable(source); head != nullptr; head = NextVariable(head, source)) {
    uint64_t nameSize = index.NameCapacity;
    if (IsError(RecordNameCopy(head, source, name, &nameSize))) continue;
    const Guid* stored = RecordGuid(head, source);
    if (stored == nullptr) continue;
    Guid guid;
    uefi::CopyMem(&guid, stored, sizeof(guid));
    // Every head takes its entry before the filter is asked, so an entry
    // always names the first head of its variable.
    IndexEntry* entry = useIndex ? IndexLookup(&index, source, head, name, &guid) : nullptr;
    if (useIndex && entry == nullptr) useIndex = false;
    if (filter != nullptr && !PredicateListAccepts(filter, filterContext, name, &guid)) continue;
    Status s;
    if (useIndex) {
      s = CopyIndexed(entry, name, &guid, source, destination, &useIndex);
    } else {
      s = CopyVariable(name, &guid, source, destination);
    }
    if (s == EFI_NOT_FOUND || s == EFI_ALREADY_STARTED || !IsError(s)) continue;
    if (!bestEffort) {
      gLastWalkIndexed = gLastWalkIndexed && useIndex;
      ReleaseScratch(slot);
      return s;
    }
    if (!IsError(first)) first = s;
  }
  gLastWalkIndexed = gLastWalkIndexed && useIndex;
  Status r = first;
  if (!IsError(r) && followUp != nullptr) r = RunFollowUp(source, destination, followUp);
  ReleaseScratch(slot);
  return r;
}

bool NamesEqual(const Char16* a, const Char16* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

struct ListedVariable {
  const Char16* Name;  // u"*" matches every name under the GUID
  Guid Vendor;
};

constexpr ListedVariable kProtectedVariableList[] = {
    {u"KEK", kGlobalVariableGuid},
    {u"PK", kGlobalVariableGuid},
    {u"*", {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}}},
    {u"SecureBootSetup", {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}}},
    {u"*", {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}}},
    {u"ConIn", kGlobalVariableGuid},
    {u"ConOut", kGlobalVariableGuid},
    {u"MemoryOverwriteRequestControl",
     {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}}},
    {u"MemoryOverwriteRequestControlLock",
     {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}}},
    {u"*", {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}}},
    {u"TlsCaCertificate", {0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}}},
    {u"DeploymentModeNv", {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}}},
    {u"VendorKeysNv", {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}}},
    {u"TolvSecureVerifyKey",
     {0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}}},
    {u"SaveKORVELSetup", {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}}},
};

constexpr Guid k77FAGuid = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

constexpr ListedVariable kPreMemoryVariableList[] = {
    {u"*", {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}}},
};

template <size_t N>
bool ListMatches(const ListedVariable (&list)[N], const Char16* name, const Guid* guid) {
  if (name == nullptr || guid == nullptr) return false;
  for (const ListedVariable& e : list) {
    if (!detail::GuidBytesEqual(&e.Vendor, guid)) continue;
    if ((e.Name[0] == u'*' && e.Name[1] == 0) || NamesEqual(e.Name, name)) return true;
  }
  return false;
}

// Records and GUID table of the copy lie inside its image, and fit below the
// store's table once placed at the store's first record.
bool CopyGeometryFits(const VarStore* store, const VarStore* copy) {
  if (copy == nullptr || copy->Base == nullptr || copy->Size < kGuidEntrySize) return false;
  uintptr_t base = Addr(copy->Base);
  uintptr_t end = base + copy->Size;
  if (end < base) return false;
  uintptr_t first = Addr(copy->First);
  uintptr_t free = Addr(copy->Free);
  if (first < base || first > free || free > end) return false;
  if (copy->GuidCount < 0 || copy->GuidCount > static_cast<int16_t>(kMaxGuidEntries)) return false;
  uint64_t table = static_cast<uint64_t>(kGuidEntrySize) * static_cast<uint64_t>(copy->GuidCount);
  if (Addr(copy->GuidTop) != end - kGuidEntrySize) return false;
  if (end - free < table) return false;
  if (first != free && !IsValidRecord(copy->First, copy)) return false;
  uint64_t records = free - first;
  if (store->Size < store->HeaderLength) return false;
  uint64_t room = store->Size - store->HeaderLength;
  return records <= room && table <= room - records;
}

// Brings the descriptor in line with its image after a failed rewrite (the
// flash ops re-read the image from the area that holds the store).
void ReloadDescriptor(VarStore* store) {
  ResetStore(store);
  ScanStore(store);
}

}  // namespace

// ---------------------------------------------------------------------------
// Predicates and lists

bool InProtectedList(const void*, const Char16* name, const Guid* guid) {
  return ListMatches(kProtectedVariableList, name, guid);
}

bool InProtectedListNot77FA(const void*, const Char16* name, const Guid* guid) {
  return guid != nullptr && !detail::GuidBytesEqual(guid, &k77FAGuid) &&
         ListMatches(kProtectedVariableList, name, guid);
}

bool IsPreMemoryVariable(const void*, const Char16* name, const Guid* guid) {
  return ListMatches(kPreMemoryVariableList, name, guid);
}

bool IsDefaultsVariable(const Char16* name, const Guid* guid) {
  if (name == nullptr || guid == nullptr || !detail::GuidBytesEqual(guid, &kDefaultsGuid)) return false;
  return NamesEqual(name, kStdDefaultsName) || NamesEqual(name, kMfgDefaultsName);
}

bool IsDefaultsRelated(const void*, const Char16* name, const Guid* guid) {
  if (IsDefaultsVariable(name, guid)) return true;
  if (name == nullptr || guid == nullptr) return false;
  const StoreTable& t = gStore.Table;
  for (uint32_t i = 0; i < t.StoreCount && i < kMaxStores; ++i) {
    const VarStore* s = &t.Stores[i];
    if ((s->Flags & VAR_STORE_READ_ONLY) == 0) continue;
    uint64_t nameSize = 0;
    if (FindVariableInStore(name, guid, &nameSize, s) != nullptr) return true;
  }
  return false;
}

bool PredicateListAccepts(const VariablePredicate* list, const void* context, const Char16* name,
                          const Guid* guid) {
  if (list == nullptr) return true;
  for (const VariablePredicate* p = list; *p != nullptr; ++p) {
    if ((*p)(context, name, guid)) return true;
  }
  return false;
}

const VariablePredicate ProtectedVariablePredicates[] = {InProtectedListNot77FA,
                                                         IsPreMemoryVariable, IsDefaultsRelated,
                                                         nullptr};
const VariablePredicate PreservedVariablePredicates[] = {InProtectedList, nullptr};
const FollowUpStep BootOptionCarrierList[] = {BootOptionCarrier, nullptr};

const VarStore* CurrentCopySource() { return gCopySource; }
VarStore* CurrentCopyDestination() { return gCopyDestination; }

Status BootOptionCarrier(CopyPairRead read, CopyPairCopy copy) {
  uint8_t order[kBootOrderBufferSize];
  uint64_t size = sizeof(order);
  if (IsError(read(kBootOrderName, &kGlobalVariableGuid, nullptr, &size, order))) return EFI_SUCCESS;
  Status s = copy(kBootOrderName, &kGlobalVariableGuid);
  if (IsError(s) && s != EFI_ALREADY_STARTED) return s;
  for (uint64_t i = 0; i + 2 <= size; i += 2) {
    Char16 option[9];
    uint32_t number = ReadLe16(order + i);
    if (FormatWideString(option, sizeof(option), u"Boot%04X", number) != 8) {
      return EFI_OUT_OF_RESOURCES;
    }
    s = copy(option, &kGlobalVariableGuid);
    if (IsError(s) && s != EFI_NOT_FOUND && s != EFI_ALREADY_STARTED) return s;
  }
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// Store rebuilding

Status NewMemoryStore(VarStore* store, uint64_t size, uint32_t headerLength, uint8_t flags) {
  if (store == nullptr) return EFI_INVALID_PARAMETER;
  uint8_t* slot = AcquireScratch(size);
  if (slot == nullptr) return EFI_OUT_OF_RESOURCES;
  *store = VarStore{};
  store->Base = slot;
  store->Size = size;
  uefi::SetMem(slot, size, 0xFF);
  store->Flags = flags;
  store->Ops = &gMemoryStoreOps;
  store->HeaderLength = headerLength;
  ResetStore(store);
  return EFI_SUCCESS;
}

Status CopyVariable(const Char16* name, const Guid* guid, const VarStore* source,
                    VarStore* destination) {
  if (name == nullptr) return EFI_INVALID_PARAMETER;
  if (guid == nullptr || source == nullptr || destination == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t probe = 0;
  Status p = GetVariableInStore(name, guid, nullptr, &probe, nullptr, destination, nullptr);
  // A zero-sized value answers EFI_SUCCESS to the probe: present as well.
  if (p == EFI_BUFFER_TOO_SMALL || p == EFI_SUCCESS) return EFI_ALREADY_STARTED;
  uint8_t* data = AcquireScratch(source->Size);
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  uint32_t attributes = 0;
  uint64_t size = source->Size;
  uint8_t* head = nullptr;
  Status s = GetVariableInStore(name, guid, &attributes, &size, data, source, &head);
  if (IsError(s)) {
    ReleaseScratch(data);
    return s;
  }
  AuthInfo auth;
  ReadAuthInfo(head, source, &auth);
  bool authenticated = (RecordFlags(head) & RECORD_AUTHENTICATED) != 0;
  s = CreateVariableRecord(name, guid, attributes, size, data, destination, head,
                           authenticated ? &auth : nullptr, nullptr, 0);
  ReleaseScratch(data);
  return s;
}

Status CopyVariables(const VarStore* source, VarStore* destination,
                     const VariablePredicate* filter, const void* filterContext,
                     const FollowUpStep* followUp) {
  if (source == nullptr || destination == nullptr) return EFI_INVALID_PARAMETER;
  return CopyWalk(source, destination, filter, filterContext, followUp, false, true);
}

Status CopyVariablesBestEffort(const VarStore* source, VarStore* destination,
                               const VariablePredicate* filter, const void* filterContext,
                               const FollowUpStep* followUp) {
  if (source == nullptr || destination == nullptr) return EFI_INVALID_PARAMETER;
  return CopyWalk(source, destination, filter, filterContext, followUp, true, true);
}

namespace {

Status BuildCopy(const VarStore* source, const VariablePredicate* filter, const void* filterContext,
                 const FollowUpStep* followUp, VarStore* copy, bool indexed) {
  if (source == nullptr || copy == nullptr) return EFI_INVALID_PARAMETER;
  Status s = NewMemoryStore(copy, source->Size, source->HeaderLength, source->Flags);
  if (IsError(s)) return s;
  s = CopyWalk(source, copy, filter, filterContext, followUp, false, indexed);
  if (IsError(s)) {
    ReleaseScratch(copy->Base);
    copy->Base = nullptr;
  }
  return s;
}

}  // namespace

Status BuildCompactedCopy(const VarStore* source, const VariablePredicate* filter,
                          const void* filterContext, const FollowUpStep* followUp, VarStore* copy) {
  return BuildCopy(source, filter, filterContext, followUp, copy, true);
}

Status BuildCompactedCopyByName(const VarStore* source, const VariablePredicate* filter,
                                const void* filterContext, const FollowUpStep* followUp,
                                VarStore* copy) {
  return BuildCopy(source, filter, filterContext, followUp, copy, false);
}

bool LastCopyWalkIndexed() { return gLastWalkIndexed; }

namespace {

Status CommitPrepared(VarStore* store, const VarStore* copy) {
  StoreOps* ops = store->Ops;
  Status r = EFI_SUCCESS;
  if (ops->PrepareRewrite != nullptr) {
    r = ops->PrepareRewrite(ops, store->Base, store->Size);
    if (IsError(r)) {
      // The flash ops read the image back from the area that holds the
      // store; nothing moved unless the only area was hit.
      ReloadDescriptor(store);
      if (store == gStore.Table.NvStore) ReopenDefaultsStores();
      RebuildNameIndex();
      return r;
    }
    ResetStore(store);
  }
  if (r == STORE_REFILL_REQUIRED || ops->PrepareRewrite == nullptr) {
    // One area emptied in place: every variable that can be written back is,
    // even when another one fails.
    r = CopyVariablesBestEffort(copy, store, nullptr, nullptr, nullptr);
  } else {
    bool ok = ops->BeginWrite(ops, store->Base, store->Size);
    if (ok) {
      uint64_t n = Addr(copy->Free) - Addr(copy->First);
      ok = ops->Write(ops, store->First, n, copy->First);
      if (ok) {
        store->Free = store->First + n;
        store->GuidCount = copy->GuidCount;
        uint64_t table = static_cast<uint64_t>(kGuidEntrySize) * static_cast<uint64_t>(copy->GuidCount);
        const uint8_t* from = copy->GuidTop + kGuidEntrySize - table;
        uint8_t* to = store->GuidTop + kGuidEntrySize - table;
        ok = ops->Write(ops, to, table, from);
      }
    }
    ops->EndWrite(ops, store->Base, store->Size);
    r = ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }
  if (ops->FinishRewrite != nullptr) {
    Status f = ops->FinishRewrite(ops, IsError(r), store->Base);
    if (!IsError(r) && IsError(f)) {
      ops->FinishRewrite(ops, true, store->Base);
      r = f;
    } else if (!IsError(r)) {
      r = f;
    }
  }
  if (IsError(r)) {
    // A spare area is the store again and the image was read back from it;
    // a single area keeps what the refill managed to write. Either way the
    // records may have moved under the defaults views and the name index.
    ReloadDescriptor(store);
  }
  // The image holds the copy's links now, whatever they are.
  ForgetLinkCheck(store);
  gStore.Table.EnumStoreIndex = 0;
  if (store == gStore.Table.NvStore) ReopenDefaultsStores();
  RebuildNameIndex();
  return r;
}

}  // namespace

Status CommitStoreImage(VarStore* store, const VarStore* copy) {
  if (store == nullptr || store->Ops == nullptr) return EFI_UNSUPPORTED;
  if (!CopyGeometryFits(store, copy)) return EFI_INVALID_PARAMETER;
  bool noted = store == gStore.Table.NvStore && NoteDefaultsViews();
  Status r = CommitPrepared(store, copy);
  if (noted) DropDefaultsViewNote();
  return r;
}


bool StoreTailIsClean(const VarStore* store) {
  if (store == nullptr || store->Base == nullptr) return false;
  uintptr_t base = Addr(store->Base);
  uintptr_t end = base + store->Size;
  uintptr_t free = Addr(store->Free);
  if (free < base || free > end) return false;
  if (store->LastRecordSize != 0) {
    if (free - base < store->LastRecordSize) return false;
    if (!IsValidRecord(store->Free - store->LastRecordSize, store)) return false;
  }
  if (end - free < 6) return false;
  if (ReadLe32(store->Free) != 0xFFFFFFFF || ReadLe16(store->Free + 4) != 0xFFFF) return false;
  uint64_t slot = 0;
  if (!NextGuidSlotOffset(store, &slot)) return false;
  if (ReadLe32(store->Base + slot) != 0xFFFFFFFF) return false;
  // A torn link makes the store unfit for writes at Free until a compaction
  // has dropped it.
  return StoreHasNoTornLink(store);
}

namespace {

bool HasSpareArea(const StoreOps* ops) {
  return IsFlashStoreOps(ops) && static_cast<const FlashStoreOps*>(ops)->spareArea != 0;
}

// Carries the preserved variables and the boot options of the old image into
// a store just adopted from outside, as one rewrite into the spare area: a
// power loss then leaves the adopted store either without anything carried
// or with all of it, never with a part. The carry is first made in the
// image only (memory writes), then the image is committed whole.
Status CarryIntoAdoptedStore(VarStore* store, const VarStore* old) {
  VarStore inImage = *store;
  inImage.Ops = &gMemoryStoreOps;
  Status c = CopyVariables(old, &inImage, PreservedVariablePredicates, nullptr,
                           BootOptionCarrierList);
  if (IsError(c)) return c;
  if (inImage.Free == store->Free && inImage.GuidCount == store->GuidCount) return EFI_SUCCESS;
  VarStore copy;
  c = NewMemoryStore(&copy, store->Size, store->HeaderLength, store->Flags);
  if (IsError(c)) return c;
  uefi::CopyMem(copy.Base, store->Base, store->Size);
  ReloadDescriptor(&copy);
  c = CommitStoreImage(store, &copy);
  ReleaseScratch(copy.Base);
  return c;
}

Status Recover(VarStore* store, Status v) {
  StoreOps* ops = store->Ops;
  bool changedOutside = v == EFI_MEDIA_CHANGED;
  VarStore old;
  Status s = NewMemoryStore(&old, store->Size, store->HeaderLength, store->Flags);
  if (IsError(s)) return s;
  uefi::CopyMem(old.Base, store->Base, store->Size);
  ResetStore(&old);
  ScanStore(&old);
  uint32_t oldHeaderLength = store->HeaderLength;
  Status r = ops->Load(ops, store->Base, store->Size, false, &store->HeaderLength);
  if (IsError(r)) {
    // The old image stays the store's view. It is the only copy of what
    // memory would carry (an adoption whose state byte failed leaves the
    // outside store in flash, and re-read, the image would agree with it:
    // the next verify would pass and the carry never run). Kept, it
    // differs from the flash, so the next verify retries the recovery.
    uefi::CopyMem(store->Base, old.Base, store->Size);
    ReleaseScratch(old.Base);
    store->HeaderLength = oldHeaderLength;
    ReloadDescriptor(store);
    if (store == gStore.Table.NvStore) ReopenDefaultsStores();
    RebuildNameIndex();
    return r;
  }
  ReloadDescriptor(store);
  bool filtered = changedOutside && r != STORE_FORMATTED;
  Status c;
  if (filtered && HasSpareArea(ops)) {
    c = CarryIntoAdoptedStore(store, &old);
  } else if (filtered) {
    c = CopyVariables(&old, store, PreservedVariablePredicates, nullptr, BootOptionCarrierList);
  } else {
    c = CopyVariables(&old, store, nullptr, nullptr, nullptr);
  }
  if (IsError(c)) c = CommitStoreImage(store, &old);
  ReleaseScratch(old.Base);
  if (IsError(c)) return c;
  gStore.Table.EnumStoreIndex = 0;
  if (store == gStore.Table.NvStore) ReopenDefaultsStores();
  RebuildNameIndex();
  return filtered ? STORE_ADOPTED : STORE_FORMATTED;
}

}  // namespace

Status VerifyAndRecoverStore(VarStore* store) {
  if (store == nullptr || store->Ops == nullptr) return EFI_UNSUPPORTED;
  Status v = store->Ops->Verify(store->Ops, store->Base);
  if (!IsError(v)) return EFI_SUCCESS;
  bool noted = store == gStore.Table.NvStore && NoteDefaultsViews();
  Status r = Recover(store, v);
  if (noted) DropDefaultsViewNote();
  return r;
}

}  // namespace nvram
