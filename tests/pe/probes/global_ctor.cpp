// A global whose constructor must run before the entry point: the compiler
// lists it in a .CRT section that no SMM core runs.
#include <stdint.h>

volatile uint64_t gSource = 3;
struct Counter {
  Counter() : start(gSource) {}
  uint64_t start;
};
Counter gCounter;
void* volatile gSelf = const_cast<void**>(&gSelf);

extern "C" uint64_t __attribute__((ms_abi)) _ModuleEntryPoint(void*, void*) {
  return gCounter.start;
}
