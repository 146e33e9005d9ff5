// A call into a DLL, resolved by an import library: the image gets an import
// table, which no SMM core resolves.
#include <stdint.h>

void* volatile gSelf = const_cast<void**>(&gSelf);
extern "C" __declspec(dllimport) uint64_t ForeignCall(void* handle);

extern "C" uint64_t __attribute__((ms_abi)) _ModuleEntryPoint(void* handle, void*) {
  return ForeignCall(handle);
}
