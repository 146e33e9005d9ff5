// Store relocation (see store_relocation.h). It lives with the services
// rather than in the flash layer because an area switch ends by mirroring
// both stores to the boot-time driver's copies, a service step.
#include "nvram/services/store_relocation.h"

#include "nvram/flash/reclaim.h"
#include "nvram/services/set_variable.h"
#include "nvram/store/area.h"
#include "nvram/store/name_index.h"
#include "smm_frame/caller_buffer.h"
#include "smm_frame/frame.h"
#include "uefi/byte_order.h"

namespace nvram {

RelocationState gRelocation{};

void SetFlashRegion(uint64_t base, uint64_t length) { gRelocation = {base, length}; }
void ResetRelocation() { gRelocation = RelocationState{}; }

namespace {

constexpr uint64_t kPageBytes = 4096;

uint64_t PagesOf(uint64_t bytes) { return bytes / kPageBytes + (bytes % kPageBytes != 0 ? 1 : 0); }

void FreePages(void* address, uint64_t bytes) {
  const uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  if (address == nullptr || smst == nullptr || smst->SmmFreePages == nullptr) return;
  uefi::IgnoreResult(smst->SmmFreePages(reinterpret_cast<uefi::PhysicalAddress>(address), PagesOf(bytes)),
                     "a release has no fallback");
}

// [area, area + size) inside the region, without wrapping.
bool InRegion(uint64_t area, uint64_t size) {
  uint64_t end, region_end;
  if (!frame::SumSizes(&end, area, size)) return false;
  if (!frame::SumSizes(&region_end, gRelocation.RegionBase, gRelocation.RegionLength)) return false;
  return area >= gRelocation.RegionBase && end <= region_end;
}

bool AllErased(const uint8_t* bytes, uint64_t size) {
  for (uint64_t i = 0; i < size; ++i) {
    if (bytes[i] != 0xFF) return false;
  }
  return true;
}

// A whole store area: a valid header and, at D, the raw file of the store
// whose 24-bit size covers the rest of the area.
bool HoldsStore(const uint8_t* image, uint64_t size) {
  uint32_t d = AreaDataOffset(image, size);
  if (d == 0 || static_cast<uint64_t>(d) + kFileHeaderSize > size) return false;
  const uint8_t* file = image + d;
  uint64_t file_size = uefi::ReadLe24(file + kFileSizeOffset);
  return uefi::GuidBytesEqual(file + kFileNameOffset, &kStoreFileGuid) && file[kFileTypeOffset] == kFileTypeRaw &&
         file_size == size - d;
}

// What an area switch allocates before it changes anything, released
// unless the switch adopts it.
struct SwitchResources {
  uint8_t* Image = nullptr;    // a larger image, or null
  uint64_t ImageSize = 0;
  uint8_t* Scratch = nullptr;  // larger scratch slots, or null
  uint64_t ScratchSize = 0;
  void Release() {
    FreePages(Image, ImageSize);
    FreePages(Scratch, ScratchSize);
    Image = Scratch = nullptr;
  }
};

}  // namespace

Status EFIAPI MergePreservedVariables(const uefi::NvRelocationProtocol* self, void* image, uint64_t size,
                                      uefi::Boolean commit) {
  (void)self;
  VarStore* nv = gStore.Table.NvStore;
  if (image == nullptr || size == 0) return uefi::EFI_INVALID_PARAMETER;
  if (nv == nullptr) return uefi::EFI_NOT_READY;
  if (commit != 0 && size != nv->Size) return uefi::EFI_BAD_BUFFER_SIZE;
  auto* bytes = static_cast<uint8_t*>(image);
  uint32_t d = AreaDataOffset(bytes, size);
  if (d == 0 || size < kFvLengthOffset + 8) return uefi::EFI_VOLUME_CORRUPTED;
  if (uefi::ReadLe64(bytes + kFvLengthOffset) != size) return uefi::EFI_VOLUME_CORRUPTED;

  VarStore view{};
  view.Base = bytes;
  view.Size = size;
  view.Flags = nv->Flags;
  view.HeaderLength = d + kFileHeaderSize;
  view.Ops = &gMemoryStoreOps;
  LoadStore(&view);
  Status r = CopyVariables(nv, &view, PreservedVariablePredicates, nullptr, BootOptionCarrierList);
  if (!uefi::IsError(r) && commit != 0) r = CommitStoreImage(nv, &view);
  return r;
}

Status EFIAPI SwitchNvArea(const uefi::NvRelocationProtocol* self, uint64_t activeArea, uint64_t spareArea,
                           uint64_t size) {
  (void)self;
  VarStore* nv = gStore.Table.NvStore;
  FlashStoreOps* ops = &gFlash.Ops;
  if (nv == nullptr || nv->Ops != ops || !IsFlashStoreOps(nv->Ops)) return uefi::EFI_UNSUPPORTED;
  if (size == 0) return uefi::EFI_INVALID_PARAMETER;

  // Both areas inside the flash region.
  if (gRelocation.RegionLength == 0 || gRelocation.RegionBase == 0) return uefi::EFI_SECURITY_VIOLATION;
  if (!InRegion(activeArea, size)) return uefi::EFI_SECURITY_VIOLATION;
  if (spareArea != 0 && !InRegion(spareArea, size)) return uefi::EFI_SECURITY_VIOLATION;

  // Memory for a larger store. Nothing is freed or replaced until every
  // check below has passed, so a refusal leaves the driver as it was (the
  // old scratch slots included).
  SwitchResources fresh;
  bool grows = size > nv->Size;
  if (grows) {
    fresh.Image = static_cast<uint8_t*>(frame::AllocatePages(size));
    if (fresh.Image == nullptr) return uefi::EFI_UNSUPPORTED;
    fresh.ImageSize = size;
  }
  uint64_t scratch_total;
  if (!frame::SumSizes(&scratch_total, size, size, size) || scratch_total > 0xFFFFFFFFull) {
    fresh.Release();
    return uefi::EFI_UNSUPPORTED;
  }
  if (scratch_total > gFlash.Scratch.TotalSize) {
    fresh.Scratch = static_cast<uint8_t*>(frame::AllocatePages(scratch_total));
    if (fresh.Scratch == nullptr) {
      fresh.Release();
      return uefi::EFI_UNSUPPORTED;
    }
    fresh.ScratchSize = scratch_total;
  }

  // The spare must be erased and the active area must hold a store.
  // The larger scratch (when there is one) serves as the read buffer, so the
  // installed slots stay untouched.
  uint8_t* slot = fresh.Scratch != nullptr ? fresh.Scratch : AcquireScratch(size);
  if (slot == nullptr) {
    fresh.Release();
    return uefi::EFI_SECURITY_VIOLATION;
  }
  bool sound = true;
  if (spareArea != 0) {
    sound = !uefi::IsError(ops->Device->FlashRead(spareArea, size, slot)) && AllErased(slot, size);
  }
  if (sound) sound = !uefi::IsError(ops->Device->FlashRead(activeArea, size, slot)) && HoldsStore(slot, size);
  if (fresh.Scratch == nullptr) ReleaseScratch(slot);
  if (!sound) {
    fresh.Release();
    return uefi::EFI_SECURITY_VIOLATION;
  }
  if (fresh.Scratch != nullptr) {
    FreePages(gFlash.Scratch.Base, gFlash.Scratch.TotalSize);
    SetScratchSlots(fresh.Scratch, static_cast<uint32_t>(fresh.ScratchSize));
    fresh.Scratch = nullptr;
  }

  // The old store is copied before the areas switch, so a failure here also
  // leaves the flash addresses as they were.
  VarStore old{};
  Status status = NewMemoryStore(&old, nv->Size, nv->HeaderLength, nv->Flags);
  if (uefi::IsError(status)) {
    fresh.Release();
    return status;
  }
  uefi::CopyMem(old.Base, nv->Base, nv->Size);
  LoadStore(&old);

  // The switch.
  ops->SpareArea = spareArea;
  ops->ActiveArea = activeArea;

  // The new image (a larger one replaces the old pages) loaded from the
  // new areas.
  uint64_t old_size = nv->Size;
  if (grows) {
    FreePages(nv->Base, nv->Size);
    nv->Base = fresh.Image;
    fresh.Image = nullptr;
  }
  nv->Size = size;
  uint32_t header_length = nv->HeaderLength;
  Status r = ops->Load(ops, nv->Base, size, false, &header_length);
  if (uefi::IsError(r)) {
    // The old variables stay in memory (also when the image kept its
    // size: the failed load may have filled part of it); the flash
    // addresses stay switched, so the next write's recovery reloads.
    nv->Size = old_size;
    uefi::CopyMem(nv->Base, old.Base, old_size);
    // The store's check compares area states only, and the new active area
    // is as active as the old image says it is: mark the image given up, so
    // the next check sees it out of step and reloads rather than program
    // records of the old image into the new area.
    uint32_t d = AreaDataOffset(nv->Base, old_size);
    if (d != 0) nv->Base[d + kFileStateOffset] = static_cast<uint8_t>(~kAreaStateGivenUp);
    LoadStore(nv);
    ReleaseScratch(old.Base);
    return r;
  }
  nv->HeaderLength = header_length;

  // The protected variables and boot options carried into the new store.
  LoadStore(nv);
  Status carried = CopyVariables(&old, nv, PreservedVariablePredicates, nullptr, BootOptionCarrierList);
  ReleaseScratch(old.Base);
  gStore.Table.EnumStoreIndex = 0;
  ReopenDefaultsStores();
  RebuildNameIndex();
  MirrorStores(true, true);
  return carried;
}

constinit uefi::NvRelocationProtocol gNvRelocationProtocol = {MergePreservedVariables, SwitchNvArea};

}  // namespace nvram
