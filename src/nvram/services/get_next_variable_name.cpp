#include "nvram/services/services.h"
#include "text/bounded_string.h"

namespace nvram {
namespace {

bool IsRuntimeHead(uint8_t flags) { return (flags & RECORD_RUNTIME) != 0; }

// A head the enumeration can hand out, with its name and GUID located once.
struct Candidate {
  RecordView View;
  HeadName Name;
};

// A live head is handed out when it passes the runtime filter and its name
// and GUID can be read inside the store (otherwise it could not be named to
// the caller, nor found again by name). An empty stored name is passed over
// as well: to the caller an empty name means "start over", so it could never
// be stepped past, and GetVariable does not find it either.
uint8_t RequiredFlags(bool runtimeOnly) { return runtimeOnly ? RECORD_RUNTIME : 0; }

bool EmptyName(const HeadName& n) { return n.Name.Size == (n.Name.Ascii ? 1u : 2u); }

bool Visible(const RecordView& head, const VarStore* store, bool runtimeOnly, Candidate* out) {
  if ((head.Flags & RequiredFlags(runtimeOnly)) != RequiredFlags(runtimeOnly)) return false;
  if (!LocateHeadName(head, store, &out->Name) || EmptyName(out->Name)) return false;
  out->View = head;
  return true;
}

// The next head after `from` that Visible accepts.
bool NextCandidate(const RecordView& from, const VarStore* store, bool runtimeOnly, Candidate* out) {
  const RecordView* after = &from;
  while (NextNamedHead(*after, store, RequiredFlags(runtimeOnly), &out->View, &out->Name)) {
    if (!EmptyName(out->Name)) return true;
    after = &out->View;
  }
  return false;
}

bool FirstCandidate(const VarStore* store, bool runtimeOnly, Candidate* out) {
  if (!FirstNamedHead(store, RequiredFlags(runtimeOnly), &out->View, &out->Name)) return false;
  return !EmptyName(out->Name) || NextCandidate(out->View, store, runtimeOnly, out);
}

// The store's Cursor is a hint kept across requests; it is trusted only
// while it still points at a valid record inside the store's record area
// (the store may have been rewritten or re-pointed since).
bool CursorView(const VarStore* store, RecordView* view) {
  const uint8_t* cursor = store->Cursor;
  if (cursor == nullptr) return false;
  if (cursor < store->Base + store->HeaderLength || cursor >= store->Free) return false;
  return ViewValidRecord(cursor, store, view);
}

// The length of a caller's name known to be terminated.
uint64_t NameLength(const Char16* name) {
  uint64_t n = 0;
  while (name[n] != 0) ++n;
  return n;
}

// NextVariableInStore, answering with the located candidate; length is the
// name's (name[length] is its terminator).
Status NextInStore(const Char16* name, uint64_t length, const Guid* guid, VarStore* store,
                   bool runtimeOnly, Candidate* out) {
  if (guid == nullptr) return uefi::EFI_INVALID_PARAMETER;
  bool found;
  if (name[0] == 0) {
    found = FirstCandidate(store, runtimeOnly, out);
  } else {
    RecordView previous;
    uint64_t nameSize = 0;
    if (!(CursorView(store, &previous) &&
          ViewMatchesLength(previous, name, length, guid, &nameSize, store)) &&
        !FindVariableViewLength(name, length, guid, &nameSize, store, &previous)) {
      return uefi::EFI_INVALID_PARAMETER;
    }
    if (runtimeOnly && !IsRuntimeHead(previous.Flags)) return uefi::EFI_INVALID_PARAMETER;
    found = NextCandidate(previous, store, runtimeOnly, out);
  }
  if (!found) {
    store->Cursor = nullptr;
    return uefi::EFI_NOT_FOUND;
  }
  return uefi::EFI_SUCCESS;
}

// Hands a located candidate's name and GUID to the caller.
Status CopyOut(const Candidate& c, Char16* name, uint64_t* nameSize, Guid* guid, VarStore* store) {
  const RecordName& stored = c.Name.Name;
  uint64_t needed = stored.Ascii ? 2 * stored.Size : stored.Size;
  uint64_t old = *nameSize;
  *nameSize = needed;
  if (old < needed) return uefi::EFI_BUFFER_TOO_SMALL;
  CopyRecordName(stored, name);
  uefi::CopyMem(guid, c.Name.Vendor, sizeof(Guid));
  store->Cursor = c.View.Record;
  return uefi::EFI_SUCCESS;
}

// TRUE when a live head of a store before index n names the same variable.
bool ShownByEarlierStore(const Candidate& c, const VarStore* store, uint32_t n) {
  const StoreTable& table = gStore.Table;
  const uint8_t ascii = c.View.Flags & RECORD_ASCII_NAME;
  const uint8_t first = c.Name.Name.Bytes[0];
  for (uint32_t i = 0; i < n; ++i) {
    const VarStore* earlier = &table.Stores[i];
    // SameVariable never holds across stores of different volatility.
    if ((earlier->Flags & VAR_STORE_NON_VOLATILE) != (store->Flags & VAR_STORE_NON_VOLATILE)) {
      continue;
    }
    RecordView h;
    for (bool more = FirstVariableView(earlier, &h); more; more = NextVariableView(h, earlier, &h)) {
      // Cheap rejections first: the name encoding, and the first name byte
      // (the name offset lies inside the body when it is not empty).
      if ((h.Flags & RECORD_ASCII_NAME) != ascii) continue;
      uint32_t offset = (h.Flags & RECORD_INLINE_GUID) ? kNameOffsetInline : kNameOffsetIndexed;
      if (offset >= h.BodyEnd || h.Record[offset] != first) continue;
      HeadName other;
      if (LocateHeadName(h, earlier, &other) && SameHeadName(other, earlier, c.Name, store)) return true;
    }
  }
  return false;
}

// Enumeration over the whole chain, starting at the store the last step
// ended in. length is the caller's name length.
Status EnumerateStores(uint64_t* nameSize, Char16* name, uint64_t length, Guid* guid,
                       bool runtimeOnly) {
  StoreTable& table = gStore.Table;
  const Char16 saved = name[0];
  if (name[0] == 0) table.EnumStoreIndex = 0;
  uint32_t n = table.EnumStoreIndex;
  Status status = uefi::EFI_INVALID_PARAMETER;
  while (n < table.StoreCount && n < kMaxStores) {
    VarStore* store = &table.Stores[n];
    Candidate c;
    status = NextInStore(name, length, guid, store, runtimeOnly, &c);
    if (status == uefi::EFI_SUCCESS && (store->Flags & VAR_STORE_HIDE_DUPLICATES) != 0) {
      bool more = true;
      while (more && ShownByEarlierStore(c, store, n)) more = NextCandidate(c.View, store, runtimeOnly, &c);
      if (!more) {
        store->Cursor = nullptr;
        status = uefi::EFI_NOT_FOUND;
      }
    }
    if (status == uefi::EFI_SUCCESS) {
      status = CopyOut(c, name, nameSize, guid, store);
      if (uefi::IsError(status)) {
        // The caller retries with the name it still holds, which belongs to
        // the store the last success ended in; a later store may hold a
        // hidden copy of it, and starting there would step past c.
        name[0] = saved;
        return status;
      }
      table.EnumStoreIndex = n;
      return status;
    }
    if (status == uefi::EFI_NOT_FOUND) {
      // Nothing after the position here: the next store is read from its
      // first variable.
      name[0] = 0;
      length = 0;
    } else if (n != 0 && n == table.EnumStoreIndex) {
      // The remembered store did not hold the previous name: look for it in
      // every store from the first.
      table.EnumStoreIndex = 0;
      n = 0;
      continue;
    }
    ++n;
  }
  table.EnumStoreIndex = 0;
  return status;
}

}  // namespace

Status EFIAPI GetNextVariableName(uint64_t* nameSize, Char16* name, Guid* guid) {
  if (nameSize == nullptr || name == nullptr || guid == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t capacity = *nameSize / sizeof(Char16);
  uint64_t length = BoundedStrLength(name, capacity);
  if (length >= capacity) return uefi::EFI_INVALID_PARAMETER;
  return EnumerateStores(nameSize, name, length, guid, RuntimeOnlyMode());
}

Status NextVariableInStore(const Char16* name, const Guid* guid, VarStore* store, bool runtimeOnly,
                           uint8_t** head) {
  Candidate c;
  Status status = NextInStore(name, NameLength(name), guid, store, runtimeOnly, &c);
  if (status == uefi::EFI_SUCCESS) *head = c.View.Record;
  return status;
}

Status CopyOutName(uint8_t* head, Char16* name, uint64_t* nameSize, Guid* guid, VarStore* store,
                   bool runtimeOnly) {
  if (head == nullptr || nameSize == nullptr || name == nullptr || guid == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  Candidate c;
  RecordView v;
  bool named = FrameRecordView(head, store, &v) && Visible(v, store, false, &c);
  if (!named) {
    // Passed over for the next head that can be named.
    uint8_t* next = NextVariable(head, store);
    if (next == nullptr || !ViewValidRecord(next, store, &v) ||
        !(Visible(v, store, runtimeOnly, &c) || NextCandidate(v, store, runtimeOnly, &c))) {
      return uefi::EFI_NOT_FOUND;
    }
  }
  return CopyOut(c, name, nameSize, guid, store);
}

Status GetNextVariableNameInStore(uint64_t* nameSize, Char16* name, Guid* guid, VarStore* store) {
  if (nameSize == nullptr || name == nullptr) return uefi::EFI_INVALID_PARAMETER;
  Candidate c;
  Status status = NextInStore(name, NameLength(name), guid, store, false, &c);
  if (status != uefi::EFI_SUCCESS) return status;
  return CopyOut(c, name, nameSize, guid, store);
}

}  // namespace nvram
