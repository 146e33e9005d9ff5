#include "nvram/flash/reclaim.h"
#include "nvram/services/defaults.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "text/bounded_string.h"
#include "uefi/protocols.h"

namespace nvram {
namespace {

// The one variable whose size may change in a replacement: the container's
// growth (or shrinkage) goes to it.
bool IsPlatformLang(const Char16* name, const Guid* guid) {
  return uefi::GuidEqual(*guid, uefi::kGlobalVariableGuid) &&
         BoundedStrCompare(name, u"PlatformLang", sizeof(u"PlatformLang") / sizeof(Char16)) == 0;
}

}  // namespace

Status ValidateDefaultsReplacement(const Char16* name, uint64_t size, const void* data) {
  if (name == nullptr || (data == nullptr && size != 0)) return uefi::EFI_INVALID_PARAMETER;
  VarStore next{};
  // The view only reads: the record walkers stay inside [data, data + size).
  OpenImageView(&next, static_cast<uint8_t*>(const_cast<void*>(data)), size);
  VarStore current{};
  if (OpenDefaultsStore(name, gStore.Table.NvStore, &current) == nullptr) return uefi::EFI_NOT_FOUND;
  // Modular: a shrinking container wraps, and so does PlatformLang's change.
  uint64_t diff = next.Size - current.Size;

  uint8_t* nameBuffer = AcquireScratch(size);
  uint8_t* nextValue = AcquireScratch(size);
  uint8_t* currentValue = AcquireScratch(size);
  if (nameBuffer == nullptr || nextValue == nullptr || currentValue == nullptr) {
    ReleaseScratch(nameBuffer);
    ReleaseScratch(nextValue);
    ReleaseScratch(currentValue);
    return uefi::EFI_OUT_OF_RESOURCES;
  }
  // Every buffer is a whole slot. Reading the current value into `size`
  // bytes would fail with EFI_BUFFER_TOO_SMALL whenever a current variable
  // is larger than the whole new container (a shrinking PlatformLang).
  const uint64_t capacity = ScratchSlotSize(gFlash.Scratch);
  auto* variable = reinterpret_cast<Char16*>(nameBuffer);
  variable[0] = 0;
  Guid guid{};

  Status result = uefi::EFI_SUCCESS;
  for (;;) {
    uint64_t nameSize = capacity;
    Status walk = GetNextVariableNameInStore(&nameSize, variable, &guid, &next);
    if (walk == uefi::EFI_NOT_FOUND) break;
    if (uefi::IsError(walk)) {
      result = walk;
      break;
    }
    uint32_t nextAttributes = 0;
    uint64_t nextSize = capacity;
    Status s = GetVariableInStore(variable, &guid, &nextAttributes, &nextSize, nextValue, &next, nullptr);
    if (uefi::IsError(s)) {
      result = s == uefi::EFI_NOT_FOUND ? uefi::EFI_ACCESS_DENIED : s;
      break;
    }
    s = ValidateSetVariable(variable, &guid, nextAttributes, nextSize, nextValue);
    bool locked = s == uefi::EFI_WRITE_PROTECTED;
    if (uefi::IsError(s) && !locked) {
      result = uefi::EFI_ACCESS_DENIED;
      break;
    }
    uint32_t currentAttributes = 0;
    uint64_t currentSize = capacity;
    s = GetVariableInStore(variable, &guid, &currentAttributes, &currentSize, currentValue, &current,
                           nullptr);
    if (uefi::IsError(s)) {
      result = s == uefi::EFI_NOT_FOUND ? uefi::EFI_ACCESS_DENIED : s;
      break;
    }
    if (nextSize != currentSize) {
      if (!IsPlatformLang(variable, &guid) || nextSize - currentSize != diff) {
        result = uefi::EFI_ACCESS_DENIED;
        break;
      }
      diff = 0;
    }
    if (nextAttributes != currentAttributes ||
        (locked && (nextSize != currentSize ||
                    uefi::CompareMem(nextValue, currentValue, nextSize) != 0))) {
      result = uefi::EFI_ACCESS_DENIED;
      break;
    }
  }

  ReleaseScratch(nameBuffer);
  ReleaseScratch(nextValue);
  ReleaseScratch(currentValue);
  return diff != 0 ? uefi::EFI_ACCESS_DENIED : result;
}

}  // namespace nvram
