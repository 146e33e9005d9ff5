// Values of the GCD memory-space descriptor that GetMemorySpaceDescriptor
// returns (the descriptor and the DXE services table are in uefi/protocols.h).
#pragma once

#include <stdint.h>

namespace uefi {

enum GcdMemoryType : uint32_t {
  EfiGcdMemoryTypeNonExistent = 0,
  EfiGcdMemoryTypeReserved = 1,
  EfiGcdMemoryTypeSystemMemory = 2,
  EfiGcdMemoryTypeMemoryMappedIo = 3,
  EfiGcdMemoryTypePersistent = 4,
  EfiGcdMemoryTypeMoreReliable = 5,
};

// Capability and attribute bits.
inline constexpr uint64_t EFI_MEMORY_UC = 0x0000000000000001ull;
inline constexpr uint64_t EFI_MEMORY_WC = 0x0000000000000002ull;
inline constexpr uint64_t EFI_MEMORY_WT = 0x0000000000000004ull;
inline constexpr uint64_t EFI_MEMORY_WB = 0x0000000000000008ull;
inline constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

}  // namespace uefi
