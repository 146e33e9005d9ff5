/*
 * Reads the stored Secure Boot settings through the runtime services, reduces them to five
 * one-byte mode values, and offers each to SetVariable. Settings that cannot be read fall back to
 * defaults, and refused writes are ignored.
 */
#include "platform/boot/boot_secure_boot.h"

#include <cstdint>
#include <vector>

#include "nvram/board/board_hooks.h"
#include "nvram/secure_boot/secure_boot.h"
#include "uefi/protocols.h"

namespace platform {
namespace {

constexpr uint32_t kBsRt = uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS | uefi::EFI_VARIABLE_RUNTIME_ACCESS;

// The value, or none when the variable cannot be read; a PK too large for
// the buffer still counts as present.
bool Read(uefi::RuntimeServices* rt, const char16_t* name, const uefi::Guid& guid, std::vector<uint8_t>* value) {
  // On failure the buffer keeps its 65536 bytes, so callers must test the result before looking at
  // the value.
  value->assign(0x10000, 0);
  uint64_t size = value->size();
  uefi::Status status = rt->GetVariable(name, &guid, nullptr, &size, value->data());
  if (status == uefi::EFI_BUFFER_TOO_SMALL) return true;
  if (status != uefi::EFI_SUCCESS) return false;
  value->resize(size);
  return true;
}

// A value of any length other than one byte is treated like a missing variable and gives absent.
int OneByte(uefi::RuntimeServices* rt, const char16_t* name, const uefi::Guid& guid, int absent) {
  std::vector<uint8_t> value;
  return Read(rt, name, guid, &value) && value.size() == 1 ? value[0] : absent;
}

}  // namespace

void CreateBootTimeModeVariables(uefi::RuntimeServices* rt) {
  if (rt == nullptr) return;
  const int state = OneByte(rt, u"DeploymentModeNv", nvram::kDeploymentModeNvGuid, nvram::DEPLOYMENT_USER);
  std::vector<uint8_t> value;
  const bool pk = Read(rt, u"PK", uefi::kGlobalVariableGuid, &value) && !value.empty();
  const bool enabled = Read(rt, u"SecureBootSetup", nvram::kSecureBootSetupGuid, &value) && !value.empty() &&
                       value[0] == 1;
  const int vendor_keys = OneByte(rt, u"VendorKeysNv", nvram::kVendorKeysNvGuid, 1);
  // A stored state that matches none of the four constants makes both flags false, so SetupMode
  // and SecureBoot are both 0. With no DeploymentModeNv, a PK present and SecureBootSetup starting
  // with 1, the state is user mode: SecureBoot is 1, while SetupMode, AuditMode and DeployedMode
  // are 0.
  const bool setup = state == nvram::DEPLOYMENT_SETUP || state == nvram::DEPLOYMENT_AUDIT;
  const bool enforcing = state == nvram::DEPLOYMENT_USER || state == nvram::DEPLOYMENT_DEPLOYED;
  const struct {
    const char16_t* name;
    uint8_t value;
  } modes[] = {
      {u"SetupMode", static_cast<uint8_t>(setup)},
      {u"SecureBoot", static_cast<uint8_t>(pk && enabled && enforcing)},
      {u"AuditMode", static_cast<uint8_t>(state == nvram::DEPLOYMENT_AUDIT)},
      {u"DeployedMode", static_cast<uint8_t>(state == nvram::DEPLOYMENT_DEPLOYED)},
      {u"VendorKeys", static_cast<uint8_t>(vendor_keys)},
  };
  // A refusal (the variable exists, or the guards have closed) keeps what
  // is there, as the boot-time driver would.
  for (const auto& m : modes) (void)rt->SetVariable(m.name, &uefi::kGlobalVariableGuid, kBsRt, 1, &m.value);
}

}  // namespace platform
