// The GUID HOBs the variable service reads at start: the hand-over HOB that
// names the flash areas, and what the pre-memory phase leaves behind (one
// HOB per early variable, and a variable store in one of two layouts).
//
// Every layout here lies in HOB data, which need not be aligned beyond
// 8 bytes and comes from outside SMM: read it with byte copies after
// checking its length.
#pragma once

#include "uefi/guid.h"

namespace uefi {

// Hand-over HOB {C0EC00FD-C2F8-4E47-90EF-9C8155285BEC}.
inline constexpr Guid kNvramHandOverHobGuid = {
    0xC0EC00FD, 0xC2F8, 0x4E47, {0x90, 0xEF, 0x9C, 0x81, 0x55, 0x28, 0x5B, 0xEC}};
struct NvramHandOverHobData {
  uint64_t ActiveArea;  // flash address
  uint64_t SpareArea;   // flash address; 0 = none
  uint32_t AreaSize;    // bytes; only these 32 bits of the 8-byte slot are used
  uint32_t Reserved;
  uint32_t Flags;       // the initial store-table flags
  uint32_t Reserved2;
};
static_assert(sizeof(NvramHandOverHobData) == 32);
static_assert(offsetof(NvramHandOverHobData, SpareArea) == 8);
static_assert(offsetof(NvramHandOverHobData, AreaSize) == 16);
static_assert(offsetof(NvramHandOverHobData, Flags) == 24);

// One early variable per HOB {9F7D5E81-252A-40E3-9106-D345255008BC}. The
// data: a 16-bit length L of what follows the vendor GUID, the GUID (at an
// odd offset, hence bytes), then L bytes: the UCS-2 name with its
// terminator, then the value.
inline constexpr Guid kEarlyVariableHobGuid = {
    0x9F7D5E81, 0x252A, 0x40E3, {0x91, 0x06, 0xD3, 0x45, 0x25, 0x50, 0x08, 0xBC}};
struct EarlyVariableEntry {
  uint8_t Length[2];
  uint8_t VendorGuid[16];
  // L bytes follow.
};
static_assert(sizeof(EarlyVariableEntry) == 18);
static_assert(offsetof(EarlyVariableEntry, VendorGuid) == 2);

// The variable the early entries are collected into, and its vendor GUID
// {01368881-C4AD-4B1D-B631-D57A8EC8DB6B}.
inline constexpr Guid kPreMemoryVariableGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
inline constexpr Char16 kPreMemoryVariableName[] = u"ZyrPeiVarStr";

// The pre-memory variable store, in a HOB of the authenticated layout
// {AAF32C78-947B-439A-A180-2E144EC37792} or, when there is none, of the
// plain layout {DDCF3616-3275-4164-98B6-FE85707FFE7D}.
inline constexpr Guid kAuthVariableStoreHobGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
inline constexpr Guid kVariableStoreHobGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};

// Store header: only the size (header included) is read.
struct VariableStoreHobHeader {
  uint8_t Unused0[16];
  uint32_t Size;
  uint8_t Unused1[8];
};
static_assert(sizeof(VariableStoreHobHeader) == 28);
static_assert(offsetof(VariableStoreHobHeader, Size) == 16);

// Each variable starts 4-byte aligned (relative to the HOB data) with its
// header, then the name (NameSize bytes) and the data (DataSize bytes).
inline constexpr uint16_t kVariableStartMarker = 0x55AA;
inline constexpr uint8_t kVariableStateAdded = 0x3F;

struct PlainVariableHeader {
  uint16_t StartMarker;
  uint8_t State;
  uint8_t Reserved;
  uint32_t Attributes;
  uint32_t NameSize;
  uint32_t DataSize;
  Guid VendorGuid;
};
static_assert(sizeof(PlainVariableHeader) == 32);
static_assert(offsetof(PlainVariableHeader, State) == 2);
static_assert(offsetof(PlainVariableHeader, Attributes) == 4);
static_assert(offsetof(PlainVariableHeader, NameSize) == 8);
static_assert(offsetof(PlainVariableHeader, DataSize) == 12);
static_assert(offsetof(PlainVariableHeader, VendorGuid) == 16);

struct AuthVariableHeader {
  uint16_t StartMarker;
  uint8_t State;
  uint8_t Reserved;
  uint32_t Attributes;
  uint8_t AuthFields[28];  // monotonic count, time stamp, key index: not read
  uint32_t NameSize;
  uint32_t DataSize;
  Guid VendorGuid;
};
static_assert(sizeof(AuthVariableHeader) == 60);
static_assert(offsetof(AuthVariableHeader, State) == 2);
static_assert(offsetof(AuthVariableHeader, Attributes) == 4);
static_assert(offsetof(AuthVariableHeader, AuthFields) == 8);
static_assert(offsetof(AuthVariableHeader, NameSize) == 36);
static_assert(offsetof(AuthVariableHeader, DataSize) == 40);
static_assert(offsetof(AuthVariableHeader, VendorGuid) == 44);

}  // namespace uefi
