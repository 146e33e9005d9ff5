// The GetVariable hook and the four SetVariable before-hooks of the Secure
// Boot mode variables.
#include "nvram/board/board_hooks.h"
#include "nvram/board/board_name.h"
#include "nvram/secure_boot/secure_boot.h"
#include "nvram/security/auth.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;

namespace {

// Under the EFI global variable GUID, in this order.
constinit const Char16* const kReadOnlyModeVariables[] = {
    u"SetupMode", u"SecureBoot", u"AuditMode", u"DeployedMode", u"VendorKeys", u"SignatureSupport",
    u"dbDefault", u"dbxDefault", u"dbtDefault", u"dbrDefault", u"PKDefault",  u"KEKDefault",
};

// CMOS through the SMST's CPU I/O member, like every port the driver uses.
// Without it the register reads as all ones.
uint8_t ReadCmos(uint8_t index) {
  uint8_t value = 0xFF;
  SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr || smst->SmmIo.Io.Write == nullptr || smst->SmmIo.Io.Read == nullptr) return value;
  smst->SmmIo.Io.Write(&smst->SmmIo, SMM_IO_UINT8, 0x70, 1, &index);
  smst->SmmIo.Io.Read(&smst->SmmIo, SMM_IO_UINT8, 0x71, 1, &value);
  return value;
}

bool IsSecureBootSetup(const Char16* name, const Guid* guid) {
  return IsName(name, u"SecureBootSetup") && GuidEqual(*guid, kSecureBootSetupGuid);
}

// The decision for a "SecureBootSetup" write of size bytes: EFI_UNSUPPORTED
// lets it go on, EFI_WRITE_PROTECTED refuses it.
Status SecureBootSetupGuard(uint64_t size) {
  if ((ReadCmos(kSecureBootSetupCmosRegister) & kSecureBootSetupCmosUnguarded) != 0) return EFI_UNSUPPORTED;
  if (gSecureBoot.SecureBootSetupActive == 0) return EFI_WRITE_PROTECTED;
  if (SystemAccessGate() == kFalse) return EFI_WRITE_PROTECTED;
  return size == kSecureBootSetupCacheSize ? EFI_UNSUPPORTED : EFI_WRITE_PROTECTED;
}

bool IsKeyVariable(const Char16* name, const Guid* guid) { return ClassifyKey(name, guid) != KEY_CLASS_PRIVATE; }

}  // namespace

bool IsGuardedModeVariable(const Char16* name, const Guid* guid) {
  if (name == nullptr || guid == nullptr) return false;
  if (GuidEqual(*guid, kGlobalVariableGuid)) {
    for (const Char16* n : kReadOnlyModeVariables) {
      if (IsName(name, n)) return true;
    }
    return false;
  }
  return (IsName(name, u"DeploymentModeNv") && GuidEqual(*guid, kDeploymentModeNvGuid)) ||
         (IsName(name, u"VendorKeysNv") && GuidEqual(*guid, kVendorKeysNvGuid));
}

Status SecureBootEnableGetHook(const Char16* name, const Guid* guid, uint32_t* attributes,
                               uint64_t* dataSize, void* data) {
  if (!IsName(name, u"SecureBootEnable") || !GuidEqual(*guid, kSecureBootEnableGuid) || *dataSize != 1) {
    return EFI_UNSUPPORTED;
  }
  return GetVariableCore(u"SecureBoot", &kGlobalVariableGuid, attributes, dataSize, data);
}

Status SecureBootEnableSetHook(const Char16* name, const Guid* guid, uint32_t, uint64_t dataSize,
                               const void* data) {
  if (!IsName(name, u"SecureBootEnable") || !GuidEqual(*guid, kSecureBootEnableGuid) || dataSize != 1 ||
      data == nullptr) {
    return EFI_UNSUPPORTED;
  }
  uint8_t setup[kSecureBootSetupCacheSize];
  uint32_t attributes = 0;
  uint64_t size = sizeof(setup);
  Status s = GetVariableCore(u"SecureBootSetup", &kSecureBootSetupGuid, &attributes, &size, setup);
  if (IsError(s)) return s;
  // The alias writes "SecureBootSetup", so it may do no more than a write of
  // that variable: otherwise any caller could switch Secure Boot off past
  // the guard.
  if (SecureBootSetupGuard(kSecureBootSetupCacheSize) == EFI_WRITE_PROTECTED) return EFI_WRITE_PROTECTED;
  setup[0] = static_cast<const uint8_t*>(data)[0] & 1;
  return UpdateVariable(u"SecureBootSetup", &kSecureBootSetupGuid, attributes, size, setup);
}

Status SecureBootSetupSetHook(const Char16* name, const Guid* guid, uint32_t, uint64_t dataSize, const void*) {
  if (!IsSecureBootSetup(name, guid)) return EFI_UNSUPPORTED;
  return SecureBootSetupGuard(dataSize);
}

Status SecureBootKeySetHook(const Char16* name, const Guid* guid, uint32_t attributes, uint64_t dataSize,
                            const void* data) {
  if (!IsKeyVariable(name, guid)) return EFI_UNSUPPORTED;
  Status s = UpdateVariable(name, guid, attributes, dataSize, data);
  if (IsError(s)) return s;

  const uint32_t state = gSecureBoot.DeploymentState;
  if (SecureBootCustomMode() && state != DEPLOYMENT_SETUP && state != DEPLOYMENT_AUDIT &&
      gSecureBoot.VendorKeysState != 0) {
    const uint8_t zero = 0;
    s = UpdateVariable(u"VendorKeysNv", &kVendorKeysNvGuid,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &zero);
    if (IsError(s)) return s;
    // Cleared once stored, so a failed write is tried again by the next
    // key change instead of leaving the flag and the flash apart.
    gSecureBoot.VendorKeysState = 0;
    s = SetModeVariable(u"VendorKeys", 0);
    if (IsError(s)) return s;
  }

  if (!IsPkVariable(name, guid)) return EFI_SUCCESS;
  uint32_t requested;
  if (PkEnrolled()) {
    if (state == DEPLOYMENT_SETUP) {
      requested = DEPLOYMENT_USER;
    } else if (state == DEPLOYMENT_AUDIT) {
      requested = DEPLOYMENT_DEPLOYED;
    } else {
      return EFI_SUCCESS;
    }
  } else if (state == DEPLOYMENT_USER || state == DEPLOYMENT_DEPLOYED) {
    requested = DEPLOYMENT_SETUP;
  } else {
    return EFI_SUCCESS;
  }
  return ChangeDeploymentState(requested);
}

Status ModeVariableSetHook(const Char16* name, const Guid* guid, uint32_t, uint64_t, const void*) {
  if (!IsGuardedModeVariable(name, guid)) return EFI_UNSUPPORTED;
  if (gSecureBoot.SecureBootSetupActive == 0) return EFI_WRITE_PROTECTED;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (FindVariableData(name, guid, nullptr, &data, &size) == EFI_SUCCESS) return EFI_WRITE_PROTECTED;
  return EFI_UNSUPPORTED;
}

}  // namespace nvram
