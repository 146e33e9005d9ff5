// State and helpers the start-up's files share.
#pragma once

#include "nvram/startup/startup.h"
#include "uefi/byte_order.h"
#include "uefi/hob.h"
#include "uefi/protocols.h"
#include "uefi/variable_services.h"

namespace nvram {

// The start-up's driver-wide state; one instance, zero at load.
struct StartupState {
  uefi::DxeServices* Dxe;                      // from the constructor; null when absent
  const uefi::BufferCheckService* BufferCheck;  // from the constructor; null when absent
  FlashRegion Region;
  // The first thing the constructor could not set up; NvramSmmInitialize
  // refuses the start with it.
  uefi::Status ConstructorStatus;
  uefi::Handle ServicesHandle;  // the four SMM protocols of StartServices
  // The name-index pool SetUpStores obtained (null: none). The index is
  // switched on once the take-over has put the final images in place, so
  // it is built once rather than after each step that changes a store.
  void* IndexPool;
};
extern StartupState gStartup;

// TRUE when [address, address + size) is not empty, does not wrap, and lies
// wholly outside SMRAM: the platform's buffer check (when located) and the
// SMRAM map must both say so. Every address the boot-time side hands over
// goes through this before SMM reads or writes there.
bool OutsideSmram(uint64_t address, uint64_t size);

// The data of a GUID HOB found by frame::NextGuidHob (whose length is at
// least the GUID HOB header) and its size in bytes.
inline const uint8_t* GuidHobData(const void* hob, uint64_t* size) {
  const auto* bytes = static_cast<const uint8_t*>(hob);
  uint16_t length = 0;
  uefi::CopyMem(&length, bytes + offsetof(uefi::HobGenericHeader, HobLength), sizeof(length));
  *size = length - sizeof(uefi::HobGuidType);
  return bytes + sizeof(uefi::HobGuidType);
}

}  // namespace nvram
