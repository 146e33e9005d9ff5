#include "nvram/flash/flash_ops.h"

#include "nvram/store/store_internal.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;  // status codes

FlashLayerState gFlash = {};

namespace {

using uefi::IsError;

constexpr uint64_t kBlock = uefi::kFlashBlockSize;
constexpr uint64_t kHeaderCopySize = 256;
constexpr uint8_t kStoredWriting = static_cast<uint8_t>(~kAreaStateWriting);  // 0xFC

using detail::Addr;

FlashStoreOps* Self(StoreOps* ops) { return static_cast<FlashStoreOps*>(ops); }

void ReportFlashError() {
  frame::ReportStatusCode(kFlashErrorCodeType, kFlashErrorCodeValue);
}

void ReportFlashErrorBeforeRuntime() {
  if (!gDriverFlags.AtRuntime) ReportFlashError();
}

void ReportRewriteStart() {
  if (!gDriverFlags.AtRuntime) frame::ReportStatusCode(kProgressCodeType, kStoreRewriteProgressCode);
}

// Size of the image the ops serve; the header checks never look further.
uint64_t ImageSizeOf(const FlashStoreOps* f) { return f->AreaSize; }

// Re-reads an area into the image so that the image never claims what the
// flash does not hold. A failing read leaves nothing better to do.
void RereadImage(FlashStoreOps* f, uint8_t* image, uint64_t size) {
  if (f->Device == nullptr || size == 0) return;
  f->Device->FlashRead(f->ActiveArea, size, image);
}

void SwapAreas(FlashStoreOps* f, uint8_t* image) {
  uint64_t t = f->ActiveArea;
  f->ActiveArea = f->SpareArea;
  f->SpareArea = t;
  f->FlashOffset = static_cast<int64_t>(f->ActiveArea - Addr(image));
}

// State of one 256-byte header copy taken at Load. A state byte that lies
// beyond the copy (a large extended header) is read from the area itself,
// so the area is judged by its real state byte and never by bytes of the
// neighbouring copy or of whatever the image held. A failed read of that
// byte is returned like the failed read of the copy itself: taking the area
// for empty would let Load format over a store it merely could not read.
Status HeaderCopyState(const FlashStoreOps* f, const uint8_t* copy, uint64_t area, uint8_t* state,
                       uint32_t* dataOffset) {
  *state = kAreaStateNone;
  uint32_t d = AreaDataOffset(copy, kHeaderCopySize);
  *dataOffset = d;
  if (d == 0) return EFI_SUCCESS;
  uint64_t at = static_cast<uint64_t>(d) + kFileStateOffset;
  if (at < kHeaderCopySize) {
    *state = AreaStateFromStored(copy[at]);
    return EFI_SUCCESS;
  }
  if (at >= f->AreaSize) return EFI_SUCCESS;
  uint8_t stored = 0xFF;
  Status r = f->Device->FlashRead(area + at, 1, &stored);
  if (IsError(r)) return r;
  *state = AreaStateFromStored(stored);
  return EFI_SUCCESS;
}

// A fresh area header in the image: no extended header, state 0x0F, and a
// well-formed raw file header, so the area is accepted wherever a complete
// store area is checked.
void WriteFreshHeader(uint8_t* image, uint64_t size) {
  WriteLe64(image + kFvLengthOffset, size);
  WriteLe32(image + kFvSignatureOffset, kFvSignature);
  WriteLe16(image + kFvHeaderLengthOffset, static_cast<uint16_t>(kFvHeaderLength));
  WriteLe16(image + kFvExtHeaderOffsetOffset, 0);
  uint8_t* file = image + kFvHeaderLength;
  __builtin_memcpy(file + kFileNameOffset, &kStoreFileGuid, sizeof(kStoreFileGuid));
  file[kFileTypeOffset] = kFileTypeRaw;
  WriteLe24(file + kFileSizeOffset, static_cast<uint32_t>((size - kFvHeaderLength) & 0xFFFFFF));
  file[kFileStateOffset] = static_cast<uint8_t>(~kAreaStateActive);
}

constexpr uint64_t kFreshHeaderEnd = kFvHeaderLength + kFileHeaderSize;

// Programs one state byte of the active area through the slots, as a store
// write would.
Status WriteStateByte(FlashStoreOps* f, uint8_t* image, uint8_t bits) {
  uint8_t value = bits;
  uint8_t* at = nullptr;
  Status s = StateByteUpdate(image, ImageSizeOf(f), &value, &at);
  if (IsError(s)) return EFI_DEVICE_ERROR;
  bool ok = FlashBeginWrite(f, at, 1);
  if (ok) ok = FlashWrite(f, at, 1, &value);
  FlashEndWrite(f, at, 1);
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------
// Scratch slots

uint8_t* AcquireScratch(uint64_t n) {
  ScratchSlots& s = gFlash.Scratch;
  uint64_t slot = ScratchSlotSize(s);
  if (s.Base == nullptr || n > slot) return nullptr;
  for (uint32_t i = 0; i < 3; ++i) {
    if ((s.BusyMask & (1u << i)) == 0) {
      s.BusyMask = static_cast<uint8_t>(s.BusyMask | (1u << i));
      return s.Base + i * slot;
    }
  }
  return nullptr;
}

void ReleaseScratch(const void* p) {
  ScratchSlots& s = gFlash.Scratch;
  if (s.Base == nullptr || p == nullptr) return;
  uint64_t slot = ScratchSlotSize(s);
  for (uint32_t i = 0; i < 3; ++i) {
    if (p == s.Base + i * slot) {
      s.BusyMask = static_cast<uint8_t>(s.BusyMask & ~(1u << i));
      return;
    }
  }
}

void SetScratchSlots(uint8_t* base, uint32_t totalSize) {
  gFlash.Scratch.Base = base;
  gFlash.Scratch.TotalSize = totalSize;
  gFlash.Scratch.BusyMask = 0;
}

void ResetFlashLayer() { gFlash = FlashLayerState{}; }

// ---------------------------------------------------------------------------
// Building blocks

uint8_t ReadAreaState(uefi::FlashService* device, uint64_t area, uint32_t stateOffset) {
  if (device == nullptr) return kAreaStateNone;
  uint8_t sig[4];
  if (IsError(device->FlashRead(area + kFvSignatureOffset, 4, sig))) return kAreaStateNone;
  if (ReadLe32(sig) != kFvSignature) return kAreaStateNone;
  uint8_t stored = 0xFF;
  if (IsError(device->FlashRead(area + stateOffset, 1, &stored))) return kAreaStateNone;
  return AreaStateFromStored(stored);
}

bool ProgramChecked(uefi::FlashService* device, uint64_t address, uint64_t n, const void* source) {
  if (n == 0) return true;
  if (IsError(device->FlashWrite(address, n, source))) {
    ReportFlashErrorBeforeRuntime();
    return false;
  }
  return true;
}

bool BlockErase(uefi::FlashService* device, uint64_t address, uint64_t n) {
  if (n == 0) return true;
  uint64_t head = address % kBlock;
  uint64_t tail = kBlock - 1 - ((address + n - 1) % kBlock);
  uint64_t blockStart = address - head;
  uint64_t end = address + n;
  uint8_t* saved = nullptr;
  if (head + tail > 0) {
    saved = AcquireScratch(head + tail);
    if (saved == nullptr) return false;
    if ((head > 0 && IsError(device->FlashRead(blockStart, head, saved))) ||
        (tail > 0 && IsError(device->FlashRead(end, tail, saved + head)))) {
      ReleaseScratch(saved);
      return false;
    }
  }
  bool ok = !IsError(device->FlashErase(address, n));
  if (ok && head > 0) ok = ProgramChecked(device, blockStart, head, saved);
  if (ok && tail > 0) ok = ProgramChecked(device, end, tail, saved + head);
  if (saved != nullptr) ReleaseScratch(saved);
  if (!ok) ReportFlashError();
  return ok;
}

bool EnsureAreaHeader(uint8_t* image, uint64_t size, bool build) {
  uint32_t d = AreaDataOffset(image, size);
  // The file header must fit too: a rewrite programs it whole.
  if (d != 0 && static_cast<uint64_t>(d) + kFileHeaderSize <= size && size >= kFvLengthOffset + 8 &&
      ReadLe64(image + kFvLengthOffset) == size) {
    return true;
  }
  if (build && size >= kFreshHeaderEnd) WriteFreshHeader(image, size);
  return false;
}

Status StateByteUpdate(uint8_t* image, uint64_t size, uint8_t* bits, uint8_t** stateByte) {
  if (bits == nullptr) return EFI_INVALID_PARAMETER;
  uint32_t d = AreaDataOffset(image, size);
  if (d == 0 || static_cast<uint64_t>(d) + kFileStateOffset >= size) return EFI_DEVICE_ERROR;
  uint8_t* at = image + d + kFileStateOffset;
  if (stateByte != nullptr) *stateByte = at;
  *bits = static_cast<uint8_t>(*at & ~*bits);
  return EFI_SUCCESS;
}

// ---------------------------------------------------------------------------
// The slots

bool FlashBeginWrite(StoreOps* ops, uint8_t*, uint64_t) {
  FlashStoreOps* f = Self(ops);
  if (IsError(f->Device->FlashWriteEnable())) {
    ReportFlashErrorBeforeRuntime();
    return false;
  }
  return true;
}

bool FlashEndWrite(StoreOps* ops, uint8_t*, uint64_t) {
  return !IsError(Self(ops)->Device->FlashWriteDisable());
}

bool FlashErase(StoreOps* ops, uint8_t* address, uint64_t length) {
  FlashStoreOps* f = Self(ops);
  if (length == 0) return true;
  if (detail::AllErased(address, length)) return true;
  uint64_t flash = Addr(address) + static_cast<uint64_t>(f->FlashOffset);
  bool ok = BlockErase(f->Device, flash, length);
  if (f->FlashOffset == 0) return ok;
  if (ok) {
    uefi::SetMem(address, length, 0xFF);
    return true;
  }
  // The failed erase may have hit the saved bytes of the partial blocks
  // too: re-read every touched block, as far as it lies inside the area.
  uint64_t lo = flash;
  uint64_t hi = flash + length;
  if (ImageSizeOf(f) != 0) {
    uint64_t areaEnd = f->ActiveArea + ImageSizeOf(f);
    uint64_t blockLo = flash - flash % kBlock;
    uint64_t blockHi = hi + (kBlock - hi % kBlock) % kBlock;
    lo = blockLo > f->ActiveArea ? blockLo : f->ActiveArea;
    hi = blockHi < areaEnd ? blockHi : areaEnd;
    if (lo > flash) lo = flash;
    if (hi < flash + length) hi = flash + length;
  }
  f->Device->FlashRead(lo, hi - lo, address - (flash - lo));
  return false;
}

bool FlashWrite(StoreOps* ops, uint8_t* address, uint64_t length, const void* source) {
  FlashStoreOps* f = Self(ops);
  if (length == 0) return true;
  uint64_t flash = Addr(address) + static_cast<uint64_t>(f->FlashOffset);
  if (ProgramChecked(f->Device, flash, length, source)) {
    if (source != address) uefi::CopyMem(address, source, length);
    return true;
  }
  f->Device->FlashRead(flash, length, address);
  return false;
}

namespace {

// PrepareRewrite; freshHeader replaces whatever header the image holds (the
// formatting of Load), so that neither a stale state byte of the old area
// nor an unusable state copied from the image survives the format.
Status PrepareRewriteImpl(FlashStoreOps* f, uint8_t* image, uint64_t size, bool freshHeader) {
  f->AreaSize = size;
  f->RewritePending = 0;
  ReportRewriteStart();
  bool headerOk = false;
  if (freshHeader && size >= kFreshHeaderEnd) {
    WriteFreshHeader(image, size);
  } else {
    headerOk = EnsureAreaHeader(image, size, true);
  }
  uint32_t d = AreaDataOffset(image, size);
  uint64_t h = static_cast<uint64_t>(d) + kFileHeaderSize;
  if (d == 0 || h > size) return EFI_UNSUPPORTED;
  uefi::FlashService* dev = f->Device;
  bool swapped = false;

  if (f->SpareArea != 0) {
    if (!headerOk) {
      // The header had to be rebuilt: put it into the current area first,
      // so the area given up at the end carries a readable state byte.
      if (IsError(dev->FlashWriteEnable())) {
        ReportFlashErrorBeforeRuntime();
        RereadImage(f, image, size);
        return EFI_DEVICE_ERROR;
      }
      if (!BlockErase(dev, f->ActiveArea, size)) {
        dev->FlashWriteDisable();
        RereadImage(f, image, size);
        return EFI_DEVICE_ERROR;
      }
      bool ok = ProgramChecked(dev, f->ActiveArea, h, image);
      dev->FlashWriteDisable();
      if (!ok) {
        RereadImage(f, image, size);
        return EFI_DEVICE_ERROR;
      }
    }
    SwapAreas(f, image);
    swapped = true;
    image[d + kFileStateOffset] = kStoredWriting;
  }

  // Any failure from here leaves the original area as the store: with a
  // spare area the swap is undone, and the image is read back whole from
  // the area that is active again, so it never shows what flash does not
  // hold (a single area may have been erased under it).
  auto fail = [&]() -> Status {
    if (swapped) SwapAreas(f, image);
    RereadImage(f, image, size);
    return EFI_DEVICE_ERROR;
  };

  if (IsError(dev->FlashWriteEnable())) {
    ReportFlashErrorBeforeRuntime();
    return fail();
  }
  if (!BlockErase(dev, f->ActiveArea, size)) {
    dev->FlashWriteDisable();
    return fail();
  }
  bool ok = ProgramChecked(dev, f->ActiveArea, h, image);
  dev->FlashWriteDisable();
  if (!ok) return fail();
  uefi::SetMem(image + h, size - h, 0xFF);
  if (f->SpareArea == 0) return STORE_REFILL_REQUIRED;
  f->RewritePending = 1;
  return EFI_SUCCESS;
}

}  // namespace

Status FlashPrepareRewrite(StoreOps* ops, uint8_t* image, uint64_t size) {
  return PrepareRewriteImpl(Self(ops), image, size, false);
}

Status FlashFinishRewrite(StoreOps* ops, bool failed, uint8_t* image) {
  FlashStoreOps* f = Self(ops);
  if (f->SpareArea == 0) return EFI_SUCCESS;
  if (failed) {
    // A failed PrepareRewrite has put the areas back itself; only a
    // prepared rewrite is undone here.
    if (f->RewritePending == 0) return EFI_SUCCESS;
    f->RewritePending = 0;
    SwapAreas(f, image);
    // The old area is the store again; the image follows it.
    RereadImage(f, image, ImageSizeOf(f));
    return EFI_SUCCESS;
  }
  uefi::FlashService* dev = f->Device;
  uint8_t value = EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DATA_VALID;  // 0x1C
  uint8_t* at = nullptr;
  if (IsError(StateByteUpdate(image, ImageSizeOf(f), &value, &at))) return EFI_DEVICE_ERROR;
  uint64_t offset = static_cast<uint64_t>(at - image);
  if (IsError(dev->FlashWriteEnable())) {
    ReportFlashErrorBeforeRuntime();
    return EFI_DEVICE_ERROR;
  }
  bool ok = ProgramChecked(dev, f->SpareArea + offset, 1, &value);
  dev->FlashWriteDisable();
  if (!ok) return EFI_DEVICE_ERROR;
  Status r = WriteStateByte(f, image, EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DATA_VALID);  // 0x0C
  if (!IsError(r)) f->RewritePending = 0;
  return r;
}

Status FlashConvertPointers(StoreOps* ops, uint8_t* image) {
  FlashStoreOps* f = Self(ops);
  uefi::RuntimeServices* rt = frame::gFrame.runtime_services;
  if (rt == nullptr || rt->ConvertPointer == nullptr) return EFI_SUCCESS;
  auto convert = [rt](uint64_t* value) {
    void* p = reinterpret_cast<void*>(*value);
    rt->ConvertPointer(0, &p);
    *value = reinterpret_cast<uint64_t>(p);
  };
  convert(&f->ActiveArea);
  if (f->SpareArea != 0) convert(&f->SpareArea);
  uint64_t dev = reinterpret_cast<uint64_t>(f->Device);
  convert(&dev);
  f->Device = reinterpret_cast<uefi::FlashService*>(dev);
  // The slot pointers are converted as plain addresses.
  uint64_t slots[9];
  __builtin_memcpy(slots, static_cast<StoreOps*>(f), sizeof(slots));
  for (uint64_t& s : slots) convert(&s);
  __builtin_memcpy(static_cast<StoreOps*>(f), slots, sizeof(slots));
  f->FlashOffset = static_cast<int64_t>(f->ActiveArea - Addr(image));
  return EFI_SUCCESS;
}

Status FlashVerify(StoreOps* ops, uint8_t* image) {
  FlashStoreOps* f = Self(ops);
  uint32_t d = AreaDataOffset(image, ImageSizeOf(f));
  if (d == 0) return EFI_INVALID_PARAMETER;
  uint8_t s = ImageAreaState(image, ImageSizeOf(f));
  if ((s & EFI_FILE_DATA_VALID) == 0) return EFI_INVALID_PARAMETER;
  uint32_t stateOffset = d + kFileStateOffset;
  uint8_t m = ReadAreaState(f->Device, f->ActiveArea, stateOffset);
  uint8_t b = f->SpareArea != 0 ? ReadAreaState(f->Device, f->SpareArea, stateOffset)
                                : kAreaStateNone;
  if (m == s && (b == kAreaStateNone || PreferFirstArea(m, b, nullptr))) return EFI_SUCCESS;
  if (m == kAreaStateComplete) return EFI_MEDIA_CHANGED;
  if (f->SpareArea == 0) return EFI_VOLUME_CORRUPTED;
  if (b == kAreaStateComplete) return EFI_MEDIA_CHANGED;
  return EFI_VOLUME_CORRUPTED;
}

Status FlashLoad(StoreOps* ops, uint8_t* image, uint64_t size, bool keepAsIs,
                 uint32_t* headerLength) {
  FlashStoreOps* f = Self(ops);
  uefi::FlashService* dev = f->Device;
  if (size < kHeaderCopySize) return EFI_OUT_OF_RESOURCES;
  f->AreaSize = size;
  f->RewritePending = 0;
  Status r = dev->FlashRead(f->ActiveArea, kHeaderCopySize, image);
  if (IsError(r)) return r;
  uint8_t a = kAreaStateNone;
  uint32_t da = 0;
  r = HeaderCopyState(f, image, f->ActiveArea, &a, &da);
  if (IsError(r)) return r;
  uint8_t b = kAreaStateNone;
  uint32_t db = 0;
  if (f->SpareArea != 0) {
    if (size < 2 * kHeaderCopySize) return EFI_OUT_OF_RESOURCES;
    r = dev->FlashRead(f->SpareArea, kHeaderCopySize, image + kHeaderCopySize);
    if (IsError(r)) return r;
    r = HeaderCopyState(f, image + kHeaderCopySize, f->SpareArea, &b, &db);
    if (IsError(r)) return r;
  }
  bool secondValid = false;
  bool keep = PreferFirstArea(a, b, &secondValid);
  // The area not chosen, as far as it matters to the adoption below.
  uint8_t otherState = b;
  uint32_t otherOffset = db;
  if (!keep && secondValid) {
    uint64_t t = f->ActiveArea;
    f->ActiveArea = f->SpareArea;
    f->SpareArea = t;
    keep = true;
    otherState = a;
    otherOffset = da;
  }
  f->FlashOffset = static_cast<int64_t>(f->ActiveArea - Addr(image));
  r = dev->FlashRead(f->ActiveArea, size, image);
  if (IsError(r)) return r;

  if (!keep) {
    if (keepAsIs) {
      r = EFI_VOLUME_CORRUPTED;
    } else {
      // A failed prepare has restored the areas and the image itself; a
      // failed finish is undone as every rewrite's is.
      r = EFI_DEVICE_ERROR;
      if (!IsError(PrepareRewriteImpl(f, image, size, true))) {
        if (!IsError(FlashFinishRewrite(f, false, image))) {
          r = STORE_FORMATTED;
        } else {
          FlashFinishRewrite(f, true, image);
        }
      }
    }
  }
  if (!IsError(r) && ReadLe64(image + kFvLengthOffset) != size) r = EFI_INVALID_PARAMETER;
  if (!keepAsIs && !IsError(r) && ImageAreaState(image, size) == kAreaStateComplete) {
    // The other area may hold a valid store too (the one the outside
    // writer replaced). Marked deleted first, it loses to the adopted one
    // from now on; left as it is, two active areas would be told apart by
    // position alone, and the next Load could go back to the old store.
    // Deleted before adopted, a power loss between the two still finds the
    // waiting area preferred.
    if (f->SpareArea != 0 && AreaStateValid(otherState) && (otherState & EFI_FILE_DELETED) == 0) {
      uint8_t stored = static_cast<uint8_t>(~(otherState | EFI_FILE_DELETED));
      if (IsError(dev->FlashWriteEnable())) {
        ReportFlashErrorBeforeRuntime();
        return EFI_DEVICE_ERROR;
      }
      bool ok = ProgramChecked(dev, f->SpareArea + otherOffset + kFileStateOffset, 1, &stored);
      dev->FlashWriteDisable();
      if (!ok) return EFI_DEVICE_ERROR;
    }
    if (IsError(WriteStateByte(f, image, EFI_FILE_MARKED_FOR_UPDATE))) return EFI_DEVICE_ERROR;
    r = STORE_ADOPTED;
  }
  if (headerLength != nullptr) {
    uint32_t d = AreaDataOffset(image, size);
    *headerLength = d != 0 ? d + kFileHeaderSize : 0;
  }
  return r;
}

void InitFlashStoreOps(FlashStoreOps* ops, uefi::FlashService* device, uint64_t activeArea,
                       uint64_t spareArea) {
  *ops = FlashStoreOps{};
  ops->BeginWrite = FlashBeginWrite;
  ops->EndWrite = FlashEndWrite;
  ops->Erase = FlashErase;
  ops->Write = FlashWrite;
  ops->PrepareRewrite = FlashPrepareRewrite;
  ops->FinishRewrite = FlashFinishRewrite;
  ops->ConvertPointers = FlashConvertPointers;
  ops->Verify = FlashVerify;
  ops->Load = FlashLoad;
  ops->SpareArea = spareArea;
  ops->FlashOffset = 0;
  ops->ActiveArea = activeArea;
  ops->Device = device;
  ops->AreaSize = 0;
  ops->RewritePending = 0;
}

bool IsFlashStoreOps(const StoreOps* ops) { return ops != nullptr && ops->Load == FlashLoad; }

}  // namespace nvram
