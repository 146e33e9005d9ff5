/*
 * Reads one variable by name and GUID. GetVariable checks the arguments and offers the call to the
 * active hooks in list order; once they all decline, GetVariableCore searches the stores, copies
 * the data out and then reports the attributes. A hook may enter GetVariableCore directly, so the
 * core does its own null checks.
 */
#include "nvram/services/services.h"

namespace nvram {

Status EFIAPI GetVariable(const Char16* name, const Guid* guid, uint32_t* attributes,
                          uint64_t* dataSize, void* data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr ||
      (data == nullptr && *dataSize != 0)) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  for (const GetVariableHook* hook = ActiveGetVariableHooks(); *hook != nullptr; ++hook) {
    Status status = (*hook)(name, guid, attributes, dataSize, data);
    if (status != uefi::EFI_UNSUPPORTED) return status;
  }
  return GetVariableCore(name, guid, attributes, dataSize, data);
}

Status GetVariableCore(const Char16* name, const Guid* guid, uint32_t* attributes,
                       uint64_t* dataSize, void* data) {
  if (guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0)) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  // No variable has an empty name: SetVariable refuses one, and a stored
  // record that carries one is never enumerated (to a caller of
  // GetNextVariableName an empty name means "start over").
  if (name != nullptr && name[0] == 0) return uefi::EFI_NOT_FOUND;
  uint64_t nameSize = 0;
  uint8_t* head = nullptr;
  uint8_t* newest = nullptr;
  VarStore* store = nullptr;
  if (!FindVariable(name, guid, &nameSize, &head, &newest, &store, nullptr, nullptr, nullptr)) {
    return uefi::EFI_NOT_FOUND;
  }
  if (RuntimeOnlyMode() && (RecordFlags(head) & RECORD_RUNTIME) == 0) {
    return uefi::EFI_NOT_FOUND;
  }
  // The data comes from newest, while the runtime check and the attributes use head.
  Status status = ReadRecordData(newest, nameSize, nullptr, dataSize, data, store);
  // A buffer that is too small does not end the call here: the attributes are still filled in, and
  // the final return hands back EFI_BUFFER_TOO_SMALL unless reading the attributes fails.
  if ((uefi::IsError(status) && status != uefi::EFI_BUFFER_TOO_SMALL) || attributes == nullptr) {
    return status;
  }
  Status attributeStatus = RecordAttributes(head, store, attributes);
  return uefi::IsError(attributeStatus) ? attributeStatus : status;
}

}  // namespace nvram
