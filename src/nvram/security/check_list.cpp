/*
 * Collects rules about variables during boot and applies them to SetVariable calls afterwards.
 * Property records come in through SetVariableProperty and check functions through
 * AddSetVariableCheck; both end up in gCheckList. Setting gDriverFlags.CheckListLocked swaps the
 * roles: registration is refused, and RunSetVariableChecks, which until then passes everything,
 * judges a write first by its governing record and then by the check functions. Registration must
 * therefore be finished before LockCheckList is called. Lookups go through FindVariableProperty,
 * which tries registered records before the built-in name patterns.
 */
#include "nvram/security/check_list.h"

#include "smm_frame/frame.h"
#include "text/bounded_string.h"
#include "uefi/attributes.h"
#include "uefi/protocols.h"

namespace nvram {

using uefi::Guid;
using uefi::Status;

CheckListState gCheckList = {};

// Holds the registration functions themselves, so callers that come through the protocol meet the
// same argument and lock tests as direct callers.
CheckListServices gCheckListServices = {
    AddSetVariableCheck,
    SetVariableProperty,
    GetVariableProperty,
};

namespace {

// A name (or name pattern) under its vendor GUID, for the built-in tables.
struct NamedVariable {
  const Char16* Name;
  const Guid* VendorGuid;
};

// Searched after the registered entries. The last four characters of each
// pattern are the wildcard "####".
constexpr NamedVariable kBuiltinPatterns[BUILTIN_PROPERTY_COUNT] = {
    {u"Boot####", &uefi::kGlobalVariableGuid},
    {u"Driver####", &uefi::kGlobalVariableGuid},
    {u"SysPrep####", &uefi::kGlobalVariableGuid},
    {u"Key####", &uefi::kGlobalVariableGuid},
    {u"PlatformRecovery####", &uefi::kGlobalVariableGuid},
    {u"HwErrRec####", &kHardwareErrorVariableGuid},
};

// Read-only for callers outside SMM once boot services have ended.
constexpr NamedVariable kFrozenAfterBootServices[] = {
    {u"SetupVolatileData", &kSetupVariableGuid},
    {u"InitSetupVariable", &kSetupVariableGuid},
    {u"SetupCpuFeatures", &kSetupVariableGuid},
    {u"BoardInfoSetup", &kBoardInfoSetupGuid},
    {u"CpuSetupVolatileData", &kCpuSetupVolatileDataGuid},
    {u"SecureBootEnable", &kSecureBootEnableGuid},
};

constexpr uint64_t kWildcardChars = 4;

// The name starts right behind the 40-byte header in the same pool block, so it lives and dies
// with its entry.
const Char16* EntryName(const VariablePropertyEntry* entry) {
  return reinterpret_cast<const Char16*>(entry + 1);
}

bool SameName(const Char16* a, const Char16* b) {
  return BoundedStrCompare(a, b, MAX_STRING_CHARS) == 0;
}

bool IsUpperHexDigit(Char16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

// The name has the pattern's length, equals it up to the last four
// characters, and ends in four upper-case hexadecimal digits.
bool MatchesWildcard(const Char16* name, const Char16* pattern) {
  // For "Boot####" the pattern length is 8 and the fixed part 4: "Boot00AF" matches, "Boot00af"
  // fails on the lower-case digits, and "Boot00AF1" already measures 9 and fails on length.
  uint64_t pattern_length = BoundedStrLength(pattern, MAX_STRING_CHARS);
  // One more than the pattern suffices to tell a longer name.
  uint64_t name_length = BoundedStrLength(name, pattern_length + 1);
  // The second test keeps the subtraction below from wrapping for a pattern shorter than the
  // wildcard.
  if (name_length != pattern_length || pattern_length < kWildcardChars) return false;
  uint64_t fixed = pattern_length - kWildcardChars;
  for (uint64_t i = 0; i < fixed; ++i) {
    if (name[i] != pattern[i]) return false;
  }
  for (uint64_t i = fixed; i < pattern_length; ++i) {
    if (!IsUpperHexDigit(name[i])) return false;
  }
  return true;
}

// Appends to a growing pointer array; false (array unchanged) when it
// cannot grow.
template <typename T>
bool AppendSlot(T** array, uint64_t* count, uint64_t* slots, T value) {
  // Count equals slots also in the load state (both 0, array null), so the first append allocates
  // the first 8 slots and the ninth grows the array to 16. Count and slots change only after the
  // allocation succeeded.
  if (*count == *slots) {
    uint64_t old_bytes = *slots * sizeof(T);
    uint64_t new_bytes = (*slots + CHECK_LIST_GROWTH) * sizeof(T);
    void* grown = frame::ReallocatePool(old_bytes, new_bytes, *array);
    if (grown == nullptr) return false;
    *array = static_cast<T*>(grown);
    *slots += CHECK_LIST_GROWTH;
  }
  (*array)[(*count)++] = value;
  return true;
}

bool IsEmptyName(const Char16* name) { return name == nullptr || name[0] == 0; }

}  // namespace

void ResetCheckList() {
  gCheckList = CheckListState{};
  gDriverFlags.CheckListLocked = 0;
}

// Duplicates are not detected: a function added twice runs twice. Registration order is also the
// order of execution.
Status EFIAPI AddSetVariableCheck(SetVariableCheckFn check) {
  if (check == nullptr) return uefi::EFI_INVALID_PARAMETER;
  if (gDriverFlags.CheckListLocked) return uefi::EFI_ACCESS_DENIED;
  if (!AppendSlot(&gCheckList.Checks, &gCheckList.CheckCount, &gCheckList.CheckSlots, check)) {
    return uefi::EFI_OUT_OF_RESOURCES;
  }
  return uefi::EFI_SUCCESS;
}

// Returns a pointer into the entry's own block or into Builtin, so it stays valid when the Entries
// array is reallocated. A built-in slot is returned even if nothing was ever registered for it;
// its Revision is then 0, which is why callers must test Revision before using the record.
VariableProperty* FindVariableProperty(const Char16* name, const Guid* guid, bool wildcard) {
  if (name == nullptr || guid == nullptr) return nullptr;
  for (uint64_t i = 0; i < gCheckList.EntryCount; ++i) {
    VariablePropertyEntry* entry = gCheckList.Entries[i];
    if (uefi::GuidEqual(entry->Guid, *guid) && SameName(EntryName(entry), name)) {
      return &entry->Property;
    }
  }
  // The index ties the two tables together: Builtin[i] is the record for kBuiltinPatterns[i], so
  // reordering the patterns needs no other change but their number must stay
  // BUILTIN_PROPERTY_COUNT.
  for (uint32_t i = 0; i < BUILTIN_PROPERTY_COUNT; ++i) {
    const NamedVariable& pattern = kBuiltinPatterns[i];
    if (!uefi::GuidEqual(*pattern.VendorGuid, *guid)) continue;
    if ((wildcard && MatchesWildcard(name, pattern.Name)) || SameName(name, pattern.Name)) {
      return &gCheckList.Builtin[i];
    }
  }
  return nullptr;
}

Status EFIAPI SetVariableProperty(const Char16* name, const Guid* guid,
                                  const VariableProperty* property) {
  if (IsEmptyName(name) || guid == nullptr || property == nullptr ||
      property->Revision != VAR_PROPERTY_REVISION) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  // A name without a terminator within the string ceiling cannot be copied.
  uint64_t length = BoundedStrLength(name, MAX_STRING_CHARS);
  if (length >= MAX_STRING_CHARS) return uefi::EFI_INVALID_PARAMETER;
  if (gDriverFlags.CheckListLocked) return uefi::EFI_ACCESS_DENIED;

  // Wildcards are off here. Otherwise registering "Boot0001" would overwrite the record shared by
  // all "Boot####" names instead of getting an entry of its own.
  VariableProperty* existing = FindVariableProperty(name, guid, false);
  if (existing != nullptr) {
    uefi::CopyMem(existing, property, sizeof(VariableProperty));
    return uefi::EFI_SUCCESS;
  }

  // One block holds header and name: "Setup" has length 5, so 6 characters with the NUL, and takes
  // 40 + 12 = 52 bytes.
  uint64_t name_chars = length + 1;
  uint64_t bytes = sizeof(VariablePropertyEntry) + name_chars * sizeof(Char16);
  auto* entry = static_cast<VariablePropertyEntry*>(frame::AllocatePool(bytes));
  if (entry == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  uefi::ZeroMem(entry, bytes);
  Char16* entry_name = reinterpret_cast<Char16*>(entry + 1);
  if (uefi::IsError(BoundedStrCopy(entry_name, name_chars, name))) {
    frame::FreePool(entry);
    return uefi::EFI_INVALID_PARAMETER;
  }
  uefi::CopyMem(&entry->Guid, guid, sizeof(Guid));
  uefi::CopyMem(&entry->Property, property, sizeof(VariableProperty));
  // The entry is linked last, when it is complete. Until this succeeds the block belongs to this
  // function, so both failure paths above and below free it.
  if (!AppendSlot(&gCheckList.Entries, &gCheckList.EntryCount, &gCheckList.EntrySlots, entry)) {
    frame::FreePool(entry);
    return uefi::EFI_OUT_OF_RESOURCES;
  }
  return uefi::EFI_SUCCESS;
}

Status EFIAPI GetVariableProperty(const Char16* name, const Guid* guid, VariableProperty* property) {
  if (IsEmptyName(name) || guid == nullptr || property == nullptr) return uefi::EFI_INVALID_PARAMETER;
  const VariableProperty* found = FindVariableProperty(name, guid, true);
  // The Revision test turns an untouched built-in slot into "not found".
  if (found == nullptr || found->Revision != VAR_PROPERTY_REVISION) return uefi::EFI_NOT_FOUND;
  uefi::CopyMem(property, found, sizeof(VariableProperty));
  return uefi::EFI_SUCCESS;
}

Status RunSetVariableChecks(const Char16* name, const Guid* guid, uint32_t attributes,
                            uint64_t data_size, const void* data, uint32_t phase) {
  if (!gDriverFlags.CheckListLocked) return uefi::EFI_SUCCESS;

  const VariableProperty* record = FindVariableProperty(name, guid, true);
  if (record != nullptr && record->Revision == VAR_PROPERTY_REVISION) {
    // Only the read-only bit is waived for internal writers; the attribute and size limits below
    // bind them too.
    if (phase != PHASE_INTERNAL && (record->Property & VAR_PROPERTY_READ_ONLY) != 0) {
      return uefi::EFI_WRITE_PROTECTED;
    }
    // A size of 0 without the append bit is a deletion and skips the limits. An append of 0 bytes
    // counts as a write, but only its attributes are compared.
    bool writes = (attributes & uefi::EFI_VARIABLE_APPEND_WRITE) != 0 || data_size != 0;
    if (writes && attributes != 0) {
      // The append bit describes the operation, not the stored variable, so a record with
      // Attributes 0x7 accepts a write with 0x47.
      uint32_t plain = attributes & ~uefi::EFI_VARIABLE_APPEND_WRITE;
      if (record->Attributes != 0 && record->Attributes != plain) return uefi::EFI_INVALID_PARAMETER;
      if (data_size != 0 && (data_size < record->MinSize || data_size > record->MaxSize)) {
        return uefi::EFI_INVALID_PARAMETER;
      }
    }
  }

  for (uint64_t i = 0; i < gCheckList.CheckCount; ++i) {
    Status status = gCheckList.Checks[i](name, guid, attributes, data_size, data);
    // A lock reported by a check function does not stop an internal writer, but the remaining
    // checks still run and any other error still ends the call.
    if (status == uefi::EFI_WRITE_PROTECTED && phase == PHASE_INTERNAL) continue;
    if (uefi::IsError(status)) return status;
  }
  return uefi::EFI_SUCCESS;
}

Status LockCheckList() {
  gDriverFlags.CheckListLocked = 1;
  return uefi::EFI_SUCCESS;
}

// Has the signature of a SetVariableCheckFn, so as a list member its refusal is passed over for
// PHASE_INTERNAL. Size and attributes are ignored, which means deletions are refused as well.
Status EFIAPI ExitBootServicesReadOnlyCheck(const Char16* name, const Guid* guid, uint32_t attributes,
                                            uint64_t data_size, const void* data) {
  (void)attributes;
  (void)data_size;
  (void)data;
  if (!gDriverFlags.ExitBootServicesSeen) return uefi::EFI_SUCCESS;
  if (name == nullptr || guid == nullptr) return uefi::EFI_SUCCESS;
  for (const NamedVariable& frozen : kFrozenAfterBootServices) {
    if (uefi::GuidEqual(*frozen.VendorGuid, *guid) && SameName(name, frozen.Name)) {
      return uefi::EFI_WRITE_PROTECTED;
    }
  }
  return uefi::EFI_SUCCESS;
}

}  // namespace nvram
