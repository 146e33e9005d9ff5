// SMRAM: one host mapping with ordinary memory directly below and above it,
// the SMRAM map that splits it into ranges, and the arena behind the SMM
// pool and page allocators.
//
// The arena refuses double frees, frees of addresses it never handed out
// and pool/page mix-ups (each recorded as an allocator fault), counts live
// blocks, and under AddressSanitizer poisons everything not handed out, with
// a red zone after each pool block.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "uefi/protocols.h"

namespace platform {

class SmramArena {
 public:
  struct Geometry {
    uint64_t smram_bytes;
    uint64_t outside_bytes;
    uint32_t regions;
    bool poison_free;
  };
  // Faults go to `faults`, which the boot-services allocator shares.
  SmramArena(const Geometry& geometry, std::vector<std::string>* faults);
  ~SmramArena();
  SmramArena(const SmramArena&) = delete;
  SmramArena& operator=(const SmramArena&) = delete;

  uint8_t* base() const { return smram_; }
  uint8_t* end() const { return smram_ + geometry_.smram_bytes; }
  uint64_t bytes() const { return geometry_.smram_bytes; }
  uint8_t* below() const { return smram_ - geometry_.outside_bytes; }
  bool Contains(const void* address) const;
  bool Overlaps(const void* address, uint64_t size) const;
  const std::vector<uefi::SmramDescriptor>& map() const { return map_; }

  // Null when no free run holds `bytes` at `align`.
  void* Take(uint64_t bytes, uint64_t align, bool pages);
  // EFI_INVALID_PARAMETER (pool) or EFI_NOT_FOUND (pages) for an address
  // never handed out; EFI_INVALID_PARAMETER for a pool/page mix-up or a
  // wrong page count. Each refusal is recorded as a fault.
  uefi::Status Release(uint64_t address, bool pages, uint64_t page_count);
  size_t live() const { return live_.size(); }

 private:
  struct Live {
    uint64_t reserved_start;
    uint64_t reserved_bytes;
    uint64_t bytes;  // what the caller asked for (pages: pages * 4096)
    bool pages;
  };

  Geometry geometry_;
  std::vector<std::string>* faults_;
  uint8_t* mapping_ = nullptr;
  uint64_t mapping_bytes_ = 0;
  uint8_t* smram_ = nullptr;
  std::vector<uefi::SmramDescriptor> map_;
  std::map<uint64_t, uint64_t> free_;  // start -> bytes
  std::map<uint64_t, Live> live_;      // user address -> block
};

}  // namespace platform
