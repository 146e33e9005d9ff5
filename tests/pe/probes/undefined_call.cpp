// A call to a function no object of the image defines: the link must stop.
#include <stdint.h>

extern "C" uint64_t NotInTheImage(void* handle);

extern "C" uint64_t __attribute__((ms_abi)) _ModuleEntryPoint(void* handle, void*) {
  return NotInTheImage(handle);
}
