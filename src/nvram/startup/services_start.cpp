// The second stage of the start: the state the services need before the
// first request, the locks on the firmware's own variables, the SMI
// handler and notifications, and the SMM protocols for other drivers.
#include "nvram/security/auth.h"
#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/query_variable_info.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/startup/startup_internal.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;

constinit VariableServicesProtocol gNvramServices = {GetVariable, GetNextVariableName, SetVariable,
                                                    QueryVariableInfo};
constinit VariableServicesProtocol gSmmVariableServices = {GetVariable, GetNextVariableName, SmmVariableSetVariable,
                                                 QueryVariableInfo};
constinit RuntimeFilterTable gRuntimeFilterTable = {SetRuntimeFilter};

namespace {

constexpr Char16 kHwErrRecSupportName[] = u"HwErrRecSupport";
constexpr uint32_t kHwErrRecSupportAttributes = 0x07;

// The communication-buffer handler registers here under kNvramSmmGuid once
// the interfaces layer provides it; until then no SMI reaches the services.
constexpr SmiHandlerEntryFn kCommunicationHandler = nullptr;

// Placeholder until the Secure Boot mode variables arrive: there is no
// Secure Boot state to set up yet, so it succeeds and the crypto service
// is armed as it will be then. Its replacement also registers the Secure
// Boot set-up notification {6E057ECF-FA99-4F39-95BC-59F9921D17E4}.
Status InitSecureBootState() { return EFI_SUCCESS; }

Status Install(SmmSystemTable2* smst, Handle* handle, const Guid& guid, void* interface) {
  if (smst->SmmInstallProtocolInterface == nullptr) return EFI_UNSUPPORTED;
  return smst->SmmInstallProtocolInterface(handle, &guid, EFI_NATIVE_INTERFACE, interface);
}

}  // namespace

Status EFIAPI SetRuntimeFilter(Boolean value) {
  gDriverFlags.RuntimeFilterEnabled = value == kFalse ? 1 : 0;
  return EFI_SUCCESS;
}

Status EFIAPI SmmVariableSetVariable(const Char16* name, const Guid* guid, uint32_t attributes, uint64_t dataSize,
                                     const void* data) {
  gDriverFlags.CallerOutsideSmm = 0;
  Status status = SetVariable(name, guid, attributes, dataSize, data);
  gDriverFlags.CallerOutsideSmm = 1;
  return status;
}

Status StartServices() {
  SmmSystemTable2* smst = frame::gFrame.smst;
  if (smst == nullptr) return EFI_NOT_FOUND;
  ClearMorLockKey();
  if (!IsError(InitSecureBootState())) (void)ArmCryptoServiceLocate();

  const uint16_t supported = 1;
  (void)SetVariableCore(kHwErrRecSupportName, &kGlobalVariableGuid, kHwErrRecSupportAttributes,
                        sizeof(supported), &supported);
  if (!gDriverFlags.ReadyToLockReached) (void)LockVariableNow(kHwErrRecSupportName, &kGlobalVariableGuid);
  if (!gDriverFlags.ReadyToLockReached) (void)LockVariableNow(kPreMemoryVariableName, &kPreMemoryVariableGuid);

  if constexpr (kCommunicationHandler != nullptr) {
    Handle dispatch = nullptr;
    if (smst->SmiHandlerRegister == nullptr) return EFI_UNSUPPORTED;
    Status registered = smst->SmiHandlerRegister(kCommunicationHandler, &kNvramSmmGuid, &dispatch);
    if (IsError(registered)) return registered;
  }

  // Without this notification the policy table, the check list and the
  // MOR lock would never close: the start stops instead.
  void* registration = nullptr;
  if (smst->SmmRegisterProtocolNotify == nullptr) return EFI_UNSUPPORTED;
  Status notified = smst->SmmRegisterProtocolNotify(&kSmmReadyToLockProtocolGuid, SmmReadyToLockNotify,
                                                    &registration);
  if (IsError(notified)) return notified;

  // One handle for the four; the first installation creates it. The store
  // relocation protocol (kNvRelocationProtocolGuid) takes the second place
  // once the relocation interface exists.
  Handle* handle = &gStartup.ServicesHandle;
  (void)Install(smst, handle, kSmmVariableServicesGuid, &gSmmVariableServices);
  (void)Install(smst, handle, kCheckListServicesGuid, &gCheckListServices);
  return Install(smst, handle, kPolicyServicesGuid, &gPolicyServices);
}

}  // namespace nvram
