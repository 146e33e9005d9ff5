#include "tools/nvramctl/default_image.h"

#include <cstdlib>

#include "tests/support/store_builder.h"

namespace nvramctl {

namespace {

using store_builder::Bytes;
using store_builder::kGlobalGuid;
using store_builder::StoreImage;

// A vendor GUID of the board's own setup variables.
constexpr uefi::Guid kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// Two 64 KiB flash areas, the variable region of a small board.
constexpr size_t kAreaBytes = 0x10000;

// The defaults containers: Timeout and Setup, which the store overrides,
// and one variable each that only the defaults hold.
StoreImage Defaults(uint8_t timeout, bool manufacturing) {
  StoreImage nested(0x800);
  nested.AddVariable(u"Timeout", kGlobalGuid, {timeout, 0}, {.attributes = 0x07});
  nested.AddVariable(u"Setup", kSetupGuid, Bytes(32, 0x01), {.attributes = 0x07});
  if (manufacturing) {
    nested.AddVariable(u"MfgTestMode", kSetupGuid, {0x01}, {.attributes = 0x03});
  } else {
    nested.AddVariable(u"PlatformLang", kGlobalGuid, {'e', 'n', '-', 'U', 'S', 0}, {.attributes = 0x07});
  }
  return nested;
}

}  // namespace

std::vector<uint8_t> BuildDefaultImage() {
  // Area 0: the store as it was before the last rewrite, given up when the
  // rewrite finished. Load must pass it over for area 1.
  StoreImage old = StoreImage::FlashArea(kAreaBytes, {.state = 0x1F});
  old.AddDefaults(u"StdDefaults", Defaults(5, false));
  old.AddVariable(u"Timeout", kGlobalGuid, {9, 0}, {.attributes = 0x07});
  old.AddVariable(u"OldOption", kSetupGuid, {0xAA}, {.attributes = 0x07});

  // Area 1: the active store.
  StoreImage area = StoreImage::FlashArea(kAreaBytes);
  area.AddDefaults(u"StdDefaults", Defaults(5, false));
  area.AddDefaults(u"MfgDefaults", Defaults(0, true));

  size_t timeout = area.AddVariable(u"Timeout", kGlobalGuid, {5, 0}, {.attributes = 0x07});
  area.AddUpdate(timeout, {3, 0});
  area.AddVariable(u"BootOrder", kGlobalGuid, {0x01, 0x00, 0x00, 0x00}, {.attributes = 0x07});
  area.AddVariable(u"Lang", kGlobalGuid, {'e', 'n', 'g', 0}, {.attributes = 0x07});
  size_t setup = area.AddVariable(u"Setup", kSetupGuid, Bytes(32, 0x01), {.attributes = 0x07});
  area.AddUpdate(setup, Bytes(32, 0x02));
  size_t gone = area.AddVariable(u"OldOption", kSetupGuid, {0xAA}, {.attributes = 0x07});
  area.Delete(gone);
  area.AddVariable(u"HwErrRec0000", kGlobalGuid, Bytes(16, 0x5A), {.attributes = 0x0F});
  // A write the power cut short: recovery and the inspector must skip it.
  area.AddTorn(40);

  std::vector<uint8_t> image = old.bytes();
  image.insert(image.end(), area.bytes().begin(), area.bytes().end());
  return image;
}

std::string DefaultImagePath() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    return std::string(cache) + "/nvramctl/default.img";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::string(home) + "/.cache/nvramctl/default.img";
  }
  return "";
}

}  // namespace nvramctl
