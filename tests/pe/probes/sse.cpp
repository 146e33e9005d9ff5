// Floating-point arithmetic compiled without -mgeneral-regs-only: the
// compiler uses the SSE registers of the interrupted processor.
#include <stdint.h>

void* volatile gSelf = const_cast<void**>(&gSelf);
volatile double gScale = 1.5;
// The marker the compiler's floating-point code refers to, so that the
// image links and the check, not the linker, has to notice.
extern "C" int _fltused = 0;

extern "C" uint64_t __attribute__((ms_abi)) _ModuleEntryPoint(void* handle, void*) {
  return static_cast<uint64_t>(gScale * static_cast<double>(reinterpret_cast<uint64_t>(handle)));
}
