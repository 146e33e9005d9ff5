#include "nvram/flash/reclaim.h"

namespace nvram {

using namespace uefi;  // status codes

namespace {

uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bool IsDefaultsViewOf(const VarStore* view, const VarStore* nv) {
  if (view == nv || view->Flags != kDefaultsStoreFlags) return false;
  uintptr_t base = Addr(view->Base);
  return base >= Addr(nv->Base) && base <= Addr(nv->Base) + nv->Size;
}

bool ContainerExists(const Char16* name, const VarStore* nv) {
  uint64_t nameSize = 0;
  return FindVariableInStore(name, &kDefaultsGuid, &nameSize, nv) != nullptr;
}

void ReopenView(VarStore* view, const Char16* name, const VarStore* nv) {
  if (name != nullptr && OpenDefaultsStore(name, nv, view) != nullptr) return;
  view->Base = nv->Base;
  view->Size = 0;
  view->HeaderLength = 0;
  view->Ops = nullptr;
  view->Flags = kDefaultsStoreFlags;
  ResetStore(view);
}

}  // namespace

// The views' Base no longer tells which container they show once NvStore's
// records have moved, so the container of each view is derived from where
// the chain put it: the store chain places MfgDefaults (when used and
// present) first, StdDefaults before NvStore only when it comes first, and
// otherwise right after NvStore. Pairing names with views by position alone
// would reopen the StdDefaults view as "MfgDefaults" when that container is
// absent, and empty it.
void ReopenDefaultsStores() {
  StoreTable& t = gStore.Table;
  const VarStore* nv = t.NvStore;
  if (nv == nullptr || nv->Base == nullptr) return;
  int32_t nvIndex = StoreIndexOf(nv);
  if (nvIndex < 0) return;
  bool mfg = (t.StoreTableFlags & STORE_TABLE_MFG_DEFAULTS) != 0;
  bool stdFirst = (t.StoreTableFlags & STORE_TABLE_STD_DEFAULTS_FIRST) != 0;
  bool haveMfg = mfg && ContainerExists(kMfgDefaultsName, nv);
  bool haveStd = ContainerExists(kStdDefaultsName, nv);

  const Char16* before[2] = {nullptr, nullptr};
  uint32_t beforeCount = 0;
  if (haveMfg) before[beforeCount++] = kMfgDefaultsName;
  if (stdFirst && haveStd) before[beforeCount++] = kStdDefaultsName;
  const Char16* after = (!stdFirst && haveStd) ? kStdDefaultsName : nullptr;

  uint32_t seenBefore = 0;
  bool seenAfter = false;
  for (uint32_t i = 0; i < t.StoreCount && i < kMaxStores; ++i) {
    VarStore* view = &t.Stores[i];
    if (!IsDefaultsViewOf(view, nv)) continue;
    const Char16* name = nullptr;
    if (static_cast<int32_t>(i) < nvIndex) {
      if (seenBefore < beforeCount) name = before[seenBefore];
      ++seenBefore;
    } else {
      if (!seenAfter) name = after;
      seenAfter = true;
    }
    ReopenView(view, name, nv);
  }
}

}  // namespace nvram
