/*
 * Answers a driver's table calls out of a map of byte vectors. The constructor puts two static
 * thunks in the table and records the object in gLive, through which the thunks reach its values
 * and fault settings. Each thunk starts a log record, checks arguments before faults and faults
 * before stored state, and leaves through a lambda that logs the outcome.
 */
#include "platform/settings/settings_provider.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/machine.h"

namespace platform {

namespace {
// Table calls carry no context; one provider lives at a time.
SettingsProvider* gLive = nullptr;
}  // namespace

SettingsProvider::SettingsProvider() : table_{&GetThunk, &SetThunk} { gLive = this; }

SettingsProvider::~SettingsProvider() {
  // An older provider destroyed after a newer one took over must not clear the newer one's
  // registration.
  if (gLive == this) gLive = nullptr;
}

SettingsProvider& SettingsProvider::Live() {
  if (gLive == nullptr) {
    std::fprintf(stderr, "settings provider called after it was destroyed\n");
    std::abort();
  }
  return *gLive;
}

uefi::Status SettingsProvider::Install(Machine& machine) {
  return machine.SetSmmConfigurationTable(uefi::kSettingsProviderGuid, &table_);
}

uefi::Status SettingsProvider::Remove(Machine& machine) {
  return machine.SetSmmConfigurationTable(uefi::kSettingsProviderGuid, nullptr);
}

// The pointer leads into the map itself: it holds until the id is erased, and a later set changes
// the bytes behind it.
const std::vector<uint8_t>* SettingsProvider::Value(uint64_t id) const {
  auto it = values_.find(id);
  return it == values_.end() ? nullptr : &it->second;
}

uefi::Status EFIAPI SettingsProvider::GetThunk(const uefi::SettingBinding* binding, void** value,
                                               uint64_t* size) {
  SettingsProvider& p = Live();
  Call call{false, binding != nullptr ? *binding : uefi::SettingBinding{}, {}, uefi::EFI_SUCCESS};
  auto finish = [&](uefi::Status s) {
    call.status = s;
    p.calls_.push_back(call);
    return s;
  };
  if (binding == nullptr || value == nullptr || size == nullptr) return finish(uefi::EFI_INVALID_PARAMETER);
  if (p.fault_ == Fault::kFailing) return finish(uefi::EFI_DEVICE_ERROR);
  auto it = p.values_.find(binding->SettingId);
  if (it == p.values_.end()) return finish(uefi::EFI_NOT_FOUND);
  // The caller gets a pointer into answer_, good only until the next GetSetting that finds a
  // value.
  p.answer_ = it->second;
  // A stored 4-byte value is answered with 3 bytes; only the copy is trimmed, the map keeps all 4.
  if (p.fault_ == Fault::kWrongSize && !p.answer_.empty()) p.answer_.pop_back();
  // Never a null pointer, even for an empty answer.
  p.answer_.reserve(1);
  *value = p.answer_.data();
  *size = p.answer_.size();
  return finish(uefi::EFI_SUCCESS);
}

uefi::Status EFIAPI SettingsProvider::SetThunk(const uefi::SettingBinding* binding, const void* value,
                                               uint64_t size) {
  SettingsProvider& p = Live();
  Call call{true, binding != nullptr ? *binding : uefi::SettingBinding{}, {}, uefi::EFI_SUCCESS};
  // Copied before the checks, so a refused or failing call is logged with its bytes too.
  if (value != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    call.value.assign(bytes, bytes + size);
  }
  auto finish = [&](uefi::Status s) {
    call.status = s;
    p.calls_.push_back(call);
    return s;
  };
  // Null with size 0 passes and stores an empty value.
  if (binding == nullptr || (value == nullptr && size != 0)) return finish(uefi::EFI_INVALID_PARAMETER);
  if (p.fault_ == Fault::kFailing) return finish(uefi::EFI_DEVICE_ERROR);
  if (p.refused_.count(binding->SettingId) != 0) return finish(uefi::EFI_WRITE_PROTECTED);
  p.values_[binding->SettingId] = call.value;
  return finish(uefi::EFI_SUCCESS);
}

}  // namespace platform
