// The driver frame and the SMM services layer. Compiled once per driver, in
// that driver's namespace (see frame.h).
#include "smm_frame/frame.h"

#include "uefi/byte_order.h"

namespace SMM_FRAME_NS {
namespace frame {

// The braces start each handle as null and each count as zero, and the services below take a null
// handle to mean that the service is not available.
FrameState gFrame{};

namespace {

constexpr uint64_t kPageBytes = 4096;
// BlockDescriptor keeps its unit count in one byte, so the largest single block is 255 * 128 =
// 32,640 bytes.
constexpr uint64_t kMaxBlockUnits = 255;

// The pool header plus the first descriptor slot, the least a pool needs.
static_assert(sizeof(BlockPool) + sizeof(BlockDescriptor) < kBlockPoolBytes);

inline uint64_t Address(const void* p) { return reinterpret_cast<uint64_t>(p); }
template <typename T>
inline T* Pointer(uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// The SMRAM map comes from the platform with its own size; an entry count
// beyond what was copied is never trusted.
void CopySmramMap() {
  // Cleared first so that every early return leaves an empty map. With an empty map IsInSmram
  // answers false and FreePool routes to boot services.
  gFrame.SmramMap = nullptr;
  gFrame.SmramMapCount = 0;
  if (gFrame.BootServices == nullptr || gFrame.BootServices->LocateProtocol == nullptr) return;
  void* interface = nullptr;
  Status status = gFrame.BootServices->LocateProtocol(&uefi::kSmmAccess2ProtocolGuid, nullptr,
                                                       &interface);
  if (uefi::IsError(status) || interface == nullptr) return;
  auto* access = static_cast<uefi::SmmAccess2Protocol*>(interface);
  if (access->GetCapabilities == nullptr) return;

  uint64_t size = 0;
  status = access->GetCapabilities(access, &size, nullptr);
  // The call without a buffer only asks for the size, so EFI_BUFFER_TOO_SMALL is the one useful
  // answer. Any other status, success included, ends with no map.
  if (status != uefi::EFI_BUFFER_TOO_SMALL || size < sizeof(uefi::SmramDescriptor)) return;
  auto* map = static_cast<uefi::SmramDescriptor*>(AllocatePool(size));
  if (map == nullptr) return;
  // The second call may change its size argument, so size keeps the allocated byte count for the
  // check below.
  uint64_t filled = size;
  status = access->GetCapabilities(access, &filled, map);
  if (uefi::IsError(status) || filled > size) {
    FreePool(map);
    return;
  }
  gFrame.SmramMap = map;
  // The division drops a partial descriptor at the end, so IsInSmram reads whole entries only.
  gFrame.SmramMapCount = filled / sizeof(uefi::SmramDescriptor);
}

// EFI_SMM_BASE2_PROTOCOL through boot services; null when absent.
uefi::SmmBase2Protocol* LocateBase2(Status* status) {
  *status = uefi::EFI_NOT_FOUND;
  if (gFrame.BootServices == nullptr || gFrame.BootServices->LocateProtocol == nullptr) {
    return nullptr;
  }
  void* interface = nullptr;
  *status = gFrame.BootServices->LocateProtocol(&uefi::kSmmBase2ProtocolGuid, nullptr, &interface);
  if (uefi::IsError(*status)) return nullptr;
  // Success without an interface becomes EFI_NOT_FOUND. A null return therefore always carries an
  // error status, which InitializeFrame can pass on unchanged.
  if (interface == nullptr) {
    *status = uefi::EFI_NOT_FOUND;
    return nullptr;
  }
  return static_cast<uefi::SmmBase2Protocol*>(interface);
}

// A null system table leaves BootServices null as well, and the protocol lookups then report
// nothing found instead of reading through it.
void KeepTables(uefi::Handle image_handle, uefi::SystemTable* system_table) {
  gFrame.ImageHandle = image_handle;
  gFrame.SystemTable = system_table;
  gFrame.BootServices = system_table != nullptr ? system_table->BootServices : nullptr;
}

}  // namespace

void ResetFrame() { gFrame = FrameState{}; }

// Entry frame -----------------------------------------------------------

void ConstructFrame(uefi::Handle image_handle, uefi::SystemTable* system_table) {
  // The tables must be kept first, because LocateBase2 and CopySmramMap both read BootServices
  // from gFrame.
  KeepTables(image_handle, system_table);

  // The status goes unused here: a missing Base2 just leaves the SMST unset, and InitializeFrame
  // is the call that reports it.
  Status status;
  uefi::SmmBase2Protocol* base2 = LocateBase2(&status);
  if (base2 != nullptr && base2->GetSmstLocation != nullptr) {
    uefi::SmmSystemTable2* smst = nullptr;
    if (!uefi::IsError(base2->GetSmstLocation(base2, &smst))) gFrame.Smst = smst;
  }

  // Needs the SMST for its pool; without one the map stays empty.
  CopySmramMap();
}

Status InitializeFrame(uefi::Handle image_handle, uefi::SystemTable* system_table, bool* in_smm) {
  // Set before any return, so a caller sees true only after the whole SMM path has succeeded.
  if (in_smm != nullptr) *in_smm = false;
  KeepTables(image_handle, system_table);
  gFrame.RuntimeServices = system_table != nullptr ? system_table->RuntimeServices : nullptr;

  Status status;
  uefi::SmmBase2Protocol* base2 = LocateBase2(&status);
  if (base2 == nullptr) return status;

  // A Base2 that cannot answer InSmm is not one to run on; its error stands.
  if (base2->InSmm == nullptr) return uefi::EFI_UNSUPPORTED;
  uefi::Boolean in_smram = uefi::kFalse;
  status = base2->InSmm(base2, &in_smram);
  if (uefi::IsError(status)) return status;
  // Running outside SMRAM is a normal outcome. InSmm is left as it was and *in_smm stays false,
  // which tells the caller to install nothing.
  if (in_smram == uefi::kFalse) return uefi::EFI_SUCCESS;

  if (base2->GetSmstLocation == nullptr) return uefi::EFI_UNSUPPORTED;
  uefi::SmmSystemTable2* smst = nullptr;
  status = base2->GetSmstLocation(base2, &smst);
  if (uefi::IsError(status)) return status;
  if (smst == nullptr) return uefi::EFI_NOT_FOUND;
  // Must be stored before the next statement, since GetSmmConfigurationTable searches the SMST
  // held in gFrame.
  gFrame.Smst = smst;

  // A missing table leaves this pointer null and does not fail the initialisation.
  gFrame.SmmRuntimeServices =
      static_cast<uefi::RuntimeServices*>(GetSmmConfigurationTable(uefi::kSmmRuntimeServicesTableGuid));

  // From here on ReportStatusCode uses the SMM protocol alone. If the lookup below finds none,
  // reports return EFI_NOT_FOUND and do not fall back to the runtime protocol.
  gFrame.InSmm = 1;
  // Looked for once; a protocol installed later is not picked up.
  if (smst->SmmLocateProtocol != nullptr) {
    void* interface = nullptr;
    if (!uefi::IsError(smst->SmmLocateProtocol(&uefi::kSmmStatusCodeProtocolGuid, nullptr, &interface))) {
      gFrame.SmmStatusCode = static_cast<const uefi::SmmStatusCodeProtocol*>(interface);
    }
  }
  if (in_smm != nullptr) *in_smm = true;
  return uefi::EFI_SUCCESS;
}

// A second call does nothing. Once the map is gone FreePool no longer recognises SMRAM addresses,
// so other SMM pool buffers have to be freed before this.
void ReleaseSmramMap() {
  if (gFrame.SmramMap == nullptr) return;
  // FreePool reads the map to route the address, so the map is dropped only
  // after the free.
  FreePool(gFrame.SmramMap);
  gFrame.SmramMap = nullptr;
  gFrame.SmramMapCount = 0;
}

// SMM platform services --------------------------------------------------

void* AllocatePool(uint64_t size) {
  // Memory comes from the SMM pool or not at all; there is no fallback to boot services. The
  // contents are not cleared here.
  uefi::SmmSystemTable2* smst = gFrame.Smst;
  if (smst == nullptr || smst->SmmAllocatePool == nullptr) return nullptr;
  void* buffer = nullptr;
  if (uefi::IsError(smst->SmmAllocatePool(uefi::EfiRuntimeServicesData, size, &buffer))) return nullptr;
  return buffer;
}

void* AllocateCopy(uint64_t size, const void* source) {
  void* buffer = AllocatePool(size);
  if (buffer != nullptr && size != 0) uefi::CopyMem(buffer, source, size);
  return buffer;
}

void* ReallocatePool(uint64_t old_size, uint64_t new_size, void* old) {
  void* buffer = AllocatePool(new_size);
  // On failure the old buffer is neither freed nor changed, so the caller still owns it.
  if (buffer == nullptr) return nullptr;
  // Clearing the whole buffer makes a grown tail read as zero: going from 16 to 24 bytes, bytes 16
  // to 23 are zero. When shrinking, only new_size bytes are copied.
  uefi::ZeroMem(buffer, new_size);
  if (old != nullptr) {
    uefi::CopyMem(buffer, old, old_size < new_size ? old_size : new_size);
    FreePool(old);
  }
  return buffer;
}

void FreePool(void* address) {
  if (address == nullptr) return;
  // A buffer must go back to the allocator it came from, and its address is the only thing that
  // tells the two apart.
  if (IsInSmram(Address(address))) {
    uefi::SmmSystemTable2* smst = gFrame.Smst;
    if (smst != nullptr && smst->SmmFreePool != nullptr) smst->SmmFreePool(address);
    // An SMRAM address never reaches the boot-services FreePool, even when the SMST offers no free
    // function.
    return;
  }
  uefi::BootServices* bs = gFrame.BootServices;
  if (bs != nullptr && bs->FreePool != nullptr) bs->FreePool(address);
}

void* AllocatePages(uint64_t size) {
  uefi::SmmSystemTable2* smst = gFrame.Smst;
  if (smst == nullptr || smst->SmmAllocatePages == nullptr) return nullptr;
  // Rounds up without adding to size first, which could wrap for a huge request. 4096 bytes give 1
  // page, 4097 give 2.
  uint64_t pages = size / kPageBytes + (size % kPageBytes != 0 ? 1 : 0);
  uefi::PhysicalAddress memory = 0;
  if (uefi::IsError(smst->SmmAllocatePages(uefi::AllocateAnyPages, uefi::EfiRuntimeServicesData, pages,
                                           &memory))) {
    return nullptr;
  }
  return Pointer<void>(memory);
}

bool IsInSmram(uint64_t address) {
  // The end of a range is exclusive: a start of 0x1000 with size 0x1000 holds 0x1FFF but not
  // 0x2000.
  for (uint64_t i = 0; i < gFrame.SmramMapCount; ++i) {
    const uefi::SmramDescriptor& d = gFrame.SmramMap[i];
    // Written as a difference so a range that ends at the top of the
    // address space does not wrap.
    if (address >= d.CpuStart && address - d.CpuStart < d.PhysicalSize) return true;
  }
  return false;
}

Status GetSystemConfigurationTable(const Guid& guid, void** table) {
  if (table == nullptr) return uefi::EFI_INVALID_PARAMETER;
  *table = nullptr;
  const uefi::SystemTable* st = gFrame.SystemTable;
  if (st == nullptr || st->ConfigurationTable == nullptr) return uefi::EFI_NOT_FOUND;
  for (uint64_t i = 0; i < st->NumberOfTableEntries; ++i) {
    if (uefi::GuidEqual(st->ConfigurationTable[i].VendorGuid, guid)) {
      *table = st->ConfigurationTable[i].VendorTable;
      return uefi::EFI_SUCCESS;
    }
  }
  return uefi::EFI_NOT_FOUND;
}

void* GetSmmConfigurationTable(const Guid& guid) {
  const uefi::SmmSystemTable2* smst = gFrame.Smst;
  if (smst == nullptr || smst->SmmConfigurationTable == nullptr) return nullptr;
  for (uint64_t i = 0; i < smst->NumberOfTableEntries; ++i) {
    if (uefi::GuidEqual(smst->SmmConfigurationTable[i].VendorGuid, guid)) {
      return smst->SmmConfigurationTable[i].VendorTable;
    }
  }
  return nullptr;
}

void* GetHobList() {
  // Only a successful lookup is cached, so a call made before the table exists does not stop a
  // later one from finding it.
  if (gFrame.HobList == nullptr) {
    void* table = nullptr;
    if (!uefi::IsError(GetSystemConfigurationTable(uefi::kHobListGuid, &table))) gFrame.HobList = table;
  }
  return gFrame.HobList;
}

Status NextGuidHob(const Guid& guid, void** hob) {
  if (hob == nullptr || *hob == nullptr) return uefi::EFI_INVALID_PARAMETER;
  // Fields are read byte-wise: a length that breaks the 8-byte rule leaves
  // the following headers at odd addresses.
  constexpr uint64_t kTypeOffset = offsetof(uefi::HobGenericHeader, HobType);
  constexpr uint64_t kLengthOffset = offsetof(uefi::HobGenericHeader, HobLength);
  // The HOB passed in is stepped over and never matched itself. Passing a found HOB back therefore
  // continues the search behind it.
  auto* current = static_cast<const uint8_t*>(*hob);
  for (;;) {
    if (uefi::ReadLe16(current + kTypeOffset) == uefi::EFI_HOB_TYPE_END_OF_HOB_LIST) return uefi::EFI_NOT_FOUND;
    uint16_t length = uefi::ReadLe16(current + kLengthOffset);
    // A HOB shorter than its own header would never advance the walk: the
    // list ends there.
    if (length < sizeof(uefi::HobGenericHeader)) return uefi::EFI_NOT_FOUND;
    current += length;
    // Going back to the top of the loop applies the end-of-list and minimum-length checks to this
    // HOB before its length is used to step on.
    if (uefi::ReadLe16(current + kTypeOffset) != uefi::EFI_HOB_TYPE_GUID_EXTENSION) continue;
    // A GUID HOB too short to hold its name is skipped, which keeps the comparison below within
    // the HOB.
    if (uefi::ReadLe16(current + kLengthOffset) < sizeof(uefi::HobGuidType)) continue;
    if (uefi::GuidBytesEqual(current + offsetof(uefi::HobGuidType, Name), &guid)) {
      *hob = const_cast<uint8_t*>(current);
      return uefi::EFI_SUCCESS;
    }
  }
}

Status ReportStatusCode(uint32_t type, uint32_t value) {
  if (gFrame.InSmm != 0) {
    const uefi::SmmStatusCodeProtocol* protocol = gFrame.SmmStatusCode;
    if (protocol == nullptr || protocol->ReportStatusCode == nullptr) return uefi::EFI_NOT_FOUND;
    return protocol->ReportStatusCode(protocol, type, value, 0, nullptr, nullptr);
  }
  // Outside SMM the protocol is located on first use and then cached. A failed lookup is not
  // remembered, so the next report tries again.
  if (gFrame.RuntimeStatusCode == nullptr) {
    uefi::BootServices* bs = gFrame.BootServices;
    if (bs == nullptr || bs->LocateProtocol == nullptr) return uefi::EFI_NOT_FOUND;
    void* interface = nullptr;
    Status status = bs->LocateProtocol(&uefi::kStatusCodeRuntimeProtocolGuid, nullptr, &interface);
    if (uefi::IsError(status)) return status;
    if (interface == nullptr) return uefi::EFI_NOT_FOUND;
    gFrame.RuntimeStatusCode = static_cast<const uefi::StatusCodeRuntimeProtocol*>(interface);
  }
  const uefi::StatusCodeRuntimeProtocol* protocol = gFrame.RuntimeStatusCode;
  if (protocol->ReportStatusCode == nullptr) return uefi::EFI_NOT_FOUND;
  return protocol->ReportStatusCode(type, value, 0, nullptr, nullptr);
}

// Block pool ---------------------------------------------------------------

void CreateBlockPool() {
  gFrame.Pool = nullptr;
  void* buffer = AllocatePool(kBlockPoolBytes);
  if (buffer == nullptr) return;
  auto* pool = static_cast<BlockPool*>(buffer);
  uint64_t base = Address(buffer);
  // Blocks grow upward from offset 40, while descriptors grow downward from the last slot at
  // offset 65,520. Both share the same data area.
  pool->DataBase = base + sizeof(BlockPool);
  pool->DataSize = kBlockPoolBytes - sizeof(BlockPool);
  // Null marks a pool not yet prepared; the first allocate or free then runs BlockPoolReset.
  pool->Current = nullptr;
  pool->DescriptorEnd = Pointer<BlockDescriptor>(base + kBlockPoolBytes - sizeof(BlockDescriptor));
  pool->Reserved = 0;
  gFrame.Pool = pool;
}

void BlockPoolReset() {
  BlockPool* pool = gFrame.Pool;
  if (pool == nullptr) return;
  // The wiped range includes the descriptors, so the start descriptor has to be written
  // afterwards. Every block handed out earlier becomes invalid.
  uefi::ZeroMem(Pointer<void>(pool->DataBase), pool->DataSize);
  pool->Current = pool->DescriptorEnd;
  pool->Current->Block = pool->DataBase;
  pool->Current->Blocks = 0;
  pool->Current->InUse = 0;
}

void* BlockPoolAllocate(uint64_t size) {
  BlockPool* pool = gFrame.Pool;
  if (pool == nullptr) return nullptr;
  if (pool->Current == nullptr) BlockPoolReset();
  // Zero units would match the empty start descriptor and hand out a block
  // that the next request gets as well.
  if (size == 0) return nullptr;

  // Rounds up to whole units: 128 bytes take 1 unit, 129 take 2.
  uint64_t blocks = size / kBlockUnit + (size % kBlockUnit != 0 ? 1 : 0);
  if (blocks > kMaxBlockUnits) return nullptr;
  if (pool->Current > pool->DescriptorEnd) return nullptr;

  // Searches from the newest descriptor to the oldest for a free block that is large enough. It is
  // reused whole and keeps its unit count, so a 1-unit request may occupy a 4-unit block.
  for (BlockDescriptor* d = pool->Current; d <= pool->DescriptorEnd; ++d) {
    if (d->InUse == 0 && d->Blocks >= blocks) {
      d->InUse = 1;
      return Pointer<void>(d->Block);
    }
  }

  BlockDescriptor* current = pool->Current;
  // Current describes the highest block carved so far, so its end is where unused space begins.
  uint64_t address = current->Block + kBlockUnit * current->Blocks;
  // The empty start descriptor is filled in place; later blocks take the next slot down. A first
  // request of 200 bytes gets 2 units at DataBase, and the next one starts at DataBase + 256 with
  // a descriptor 16 bytes lower.
  BlockDescriptor* descriptor = current->Blocks == 0 ? current : current - 1;
  if (Address(descriptor) < pool->DataBase) return nullptr;
  // The new block may touch its own descriptor but not overlap it. Nothing is written until both
  // checks pass, so a refused request leaves the pool unchanged.
  if (address + blocks * kBlockUnit > Address(descriptor)) return nullptr;
  pool->Current = descriptor;
  descriptor->Block = address;
  descriptor->Blocks = static_cast<uint8_t>(blocks);
  descriptor->InUse = 1;
  return Pointer<void>(address);
}

void BlockPoolFree(void* address) {
  BlockPool* pool = gFrame.Pool;
  if (pool == nullptr) return;
  if (pool->Current == nullptr) BlockPoolReset();
  if (address == nullptr) return;
  for (BlockDescriptor* d = pool->Current; d <= pool->DescriptorEnd; ++d) {
    // Only the exact start address of a block in use matches. A pointer into the middle of a
    // block, or one already freed, is ignored.
    if (d->InUse != 0 && d->Block == Address(address)) {
      d->InUse = 0;
      // The whole block is cleared, not just the bytes requested, so its next user gets zeros. The
      // descriptor stays in place and neighbouring free blocks are not merged.
      uefi::ZeroMem(address, kBlockUnit * d->Blocks);
      return;
    }
  }
}

}  // namespace frame
}  // namespace SMM_FRAME_NS
