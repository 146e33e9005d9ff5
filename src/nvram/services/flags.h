// Driver-wide flags as the services see them. The flags themselves live in
// the store layer (its memory store operations already read AtRuntime), so
// there is one copy for the whole driver: gDriverFlags / ResetDriverFlags().
#pragma once

#include "nvram/store/driver_flags.h"

namespace nvram {

// Runtime-only mode: after the runtime command, while the runtime filter is
// on, variables without runtime access are hidden from reads and
// enumeration.
inline bool RuntimeOnlyMode() {
  return gDriverFlags.AtRuntime != 0 && gDriverFlags.RuntimeFilterEnabled != 0;
}

}  // namespace nvram
