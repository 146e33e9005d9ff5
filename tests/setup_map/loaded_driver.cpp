// The shipping image, loaded from its .efi file for every boot, as the SMM
// core loads it once per platform start. Its function and its frame are
// found through the linker's map beside the image (the image itself carries
// no symbols). The frame is the image's own copy: FrameState holds only
// pointers and fixed-width integers, so its layout is the same in the
// image's LLP64 build and in this program.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/pe/pe_loader.h"
#include "tests/setup_map/driver_fixture.h"

namespace setup_map_test {
namespace {

std::unique_ptr<platform::pe::LoadedImage> gImage;

uint64_t Symbol(const char* name) {
  uint64_t rva = 0;
  if (!platform::pe::FindMapSymbol(SETUP_MAP_IMAGE_MAP, name, &rva)) {
    std::fprintf(stderr, "%s: no single symbol %s\n", SETUP_MAP_IMAGE_MAP, name);
    std::abort();
  }
  return rva;
}

}  // namespace

DriverUnderTest ResetDriver() {
  gImage.reset();
  std::string error;
  gImage = platform::pe::LoadedImage::LoadFile(SETUP_MAP_IMAGE, &error);
  if (gImage == nullptr) {
    std::fprintf(stderr, "%s refused: %s\n", SETUP_MAP_IMAGE, error.c_str());
    std::abort();
  }
  return {gImage->entry(),
          reinterpret_cast<setup_map::GetSetupFieldMapFn>(gImage->At(Symbol("setup_map::GetSetupFieldMap"))),
          static_cast<const setup_map::frame::FrameState*>(gImage->At(Symbol("setup_map::frame::gFrame")))};
}

}  // namespace setup_map_test
