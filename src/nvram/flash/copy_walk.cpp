// Copying live variables between stores: one variable, or a walk over every
// live head of a source with an optional filter and follow-up steps, and
// the compacted copies built that way in scratch memory. The walk keeps a
// hash index of the heads it has seen so that a compaction stays linear.
#include "nvram/flash/reclaim.h"
#include "nvram/store/store_internal.h"

namespace nvram {

using namespace uefi;  // status codes

namespace {

using uefi::IsError;
using detail::Addr;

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
IndexEntry* WalkEntryOf(const WalkIndex* index, const VarStore* source, const uint8_t* head,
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

// The newest value of a head of source, read into data (a slot of the
// source's size), written into destination as one head record with the
// head's attributes, name form and authentication fields. *written: the
// read succeeded and the write was tried.
Status WriteCopyOfHead(const uint8_t* head, uint64_t nameSize, const Char16* name, const Guid* guid,
                       const VarStore* source, VarStore* destination, uint8_t* data, bool* written) {
  *written = false;
  uint32_t attributes = 0;
  uint64_t size = source->Size;
  Status s = ReadRecordData(head, nameSize, &attributes, &size, data, source);
  if (IsError(s)) return s;
  *written = true;
  AuthInfo auth;
  ReadAuthInfo(head, source, &auth);
  bool authenticated = (RecordFlags(head) & RECORD_AUTHENTICATED) != 0;
  return CreateVariableRecord(name, guid, attributes, size, data, destination, head,
                              authenticated ? &auth : nullptr, nullptr, 0);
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
  uint8_t* at = destination->Free;
  bool written = false;
  Status s = WriteCopyOfHead(head, nameSize, name, guid, source, destination, data, &written);
  ReleaseScratch(data);
  if (!written) return s;  // nothing changed: the index still stands in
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
                const void* filterContext, const FollowUpStep* followUp, bool bestEffort) {
  uint8_t* slot = AcquireScratch(source->Size);
  if (slot == nullptr) return EFI_OUT_OF_RESOURCES;
  Char16* name = reinterpret_cast<Char16*>(slot);
  WalkIndex index{nullptr, 0, source->Size};
  bool useIndex = SetUpIndex(source, destination, slot, &index);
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
    IndexEntry* entry = useIndex ? WalkEntryOf(&index, source, head, name, &guid) : nullptr;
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

}  // namespace

const VarStore* CurrentCopySource() { return gCopySource; }
VarStore* CurrentCopyDestination() { return gCopyDestination; }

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
  uint64_t nameSize = 0;
  const uint8_t* head = FindVariableInStore(name, guid, &nameSize, source);
  bool written = false;
  Status s = head == nullptr ? EFI_NOT_FOUND
                             : WriteCopyOfHead(head, nameSize, name, guid, source, destination, data,
                                               &written);
  ReleaseScratch(data);
  return s;
}

Status CopyVariables(const VarStore* source, VarStore* destination,
                     const VariablePredicate* filter, const void* filterContext,
                     const FollowUpStep* followUp) {
  if (source == nullptr || destination == nullptr) return EFI_INVALID_PARAMETER;
  return CopyWalk(source, destination, filter, filterContext, followUp, false);
}

Status CopyVariablesBestEffort(const VarStore* source, VarStore* destination,
                               const VariablePredicate* filter, const void* filterContext,
                               const FollowUpStep* followUp) {
  if (source == nullptr || destination == nullptr) return EFI_INVALID_PARAMETER;
  return CopyWalk(source, destination, filter, filterContext, followUp, true);
}

Status BuildCompactedCopy(const VarStore* source, const VariablePredicate* filter,
                          const void* filterContext, const FollowUpStep* followUp, VarStore* copy) {
  if (source == nullptr || copy == nullptr) return EFI_INVALID_PARAMETER;
  Status s = NewMemoryStore(copy, source->Size, source->HeaderLength, source->Flags);
  if (IsError(s)) return s;
  s = CopyWalk(source, copy, filter, filterContext, followUp, false);
  if (IsError(s)) {
    ReleaseScratch(copy->Base);
    copy->Base = nullptr;
  }
  return s;
}

bool LastCopyWalkIndexed() { return gLastWalkIndexed; }

}  // namespace nvram
