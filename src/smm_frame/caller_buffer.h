// The trust boundary for memory a caller outside SMM hands over with an SMI
// (communication buffers, 'VCPC' messages). That memory may change at any
// moment, also while a handler runs, so this type is the only code that
// touches it: the size cell is read once when the buffer is taken, every
// other access is a single copy of a byte range into SMRAM (a local record or
// a fresh pool block), and results go out through write-only accessors.
// Handlers validate and use only what they copied.
#pragma once

#include "uefi/protocols.h"
#include "uefi/status.h"

#ifndef SMM_FRAME_NS
#error "SMM_FRAME_NS must name the driver namespace this frame is built into"
#endif

// The host build lets tests watch every read of caller memory (and change the
// buffer between two reads); the firmware images carry no such hook.
#if !defined(_MSC_VER)
#define SMM_FRAME_CALLER_TRACE 1
#endif

namespace SMM_FRAME_NS {
namespace frame {

// The one place where caller-supplied sizes are added. FALSE when the sum
// does not fit 64 bits (a NameSize or DataSize near 2^64 never wraps into a
// plausible length); *sum is then left untouched.
[[nodiscard]] inline bool SumSizes(uint64_t* sum, uint64_t a, uint64_t b, uint64_t c = 0) {
  uint64_t ab = a + b;
  if (ab < a) return false;
  uint64_t abc = ab + c;
  if (abc < ab) return false;
  *sum = abc;
  return true;
}

// TRUE when [start, start + size) overlaps an SMRAM range of the map the
// driver copied at start-up; a range that wraps the address space counts as
// overlapping. Size 0 tests the address alone.
bool RangeOverlapsSmram(uint64_t start, uint64_t size);

class CallerBuffer {
 public:
  CallerBuffer() = default;

  // Takes the buffer: reads *size_cell once (a null buffer or size cell
  // gives an empty, unusable buffer).
  static CallerBuffer Take(void* buffer, const uint64_t* size_cell);

  // The platform's buffer check, then the driver's own: the range must not
  // wrap and must lie wholly outside SMRAM, so a weak platform check cannot
  // hand SMRAM to a caller. FALSE (use nothing) when the check service is
  // absent or refuses, or the range touches SMRAM.
  [[nodiscard]] bool PassesChecks(const uefi::BufferCheckService* check) const;

  // The same buffer moved up to the next multiple of `alignment` (a power of
  // two) and shortened by the bytes skipped; empty when nothing is left.
  CallerBuffer AlignedTo(uint64_t alignment) const;

  bool Usable() const { return Base != 0; }
  uint64_t Size() const { return Length; }
  uint64_t Address() const { return Base; }

  // One read: copies bytes [offset, offset + bytes) into `to` (SMRAM).
  // FALSE, nothing read, when the range does not lie inside the buffer.
  [[nodiscard]] bool CopyIn(uint64_t offset, uint64_t bytes, void* to) const;
  // One read into a fresh SMRAM pool block (size bytes, at least 1 byte
  // allocated); null when the range is outside the buffer or the pool is
  // exhausted. The caller frees it with FreePool.
  void* CopyInToPool(uint64_t offset, uint64_t bytes) const;

  // Write-only accessors: FALSE, nothing written, outside the buffer.
  bool Write(uint64_t offset, const void* from, uint64_t bytes) const;
  template <typename T>
  bool WriteValue(uint64_t offset, const T& value) const {
    return Write(offset, &value, sizeof(T));
  }

 private:
  CallerBuffer(uint64_t base, uint64_t size) : Base(base), Length(size) {}
  [[nodiscard]] bool Inside(uint64_t offset, uint64_t bytes) const;

  uint64_t Base = 0;
  uint64_t Length = 0;
};

#if defined(SMM_FRAME_CALLER_TRACE)
// Called after every read of caller memory made through CallerBuffer (the
// size cell included), with the address and byte count read. Tests count
// reads with it and change the buffer between two reads. Null: no trace.
using CallerReadHook = void (*)(void* context, uint64_t address, uint64_t bytes);
void SetCallerReadHook(CallerReadHook hook, void* context);
// Reads and bytes read since the last reset (kept also without a hook).
struct CallerReadCounts {
  uint64_t Reads;
  uint64_t Bytes;
};
CallerReadCounts CallerReads();
void ResetCallerReads();
#endif

}  // namespace frame
}  // namespace SMM_FRAME_NS
