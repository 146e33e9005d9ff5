// Boot-services memory: pool and pages from the host heap, outside SMRAM,
// with the same refusals as the SMRAM arena (recorded as allocator faults).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "uefi/status.h"

namespace platform {

class BootMemory {
 public:
  explicit BootMemory(std::vector<std::string>* faults) : faults_(faults) {}
  ~BootMemory();
  BootMemory(const BootMemory&) = delete;
  BootMemory& operator=(const BootMemory&) = delete;

  // EFI_OUT_OF_RESOURCES when the host has no memory.
  uefi::Status Take(uint64_t bytes, uint64_t align, bool pages, void** out);
  // EFI_INVALID_PARAMETER (pool) or EFI_NOT_FOUND (pages) for an address
  // never handed out; EFI_INVALID_PARAMETER for the wrong call or size.
  uefi::Status Release(uint64_t address, bool pages, uint64_t page_count);
  size_t live() const { return live_.size(); }

 private:
  struct Live {
    uint64_t bytes;  // what the caller asked for (pages: pages * 4096)
    bool pages;
  };
  std::vector<std::string>* faults_;
  std::map<uint64_t, Live> live_;  // address -> block (pool and pages)
};

}  // namespace platform
