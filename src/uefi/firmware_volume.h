// EFI_FIRMWARE_VOLUME2_PROTOCOL: reading files and sections out of a
// firmware volume. The driver uses ReadSection only; every slot keeps its
// published position so that a volume driver's table lines up.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace uefi {

// {220E73B6-6BDB-4413-8405-B974B108619A}
inline constexpr Guid kFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

using FvAttributes = uint64_t;      // EFI_FV_ATTRIBUTES
using FvFileType = uint8_t;         // EFI_FV_FILETYPE
using FvFileAttributes = uint32_t;  // EFI_FV_FILE_ATTRIBUTES
using SectionType = uint8_t;        // EFI_SECTION_TYPE
using FvWritePolicy = uint32_t;     // EFI_FV_WRITE_POLICY

// Value for ReadSection's section_type argument; a raw section's content is plain bytes with no
// structure of its own.
constexpr SectionType EFI_SECTION_RAW = 0x19;

// EFI_FV_WRITE_FILE_DATA
struct FvWriteFileData {
  Guid* NameGuid;
  // One byte at offset 8; three bytes of padding follow, so that FileAttributes lands on its
  // 4-byte boundary at 12.
  FvFileType Type;
  FvFileAttributes FileAttributes;
  void* Buffer;
  // 32 bits wide, unlike the uint64_t sizes elsewhere in the protocol. Four bytes of tail padding
  // bring the struct to 32, the stride WriteFile's array relies on.
  uint32_t BufferSize;
};
static_assert(sizeof(FvWriteFileData) == 32);
static_assert(offsetof(FvWriteFileData, Type) == 8);
static_assert(offsetof(FvWriteFileData, FileAttributes) == 12);
static_assert(offsetof(FvWriteFileData, Buffer) == 16);
static_assert(offsetof(FvWriteFileData, BufferSize) == 24);

// Binary interface filled in by the volume's driver: callers reach each function by its offset
// here and pass the protocol pointer itself as self. Adding, removing or reordering a member would
// send calls to the wrong function.
struct FirmwareVolume2Protocol {
  Status(EFIAPI* GetVolumeAttributes)(const FirmwareVolume2Protocol* self, FvAttributes* attributes);
  Status(EFIAPI* SetVolumeAttributes)(const FirmwareVolume2Protocol* self, FvAttributes* attributes);
  Status(EFIAPI* ReadFile)(const FirmwareVolume2Protocol* self, const Guid* name_guid, void** buffer,
                           uint64_t* buffer_size, FvFileType* found_type,
                           FvFileAttributes* file_attributes, uint32_t* authentication_status);
  // With *buffer null the volume allocates the buffer from the boot-services
  // pool (the caller frees it with FreePool) and sets *buffer_size.
  Status(EFIAPI* ReadSection)(const FirmwareVolume2Protocol* self, const Guid* name_guid,
                              SectionType section_type, uint64_t section_instance, void** buffer,
                              uint64_t* buffer_size, uint32_t* authentication_status);
  // file_data points to an array of number_of_files entries, not to a single one.
  Status(EFIAPI* WriteFile)(const FirmwareVolume2Protocol* self, uint32_t number_of_files,
                            FvWritePolicy write_policy, FvWriteFileData* file_data);
  // key is the caller's scratch buffer of at least KeySize bytes. It is zeroed before the first
  // call and then passed back unchanged, because the volume keeps its search position there.
  Status(EFIAPI* GetNextFile)(const FirmwareVolume2Protocol* self, void* key, FvFileType* file_type,
                              Guid* name_guid, FvFileAttributes* attributes, uint64_t* size);
  // Data among the function slots: 4 bytes at 48, then 4 of padding, which puts ParentHandle at
  // 56.
  uint32_t KeySize;
  Handle ParentHandle;
  Status(EFIAPI* GetInfo)(const FirmwareVolume2Protocol* self, const Guid* information_type,
                          uint64_t* buffer_size, void* buffer);
  Status(EFIAPI* SetInfo)(const FirmwareVolume2Protocol* self, const Guid* information_type,
                          uint64_t buffer_size, const void* buffer);
};
// Six pointers (48), KeySize with padding (8), the handle (8) and two more pointers (16) make 80.
static_assert(sizeof(FirmwareVolume2Protocol) == 80);
// The size check alone would miss two swapped slots, since all pointers are 8 bytes; these offset
// checks catch that.
static_assert(offsetof(FirmwareVolume2Protocol, GetVolumeAttributes) == 0);
static_assert(offsetof(FirmwareVolume2Protocol, SetVolumeAttributes) == 8);
static_assert(offsetof(FirmwareVolume2Protocol, ReadFile) == 16);
static_assert(offsetof(FirmwareVolume2Protocol, ReadSection) == 24);
static_assert(offsetof(FirmwareVolume2Protocol, WriteFile) == 32);
static_assert(offsetof(FirmwareVolume2Protocol, GetNextFile) == 40);
static_assert(offsetof(FirmwareVolume2Protocol, KeySize) == 48);
static_assert(offsetof(FirmwareVolume2Protocol, ParentHandle) == 56);
static_assert(offsetof(FirmwareVolume2Protocol, GetInfo) == 64);
static_assert(offsetof(FirmwareVolume2Protocol, SetInfo) == 72);

}  // namespace uefi
