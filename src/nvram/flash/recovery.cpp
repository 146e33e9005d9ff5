// Recovery of a store found out of step with its flash: reload it, then
// carry over what the old memory image held (everything, or only the
// preserved variables when an outside store was adopted).
#include "nvram/flash/reclaim.h"
#include "nvram/flash/reclaim_internal.h"
#include "nvram/store/store_internal.h"

namespace nvram {

using namespace uefi;  // status codes

namespace {

using uefi::IsError;

bool HasSpareArea(const StoreOps* ops) {
  return IsFlashStoreOps(ops) && static_cast<const FlashStoreOps*>(ops)->SpareArea != 0;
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
  LoadStore(&copy);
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
  LoadStore(&old);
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
    FollowChangedImage(store, true);
    return r;
  }
  LoadStore(store);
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
  FollowChangedImage(store, false);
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
