/*
 * Collects HOBs as separate byte strings in the order they are added and joins them into one
 * contiguous list. The Add methods write the type and total length into the header of the HOB they
 * make; Build sets the results between the hand-off HOB and the end HOB. Build leaves the builder
 * unchanged, so it can run again after further additions.
 */
#include "platform/hob/hob_list.h"

#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

size_t AlignUp8(size_t v) { return (v + 7) & ~size_t{7}; }

}  // namespace

void HobListBuilder::AddGuidHob(const Guid& name, const void* data, size_t size) {
  // The recorded length includes the padding, so a reader cannot tell pad bytes from data: 5 bytes
  // after the 24-byte header make 29, recorded as 32.
  size_t length = AlignUp8(sizeof(uefi::HobGuidType) + size);
  if (length > 0xFFFF) throw std::length_error("GUID HOB longer than 64 KiB");
  std::vector<uint8_t> hob(length, 0);
  uefi::HobGuidType header{};
  header.Header.HobType = uefi::EFI_HOB_TYPE_GUID_EXTENSION;
  header.Header.HobLength = static_cast<uint16_t>(length);
  header.Name = name;
  std::memcpy(hob.data(), &header, sizeof(header));
  if (size != 0) std::memcpy(hob.data() + sizeof(header), data, size);
  hobs_.push_back(std::move(hob));
}

void HobListBuilder::AddRawHob(uint16_t type, const void* body, size_t size) {
  size_t length = sizeof(uefi::HobGenericHeader) + size;
  // HobLength is a 16-bit field, so a longer HOB would be recorded with a truncated length.
  if (length > 0xFFFF) throw std::length_error("HOB longer than 64 KiB");
  std::vector<uint8_t> hob(length, 0);
  uefi::HobGenericHeader header{type, static_cast<uint16_t>(length), 0};
  std::memcpy(hob.data(), &header, sizeof(header));
  if (size != 0) std::memcpy(hob.data() + sizeof(header), body, size);
  hobs_.push_back(std::move(hob));
}

void HobListBuilder::Clear() { hobs_.clear(); }

std::vector<uint64_t> HobListBuilder::Build() const {
  // EFI_HOB_HANDOFF_INFO_TABLE: header, Version, BootMode, then five
  // addresses; only EfiEndOfHobList is filled in, below.
  constexpr size_t kHandoffBytes = 56;
  std::vector<uint8_t> bytes(kHandoffBytes, 0);
  uefi::HobGenericHeader handoff{uefi::EFI_HOB_TYPE_HANDOFF, kHandoffBytes, 0};
  std::memcpy(bytes.data(), &handoff, sizeof(handoff));
  uint32_t version = 9;
  std::memcpy(bytes.data() + 8, &version, 4);
  for (const auto& hob : hobs_) bytes.insert(bytes.end(), hob.begin(), hob.end());
  while (bytes.size() % 8 != 0) bytes.push_back(0);
  // With nothing added this is 56, and the whole list is 64 bytes or 8 words.
  size_t end_offset = bytes.size();
  uefi::HobGenericHeader end{uefi::EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  bytes.resize(bytes.size() + 8);
  std::memcpy(bytes.data() + end_offset, &end, sizeof(end));
  std::vector<uint64_t> words(bytes.size() / 8);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  // EfiEndOfHobList, the last of the hand-off HOB's addresses.
  uint64_t end_address = reinterpret_cast<uint64_t>(words.data()) + end_offset;
  std::memcpy(reinterpret_cast<uint8_t*>(words.data()) + 48, &end_address, 8);
  // The vector is moved or built in place on return, so its heap buffer and the address stored in
  // it stay valid. A copy of the result would still point at the end HOB of the original.
  return words;
}

}  // namespace platform
