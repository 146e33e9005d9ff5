// The variable services: GetVariable and GetNextVariableName, their core
// layers and the single-store enumeration steps other layers reuse.
#pragma once

#include "nvram/services/flags.h"
#include "nvram/store/store.h"

namespace nvram {

// ---------------------------------------------------------------------------
// GetVariable

// A GetVariable hook takes the service's own arguments. EFI_UNSUPPORTED
// means "not mine, ask the next one"; any other status is the answer, with
// the outputs the hook filled. Hooks read stored values through
// GetVariableCore, never through GetVariable.
using GetVariableHook = Status (*)(const Char16* name, const Guid* guid, uint32_t* attributes,
                                   uint64_t* dataSize, void* data);

// GetVariableHooks: the driver's constant, null-terminated hook list, in
// order SecureBootEnableGetHook, SettingOverrideGetHook,
// BoardItemControlGetHook, SavedSetupStateGetHook. The hooks live in layers
// above the services, so the start-up hands the assembled list in through
// SetGetVariableHooks; until then (and after ResetServices) the list is
// empty.
extern const GetVariableHook kEmptyGetVariableHooks[];
void SetGetVariableHooks(const GetVariableHook* hooks);
const GetVariableHook* ActiveGetVariableHooks();

// The service (SMM runtime-services table, NvramServicesProtocol):
// EFI_INVALID_PARAMETER when name, guid or dataSize is null or data is null
// with *dataSize != 0; then the first hook that answers; else
// GetVariableCore.
[[nodiscard]] Status EFIAPI GetVariable(const Char16* name, const Guid* guid, uint32_t* attributes,
                          uint64_t* dataSize, void* data);

// The store lookup without hooks.
// EFI_INVALID_PARAMETER: guid or dataSize null, or data null with
//   *dataSize != 0 (name is not checked: callers always pass one).
// EFI_NOT_FOUND: no live variable of that name and GUID in any store, or it
//   lacks runtime access in runtime-only mode, or its newest instance is
//   gone; always for an empty name.
// EFI_ABORTED: its data cannot be located.
// EFI_BUFFER_TOO_SMALL: *dataSize was smaller; *dataSize and *attributes set.
// Data is written only on EFI_SUCCESS.
[[nodiscard]] Status GetVariableCore(const Char16* name, const Guid* guid, uint32_t* attributes,
                       uint64_t* dataSize, void* data);

// ---------------------------------------------------------------------------
// GetNextVariableName

// The service. EFI_INVALID_PARAMETER: a null argument, name not terminated
// within *nameSize bytes, or the previous name and GUID are no (visible)
// variable of any store. EFI_BUFFER_TOO_SMALL: *nameSize = bytes needed,
// name and guid unchanged. EFI_NOT_FOUND: past the last variable (name[0]
// is then 0, so the next call starts over).
[[nodiscard]] Status EFIAPI GetNextVariableName(uint64_t* nameSize, Char16* name, Guid* guid);

// The live head after (name, guid) in one store, or its first one for an
// empty name. Heads that cannot be named to the caller (name or GUID not
// readable inside the store, or an empty stored name) are passed over.
// EFI_INVALID_PARAMETER: guid null, or (name, guid) is not a
// (runtime-visible, in runtime-only mode) variable of the store.
// EFI_NOT_FOUND: none follows (the store's Cursor is cleared).
[[nodiscard]] Status NextVariableInStore(const Char16* name, const Guid* guid, VarStore* store, bool runtimeOnly,
                           uint8_t** head);

// Returns head's name (UCS-2, one-byte names widened) and GUID. A head whose
// name or GUID cannot be read inside the store, or whose name is empty, is
// skipped for the next one.
// EFI_INVALID_PARAMETER: a null argument. EFI_NOT_FOUND: nothing readable
// from head on. EFI_BUFFER_TOO_SMALL: *nameSize = bytes needed, nothing else
// written. On success the store's Cursor is the head returned.
[[nodiscard]] Status CopyOutName(uint8_t* head, Char16* name, uint64_t* nameSize, Guid* guid, VarStore* store,
                   bool runtimeOnly);

// NextVariableInStore + CopyOutName over one store, runtime filter off.
[[nodiscard]] Status GetNextVariableNameInStore(uint64_t* nameSize, Char16* name, Guid* guid, VarStore* store);

// ---------------------------------------------------------------------------
// Layer state

// Back to the state at image load (empty hook list). Tests call it between
// boots together with ResetDriverFlags and ResetStoreLayer.
void ResetServices();

}  // namespace nvram
