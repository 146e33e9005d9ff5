// PI / UEFI protocol shapes the drivers use, and the well-known GUIDs.
#pragma once

#include "uefi/tables.h"

namespace uefi {

// EFI_SMM_BASE2_PROTOCOL {F4CCBFB7-F6E0-47FD-9DD4-10A8F150C191}
inline constexpr Guid kSmmBase2ProtocolGuid = {
    0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
// Both calls hand their answer back through the last argument, while the returned Status says
// whether the call itself worked. Check it before reading `*in_smram` or `*smst`.
struct SmmBase2Protocol {
  Status(EFIAPI* InSmm)(const SmmBase2Protocol* self, Boolean* in_smram);
  Status(EFIAPI* GetSmstLocation)(const SmmBase2Protocol* self, SmmSystemTable2** smst);
};
// Two 8-byte function pointers. A 32-bit build would give 8 here and stop, which keeps these
// shapes tied to 64-bit firmware.
static_assert(sizeof(SmmBase2Protocol) == 16);
static_assert(offsetof(SmmBase2Protocol, GetSmstLocation) == 8);

// EFI_SMRAM_DESCRIPTOR
struct SmramDescriptor {
  // Two views of one region: the address as the memory bus sees it, and in CpuStart the address
  // the processor uses to reach it. Compare an address with the field of its own kind, since the
  // two may differ.
  PhysicalAddress PhysicalStart;
  PhysicalAddress CpuStart;
  uint64_t PhysicalSize;
  uint64_t RegionState;
};
// This is also the stride of the array GetCapabilities fills, so a map of 96 bytes holds 96 / 32 =
// 3 descriptors.
static_assert(sizeof(SmramDescriptor) == 32);
static_assert(offsetof(SmramDescriptor, CpuStart) == 8);
static_assert(offsetof(SmramDescriptor, PhysicalSize) == 16);
static_assert(offsetof(SmramDescriptor, RegionState) == 24);

// EFI_SMM_ACCESS2_PROTOCOL {C2702B74-800C-4131-8746-8FB5B89CE4AC}
inline constexpr Guid kSmmAccess2ProtocolGuid = {
    0xC2702B74, 0x800C, 0x4131, {0x87, 0x46, 0x8F, 0xB5, 0xB8, 0x9C, 0xE4, 0xAC}};
struct SmmAccess2Protocol {
  Status(EFIAPI* Open)(SmmAccess2Protocol* self);
  Status(EFIAPI* Close)(SmmAccess2Protocol* self);
  Status(EFIAPI* Lock)(SmmAccess2Protocol* self);
  // `smram_map_size` counts bytes, not descriptors, and is both input and output. A call with too
  // small a size returns EFI_BUFFER_TOO_SMALL and stores the size needed, so callers usually call
  // once to learn the size, allocate, and call again.
  Status(EFIAPI* GetCapabilities)(const SmmAccess2Protocol* self, uint64_t* smram_map_size,
                                  SmramDescriptor* smram_map);
  // The two state flags are one byte wide and sit directly after the four pointers, at 32 and 33.
  // A wider Boolean would move OpenState and trip its assert.
  Boolean LockState;
  Boolean OpenState;
};
static_assert(offsetof(SmmAccess2Protocol, Close) == 8);
static_assert(offsetof(SmmAccess2Protocol, Lock) == 16);
static_assert(offsetof(SmmAccess2Protocol, GetCapabilities) == 24);
static_assert(offsetof(SmmAccess2Protocol, LockState) == 32);
static_assert(offsetof(SmmAccess2Protocol, OpenState) == 33);
// The members end at byte 34; 8-byte alignment rounds the size up to 40.
static_assert(sizeof(SmmAccess2Protocol) == 40);

// Status-code reporting. The SMM protocol takes itself first; the runtime one
// does not.
using StatusCodeType = uint32_t;
using StatusCodeValue = uint32_t;
// These go into the `type` argument of ReportStatusCode and are not Status values:
// IsError(EFI_ERROR_CODE) is false, because the top bit is clear.
constexpr StatusCodeType EFI_PROGRESS_CODE = 0x00000001;
constexpr StatusCodeType EFI_ERROR_CODE = 0x00000002;

// {6AFD2B77-98C1-4ACD-A6F9-8A9439DE0FB1}
inline constexpr Guid kSmmStatusCodeProtocolGuid = {
    0x6AFD2B77, 0x98C1, 0x4ACD, {0xA6, 0xF9, 0x8A, 0x94, 0x39, 0xDE, 0x0F, 0xB1}};
struct SmmStatusCodeProtocol {
  // Calling this without `self` would shift the remaining arguments by one position, so `type`
  // would be taken for the protocol pointer.
  Status(EFIAPI* ReportStatusCode)(const SmmStatusCodeProtocol* self, StatusCodeType type,
                                   StatusCodeValue value, uint32_t instance,
                                   const Guid* caller_id, const void* data);
};
static_assert(sizeof(SmmStatusCodeProtocol) == 8);

// EFI_STATUS_CODE_RUNTIME_PROTOCOL {D2B2B828-0826-48A7-B3DF-983C006024F0}
inline constexpr Guid kStatusCodeRuntimeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
// Same size and member name as SmmStatusCodeProtocol, so the size asserts cannot tell the two
// apart. The GUID used for the lookup has to match the struct the result is cast to.
struct StatusCodeRuntimeProtocol {
  Status(EFIAPI* ReportStatusCode)(StatusCodeType type, StatusCodeValue value, uint32_t instance,
                                   const Guid* caller_id, const void* data);
};
static_assert(sizeof(StatusCodeRuntimeProtocol) == 8);

// The platform's buffer check: (buffer, size) -> error when it must not be used.
// {DA473D7F-4B31-4D63-92B7-3D905EF84B84}
inline constexpr Guid kBufferCheckServiceGuid = {
    0xDA473D7F, 0x4B31, 0x4D63, {0x92, 0xB7, 0x3D, 0x90, 0x5E, 0xF8, 0x4B, 0x84}};
struct BufferCheckService {
  // There is no `self` here. The answer covers just the `size` bytes passed, so the size must span
  // everything the caller goes on to touch.
  Status(EFIAPI* CheckBuffer)(const void* buffer, uint64_t size);
};
static_assert(sizeof(BufferCheckService) == 8);

// Configuration-table GUIDs.
// HOB list {7739F24C-93D7-11D4-9A3A-0090273FC14D}
inline constexpr Guid kHobListGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
// DXE services table {05AD34BA-6F02-4214-952E-4DA0398E2BB9}
inline constexpr Guid kDxeServicesTableGuid = {
    0x05AD34BA, 0x6F02, 0x4214, {0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9}};
// SMM runtime-services table {395C33FE-287F-413E-A055-8088C0E1D43E}
inline constexpr Guid kSmmRuntimeServicesTableGuid = {
    0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};
// SMM exit-boot-services notification {296EB418-C4C8-4E05-AB59-39E8AF56F00A}
inline constexpr Guid kSmmExitBootServicesProtocolGuid = {
    0x296EB418, 0xC4C8, 0x4E05, {0xAB, 0x59, 0x39, 0xE8, 0xAF, 0x56, 0xF0, 0x0A}};
// EFI_EVENT_GROUP_EXIT_BOOT_SERVICES {27ABF055-B1B8-4C26-8048-748F37BAA2DF}
inline constexpr Guid kEventGroupExitBootServicesGuid = {
    0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
// EFI_GLOBAL_VARIABLE {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}
inline constexpr Guid kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// DXE services: only GetMemorySpaceDescriptor is called.
struct GcdMemorySpaceDescriptor {
  // BaseAddress and Length describe the whole range that contains the address asked about, so the
  // base may lie below that address. To learn whether a buffer fits, compare its end with
  // BaseAddress + Length.
  PhysicalAddress BaseAddress;
  uint64_t Length;
  uint64_t Capabilities;
  uint64_t Attributes;
  // A 4-byte field at offset 32; four bytes of padding follow so that ImageHandle lands on 40.
  uint32_t GcdMemoryType;
  Handle ImageHandle;
  Handle DeviceHandle;
};
static_assert(offsetof(GcdMemorySpaceDescriptor, GcdMemoryType) == 32);
static_assert(offsetof(GcdMemorySpaceDescriptor, Length) == 8);
static_assert(offsetof(GcdMemorySpaceDescriptor, Capabilities) == 16);
static_assert(offsetof(GcdMemorySpaceDescriptor, Attributes) == 24);
static_assert(offsetof(GcdMemorySpaceDescriptor, DeviceHandle) == 48);
static_assert(offsetof(GcdMemorySpaceDescriptor, ImageHandle) == 40);
static_assert(sizeof(GcdMemorySpaceDescriptor) == 56);

// Declared just as far as the last member called. The published table goes on after it, so use
// this type through a pointer to the firmware's table and do not take sizeof for the real table
// size.
struct DxeServices {
  TableHeader Hdr;
  OpaqueFn AddMemorySpace;
  OpaqueFn AllocateMemorySpace;
  OpaqueFn FreeMemorySpace;
  OpaqueFn RemoveMemorySpace;
  // The callee writes a full 56-byte descriptor into the caller's storage. The four slots above
  // put this member at 24 + 4 * 8 = 56, and dropping one would call a different service.
  Status(EFIAPI* GetMemorySpaceDescriptor)(PhysicalAddress base_address,
                                           GcdMemorySpaceDescriptor* descriptor);
};
static_assert(offsetof(DxeServices, GetMemorySpaceDescriptor) == 24 + 4 * 8);
static_assert(sizeof(DxeServices) == 24 + 5 * 8);

}  // namespace uefi
