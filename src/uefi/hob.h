// HOB layouts (PI volume 3): the generic header and the GUID-extension HOB.
#pragma once

#include "uefi/guid.h"

namespace uefi {

// Type numbers and headers for walking the hand-off block list, where each block's HobType says
// how to read it and its HobLength leads to the next, until the end-of-list type.
constexpr uint16_t EFI_HOB_TYPE_HANDOFF = 0x0001;
constexpr uint16_t EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
constexpr uint16_t EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
constexpr uint16_t EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
constexpr uint16_t EFI_HOB_TYPE_FV = 0x0005;
constexpr uint16_t EFI_HOB_TYPE_CPU = 0x0006;
constexpr uint16_t EFI_HOB_TYPE_UNUSED = 0xFFFE;
constexpr uint16_t EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct HobGenericHeader {
  uint16_t HobType;
  // Counts the header as well as the data: a HobGuidType with 8 data bytes has length 32.
  uint16_t HobLength;
  uint32_t Reserved;
};
static_assert(sizeof(HobGenericHeader) == 8);
static_assert(offsetof(HobGenericHeader, HobLength) == 2);
static_assert(offsetof(HobGenericHeader, Reserved) == 4);

struct HobGuidType {
  HobGenericHeader Header;
  Guid Name;
  // Data follows.
};
static_assert(sizeof(HobGuidType) == 24);
static_assert(offsetof(HobGuidType, Name) == 8);

}  // namespace uefi
