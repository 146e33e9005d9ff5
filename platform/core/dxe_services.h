// The DXE services table; only GetMemorySpaceDescriptor is served. The
// ranges added answer by default (EFI_NOT_FOUND outside them); a handler
// replaces that.
#pragma once

#include <functional>
#include <vector>

#include "platform/core/live.h"
#include "uefi/protocols.h"

namespace platform {

class DxeServicesTable : public LiveInstance<DxeServicesTable> {
 public:
  using MemorySpaceHandler = std::function<uefi::Status(uint64_t base, uefi::GcdMemorySpaceDescriptor* out)>;

  DxeServicesTable();

  uefi::DxeServices* table() { return &dxe_; }
  void AddMemorySpace(const uefi::GcdMemorySpaceDescriptor& descriptor) { spaces_.push_back(descriptor); }
  void SetHandler(MemorySpaceHandler handler) { handler_ = std::move(handler); }

 private:
  static uefi::Status EFIAPI GetMemorySpaceDescriptor(uefi::PhysicalAddress base,
                                                      uefi::GcdMemorySpaceDescriptor* descriptor);

  uefi::DxeServices dxe_{};
  std::vector<uefi::GcdMemorySpaceDescriptor> spaces_;
  MemorySpaceHandler handler_;
};

}  // namespace platform
