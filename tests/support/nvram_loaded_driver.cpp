// The shipping nvram_smm image, mapped afresh from its .efi file for every
// case, and put back to its load state in place on each power cycle. Its
// functions and globals are found through the linker's maps beside the
// image (the image itself carries no symbols); each global handed out is
// checked to have the size this program gives its type, since the image is
// an LLP64 build.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "nvram/startup/startup_internal.h"
#include "platform/pe/pe_loader.h"
#include "tests/support/nvram_driver.h"

namespace nvram_test {
namespace {

std::unique_ptr<platform::pe::LoadedImage> gImage;

[[noreturn]] void Refuse(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", NVRAM_SMM_IMAGE, what.c_str());
  std::abort();
}

uint64_t FunctionRva(const char* name) {
  uint64_t rva = 0;
  if (!platform::pe::FindMapSymbol(NVRAM_SMM_IMAGE_MAP, name, &rva)) Refuse(std::string("no single symbol ") + name);
  return rva;
}

// A global of the image whose layout is the same in both builds.
template <typename T>
uint64_t GlobalRva(const char* name) {
  uint64_t rva = 0, size = 0;
  if (!platform::pe::FindLldmapDataSymbol(NVRAM_SMM_IMAGE_LLDMAP, name, &rva, &size)) {
    Refuse(std::string("no single data symbol ") + name);
  }
  if (size != sizeof(T)) {
    Refuse(std::string(name) + " has " + std::to_string(size) + " bytes in the image, " + std::to_string(sizeof(T)) +
           " here: its layout differs");
  }
  return rva;
}

// The maps are read once per program; every load maps the same file.
struct Rvas {
  uint64_t store = GlobalRva<nvram::StoreLayerState>("nvram::gStore");
  uint64_t flash = GlobalRva<nvram::FlashLayerState>("nvram::gFlash");
  uint64_t flags = GlobalRva<nvram::DriverFlags>("nvram::gDriverFlags");
  uint64_t policy = GlobalRva<nvram::PolicyEngineState>("nvram::gPolicyEngine");
  uint64_t interfaces = GlobalRva<nvram::InterfacesState>("nvram::gInterfaces");
  uint64_t frame = GlobalRva<nvram::frame::FrameState>("nvram::frame::gFrame");
  uint64_t startup = GlobalRva<nvram::StartupState>("nvram::gStartup");
  uint64_t switch_nv_area = FunctionRva("nvram::SwitchNvArea");
  uint64_t smm_variable_set_variable = FunctionRva("nvram::SmmVariableSetVariable");
};

template <typename T>
T* At(uint64_t rva) {
  void* at = gImage->At(rva);
  if (at == nullptr) Refuse("a symbol lies outside the image");
  return static_cast<T*>(at);
}

}  // namespace

DriverUnderTest ResetDriver() {
  static const Rvas rvas;
  gImage.reset();
  std::string error;
  gImage = platform::pe::LoadedImage::LoadFile(NVRAM_SMM_IMAGE, &error);
  if (gImage == nullptr) Refuse("refused: " + error);
  platform::pe::LoadedImage* image = gImage.get();
  return {gImage->entry(),
          [image] { image->RestoreWritableSections(); },
          At<nvram::StoreLayerState>(rvas.store),
          At<nvram::FlashLayerState>(rvas.flash),
          At<nvram::DriverFlags>(rvas.flags),
          At<nvram::PolicyEngineState>(rvas.policy),
          At<nvram::InterfacesState>(rvas.interfaces),
          At<nvram::frame::FrameState>(rvas.frame),
          &At<nvram::StartupState>(rvas.startup)->Region,
          At<const void>(rvas.switch_nv_area),
          At<const void>(rvas.smm_variable_set_variable)};
}

bool DriverIsLoaded() { return true; }

}  // namespace nvram_test
