/*
 * Connects bytes inside stored setup variables to values held by an SMM settings provider,
 * matching a variable by name and GUID through one table. The read hook fetches the stored
 * variable once, then patches bound fields in the caller's buffer; the write hook runs after a
 * write and passes the written fields on. Both look the provider up on each call, keep no state
 * between calls and bounds-check a field before touching its bytes.
 */
#include "nvram/board/setting_overrides.h"

#include "nvram/board/board_name.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;

constinit const SettingBinding kSettingBindings[kSettingBindingCount] = {
    {0x8000000000007015, kOcmrSettingsGuid, u"VARSTORE_OCMR_SETTINGS_NAME", 526, 1},
    {0x8000000000007016, kOcmrSettingsGuid, u"VARSTORE_OCMR_SETTINGS_NAME", 525, 1},
    {0x8000000000007001, kSaSetupGuid, u"SaSetup", 250, 1},
    {0x8000000000007002, kSaSetupGuid, u"SaSetup", 1001, 1},
    {0x8000000000007003, kSaSetupGuid, u"SaSetup", 251, 31},
    {0x8000000000007004, kSaSetupGuid, u"SaSetup", 282, 31},
    {0x8000000000007005, kSaSetupGuid, u"SaSetup", 313, 31},
    {0x8000000100007006, kSetupVariableGuid, u"Setup", 3248, 1},
    {0x8000000100007007, kSetupVariableGuid, u"Setup", 3198, 1},
    {0x8000000000007011, kSetupVariableGuid, u"Setup", 3259, 1},
    {0x8000000000007012, kSetupVariableGuid, u"Setup", 3260, 1},
    {0x8000000000007013, kSetupVariableGuid, u"Setup", 3261, 1},
    {0x8000000000007014, kSetupVariableGuid, u"Setup", 3262, 1},
    {0x8000000000007019, kSetupVariableGuid, u"Setup", 3263, 1},
    {0x8000000000007017, kSetupVariableGuid, u"Setup", 3265, 1},
    {0x8000000000007018, kSetupVariableGuid, u"Setup", 2812, 1},
};

namespace {

bool Binds(const SettingBinding& b, const Char16* name, const Guid* guid) {
  return IsName(name, b.VariableName) && GuidEqual(*guid, b.VendorGuid);
}

// The field [offset, offset + size) lies inside size bytes (no wrap).
bool FieldInside(const SettingBinding& b, uint64_t size) {
  // The size is tested first so that the subtraction cannot wrap. With offset 251 and size 31 the
  // variable must hold at least 282 bytes: 251 <= 282 - 31 passes, 251 <= 281 - 31 does not.
  return b.FieldSize <= size && b.FieldOffset <= size - b.FieldSize;
}

}  // namespace

const SettingsProvider* FindSettingsProvider() {
  const auto* p = static_cast<const SettingsProvider*>(frame::GetSmmConfigurationTable(kSettingsProviderGuid));
  if (p == nullptr || p->GetSetting == nullptr || p->SetSetting == nullptr) return nullptr;
  return p;
}

Status SettingOverrideGetHook(const Char16* name, const Guid* guid, uint32_t* attributes,
                              uint64_t* dataSize, void* data) {
  const SettingsProvider* provider = FindSettingsProvider();
  if (provider == nullptr || name == nullptr || guid == nullptr || dataSize == nullptr) {
    return EFI_UNSUPPORTED;
  }
  bool read = false;
  bool applied = false;
  uint64_t stored = 0;
  for (const SettingBinding& b : kSettingBindings) {
    if (b.VariableName == nullptr) break;
    if (!Binds(b, name, guid)) continue;
    // Several bindings can name one variable, as five do for SaSetup, so only the first match
    // reads it. Another read would overwrite the provider values already laid into data.
    if (!read) {
      // A local copy carries the size, so a failed read leaves *dataSize as the caller gave it and
      // the core can answer from the original capacity.
      stored = *dataSize;
      if (GetVariableCore(name, guid, attributes, &stored, data) != EFI_SUCCESS) return EFI_UNSUPPORTED;
      *dataSize = stored;
      read = true;
    }
    void* value = nullptr;
    uint64_t size = 0;
    if (IsError(provider->GetSetting(&b, &value, &size))) continue;
    // A value that does not fit its binding is skipped alone and later bindings still apply. The
    // bound is the stored length, not the buffer's capacity, so a shorter variable is never
    // patched past its end.
    if (value == nullptr || size != b.FieldSize || !FieldInside(b, stored)) continue;
    CopyMem(static_cast<uint8_t*>(data) + b.FieldOffset, value, b.FieldSize);
    applied = true;
  }
  return applied ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

Status SettingSyncSetHook(const Char16* name, const Guid* guid, uint32_t, uint64_t dataSize,
                          const void* data, Status result) {
  // A failed write changed nothing the provider should learn of, so it is not told.
  if (IsError(result)) return EFI_SUCCESS;
  const SettingsProvider* provider = FindSettingsProvider();
  if (provider == nullptr || name == nullptr || guid == nullptr || data == nullptr) return EFI_SUCCESS;
  for (const SettingBinding& b : kSettingBindings) {
    if (b.VariableName == nullptr) break;
    if (!Binds(b, name, guid) || !FieldInside(b, dataSize)) continue;
    const uint8_t* field = static_cast<const uint8_t*>(data) + b.FieldOffset;
    if (provider->SetSetting(&b, field, b.FieldSize) == EFI_WRITE_PROTECTED) {
      // The provider keeps its own value; asking for it is part of its
      // contract, the answer is not used.
      void* ignored = nullptr;
      uint64_t ignoredSize = 0;
      uefi::IgnoreResult(provider->GetSetting(&b, &ignored, &ignoredSize), "the provider keeps its own value");
    }
  }
  return EFI_SUCCESS;
}

}  // namespace nvram
