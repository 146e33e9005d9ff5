// The memory primitives of the firmware images. The compiler emits calls to
// these for struct copies and for uefi::CopyMem and its kin; only the image
// links this file. Host programs take the C library's functions instead, so
// the sanitizers watch every copy there.
//
// String instructions keep to the general registers: SMM code must not touch
// the SSE state of the interrupted processor. With fast string support they
// are also the quickest plain copy on current x86 cores.
//
// FWLIB_MEM_NAME lets a host test build this file under other names and
// compare it with the C library's functions.
#include <stddef.h>
#include <stdint.h>

#ifndef FWLIB_MEM_NAME
#define FWLIB_MEM_NAME(name) name
#endif

extern "C" {

void* FWLIB_MEM_NAME(memcpy)(void* dst, const void* src, size_t n);
void* FWLIB_MEM_NAME(memmove)(void* dst, const void* src, size_t n);
void* FWLIB_MEM_NAME(memset)(void* dst, int value, size_t n);
int FWLIB_MEM_NAME(memcmp)(const void* a, const void* b, size_t n);

// Returns dst. The ranges must not overlap.
void* FWLIB_MEM_NAME(memcpy)(void* dst, const void* src, size_t n) {
  void* d = dst;
  asm volatile("rep movsb" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
  return dst;
}

// Returns dst. Copies forward unless dst starts inside [src, src + n), where
// a forward copy would overwrite bytes before they are read; then backward
// with the direction flag, which the ABI wants clear again on return.
void* FWLIB_MEM_NAME(memmove)(void* dst, const void* src, size_t n) {
  uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  uintptr_t s = reinterpret_cast<uintptr_t>(src);
  if (d - s >= n) return FWLIB_MEM_NAME(memcpy)(dst, src, n);
  void* d_last = reinterpret_cast<void*>(d + n - 1);
  const void* s_last = reinterpret_cast<const void*>(s + n - 1);
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(d_last), "+S"(s_last), "+c"(n) : : "memory", "cc");
  return dst;
}

// Returns dst; every byte takes the low eight bits of value.
void* FWLIB_MEM_NAME(memset)(void* dst, int value, size_t n) {
  void* d = dst;
  asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(value) : "memory");
  return dst;
}

// Negative, zero or positive as the first differing byte, taken unsigned,
// is smaller, absent or larger in a.
int FWLIB_MEM_NAME(memcmp)(const void* a, const void* b, size_t n) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i) {
    if (pa[i] != pb[i]) return pa[i] < pb[i] ? -1 : 1;
  }
  return 0;
}

}  // extern "C"
