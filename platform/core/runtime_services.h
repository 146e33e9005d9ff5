// The boot-time runtime services (GetVariable and SetVariable answered by
// handlers the boot-time side sets) and the SMM runtime-services table whose
// variable slots a driver fills. There is no virtual mapping here:
// ConvertPointer leaves every address as it is.
#pragma once

#include <functional>

#include "platform/core/live.h"
#include "uefi/tables.h"

namespace platform {

class RuntimeServicesTables : public LiveInstance<RuntimeServicesTables> {
 public:
  using GetVariableHandler = std::function<uefi::Status(const char16_t* name, const uefi::Guid* guid,
                                                        uint32_t* attributes, uint64_t* size, void* data)>;
  using SetVariableHandler = std::function<uefi::Status(const char16_t* name, const uefi::Guid* guid,
                                                        uint32_t attributes, uint64_t size, const void* data)>;

  RuntimeServicesTables();

  uefi::RuntimeServices* boot_time() { return &runtime_; }
  uefi::RuntimeServices* smm() { return &smm_; }
  // The SMM table as at power-on: every variable slot EFI_UNSUPPORTED.
  void ResetSmmTable();

  // Unset: EFI_NOT_FOUND / EFI_UNSUPPORTED.
  void SetGetVariable(GetVariableHandler handler) { get_variable_ = std::move(handler); }
  void SetSetVariable(SetVariableHandler handler) { set_variable_ = std::move(handler); }

 private:
  static uefi::Status EFIAPI GetVariable(const uefi::Char16* name, const uefi::Guid* guid, uint32_t* attributes,
                                         uint64_t* size, void* data);
  static uefi::Status EFIAPI SetVariable(const uefi::Char16* name, const uefi::Guid* guid, uint32_t attributes,
                                         uint64_t size, const void* data);
  static uefi::Status EFIAPI GetNextVariableName(uint64_t*, uefi::Char16*, uefi::Guid*);
  static uefi::Status EFIAPI QueryVariableInfo(uint32_t, uint64_t*, uint64_t*, uint64_t*);
  static uefi::Status EFIAPI ConvertPointer(uint64_t, void** address);
  static uefi::Status EFIAPI SmmGetVariable(const uefi::Char16*, const uefi::Guid*, uint32_t*, uint64_t*, void*);
  static uefi::Status EFIAPI SmmGetNextVariableName(uint64_t*, uefi::Char16*, uefi::Guid*);
  static uefi::Status EFIAPI SmmSetVariable(const uefi::Char16*, const uefi::Guid*, uint32_t, uint64_t,
                                            const void*);
  static uefi::Status EFIAPI SmmQueryVariableInfo(uint32_t, uint64_t*, uint64_t*, uint64_t*);

  uefi::RuntimeServices runtime_{};
  uefi::RuntimeServices smm_{};
  GetVariableHandler get_variable_;
  SetVariableHandler set_variable_;
};

}  // namespace platform
