// Writing a prepared image back over a store through its operations: both
// areas switched by the flash ops, or a single area refilled in place.
#include "nvram/flash/reclaim.h"
#include "nvram/flash/reclaim_internal.h"
#include "nvram/store/store_internal.h"

namespace nvram {

using namespace uefi;  // status codes

namespace {

using uefi::IsError;
using detail::Addr;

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

}  // namespace

void FollowChangedImage(VarStore* store, bool reload) {
  if (reload) LoadStore(store);
  if (store == gStore.Table.NvStore) ReopenDefaultsStores();
  RebuildNameIndex();
}

namespace {

Status CommitPrepared(VarStore* store, const VarStore* copy) {
  StoreOps* ops = store->Ops;
  Status r = EFI_SUCCESS;
  if (ops->PrepareRewrite != nullptr) {
    r = ops->PrepareRewrite(ops, store->Base, store->Size);
    if (IsError(r)) {
      // The flash ops read the image back from the area that holds the
      // store; nothing moved unless the only area was hit.
      FollowChangedImage(store, true);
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
  // On failure a spare area is the store again and the image was read back
  // from it; a single area keeps what the refill managed to write. Either
  // way the records may have moved under the defaults views and the name
  // index. On success the image holds the copy's links, whatever they are.
  ForgetLinkCheck(store);
  gStore.Table.EnumStoreIndex = 0;
  FollowChangedImage(store, IsError(r));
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

}  // namespace nvram
