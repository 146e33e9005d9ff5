// The SetVariable check list and the variable property records.
//
// Rules registered while the platform boots (property records, check
// functions) are applied to every SetVariable only once the list is locked
// at ready-to-lock; from then on registration is refused.
#pragma once

#include "nvram/store/driver_flags.h"
#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace nvram {

using uefi::Char16;

constexpr uint16_t VAR_PROPERTY_REVISION = 1;
constexpr uint16_t VAR_PROPERTY_READ_ONLY = 0x0001;

// 24-byte property record; also carried by communication-buffer commands and
// the CheckListServices protocol.
struct VariableProperty {
  uint16_t Revision;    // must be 1; other values are ignored by the checks
  uint16_t Property;    // bit 0: read-only
  uint32_t Attributes;  // when not 0: the exact attributes (without append) of a write
  uint64_t MinSize;
  uint64_t MaxSize;
};
static_assert(sizeof(VariableProperty) == 24);
static_assert(offsetof(VariableProperty, Revision) == 0);
static_assert(offsetof(VariableProperty, Property) == 2);
static_assert(offsetof(VariableProperty, Attributes) == 4);
static_assert(offsetof(VariableProperty, MinSize) == 8);
static_assert(offsetof(VariableProperty, MaxSize) == 16);

// One registered record: one pool block holding this header and then the
// variable name (UCS-2 with its NUL).
struct VariablePropertyEntry {
  uefi::Guid Guid;
  VariableProperty Property;
};
static_assert(sizeof(VariablePropertyEntry) == 40);
static_assert(offsetof(VariablePropertyEntry, Property) == 16);

// Who is writing, as SetVariable computes it: internal before ready-to-lock
// or for a call through the SMM variable protocol, external otherwise.
constexpr uint32_t PHASE_INTERNAL = 2;
constexpr uint32_t PHASE_EXTERNAL = 3;

// A check function: the SetVariable arguments -> Status. EFIAPI because other
// SMM drivers register theirs through a protocol.
using SetVariableCheckFn = uefi::Status(EFIAPI*)(const Char16* name, const uefi::Guid* guid,
                                                 uint32_t attributes, uint64_t data_size,
                                                 const void* data);

constexpr uint64_t CHECK_LIST_GROWTH = 8;  // slots added when an array is full
constexpr uint32_t BUILTIN_PROPERTY_COUNT = 6;

// Layer state, one static instance; constant-initialised to the load state.
struct CheckListState {
  VariablePropertyEntry** Entries;  // registered records, registration order
  uint64_t EntryCount;
  uint64_t EntrySlots;
  SetVariableCheckFn* Checks;  // check functions, registration order
  uint64_t CheckCount;
  uint64_t CheckSlots;
  // Records of the built-in placeholder patterns ("Boot####", ...); all zero
  // until a record is registered for the literal pattern name.
  VariableProperty Builtin[BUILTIN_PROPERTY_COUNT];
  // CheckListLocked (set by LockCheckList, never cleared) and
  // ExitBootServicesSeen (set by the start-up's notification) are the
  // driver-wide flags of gDriverFlags.
};

extern CheckListState gCheckList;

// Back to the load state, CheckListLocked clear (tests call this between
// boots; frees nothing).
void ResetCheckList();

// EFI_INVALID_PARAMETER for a null function; EFI_ACCESS_DENIED once locked;
// EFI_OUT_OF_RESOURCES when the array cannot grow.
[[nodiscard]] uefi::Status EFIAPI AddSetVariableCheck(SetVariableCheckFn check);

// EFI_INVALID_PARAMETER for a null or empty (or unterminated) name, a null
// GUID or record, or a Revision other than 1; EFI_ACCESS_DENIED once locked;
// EFI_OUT_OF_RESOURCES (nothing registered) when the pool is exhausted.
// An existing record for exactly this name (a built-in placeholder
// included) is overwritten in place.
[[nodiscard]] uefi::Status EFIAPI SetVariableProperty(const Char16* name, const uefi::Guid* guid,
                                        const VariableProperty* property);

// EFI_INVALID_PARAMETER for a null or empty name, a null GUID or output;
// EFI_NOT_FOUND without a record of Revision 1 (wildcards allowed).
[[nodiscard]] uefi::Status EFIAPI GetVariableProperty(const Char16* name, const uefi::Guid* guid,
                                        VariableProperty* property);

// The record that governs (name, guid): registered entries by exact name
// first, then the built-in patterns (upper-case hex wildcard when allowed, an
// exactly equal name always). The record itself, not a copy; null when none.
VariableProperty* FindVariableProperty(const Char16* name, const uefi::Guid* guid, bool wildcard);

// EFI_SUCCESS while the list is unlocked. Otherwise EFI_WRITE_PROTECTED for
// a read-only record outside PHASE_INTERNAL, EFI_INVALID_PARAMETER for an
// attribute or size violation, or the first error of a check function
// (EFI_WRITE_PROTECTED of a check is ignored in PHASE_INTERNAL).
[[nodiscard]] uefi::Status RunSetVariableChecks(const Char16* name, const uefi::Guid* guid, uint32_t attributes,
                                  uint64_t data_size, const void* data, uint32_t phase);

// Sets CheckListLocked; always EFI_SUCCESS.
[[nodiscard]] uefi::Status LockCheckList();

// After exit of boot services: EFI_WRITE_PROTECTED for the six frozen setup
// variables (same GUID, exactly the same name); EFI_SUCCESS otherwise.
[[nodiscard]] uefi::Status EFIAPI ExitBootServicesReadOnlyCheck(const Char16* name, const uefi::Guid* guid,
                                                  uint32_t attributes, uint64_t data_size,
                                                  const void* data);

// CheckListServices protocol {B0D8F3C1-B7DE-4C11-BC89-2FB562C8C411}: its
// members in order. The table lives in the driver's data and is never freed.
inline constexpr uefi::Guid kCheckListServicesGuid = {
    0xB0D8F3C1, 0xB7DE, 0x4C11, {0xBC, 0x89, 0x2F, 0xB5, 0x62, 0xC8, 0xC4, 0x11}};
struct CheckListServices {
  uefi::Status(EFIAPI* AddSetVariableCheck)(SetVariableCheckFn check);
  uefi::Status(EFIAPI* SetVariableProperty)(const Char16* name, const uefi::Guid* guid,
                                            const VariableProperty* property);
  uefi::Status(EFIAPI* GetVariableProperty)(const Char16* name, const uefi::Guid* guid,
                                            VariableProperty* property);
};
static_assert(sizeof(CheckListServices) == 24);
static_assert(offsetof(CheckListServices, SetVariableProperty) == 8);
static_assert(offsetof(CheckListServices, GetVariableProperty) == 16);

extern CheckListServices gCheckListServices;

// GUIDs of the frozen setup variables and the hardware-error-record namespace.
inline constexpr uefi::Guid kSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr uefi::Guid kBoardInfoSetupGuid = {
    0x1E785E1A, 0x8EC4, 0x49E4, {0x82, 0x75, 0xFB, 0xBD, 0xED, 0xED, 0x18, 0xE7}};
inline constexpr uefi::Guid kCpuSetupVolatileDataGuid = {
    0xB08F97FF, 0xE6E8, 0x4193, {0xA9, 0x97, 0x5E, 0x9E, 0x9B, 0x0A, 0xDB, 0x32}};
inline constexpr uefi::Guid kSecureBootEnableGuid = {
    0xF0A30BC7, 0xAF08, 0x4556, {0x99, 0xC4, 0x00, 0x10, 0x09, 0xC9, 0x3A, 0x44}};
inline constexpr uefi::Guid kHardwareErrorVariableGuid = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

}  // namespace nvram
