// Setup fields whose values another SMM driver of the board keeps: a fixed
// table binds each setting id to bytes of one setup variable. Reads lay the
// provider's current values over the stored data; successful writes hand the
// new values to the provider. Without a provider both hooks do nothing.
#pragma once

#include "nvram/security/check_list.h"
#include "nvram/services/services.h"
#include "uefi/settings_provider.h"

namespace nvram {

inline constexpr Guid kOcmrSettingsGuid = {
    0xA3A3B874, 0x7636, 0x4182, {0xBA, 0x1E, 0xF5, 0x2C, 0x58, 0x44, 0x94, 0xE3}};
inline constexpr Guid kSaSetupGuid = {
    0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
// "Setup" is kSetupVariableGuid.

constexpr uint32_t kSettingBindingCount = 16;
// In processing order; a null VariableName would end the table early.
extern const uefi::SettingBinding kSettingBindings[kSettingBindingCount];

// The provider's table from the SMM configuration table, or null.
const uefi::SettingsProvider* FindSettingsProvider();

// GetVariable hook: the stored value with every provider value of the right
// size laid over its field, stored size and attributes, EFI_SUCCESS. Declines
// (EFI_UNSUPPORTED) without a provider, for a variable no binding names,
// when the stored value cannot be read into the caller's buffer (so the
// core answers, EFI_BUFFER_TOO_SMALL included), or when no value applied.
[[nodiscard]] Status SettingOverrideGetHook(const Char16* name, const Guid* guid, uint32_t* attributes,
                              uint64_t* dataSize, void* data);

// SetVariable after-hook: after a successful write, SetSetting for every
// binding of the variable whose field lies inside the written data; a refusal
// (EFI_WRITE_PROTECTED) is followed by a GetSetting whose answer is dropped.
// Always EFI_SUCCESS: the write's own result stands.
[[nodiscard]] Status SettingSyncSetHook(const Char16* name, const Guid* guid, uint32_t attributes,
                          uint64_t dataSize, const void* data, Status result);

}  // namespace nvram
