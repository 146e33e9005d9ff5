/*
 * Keeps variable policies as variable-length entries packed in one growing pool block and decides
 * from them whether a SetVariable call may proceed. StartPolicyEngine puts PolicySetVariableCheck
 * into the check list, so it must run before LockCheckList closes registration. AddPolicy
 * validates an entry with CheckPolicyEntry, refuses a second one for the same name and appends a
 * copy to gPolicyEngine.Table. On a write, MatchBest walks that table for the most specific match,
 * whose size, attribute and lock rules then apply. A non-null gPolicyEngine.GetVariable marks the
 * engine as started; AddPolicy, DumpPolicies, LockPolicies and the check refuse to work without
 * it.
 */
#include "nvram/security/policy.h"

#include "nvram/security/policy_entry_reader.h"
#include "nvram/store/record.h"
#include "nvram/store/var_store.h"
#include "smm_frame/frame.h"
#include "text/bounded_string.h"
#include "uefi/attributes.h"

namespace nvram {

using uefi::Guid;
using uefi::Status;

PolicyEngineState gPolicyEngine = {};

// Initialised by position, so the order must follow the struct. DisablePolicies and LockPolicies
// have the same signature, and the compiler would not notice if they were swapped.
PolicyServices gPolicyServices = {
    POLICY_SERVICES_REVISION, DisablePolicies, PoliciesEnabled, AddPolicy, DumpPolicies, LockPolicies,
};

namespace {

// The entry's Size field is 16 bits wide.
constexpr uint64_t kMaxEntrySize = 0xFFFF;
// Used and Allocated are 32-bit fields; sums are formed in 64 bits and compared with this before
// they are narrowed.
constexpr uint64_t kMaxTableSize = 0xFFFFFFFFull;
constexpr uint64_t kLockNowNameLimit = 65535;

bool Ready() { return gPolicyEngine.GetVariable != nullptr; }

// Accepts lower-case digits too, unlike the wildcard of the property records: "Boot00af" matches a
// policy for "Boot####" but not the built-in record pattern.
bool IsHexDigit(uint16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// Matches a stored pattern (NUL-terminated, checked on entry) against a
// name, both read as little-endian UCS-2 bytes. On a match *strength is the
// number of '#' used, at most 255.
bool MatchPattern(const uint8_t* pattern, const uint8_t* name, uint8_t* strength) {
  uint32_t wildcards = 0;
  for (uint64_t i = 0;; i += 2) {
    // Both strings advance in step. A name that ends first yields 0, which is neither a
    // hexadecimal digit nor equal to a non-zero pattern character, so the loop stops there and
    // reads nothing behind the name's NUL.
    uint16_t p = uefi::ReadLe16(pattern + i);
    uint16_t v = uefi::ReadLe16(name + i);
    if (p == 0) {
      if (v != 0) return false;
      *strength = static_cast<uint8_t>(wildcards);
      return true;
    }
    if (p == u'#') {
      if (!IsHexDigit(v)) return false;
      if (wildcards < POLICY_MAX_WILDCARDS) ++wildcards;
      continue;
    }
    if (p != v) return false;
  }
}

// Lower strength means more specific. For "Boot0001", an entry with that exact name scores 0,
// "Boot####" scores 4 and an entry without a name scores 255, so the exact one governs wherever it
// stands in the table. The result points into the table and goes stale when AddPolicy moves it.
const uint8_t* MatchBest(const uint8_t* name, const Guid* guid, uint8_t* strength_out) {
  const uint8_t* best = nullptr;
  uint8_t best_strength = 0;
  const uint8_t* p = gPolicyEngine.Table;
  const uint8_t* end = p + gPolicyEngine.Used;
  // The walk relies on stored sizes being non-zero and adding up to Used. CheckPolicyEntry ensures
  // the first by its minimum size, AddPolicy the second by advancing Used by exactly the size it
  // copied.
  while (p < end) {
    policy_bytes::EntryHead head = policy_bytes::ReadHead(p);
    if (uefi::CompareMem(p + offsetof(VariablePolicyEntry, Namespace), guid, sizeof(Guid)) == 0) {
      uint8_t strength = 0;
      bool matched;
      // A name offset equal to the size means the entry has no name and covers its whole
      // namespace, at the weakest strength.
      if (head.NameOffset == head.Size) {
        strength = POLICY_MAX_WILDCARDS;
        matched = true;
      } else {
        matched = MatchPattern(p + head.NameOffset, name, &strength);
      }
      // The strict comparison keeps the earlier of two equally strong entries.
      if (matched && (best == nullptr || strength < best_strength)) {
        best = p;
        best_strength = strength;
        // Nothing can beat strength 0, so the rest of the table need not be read.
        if (strength == 0) break;
      }
    }
    p += head.Size;
  }
  if (strength_out != nullptr) *strength_out = best == nullptr ? 0 : best_strength;
  return best;
}

// True when the table holds an entry of the same namespace whose name is the
// same text (both without a name, or the same pattern character for
// character). The strength rule alone misses patterns: '#' matches only a
// hexadecimal digit, never another '#'.
bool HasSameNamedEntry(const uint8_t* entry, const policy_bytes::EntryHead& head) {
  const uint8_t* p = gPolicyEngine.Table;
  const uint8_t* end = p + gPolicyEngine.Used;
  // Includes the terminating NUL; it is 0 for an entry without a name, so two such entries of one
  // namespace compare as equal.
  uint64_t name_bytes = head.Size - head.NameOffset;
  while (p < end) {
    policy_bytes::EntryHead other = policy_bytes::ReadHead(p);
    if (uefi::CompareMem(p + offsetof(VariablePolicyEntry, Namespace),
                         entry + offsetof(VariablePolicyEntry, Namespace), sizeof(Guid)) == 0 &&
        static_cast<uint64_t>(other.Size - other.NameOffset) == name_bytes &&
        uefi::CompareMem(p + other.NameOffset, entry + head.NameOffset, name_bytes) == 0) {
      return true;
    }
    p += other.Size;
  }
  return false;
}

// The first byte of a lock's state variable, read from the stores
// themselves rather than through the GetVariable the engine was started
// with: once the runtime filter is on, that one hides a state variable
// without runtime access, and the lock would open at runtime. Answers as a
// one-byte GetVariable does: EFI_SUCCESS (*size 0 or 1), EFI_BUFFER_TOO_SMALL
// for longer data, EFI_NOT_FOUND, EFI_ABORTED when the record's data cannot
// be located.
Status ReadStateByte(const Char16* name, const Guid* guid, uint8_t* value, uint64_t* size) {
  // No variable has an empty name; a hostile record with one is not a state.
  if (name[0] == 0) return uefi::EFI_NOT_FOUND;
  uint64_t name_size = 0;
  uint8_t* head = nullptr;
  uint8_t* newest = nullptr;
  VarStore* store = nullptr;
  if (!FindVariable(name, guid, &name_size, &head, &newest, &store, nullptr, nullptr, nullptr)) {
    return uefi::EFI_NOT_FOUND;
  }
  *size = 1;
  return ReadRecordData(newest, name_size, nullptr, size, value, store);
}

}  // namespace

void ResetPolicyEngine() {
  gPolicyEngine = PolicyEngineState{};
  gDriverFlags.PoliciesLocked = 0;
}

// Gatekeeper for the table: the walks and PolicySetVariableCheck later use Size, NameOffset and
// the state name without testing them again, so a rule loosened here must be made up for there.
bool CheckPolicyEntry(const VariablePolicyEntry* entry) {
  if (entry == nullptr) return false;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(entry);
  // Version and Size first: an entry that claims fewer than 44 bytes may
  // really be that short, so nothing past them is read before the test.
  uint32_t version;
  uefi::CopyMem(&version, bytes + offsetof(VariablePolicyEntry, Version), sizeof(version));
  if (uefi::ReadLe16(bytes + offsetof(VariablePolicyEntry, Size)) < POLICY_ENTRY_MIN_SIZE ||
      version != VARIABLE_POLICY_ENTRY_REVISION) {
    return false;
  }
  VariablePolicyEntry fixed;
  uefi::CopyMem(&fixed, bytes, sizeof(fixed));
  uintptr_t start = reinterpret_cast<uintptr_t>(bytes);
  // Refuses an entry whose claimed size would run past the top of the address space.
  if (start + fixed.Size < start) return false;
  if (fixed.MaxSize == 0 || fixed.LockType >= POLICY_LOCK_TYPE_COUNT) return false;

  if (fixed.LockType == POLICY_LOCK_ON_STATE) {
    // A lock-on-state entry carries its state variable's name between the fixed part and the
    // policy name, and the policy name must begin directly behind that NUL. The other lock types
    // have nothing in between, so their name offset must be the minimum size.
    uint64_t nul = policy_bytes::FindNul(bytes, POLICY_STATE_NAME_OFFSET, fixed.Size);
    if (nul == 0 || fixed.NameOffset != nul + 2) return false;
  } else if (fixed.NameOffset != POLICY_ENTRY_MIN_SIZE) {
    return false;
  }

  if (fixed.NameOffset == fixed.Size) return true;
  if (fixed.NameOffset > fixed.Size) return false;
  uint64_t nul = policy_bytes::FindNul(bytes, fixed.NameOffset, fixed.Size);
  // The first NUL must be the last character, which rules out trailing bytes and embedded
  // terminators. For "Key####" the name starts at 44, its NUL is at 44 + 14 = 58, and Size must be
  // 60.
  if (nul == 0 || nul + 2 != fixed.Size) return false;
  uint32_t wildcards = 0;
  for (uint64_t i = fixed.NameOffset; i < nul; i += 2) {
    if (uefi::ReadLe16(bytes + i) == u'#') ++wildcards;
  }
  // More wildcards than this could not be told apart by MatchPattern, whose count stops at the
  // same limit.
  return wildcards <= POLICY_MAX_WILDCARDS;
}

const VariablePolicyEntry* FindMatchingPolicy(const Char16* name, const Guid* guid, uint8_t* strength) {
  if (strength != nullptr) *strength = 0;
  if (name == nullptr || guid == nullptr) return nullptr;
  return reinterpret_cast<const VariablePolicyEntry*>(
      MatchBest(reinterpret_cast<const uint8_t*>(name), guid, strength));
}

// Validation and the duplicate tests come before any allocation, and the table fields change only
// once nothing can fail any more. The entry is copied, so the caller keeps ownership of its own.
Status EFIAPI AddPolicy(const VariablePolicyEntry* entry) {
  if (!Ready()) return uefi::EFI_NOT_READY;
  if (gDriverFlags.PoliciesLocked) return uefi::EFI_WRITE_PROTECTED;
  if (!CheckPolicyEntry(entry)) return uefi::EFI_INVALID_PARAMETER;

  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(entry);
  policy_bytes::EntryHead head = policy_bytes::ReadHead(bytes);
  static constexpr uint8_t kEmptyName[2] = {0, 0};
  // An entry without a name is looked up under an empty name, since there are no name bytes behind
  // its offset to read.
  const uint8_t* name = head.NameOffset == head.Size ? kEmptyName : bytes + head.NameOffset;
  Guid ns;
  uefi::CopyMem(&ns, bytes + offsetof(VariablePolicyEntry, Namespace), sizeof(ns));
  uint8_t strength = 0;
  // Only an exact match counts as a duplicate here. "Boot0001" may be added beside "Boot####",
  // because that match has strength 4.
  if (MatchBest(name, &ns, &strength) != nullptr && strength == 0) return uefi::EFI_ALREADY_STARTED;
  if (HasSameNamedEntry(bytes, head)) return uefi::EFI_ALREADY_STARTED;

  uint64_t new_used = static_cast<uint64_t>(gPolicyEngine.Used) + head.Size;
  if (new_used > kMaxTableSize) return uefi::EFI_ABORTED;
  if (new_used > gPolicyEngine.Allocated) {
    // Rounds up to whole growth steps: 4,090 used bytes plus a 44-byte entry make 4,134, which
    // gives 8,192. Rounding can itself pass 32 bits, hence the second limit test.
    uint64_t new_allocated = (new_used + POLICY_TABLE_GROWTH - 1) / POLICY_TABLE_GROWTH * POLICY_TABLE_GROWTH;
    if (new_allocated > kMaxTableSize) return uefi::EFI_ABORTED;
    auto* grown = static_cast<uint8_t*>(frame::AllocatePool(new_allocated));
    if (grown == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
    if (gPolicyEngine.Table != nullptr) {
      uefi::CopyMem(grown, gPolicyEngine.Table, gPolicyEngine.Used);
      // Pointers obtained earlier from FindMatchingPolicy are dead from here on.
      frame::FreePool(gPolicyEngine.Table);
    }
    gPolicyEngine.Table = grown;
    gPolicyEngine.Allocated = static_cast<uint32_t>(new_allocated);
  }
  uefi::CopyMem(gPolicyEngine.Table + gPolicyEngine.Used, bytes, head.Size);
  gPolicyEngine.Count += 1;
  gPolicyEngine.Used = static_cast<uint32_t>(new_used);
  return uefi::EFI_SUCCESS;
}

Status EFIAPI DumpPolicies(void* buffer, uint32_t* size) {
  if (!Ready()) return uefi::EFI_NOT_READY;
  if (size == nullptr || (*size != 0 && buffer == nullptr)) return uefi::EFI_INVALID_PARAMETER;
  // Calling with size 0 and a null buffer asks for the needed size; with an empty table that call
  // succeeds with size 0.
  if (*size < gPolicyEngine.Used) {
    *size = gPolicyEngine.Used;
    return uefi::EFI_BUFFER_TOO_SMALL;
  }
  if (gPolicyEngine.Used != 0) uefi::CopyMem(buffer, gPolicyEngine.Table, gPolicyEngine.Used);
  *size = gPolicyEngine.Used;
  return uefi::EFI_SUCCESS;
}

Status EFIAPI LockPolicies() {
  if (!Ready()) return uefi::EFI_NOT_READY;
  if (gDriverFlags.PoliciesLocked) return uefi::EFI_WRITE_PROTECTED;
  gDriverFlags.PoliciesLocked = 1;
  return uefi::EFI_SUCCESS;
}

Status EFIAPI DisablePolicies() {
  if (!Ready()) return uefi::EFI_NOT_READY;
  return uefi::EFI_WRITE_PROTECTED;
}

Status EFIAPI PoliciesEnabled(uefi::Boolean* enabled) {
  if (enabled == nullptr) return uefi::EFI_INVALID_PARAMETER;
  *enabled = Ready() ? uefi::kTrue : uefi::kFalse;
  return uefi::EFI_SUCCESS;
}

// Limits are tested before the lock, so a bad write to a locked variable reports
// EFI_INVALID_PARAMETER. This matters to RunSetVariableChecks, which overlooks only
// EFI_WRITE_PROTECTED for internal writers.
Status EFIAPI PolicySetVariableCheck(const Char16* name, const Guid* guid, uint32_t attributes,
                                     uint64_t data_size, const void* data) {
  (void)data;
  if (!Ready()) return uefi::EFI_NOT_READY;
  if (name == nullptr || guid == nullptr) return uefi::EFI_INVALID_PARAMETER;
  // An append of 0 bytes is not a deletion and has to satisfy the limits.
  bool deletion = data_size == 0 && (attributes & uefi::EFI_VARIABLE_APPEND_WRITE) == 0;

  const uint8_t* match = MatchBest(reinterpret_cast<const uint8_t*>(name), guid, nullptr);
  if (match == nullptr) return uefi::EFI_SUCCESS;
  // Entries are aligned to 2 bytes at best, so the wider fields are read from a local copy.
  VariablePolicyEntry policy;
  uefi::CopyMem(&policy, match, sizeof(policy));

  if (!deletion) {
    if (policy.MinSize != 0 && data_size < policy.MinSize) return uefi::EFI_INVALID_PARAMETER;
    if (data_size > policy.MaxSize) return uefi::EFI_INVALID_PARAMETER;
    if ((attributes & policy.RequiredAttributes) != policy.RequiredAttributes) {
      return uefi::EFI_INVALID_PARAMETER;
    }
    if ((attributes & policy.ForbiddenAttributes) != 0) return uefi::EFI_INVALID_PARAMETER;
  }

  switch (policy.LockType) {
    case POLICY_LOCK_NOW:
      return uefi::EFI_WRITE_PROTECTED;
    case POLICY_LOCK_ON_CREATE: {
      uint64_t size = 0;
      // A probe with size 0 and no buffer: a variable that holds data answers EFI_BUFFER_TOO_SMALL
      // and is locked. Any other answer leaves the write open, so the first creation passes.
      Status status = gPolicyEngine.GetVariable(name, guid, nullptr, &size, nullptr);
      return status == uefi::EFI_BUFFER_TOO_SMALL ? uefi::EFI_WRITE_PROTECTED : uefi::EFI_SUCCESS;
    }
    case POLICY_LOCK_ON_STATE: {
      PolicyLockOnState state;
      uefi::CopyMem(&state, match + POLICY_STATE_NAMESPACE_OFFSET, POLICY_STATE_NAME_OFFSET - POLICY_STATE_NAMESPACE_OFFSET);
      // Entries are stored at even offsets of the table, so the name is
      // aligned for UCS-2.
      const Char16* state_name = reinterpret_cast<const Char16*>(match + POLICY_STATE_NAME_OFFSET);
      uint8_t value = 0;
      uint64_t size = 1;
      Status status = ReadStateByte(state_name, &state.StateNamespace, &value, &size);
      if (status == uefi::EFI_SUCCESS) {
        // A state variable without data has no byte to compare.
        return size == 1 && value == state.StateValue ? uefi::EFI_WRITE_PROTECTED : uefi::EFI_SUCCESS;
      }
      // An absent state variable, or one longer than a byte, does not engage the lock. Other read
      // errors refuse the write, since the state is then unknown.
      if (status == uefi::EFI_NOT_FOUND || status == uefi::EFI_BUFFER_TOO_SMALL) return uefi::EFI_SUCCESS;
      return uefi::EFI_ABORTED;
    }
    default:
      return uefi::EFI_SUCCESS;
  }
}

Status MakeLockNowPolicy(const Guid* guid, const Char16* name, VariablePolicyEntry** entry) {
  if (entry == nullptr || guid == nullptr) return uefi::EFI_INVALID_PARAMETER;
  // The scan limit also deals with a name that has no NUL: the resulting size exceeds 0xFFFF and
  // is refused before anything is copied. The longest name that fits has 32,744 characters, 44 + 2
  // * 32,745 = 65,534 bytes.
  uint64_t name_chars = name == nullptr ? 0 : BoundedStrLength(name, kLockNowNameLimit) + 1;
  uint64_t size = POLICY_ENTRY_MIN_SIZE + 2 * name_chars;
  if (size > kMaxEntrySize) return uefi::EFI_BUFFER_TOO_SMALL;
  auto* bytes = static_cast<uint8_t*>(frame::AllocatePool(size));
  if (bytes == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  VariablePolicyEntry fixed = {};
  fixed.Version = VARIABLE_POLICY_ENTRY_REVISION;
  fixed.Size = static_cast<uint16_t>(size);
  fixed.NameOffset = POLICY_ENTRY_MIN_SIZE;
  fixed.Namespace = *guid;
  fixed.MinSize = 0;
  // The widest range, with both attribute masks left at 0, so no write fails on the limits and the
  // lock alone decides. CheckPolicyEntry would refuse a MaxSize of 0.
  fixed.MaxSize = 0xFFFFFFFF;
  fixed.LockType = POLICY_LOCK_NOW;
  uefi::CopyMem(bytes, &fixed, sizeof(fixed));
  if (name_chars != 0) {
    uefi::CopyMem(bytes + POLICY_ENTRY_MIN_SIZE, name, 2 * (name_chars - 1));
    bytes[size - 2] = 0;
    bytes[size - 1] = 0;
  }
  *entry = reinterpret_cast<VariablePolicyEntry*>(bytes);
  return uefi::EFI_SUCCESS;
}

Status LockVariableNow(const Char16* name, const Guid* guid) {
  if (name == nullptr || guid == nullptr || name[0] == 0) return uefi::EFI_INVALID_PARAMETER;
  VariablePolicyEntry* entry = nullptr;
  Status status = MakeLockNowPolicy(guid, name, &entry);
  if (uefi::IsError(status)) return status;
  status = AddPolicy(entry);
  if (status == uefi::EFI_ALREADY_STARTED) {
    // A policy for this name exists already, so ask whether it locks. Size 0 with attributes 0 has
    // the form of a deletion, which skips the limits and leaves the lock as the only reason for
    // EFI_WRITE_PROTECTED.
    Status check = PolicySetVariableCheck(name, guid, 0, 0, nullptr);
    status = check == uefi::EFI_WRITE_PROTECTED ? uefi::EFI_SUCCESS : uefi::EFI_ACCESS_DENIED;
  }
  // AddPolicy stored its own copy, so the block is released on success and failure alike.
  frame::FreePool(entry);
  return status;
}

Status StartPolicyEngine(uefi::GetVariableFn get_variable, const uefi::BufferCheckService* buffer_check) {
  if (Ready()) return uefi::EFI_ALREADY_STARTED;
  if (get_variable == nullptr) return uefi::EFI_INVALID_PARAMETER;
  ResetPolicyEngine();
  auto* copy = static_cast<uint8_t*>(frame::AllocatePool(POLICY_MESSAGE_MAX_SIZE));
  if (copy == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  // Fails once the check list is locked; the message copy is then given back and GetVariable is
  // still null, so the engine counts as not started.
  Status status = AddSetVariableCheck(PolicySetVariableCheck);
  if (uefi::IsError(status)) {
    frame::FreePool(copy);
    return status;
  }
  gPolicyEngine.MessageCopy = copy;
  gPolicyEngine.BufferCheck = buffer_check;
  // Set only after the steps that undo the start on failure, because this pointer is what Ready
  // tests.
  gPolicyEngine.GetVariable = get_variable;

  uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  // From here on an error no longer undoes the start: the check stays registered, and a second
  // call returns EFI_ALREADY_STARTED without trying the SMI registration again.
  if (smst == nullptr || smst->SmiHandlerRegister == nullptr) return uefi::EFI_NOT_READY;
  return smst->SmiHandlerRegister(PolicySmiHandler, &kVariablePolicySmiGuid, &gPolicyEngine.DispatchHandle);
}

}  // namespace nvram
