// Data placed in a .tls section: per-thread storage that nothing sets up.
#include <stdint.h>

void* volatile gSelf = const_cast<void**>(&gSelf);
__attribute__((section(".tls"))) volatile uint64_t gPerThread = 7;

extern "C" uint64_t __attribute__((ms_abi)) _ModuleEntryPoint(void*, void*) {
  return gPerThread;
}
