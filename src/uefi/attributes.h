// UEFI variable attribute bits.
#pragma once

#include "uefi/base.h"

namespace uefi {

// Single-bit masks combined with OR into one 32-bit attribute word: 0x07, for example, means
// non-volatile with both boot-service and runtime access.
constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x01;
constexpr uint32_t EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x02;
constexpr uint32_t EFI_VARIABLE_RUNTIME_ACCESS = 0x04;
constexpr uint32_t EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x08;
constexpr uint32_t EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10;
constexpr uint32_t EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
constexpr uint32_t EFI_VARIABLE_APPEND_WRITE = 0x40;

}  // namespace uefi
