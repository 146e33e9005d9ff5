#include "nvram/services/mor_lock.h"

#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "text/bounded_string.h"

namespace nvram {
namespace {

constexpr uint32_t kMorAttributes = uefi::EFI_VARIABLE_NON_VOLATILE |
                                    uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    uefi::EFI_VARIABLE_RUNTIME_ACCESS;

// Lock values as stored.
constexpr uint8_t kMorUnlocked = 0;
constexpr uint8_t kMorLockedWithoutKey = 1;
constexpr uint8_t kMorLockedWithKey = 2;
constexpr uint64_t kMorKeySize = 8;

// Control bits that may be written: clear memory (bit 0) and "no automatic
// detection" (bit 4), the latter only together with bit 0.
constexpr uint8_t kMorControlBits = 0x11;
constexpr uint8_t kMorControlDetectionOnly = 0x10;

// Compares only as far as the constant's terminator, so an overlong caller
// name is never read past its first difference.
template <size_t N>
bool NameIs(const Char16* name, const Char16 (&constant)[N]) {
  return BoundedStrCompare(name, constant, N) == 0;
}

Status StoreLockValue(uint8_t value) {
  return SetVariableAndMirror(kMorLockName, &kMorLockGuid, kMorAttributes, 1, &value);
}

// The lock variable, once the filter is active.
Status FilterLockWrite(uint32_t attributes, uint64_t dataSize, const void* data) {
  if (dataSize != 0 && data == nullptr) return uefi::EFI_INVALID_PARAMETER;
  if (attributes == 0 || dataSize == 0 || data == nullptr) return uefi::EFI_WRITE_PROTECTED;
  if (attributes != kMorAttributes) return uefi::EFI_INVALID_PARAMETER;
  if (dataSize != 1 && dataSize != kMorKeySize) return uefi::EFI_INVALID_PARAMETER;

  if (gMorLock.MorLockState == 0) {
    if (dataSize == 1) {
      uint8_t value = *static_cast<const uint8_t*>(data);
      if (value == kMorUnlocked) return uefi::EFI_UNSUPPORTED;
      if (value != kMorLockedWithoutKey) return uefi::EFI_INVALID_PARAMETER;
      gMorLock.MorLockState = 1;
      return uefi::EFI_UNSUPPORTED;  // the normal write stores the 1
    }
    uint64_t key = 0;
    uefi::CopyMem(&key, data, sizeof(key));
    gMorLock.MorLockState = 1;
    gMorLock.MorLockKey = key;  // an all-zero key holds no key: that lock never opens
    return StoreLockValue(kMorLockedWithKey);
  }

  if (dataSize == kMorKeySize && gMorLock.MorLockKey != 0) {
    uint64_t given = 0;
    uefi::CopyMem(&given, data, sizeof(given));
    uint64_t held = gMorLock.MorLockKey;
    // One try only: a wrong key discards the key held.
    gMorLock.MorLockKey = 0;
    if (given != held) return uefi::EFI_ACCESS_DENIED;
    gMorLock.MorLockState = 0;
    return StoreLockValue(kMorUnlocked);
  }
  return uefi::EFI_ACCESS_DENIED;
}

// The control variable, once the filter is active.
Status FilterControlWrite(uint32_t attributes, uint64_t dataSize, const void* data) {
  // data null with size 1 is refused here rather than read.
  if (attributes != kMorAttributes || dataSize != 1 || data == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint8_t value = *static_cast<const uint8_t*>(data);
  if ((value & ~kMorControlBits) != 0 || value == kMorControlDetectionOnly) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  return gMorLock.MorLockState == 1 ? uefi::EFI_ACCESS_DENIED : uefi::EFI_UNSUPPORTED;
}

}  // namespace

constinit MorLockLayerState gMorLock = {};

void ResetMorLock() { gMorLock = MorLockLayerState{}; }

void ClearMorLockKey() { gMorLock.MorLockKey = 0; }

Status MorLockFilter(const Char16* name, const Guid* guid, uint32_t attributes, uint64_t dataSize,
                     const void* data) {
  if (gMorLock.MorLockActive == 0) return uefi::EFI_UNSUPPORTED;
  // Malformed requests are SetVariable's to refuse.
  if (name == nullptr || guid == nullptr) return uefi::EFI_UNSUPPORTED;
  if (uefi::GuidEqual(*guid, kMorLockGuid) && NameIs(name, kMorLockName)) {
    return FilterLockWrite(attributes, dataSize, data);
  }
  if (uefi::GuidEqual(*guid, kMorControlGuid) && NameIs(name, kMorControlName)) {
    return FilterControlWrite(attributes, dataSize, data);
  }
  return uefi::EFI_UNSUPPORTED;
}

Status OnSmmReadyToLock() {
  gDriverFlags.ReadyToLockReached = 1;
  // A second notification (the protocol installed again) must not write the
  // lock back to 0 under a lock that is set: it only repeats the locks.
  if (gMorLock.MorLockActive == 0) {
    uefi::IgnoreResult(StoreLockValue(kMorUnlocked), "a notification has no caller to report to");
    uint64_t size = 0;
    if (GetVariable(kMorControlName, &kMorControlGuid, nullptr, &size, nullptr) == uefi::EFI_NOT_FOUND) {
      uint8_t zero = 0;
      uefi::IgnoreResult(SetVariableAndMirror(kMorControlName, &kMorControlGuid, kMorAttributes, 1, &zero),
                         "a notification has no caller to report to");
    }
    gMorLock.MorLockActive = 1;
  }
  uefi::IgnoreResult(LockPolicies(), "a second notification only repeats the locks");
  uefi::IgnoreResult(LockCheckList(), "a second notification only repeats the locks");
  return uefi::EFI_SUCCESS;
}

Status EFIAPI SmmReadyToLockNotify(const Guid*, void*, uefi::Handle) { return OnSmmReadyToLock(); }

}  // namespace nvram
