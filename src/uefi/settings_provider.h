// The board's settings provider: another SMM driver that keeps some setup
// options itself and publishes, as an SMM configuration table entry, a table
// of two functions to read and write them by a 64-bit setting id. The
// variable driver hands it a pointer to one binding record per call, so the
// record's layout is part of the contract.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace uefi {

// {8D4982D8-EB15-4F44-ABE9-E6075FE06B15}: the SMM configuration table entry.
inline constexpr Guid kSettingsProviderGuid = {
    0x8D4982D8, 0xEB15, 0x4F44, {0xAB, 0xE9, 0xE6, 0x07, 0x5F, 0xE0, 0x6B, 0x15}};

// Which bytes of which variable carry one setting.
struct SettingBinding {
  uint64_t SettingId;
  Guid VendorGuid;
  const Char16* VariableName;  // null ends a table
  uint64_t FieldOffset;        // inside the variable's data
  uint64_t FieldSize;
};
static_assert(sizeof(SettingBinding) == 48);
static_assert(offsetof(SettingBinding, SettingId) == 0);
static_assert(offsetof(SettingBinding, VendorGuid) == 8);
static_assert(offsetof(SettingBinding, VariableName) == 24);
static_assert(offsetof(SettingBinding, FieldOffset) == 32);
static_assert(offsetof(SettingBinding, FieldSize) == 40);

// Success: *value points at the setting's current bytes (provider memory),
// *size is their count. Any error: no value for this setting.
using GetSettingFn = Status(EFIAPI*)(const SettingBinding* binding, void** value, uint64_t* size);
// EFI_WRITE_PROTECTED: the provider refuses the value.
using SetSettingFn = Status(EFIAPI*)(const SettingBinding* binding, const void* value,
                                     uint64_t size);

struct SettingsProvider {
  GetSettingFn GetSetting;
  SetSettingFn SetSetting;
};
static_assert(sizeof(SettingsProvider) == 16);
static_assert(offsetof(SettingsProvider, SetSetting) == 8);

}  // namespace uefi
