/*
 * Rebuilds the variable store in a scratch copy and commits that copy only when it is worth
 * writing. RebuildDefaults picks a source, either the store itself or a view over the built-in
 * image that LoadBuiltinDefaults reads from a firmware volume. The two defaults containers are
 * copied from that source first, then the store's own variables pass through
 * DefaultsRebuildFilter, which looks them up in the source's StdDefaults. The image must stay
 * allocated until this copying ends, because the views point into it.
 */
#include "nvram/services/defaults.h"

#include "nvram/flash/reclaim.h"
#include "nvram/services/services.h"
#include "smm_frame/frame.h"
#include "uefi/firmware_volume.h"
#include "uefi/protocols.h"

namespace nvram {
namespace {

// The firmware file whose raw section holds the built-in defaults
// {9221315B-30BB-46B5-813E-1B1BF4712BD3}.
constexpr Guid kBuiltinDefaultsFileGuid = {
    0x9221315B, 0x30BB, 0x46B5, {0x81, 0x3E, 0x1B, 0x1B, 0xF4, 0x71, 0x2B, 0xD3}};

constexpr uint32_t kDefaultsRebuildProgressCode = 0x03108002;

const VariablePredicate kDefaultsRebuildFilterList[] = {DefaultsRebuildFilter, nullptr};

// Status: EFI_SUCCESS or the first error (EFI_NOT_FOUND means "absent" and
// counts as success).
Status CopyContainer(const Char16* name, const VarStore* source, VarStore* copy) {
  Status s = CopyVariable(name, &kDefaultsGuid, source, copy);
  return s == uefi::EFI_NOT_FOUND ? uefi::EFI_SUCCESS : s;
}

}  // namespace

// Overwrites the whole descriptor, so an uninitialised one may be passed. The view borrows base,
// which must outlive it. With a header length of 0, records start at base itself.
void OpenImageView(VarStore* view, uint8_t* base, uint64_t size) {
  uefi::ZeroMem(view, sizeof(*view));
  view->Base = base;
  view->Size = size;
  view->Flags = kDefaultsStoreFlags;
  view->HeaderLength = 0;
  view->Ops = nullptr;
  ResetStore(view);
}

Status LoadBuiltinDefaults(void** image, uint64_t* size) {
  if (image == nullptr || size == nullptr) return uefi::EFI_INVALID_PARAMETER;
  *image = nullptr;
  *size = 0;
  uefi::BootServices* bs = frame::gFrame.BootServices;
  if (bs == nullptr || bs->LocateHandleBuffer == nullptr || bs->HandleProtocol == nullptr) {
    return uefi::EFI_NOT_FOUND;
  }
  uint64_t count = 0;
  uefi::Handle* handles = nullptr;
  Status s = bs->LocateHandleBuffer(uefi::ByProtocol, &uefi::kFirmwareVolume2ProtocolGuid, nullptr,
                                    &count, &handles);
  if (uefi::IsError(s) || handles == nullptr) return uefi::EFI_NOT_FOUND;
  Status result = uefi::EFI_NOT_FOUND;
  for (uint64_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (uefi::IsError(bs->HandleProtocol(handles[i], &uefi::kFirmwareVolume2ProtocolGuid, &interface)) ||
        interface == nullptr) {
      continue;
    }
    auto* fv = static_cast<const uefi::FirmwareVolume2Protocol*>(interface);
    if (fv->ReadSection == nullptr) continue;
    // A null buffer asks ReadSection to allocate one from boot-services pool; that is the buffer
    // handed to the caller on success.
    void* buffer = nullptr;
    uint64_t bufferSize = 0;
    uint32_t authentication = 0;
    s = fv->ReadSection(fv, &kBuiltinDefaultsFileGuid, uefi::EFI_SECTION_RAW, 0, &buffer, &bufferSize,
                        &authentication);
    if (uefi::IsError(s)) continue;
    // An empty section is no store image (a view needs room for its GUID
    // table); a volume that answers so is passed over like a failing one.
    if (buffer == nullptr || bufferSize == 0) {
      if (buffer != nullptr && bs->FreePool != nullptr) bs->FreePool(buffer);
      continue;
    }
    *image = buffer;
    *size = bufferSize;
    // The first volume with a non-empty section wins; later handles are not tried.
    result = uefi::EFI_SUCCESS;
    break;
  }
  // The handle buffer is the caller's to free.
  if (bs->FreePool != nullptr) bs->FreePool(handles);
  return result;
}

// In mode 3 a variable without a StdDefaults value is kept, and one that has such a value is kept
// only if it is protected. Mode 1 drops the latter even then, and mode 0 refuses every variable.
// With the drop bit set and no StdDefaults at all, everything but the containers stays.
bool DefaultsRebuildFilter(const void* context, const Char16* name, const Guid* guid) {
  if (IsDefaultsVariable(name, guid)) return false;  // the containers are copied first, separately
  if (context == nullptr) return true;
  const auto* c = static_cast<const DefaultsRebuildContext*>(context);
  if (c->Mode & DEFAULTS_REBUILD_DROP_DEFAULTED) {
    uint64_t nameSize = 0;
    if (c->StdDefaults == nullptr || FindVariableInStore(name, guid, &nameSize, c->StdDefaults) == nullptr) {
      return true;
    }
  }
  if (c->Mode & DEFAULTS_REBUILD_KEEP_PROTECTED) {
    return PredicateListAccepts(PreservedVariablePredicates, nullptr, name, guid);
  }
  return false;
}

Status RebuildDefaults(VarStore* nv, bool useBuiltin, uint32_t mode) {
  if (nv == nullptr || nv->Base == nullptr) return uefi::EFI_INVALID_PARAMETER;
  uefi::IgnoreResult(frame::ReportStatusCode(uefi::EFI_PROGRESS_CODE, kDefaultsRebuildProgressCode),
                     "a progress code is only a report");
  // The start-up hands in a descriptor that was only reset: its Free must be
  // the true one for the "nothing dropped" comparison below.
  ScanStore(nv);

  VarStore copy{};
  Status result = NewMemoryStore(&copy, nv->Size, nv->HeaderLength, nv->Flags);
  if (uefi::IsError(result)) return result;
  // The commit takes the whole image, so the copy needs the store's own header in front of its
  // records.
  if (nv->HeaderLength != 0 && nv->HeaderLength <= nv->Size) {
    uefi::CopyMem(copy.Base, nv->Base, nv->HeaderLength);
  }

  void* builtin = nullptr;
  VarStore builtinView{};
  const VarStore* source = nv;
  if (useBuiltin) {
    uint64_t builtinSize = 0;
    // Having no built-in image is not an error: the store stays as it is and only the scratch copy
    // has to be given back.
    if (uefi::IsError(LoadBuiltinDefaults(&builtin, &builtinSize))) {
      ReleaseScratch(copy.Base);
      return uefi::EFI_SUCCESS;
    }
    OpenImageView(&builtinView, static_cast<uint8_t*>(builtin), builtinSize);
    source = &builtinView;
  }

  result = CopyContainer(kStdDefaultsName, source, &copy);
  if (!uefi::IsError(result)) result = CopyContainer(kMfgDefaultsName, source, &copy);
  if (!uefi::IsError(result)) {
    VarStore stdView{};
    DefaultsRebuildContext context = {OpenDefaultsStore(kStdDefaultsName, source, &stdView), mode};
    result = CopyVariables(nv, &copy, kDefaultsRebuildFilterList, &context,
                           (mode & DEFAULTS_REBUILD_KEEP_PROTECTED) ? BootOptionCarrierList : nullptr);
  }

  // The built-in image can go now: source and the StdDefaults view pointed into it, but the commit
  // below reads only the copy.
  if (builtin != nullptr) {
    uefi::BootServices* bs = frame::gFrame.BootServices;
    if (bs != nullptr && bs->FreePool != nullptr) bs->FreePool(builtin);
  }

  // An empty copy is never committed, so a source without containers cannot wipe the store when
  // nothing else was kept.
  bool hasRecords = copy.Free != copy.Base + copy.HeaderLength;
  // Compares used bytes, header included: if both stores use 0x500 the commit is skipped, while a
  // copy using 0x480 has lost records and is written. A built-in source skips this test, since its
  // containers may differ at equal length.
  bool nothingDropped = source == nv && (copy.Free - copy.Base) == (nv->Free - nv->Base);
  if (!uefi::IsError(result) && hasRecords && !nothingDropped) result = CommitStoreImage(nv, &copy);
  ReleaseScratch(copy.Base);
  return result;
}

}  // namespace nvram
