// The Secure Boot mode variables of the booted driver as enroll and explain
// report them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "nvram/secure_boot/secure_boot.h"
#include "tools/nvramctl/firmware_session.h"
#include "tools/nvramctl/served.h"

namespace nvramctl {

// Read without hooks through the firmware linked into the tool, with the
// driver's own deployment state and custom-mode answer (explain, which
// never runs a loaded image).
inline nvram::SecureBootModes ReadModes() {
  nvram::SecureBootModes modes{};
  nvram::ReadSecureBootModes(&modes);
  return modes;
}

// As the booted driver serves them through GetVariable on the session's
// path, so a --driver image reports its own state rather than the linked-in
// code's. The deployment state is the stored one (a missing
// "DeploymentModeNv" starts the driver in user mode, a missing
// "VendorKeysNv" with vendor keys); custom mode is not served and reads off.
inline nvram::SecureBootModes ReadServedModes(FirmwareSession& session, Via via) {
  auto one_byte = [&](const char16_t* name, const uefi::Guid& guid) -> int16_t {
    VariableRecord v = ServedValue(session, via, name, guid);
    return v.status == uefi::EFI_SUCCESS && v.data.size() == 1 ? v.data[0] : -1;
  };
  nvram::SecureBootModes m{};
  m.SetupMode = one_byte(u"SetupMode", uefi::kGlobalVariableGuid);
  m.SecureBoot = one_byte(u"SecureBoot", uefi::kGlobalVariableGuid);
  m.AuditMode = one_byte(u"AuditMode", uefi::kGlobalVariableGuid);
  m.DeployedMode = one_byte(u"DeployedMode", uefi::kGlobalVariableGuid);
  m.VendorKeys = one_byte(u"VendorKeys", uefi::kGlobalVariableGuid);
  m.DeploymentModeNv = one_byte(u"DeploymentModeNv", nvram::kDeploymentModeNvGuid);
  m.VendorKeysNv = one_byte(u"VendorKeysNv", nvram::kVendorKeysNvGuid);
  const VariableRecord pk = ServedValue(session, via, u"PK", uefi::kGlobalVariableGuid);
  m.PkEnrolled = pk.status == uefi::EFI_SUCCESS && !pk.data.empty();
  m.DeploymentState = m.DeploymentModeNv >= 0 ? static_cast<uint32_t>(m.DeploymentModeNv) : nvram::DEPLOYMENT_USER;
  m.VendorKeysState = m.VendorKeysNv >= 0 ? static_cast<uint8_t>(m.VendorKeysNv) : 1;
  m.CustomMode = false;
  return m;
}

// The deployment state's name: user, setup, audit, deployed.
inline std::string DeploymentName(uint32_t state) {
  switch (state) {
    case nvram::DEPLOYMENT_USER: return "user";
    case nvram::DEPLOYMENT_SETUP: return "setup";
    case nvram::DEPLOYMENT_AUDIT: return "audit";
    case nvram::DEPLOYMENT_DEPLOYED: return "deployed";
  }
  return "unknown (" + std::to_string(state) + ")";
}

// One-byte mode variables: their value, or null / "-" when absent.
inline nlohmann::ordered_json ModeValueJson(int16_t value) {
  return value < 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(value);
}

inline nlohmann::ordered_json ModesJson(const nvram::SecureBootModes& m) {
  return {{"SetupMode", ModeValueJson(m.SetupMode)},
          {"SecureBoot", ModeValueJson(m.SecureBoot)},
          {"AuditMode", ModeValueJson(m.AuditMode)},
          {"DeployedMode", ModeValueJson(m.DeployedMode)},
          {"VendorKeys", ModeValueJson(m.VendorKeys)},
          {"mode", DeploymentName(m.DeploymentState)},
          {"pk_enrolled", m.PkEnrolled},
          {"custom_mode", m.CustomMode}};
}

inline std::string ModesText(const nvram::SecureBootModes& m) {
  auto value = [](int16_t v) { return v < 0 ? std::string("-") : std::to_string(v); };
  return "SetupMode " + value(m.SetupMode) + ", SecureBoot " + value(m.SecureBoot) + ", AuditMode " +
         value(m.AuditMode) + ", DeployedMode " + value(m.DeployedMode) + ", VendorKeys " + value(m.VendorKeys) +
         " (" + DeploymentName(m.DeploymentState) + " mode, " + (m.PkEnrolled ? "PK enrolled" : "no PK") +
         (m.CustomMode ? ", custom mode" : "") + ")";
}

}  // namespace nvramctl
