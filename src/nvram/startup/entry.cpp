// The entry point and its two stages, and the take-over from the boot-time
// driver. Everything the mailbox names lies in boot-time memory and comes
// from code outside SMM: each address is checked before SMM reads through
// it, the descriptors are copied into SMRAM once and only the copies are
// used, and nothing is ever written where the boot-time side says unless
// that place lies wholly outside SMRAM.
#include "nvram/board/board_hooks.h"
#include "nvram/board/setting_overrides.h"
#include "nvram/flash/reclaim.h"
#include "nvram/interfaces/interfaces.h"
#include "nvram/secure_boot/secure_boot.h"
#include "nvram/security/auth.h"
#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/query_variable_info.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/services/store_relocation.h"
#include "nvram/startup/startup_internal.h"
#include "nvram/store/name_index.h"
#include "smm_frame/frame.h"

namespace nvram {

using namespace uefi;

constinit StartupState gStartup = {};

namespace {

// The lists are assembled here, above the layers that own the hooks. Each
// list names the hooks it will hold, in order, as their layers arrive.
// GetVariable: SecureBootEnableGetHook, SettingOverrideGetHook,
// BoardItemControlGetHook, SavedSetupStateGetHook.
constinit const GetVariableHook kGetVariableHooks[] = {SecureBootEnableGetHook, SettingOverrideGetHook,
                                                       BoardItemControlGetHook, SavedSetupStateGetHook,
                                                       nullptr};
// SetVariable before the update: the four Secure Boot hooks, then
// BootFlowSetHook.
constinit const SetVariableHook kSetVariableHooks[] = {SecureBootEnableSetHook, SecureBootSetupSetHook,
                                                       SecureBootKeySetHook,    ModeVariableSetHook,
                                                       BootFlowSetHook,         nullptr};
// SetVariable after the update: SettingSyncSetHook.
constinit const SetVariableAfterHook kSetVariableAfterHooks[] = {SettingSyncSetHook, nullptr};

inline uint64_t Addr(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
template <typename T>
inline T* Ptr(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

void NoteConstructorFailure(Status status) {
  if (!IsError(gStartup.ConstructorStatus)) gStartup.ConstructorStatus = status;
}

// The environment the driver runs in must be SMM with its tables: without
// them there is no safe way to install the services (and no SMRAM map to
// tell SMRAM from boot-time memory). EFI_NOT_FOUND for a missing
// EFI_SMM_BASE2_PROTOCOL, SMST, EFI_SMM_ACCESS2_PROTOCOL or SMM
// runtime-services table; EFI_UNSUPPORTED outside SMM; EFI_OUT_OF_RESOURCES
// when the SMRAM map could not be copied.
Status SmmEnvironmentStatus() {
  BootServices* bs = frame::gFrame.BootServices;
  if (bs == nullptr || bs->LocateProtocol == nullptr) return EFI_NOT_FOUND;
  void* interface = nullptr;
  if (IsError(bs->LocateProtocol(&kSmmBase2ProtocolGuid, nullptr, &interface)) || interface == nullptr) {
    return EFI_NOT_FOUND;
  }
  auto* base2 = static_cast<SmmBase2Protocol*>(interface);
  Boolean inSmram = kFalse;
  if (base2->InSmm == nullptr || IsError(base2->InSmm(base2, &inSmram)) || inSmram == kFalse) {
    return EFI_UNSUPPORTED;
  }
  if (frame::gFrame.Smst == nullptr) return EFI_NOT_FOUND;
  if (frame::GetSmmConfigurationTable(kSmmRuntimeServicesTableGuid) == nullptr) return EFI_NOT_FOUND;
  if (frame::gFrame.SmramMap == nullptr || frame::gFrame.SmramMapCount == 0) {
    interface = nullptr;
    if (IsError(bs->LocateProtocol(&kSmmAccess2ProtocolGuid, nullptr, &interface)) || interface == nullptr) {
      return EFI_NOT_FOUND;
    }
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

Status EFIAPI OnSmmExitBootServices(const Guid*, void*, Handle) {
  gDriverFlags.ExitBootServicesSeen = 1;
  return EFI_SUCCESS;
}

// What the mailbox hands over, in SMRAM once it passed the checks.
struct HandOver {
  MailboxRecord Mailbox;
  VarStore Nv;        // copies of the boot-time descriptors
  VarStore Volatile;
};

// First, Free and GuidTop inside the image, the GUID table inside the
// image, the image itself outside SMRAM.
bool DescriptorGeometryOk(const VarStore& d) {
  uint64_t base = Addr(d.Base);
  if (!OutsideSmram(base, d.Size)) return false;
  uint64_t end = base + d.Size;  // no wrap: checked above
  uint64_t first = Addr(d.First);
  uint64_t free = Addr(d.Free);
  uint64_t top = Addr(d.GuidTop);
  if (d.HeaderLength > d.Size) return false;
  if (first < base + d.HeaderLength || first > free || free > end) return false;
  if (d.Size < kGuidEntrySize || top < base || top > end - kGuidEntrySize) return false;
  if (d.GuidCount < 0) return false;
  uint64_t table = kGuidEntrySize * static_cast<uint64_t>(d.GuidCount);
  return table <= top + kGuidEntrySize - base;
}

bool CopyDescriptor(uint64_t address, VarStore* copy) {
  if (!OutsideSmram(address, sizeof(VarStore))) return false;
  CopyMem(copy, Ptr<const void>(address), sizeof(VarStore));
  // Neither is used through the copy: the boot-time driver's operations
  // are its own code, and enumeration starts afresh.
  copy->Ops = nullptr;
  copy->Cursor = nullptr;
  return DescriptorGeometryOk(*copy);
}

bool ReadHandOver(const MailboxRecord& mailbox, HandOver* h) {
  h->Mailbox = mailbox;
  if (!OutsideSmram(mailbox.Context, kContextMinimumSize)) return false;
  const uint8_t* context = Ptr<const uint8_t>(mailbox.Context);
  uint64_t nv = uefi::ReadLe64(context + kContextNvStoreOffset);
  uint64_t vol = uefi::ReadLe64(context + kContextVolatileStoreOffset);
  if (!CopyDescriptor(nv, &h->Nv) || !CopyDescriptor(vol, &h->Volatile)) return false;
  if (!OutsideSmram(mailbox.SharedFlags, kSharedFlagsBytes)) return false;
  // SMM calls this address: it must not lead into SMRAM either.
  return OutsideSmram(mailbox.HandOverDone, 1);
}

// The boot-time image becomes the SMM store's content.
// EFI_INVALID_PARAMETER when the sizes differ.
Status TakeOver(VarStore* store, const VarStore& boot) {
  if (store == nullptr || boot.Size != store->Size) return EFI_INVALID_PARAMETER;
  CopyMem(store->Base, boot.Base, store->Size);
  LoadStore(store);
  return EFI_SUCCESS;
}

}  // namespace

bool OutsideSmram(uint64_t address, uint64_t size) {
  if (address == 0 || size == 0) return false;
  uint64_t last = address + (size - 1);
  if (last < address) return false;
  const BufferCheckService* check = gStartup.BufferCheck;
  if (check != nullptr &&
      (check->CheckBuffer == nullptr || IsError(check->CheckBuffer(Ptr<const void>(address), size)))) {
    return false;
  }
  const SmramDescriptor* map = frame::gFrame.SmramMap;
  if (map == nullptr || frame::gFrame.SmramMapCount == 0) return false;
  for (uint64_t i = 0; i < frame::gFrame.SmramMapCount; ++i) {
    uint64_t start = map[i].CpuStart;
    uint64_t length = map[i].PhysicalSize;
    if (length == 0) continue;
    // Differences keep a range at the top of the address space from wrapping.
    bool overlaps = address <= start ? start - address <= last - address : address - start < length;
    if (overlaps) return false;
  }
  return true;
}

void NvramSmmConstructor(Handle imageHandle, SystemTable* systemTable) {
  gStartup.ConstructorStatus = EFI_SUCCESS;
  SetGetVariableHooks(kGetVariableHooks);
  SetSetVariableHooks(kSetVariableHooks, kSetVariableAfterHooks);

  // The tables, the SMST and the SMRAM map.
  frame::ConstructFrame(imageHandle, systemTable);
  // The block pool (absent when it cannot be allocated).
  frame::CreateBlockPool();
  // The buffer check, null when absent.
  SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst != nullptr && smst->SmmLocateProtocol != nullptr) {
    void* interface = nullptr;
    if (!IsError(smst->SmmLocateProtocol(&kBufferCheckServiceGuid, nullptr, &interface))) {
      gStartup.BufferCheck = static_cast<const BufferCheckService*>(interface);
    }
  }
  // The DXE services, for the flash region.
  void* dxe = nullptr;
  if (!IsError(frame::GetSystemConfigurationTable(kDxeServicesTableGuid, &dxe))) {
    gStartup.Dxe = static_cast<DxeServices*>(dxe);
  }

  // Nothing is registered outside a complete SMM environment.
  Status environment = SmmEnvironmentStatus();
  if (IsError(environment)) {
    NoteConstructorFailure(environment);
    return;
  }

  // A driver whose policy engine or check list could not start
  // would serve writes that no policy, lock or read-only rule guards: the
  // start is refused instead. A failed 'VCPC' registration alone leaves
  // the engine serving its SMM callers.
  Boolean enabled = kFalse;
  if (PoliciesEnabled(&enabled) != EFI_SUCCESS || enabled == kFalse) {
    Status started = StartPolicyEngine(GetVariable, gStartup.BufferCheck);
    if (PoliciesEnabled(&enabled) != EFI_SUCCESS || enabled == kFalse) {
      NoteConstructorFailure(IsError(started) ? started : EFI_OUT_OF_RESOURCES);
    }
  }
  // The exit-boot-services read-only rule joins the check list.
  if (!gDriverFlags.CheckListLocked) {
    Status added = AddSetVariableCheck(ExitBootServicesReadOnlyCheck);
    if (IsError(added)) NoteConstructorFailure(added);
  }
  // The environment check above established SMM, so the SMM
  // exit-boot-services notification is the one to arm.
  void* registration = nullptr;
  Status armed = smst->SmmRegisterProtocolNotify != nullptr
                     ? smst->SmmRegisterProtocolNotify(&kSmmExitBootServicesProtocolGuid, OnSmmExitBootServices,
                                                       &registration)
                     : EFI_UNSUPPORTED;
  if (IsError(armed)) NoteConstructorFailure(armed);
}

Status NvramSmmInitialize(Handle imageHandle, SystemTable* systemTable) {
  // The frame, and whether this is SMM at all.
  bool inSmm = false;
  Status status = frame::InitializeFrame(imageHandle, systemTable, &inSmm);
  if (IsError(status)) return status;
  if (!inSmm) return EFI_UNSUPPORTED;
  if (frame::gFrame.SmmRuntimeServices == nullptr) return EFI_NOT_FOUND;
  if (IsError(gStartup.ConstructorStatus)) return gStartup.ConstructorStatus;
  SmmSystemTable2* smst = frame::gFrame.Smst;

  // The flash region, asked of the first stage.
  gStartup.Region = FlashRegion{0, 1};

  // The mailbox, exactly 32 bytes, and everything it points at.
  RuntimeServices* bootRt = frame::gFrame.RuntimeServices;
  if (bootRt == nullptr || bootRt->GetVariable == nullptr) return EFI_NOT_FOUND;
  MailboxRecord mailbox{};
  uint64_t size = sizeof(mailbox);
  status = bootRt->GetVariable(kNvramMailBoxName, &kNvramSmmGuid, nullptr, &size, &mailbox);
  if (IsError(status)) return status;
  HandOver handOver{};
  if (!ReadHandOver(mailbox, &handOver)) return EFI_INVALID_PARAMETER;

  // The stores.
  status = SetUpStores();
  if (IsError(status)) return status;
  StoreTable& table = gStore.Table;

  // The boot-time half's merge request; a failed merge leaves the flash
  // store as loaded.
  if (mailbox.MergeRequested != 0) {
    IgnoreResult(CommitStoreImage(table.NvStore, &handOver.Nv), "a refused merge leaves the flash as loaded");
  }

  // Where the mirror writes: the boot-time half's images and flags.
  MirrorTarget target{};
  target.NvImage = handOver.Nv.Base;
  target.NvSize = handOver.Nv.Size;
  target.NvHeaderLength = handOver.Nv.HeaderLength;
  target.VolatileImage = handOver.Volatile.Base;
  target.VolatileSize = handOver.Volatile.Size;
  target.SharedFlags = Ptr<uint8_t>(mailbox.SharedFlags);
  SetMirrorTarget(&target);

  // The boot-time half's volatile store, and its in-memory non-volatile
  // one when the flash is not used, become the SMM stores' images.
  status = TakeOver(table.VolatileStore, handOver.Volatile);
  if (IsError(status)) return status;
  if (table.StoreTableFlags & STORE_TABLE_NV_IN_MEMORY) {
    status = TakeOver(table.NvStore, handOver.Nv);
    if (IsError(status)) return status;
    ReopenDefaultsStores();
  }
  // The index over the final images (its pool from SetUpStores).
  if (gStartup.IndexPool != nullptr) {
    EnableNameIndex(gStartup.IndexPool, kNameIndexPoolSize);
    RebuildNameIndex();
  }
  // The mailbox is gone from the SMM stores (it may never have been
  // there).
  IgnoreResult(SetVariableCore(kNvramMailBoxName, &kNvramSmmGuid, 0, 0, nullptr),
               "the mailbox may already be gone");

  // The services, the early variables, and a first mirror of both stores.
  status = StartServices();
  if (IsError(status)) return status;
  IgnoreResult(ImportEarlyVariables(), "early variables are best effort; the start goes on");
  MirrorStores(true, true);

  // The boot-time half hands its callers over to SMM.
  status = reinterpret_cast<HandOverDoneFn>(static_cast<uintptr_t>(mailbox.HandOverDone))();
  if (IsError(status)) return status;

  // The SMM runtime-services table, then the protocol and filter table.
  RuntimeServices* rt = frame::gFrame.SmmRuntimeServices;
  rt->GetVariable = GetVariable;
  rt->GetNextVariableName = GetNextVariableName;
  rt->SetVariable = SetVariable;
  rt->QueryVariableInfo = QueryVariableInfo;
  if (smst->SmmInstallConfigurationTable == nullptr) return EFI_UNSUPPORTED;
  return InstallNvramServices();
}

Status EFIAPI NvramSmmEntryPoint(Handle imageHandle, SystemTable* systemTable) {
  NvramSmmConstructor(imageHandle, systemTable);
  Status status = NvramSmmInitialize(imageHandle, systemTable);
  if (IsError(status)) frame::ReleaseSmramMap();
  return status;
}

const FlashRegion* ActiveFlashRegion() { return &gStartup.Region; }

void ResetNvramSmm() {
  ResetInterfaces();
  ResetRelocation();
  ResetMorLock();
  ResetSetVariable();
  ResetServices();
  ResetPolicyEngine();
  ResetCheckList();
  ResetAuth();
  ResetSecureBoot();
  DropNameIndex();
  ResetStoreLayer();
  DropDefaultsViewNote();
  ResetFlashLayer();
  ResetDriverFlags();
  frame::ResetFrame();
  gStartup = StartupState{};
}

}  // namespace nvram
