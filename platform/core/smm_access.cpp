/*
 * Serves two protocol structs whose static functions find the live SmmAccess through Get(). InSmm
 * and GetSmstLocation answer from members that the setters can change at any time, while Open,
 * Close and Lock work on the flags in the protocol struct they are passed. The SMST and the SMRAM
 * map are borrowed pointers and must outlive their use here.
 */
#include "platform/core/smm_access.h"

#include <cstring>

#include "platform/core/call_trace.h"

namespace platform {

using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_SUCCESS;
using uefi::Status;

SmmAccess::SmmAccess(uefi::SmmSystemTable2* smst, const std::vector<uefi::SmramDescriptor>* smram_map, bool in_smm)
    : smst_(smst), smram_map_(smram_map), in_smm_(in_smm) {
  Claim(this);
  base2_ = {&InSmm, &GetSmstLocation};
  // Both flags start false: SMRAM begins closed and unlocked.
  access2_ = {&Open, &Close, &Lock, &GetCapabilities, uefi::kFalse, uefi::kFalse};
}

Status EFIAPI SmmAccess::InSmm(const uefi::SmmBase2Protocol*, uefi::Boolean* in_smram) {
  CallTrace::Enter("SmmBase2.InSmm");
  if (in_smram == nullptr) return EFI_INVALID_PARAMETER;
  *in_smram = Get().in_smm_ ? uefi::kTrue : uefi::kFalse;
  return EFI_SUCCESS;
}

Status EFIAPI SmmAccess::GetSmstLocation(const uefi::SmmBase2Protocol*, uefi::SmmSystemTable2** smst) {
  CallTrace::Enter("SmmBase2.GetSmstLocation");
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  SmmAccess& access = Get();
  // An error status set by a test is returned as it is, and *smst keeps its old value. A status
  // that is not an error still ends in EFI_SUCCESS.
  if (uefi::IsError(access.get_smst_status_)) return access.get_smst_status_;
  *smst = access.smst_;
  return EFI_SUCCESS;
}

Status EFIAPI SmmAccess::Open(uefi::SmmAccess2Protocol* self) {
  CallTrace::Enter("SmmAccess2.Open");
  if (self->LockState) return uefi::EFI_ACCESS_DENIED;
  self->OpenState = uefi::kTrue;
  return EFI_SUCCESS;
}

// Does not look at LockState, so closing works after Lock, but Open is then refused.
Status EFIAPI SmmAccess::Close(uefi::SmmAccess2Protocol* self) {
  CallTrace::Enter("SmmAccess2.Close");
  self->OpenState = uefi::kFalse;
  return EFI_SUCCESS;
}

// Leaves OpenState alone, so a region locked while open stays open until Close. No function here
// clears the lock.
Status EFIAPI SmmAccess::Lock(uefi::SmmAccess2Protocol* self) {
  CallTrace::Enter("SmmAccess2.Lock");
  self->LockState = uefi::kTrue;
  return EFI_SUCCESS;
}

// A size too small for the map (0 included) learns the size, as PI has it.
Status EFIAPI SmmAccess::GetCapabilities(const uefi::SmmAccess2Protocol*, uint64_t* size,
                                         uefi::SmramDescriptor* map) {
  CallTrace::Enter("SmmAccess2.GetCapabilities");
  if (size == nullptr) return EFI_INVALID_PARAMETER;
  const auto& smram_map = *Get().smram_map_;
  uint64_t needed = smram_map.size() * sizeof(uefi::SmramDescriptor);
  if (*size < needed) {
    *size = needed;
    return uefi::EFI_BUFFER_TOO_SMALL;
  }
  // Checked after the size, so a caller may pass a null map with size 0 to learn the size of a
  // non-empty map.
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(map, smram_map.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

}  // namespace platform
