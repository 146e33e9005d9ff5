// Secure Boot state: load at start-up, the deployment-state machine, the
// in-place update of one-byte mode variables and the custom-mode condition.
#include "nvram/board/board_hooks.h"
#include "nvram/secure_boot/secure_boot.h"
#include "nvram/security/auth.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;

// Keeps the Secure Boot mode in memory in step with the variables that persist it.
// InitSecureBootState fills gSecureBoot, installs SecureBootCustomModeNow as the answer to the
// custom-mode question and finishes a half-done PK change. Later changes go through
// ChangeDeploymentState, which stores the state first and then updates "SetupMode". While
// SecureBootSetupActive is set, asking for custom mode reads "SecureBootSetup" into the cache
// again; once the platform's lock protocol has cleared it, neither the refresh nor the custom-mode
// test reads a variable.
constinit SecureBootState gSecureBoot = {DEPLOYMENT_USER, 1, 1, {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04}};

namespace {

using Gate = Boolean (*)();
// The two gate lists of the custom-mode test, each null-terminated.
constinit const Gate kAccessGates[] = {SystemAccessGate, nullptr};
constinit const Gate kCustomModeGates[] = {SecureBootSetupGate, nullptr};

// One open gate is enough; a list that holds just the terminator answers false.
bool AnyGate(const Gate* gates) {
  for (; *gates != nullptr; ++gates) {
    if ((*gates)() != kFalse) return true;
  }
  return false;
}

// The value "SetupMode" takes in user, setup and audit mode.
constexpr uint8_t kSetupModeByState[] = {0, 1, 1};

// First data byte of a variable; false when absent or empty.
bool FirstByte(const Char16* name, const Guid& guid, uint8_t* value) {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  // Values longer than one byte are accepted here, unlike in OneByte, and *value stays untouched
  // on failure.
  if (FindVariableData(name, &guid, nullptr, &data, &size) != EFI_SUCCESS || size == 0) return false;
  *value = data[0];
  return true;
}

// The wider signed result keeps -1 apart from a stored byte: 0xFF comes back as 255.
int16_t OneByte(const Char16* name, const Guid& guid) {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (FindVariableData(name, &guid, nullptr, &data, &size) != EFI_SUCCESS || size != 1) return -1;
  return data[0];
}

}  // namespace

void ResetSecureBoot() {
  // These values repeat the initializer of gSecureBoot. A change to one has to be made in the
  // other, or a reset would differ from a fresh load.
  gSecureBoot = SecureBootState{DEPLOYMENT_USER, 1, 1, {0x00, 0x01, 0x01, 0x01, 0x04, 0x04, 0x04}};
  SetSecureBootCustomModeSource(nullptr);
}

Status RefreshSecureBootSetup() {
  if (gSecureBoot.SecureBootSetupActive == 0) return EFI_SUCCESS;
  uint8_t buffer[kSecureBootSetupCacheSize];
  uint64_t size = sizeof(buffer);
  const Status s = GetVariableCore(u"SecureBootSetup", &kSecureBootSetupGuid, nullptr, &size, buffer);
  // The read goes to a local buffer, so a failed one cannot leave the cache half overwritten. size
  // now holds the length read: a 3-byte value replaces bytes 0 to 2 and leaves bytes 3 to 6.
  if (s == EFI_SUCCESS) CopyMem(gSecureBoot.SecureBootSetupCache, buffer, size);
  return s;
}

bool SecureBootCustomModeNow() {
  if (gSecureBoot.SecureBootSetupActive == 0) return false;
  uefi::IgnoreResult(RefreshSecureBootSetup(), "a failed read keeps the cached SecureBootSetup");
  // A closed access gate ends the test here, whatever the setup gate or the cached byte says.
  if (!AnyGate(kAccessGates)) return false;
  if (AnyGate(kCustomModeGates)) return true;
  return gSecureBoot.SecureBootSetupCache[1] == 1;
}

Status InitSecureBootState() {
  uint8_t value = 0;
  const bool stateStored = FirstByte(u"DeploymentModeNv", kDeploymentModeNvGuid, &value);
  gSecureBoot.DeploymentState = stateStored ? uint32_t{value} : uint32_t{DEPLOYMENT_USER};
  gSecureBoot.VendorKeysState = FirstByte(u"VendorKeysNv", kVendorKeysNvGuid, &value) ? value : 1;
  SetSecureBootCustomModeSource(&SecureBootCustomModeNow);
  // A PK change is stored before its state: a power loss in between leaves
  // setup mode with a PK, or user mode without one. Finish the change.
  if (stateStored) {
    // Without a stored state the default stands and no repair is tried, even when no PK is
    // enrolled. Audit and deployed mode stay as loaded, since ChangeDeploymentState refuses to
    // leave them.
    const bool pk = PkEnrolled();
    if (gSecureBoot.DeploymentState == DEPLOYMENT_SETUP && pk) {
      uefi::IgnoreResult(ChangeDeploymentState(DEPLOYMENT_USER), "the next start finishes the change again");
    } else if (gSecureBoot.DeploymentState == DEPLOYMENT_USER && !pk) {
      uefi::IgnoreResult(ChangeDeploymentState(DEPLOYMENT_SETUP), "the next start finishes the change again");
    }
  }
  return RefreshSecureBootSetup();
}

Status EFIAPI OnSecureBootSetupLocked(const Guid*, void*, uefi::Handle) {
  gSecureBoot.SecureBootSetupActive = 0;
  return EFI_SUCCESS;
}

Status ArmSecureBootSetupNotification() {
  SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr || smst->SmmRegisterProtocolNotify == nullptr) return EFI_NOT_FOUND;
  void* registration = nullptr;
  Status s = smst->SmmRegisterProtocolNotify(&kSecureBootSetupLockedProtocolGuid, &OnSecureBootSetupLocked,
                                             &registration);
  // A notification fires for later installs only.
  void* interface = nullptr;
  // Registering comes before this lookup, so an install that falls between the two is still
  // notified; the other order could miss it.
  if (smst->SmmLocateProtocol != nullptr &&
      smst->SmmLocateProtocol(&kSecureBootSetupLockedProtocolGuid, nullptr, &interface) == EFI_SUCCESS) {
    gSecureBoot.SecureBootSetupActive = 0;
  }
  return s;
}

Status SetModeVariable(const Char16* name, uint8_t value) {
  uint64_t nameSize = 0;
  uint8_t* head = nullptr;
  uint8_t* newest = nullptr;
  VarStore* store = nullptr;
  if (FindVariable(name, &kGlobalVariableGuid, &nameSize, &head, &newest, &store, nullptr, nullptr, nullptr) &&
      store == gStore.Table.VolatileStore && store != nullptr && (store->Flags & VAR_STORE_NON_VOLATILE) == 0) {
    uint64_t size = 0;
    uint8_t* data = RecordData(newest, nameSize, &size, store);
    // Only the volatile image may change in place: a flash image must stay
    // equal to its area.
    if (data != nullptr && size == 1) {
      *data = value;
      return EFI_SUCCESS;
    }
  }
  return UpdateVariable(name, &kGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                        1, &value);
}

Status WriteDeploymentState(uint32_t state) {
  const uint8_t value = static_cast<uint8_t>(state);
  Status s = UpdateVariable(u"DeploymentModeNv", &kDeploymentModeNvGuid,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                            1, &value);
  if (!IsError(s)) gSecureBoot.DeploymentState = state;
  return s;
}

Status ChangeDeploymentState(uint32_t state) {
  const uint32_t current = gSecureBoot.DeploymentState;
  if (current != DEPLOYMENT_USER && current != DEPLOYMENT_SETUP) return EFI_INVALID_PARAMETER;
  // The state is stored first. If that fails, "SetupMode" is not touched and cannot run ahead of
  // the stored state.
  Status s = WriteDeploymentState(state);
  if (IsError(s)) return s;
  // "SetupMode" is 0 in user mode and 1 in setup and audit mode. User to audit therefore writes 1,
  // setup to audit writes nothing because both map to 1, and a change to deployed mode leaves the
  // variable alone.
  const bool setupModeChanges = current == DEPLOYMENT_USER ? (state == DEPLOYMENT_SETUP || state == DEPLOYMENT_AUDIT)
                                                           : state == DEPLOYMENT_USER;
  if (setupModeChanges && state < sizeof(kSetupModeByState)) {
    return SetModeVariable(u"SetupMode", kSetupModeByState[state]);
  }
  return EFI_SUCCESS;
}

void ReadSecureBootModes(SecureBootModes* modes) {
  modes->SetupMode = OneByte(u"SetupMode", kGlobalVariableGuid);
  modes->SecureBoot = OneByte(u"SecureBoot", kGlobalVariableGuid);
  modes->AuditMode = OneByte(u"AuditMode", kGlobalVariableGuid);
  modes->DeployedMode = OneByte(u"DeployedMode", kGlobalVariableGuid);
  modes->VendorKeys = OneByte(u"VendorKeys", kGlobalVariableGuid);
  modes->DeploymentModeNv = OneByte(u"DeploymentModeNv", kDeploymentModeNvGuid);
  modes->VendorKeysNv = OneByte(u"VendorKeysNv", kVendorKeysNvGuid);
  modes->PkEnrolled = PkEnrolled();
  modes->DeploymentState = gSecureBoot.DeploymentState;
  modes->VendorKeysState = gSecureBoot.VendorKeysState;
  // This call refreshes the "SecureBootSetup" cache, so taking the report can change gSecureBoot.
  modes->CustomMode = SecureBootCustomModeNow();
}

}  // namespace nvram
