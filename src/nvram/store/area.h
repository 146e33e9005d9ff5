// The flash area header: a firmware volume with one raw file whose state
// byte tells the area's state. The store's records follow the file header.
//
// Hostile bytes: every reader takes the size of the bytes it may look at.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"

namespace nvram {

// Offsets from the start of the area.
constexpr uint32_t kFvLengthOffset = 32;          // 8 bytes
constexpr uint32_t kFvSignatureOffset = 40;       // 4 bytes
constexpr uint32_t kFvHeaderLengthOffset = 48;    // 2 bytes
constexpr uint32_t kFvExtHeaderOffsetOffset = 52; // 2 bytes
constexpr uint32_t kFvExtHeaderSizeField = 16;    // in the extended header, 4 bytes

constexpr uint32_t kFvSignature = 0x4856465F;  // "_FVH"
constexpr uint32_t kFvHeaderLength = 72;
constexpr uint32_t kFvExtHeaderOffsetMin = 72;
constexpr uint32_t kFvExtHeaderOffsetMax = 212;
constexpr uint32_t kFvExtHeaderSizeMin = 20;
constexpr uint32_t kFvExtHeaderSizeMax = 160;

// The raw file header after the volume header (offsets from D).
constexpr uint32_t kFileNameOffset = 0;      // 16-byte GUID
constexpr uint32_t kFileTypeOffset = 18;     // 1 byte, raw = 0x01
constexpr uint32_t kFileSizeOffset = 20;     // 3 bytes
constexpr uint32_t kFileStateOffset = 23;    // 1 byte, the area state, inverted
constexpr uint32_t kFileHeaderSize = 24;
constexpr uint8_t kFileTypeRaw = 0x01;

// {CEF5B9A3-476D-497F-9FDC-E98143E0422C}: name of the file holding the store.
inline constexpr uefi::Guid kStoreFileGuid = {
    0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};

// Area state bits (the stored byte is their complement).
constexpr uint8_t EFI_FILE_HEADER_CONSTRUCTION = 0x01;
constexpr uint8_t EFI_FILE_HEADER_VALID = 0x02;
constexpr uint8_t EFI_FILE_DATA_VALID = 0x04;
constexpr uint8_t EFI_FILE_MARKED_FOR_UPDATE = 0x08;
constexpr uint8_t EFI_FILE_DELETED = 0x10;
constexpr uint8_t EFI_FILE_HEADER_INVALID = 0x20;

constexpr uint8_t kAreaStateWriting = 0x03;   // stored 0xFC
constexpr uint8_t kAreaStateComplete = 0x07;  // stored 0xF8, not yet adopted
constexpr uint8_t kAreaStateActive = 0x0F;    // stored 0xF0
constexpr uint8_t kAreaStateGivenUp = 0x1F;   // stored 0xE0
constexpr uint8_t kAreaStateNone = 0x20;

// The state a stored state byte means: its NOT, a stored 0xFF (nothing
// written) counting as 0x20.
inline uint8_t AreaStateFromStored(uint8_t stored) {
  uint8_t state = static_cast<uint8_t>(~stored);
  return state == 0 ? kAreaStateNone : state;
}

// Data offset D of an area image (the raw file header starts there), or 0
// when the header is not valid or does not lie inside the size bytes given.
uint32_t AreaDataOffset(const uint8_t* image, uint64_t size);
// The area's state value: NOT of the state byte at D + 23; 0x20 when there
// is no valid header, the byte lies outside size, or nothing was written.
uint8_t ImageAreaState(const uint8_t* image, uint64_t size);
// TRUE when the area with state `first` is to be used rather than `second`;
// *secondValid tells whether `second` is a valid area (may be null).
bool PreferFirstArea(uint8_t first, uint8_t second, bool* secondValid);
// valid(x): records complete and below 0x20.
inline bool AreaStateValid(uint8_t state) {
  return (state & EFI_FILE_DATA_VALID) != 0 && state < EFI_FILE_HEADER_INVALID;
}

}  // namespace nvram
