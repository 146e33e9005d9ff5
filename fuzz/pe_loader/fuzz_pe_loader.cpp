// The PE32+ loader on arbitrary bytes: it must refuse or load, never read
// or write outside the file or the mapping. A loaded image is walked (every
// mapped byte of every readable section is read) but never started.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <sys/mman.h>

#include "platform/pe/pe_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto image = platform::pe::LoadedImage::Load(std::span<const uint8_t>(data, size), &error);
  if (image == nullptr) return 0;
  volatile uint8_t sink = 0;
  for (const auto& s : image->sections()) {
    if ((s.protection & PROT_READ) == 0) continue;
    const uint8_t* p = static_cast<const uint8_t*>(image->At(s.rva));
    for (uint32_t i = 0; i < s.size; ++i) sink = sink ^ p[i];
  }
  if (image->entry_rva() >= image->size()) __builtin_trap();
  return 0;
}
