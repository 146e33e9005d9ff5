#include "nvram/flash/reclaim.h"
#include "nvram/store/store_internal.h"

namespace nvram {

using namespace uefi;  // status codes

namespace {

using detail::Addr;

// Which container a view shows.
enum : uint8_t { kShowsUnknown = 0, kShowsMfg = 1, kShowsStd = 2 };

// What each view of the table showed before NvStore's image was replaced,
// taken by whoever replaces it (the view descriptors no longer tell once the
// records have moved). Kept only while that replacement runs.
struct DefaultsViewNote {
  bool Pending;
  uint8_t Shows[kMaxStores];
};
DefaultsViewNote gViewNote = {};

const Char16* ContainerName(uint8_t shows) {
  if (shows == kShowsMfg) return kMfgDefaultsName;
  if (shows == kShowsStd) return kStdDefaultsName;
  return nullptr;
}

bool IsDefaultsViewOf(const VarStore* view, const VarStore* nv) {
  if (view == nv || view->Flags != kDefaultsStoreFlags) return false;
  uintptr_t base = Addr(view->Base);
  return base >= Addr(nv->Base) && base <= Addr(nv->Base) + nv->Size;
}

bool ContainerExists(const Char16* name, const VarStore* nv) {
  uint64_t nameSize = 0;
  return FindVariableInStore(name, &kDefaultsGuid, &nameSize, nv) != nullptr;
}

// The container whose record (head or any instance of its update chain)
// holds the view's first byte. Meaningful only while NvStore's image still
// holds the records the view was opened on; after a rewrite the address may
// fall into anything.
uint8_t ShownByRecords(const VarStore* view, const VarStore* nv) {
  if (view->Size == 0) return kShowsUnknown;
  uintptr_t at = Addr(view->Base);
  const Char16* names[2] = {kMfgDefaultsName, kStdDefaultsName};
  const uint8_t shows[2] = {kShowsMfg, kShowsStd};
  for (int k = 0; k < 2; ++k) {
    uint64_t nameSize = 0;
    uint8_t* r = FindVariableInStore(names[k], &kDefaultsGuid, &nameSize, nv);
    // The chain only moves forward and stays inside the store (validity
    // bounds every step), so this ends.
    while (r != nullptr) {
      if (at > Addr(r) && at < Addr(r) + RecordSize(r)) return shows[k];
      uint32_t next = RecordNext(r);
      if (next == kNoNext) break;
      uint8_t* cand = r + next;
      if (!IsValidRecord(cand, nv)) break;
      r = cand;
    }
  }
  return kShowsUnknown;
}

// The container the chain layout puts at position i, as RegisterStores
// builds it: MfgDefaults (when used) first, StdDefaults before NvStore when
// it comes first and otherwise right after it. Unknown where the layout
// does not decide: both flags set and only one view ahead of NvStore (that
// view is MfgDefaults or StdDefaults depending on which container existed
// when the chain was built), or a table not laid out this way.
uint8_t ShownByPosition(uint32_t i, int32_t nvIndex, const VarStore* nv) {
  const StoreTable& t = gStore.Table;
  bool mfg = (t.StoreTableFlags & STORE_TABLE_MFG_DEFAULTS) != 0;
  bool stdFirst = (t.StoreTableFlags & STORE_TABLE_STD_DEFAULTS_FIRST) != 0;
  uint32_t ahead = 0;
  uint32_t rank = 0;  // views ahead of NvStore before position i
  for (uint32_t j = 0; j < static_cast<uint32_t>(nvIndex); ++j) {
    if (!IsDefaultsViewOf(&t.Stores[j], nv)) continue;
    if (j < i) ++rank;
    ++ahead;
  }
  if (static_cast<int32_t>(i) > nvIndex) return stdFirst ? kShowsUnknown : kShowsStd;
  uint32_t expected = (mfg ? 1u : 0u) + (stdFirst ? 1u : 0u);
  if (ahead > expected) return kShowsUnknown;
  if (ahead == expected) {
    if (mfg && rank == 0) return kShowsMfg;
    return kShowsStd;
  }
  return kShowsUnknown;  // both flags, one view ahead
}

// Best knowledge of what view i shows right now (the image still holds its
// records).
uint8_t IdentifyView(uint32_t i, int32_t nvIndex, const VarStore* nv) {
  const VarStore* view = &gStore.Table.Stores[i];
  uint8_t shows = ShownByPosition(i, nvIndex, nv);
  if (shows == kShowsUnknown) shows = ShownByRecords(view, nv);
  return shows;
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

bool NoteDefaultsViews() {
  if (gViewNote.Pending) return false;
  const StoreTable& t = gStore.Table;
  const VarStore* nv = t.NvStore;
  int32_t nvIndex = nv != nullptr && nv->Base != nullptr ? StoreIndexOf(nv) : -1;
  if (nvIndex < 0) return false;
  for (uint32_t i = 0; i < kMaxStores; ++i) {
    gViewNote.Shows[i] = kShowsUnknown;
    if (i < t.StoreCount && IsDefaultsViewOf(&t.Stores[i], nv)) {
      gViewNote.Shows[i] = IdentifyView(i, nvIndex, nv);
    }
  }
  gViewNote.Pending = true;
  return true;
}

void DropDefaultsViewNote() { gViewNote = DefaultsViewNote{}; }

// Each view is reopened from the container it showed, never by counting
// names off against views: with MfgDefaults enabled but absent, the first
// view is StdDefaults, and pairing it with "MfgDefaults" would empty it.
void ReopenDefaultsStores() {
  StoreTable& t = gStore.Table;
  const VarStore* nv = t.NvStore;
  if (nv == nullptr || nv->Base == nullptr) return;
  int32_t nvIndex = StoreIndexOf(nv);
  if (nvIndex < 0) return;
  for (uint32_t i = 0; i < t.StoreCount && i < kMaxStores; ++i) {
    VarStore* view = &t.Stores[i];
    if (!IsDefaultsViewOf(view, nv)) continue;
    uint8_t shows = ShownByPosition(i, nvIndex, nv);
    if (shows == kShowsUnknown && gViewNote.Pending) shows = gViewNote.Shows[i];
    if (shows == kShowsUnknown) shows = ShownByRecords(view, nv);
    if (shows == kShowsUnknown) {
      // Nothing tells: the layout's first candidate that exists.
      shows = ContainerExists(kMfgDefaultsName, nv) ? kShowsMfg : kShowsStd;
    }
    ReopenView(view, ContainerName(shows), nv);
  }
}

}  // namespace nvram
