// The SMM protocols and the configuration table other SMM drivers use, and
// the two small functions that exist only for them.
#include "nvram/interfaces/interfaces.h"
#include "nvram/services/query_variable_info.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/services/store_relocation.h"
#include "smm_frame/frame.h"
#include "uefi/nvram_hand_over.h"

namespace nvram {

Status EFIAPI SmmVariableSetVariable(const Char16* name, const Guid* guid, uint32_t attributes,
                                     uint64_t dataSize, const void* data) {
  // SetVariable never re-enters through this protocol (requests run one at a
  // time and hooks write through the core functions), so a plain store
  // restores the flag.
  gDriverFlags.CallerOutsideSmm = 0;
  Status status = SetVariable(name, guid, attributes, dataSize, data);
  gDriverFlags.CallerOutsideSmm = 1;
  return status;
}

Status EFIAPI SetRuntimeFilter(uefi::Boolean value) {
  gDriverFlags.RuntimeFilterEnabled = value == 0 ? 1 : 0;
  return uefi::EFI_SUCCESS;
}

constinit uefi::VariableServicesProtocol gNvramServicesProtocol = {GetVariable, GetNextVariableName, SetVariable,
                                                    QueryVariableInfo};
constinit uefi::VariableServicesProtocol gSmmVariableServices = {GetVariable, GetNextVariableName, SmmVariableSetVariable,
                                                  QueryVariableInfo};
constinit uefi::RuntimeFilterTable gRuntimeFilterTable = {SetRuntimeFilter};

namespace {

// On *handle (null: the install creates a handle and stores it there).
// EFI_UNSUPPORTED when the SMST cannot install protocols, else the
// install's own status.
Status Install(const uefi::SmmSystemTable2* smst, uefi::Handle* handle, const uefi::Guid& guid, void* table) {
  if (smst->SmmInstallProtocolInterface == nullptr) return uefi::EFI_UNSUPPORTED;
  return smst->SmmInstallProtocolInterface(handle, &guid, uefi::EFI_NATIVE_INTERFACE, table);
}

}  // namespace

Status InstallSmmInterfaces(uefi::Handle* handle) {
  const uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr) return uefi::EFI_NOT_READY;
  // Each protocol is optional for its consumers, so every install is tried
  // and the last one is reported.
  uefi::IgnoreResult(Install(smst, handle, uefi::kSmmVariableServicesGuid, &gSmmVariableServices), "optional");
  uefi::IgnoreResult(Install(smst, handle, uefi::kNvRelocationProtocolGuid, &gNvRelocationProtocol), "optional");
  uefi::IgnoreResult(Install(smst, handle, kCheckListServicesGuid, &gCheckListServices), "optional");
  return Install(smst, handle, kPolicyServicesGuid, &gPolicyServices);
}

Status InstallNvramServices() {
  const uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr) return uefi::EFI_NOT_READY;
  uefi::Handle handle = nullptr;
  uefi::IgnoreResult(Install(smst, &handle, uefi::kNvramSmmGuid, &gNvramServicesProtocol),
                     "the runtime filter table's install below is the result reported");
  if (smst->SmmInstallConfigurationTable == nullptr) return uefi::EFI_NOT_READY;
  return smst->SmmInstallConfigurationTable(smst, &uefi::kRuntimeFilterTableGuid, &gRuntimeFilterTable,
                                            sizeof(gRuntimeFilterTable));
}

}  // namespace nvram
