// The memory-backed store operations: the image is the only copy, so a
// write is a copy and an erase a fill.
#include "nvram/store/area.h"
#include "nvram/store/driver_flags.h"
#include "nvram/store/var_store.h"
#include "smm_frame/frame.h"
#include "uefi/protocols.h"

namespace nvram {

namespace {

bool MemBeginWrite(StoreOps*, uint8_t*, uint64_t) { return true; }
bool MemEndWrite(StoreOps*, uint8_t*, uint64_t) { return true; }

bool MemErase(StoreOps*, uint8_t* address, uint64_t length) {
  if (length != 0) uefi::SetMem(address, length, 0xFF);
  return true;
}

bool MemWrite(StoreOps*, uint8_t* address, uint64_t length, const void* source) {
  if (length != 0 && source != address) uefi::CopyMem(address, source, length);
  return true;
}

// Erases the image except an area header (volume header plus the 24-byte
// file header), which a memory copy of a flash store keeps. Every step goes
// through the table so a wrapping variant sees it.
Status MemPrepareRewrite(StoreOps* ops, uint8_t* image, uint64_t size) {
  if (!gDriverFlags.AtRuntime) {
    uefi::IgnoreResult(frame::ReportStatusCode(uefi::EFI_PROGRESS_CODE, kStoreRewriteProgressCode),
                       "a status code that cannot be reported changes nothing");
  }
  uint32_t d = AreaDataOffset(image, size);
  uint64_t keep = d != 0 ? static_cast<uint64_t>(d) + kFileHeaderSize : 0;
  if (keep > size) keep = size;
  if (!ops->BeginWrite(ops, image, size)) {
    uefi::IgnoreResult(ops->EndWrite(ops, image, size), "the begin failed already");
    return uefi::EFI_DEVICE_ERROR;
  }
  bool ok = ops->Erase(ops, image + keep, size - keep);
  uefi::IgnoreResult(ops->EndWrite(ops, image, size), "the erase's outcome decides");
  return ok ? uefi::EFI_SUCCESS : uefi::EFI_DEVICE_ERROR;
}

Status MemFinishRewrite(StoreOps*, bool, uint8_t*) { return uefi::EFI_SUCCESS; }
Status MemConvertPointers(StoreOps*, uint8_t*) { return uefi::EFI_SUCCESS; }
Status MemVerify(StoreOps*, uint8_t*) { return uefi::EFI_SUCCESS; }
Status MemLoad(StoreOps*, uint8_t*, uint64_t, bool, uint32_t*) { return uefi::EFI_SUCCESS; }

}  // namespace

StoreOps gMemoryStoreOps = {MemBeginWrite,  MemEndWrite,        MemErase,  MemWrite, MemPrepareRewrite,
                            MemFinishRewrite, MemConvertPointers, MemVerify, MemLoad};

void InitMemoryStoreOps(StoreOps* ops) {
  if (ops != nullptr) *ops = gMemoryStoreOps;
}

}  // namespace nvram
