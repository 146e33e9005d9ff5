/*
 * Fills two runtime-services tables with static functions, each of which traces its call first.
 * The boot-time GetVariable and SetVariable fetch the live object through Get() and forward to
 * whatever handler is set at that moment. The remaining variable calls, and all those in the SMM
 * table, answer EFI_UNSUPPORTED until a driver replaces the SMM slots.
 */
#include "platform/core/runtime_services.h"

#include "platform/core/call_trace.h"

namespace platform {

using uefi::EFI_UNSUPPORTED;
using uefi::Guid;
using uefi::Status;

RuntimeServicesTables::RuntimeServicesTables() {
  // The table functions are static and get no object pointer, so they depend on this claim to
  // reach the handlers through Get().
  Claim(this);
  runtime_.Hdr = {0x56524553544e5552ull, 0x00020046, sizeof(uefi::RuntimeServices), 0, 0};
  runtime_.ConvertPointer = &ConvertPointer;
  runtime_.GetVariable = &GetVariable;
  runtime_.GetNextVariableName = &GetNextVariableName;
  runtime_.SetVariable = &SetVariable;
  runtime_.QueryVariableInfo = &QueryVariableInfo;
  // Must come after runtime_.Hdr is set, because the reset copies that header into the SMM table.
  ResetSmmTable();
}

void RuntimeServicesTables::ResetSmmTable() {
  // Clearing the whole struct drops driver-filled slots, including ones not assigned below. The
  // table is reset in place, so pointers from smm() still refer to it.
  smm_ = {};
  smm_.Hdr = runtime_.Hdr;
  smm_.ConvertPointer = &ConvertPointer;
  smm_.GetVariable = &SmmGetVariable;
  smm_.GetNextVariableName = &SmmGetNextVariableName;
  smm_.SetVariable = &SmmSetVariable;
  smm_.QueryVariableInfo = &SmmQueryVariableInfo;
}

Status EFIAPI RuntimeServicesTables::GetVariable(const uefi::Char16* name, const Guid* guid, uint32_t* attributes,
                                                 uint64_t* size, void* data) {
  CallTrace::Enter("GetVariable");
  RuntimeServicesTables& rt = Get();
  // The arguments are not checked here; the handler receives them as the caller passed them, nulls
  // included.
  if (!rt.get_variable_) return uefi::EFI_NOT_FOUND;
  return rt.get_variable_(name, guid, attributes, size, data);
}

Status EFIAPI RuntimeServicesTables::SetVariable(const uefi::Char16* name, const Guid* guid, uint32_t attributes,
                                                 uint64_t size, const void* data) {
  CallTrace::Enter("SetVariable");
  RuntimeServicesTables& rt = Get();
  if (!rt.set_variable_) return EFI_UNSUPPORTED;
  return rt.set_variable_(name, guid, attributes, size, data);
}

Status EFIAPI RuntimeServicesTables::GetNextVariableName(uint64_t*, uefi::Char16*, Guid*) {
  CallTrace::Enter("GetNextVariableName");
  return EFI_UNSUPPORTED;
}

Status EFIAPI RuntimeServicesTables::QueryVariableInfo(uint32_t, uint64_t*, uint64_t*, uint64_t*) {
  CallTrace::Enter("QueryVariableInfo");
  return EFI_UNSUPPORTED;
}

Status EFIAPI RuntimeServicesTables::ConvertPointer(uint64_t, void** address) {
  CallTrace::Enter("ConvertPointer");
  // Only the pointer to the address is checked. The address it holds is neither read nor changed,
  // so a null stored there also succeeds.
  if (address == nullptr) return uefi::EFI_INVALID_PARAMETER;
  return uefi::EFI_SUCCESS;
}

Status EFIAPI RuntimeServicesTables::SmmGetVariable(const uefi::Char16*, const Guid*, uint32_t*, uint64_t*, void*) {
  CallTrace::Enter("SmmRuntime.GetVariable");
  return EFI_UNSUPPORTED;
}

Status EFIAPI RuntimeServicesTables::SmmGetNextVariableName(uint64_t*, uefi::Char16*, Guid*) {
  CallTrace::Enter("SmmRuntime.GetNextVariableName");
  return EFI_UNSUPPORTED;
}

Status EFIAPI RuntimeServicesTables::SmmSetVariable(const uefi::Char16*, const Guid*, uint32_t, uint64_t,
                                                    const void*) {
  CallTrace::Enter("SmmRuntime.SetVariable");
  return EFI_UNSUPPORTED;
}

Status EFIAPI RuntimeServicesTables::SmmQueryVariableInfo(uint32_t, uint64_t*, uint64_t*, uint64_t*) {
  CallTrace::Enter("SmmRuntime.QueryVariableInfo");
  return EFI_UNSUPPORTED;
}

}  // namespace platform
