/*
 * Holds the shared flags; both initialiser lists must match, so a reset equals image load.
 */
#include "nvram/store/driver_flags.h"

namespace nvram {

DriverFlags gDriverFlags = {0, 0, 0, 1, 1, 0, 0, 0, 0};

void ResetDriverFlags() { gDriverFlags = DriverFlags{0, 0, 0, 1, 1, 0, 0, 0, 0}; }

}  // namespace nvram
