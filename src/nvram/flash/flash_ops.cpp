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
  IgnoreResult(frame::ReportStatusCode(kFlashErrorCodeType, kFlashErrorCodeValue),
               "a status code that cannot be reported changes nothing");
}

void ReportFlashErrorBeforeRuntime() {
  if (!gDriverFlags.AtRuntime) ReportFlashError();
}

void ReportRewriteStart() {
  if (!gDriverFlags.AtRuntime) {
    IgnoreResult(frame::ReportStatusCode(kProgressCodeType, kStoreRewriteProgressCode),
                 "a status code that cannot be reported changes nothing");
  }
}

// Size of the image the ops serve; the header checks never look further.
uint64_t ImageSizeOf(const FlashStoreOps* f) { return f->AreaSize; }

// Re-reads an area into the image so that the image never claims what the
// flash does not hold. A failing read leaves nothing better to do.
void RereadImage(FlashStoreOps* f, uint8_t* image, uint64_t size) {
  if (f->Device == nullptr || size == 0) return;
  IgnoreResult(f->Device->FlashRead(f->ActiveArea, size, image), "a failing re-read leaves nothing better to do");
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
  // The program's outcome decides; a state byte is no store write, so it
  // pays for no step of the spare's erase.
  IgnoreResult(f->Device->FlashWriteDisable(), "the program's outcome decides");
  f->WriteOutcome = 0;
  return ok ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The next sweep starts the spare over from its first block: its content
// is whatever the last step left, and the sweep reads every block back.
void RestartSweep(FlashStoreOps* f) {
  f->SweepPending = f->SpareArea != 0 ? 1 : 0;
  f->SweepBlock = 0;
}

// *erased: [at, at + n) reads all 0xFF. FALSE when a read fails.
bool RangeErased(uefi::FlashService* dev, uint64_t at, uint64_t n, bool* erased) {
  uint8_t buffer[256];
  *erased = true;
  while (n > 0) {
    uint64_t chunk = n < sizeof(buffer) ? n : sizeof(buffer);
    if (IsError(dev->FlashRead(at, chunk, buffer))) return false;
    if (!detail::AllErased(buffer, chunk)) {
      *erased = false;
      return true;
    }
    at += chunk;
    n -= chunk;
  }
  return true;
}

enum class Blank : uint8_t { kDone, kMore, kFailed, kUnsafe };

// Makes the blocks [area, area + size) touches read 0xFF within the area,
// from block *block on: each block's part inside the area is read back and
// erased only when it is not blank, so a block left blank by an earlier
// step, a format or a part that was never written costs a read, not 45 ms.
// A block that also holds written bytes of [live, live + liveSize) is never
// erased: its saved bytes would be lost to a power cut between the erase
// and their restore, and with them the live store (kUnsafe; with skipUnsafe
// the block is passed over). kMore: maxErases (0: no bound) erases made and
// a block still to erase. With enable, each erase is wrapped in its own
// write-enable/disable. *block ends at the first block not yet made blank.
Blank BlankBlocks(uefi::FlashService* dev, uint64_t area, uint64_t size, uint64_t live, uint64_t liveSize,
                  uint32_t* block, uint32_t maxErases, bool enable, bool skipUnsafe) {
  const uint64_t first = area - area % kBlock;
  const uint64_t end = area + size;
  uint32_t erases = 0;
  for (;; ++*block) {
    uint64_t b = first + static_cast<uint64_t>(*block) * kBlock;
    if (b >= end) return Blank::kDone;
    uint64_t lo = b > area ? b : area;
    uint64_t hi = b + kBlock < end ? b + kBlock : end;
    bool erased = false;
    if (!RangeErased(dev, lo, hi - lo, &erased)) return Blank::kFailed;
    if (erased) continue;
    if (maxErases != 0 && erases == maxErases) return Blank::kMore;
    if (liveSize != 0 && b < live + liveSize && live < b + kBlock) {
      uint64_t liveLo = b > live ? b : live;
      uint64_t liveHi = b + kBlock < live + liveSize ? b + kBlock : live + liveSize;
      bool liveErased = false;
      if (!RangeErased(dev, liveLo, liveHi - liveLo, &liveErased)) return Blank::kFailed;
      if (!liveErased) {
        if (skipUnsafe) continue;
        return Blank::kUnsafe;
      }
    }
    if (enable && IsError(dev->FlashWriteEnable())) {
      ReportFlashErrorBeforeRuntime();
      return Blank::kFailed;
    }
    bool ok = BlockErase(dev, lo, hi - lo);
    // The erase's own outcome decides; a failed disable changes nothing in
    // the cells.
    if (enable) IgnoreResult(dev->FlashWriteDisable(), "the erase's outcome decides");
    if (!ok) return Blank::kFailed;
    ++erases;
  }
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

bool FlashSweepSpare(FlashStoreOps* f, uint32_t maxErases) {
  if (f->SweepPending == 0 || f->SpareArea == 0 || f->RewritePending != 0 || f->AreaSize == 0) {
    return f->SweepPending == 0;
  }
  // A complete store an outside writer put into the spare is the verify's
  // to adopt, never the sweep's to erase.
  const uint8_t* image = reinterpret_cast<const uint8_t*>(f->ActiveArea - static_cast<uint64_t>(f->FlashOffset));
  uint32_t d = AreaDataOffset(image, f->AreaSize);
  if (d != 0 && ReadAreaState(f->Device, f->SpareArea, d + kFileStateOffset) == kAreaStateComplete) {
    f->SweepPending = 0;
    return false;
  }
  Blank b = BlankBlocks(f->Device, f->SpareArea, f->AreaSize, f->ActiveArea, f->AreaSize, &f->SweepBlock,
                        maxErases, true, true);
  if (b == Blank::kDone) f->SweepPending = 0;
  return b == Blank::kDone;
}

// ---------------------------------------------------------------------------
// The slots

bool FlashBeginWrite(StoreOps* ops, uint8_t*, uint64_t) {
  FlashStoreOps* f = Self(ops);
  f->WriteOutcome = 0;
  if (IsError(f->Device->FlashWriteEnable())) {
    ReportFlashErrorBeforeRuntime();
    return false;
  }
  return true;
}

namespace {

bool EndWriteImpl(FlashStoreOps* f, bool maySweep) {
  bool ok = !IsError(f->Device->FlashWriteDisable());
  // A store write that went through pays for one step of the spare's
  // erase, once per request (the verify before the update grants it). Not
  // after a failed program: that request compacts next, and has its own
  // time to spend.
  if (maySweep && ok && f->WriteOutcome == 1 && f->SweepBudget != 0 && f->SweepPending != 0 &&
      f->RewritePending == 0) {
    f->SweepBudget = 0;
    IgnoreResult(FlashSweepSpare(f, 1), "a spare not yet blank is checked and erased by the next rewrite");
  }
  f->WriteOutcome = 0;
  return ok;
}

}  // namespace

bool FlashEndWrite(StoreOps* ops, uint8_t*, uint64_t) { return EndWriteImpl(Self(ops), true); }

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
  IgnoreResult(f->Device->FlashRead(lo, hi - lo, address - (flash - lo)), "the erase failed already");
  return false;
}

bool FlashWrite(StoreOps* ops, uint8_t* address, uint64_t length, const void* source) {
  FlashStoreOps* f = Self(ops);
  if (length == 0) return true;
  uint64_t flash = Addr(address) + static_cast<uint64_t>(f->FlashOffset);
  if (ProgramChecked(f->Device, flash, length, source)) {
    if (source != address) uefi::CopyMem(address, source, length);
    if (f->WriteOutcome == 0) f->WriteOutcome = 1;
    return true;
  }
  f->WriteOutcome = 2;
  IgnoreResult(f->Device->FlashRead(flash, length, address), "the program failed already");
  return false;
}

namespace {

// PrepareRewrite; freshHeader replaces whatever header the image holds (the
// formatting of Load), so that neither a stale state byte of the old area
// nor an unusable state copied from the image survives the format.
Status PrepareRewriteImpl(FlashStoreOps* f, uint8_t* image, uint64_t size, bool freshHeader) {
  f->AreaSize = size;
  f->RewritePending = 0;
  // The spare becomes the new area; every way out below that keeps the old
  // areas restarts the sweep.
  f->SweepPending = 0;
  f->SweepBudget = 0;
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
  // A format (no valid area) has nothing to lose; any other rewrite of
  // areas that share a block could lose everything (FlashAreasShareABlock).
  if (!freshHeader && FlashAreasShareABlock(f)) return EFI_OUT_OF_RESOURCES;
  uefi::FlashService* dev = f->Device;
  bool swapped = false;

  if (f->SpareArea != 0) {
    if (!headerOk) {
      // The header had to be rebuilt: put it into the current area first,
      // so the area given up at the end carries a readable state byte.
      RestartSweep(f);
      if (IsError(dev->FlashWriteEnable())) {
        ReportFlashErrorBeforeRuntime();
        RereadImage(f, image, size);
        return EFI_DEVICE_ERROR;
      }
      if (!BlockErase(dev, f->ActiveArea, size)) {
        IgnoreResult(dev->FlashWriteDisable(), "the erase failed already");
        RereadImage(f, image, size);
        return EFI_DEVICE_ERROR;
      }
      bool ok = ProgramChecked(dev, f->ActiveArea, h, image);
      IgnoreResult(dev->FlashWriteDisable(), "the program's outcome decides");
      if (!ok) {
        RereadImage(f, image, size);
        return EFI_DEVICE_ERROR;
      }
      f->SweepPending = 0;
    }
    SwapAreas(f, image);
    swapped = true;
    image[d + kFileStateOffset] = kStoredWriting;
  }

  // Any failure from here leaves the original area as the store: with a
  // spare area the swap is undone, and the image is read back whole from
  // the area that is active again, so it never shows what flash does not
  // hold (a single area may have been erased under it).
  auto fail = [&](Status s) -> Status {
    if (swapped) SwapAreas(f, image);
    RereadImage(f, image, size);
    RestartSweep(f);
    return s;
  };

  if (IsError(dev->FlashWriteEnable())) {
    ReportFlashErrorBeforeRuntime();
    return fail(EFI_DEVICE_ERROR);
  }
  // The new area is made blank block by block, each checked by reading it
  // back: the sweep after the last rewrite has usually erased it already,
  // and what a power cut, a boot or an outside writer left is found, not
  // assumed. While the old area holds the store, a block it shares with the
  // new one is never erased (see BlankBlocks): such a rewrite is refused
  // with EFI_OUT_OF_RESOURCES and the store stays as it is.
  uint64_t live = swapped && !freshHeader ? f->SpareArea : 0;
  uint32_t block = 0;
  Blank blank = BlankBlocks(dev, f->ActiveArea, size, live, live != 0 ? size : 0, &block, 0, false, false);
  if (blank != Blank::kDone) {
    IgnoreResult(dev->FlashWriteDisable(), "the erase failed already");
    return fail(blank == Blank::kUnsafe ? EFI_OUT_OF_RESOURCES : EFI_DEVICE_ERROR);
  }
  bool ok = ProgramChecked(dev, f->ActiveArea, h, image);
  IgnoreResult(dev->FlashWriteDisable(), "the program's outcome decides");
  if (!ok) return fail(EFI_DEVICE_ERROR);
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
    RestartSweep(f);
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
  IgnoreResult(dev->FlashWriteDisable(), "the program's outcome decides");
  if (!ok) return EFI_DEVICE_ERROR;
  Status r = WriteStateByte(f, image, EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DATA_VALID);  // 0x0C
  if (!IsError(r)) {
    f->RewritePending = 0;
    // The area given up is erased in the writes that follow; this request
    // has spent its time on the rewrite.
    RestartSweep(f);
    f->SweepBudget = 0;
  }
  return r;
}

Status FlashConvertPointers(StoreOps* ops, uint8_t* image) {
  FlashStoreOps* f = Self(ops);
  uefi::RuntimeServices* rt = frame::gFrame.RuntimeServices;
  if (rt == nullptr || rt->ConvertPointer == nullptr) return EFI_SUCCESS;
  auto convert = [rt](uint64_t* value) {
    void* p = reinterpret_cast<void*>(*value);
    // An address the runtime cannot convert stays as it is.
    IgnoreResult(rt->ConvertPointer(0, &p), "an unconverted address stays as it is");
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
  if (m == s && (b == kAreaStateNone || PreferFirstArea(m, b, nullptr))) {
    // The verify runs once before every update: the update that follows
    // may spend one step of the spare's erase.
    f->SweepBudget = 1;
    return EFI_SUCCESS;
  }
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
  // Kept as is, nothing is ever written, so nothing can be erased either.
  if (!keepAsIs && FlashAreasShareABlock(f)) return EFI_UNSUPPORTED;
  f->RewritePending = 0;
  f->SweepPending = 0;
  f->SweepBudget = 0;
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
          IgnoreResult(FlashFinishRewrite(f, true, image), "the failed finish is the result");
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
      IgnoreResult(dev->FlashWriteDisable(), "the program's outcome decides");
      if (!ok) return EFI_DEVICE_ERROR;
    }
    if (IsError(WriteStateByte(f, image, EFI_FILE_MARKED_FOR_UPDATE))) return EFI_DEVICE_ERROR;
    r = STORE_ADOPTED;
  }
  if (headerLength != nullptr) {
    uint32_t d = AreaDataOffset(image, size);
    *headerLength = d != 0 ? d + kFileHeaderSize : 0;
  }
  // Whatever the other area holds after a start (a given-up store, a
  // rewrite cut short, a sweep cut short) is checked and erased in the
  // writes that follow; kept as is, the flash is never written.
  if (!keepAsIs && !IsError(r) && f->SweepPending == 0) RestartSweep(f);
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

bool FlashAreasShareABlock(const FlashStoreOps* f) {
  if (f->SpareArea == 0 || f->AreaSize == 0) return false;
  uint64_t a = f->ActiveArea < f->SpareArea ? f->ActiveArea : f->SpareArea;
  uint64_t b = f->ActiveArea < f->SpareArea ? f->SpareArea : f->ActiveArea;
  // The last block the lower area touches is the first the upper one does.
  return (a + f->AreaSize - 1) / kBlock >= b / kBlock;
}

}  // namespace nvram
