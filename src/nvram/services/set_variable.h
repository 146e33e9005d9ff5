// SetVariable: the request checks, the store update with its in-place and
// reclaim paths, the hook lists around it, and the mirroring of the changed
// store images to the boot-time driver's copies.
#pragma once

#include "nvram/services/flags.h"
#include "nvram/store/store.h"

namespace nvram {

// ---------------------------------------------------------------------------
// Hooks

// A before-hook takes the service's own arguments. EFI_UNSUPPORTED means
// "not mine, ask the next one"; any other status is the request's result and
// UpdateVariable is not called.
using SetVariableHook = Status (*)(const Char16* name, const Guid* guid, uint32_t attributes,
                                   uint64_t dataSize, const void* data);
// An after-hook also gets the update's result; its answer changes nothing.
using SetVariableAfterHook = Status (*)(const Char16* name, const Guid* guid, uint32_t attributes,
                                        uint64_t dataSize, const void* data, Status result);

// The hook owners (Secure Boot, board) live above the services, so the
// start-up hands the constant, null-terminated lists in; until then (and
// after ResetSetVariable) both lists are empty. A null list means empty.
extern const SetVariableHook kEmptySetVariableHooks[];
extern const SetVariableAfterHook kEmptySetVariableAfterHooks[];
void SetSetVariableHooks(const SetVariableHook* before, const SetVariableAfterHook* after);
const SetVariableHook* ActiveSetVariableHooks();
const SetVariableAfterHook* ActiveSetVariableAfterHooks();

// ---------------------------------------------------------------------------
// The request path

// The service (SMM runtime-services table, NvramServicesProtocol, the
// communication buffer, the SMM variable protocol with CallerOutsideSmm
// cleared): MorLockFilter first; when it declines, SetVariableAndMirror.
Status EFIAPI SetVariable(const Char16* name, const Guid* guid, uint32_t attributes,
                          uint64_t dataSize, const void* data);

// SetVariableCore, then the mirror of the changed image(s) unless mirroring
// has stopped. The result is SetVariableCore's.
Status SetVariableAndMirror(const Char16* name, const Guid* guid, uint32_t attributes,
                            uint64_t dataSize, const void* data);

// ValidateSetVariable, then inside the Super I/O guard the before-hooks (the
// first answer other than EFI_UNSUPPORTED wins) or UpdateVariable, then the
// after-hooks with the result. Nothing is mirrored.
Status SetVariableCore(const Char16* name, const Guid* guid, uint32_t attributes,
                       uint64_t dataSize, const void* data);

// The store update, without hooks or mirroring. Validates again.
// EFI_OUT_OF_RESOURCES: DataSize above 0xFFFF, a name longer than the target
//   store, or no room even after compaction (nothing lost).
// EFI_INVALID_PARAMETER: a ValidateSetVariable refusal; the variable lives
//   in the other kind of store than the attributes name; at runtime a
//   variable without runtime access (filter on), or a delete in a volatile
//   store; no target store.
// EFI_NOT_FOUND: delete of a variable with no current value (a default alone
//   cannot be deleted).
// EFI_WRITE_PROTECTED: delete of a defaults container.
// EFI_UNSUPPORTED: the target store has no operations.
// EFI_DEVICE_ERROR: a flash step failed, or the store was out of step twice.
// Errors of ProcessAuthenticatedWrite, ValidateDefaultsReplacement,
// VerifyAndRecoverStore and the reclaim. EFI_SUCCESS also when the
// authenticated-write step reports nothing to add, and when a value equal to
// a default is written over that default alone (nothing programmed).
Status UpdateVariable(const Char16* name, const Guid* guid, uint32_t attributes, uint64_t dataSize,
                      const void* data);

// The request checks. EFI_INVALID_PARAMETER for a missing or empty name, a
// null GUID, an attribute bit at or above 0x80, runtime access without boot
// service access, Data null with DataSize non-zero, at runtime a write
// without NV (or without RT while the runtime filter is on), or a name and
// attributes the UEFI name rules refuse; otherwise the error of the check
// list (EFI_NOT_READY counts as success).
Status ValidateSetVariable(const Char16* name, const Guid* guid, uint32_t attributes,
                           uint64_t dataSize, const void* data);

// Who is writing: PHASE_EXTERNAL after ready-to-lock for a caller outside
// SMM, PHASE_INTERNAL otherwise (the firmware's own writes).
uint32_t SetVariablePhase();

// ---------------------------------------------------------------------------
// Mirroring

// Where the boot-time driver keeps its copies of the two stores and the two
// SharedFlags bytes (byte 0: the boot-time driver gave its copies up; byte
// 1: bit 0 = the non-volatile copy was written, bit 1 = the volatile one).
// The start-up fills it from the hand-over record.
struct MirrorTarget {
  uint8_t* NvImage;
  uint64_t NvSize;
  uint32_t NvHeaderLength;
  uint8_t* VolatileImage;
  uint64_t VolatileSize;
  uint8_t* SharedFlags;  // two bytes
};

// Installs the target (copied); null clears it (nothing is mirrored). The
// placement check runs again before the next mirror.
void SetMirrorTarget(const MirrorTarget* target);
const MirrorTarget* ActiveMirrorTarget();

// Copies the NvStore image (nv) and/or the VolatileStore image (vol) over
// the boot-time copies. Before the first copy the three ranges are checked
// to lie wholly outside SMRAM (and not to wrap); a failed check, or copies
// whose geometry differs from the stores, stops mirroring for good
// (MirrorStopped; a geometry mismatch also sets SharedFlags byte 0).
void MirrorStores(bool nv, bool vol);

// TRUE when a target is installed and its three ranges passed the placement
// check (made once per target). A failed check stops mirroring for good and
// writes nothing into the ranges, SharedFlags included.
bool MirrorPlacementOk();

// ---------------------------------------------------------------------------
// Layer state

// Back to the state at image load: empty hook lists, no mirror target.
// Tests call it between boots with ResetServices and ResetDriverFlags.
void ResetSetVariable();

}  // namespace nvram
