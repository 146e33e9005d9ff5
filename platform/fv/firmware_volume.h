// A firmware volume behind the Firmware Volume 2 protocol, holding raw
// sections of files that a test or the tool provides (the built-in variable
// defaults, above all), with faults to inject: a failing ReadSection and a
// section served at a wrong length.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "uefi/firmware_volume.h"

namespace platform {

class Machine;

using uefi::Guid;
using uefi::Status;

// The file whose raw section holds the built-in variable defaults
// {9221315B-30BB-46B5-813E-1B1BF4712BD3}.
inline constexpr Guid kBuiltinDefaultsFileGuid = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

class FirmwareVolume {
 public:
  FirmwareVolume();
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  // Gives the file one raw section (instance 0) with these bytes.
  void SetRawSection(const Guid& file, std::vector<uint8_t> bytes);
  void RemoveFile(const Guid& file);

  // Every ReadSection answers this error (EFI_SUCCESS: none).
  void FailReadSection(Status status) { fail_status_ = status; }
  // Sections are served with this length: cut short, or padded with 0xFF
  // beyond their bytes (std::nullopt: their own length).
  void ServeSize(std::optional<uint64_t> size) { serve_size_ = size; }

  // Installs the protocol into the machine's boot-services database on a
  // new handle (the volume must outlive the machine's use of it).
  Status Install(Machine& machine);
  uefi::Handle handle() const { return handle_; }
  const uefi::FirmwareVolume2Protocol* protocol() const { return &instance_.protocol; }

  size_t read_section_calls() const { return read_section_calls_; }

 private:
  // The protocol table first, so a call's `self` leads back to its volume.
  struct Instance {
    uefi::FirmwareVolume2Protocol protocol;
    FirmwareVolume* owner;
  };
  static FirmwareVolume* Owner(const uefi::FirmwareVolume2Protocol* self);
  static Status EFIAPI ReadSection(const uefi::FirmwareVolume2Protocol* self, const Guid* name_guid,
                                   uefi::SectionType section_type, uint64_t section_instance,
                                   void** buffer, uint64_t* buffer_size, uint32_t* authentication_status);

  Instance instance_{};
  uefi::Handle handle_ = nullptr;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> raw_sections_;  // file GUID bytes -> section
  Status fail_status_ = uefi::EFI_SUCCESS;
  std::optional<uint64_t> serve_size_;
  size_t read_section_calls_ = 0;
};

}  // namespace platform
