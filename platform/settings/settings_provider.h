// The board's settings provider, as another SMM driver of the platform would
// publish it: an SMM configuration table entry under kSettingsProviderGuid
// whose table holds GetSetting and SetSetting. Values are kept by setting id;
// every call is logged with the binding record it received (copied, so a
// test can check the layout the driver handed over).
//
// Faults: Absent (no table entry), Failing (every call EFI_DEVICE_ERROR),
// WrongSize (GetSetting answers one byte fewer than stored), and per id a
// refusal of SetSetting (EFI_WRITE_PROTECTED) or a missing value
// (EFI_NOT_FOUND, the default for ids never set).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "uefi/settings_provider.h"

namespace platform {

class Machine;

class SettingsProvider {
 public:
  enum class Fault { kNone, kFailing, kWrongSize };

  SettingsProvider();
  ~SettingsProvider();
  SettingsProvider(const SettingsProvider&) = delete;
  SettingsProvider& operator=(const SettingsProvider&) = delete;

  // Publishes (or removes) the table in the machine's SMM configuration
  // table. A reboot loses it, as it loses every table.
  uefi::Status Install(Machine& machine);
  uefi::Status Remove(Machine& machine);
  uefi::SettingsProvider* Table() { return &table_; }

  void Set(uint64_t id, std::vector<uint8_t> value) { values_[id] = std::move(value); }
  void Erase(uint64_t id) { values_.erase(id); }
  const std::vector<uint8_t>* Value(uint64_t id) const;
  void Refuse(uint64_t id) { refused_.insert(id); }
  void SetFault(Fault fault) { fault_ = fault; }

  struct Call {
    bool set;                        // SetSetting (else GetSetting)
    uefi::SettingBinding binding;    // as received
    std::vector<uint8_t> value;      // SetSetting: the bytes handed over
    uefi::Status status;
  };
  const std::vector<Call>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

 private:
  static uefi::Status EFIAPI GetThunk(const uefi::SettingBinding* binding, void** value, uint64_t* size);
  static uefi::Status EFIAPI SetThunk(const uefi::SettingBinding* binding, const void* value, uint64_t size);
  static SettingsProvider& Live();

  uefi::SettingsProvider table_;
  std::map<uint64_t, std::vector<uint8_t>> values_;
  std::set<uint64_t> refused_;
  Fault fault_ = Fault::kNone;
  std::vector<uint8_t> answer_;  // the bytes the last GetSetting pointed at
  std::vector<Call> calls_;
};

}  // namespace platform
