#include "nvram/services/set_variable.h"

#include "nvram/flash/reclaim.h"
#include "nvram/security/auth.h"
#include "nvram/security/check_list.h"
#include "nvram/services/defaults.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/name_rules.h"
#include "nvram/services/super_io_guard.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;  // status codes and attribute bits

namespace {

struct SetVariableState {
  const SetVariableHook* Before;
  const SetVariableAfterHook* After;
};

constinit SetVariableState gSetVariable = {kEmptySetVariableHooks, kEmptySetVariableAfterHooks};

// SMRAM pool bytes released when the write ends, however it ends.
struct PoolBuffer {
  uint8_t* Bytes = nullptr;
  PoolBuffer() = default;
  PoolBuffer(const PoolBuffer&) = delete;
  PoolBuffer& operator=(const PoolBuffer&) = delete;
  ~PoolBuffer() {
    if (Bytes != nullptr) frame::FreePool(Bytes);
  }
  // FALSE when the pool is exhausted.
  bool CopyOf(const void* from, uint64_t size) {
    Bytes = static_cast<uint8_t*>(frame::AllocatePool(size));
    if (Bytes == nullptr) return false;
    CopyMem(Bytes, from, size);
    return true;
  }
};

// Pre-memory variables {01368881-C4AD-4B1D-B631-D57A8EC8DB6B}: a large write
// under this GUID may still run the second reclaim round.
constexpr Guid kPreMemoryGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};

// The EFI_VARIABLE_AUTHENTICATION_2 descriptor: EFI_TIME, then a
// WIN_CERTIFICATE whose 32-bit dwLength counts the certificate.
constexpr uint64_t kTimeSize = 16;
constexpr uint64_t kCertLengthFieldSize = 4;

constexpr uint64_t kMaxDataSize = 0xFFFF;
constexpr uint64_t kLargeGrowth = 512;
constexpr uint64_t kLargeSize = 1024;

bool IsWrite(uint32_t attributes, uint64_t dataSize) {
  return ((attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || dataSize != 0) &&
         (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
}

// What the check list sees of a time-based authenticated write: the payload
// behind the descriptor. Data too short for the descriptor it announces is
// shown whole (the authenticated-write step refuses it later either way).
void ChecksPayload(uint32_t attributes, uint64_t dataSize, const void* data, uint64_t* payloadSize,
                   const void** payload) {
  *payloadSize = dataSize;
  *payload = data;
  if ((attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0 || data == nullptr) return;
  if (dataSize < kTimeSize + kCertLengthFieldSize) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint64_t certLength = ReadLe32(bytes + kTimeSize);
  if (certLength > dataSize - kTimeSize) return;
  *payloadSize = dataSize - kTimeSize - certLength;
  *payload = bytes + (dataSize - *payloadSize);
}

// Bytes of the caller's name with its terminator, looked for only within
// limit bytes; limit + 1 when it does not end there.
uint64_t NameBytesWithin(const Char16* name, uint64_t limit) {
  for (uint64_t i = 0; 2 * (i + 1) <= limit; ++i) {
    if (name[i] == 0) return 2 * (i + 1);
  }
  return limit + 1;
}

// Stored name bytes of a head (what RecordData and AppendUpdateRecord take).
bool StoredNameSize(const uint8_t* head, const VarStore* store, uint64_t* nameSize) {
  RecordName located{};
  if (!RecordNameLocate(head, store, &located)) return false;
  *nameSize = located.Size;
  return true;
}

bool DataEqual(const void* a, uint64_t aSize, const void* b, uint64_t bSize) {
  if (aSize != bSize) return false;
  return aSize == 0 || CompareMem(a, b, aSize) == 0;
}

// One request's view of the update, filled by the lookup.
struct Update {
  const Char16* Name;
  const Guid* Vendor;
  uint32_t Attributes;
  uint64_t NewSize;
  const uint8_t* Data;
  VarStore* Target;
  uint8_t* CurrentHead;  // the current value's head in Target; null when none
  uint8_t* CurrentNewest;
  uint64_t CurrentNameSize;
  bool DefaultExists;  // only a read-only (defaults) head holds the variable
  const uint8_t* OldData;
  uint64_t OldSize;
  AuthInfo Auth;
};

void SetHeadValid(uint8_t* head, bool valid) {
  if (head == nullptr) return;
  head[9] = valid ? static_cast<uint8_t>(head[9] | RECORD_VALID)
                  : static_cast<uint8_t>(head[9] & ~RECORD_VALID);
}

// Compacts the target and writes the variable into the compacted image.
// writeError is the status of the write that sent the request here, or
// EFI_SUCCESS when the tail was not clean to begin with. The current head's
// valid bit is cleared in the image only while a copy is built (so the copy
// leaves the old value out) and is back before anything else runs; the
// image then always follows the flash, whatever the commit did.
Status Reclaim(Update& u, Status writeError) {
  const bool append = (u.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  Status result = EFI_OUT_OF_RESOURCES;
  for (int round = 1; round <= 2; ++round) {
    // The second round drops every unprotected variable of the store; only
    // the firmware's own writes may do that. A caller outside SMM after
    // ready-to-lock could otherwise wipe variables it has no right to touch.
    if (round == 2 && SetVariablePhase() == PHASE_EXTERNAL) {
      result = EFI_OUT_OF_RESOURCES;
      break;
    }
    VarStore copy{};
    SetHeadValid(u.CurrentHead, false);
    Status built = BuildCompactedCopy(u.Target, round == 1 ? nullptr : ProtectedVariablePredicates,
                                      nullptr, nullptr, &copy);
    SetHeadValid(u.CurrentHead, true);
    if (IsError(built)) {
      if (copy.Base != nullptr) ReleaseScratch(copy.Base);
      result = writeError == EFI_SUCCESS ? built : writeError;
      break;
    }
    Status created = CreateVariableRecord(u.Name, u.Vendor, u.Attributes, u.NewSize, u.Data, &copy,
                                          nullptr, &u.Auth, append ? u.OldData : nullptr,
                                          append && u.OldData != nullptr ? u.OldSize : 0);
    if (created == EFI_OUT_OF_RESOURCES) {
      ReleaseScratch(copy.Base);
      result = EFI_OUT_OF_RESOURCES;
      uint64_t growth = u.NewSize - u.OldSize;  // unsigned: a shrinking value counts as large
      if (growth >= kLargeGrowth && u.NewSize >= kLargeSize &&
          !InProtectedList(nullptr, u.Name, u.Vendor) && !GuidEqual(*u.Vendor, kPreMemoryGuid)) {
        break;
      }
      continue;
    }
    if (IsError(created)) {
      ReleaseScratch(copy.Base);
      result = created;
      break;
    }
    Status committed = CommitStoreImage(u.Target, &copy);
    ReleaseScratch(copy.Base);
    if (!IsError(committed)) return committed;
    result = committed;
    break;
  }
  // The recovery only brings the image back in step with the flash; the
  // error that stopped the reclaim is the request's result.
  IgnoreResult(VerifyAndRecoverStore(u.Target), "the reclaim's error is the result");
  return result;
}

// EFI_OUT_OF_RESOURCES, or a device error that left the tail unclean, goes
// through Reclaim; anything else is the result.
Status Outcome(Update& u, Status written) {
  if (written == EFI_OUT_OF_RESOURCES || (written == EFI_DEVICE_ERROR && !StoreTailIsClean(u.Target))) {
    return Reclaim(u, written);
  }
  return written;
}

Status Delete(Update& u, VarStore* visibleStore) {
  if (u.CurrentHead == nullptr) return EFI_NOT_FOUND;
  if (gDriverFlags.AtRuntime && (u.Target->Flags & VAR_STORE_NON_VOLATILE) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (IsDefaultsVariable(u.Name, u.Vendor)) return EFI_WRITE_PROTECTED;
  if (u.Target->Ops == nullptr) return EFI_UNSUPPORTED;
  Status s = DeleteRecord(u.CurrentHead, u.Target);
  if (IsError(s)) return EFI_DEVICE_ERROR;
  if (visibleStore == u.Target) IndexForget(u.Name, u.Vendor, u.Target);
  return EFI_SUCCESS;
}

void AfterDefaultsChange() {
  ReopenDefaultsStores();
  RebuildNameIndex();
}

Status WriteNew(Update& u, bool clean) {
  const bool append = (u.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (u.DefaultExists && !append && DataEqual(u.Data, u.NewSize, u.OldData, u.OldSize)) {
    return EFI_SUCCESS;
  }
  if (!clean) return Reclaim(u, EFI_SUCCESS);
  uint8_t* at = u.Target->Free;
  Status s = CreateVariableRecord(u.Name, u.Vendor, u.Attributes, u.NewSize, u.Data, u.Target, nullptr,
                                  &u.Auth, nullptr, 0);
  if (s == EFI_SUCCESS) {
    if (IsDefaultsVariable(u.Name, u.Vendor)) {
      AfterDefaultsChange();
    } else if (u.DefaultExists) {
      // A defaults store ahead of NvStore keeps supplying the visible value.
      if ((gStore.Table.StoreTableFlags & (STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST)) == 0) {
        IndexUpsert(at, u.Target);
      }
    } else {
      IndexAppend(at, u.Target);
    }
  }
  return Outcome(u, s);
}

Status WriteExisting(Update& u, bool clean) {
  const bool isDefaults = IsDefaultsVariable(u.Name, u.Vendor);
  const bool append = (u.Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  if (isDefaults) {
    // The guard judges a whole container; appended bytes land behind the
    // old GUID table and could add or resize defaults it never sees.
    if (append) return EFI_ACCESS_DENIED;
    Status v = ValidateDefaultsReplacement(u.Name, u.NewSize, u.Data);
    if (IsError(v)) return v;
  }
  if (!clean) return Reclaim(u, EFI_SUCCESS);
  if (u.Target->Ops == nullptr) return EFI_UNSUPPORTED;
  // An update record with bytes equal to the stored ones programs nothing,
  // which would drop a new timestamp: the signed payload could then be
  // replayed later. Such a write gets a fresh head through the compaction.
  if ((u.Attributes & EXT_AUTH_BITS) != 0 && !append &&
      DataEqual(u.Data, u.NewSize, u.OldData, u.OldSize)) {
    AuthInfo stored{};
    ReadAuthInfo(u.CurrentHead, u.Target, &stored);
    if (stored.AuthStamp != u.Auth.AuthStamp) return Reclaim(u, EFI_SUCCESS);
  }
  Status s = AppendUpdateRecord(u.CurrentHead, u.CurrentNameSize, u.Attributes, u.NewSize, u.Data,
                                u.CurrentNewest, &u.Auth, u.Target, u.Target->Ops);
  if (s == EFI_SUCCESS && isDefaults) AfterDefaultsChange();
  return Outcome(u, s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hooks

constinit const SetVariableHook kEmptySetVariableHooks[] = {nullptr};
constinit const SetVariableAfterHook kEmptySetVariableAfterHooks[] = {nullptr};

void SetSetVariableHooks(const SetVariableHook* before, const SetVariableAfterHook* after) {
  gSetVariable.Before = before != nullptr ? before : kEmptySetVariableHooks;
  gSetVariable.After = after != nullptr ? after : kEmptySetVariableAfterHooks;
}

const SetVariableHook* ActiveSetVariableHooks() { return gSetVariable.Before; }
const SetVariableAfterHook* ActiveSetVariableAfterHooks() { return gSetVariable.After; }

// ---------------------------------------------------------------------------
// The request path

uint32_t SetVariablePhase() {
  return gDriverFlags.ReadyToLockReached != 0 && gDriverFlags.CallerOutsideSmm != 0 ? PHASE_EXTERNAL
                                                                                     : PHASE_INTERNAL;
}

Status ValidateSetVariable(const Char16* name, const Guid* guid, uint32_t attributes,
                           uint64_t dataSize, const void* data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes >= 0x80) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (gDriverFlags.AtRuntime && attributes != 0) {
    if ((attributes & EFI_VARIABLE_NON_VOLATILE) == 0) return EFI_INVALID_PARAMETER;
    if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0 && gDriverFlags.RuntimeFilterEnabled) {
      return EFI_INVALID_PARAMETER;
    }
  }
  if (IsWrite(attributes, dataSize) &&
      !NameRulesAllow(name, guid, attributes & ~EFI_VARIABLE_APPEND_WRITE)) {
    return EFI_INVALID_PARAMETER;
  }
  uint64_t payloadSize = 0;
  const void* payload = nullptr;
  ChecksPayload(attributes, dataSize, data, &payloadSize, &payload);
  Status checked = RunSetVariableChecks(name, guid, attributes, payloadSize, payload, SetVariablePhase());
  if (IsError(checked) && checked != EFI_NOT_READY) return checked;
  return EFI_SUCCESS;
}

Status UpdateVariable(const Char16* name, const Guid* guid, uint32_t attributes, uint64_t dataSize,
                      const void* data) {
  if (dataSize > kMaxDataSize) return EFI_OUT_OF_RESOURCES;
  Status valid = ValidateSetVariable(name, guid, attributes, dataSize, data);
  if (IsError(valid)) return valid;

  const bool bootAccess = (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0;
  const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
  Update u{};
  u.Name = name;
  u.Vendor = guid;
  u.Attributes = attributes;
  VarStore* visibleStore = nullptr;
  for (int attempt = 0;;) {
    uint8_t* head = nullptr;
    uint8_t* newest = nullptr;
    uint64_t nameSize = 0;
    uint8_t* writableHead = nullptr;
    uint8_t* writableNewest = nullptr;
    VarStore* writableStore = nullptr;
    visibleStore = nullptr;
    bool found = FindVariable(name, guid, &nameSize, &head, &newest, &visibleStore, &writableHead,
                              &writableNewest, &writableStore);
    u.CurrentHead = nullptr;
    u.CurrentNewest = nullptr;
    u.DefaultExists = false;
    u.OldData = nullptr;
    u.OldSize = 0;
    u.Auth = AuthInfo{};
    VarStore* nvStore = gStore.Table.NvStore;
    VarStore* volatileStore = gStore.Table.VolatileStore;
    if (found && writableHead != nullptr && writableStore != nullptr) {
      if (RuntimeOnlyMode() && (RecordFlags(writableHead) & RECORD_RUNTIME) == 0) return EFI_INVALID_PARAMETER;
      if (bootAccess && writableStore != (nonVolatile ? nvStore : volatileStore)) return EFI_INVALID_PARAMETER;
      if (!StoredNameSize(writableHead, writableStore, &u.CurrentNameSize)) return EFI_ABORTED;
      u.CurrentHead = writableHead;
      u.CurrentNewest = writableNewest != nullptr ? writableNewest : LatestInstance(writableHead, writableStore);
      ReadAuthInfo(writableHead, writableStore, &u.Auth);
      u.OldData = RecordData(writableHead, u.CurrentNameSize, &u.OldSize, writableStore);
      if (u.OldData == nullptr) u.OldSize = 0;
      u.Target = writableStore;
    } else {
      if (found && head != nullptr && visibleStore != nullptr) {
        if (bootAccess && !nonVolatile) return EFI_INVALID_PARAMETER;
        uint64_t defaultNameSize = 0;
        if (StoredNameSize(head, visibleStore, &defaultNameSize)) {
          ReadAuthInfo(head, visibleStore, &u.Auth);
          u.OldData = RecordData(head, defaultNameSize, &u.OldSize, visibleStore);
          if (u.OldData == nullptr) u.OldSize = 0;
        }
        u.DefaultExists = true;
      }
      u.Target = nonVolatile ? nvStore : volatileStore;
      if (u.Target == nullptr) return EFI_INVALID_PARAMETER;
    }
    Status verified = VerifyAndRecoverStore(u.Target);
    if (IsError(verified)) return verified;
    if (verified == EFI_SUCCESS) break;
    // The store was reloaded: every pointer of the lookup is stale.
    if (++attempt == 2) return EFI_DEVICE_ERROR;
  }

  const bool clean = StoreTailIsClean(u.Target);
  if (NameBytesWithin(name, u.Target->Size) > u.Target->Size) return EFI_OUT_OF_RESOURCES;

  // The authenticated-write step may point the data at the payload behind
  // its descriptor and shorten it in place (duplicates of an append). The
  // caller's buffer is not ours to change (another SMM driver's, perhaps
  // read-only), so an authenticated append works on an SMRAM copy.
  uint8_t* payload = static_cast<uint8_t*>(const_cast<void*>(data));
  uint64_t payloadSize = dataSize;
  PoolBuffer copy;
  constexpr uint32_t kAuthenticatedAppend =
      EFI_VARIABLE_APPEND_WRITE | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
  if ((attributes & kAuthenticatedAppend) == kAuthenticatedAppend && dataSize != 0) {
    if (!copy.CopyOf(data, dataSize)) return EFI_OUT_OF_RESOURCES;
    payload = copy.Bytes;
  }
  Status auth = ProcessAuthenticatedWrite(name, guid, &attributes, &payload, &payloadSize, u.OldData,
                                          u.OldSize, &u.Auth);
  if (auth == EFI_ALREADY_STARTED) return EFI_SUCCESS;
  if (IsError(auth)) return auth;
  u.Data = payload;
  u.NewSize = attributes != 0 ? payloadSize : 0;

  if (!IsWrite(attributes, u.NewSize)) return Delete(u, visibleStore);
  return u.CurrentHead == nullptr ? WriteNew(u, clean) : WriteExisting(u, clean);
}

Status SetVariableCore(const Char16* name, const Guid* guid, uint32_t attributes,
                       uint64_t dataSize, const void* data) {
  Status valid = ValidateSetVariable(name, guid, attributes, dataSize, data);
  if (IsError(valid)) return valid;
  SuperIoGuardEnter();
  Status result = EFI_UNSUPPORTED;
  const SetVariableHook* hook = gSetVariable.Before;
  for (; *hook != nullptr; ++hook) {
    result = (*hook)(name, guid, attributes, dataSize, data);
    if (result != EFI_UNSUPPORTED) break;
  }
  if (*hook == nullptr) result = UpdateVariable(name, guid, attributes, dataSize, data);
  for (const SetVariableAfterHook* after = gSetVariable.After; *after != nullptr; ++after) {
    if ((*after)(name, guid, attributes, dataSize, data, result) != EFI_UNSUPPORTED) break;
  }
  SuperIoGuardLeave();
  return result;
}

Status SetVariableAndMirror(const Char16* name, const Guid* guid, uint32_t attributes,
                            uint64_t dataSize, const void* data) {
  Status result = SetVariableCore(name, guid, attributes, dataSize, data);
  if (IsError(result) || gDriverFlags.MirrorStopped) return result;
  if (!MirrorPlacementOk()) return result;
  const MirrorTarget* target = ActiveMirrorTarget();
  if (target->SharedFlags[0] != 0) {
    // The boot-time driver gave its copies up.
    gDriverFlags.MirrorStopped = 1;
    return result;
  }
  if (IsWrite(attributes, dataSize)) {
    const bool nonVolatile = (attributes & EFI_VARIABLE_NON_VOLATILE) != 0;
    MirrorStores(nonVolatile, !nonVolatile);
  } else {
    MirrorStores(true, true);
  }
  return result;
}

Status EFIAPI SetVariable(const Char16* name, const Guid* guid, uint32_t attributes, uint64_t dataSize,
                          const void* data) {
  Status filtered = MorLockFilter(name, guid, attributes, dataSize, data);
  if (filtered != EFI_UNSUPPORTED) return filtered;
  return SetVariableAndMirror(name, guid, attributes, dataSize, data);
}

void ResetSetVariable() {
  gSetVariable.Before = kEmptySetVariableHooks;
  gSetVariable.After = kEmptySetVariableAfterHooks;
  SetMirrorTarget(nullptr);
}

}  // namespace nvram
