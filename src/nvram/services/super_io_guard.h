// The board's Super I/O guard around every store update: SetVariableCore
// enters it right after validation and leaves it just before returning.
// Both program registers of the Super I/O controller through its
// configuration ports; neither reports anything.
#pragma once

#include "uefi/base.h"

namespace nvram {

constexpr uint16_t kSuperIoIndexPort = 0x2E;
constexpr uint16_t kSuperIoDataPort = 0x2F;
constexpr uint16_t kDelayPort = 0xED;

void SuperIoGuardEnter();
void SuperIoGuardLeave();

}  // namespace nvram
