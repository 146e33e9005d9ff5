// The vendor GUIDs the communication-buffer cases write under.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/base.h"

namespace comm_test {

using Bytes = std::vector<uint8_t>;

inline constexpr uefi::Guid kVendor = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
inline constexpr uefi::Guid kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

}  // namespace comm_test
