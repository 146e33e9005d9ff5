/*
 * Answers whether a caller's buffer stays clear of SMRAM. A driver's call through the service
 * pointer lands in CheckBuffer, which finds the live instance and runs Check over the map; the map
 * must outlive this object.
 */
#include "platform/core/buffer_check.h"

#include "platform/core/call_trace.h"

namespace platform {

BufferCheck::BufferCheck(const std::vector<uefi::SmramDescriptor>* smram_map) : smram_map_(smram_map) {
  Claim(this);
  service_ = {&CheckBuffer};
}

uefi::Status BufferCheck::Check(const void* buffer, uint64_t size) const {
  ++checks_;
  if (buffer == nullptr) return uefi::EFI_INVALID_PARAMETER;
  uint64_t a = Addr(buffer);
  if (size != 0 && a + (size - 1) < a) return uefi::EFI_INVALID_PARAMETER;
  for (const auto& d : *smram_map_) {
    uint64_t start = d.CpuStart;
    uint64_t end = d.CpuStart + d.PhysicalSize;  // the map lies in host memory: no wrap
    // With SMRAM at 0x1000 to 0x1FFF, 16 bytes at 0xFF0 pass and 17 are denied.
    if (size == 0 ? (a >= start && a < end) : (a < end && a + (size - 1) >= start)) return uefi::EFI_ACCESS_DENIED;
  }
  return uefi::EFI_SUCCESS;
}

uefi::Status EFIAPI BufferCheck::CheckBuffer(const void* buffer, uint64_t size) {
  CallTrace::Enter("BufferCheck.CheckBuffer");
  return Get().Check(buffer, size);
}

}  // namespace platform
