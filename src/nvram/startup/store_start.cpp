// The first stage of the start: find the flash areas through the hand-over
// HOB, take the working memory from SMRAM pages, and start the stores
// through StartStores, the one start of the stores.
#include "nvram/startup/startup_internal.h"
#include "nvram/store/name_index.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;

namespace {

constexpr uint64_t kNoHandOverStoreSize = 0x30000;
constexpr uint64_t kMinimumSlotSize = 0x10000;
constexpr uint64_t kVolatileStoreSize = 0x10000;
// The hand-over HOB is read up to and including its flags.
constexpr uint64_t kHandOverBytesRead = offsetof(NvramHandOverHobData, Flags) + sizeof(uint32_t);

// *found = FALSE without a HOB list or hand-over HOB. EFI_INVALID_PARAMETER
// for a hand-over HOB too short for the fields read.
Status FindHandOver(NvramHandOverHobData* data, bool* found) {
  *found = false;
  void* hob = frame::GetHobList();
  if (hob == nullptr || IsError(frame::NextGuidHob(kNvramHandOverHobGuid, &hob))) return EFI_SUCCESS;
  uint64_t size = 0;
  const uint8_t* bytes = GuidHobData(hob, &size);
  if (size < kHandOverBytesRead) return EFI_INVALID_PARAMETER;
  ZeroMem(data, sizeof(*data));
  CopyMem(data, bytes, kHandOverBytesRead);
  *found = true;
  return EFI_SUCCESS;
}

// [area, area + size) lies inside the region (no wrap on either side).
bool RegionCovers(const GcdMemorySpaceDescriptor& region, uint64_t area, uint64_t size) {
  if (area < region.BaseAddress) return false;
  uint64_t offset = area - region.BaseAddress;
  return offset <= region.Length && size <= region.Length - offset;
}

// The region of the active area as the DXE services describe it, kept
// only when it covers both areas.
void QueryFlashRegion(uint64_t active, uint64_t spare, uint64_t size) {
  gStartup.Region = FlashRegion{0, 0};
  DxeServices* dxe = gStartup.Dxe;
  if (dxe == nullptr || dxe->GetMemorySpaceDescriptor == nullptr) return;
  GcdMemorySpaceDescriptor region{};
  if (IsError(dxe->GetMemorySpaceDescriptor(active, &region))) return;
  if (!RegionCovers(region, active, size)) return;
  if (spare != 0 && !RegionCovers(region, spare, size)) return;
  gStartup.Region = FlashRegion{region.BaseAddress, region.Length};
}

// EFI_NOT_FOUND when the protocol or its service is missing.
Status LocateFlashService(FlashService** service) {
  *service = nullptr;
  SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr || smst->SmmLocateProtocol == nullptr) return EFI_NOT_FOUND;
  void* interface = nullptr;
  if (IsError(smst->SmmLocateProtocol(&kFlashServiceProtocolGuid, nullptr, &interface)) || interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto* protocol = static_cast<FlashServiceProtocol*>(interface);
  if (protocol->GetFlashService == nullptr || IsError(protocol->GetFlashService(service)) ||
      *service == nullptr) {
    *service = nullptr;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

// Three slots of slotSize bytes. EFI_OUT_OF_RESOURCES when the pages are not
// there or the total does not fit the slots' 32-bit size.
Status AllocateScratch(uint64_t slotSize, StoreSetup* setup) {
  if (slotSize > UINT32_MAX / 3) return EFI_OUT_OF_RESOURCES;
  uint64_t total = 3 * slotSize;
  auto* base = static_cast<uint8_t*>(frame::AllocatePages(total));
  if (base == nullptr) return EFI_OUT_OF_RESOURCES;
  setup->Scratch = base;
  setup->ScratchSize = static_cast<uint32_t>(total);
  return EFI_SUCCESS;
}

}  // namespace

Status SetUpNvStore(const NvramHandOverHobData* handOver, StoreSetup* setup) {
  uint64_t size = kNoHandOverStoreSize;
  if (handOver != nullptr) {
    setup->StoreTableFlags = handOver->Flags;
    size = handOver->AreaSize;
    if (handOver->ActiveArea == 0 || size == 0) return EFI_INVALID_PARAMETER;
    if (gStartup.Region.Length == 1) QueryFlashRegion(handOver->ActiveArea, handOver->SpareArea, size);
  } else {
    setup->StoreTableFlags = STORE_TABLE_NV_IN_MEMORY;
    gStartup.Region = FlashRegion{0, 0};
  }
  auto* image = static_cast<uint8_t*>(frame::AllocatePages(size));
  if (image == nullptr) return EFI_OUT_OF_RESOURCES;
  setup->NvImage = image;
  setup->AreaSize = size;
  if (handOver != nullptr) {
    Status located = LocateFlashService(&setup->Flash);
    if (IsError(located)) return located;
    setup->ActiveArea = handOver->ActiveArea;
    setup->SpareArea = handOver->SpareArea;
  }
  // The non-volatile store is rebuilt against its defaults when it lacks
  // them (or the flags ask for it) before it is registered.
  setup->RebuildDefaultsAtStart = true;
  return EFI_SUCCESS;
}

Status SetUpStores() {
  NvramHandOverHobData handOver{};
  bool found = false;
  Status status = FindHandOver(&handOver, &found);
  if (IsError(status)) return status;
  uint64_t slotSize = kNoHandOverStoreSize;
  if (found) slotSize = handOver.AreaSize > kMinimumSlotSize ? handOver.AreaSize : kMinimumSlotSize;

  StoreSetup setup{};
  status = AllocateScratch(slotSize, &setup);
  if (IsError(status)) return status;
  status = SetUpNvStore(found ? &handOver : nullptr, &setup);
  if (IsError(status)) return status;
  setup.VolatileImage = static_cast<uint8_t*>(frame::AllocatePages(kVolatileStoreSize));
  if (setup.VolatileImage == nullptr) return EFI_OUT_OF_RESOURCES;
  setup.VolatileSize = kVolatileStoreSize;
  // Without its pool the driver works without the index. It is built by
  // the start-up once the boot-time images are taken over.
  gStartup.IndexPool = frame::AllocatePages(kNameIndexPoolSize);

  status = StartStores(&setup);
  if (IsError(status)) return status;

  // Both writable stores are at most slotSize bytes (the area size, or
  // 64 KB, is at most the slot size), so every maintenance step finds a
  // slot as large as its store without a second allocation.
  return EFI_SUCCESS;
}

}  // namespace nvram
