// Store update and reclaim: copying live variables between stores,
// compacted copies in scratch memory, writing a prepared image back over a
// store, the recovery of a store found out of step with its flash, and the
// lists that decide which variables survive a replacement.
#pragma once

#include "nvram/flash/flash_ops.h"

namespace nvram {

// ---------------------------------------------------------------------------
// Predicates and follow-up steps

// A filter member: yes/no for (name, GUID). `context` is the filter's own
// context (null for the built-in lists).
using VariablePredicate = bool (*)(const void* context, const Char16* name, const Guid* guid);

// Accessors bound to the current copy pair while a follow-up step runs.
// Read: GetVariableInStore on the source (EFI_UNSUPPORTED without a pair,
// EFI_INVALID_PARAMETER for a null name). Copy: CopyVariable source ->
// destination (EFI_UNSUPPORTED without a pair).
using CopyPairRead = Status (*)(const Char16* name, const Guid* guid, uint32_t* attributes,
                                uint64_t* dataSize, void* data);
using CopyPairCopy = Status (*)(const Char16* name, const Guid* guid);
using FollowUpStep = Status (*)(CopyPairRead read, CopyPairCopy copy);

// Null-terminated lists. A predicate list answers yes when any member does;
// a follow-up list runs its steps in order and stops at the first error.
extern const VariablePredicate ProtectedVariablePredicates[];
extern const VariablePredicate PreservedVariablePredicates[];
extern const FollowUpStep BootOptionCarrierList[];

// The members, for tests and for the lists of other layers.
bool InProtectedList(const void* context, const Char16* name, const Guid* guid);
bool InProtectedListNot77FA(const void* context, const Char16* name, const Guid* guid);
bool IsPreMemoryVariable(const void* context, const Char16* name, const Guid* guid);
bool IsDefaultsRelated(const void* context, const Char16* name, const Guid* guid);
bool PredicateListAccepts(const VariablePredicate* list, const void* context, const Char16* name,
                          const Guid* guid);

// "StdDefaults" or "MfgDefaults" under the defaults GUID.
bool IsDefaultsVariable(const Char16* name, const Guid* guid);

// Carries "BootOrder" and the Boot#### options it lists (an unreadable or
// over-long BootOrder carries nothing and succeeds).
Status BootOptionCarrier(CopyPairRead read, CopyPairCopy copy);

// ---------------------------------------------------------------------------
// Store rebuilding

// A memory store in a scratch slot, all 0xFF. EFI_OUT_OF_RESOURCES: no slot.
Status NewMemoryStore(VarStore* store, uint64_t size, uint32_t headerLength, uint8_t flags);

// Copies the newest value of one variable as a single head record.
// EFI_INVALID_PARAMETER: null name. EFI_ALREADY_STARTED: the destination
// holds it already. EFI_OUT_OF_RESOURCES: no scratch slot or no room.
// Otherwise the read or write status.
Status CopyVariable(const Char16* name, const Guid* guid, const VarStore* source,
                    VarStore* destination);

// Copies every live variable of source that the filter accepts (all without
// a filter) and is not yet in destination, then runs the follow-up list.
// EFI_NOT_FOUND and EFI_ALREADY_STARTED of single copies are ignored; any
// other error ends the walk and is returned.
Status CopyVariables(const VarStore* source, VarStore* destination,
                     const VariablePredicate* filter, const void* filterContext,
                     const FollowUpStep* followUp);

// As CopyVariables, but a failed copy does not end the walk: every other
// variable is still copied and the first error is returned.
Status CopyVariablesBestEffort(const VarStore* source, VarStore* destination,
                               const VariablePredicate* filter, const void* filterContext,
                               const FollowUpStep* followUp);

// A compacted copy of source in a scratch slot (the caller releases its
// Base with ReleaseScratch on success; on error nothing stays taken).
// Linear in the source's records: see LastCopyWalkIndexed.
Status BuildCompactedCopy(const VarStore* source, const VariablePredicate* filter,
                          const void* filterContext, const FollowUpStep* followUp, VarStore* copy);

// TRUE when the last walk of CopyVariables (also inside BuildCompactedCopy
// and the single-area refill) found every variable through its index of the
// source's heads. The walk uses the index only into a destination that
// starts without records, and falls back to lookups by name, with the same
// result, when the index does not fit the name buffer's slot or a write
// leaves anything but one findable head.
bool LastCopyWalkIndexed();

// Makes the store's content equal the prepared copy, through the store's
// ops. EFI_UNSUPPORTED: no ops. EFI_INVALID_PARAMETER: the copy's geometry
// does not describe records and a GUID table that fit the store (nothing is
// touched). Errors of PrepareRewrite, the refill, the bulk write
// (EFI_DEVICE_ERROR) or FinishRewrite. On a single area every variable of
// the copy that can be written back is, also past one that fails (the first
// error is returned). After any attempt that reached the flash the
// descriptor, the defaults views and the name index follow the image.
Status CommitStoreImage(VarStore* store, const VarStore* copy);

// TRUE when the next record can be written at Free: the last record is
// whole, Free and the next GUID-table slot are erased, and no update link is
// torn (StoreHasNoTornLink), whatever operations serve the store: a store
// kept in memory was loaded from flash too. A torn link would make a record
// written later where it points the variable's value; FALSE sends the write
// through a compaction, which drops the link. The record writers check the
// rest of the extent they program themselves.
bool StoreTailIsClean(const VarStore* store);

// Checks the store against its backing; when out of step, reloads it and
// carries the old image's variables over (only the preserved ones and the
// boot options when the flash was written from outside). EFI_SUCCESS: in
// step. STORE_ADOPTED (5): an outside store was adopted. STORE_FORMATTED
// (3): reloaded with everything carried. EFI_UNSUPPORTED: null store or no
// ops. Errors of the reload or of the write-back; a failed reload leaves
// the old image as the store's view (it then differs from the flash, so the
// next call recovers again and carries what memory holds). With a spare area the
// carry into an adopted store is one rewrite, so a power loss leaves either
// nothing or everything carried.
Status VerifyAndRecoverStore(VarStore* store);

// Re-points the defaults views of the store table at the containers'
// current data in NvStore (an absent container leaves an empty view). Each
// view keeps showing the container it showed: the chain layout tells where
// it can, else the note below, else the record the view still lies in.
void ReopenDefaultsStores();

// Whoever replaces NvStore's image takes a note of what each view shows
// first (while the views still match the image) and drops it when done.
// FALSE when a note is already pending (an outer replacement owns it; the
// caller then must not drop it).
bool NoteDefaultsViews();
void DropDefaultsViewNote();

// The pair a follow-up step works on; null outside CopyVariables.
const VarStore* CurrentCopySource();
VarStore* CurrentCopyDestination();

}  // namespace nvram
