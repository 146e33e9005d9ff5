// Flash images for the tool's Secure Boot commands: a board fresh from the
// factory, in setup mode with its setup's Secure Boot configuration, and the
// signed vectors of tests/vectors.
#pragma once

#include <string>

#include "tests/support/store_builder.h"

namespace nvramctl_test {

inline constexpr uefi::Guid kSecureBootSetupGuid = {
    0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
inline constexpr uefi::Guid kDeploymentModeNvGuid = {
    0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}};
constexpr const char* kGlobalGuidText = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* kDbGuidText = "d719b2cb-3d3a-4596-a3bc-dad00e67656f";

// Two 64 KiB areas; the active one holds "SecureBootSetup" (enabled, custom
// mode off) and "DeploymentModeNv" = 1 (setup mode), as the boot-time setup
// leaves a new board.
inline std::vector<uint8_t> SetupModeImage() {
  store_builder::StoreImage area = store_builder::StoreImage::FlashArea(0x10000);
  area.AddVariable(u"SecureBootSetup", kSecureBootSetupGuid, {1, 0, 1, 1, 4, 4, 4}, {.attributes = 0x07});
  area.AddVariable(u"DeploymentModeNv", kDeploymentModeNvGuid, {1}, {.attributes = 0x07});
  std::vector<uint8_t> part = area.bytes();
  part.resize(0x20000, 0xFF);
  return part;
}

inline std::string Vector(const std::string& file) { return "'" VECTORS_DIR "/" + file + "'"; }

}  // namespace nvramctl_test
