#include "nvram/services/services.h"
#include "text/bounded_string.h"

namespace nvram {
namespace {

bool IsRuntimeHead(const uint8_t* head) { return (RecordFlags(head) & RECORD_RUNTIME) != 0; }

// The next live head after record, skipping heads without runtime access in
// runtime-only mode.
uint8_t* NextVisible(const uint8_t* record, const VarStore* store, bool runtimeOnly) {
  uint8_t* next = NextVariable(record, store);
  while (next != nullptr && runtimeOnly && !IsRuntimeHead(next)) next = NextVariable(next, store);
  return next;
}

// The store's Cursor is a hint kept across requests; it is trusted only
// while it still points at a valid record inside the store's record area
// (the store may have been rewritten or re-pointed since).
bool CursorUsable(const VarStore* store) {
  const uint8_t* cursor = store->Cursor;
  if (cursor == nullptr) return false;
  if (cursor < store->Base + store->HeaderLength || cursor >= store->Free) return false;
  return IsValidRecord(cursor, store);
}

// TRUE when a live head of a store before index n names the same variable.
bool ShownByEarlierStore(const uint8_t* head, const VarStore* store, uint32_t n) {
  const StoreTable& table = gStore.Table;
  for (uint32_t i = 0; i < n; ++i) {
    const VarStore* earlier = &table.Stores[i];
    // SameVariable never holds across stores of different volatility.
    if ((earlier->Flags & VAR_STORE_NON_VOLATILE) != (store->Flags & VAR_STORE_NON_VOLATILE)) {
      continue;
    }
    for (const uint8_t* h = FirstVariable(earlier); h != nullptr; h = NextVariable(h, earlier)) {
      if (SameVariable(h, earlier, head, store)) return true;
    }
  }
  return false;
}

// Enumeration over the whole chain, starting at the store the last step
// ended in.
Status EnumerateStores(uint64_t* nameSize, Char16* name, Guid* guid, bool runtimeOnly) {
  StoreTable& table = gStore.Table;
  const Char16 saved = name[0];
  if (name[0] == 0) table.EnumStoreIndex = 0;
  uint32_t n = table.EnumStoreIndex;
  Status status = uefi::EFI_INVALID_PARAMETER;
  while (n < table.StoreCount && n < kMaxStores) {
    VarStore* store = &table.Stores[n];
    uint8_t* head = nullptr;
    status = NextVariableInStore(name, guid, store, runtimeOnly, &head);
    if (status == uefi::EFI_SUCCESS && (store->Flags & VAR_STORE_HIDE_DUPLICATES) != 0) {
      while (head != nullptr && ShownByEarlierStore(head, store, n)) {
        head = NextVisible(head, store, runtimeOnly);
      }
      if (head == nullptr) {
        store->Cursor = nullptr;
        status = uefi::EFI_NOT_FOUND;
      }
    }
    if (status == uefi::EFI_SUCCESS) {
      status = CopyOutName(head, name, nameSize, guid, store, runtimeOnly);
      if (status != uefi::EFI_NOT_FOUND) {
        if (uefi::IsError(status)) name[0] = saved;
        table.EnumStoreIndex = n;
        return status;
      }
      store->Cursor = nullptr;
    }
    if (status == uefi::EFI_NOT_FOUND) {
      // Nothing after the position here: the next store is read from its
      // first variable.
      name[0] = 0;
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
  if (BoundedStrLength(name, capacity) >= capacity) return uefi::EFI_INVALID_PARAMETER;
  return EnumerateStores(nameSize, name, guid, RuntimeOnlyMode());
}

Status NextVariableInStore(const Char16* name, const Guid* guid, VarStore* store, bool runtimeOnly,
                           uint8_t** head) {
  if (guid == nullptr) return uefi::EFI_INVALID_PARAMETER;
  uint8_t* candidate;
  if (name[0] == 0) {
    candidate = FirstVariable(store);
    if (candidate != nullptr && runtimeOnly && !IsRuntimeHead(candidate)) {
      candidate = NextVisible(candidate, store, runtimeOnly);
    }
  } else {
    uint8_t* previous = nullptr;
    uint64_t nameSize = 0;
    if (CursorUsable(store) && RecordMatches(store->Cursor, name, guid, &nameSize, store)) {
      previous = store->Cursor;
    } else {
      previous = FindVariableInStore(name, guid, &nameSize, store);
    }
    if (previous == nullptr) return uefi::EFI_INVALID_PARAMETER;
    if (runtimeOnly && !IsRuntimeHead(previous)) return uefi::EFI_INVALID_PARAMETER;
    candidate = NextVisible(previous, store, runtimeOnly);
  }
  if (candidate == nullptr) {
    store->Cursor = nullptr;
    return uefi::EFI_NOT_FOUND;
  }
  *head = candidate;
  return uefi::EFI_SUCCESS;
}

Status CopyOutName(uint8_t* head, Char16* name, uint64_t* nameSize, Guid* guid, VarStore* store,
                   bool runtimeOnly) {
  if (head == nullptr || nameSize == nullptr || name == nullptr || guid == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  RecordName stored;
  const Guid* vendor = nullptr;
  // A head whose name has no terminator inside its record, or whose GUID
  // index points outside the image, cannot be named to the caller (nor found
  // again by name): it is passed over.
  while (!RecordNameLocate(head, store, &stored) ||
         (vendor = RecordGuid(head, store)) == nullptr) {
    head = NextVisible(head, store, runtimeOnly);
    if (head == nullptr) return uefi::EFI_NOT_FOUND;
  }
  uint64_t needed = stored.Ascii ? 2 * stored.Size : stored.Size;
  uint64_t old = *nameSize;
  *nameSize = needed;
  if (old < needed) return uefi::EFI_BUFFER_TOO_SMALL;
  if (stored.Ascii) {
    for (uint64_t i = 0; i < stored.Size; ++i) name[i] = stored.Bytes[i];
  } else {
    uefi::CopyMem(name, stored.Bytes, stored.Size);
  }
  uefi::CopyMem(guid, vendor, sizeof(Guid));
  store->Cursor = head;
  return uefi::EFI_SUCCESS;
}

Status GetNextVariableNameInStore(uint64_t* nameSize, Char16* name, Guid* guid, VarStore* store) {
  if (nameSize == nullptr || name == nullptr) return uefi::EFI_INVALID_PARAMETER;
  uint8_t* head = nullptr;
  Status status = NextVariableInStore(name, guid, store, false, &head);
  if (status != uefi::EFI_SUCCESS) return status;
  return CopyOutName(head, name, nameSize, guid, store, false);
}

}  // namespace nvram
