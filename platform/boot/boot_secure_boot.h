// The boot-time Secure Boot driver, as far as the SMM variable service
// relies on it: each boot it derives the volatile mode variables from what
// the flash holds, before the SMM guards close (ready-to-lock and the
// set-up notification). nvram_smm only guards them afterwards, and updates
// "SetupMode" and "VendorKeys" when the platform key changes.
//
//   machine.BootDrivers();
//   platform::CreateBootTimeModeVariables(machine.smm_runtime_services());
#pragma once

#include "uefi/tables.h"

namespace platform {

// "SetupMode", "SecureBoot", "AuditMode", "DeployedMode" and "VendorKeys"
// (global GUID, BS|RT, one byte), from "DeploymentModeNv" (absent: user
// mode), the presence of "PK", byte 0 of "SecureBootSetup" (Secure Boot
// enabled) and "VendorKeysNv" (absent: 1). Calls go through rt, the table
// the booted driver fills; a variable that already exists (the driver's own
// start may create "SetupMode") is refused by the driver's guard and kept.
void CreateBootTimeModeVariables(uefi::RuntimeServices* rt);

}  // namespace platform
