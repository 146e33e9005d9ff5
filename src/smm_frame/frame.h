// The driver frame and the SMM platform services shared by both drivers.
//
// Each driver links its own copy of this layer, compiled inside the driver's
// namespace (SMM_FRAME_NS), as each firmware image has its own: both drivers
// can then live in one host process with separate handles.
#pragma once

#include "uefi/hob.h"
#include "uefi/protocols.h"
#include "uefi/status.h"
#include "uefi/tables.h"

#ifndef SMM_FRAME_NS
#error "SMM_FRAME_NS must name the driver namespace this frame is built into"
#endif

namespace SMM_FRAME_NS {
namespace frame {

using uefi::Guid;
using uefi::Status;

// 64 KB private allocator in 128-byte units, for short-lived parser state.
// The header lives at the start of the pool buffer.
struct BlockDescriptor {
  uint64_t Block;   // address of the block
  uint8_t Blocks;   // 128-byte units
  uint8_t InUse;    // 1 = handed out
  uint8_t Pad[6];
};
static_assert(sizeof(BlockDescriptor) == 16);
static_assert(offsetof(BlockDescriptor, Blocks) == 8);
static_assert(offsetof(BlockDescriptor, InUse) == 9);

struct BlockPool {
  uint64_t DataBase;              // first byte after this header
  uint64_t DataSize;              // 65,536 - 40
  BlockDescriptor* Current;       // most recent descriptor; null until first use
  BlockDescriptor* DescriptorEnd; // the highest slot: the buffer's last 16 bytes
  uint64_t Reserved;
};
static_assert(sizeof(BlockPool) == 40);
static_assert(offsetof(BlockPool, DataSize) == 8);
static_assert(offsetof(BlockPool, Current) == 16);
static_assert(offsetof(BlockPool, DescriptorEnd) == 24);
static_assert(offsetof(BlockPool, Reserved) == 32);

constexpr uint64_t kBlockPoolBytes = 65536;
constexpr uint64_t kBlockUnit = 128;

// Handles set once by the start-up; one copy per driver.
struct FrameState {
  uefi::Handle ImageHandle;
  uefi::SystemTable* SystemTable;
  uefi::BootServices* BootServices;
  uefi::RuntimeServices* RuntimeServices;       // boot-time runtime services
  uefi::SmmSystemTable2* Smst;
  uefi::RuntimeServices* SmmRuntimeServices;    // from the SMST configuration table
  uefi::SmramDescriptor* SmramMap;              // pool copy of the SMRAM map
  uint64_t SmramMapCount;
  void* HobList;                                // cached after the first lookup
  const uefi::SmmStatusCodeProtocol* SmmStatusCode;
  const uefi::StatusCodeRuntimeProtocol* RuntimeStatusCode;
  BlockPool* Pool;                              // the 64 KiB block pool
  uint8_t InSmm;                                // driver-wide InSmm flag
};

extern FrameState gFrame;

// Clears every handle, as at image load. Tests call it between boots; it
// frees nothing (start-up allocations live for the platform's life).
void ResetFrame();

// Entry frame -----------------------------------------------------------

// The constructor: keep the system table and boot services, get the
// SMST through EFI_SMM_BASE2_PROTOCOL, copy the SMRAM map through
// EFI_SMM_ACCESS2_PROTOCOL. Each step runs on what the previous one gave.
void ConstructFrame(uefi::Handle image_handle, uefi::SystemTable* system_table);

// The initialisation: keep the tables; locate Base2, InSmm,
// GetSmstLocation; take the SMM runtime-services table; set InSmm and locate
// the SMM status-code protocol once. Returns the Base2 locate status or the
// GetSmstLocation status on failure; EFI_SUCCESS otherwise. *in_smm tells
// whether the driver runs in SMM (false: the caller installs nothing).
[[nodiscard]] Status InitializeFrame(uefi::Handle image_handle, uefi::SystemTable* system_table, bool* in_smm);

// Frees the SMRAM map copy (a failing entry point does this).
void ReleaseSmramMap();

// SMM platform services --------------------------------------------------

// Null on failure everywhere; callers turn that into EFI_OUT_OF_RESOURCES.
void* AllocatePool(uint64_t size);
void* AllocateCopy(uint64_t size, const void* source);
void* ReallocatePool(uint64_t old_size, uint64_t new_size, void* old);
// SmmFreePool for SMRAM addresses, boot-services FreePool for the rest.
void FreePool(void* address);
void* AllocatePages(uint64_t size);
bool IsInSmram(uint64_t address);

// EFI_NOT_FOUND (with *table = null) when absent.
[[nodiscard]] Status GetSystemConfigurationTable(const Guid& guid, void** table);
void* GetSmmConfigurationTable(const Guid& guid);
void* GetHobList();
// EFI_INVALID_PARAMETER for a null hob; EFI_NOT_FOUND (hob untouched) at the
// end of the list.
[[nodiscard]] Status NextGuidHob(const Guid& guid, void** hob);

[[nodiscard]] Status ReportStatusCode(uint32_t type, uint32_t value);

// Sets up the 64 KB block pool from the SMM pool (start-up calls it right
// after ConstructFrame); the pool stays absent when that allocation fails.
void CreateBlockPool();
void* BlockPoolAllocate(uint64_t size);
void BlockPoolFree(void* address);
void BlockPoolReset();

}  // namespace frame
}  // namespace SMM_FRAME_NS
