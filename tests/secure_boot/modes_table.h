// The mode variables as one comparable row, for step-by-step tables.
#pragma once

#include <ostream>

#include "nvram/secure_boot/secure_boot.h"

namespace sb_test {

// -1: absent. Pk 0/1. State: the driver's DeploymentState.
struct Modes {
  int SetupMode, SecureBoot, AuditMode, DeployedMode, VendorKeys, DeploymentModeNv, VendorKeysNv, Pk, State;
  bool operator==(const Modes&) const = default;
};

inline std::ostream& operator<<(std::ostream& o, const Modes& m) {
  return o << "{SetupMode " << m.SetupMode << ", SecureBoot " << m.SecureBoot << ", AuditMode " << m.AuditMode
           << ", DeployedMode " << m.DeployedMode << ", VendorKeys " << m.VendorKeys << ", DeploymentModeNv "
           << m.DeploymentModeNv << ", VendorKeysNv " << m.VendorKeysNv << ", PK " << m.Pk << ", state " << m.State
           << "}";
}

// Through the same reader the tool's reports use.
inline Modes ReadModes() {
  nvram::SecureBootModes r{};
  nvram::ReadSecureBootModes(&r);
  return {r.SetupMode, r.SecureBoot, r.AuditMode, r.DeployedMode, r.VendorKeys, r.DeploymentModeNv,
          r.VendorKeysNv, r.PkEnrolled ? 1 : 0, static_cast<int>(r.DeploymentState)};
}

}  // namespace sb_test
