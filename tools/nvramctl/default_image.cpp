#include "tools/nvramctl/default_image.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "nvram/board/board_hooks.h"
#include "nvram/secure_boot/secure_boot.h"
#include "setup_map/setup_field_map.h"
#include "tests/support/store_builder.h"

namespace nvramctl {

namespace {

using store_builder::Bytes;
using store_builder::kGlobalGuid;
using store_builder::StoreImage;

// A vendor GUID of the board's own setup variables.
constexpr uefi::Guid kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

constexpr uefi::Guid kSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};

// The board setup's Secure Boot configuration (the driver's start reads it
// before it looks for the crypto service) and the persisted deployment
// state, under the firmware's own GUIDs.
using nvram::kDeploymentModeNvGuid;
using nvram::kSecureBootSetupGuid;

// Two 64 KiB flash areas, the variable region of a small board.
constexpr size_t kAreaBytes = 0x10000;

// The bytes of the structure a setup field table describes: every field
// of the table lies inside them, so setup get works on every field.
size_t SetupStructureSize(uint8_t type) {
  uint16_t count = 0;
  const setup_map::SetupFieldEntry* rows = nullptr;
  if (uefi::IsError(setup_map::GetSetupFieldMap(type, &count, &rows))) return 0;
  size_t size = 0;
  for (uint16_t i = 0; rows != nullptr && i < count; ++i) {
    size = std::max<size_t>(size, rows[i].Offset + rows[i].Size);
  }
  return size;
}

// A setup structure of zeros with one named field set, as a board's
// setup page leaves it.
Bytes SetupValue(uint8_t type, const char* field, uint8_t value) {
  Bytes bytes(SetupStructureSize(type), 0x00);
  uint16_t count = 0;
  const setup_map::SetupFieldEntry* rows = nullptr;
  if (uefi::IsError(setup_map::GetSetupFieldMap(type, &count, &rows))) return bytes;
  for (uint16_t i = 0; rows != nullptr && i < count; ++i) {
    if (std::string(rows[i].Name) == field && rows[i].Offset < bytes.size()) bytes[rows[i].Offset] = value;
  }
  return bytes;
}

// The defaults containers: Timeout and Setup, which the store overrides,
// and one variable each that only the defaults hold.
StoreImage Defaults(uint8_t timeout, bool manufacturing) {
  Bytes setup = SetupValue(setup_map::SETUP_MAP_SETUP, "FastBoot", 0);
  // Room for the setup structure, the small variables and the GUID table.
  StoreImage nested((setup.size() + 0x4FF) & ~size_t{0xFF});
  nested.AddVariable(u"Timeout", kGlobalGuid, {timeout, 0}, {.attributes = 0x07});
  nested.AddVariable(u"Setup", kSetupGuid, setup, {.attributes = 0x07});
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
  // Setup as the board's defaults left it, then with FastBoot switched on.
  size_t setup = area.AddVariable(u"Setup", kSetupGuid, SetupValue(setup_map::SETUP_MAP_SETUP, "FastBoot", 0),
                                  {.attributes = 0x07});
  area.AddUpdate(setup, SetupValue(setup_map::SETUP_MAP_SETUP, "FastBoot", 1));
  area.AddVariable(u"SaSetup", kSaSetupGuid, SetupValue(setup_map::SETUP_MAP_SA_SETUP, "", 0),
                   {.attributes = 0x07});
  size_t gone = area.AddVariable(u"OldOption", kSetupGuid, {0xAA}, {.attributes = 0x07});
  area.Delete(gone);
  area.AddVariable(u"HwErrRec0000", kGlobalGuid, Bytes(16, 0x5A), {.attributes = 0x0F});
  // Secure Boot enabled (byte 0); byte 1 is 0, so key variables change only
  // with signatures (1 would select the custom mode); the rest as the
  // boot-time setup keeps them.
  area.AddVariable(u"SecureBootSetup", kSecureBootSetupGuid, {1, 0, 1, 1, 4, 4, 4}, {.attributes = 0x07});
  // A board as it leaves the factory: setup mode, no platform key yet, so
  // enroll takes the owner's keys and the PK ends setup mode.
  area.AddVariable(u"DeploymentModeNv", kDeploymentModeNvGuid, {1}, {.attributes = 0x07});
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
