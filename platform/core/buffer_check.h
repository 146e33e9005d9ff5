// The buffer-check service: what the platform answers when a driver asks
// whether a caller's buffer may be used.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/core/live.h"
#include "uefi/protocols.h"

namespace platform {

class BufferCheck : public LiveInstance<BufferCheck> {
 public:
  explicit BufferCheck(const std::vector<uefi::SmramDescriptor>* smram_map);

  uefi::BufferCheckService* service() { return &service_; }
  // EFI_INVALID_PARAMETER for a null buffer or one that wraps the address
  // space, EFI_ACCESS_DENIED when any byte lies in SMRAM, else EFI_SUCCESS.
  // Size 0 checks the address.
  uefi::Status Check(const void* buffer, uint64_t size) const;
  size_t checks() const { return checks_; }

 private:
  static uefi::Status EFIAPI CheckBuffer(const void* buffer, uint64_t size);

  const std::vector<uefi::SmramDescriptor>* smram_map_;
  uefi::BufferCheckService service_{};
  mutable size_t checks_ = 0;
};

}  // namespace platform
