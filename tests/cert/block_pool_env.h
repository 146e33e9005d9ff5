// Gives the nvram driver's frame a block pool without booting a machine: a
// bare SMST whose pool allocator is malloc. Parsers draw from it exactly as
// they do in SMRAM.
#pragma once

#include <cstdlib>

#include "smm_frame/frame.h"

namespace cert_test {

inline uefi::Status EFIAPI MallocPool(uefi::MemoryType, uint64_t size, void** buffer) {
  *buffer = std::malloc(size);
  return *buffer != nullptr ? uefi::EFI_SUCCESS : uefi::EFI_OUT_OF_RESOURCES;
}
inline uefi::Status EFIAPI FreeMallocPool(void* buffer) {
  std::free(buffer);
  return uefi::EFI_SUCCESS;
}

// Installs the pool once per process; every test resets it.
inline void EnsureBlockPool() {
  static uefi::SmmSystemTable2 smst{};
  if (nvram::frame::gFrame.Pool != nullptr) return;
  smst.SmmAllocatePool = &MallocPool;
  smst.SmmFreePool = &FreeMallocPool;
  nvram::frame::gFrame.Smst = &smst;
  nvram::frame::CreateBlockPool();
  nvram::frame::BlockPoolReset();
}

}  // namespace cert_test
