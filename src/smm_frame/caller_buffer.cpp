// The caller-buffer trust boundary (see caller_buffer.h).
#include "smm_frame/caller_buffer.h"

#include "smm_frame/frame.h"

namespace SMM_FRAME_NS {
namespace frame {

namespace {

#if defined(SMM_FRAME_CALLER_TRACE)
CallerReadHook gReadHook = nullptr;
void* gReadHookContext = nullptr;
CallerReadCounts gReads = {0, 0};
#endif

// Every read of caller memory ends here.
void ReadCaller(uint64_t address, uint64_t bytes, void* to) {
  // The copy finishes before the hook runs, so a buffer change made by the hook is seen only by
  // later reads.
  uefi::CopyMem(to, reinterpret_cast<const void*>(address), bytes);
#if defined(SMM_FRAME_CALLER_TRACE)
  gReads.Reads += 1;
  gReads.Bytes += bytes;
  if (gReadHook != nullptr) gReadHook(gReadHookContext, address, bytes);
#endif
}

}  // namespace

bool RangeOverlapsSmram(uint64_t start, uint64_t size) {
  if (size == 0) return IsInSmram(start);
  // The last byte is inclusive, so a range ending exactly at the top of the address space does not
  // count as wrapped. Size 0 has to be handled first, because size - 1 would underflow.
  uint64_t last = start + (size - 1);
  if (last < start) return true;
  for (uint64_t i = 0; i < gFrame.SmramMapCount; ++i) {
    const uefi::SmramDescriptor& d = gFrame.SmramMap[i];
    // An empty region must be skipped: its size - 1 underflows, and the clamp below would stretch
    // it to the top of the address space.
    if (d.PhysicalSize == 0) continue;
    uint64_t region_last = d.CpuStart + (d.PhysicalSize - 1);
    if (region_last < d.CpuStart) region_last = ~uint64_t{0};
    if (start <= region_last && d.CpuStart <= last) return true;
  }
  return false;
}

CallerBuffer CallerBuffer::Take(void* buffer, const uint64_t* size_cell) {
  if (buffer == nullptr || size_cell == nullptr) return CallerBuffer();
  uint64_t size = 0;
  // Length keeps this one snapshot, so later changes to the size cell cannot move the bounds that
  // Inside enforces.
  ReadCaller(reinterpret_cast<uint64_t>(size_cell), sizeof(size), &size);
  return CallerBuffer(reinterpret_cast<uint64_t>(buffer), size);
}

bool CallerBuffer::PassesChecks(const uefi::BufferCheckService* check) const {
  if (!Usable() || check == nullptr || check->CheckBuffer == nullptr) return false;
  if (uefi::IsError(check->CheckBuffer(reinterpret_cast<const void*>(Base), Length))) return false;
  return !RangeOverlapsSmram(Base, Length);
}

CallerBuffer CallerBuffer::AlignedTo(uint64_t alignment) const {
  if (!Usable()) return CallerBuffer();
  // The outer mask turns a full step into 0 for an aligned Base. With alignment 8, Base 0x1003
  // skips 5 bytes and Base 0x1008 skips none.
  uint64_t skip = (alignment - (Base & (alignment - 1))) & (alignment - 1);
  if (skip >= Length) return CallerBuffer();
  return CallerBuffer(Base + skip, Length - skip);
}

bool CallerBuffer::Inside(uint64_t offset, uint64_t bytes) const {
  // Testing offset first keeps the subtraction from underflowing, and offset + bytes is never
  // formed, so it cannot wrap. With Length 0x20 and offset 0x18, 8 bytes fit and 9 do not.
  return Usable() && offset <= Length && bytes <= Length - offset;
}

bool CallerBuffer::CopyIn(uint64_t offset, uint64_t bytes, void* to) const {
  if (!Inside(offset, bytes) || to == nullptr) return false;
  if (bytes != 0) ReadCaller(Base + offset, bytes, to);
  return true;
}

void* CallerBuffer::CopyInToPool(uint64_t offset, uint64_t bytes) const {
  if (!Inside(offset, bytes)) return nullptr;
  // An empty range still gets a block, so null always means failure.
  void* block = AllocatePool(bytes != 0 ? bytes : 1);
  if (block == nullptr) return nullptr;
  if (bytes != 0) ReadCaller(Base + offset, bytes, block);
  return block;
}

bool CallerBuffer::Write(uint64_t offset, const void* from, uint64_t bytes) const {
  if (!Inside(offset, bytes) || (from == nullptr && bytes != 0)) return false;
  if (bytes != 0) uefi::CopyMem(reinterpret_cast<void*>(Base + offset), from, bytes);
  return true;
}

#if defined(SMM_FRAME_CALLER_TRACE)
void SetCallerReadHook(CallerReadHook hook, void* context) {
  gReadHook = hook;
  gReadHookContext = context;
}
CallerReadCounts CallerReads() { return gReads; }
void ResetCallerReads() { gReads = {0, 0}; }
#endif

}  // namespace frame
}  // namespace SMM_FRAME_NS
