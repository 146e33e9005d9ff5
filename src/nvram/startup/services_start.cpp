// The second stage of the start: the state the services need before the
// first request, the locks on the firmware's own variables, the SMI
// handler and notifications, and the SMM protocols for other drivers.
#include "nvram/interfaces/interfaces.h"
#include "nvram/secure_boot/secure_boot.h"
#include "nvram/security/auth.h"
#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/query_variable_info.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/services/store_relocation.h"
#include "nvram/startup/startup_internal.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;

// The published tables (gSmmVariableServices, gNvramServicesProtocol,
// gRuntimeFilterTable) and their installs belong to the interfaces layer.

namespace {

constexpr Char16 kHwErrRecSupportName[] = u"HwErrRecSupport";
constexpr uint32_t kHwErrRecSupportAttributes = 0x07;

}  // namespace

Status StartServices() {
  SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr) return EFI_NOT_FOUND;
  ClearMorLockKey();
  if (!IsError(InitSecureBootState())) {
    IgnoreResult(ArmCryptoServiceLocate(), "without the crypto service signed writes answer EFI_UNSUPPORTED");
    IgnoreResult(ArmSecureBootSetupNotification(), "without it the set-up window stays as configured");
  }

  const uint16_t supported = 1;
  IgnoreResult(SetVariableCore(kHwErrRecSupportName, &kGlobalVariableGuid, kHwErrRecSupportAttributes,
                               sizeof(supported), &supported),
               "a platform without the record keeps working");
  if (!gDriverFlags.ReadyToLockReached) {
    IgnoreResult(LockVariableNow(kHwErrRecSupportName, &kGlobalVariableGuid),
                 "a lock that cannot be set is left unset");
  }
  if (!gDriverFlags.ReadyToLockReached) {
    IgnoreResult(LockVariableNow(kPreMemoryVariableName, &kPreMemoryVariableGuid),
                 "a lock that cannot be set is left unset");
  }

  Status registered = RegisterCommBufferHandler(gStartup.BufferCheck);
  if (IsError(registered)) return registered;
  SetFlashRegion(gStartup.Region.Base, gStartup.Region.Length);

  // Without this notification the policy table, the check list and the
  // MOR lock would never close: the start stops instead.
  void* registration = nullptr;
  if (smst->SmmRegisterProtocolNotify == nullptr) return EFI_UNSUPPORTED;
  Status notified = smst->SmmRegisterProtocolNotify(&kSmmReadyToLockProtocolGuid, SmmReadyToLockNotify,
                                                    &registration);
  if (IsError(notified)) return notified;

  // One handle for the four; the first installation creates it.
  return InstallSmmInterfaces(&gStartup.ServicesHandle);
}

}  // namespace nvram
