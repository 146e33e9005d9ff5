// The boot's one-way phase signals that SMM drivers wait for. (The SMM
// exit-boot-services protocol and the exit-boot-services event group are in
// uefi/protocols.h.)
#pragma once

#include "uefi/guid.h"

namespace uefi {

// EFI_SMM_READY_TO_LOCK_PROTOCOL {47B7FA8C-F4BD-4AF6-8200-333086F0D2C8}:
// installed in SMM once the platform locks SMRAM; it carries no members.
inline constexpr Guid kSmmReadyToLockProtocolGuid = {
    0x47B7FA8C, 0xF4BD, 0x4AF6, {0x82, 0x00, 0x33, 0x30, 0x86, 0xF0, 0xD2, 0xC8}};

}  // namespace uefi
