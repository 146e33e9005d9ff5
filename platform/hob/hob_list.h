// Builds a HOB list: the hand-off HOB first, then the HOBs added, then the
// end HOB. Every GUID HOB is padded to a multiple of 8 bytes, as PI requires.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "uefi/hob.h"

namespace platform {

using uefi::Guid;

class HobListBuilder {
 public:
  void AddGuidHob(const Guid& name, const void* data, size_t size);
  // Any HOB as raw bytes after its 8-byte generic header (type and length
  // are written here; length = 8 + body size, unpadded, so hostile lists
  // can be built too).
  void AddRawHob(uint16_t type, const void* body, size_t size);
  void Clear();
  // The whole list, 8-byte aligned in memory, in words.
  std::vector<uint64_t> Build() const;

 private:
  std::vector<std::vector<uint8_t>> hobs_;
};

}  // namespace platform
