// The Secure Boot mode variables of the booted driver as enroll and explain
// report them: read without hooks through the firmware's own reader.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "nvram/secure_boot/secure_boot.h"

namespace nvramctl {

inline nvram::SecureBootModes ReadModes() {
  nvram::SecureBootModes modes{};
  nvram::ReadSecureBootModes(&modes);
  return modes;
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
