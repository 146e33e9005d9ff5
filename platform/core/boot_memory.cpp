/*
 * Hands out aligned host-heap blocks and records each in live_, so that Release can refuse a wrong
 * free and the destructor can return what is left.
 */
#include "platform/core/boot_memory.h"

#include <cstdlib>

#include "platform/core/live.h"

namespace platform {

BootMemory::~BootMemory() {
  for (auto& [address, live] : live_) std::free(reinterpret_cast<void*>(address));
}

uefi::Status BootMemory::Take(uint64_t bytes, uint64_t align, bool pages, void** out) {
  // aligned_alloc wants a multiple of the alignment: 4097 bytes at 4096 reserve 8192, and 0 bytes
  // reserve one unit.
  uint64_t reserved = AlignUp(bytes == 0 ? 1 : bytes, align);
  void* p = std::aligned_alloc(align, reserved);
  if (p == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  live_[Addr(p)] = Live{bytes, pages};
  *out = p;
  return uefi::EFI_SUCCESS;
}

uefi::Status BootMemory::Release(uint64_t address, bool pages, uint64_t page_count) {
  auto it = live_.find(address);
  if (it == live_.end()) {
    faults_->push_back("boot services: free of 0x" + std::to_string(address) + " that is not allocated");
    return pages ? uefi::EFI_NOT_FOUND : uefi::EFI_INVALID_PARAMETER;
  }
  // Compares with the size asked for, so two pages (8192) cannot be freed as one (4096).
  if (it->second.pages != pages || (pages && it->second.bytes != page_count * kPage)) {
    faults_->push_back("boot services: free of 0x" + std::to_string(address) + " with the wrong call or size");
    return uefi::EFI_INVALID_PARAMETER;
  }
  std::free(reinterpret_cast<void*>(address));
  live_.erase(it);
  return uefi::EFI_SUCCESS;
}

}  // namespace platform
