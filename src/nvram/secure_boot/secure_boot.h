// The Secure Boot mode variables: the deployment-state machine persisted in
// "DeploymentModeNv", the vendor-keys flag persisted in "VendorKeysNv", the
// cached platform configuration "SecureBootSetup", the custom mode in which
// key variables change without signatures, and the hooks that keep the mode
// variables in step with PK changes and guard them against writes. The
// layer's own writes go through UpdateVariable (no hooks), so its guards
// never block them.
#pragma once

#include "nvram/security/check_list.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"

namespace nvram {

// "SecureBootEnable" (kSecureBootEnableGuid): never stored; reads answer
// "SecureBoot", writes set byte 0 of "SecureBootSetup".
inline constexpr Guid kDeploymentModeNvGuid = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
inline constexpr Guid kVendorKeysNvGuid = {
    0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}};
// Installed by the platform when the configuration-based custom mode ends.
inline constexpr Guid kSecureBootSetupLockedProtocolGuid = {
    0x6E057ECF, 0xFA99, 0x4F39, {0x95, 0xBC, 0x59, 0xF9, 0x92, 0x1D, 0x17, 0xE4}};

enum DeploymentStateValue : uint32_t {
  DEPLOYMENT_USER = 0,
  DEPLOYMENT_SETUP = 1,
  DEPLOYMENT_AUDIT = 2,
  DEPLOYMENT_DEPLOYED = 3,
};

constexpr uint8_t kSecureBootSetupCacheSize = 7;
// CMOS register whose bit 2 lets "SecureBootSetup" be written unguarded.
constexpr uint8_t kSecureBootSetupCmosRegister = 0x78;
constexpr uint8_t kSecureBootSetupCmosUnguarded = 0x04;

struct SecureBootState {
  uint32_t DeploymentState;        // DeploymentStateValue
  uint8_t VendorKeysState;         // 1 while the keys are the vendor's
  uint8_t SecureBootSetupActive;   // cleared for good by the platform
  uint8_t SecureBootSetupCache[kSecureBootSetupCacheSize];
};
extern SecureBootState gSecureBoot;

// Back to the load state (0, 1, 1, 00 01 01 01 04 04 04); custom mode is no
// longer answered from here. Tests call it between boots.
void ResetSecureBoot();

// Start-up: loads DeploymentState and VendorKeysState from their variables
// (0 and 1 when absent), lets the authenticated-write step ask for custom
// mode, completes a PK change whose state write a power loss cut off, and
// returns the status of RefreshSecureBootSetup (an error: "SecureBootSetup"
// is missing or longer than 7 bytes, and the start-up does not look for the
// crypto service).
[[nodiscard]] Status InitSecureBootState();

// Reads "SecureBootSetup" (up to 7 bytes) into the cache while the custom
// mode is available; EFI_SUCCESS when it is not. A shorter value replaces
// only the cache's first bytes; a failed read keeps the cache and is
// returned.
[[nodiscard]] Status RefreshSecureBootSetup();

// Custom mode now: available, "SystemAccess" open, and either the
// "SecureBootSetup" gate or byte 1 of the cached configuration.
bool SecureBootCustomModeNow();

// Registers OnSecureBootSetupLocked for the platform's protocol and clears
// the custom mode at once when it is already installed. The registration's
// status (EFI_NOT_FOUND without an SMST).
[[nodiscard]] Status ArmSecureBootSetupNotification();
// Protocol notification: clears SecureBootSetupActive for good.
[[nodiscard]] Status EFIAPI OnSecureBootSetupLocked(const Guid* protocol, void* interface, uefi::Handle handle);

// One-byte mode variable under the EFI global variable GUID: an existing
// one-byte value in the volatile store is overwritten in place (no record, no
// flash); anything else is created or replaced with UpdateVariable
// (attributes BS|RT), whose status is returned.
[[nodiscard]] Status SetModeVariable(const Char16* name, uint8_t value);
// UpdateVariable of "DeploymentModeNv" (NV|BS|RT); the state follows on
// success only.
[[nodiscard]] Status WriteDeploymentState(uint32_t state);
// From user or setup mode: the new state and, where it changes, "SetupMode".
// EFI_INVALID_PARAMETER from audit or deployed mode (nothing written).
[[nodiscard]] Status ChangeDeploymentState(uint32_t state);

// The variables ModeVariableSetHook guards.
bool IsGuardedModeVariable(const Char16* name, const Guid* guid);

// Hooks, in their list order: GetVariable hooks first of four; SetVariable
// before-hooks first to fourth of five.
[[nodiscard]] Status SecureBootEnableGetHook(const Char16* name, const Guid* guid, uint32_t* attributes,
                               uint64_t* dataSize, void* data);
// A 1-byte "SecureBootEnable" write: byte 0 of "SecureBootSetup" = bit 0 of
// the value, its other bytes and attributes kept. The same guard as a
// direct "SecureBootSetup" write applies (EFI_WRITE_PROTECTED); a read
// failure of "SecureBootSetup" is returned.
[[nodiscard]] Status SecureBootEnableSetHook(const Char16* name, const Guid* guid, uint32_t attributes,
                               uint64_t dataSize, const void* data);
// "SecureBootSetup": unguarded while CMOS 0x78 bit 2 is set; otherwise
// EFI_WRITE_PROTECTED unless the custom mode is available, "SystemAccess"
// is open and the value is 7 bytes.
[[nodiscard]] Status SecureBootSetupSetHook(const Char16* name, const Guid* guid, uint32_t attributes,
                              uint64_t dataSize, const void* data);
// PK, KEK, image databases and recovery variables: the write itself, then
// the vendor-keys flag (custom mode) and, for PK, the deployment state.
// Errors of the write are returned with no mode change; EFI_INVALID_PARAMETER
// after a PK change stored in audit or deployed mode.
[[nodiscard]] Status SecureBootKeySetHook(const Char16* name, const Guid* guid, uint32_t attributes,
                            uint64_t dataSize, const void* data);
// The guarded mode variables: EFI_WRITE_PROTECTED once they exist or once
// the custom mode has ended; the first creation goes through.
[[nodiscard]] Status ModeVariableSetHook(const Char16* name, const Guid* guid, uint32_t attributes,
                           uint64_t dataSize, const void* data);

// Every mode variable as the store holds it, read without hooks: for the
// tool's reports and the tests' tables. -1: absent or not one byte.
struct SecureBootModes {
  int16_t SetupMode;
  int16_t SecureBoot;
  int16_t AuditMode;
  int16_t DeployedMode;
  int16_t VendorKeys;
  int16_t DeploymentModeNv;
  int16_t VendorKeysNv;
  bool PkEnrolled;
  uint32_t DeploymentState;
  uint8_t VendorKeysState;
  bool CustomMode;
};
void ReadSecureBootModes(SecureBootModes* modes);

}  // namespace nvram
