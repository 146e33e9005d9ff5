// The variables the pre-memory phase leaves in HOBs. The HOBs are read
// only inside their own lengths: an entry or variable that claims more
// bytes than its HOB holds, or a name without its terminator, is passed
// over. Every import goes through SetVariableCore with all its checks.
#include "nvram/services/set_variable.h"
#include "nvram/startup/startup_internal.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;

namespace {

constexpr uint64_t kCollectionBytes = 0xC000;
constexpr uint64_t kCollectionCountBytes = 2;
constexpr uint64_t kEntryHeaderBytes = sizeof(EarlyVariableEntry);
constexpr uint32_t kCollectionAttributes = 0x03;
constexpr uint32_t kUnsetField = 0xFFFFFFFF;
constexpr uint8_t kUnsetState = 0xFF;

inline uint64_t RoundUp4(uint64_t n) { return (n + 3) & ~static_cast<uint64_t>(3); }

// Bytes of the UCS-2 name with its terminator among the first limit bytes
// at p; 0 when it does not end there.
uint64_t TerminatedNameBytes(const uint8_t* p, uint64_t limit) {
  for (uint64_t i = 0; i + 1 < limit; i += 2) {
    if (p[i] == 0 && p[i + 1] == 0) return i + 2;
  }
  return 0;
}

// An entry of the same name and vendor GUID is collected already. Entries
// in the buffer passed the checks when they were appended.
bool Collected(const uint8_t* buffer, uint64_t used, const uint8_t* entry, uint64_t nameBytes) {
  for (uint64_t at = kCollectionCountBytes; at < used;) {
    const uint8_t* e = buffer + at;
    uint64_t length = uefi::ReadLe16(e);
    if (CompareMem(e + 2, entry + 2, sizeof(Guid)) == 0 &&
        TerminatedNameBytes(e + kEntryHeaderBytes, length) == nameBytes &&
        CompareMem(e + kEntryHeaderBytes, entry + kEntryHeaderBytes, nameBytes) == 0) {
      return true;
    }
    at += kEntryHeaderBytes + length;
  }
  return false;
}

// Status: EFI_SUCCESS, or SetVariableCore's error for the collection.
Status CollectEarlyVariables(void* hobList) {
  BootServices* bs = frame::gFrame.BootServices;
  uint8_t* buffer = nullptr;
  uint64_t used = 0;
  uint16_t count = 0;
  for (void* hob = hobList; !IsError(frame::NextGuidHob(kEarlyVariableHobGuid, &hob));) {
    if (buffer == nullptr) {
      void* pool = nullptr;
      if (bs == nullptr || bs->AllocatePool == nullptr ||
          IsError(bs->AllocatePool(EfiBootServicesData, kCollectionBytes, &pool)) || pool == nullptr) {
        return EFI_SUCCESS;
      }
      buffer = static_cast<uint8_t*>(pool);
      // SMM writes into this buffer: it must not lie in SMRAM.
      if (!OutsideSmram(reinterpret_cast<uintptr_t>(buffer), kCollectionBytes)) {
        if (bs->FreePool != nullptr) IgnoreResult(bs->FreePool(buffer), "the buffer is given back; nothing else to do");
        return EFI_SUCCESS;
      }
      used = kCollectionCountBytes;
    }
    uint64_t size = 0;
    const uint8_t* entry = GuidHobData(hob, &size);
    if (size < kEntryHeaderBytes) continue;
    uint64_t length = uefi::ReadLe16(entry);
    uint64_t entryBytes = kEntryHeaderBytes + length;
    if (entryBytes > size) continue;
    uint64_t nameBytes = TerminatedNameBytes(entry + kEntryHeaderBytes, length);
    if (nameBytes == 0) continue;
    if (used + entryBytes > kCollectionBytes) {
      // Too much for the variable: none of it is kept.
      frame::FreePool(buffer);
      return EFI_SUCCESS;
    }
    if (Collected(buffer, used, entry, nameBytes)) continue;
    CopyMem(buffer + used, entry, entryBytes);
    used += entryBytes;
    ++count;
  }
  if (buffer == nullptr) return EFI_SUCCESS;
  CopyMem(buffer, &count, sizeof(count));
  Status written = SetVariableCore(kPreMemoryVariableName, &kPreMemoryVariableGuid, kCollectionAttributes, used,
                                   buffer);
  frame::FreePool(buffer);
  return written;
}

struct StoreLayout {
  uint64_t HeaderBytes;
  uint64_t NameSizeOffset;
  uint64_t DataSizeOffset;
  uint64_t GuidOffset;
};
constexpr StoreLayout kPlainLayout = {sizeof(PlainVariableHeader), offsetof(PlainVariableHeader, NameSize),
                                      offsetof(PlainVariableHeader, DataSize),
                                      offsetof(PlainVariableHeader, VendorGuid)};
constexpr StoreLayout kAuthLayout = {sizeof(AuthVariableHeader), offsetof(AuthVariableHeader, NameSize),
                                     offsetof(AuthVariableHeader, DataSize), offsetof(AuthVariableHeader, VendorGuid)};

// EFI_SUCCESS, or the error of the last write that failed.
Status ImportVariableStore(const uint8_t* store, uint64_t hobBytes, const StoreLayout& layout) {
  if (hobBytes < sizeof(VariableStoreHobHeader)) return EFI_SUCCESS;
  uint64_t end = RoundUp4(uefi::ReadLe32(store + offsetof(VariableStoreHobHeader, Size)));
  if (end > hobBytes) end = hobBytes;
  Status result = EFI_SUCCESS;
  uint64_t at = RoundUp4(sizeof(VariableStoreHobHeader));
  while (at + layout.HeaderBytes <= end &&
         uefi::ReadLe16(store + at + offsetof(PlainVariableHeader, StartMarker)) == kVariableStartMarker) {
    const uint8_t* v = store + at;
    uint8_t state = v[offsetof(PlainVariableHeader, State)];
    uint32_t attributes = uefi::ReadLe32(v + offsetof(PlainVariableHeader, Attributes));
    uint64_t nameSize = uefi::ReadLe32(v + layout.NameSizeOffset);
    uint64_t dataSize = uefi::ReadLe32(v + layout.DataSizeOffset);
    if (state == kUnsetState || attributes == kUnsetField || nameSize == kUnsetField || dataSize == kUnsetField) {
      nameSize = 0;
      dataSize = 0;
    }
    uint64_t next = at + layout.HeaderBytes + nameSize + dataSize;
    if (next > end) break;  // claims more than the store holds
    if (state == kVariableStateAdded) {
      const uint8_t* name = v + layout.HeaderBytes;
      Guid vendor;
      CopyMem(&vendor, v + layout.GuidOffset, sizeof(vendor));
      Status written = EFI_INVALID_PARAMETER;
      if (reinterpret_cast<uintptr_t>(name) % alignof(Char16) == 0 && TerminatedNameBytes(name, nameSize) != 0) {
        written = SetVariableCore(reinterpret_cast<const Char16*>(name), &vendor, attributes, dataSize,
                                  dataSize != 0 ? name + nameSize : nullptr);
      }
      if (IsError(written)) result = written;
    }
    at = RoundUp4(next);
  }
  return result;
}

}  // namespace

Status ImportEarlyVariables() {
  void* hobList = frame::GetHobList();
  if (hobList == nullptr) return EFI_NOT_FOUND;
  IgnoreResult(CollectEarlyVariables(hobList), "early variables are best effort; the start goes on");

  void* hob = hobList;
  const StoreLayout* layout = &kAuthLayout;
  if (IsError(frame::NextGuidHob(kAuthVariableStoreHobGuid, &hob))) {
    hob = hobList;
    layout = &kPlainLayout;
    if (IsError(frame::NextGuidHob(kVariableStoreHobGuid, &hob))) return EFI_NOT_FOUND;
  }
  uint64_t size = 0;
  const uint8_t* store = GuidHobData(hob, &size);
  return ImportVariableStore(store, size, *layout);
}

}  // namespace nvram
