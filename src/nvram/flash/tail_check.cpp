// Whether the next record can be written at Free, or the store must be
// compacted first.
#include "nvram/flash/reclaim.h"
#include "nvram/store/store_internal.h"

namespace nvram {

using detail::Addr;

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
  if (RecordSignature(store->Free) != kErasedSignature || RecordSize(store->Free) != 0xFFFF) return false;
  uint64_t slot = 0;
  if (!NextGuidSlotOffset(store, &slot)) return false;
  if (ReadLe32(store->Base + slot) != 0xFFFFFFFF) return false;
  // A torn link makes the store unfit for writes at Free until a compaction
  // has dropped it.
  return StoreHasNoTornLink(store);
}

}  // namespace nvram
