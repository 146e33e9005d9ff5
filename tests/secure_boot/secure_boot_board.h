// The Secure Boot board: nvram_smm booted through its entry point on a
// machine with a two-area flash (the start-up board), the crypto service and
// the settings provider installed at every power-on, and a stand-in for the
// boot-time Secure Boot driver that creates the volatile mode variables
// through the variable service after each start, as that driver does. Key
// payloads come from tests/vectors.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvram/board/board_hooks.h"
#include "nvram/board/setting_overrides.h"
#include "nvram/secure_boot/secure_boot.h"
#include "nvram/security/auth.h"
#include "platform/boot/boot_secure_boot.h"
#include "platform/crypto/crypto_service.h"
#include "platform/settings/settings_provider.h"
#include "tests/startup/startup_board.h"
#include "tests/vectors/vectors.h"

namespace sb_test {

using Bytes = std::vector<uint8_t>;
using platform::Machine;
using uefi::Guid;
using uefi::Status;
using namespace uefi;

inline constexpr Guid kGlobal = uefi::kGlobalVariableGuid;
inline constexpr Guid kDb = nvram::kImageSecurityDatabaseGuid;
constexpr uint32_t kAuth = 0x27;
constexpr uint32_t kAuthAppend = 0x67;
constexpr uint32_t kBs = 0x02;
constexpr uint32_t kBsRt = 0x06;
constexpr uint32_t kNvBs = 0x03;
constexpr uint32_t kNvBsRt = 0x07;

// Where the platform's Secure Boot configuration starts: enabled, custom
// mode not selected, the rest as the boot-time setup keeps it.
inline const Bytes kSetupDefault = {1, 0, 1, 1, 4, 4, 4};

struct SecureBootOptions {
  bool crypto = true;
  bool setupVariable = true;  // the factory boot creates "SecureBootSetup"
  uint8_t factoryState = nvram::DEPLOYMENT_SETUP;
};

class SecureBootBoard {
 public:
  using Options = SecureBootOptions;

  explicit SecureBootBoard(const Options& o = Options{}) : options_(o), board_(startup_board::Description{}) {
    board_.machine().AddPowerOnHook([this](Machine& m) { PowerOn(m); });
    PowerOn(board_.machine());
  }

  // First start on an erased flash: the boot-time side creates the
  // configuration (unguarded: the board's CMOS signal is set for this boot)
  // and the deployment state; then the regular boot.
  void Factory() {
    ASSERT_EQ(board_.Boot(), EFI_SUCCESS);
    machine().cmos().set_byte(nvram::kSecureBootSetupCmosRegister, nvram::kSecureBootSetupCmosUnguarded);
    if (options_.setupVariable) {
      ASSERT_EQ(Set(u"SecureBootSetup", nvram::kSecureBootSetupGuid, kNvBsRt, kSetupDefault), EFI_SUCCESS);
    }
    machine().cmos().set_byte(nvram::kSecureBootSetupCmosRegister, 0);
    ASSERT_EQ(Set(u"DeploymentModeNv", nvram::kDeploymentModeNvGuid, kNvBsRt, {options_.factoryState}), EFI_SUCCESS);
    Reboot();
  }

  // Power cycle and start, then the boot-time mode variables.
  void Reboot() {
    board_.Reboot();
    ASSERT_EQ(board_.Boot(), EFI_SUCCESS);
    CreateModeVariables();
  }

  // What the boot-time Secure Boot driver does each boot: derive the
  // volatile mode variables from the stored state.
  void CreateModeVariables() { platform::CreateBootTimeModeVariables(machine().smm_runtime_services()); }

  Status Set(const std::u16string& name, const Guid& guid, uint32_t attributes, const Bytes& data) {
    return board_.Set(name, guid, attributes, data);
  }
  std::optional<Bytes> Get(const std::u16string& name, const Guid& guid, uint32_t* attributes = nullptr,
                           Status* status = nullptr) {
    return board_.Get(name, guid, attributes, status);
  }
  // Writes a payload made by make_vectors.sh.
  Status SetAuth(const std::u16string& name, const Guid& guid, const std::string& file, uint32_t attributes = kAuth) {
    Bytes bytes = vectors::Read(file);
    if (bytes.empty()) {
      ADD_FAILURE() << "missing vector " << file;
      return EFI_NOT_FOUND;
    }
    return Set(name, guid, attributes, bytes);
  }

  // Opens or closes the custom mode's two conditions: "SystemAccess"
  // (volatile, BS, 0) and byte 1 of "SecureBootSetup".
  void OpenSystemAccess() { ASSERT_EQ(Set(u"SystemAccess", nvram::kSystemAccessGuid, kBs, {0}), EFI_SUCCESS); }
  void SelectCustomMode(uint8_t on) {
    std::optional<Bytes> setup = Get(u"SecureBootSetup", nvram::kSecureBootSetupGuid);
    ASSERT_TRUE(setup.has_value());
    (*setup)[1] = on;
    ASSERT_EQ(Set(u"SecureBootSetup", nvram::kSecureBootSetupGuid, kNvBsRt, *setup), EFI_SUCCESS);
  }

  Machine& machine() { return board_.machine(); }
  platform::NorFlash& flash() { return board_.flash(); }
  startup_board::Board& board() { return board_; }
  platform::SettingsProvider& settings() { return settings_; }
  platform::CryptoService& crypto() { return crypto_; }
  // Leaves the provider out of the next power-ons (and removes it now).
  void RemoveSettings() {
    settings_installed_ = false;
    (void)settings_.Remove(machine());
  }

 private:
  void PowerOn(Machine& m) {
    if (options_.crypto) {
      uefi::Handle handle = nullptr;
      (void)platform::InstallCryptoService(m.smst(), &crypto_, &handle);
    }
    if (settings_installed_) (void)settings_.Install(m);
  }

  Options options_;
  platform::CryptoService crypto_;
  platform::SettingsProvider settings_;
  bool settings_installed_ = true;
  startup_board::Board board_;
};

}  // namespace sb_test
