// The platform's flash device service: read, erase in 4 KiB blocks, program,
// write-enable and write-disable of the part that holds the variable areas.
//
// The service is found through a small SMM protocol whose only member hands
// out the interface pointer. The members take no interface pointer of their
// own: the service stands for the one flash part of the board.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace uefi {

inline constexpr Guid kFlashServiceProtocolGuid = {
    0x00FED7C6, 0xAD32, 0x4793, {0x81, 0x94, 0xD2, 0xD2, 0x41, 0xA3, 0x3F, 0x10}};

// Erase granularity the driver relies on.
inline constexpr uint64_t kFlashBlockSize = 4096;

struct FlashService {
  // On success the buffer holds the flash bytes.
  Status(EFIAPI* FlashRead)(uint64_t address, uint64_t count, void* buffer);
  // On success every 4 KiB block the range touches reads 0xFF.
  Status(EFIAPI* FlashErase)(uint64_t address, uint64_t count);
  // On success the flash holds the source bytes (only 1-to-0 changes asked).
  Status(EFIAPI* FlashWrite)(uint64_t address, uint64_t count, const void* buffer);
  // Device-specific; the variable driver never calls it.
  void(EFIAPI* DeviceControl)();
  // Writes and erases are possible from here until FlashWriteDisable.
  Status(EFIAPI* FlashWriteEnable)();
  Status(EFIAPI* FlashWriteDisable)();
};
static_assert(sizeof(FlashService) == 6 * 8);
static_assert(offsetof(FlashService, FlashRead) == 0);
static_assert(offsetof(FlashService, FlashErase) == 8);
static_assert(offsetof(FlashService, FlashWrite) == 16);
static_assert(offsetof(FlashService, DeviceControl) == 24);
static_assert(offsetof(FlashService, FlashWriteEnable) == 32);
static_assert(offsetof(FlashService, FlashWriteDisable) == 40);

// What SmmLocateProtocol(kFlashServiceProtocolGuid) yields.
struct FlashServiceProtocol {
  Status(EFIAPI* GetFlashService)(FlashService** service);
};
static_assert(sizeof(FlashServiceProtocol) == 8);

}  // namespace uefi
