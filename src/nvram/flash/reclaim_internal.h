// What the store-rebuilding sources share among themselves.
#pragma once

#include "nvram/flash/reclaim.h"

namespace nvram {

// After a store's image changed under its descriptor (a rewrite, a reload,
// a failed step that re-read the flash): with reload, bring the descriptor
// in line (LoadStore); then re-open the defaults views when the store is
// NvStore, and rebuild the name index, whose entries point into the old
// records.
void FollowChangedImage(VarStore* store, bool reload);

}  // namespace nvram
