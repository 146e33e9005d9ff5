// The smallest well-formed driver image: an entry point and one absolute
// address, so the image carries a base relocation. Each bad probe differs
// from it by one defect.
#include <stdint.h>

void* volatile gSelf = const_cast<void**>(&gSelf);

extern "C" uint64_t __attribute__((ms_abi)) _ModuleEntryPoint(void*, void*) {
  return reinterpret_cast<uint64_t>(gSelf);
}
