/*
 * Answers the Firmware Volume 2 protocol from an in-memory map of raw sections. The constructor
 * fills the function table and stores a back pointer beside it; Install hands that table to the
 * machine, and calls made through it reach ReadSection, which finds the volume again from the
 * table's address. The remaining function slots are stubs that return an error at once. Sections,
 * the forced error and the served length may change between calls, since ReadSection looks at the
 * current state every time.
 */
#include "platform/fv/firmware_volume.h"

#include <algorithm>
#include <cstring>

#include "platform/core/machine.h"

namespace platform {
namespace {

// The GUID's raw bytes serve as the map key, so two GUIDs name the same file exactly when all
// their bytes match.
std::vector<uint8_t> Key(const Guid& g) {
  const auto* p = reinterpret_cast<const uint8_t*>(&g);
  return {p, p + sizeof(Guid)};
}

// The slots nothing here serves.
Status EFIAPI GetVolumeAttributes(const uefi::FirmwareVolume2Protocol*, uefi::FvAttributes*) {
  return uefi::EFI_UNSUPPORTED;
}
Status EFIAPI SetVolumeAttributes(const uefi::FirmwareVolume2Protocol*, uefi::FvAttributes*) {
  return uefi::EFI_UNSUPPORTED;
}
Status EFIAPI ReadFile(const uefi::FirmwareVolume2Protocol*, const Guid*, void**, uint64_t*,
                       uefi::FvFileType*, uefi::FvFileAttributes*, uint32_t*) {
  return uefi::EFI_UNSUPPORTED;
}
Status EFIAPI WriteFile(const uefi::FirmwareVolume2Protocol*, uint32_t, uefi::FvWritePolicy,
                        uefi::FvWriteFileData*) {
  return uefi::EFI_WRITE_PROTECTED;
}
Status EFIAPI GetNextFile(const uefi::FirmwareVolume2Protocol*, void*, uefi::FvFileType*, Guid*,
                          uefi::FvFileAttributes*, uint64_t*) {
  return uefi::EFI_UNSUPPORTED;
}
Status EFIAPI GetInfo(const uefi::FirmwareVolume2Protocol*, const Guid*, uint64_t*, void*) {
  return uefi::EFI_UNSUPPORTED;
}
Status EFIAPI SetInfo(const uefi::FirmwareVolume2Protocol*, const Guid*, uint64_t, const void*) {
  return uefi::EFI_UNSUPPORTED;
}

constexpr Status kWarnBufferTooSmall = 4;  // EFI_WARN_BUFFER_TOO_SMALL

}  // namespace

FirmwareVolume::FirmwareVolume() {
  uefi::FirmwareVolume2Protocol& p = instance_.protocol;
  p.GetVolumeAttributes = GetVolumeAttributes;
  p.SetVolumeAttributes = SetVolumeAttributes;
  p.ReadFile = ReadFile;
  p.ReadSection = &FirmwareVolume::ReadSection;
  p.WriteFile = WriteFile;
  p.GetNextFile = GetNextFile;
  p.KeySize = 16;
  p.ParentHandle = nullptr;
  p.GetInfo = GetInfo;
  p.SetInfo = SetInfo;
  // Points back into this very object, so a copied volume would lead to the wrong owner; the class
  // forbids copying for that reason.
  instance_.owner = this;
}

void FirmwareVolume::SetRawSection(const Guid& file, std::vector<uint8_t> bytes) {
  raw_sections_[Key(file)] = std::move(bytes);
}

void FirmwareVolume::RemoveFile(const Guid& file) { raw_sections_.erase(Key(file)); }

Status FirmwareVolume::Install(Machine& machine) {
  // A null handle asks the boot services to create a new one, so a second Install does not add to
  // the handle of the first.
  handle_ = nullptr;
  return machine.InstallBootProtocol(uefi::kFirmwareVolume2ProtocolGuid, &instance_.protocol, &handle_);
}

FirmwareVolume* FirmwareVolume::Owner(const uefi::FirmwareVolume2Protocol* self) {
  // The cast holds only while protocol is the first member of Instance, because then both share
  // one address.
  return reinterpret_cast<const Instance*>(self)->owner;
}

Status EFIAPI FirmwareVolume::ReadSection(const uefi::FirmwareVolume2Protocol* self, const Guid* name_guid,
                                          uefi::SectionType section_type, uint64_t section_instance,
                                          void** buffer, uint64_t* buffer_size,
                                          uint32_t* authentication_status) {
  if (self == nullptr || name_guid == nullptr || buffer == nullptr || buffer_size == nullptr ||
      authentication_status == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  FirmwareVolume* fv = Owner(self);
  // Counted before the forced error and the lookup, so failed reads count too; calls with a null
  // argument do not.
  ++fv->read_section_calls_;
  if (fv->fail_status_ != uefi::EFI_SUCCESS) return fv->fail_status_;
  auto it = fv->raw_sections_.find(Key(*name_guid));
  if (it == fv->raw_sections_.end() || section_type != uefi::EFI_SECTION_RAW || section_instance != 0) {
    return uefi::EFI_NOT_FOUND;
  }
  // A copy, so that the resize below leaves the stored section as it was given.
  std::vector<uint8_t> served = it->second;
  // With a 10-byte section, a serve size of 4 gives its first 4 bytes and a serve size of 12 adds
  // two bytes of 0xFF.
  if (fv->serve_size_) served.resize(*fv->serve_size_, 0xFF);
  *authentication_status = 0;
  if (*buffer == nullptr) {
    // Allocated from the boot-services pool, as a volume driver does: the
    // caller frees it with FreePool, and the machine counts it till then.
    Machine* m = Machine::Current();
    if (m == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
    void* p = nullptr;
    Status s = m->boot_services()->AllocatePool(uefi::EfiBootServicesData, served.size(), &p);
    if (s != uefi::EFI_SUCCESS) return s;
    if (!served.empty()) std::memcpy(p, served.data(), served.size());
    *buffer = p;
    *buffer_size = served.size();
    return uefi::EFI_SUCCESS;
  }
  // The caller's own buffer takes what fits, and the size reported back is the full one. A 10-byte
  // section read into a 4-byte buffer copies 4 bytes, sets the size to 10 and returns the warning,
  // which has no error bit set.
  uint64_t n = std::min<uint64_t>(*buffer_size, served.size());
  if (n != 0) std::memcpy(*buffer, served.data(), n);
  Status s = n < served.size() ? kWarnBufferTooSmall : uefi::EFI_SUCCESS;
  *buffer_size = served.size();
  return s;
}

}  // namespace platform
