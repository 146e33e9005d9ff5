// EFI_SMM_BASE2_PROTOCOL and EFI_SMM_ACCESS2_PROTOCOL: where a driver learns
// that it runs in SMM, finds the SMST and reads the SMRAM map. InSmm and
// GetSmstLocation can be steered by a test.
#pragma once

#include <vector>

#include "platform/core/live.h"
#include "uefi/protocols.h"

namespace platform {

class SmmAccess : public LiveInstance<SmmAccess> {
 public:
  SmmAccess(uefi::SmmSystemTable2* smst, const std::vector<uefi::SmramDescriptor>* smram_map, bool in_smm);

  uefi::SmmBase2Protocol* base2() { return &base2_; }
  uefi::SmmAccess2Protocol* access2() { return &access2_; }
  void SetInSmm(bool in_smm) { in_smm_ = in_smm; }
  void SetGetSmstLocationStatus(uefi::Status status) { get_smst_status_ = status; }

 private:
  static uefi::Status EFIAPI InSmm(const uefi::SmmBase2Protocol*, uefi::Boolean* in_smram);
  static uefi::Status EFIAPI GetSmstLocation(const uefi::SmmBase2Protocol*, uefi::SmmSystemTable2** smst);
  static uefi::Status EFIAPI Open(uefi::SmmAccess2Protocol* self);
  static uefi::Status EFIAPI Close(uefi::SmmAccess2Protocol* self);
  static uefi::Status EFIAPI Lock(uefi::SmmAccess2Protocol* self);
  static uefi::Status EFIAPI GetCapabilities(const uefi::SmmAccess2Protocol*, uint64_t* size,
                                             uefi::SmramDescriptor* map);

  uefi::SmmSystemTable2* smst_;
  const std::vector<uefi::SmramDescriptor>* smram_map_;
  bool in_smm_;
  uefi::Status get_smst_status_ = uefi::EFI_SUCCESS;
  uefi::SmmBase2Protocol base2_{};
  uefi::SmmAccess2Protocol access2_{};
};

}  // namespace platform
