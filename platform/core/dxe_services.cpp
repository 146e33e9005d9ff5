/*
 * Serves memory-space lookups through a DXE services table. A call is traced, its output pointer
 * checked, then a handler answers if set; otherwise the first added range holding the address
 * does.
 */
#include "platform/core/dxe_services.h"

#include "platform/core/call_trace.h"

namespace platform {

DxeServicesTable::DxeServicesTable() {
  Claim(this);
  dxe_.Hdr = {0x565245535f455844ull, 0x00010046, sizeof(uefi::DxeServices), 0, 0};
  dxe_.GetMemorySpaceDescriptor = &GetMemorySpaceDescriptor;
}

uefi::Status EFIAPI DxeServicesTable::GetMemorySpaceDescriptor(uefi::PhysicalAddress base,
                                                               uefi::GcdMemorySpaceDescriptor* descriptor) {
  CallTrace::Enter("GetMemorySpaceDescriptor");
  if (descriptor == nullptr) return uefi::EFI_INVALID_PARAMETER;
  DxeServicesTable& dxe = Get();
  if (dxe.handler_) return dxe.handler_(base, descriptor);
  for (const auto& d : dxe.spaces_) {
    // Subtracting avoids overflow in base plus length; a 0x1000-byte range at 0x1000 excludes
    // 0x2000.
    if (base >= d.BaseAddress && base - d.BaseAddress < d.Length) {
      *descriptor = d;
      return uefi::EFI_SUCCESS;
    }
  }
  return uefi::EFI_NOT_FOUND;
}

}  // namespace platform
