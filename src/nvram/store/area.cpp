// Reading the flash area header. The header bytes are untrusted: each field
// is read only when it lies inside the bytes the caller hands over.
#include "nvram/store/area.h"

#include "nvram/store/record.h"

namespace nvram {

uint32_t AreaDataOffset(const uint8_t* image, uint64_t size) {
  if (image == nullptr || size < kFvExtHeaderOffsetOffset + 2) return 0;
  if (ReadLe32(image + kFvSignatureOffset) != kFvSignature) return 0;
  if (ReadLe16(image + kFvHeaderLengthOffset) != kFvHeaderLength) return 0;
  uint32_t ext = ReadLe16(image + kFvExtHeaderOffsetOffset);
  if (ext == 0) return kFvHeaderLength;
  if (ext < kFvExtHeaderOffsetMin || ext > kFvExtHeaderOffsetMax) return 0;
  if (size < static_cast<uint64_t>(ext) + kFvExtHeaderSizeField + 4) return 0;
  uint32_t extSize = ReadLe32(image + ext + kFvExtHeaderSizeField);
  if (extSize < kFvExtHeaderSizeMin || extSize > kFvExtHeaderSizeMax) return 0;
  // Rounds up to the 8-byte boundary where the file header starts: ext 72 and extSize 20 give 92,
  // so D is 96.
  return (ext + extSize + 7) & ~7u;
}

uint8_t ImageAreaState(const uint8_t* image, uint64_t size) {
  uint32_t d = AreaDataOffset(image, size);
  if (d == 0 || static_cast<uint64_t>(d) + kFileStateOffset >= size) return kAreaStateNone;
  return AreaStateFromStored(image[d + kFileStateOffset]);
}

bool PreferFirstArea(uint8_t first, uint8_t second, bool* secondValid) {
  bool a = AreaStateValid(first);
  bool b = AreaStateValid(second);
  if (secondValid != nullptr) *secondValid = b;
  // Unless both are valid, a alone decides; with neither valid the answer is false, which only
  // *secondValid tells from a usable second.
  if (!a || !b) return a;
  // The second is tested before the first, so when both are deleted the first wins.
  if (second & EFI_FILE_DELETED) return true;
  if (first & EFI_FILE_DELETED) return false;
  // A complete area not yet marked beats a marked one: first 0x0F against second 0x07 gives false,
  // while 0x0F against 0x0F keeps the first.
  if (first & EFI_FILE_MARKED_FOR_UPDATE) return (second & EFI_FILE_MARKED_FOR_UPDATE) != 0;
  return true;
}

}  // namespace nvram
