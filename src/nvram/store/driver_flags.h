// Driver-wide one-byte flags of nvram_smm. They live in the lowest layer
// because the store operations already read AtRuntime; every layer above
// reads and sets them here. Never cleared once set unless noted.
#pragma once

#include "uefi/base.h"

namespace nvram {

struct DriverFlags {
  uint8_t ExitBootServicesSeen;
  uint8_t ReadyToLockReached;
  uint8_t AtRuntime;
  uint8_t RuntimeFilterEnabled;  // both ways; starts at 1
  uint8_t CallerOutsideSmm;      // cleared only during SMM-internal SetVariable; starts at 1
  uint8_t WriteFilterEnabled;
  uint8_t MirrorStopped;
  uint8_t PoliciesLocked;
  uint8_t CheckListLocked;
};

extern DriverFlags gDriverFlags;

// Back to the values at image load (tests call it between boots).
void ResetDriverFlags();

}  // namespace nvram
