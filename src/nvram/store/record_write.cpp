// Writing NVAR records by the flash rule: the record is built in erased space
// at Free, programmed without its signature, committed by the signature and,
// for an update, linked from the previous instance. Every step only clears
// bits, so a store in memory behaves exactly like one in flash.
#include "nvram/store/record.h"
#include "nvram/store/store_internal.h"
#include "nvram/store/var_store.h"

namespace nvram {

using detail::Addr;
using detail::ImageEnd;
using detail::ImageStart;
using detail::Ptr;

namespace {

constexpr uint8_t kNvarBytes[4] = {'N', 'V', 'A', 'R'};

// Bytes available for records (from Base) under the space rule; false when
// the new record (plus extra GUID-table bytes) does not fit at Free.
//
// Both writers also refuse, with EFI_OUT_OF_RESOURCES and before anything is
// programmed, when a byte they would program is not erased: a torn record
// whose Size bytes stayed erased passes every check at Free, and a program
// over its body would ask the part to set bits (a real part then leaves a
// corrupted record behind). The caller compacts the store, which drops it.
bool Fits(const VarStore* store, uint64_t recordSize, uint64_t extra) {
  uint64_t cap = 0;
  if (!RecordSpaceEnd(store, &cap)) return false;
  uintptr_t free = Addr(store->Free);
  if (free < ImageStart(store)) return false;
  uint64_t used = free - ImageStart(store);
  if (used > cap) return false;
  return recordSize + extra <= cap - used;
}

constexpr uint64_t kSignatureField = offsetof(NvarHeader, Signature);
constexpr uint64_t kSizeField = offsetof(NvarHeader, Size);
constexpr uint64_t kNextField = offsetof(NvarHeader, Next);
constexpr uint64_t kFlagsField = offsetof(NvarHeader, Flags);

// The header of a record being written: signature still erased, no link.
void FillHeader(uint8_t* r, uint32_t size, uint8_t flags) {
  WriteLe32(r + kSignatureField, kErasedSignature);
  WriteLe16(r + kSizeField, static_cast<uint16_t>(size));
  WriteLe24(r + kNextField, kNoNext);
  r[kFlagsField] = flags;
}

// What both writers share once the record is built in the image at Free
// (`built`: the end of the bytes built; `ok`: BeginWrite and every step
// before succeeded). Program the record without its signature, commit it
// with the signature and, for an update, link it from the previous instance
// (`linkFrom`; null for a head). Each step runs only when the one before
// succeeded; EndWrite ends the writer's BeginWrite in every case. On success
// Free moves past the record. On failure RecoverAfterFailedWrite decides
// where Free goes, judged against `chain` (the record's own chain), or
// against linkFrom when only the link failed.
Status ProgramCommitLink(VarStore* store, StoreOps* ops, bool ok, uint8_t* r, const uint8_t* built,
                         uint64_t recordSize, uint8_t* linkFrom, const uint8_t* chain) {
  bool linkFailed = false;
  if (ok) {
    ok = ops->Write(ops, r, recordSize, r) &&
         ops->Write(ops, r + kSignatureField, sizeof(kNvarBytes), kNvarBytes);
  }
  if (ok && linkFrom != nullptr) {
    uint8_t link[3];
    WriteLe24(link, static_cast<uint32_t>(r - linkFrom));
    ok = ops->Write(ops, linkFrom + kNextField, sizeof(link), link);
    linkFailed = !ok;
  }
  // The programs' outcome decides; a failed end of the write changes no
  // byte of the store.
  uefi::IgnoreResult(ops->EndWrite(ops, store->Base, store->Size), "the programs' outcome decides");
  if (!ok) {
    RecoverAfterFailedWrite(store, built, recordSize, linkFailed ? linkFrom : chain);
    return uefi::EFI_DEVICE_ERROR;
  }
  store->Free = r + recordSize;
  store->LastRecordSize = static_cast<uint16_t>(recordSize);
  return uefi::EFI_SUCCESS;
}

// Flags and extension size of a new head for these UEFI attributes.
void HeadTemplate(uint32_t attributes, uint8_t* flags, uint32_t* extSize) {
  *flags = RECORD_VALID;
  *extSize = 0;
  if (attributes & uefi::EFI_VARIABLE_RUNTIME_ACCESS) *flags |= RECORD_RUNTIME;
  if (attributes & uefi::EFI_VARIABLE_HARDWARE_ERROR_RECORD) *flags |= RECORD_HW_ERROR;
  if (attributes & EXT_AUTH_BITS) {
    *flags |= RECORD_AUTHENTICATED | RECORD_EXT_HEADER;
    *extSize = kAuthHeadExtSize;
  }
}

// Where a new head's GUID goes: its GUID-table index (the next free entry
// when it is new), or inline when the table is full or the copied source
// head had it inline (its source may be another image).
struct GuidChoice {
  uint32_t Index;
  bool New;
  bool Inline;
};
GuidChoice ChooseGuid(const VarStore* store, const Guid* guid, const uint8_t* sourceHead) {
  uint32_t count = detail::GuidCountOf(store);
  GuidChoice c{count, true, false};
  for (uint32_t i = 0; i < count; ++i) {
    const Guid* entry = GuidTableEntry(store, i);
    if (entry == nullptr) break;
    if (uefi::GuidBytesEqual(entry, guid)) {
      c = GuidChoice{i, false, false};
      break;
    }
  }
  c.Inline = c.New && count >= kMaxGuidEntries;
  if (sourceHead != nullptr && (sourceHead[kFlagsField] & RECORD_INLINE_GUID)) c.Inline = true;
  return c;
}

// Characters of the name before its terminator, and whether every one fits
// the one-byte form. FALSE once the name alone would overflow a record.
bool MeasureName(const Char16* name, uint64_t* chars, bool* ascii) {
  *chars = 0;
  *ascii = true;
  while (name[*chars] != 0) {
    if (name[*chars] > 0xFF) *ascii = false;
    if (++*chars > kMaxRecordSize) return false;
  }
  return true;
}

// A head's body after its header: GUID field, name with terminator, the
// append data, the data, the extension. Returns the end of what it built.
uint8_t* BuildHeadBody(uint8_t* p, const GuidChoice& g, const Guid* guid, const Char16* name,
                       uint64_t chars, bool ascii, const void* appendData, uint64_t appendSize,
                       const void* data, uint64_t dataSize, uint32_t attributes, uint32_t extSize,
                       const AuthInfo* authInfo) {
  if (g.Inline) {
    uefi::CopyMem(p, guid, kGuidEntrySize);
    p += kGuidEntrySize;
  } else {
    *p++ = static_cast<uint8_t>(g.Index);
  }
  for (uint64_t i = 0; i <= chars; ++i) {
    if (ascii) {
      *p++ = static_cast<uint8_t>(name[i]);
    } else {
      WriteLe16(p, name[i]);
      p += 2;
    }
  }
  if (appendSize) uefi::CopyMem(p, appendData, appendSize);
  p += appendSize;
  if (dataSize) uefi::CopyMem(p, data, dataSize);
  p += dataSize;
  if (extSize) {
    uefi::SetMem(p, extSize, 0);
    p[kExtAttributesOffset] = static_cast<uint8_t>(attributes & EXT_AUTH_BITS);
    if (authInfo != nullptr) {
      WriteLe64(p + kExtAuthStampOffset, authInfo->AuthStamp);
      uefi::CopyMem(p + kExtAuthKeyDigestOffset, authInfo->AuthKeyDigest, kAuthDigestSize);
    }
    WriteLe16(p + extSize - 2, static_cast<uint16_t>(extSize));
    p += extSize;
  }
  return p;
}

// TRUE when the new UEFI attributes agree with the head and its store.
bool AttributesAgree(uint32_t attributes, uint8_t headFlags, const VarStore* store) {
  auto has = [attributes](uint32_t bit) { return (attributes & bit) != 0; };
  return has(uefi::EFI_VARIABLE_RUNTIME_ACCESS) == ((headFlags & RECORD_RUNTIME) != 0) &&
         has(uefi::EFI_VARIABLE_NON_VOLATILE) == ((store->Flags & VAR_STORE_NON_VOLATILE) != 0) &&
         has(uefi::EFI_VARIABLE_HARDWARE_ERROR_RECORD) == ((headFlags & RECORD_HW_ERROR) != 0) &&
         has(EXT_AUTH_BITS) == ((headFlags & RECORD_AUTHENTICATED) != 0);
}

}  // namespace

Status CreateVariableRecord(const Char16* name, const Guid* guid, uint32_t attributes,
                            uint64_t dataSize, const void* data, VarStore* store,
                            const uint8_t* sourceHead, const AuthInfo* authInfo,
                            const void* appendData, uint64_t appendSize) {
  if (store == nullptr) return uefi::EFI_INVALID_PARAMETER;
  StoreOps* ops = store->Ops;
  if (ops == nullptr) return uefi::EFI_UNSUPPORTED;
  if (name == nullptr || guid == nullptr || (data == nullptr && dataSize != 0) ||
      (appendData == nullptr && appendSize != 0)) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint8_t flags = 0;
  uint32_t extSize = 0;
  HeadTemplate(attributes, &flags, &extSize);
  GuidChoice g = ChooseGuid(store, guid, sourceHead);
  if (g.Inline) flags |= RECORD_INLINE_GUID;
  uint64_t chars = 0;
  bool ascii = true;
  if (!MeasureName(name, &chars, &ascii)) return uefi::EFI_OUT_OF_RESOURCES;
  if (ascii) flags |= RECORD_ASCII_NAME;
  uint64_t nameSize = ascii ? chars + 1 : 2 * (chars + 1);

  // Size: the 16-bit Size field cannot describe more than 0xFFFE bytes; such
  // a record is refused here, before anything is programmed.
  uint64_t fixed = kHeaderSize + (g.Inline ? kGuidEntrySize : 1) + nameSize + extSize;
  if (appendSize > kMaxRecordSize || dataSize > kMaxRecordSize) return uefi::EFI_OUT_OF_RESOURCES;
  uint64_t recordSize = fixed + appendSize + dataSize;
  if (recordSize > kMaxRecordSize) return uefi::EFI_OUT_OF_RESOURCES;
  if (!Fits(store, recordSize, g.New ? kGuidEntrySize : 0)) return uefi::EFI_OUT_OF_RESOURCES;
  uint64_t slot = 0;  // Fits has seen it exist
  NextGuidSlotOffset(store, &slot);
  uint8_t* entrySlot = store->Base + slot;
  bool writeEntry = !g.Inline && g.New;
  if (!detail::AllErased(store->Free, recordSize) ||
      (writeEntry && !detail::AllErased(entrySlot, kGuidEntrySize))) {
    return uefi::EFI_OUT_OF_RESOURCES;  // a torn write is in the way: compact first
  }

  uint8_t* r = store->Free;
  uint8_t* built = r;  // end of the bytes built so far
  bool ok = ops->BeginWrite(ops, store->Base, store->Size);
  if (ok) {
    FillHeader(r, static_cast<uint32_t>(recordSize), flags);
    built = r + kHeaderSize;
    if (writeEntry) {
      ok = ops->Write(ops, entrySlot, kGuidEntrySize, guid);
      // Counted even when the program failed: a half-programmed entry is
      // never handed out again.
      store->GuidCount = static_cast<int16_t>(g.Index + 1);
      if (!ok) uefi::SetMem(r, kHeaderSize, 0xFF);
    }
    if (ok) {
      built = BuildHeadBody(built, g, guid, name, chars, ascii, appendData, appendSize, data, dataSize,
                            attributes, extSize, authInfo);
    }
  }
  return ProgramCommitLink(store, ops, ok, r, built, recordSize, nullptr, r);
}

Status AppendUpdateRecord(uint8_t* head, uint64_t nameSize, uint32_t attributes, uint64_t dataSize,
                          const void* data, uint8_t* newest, const AuthInfo* authInfo,
                          VarStore* store, StoreOps* ops) {
  if (store == nullptr || ops == nullptr || (data == nullptr && dataSize != 0) ||
      !HeaderFits(head, store)) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  if (!AttributesAgree(attributes, RecordFlags(head), store)) return uefi::EFI_INVALID_PARAMETER;

  // No data also means no valid instance at newest: its header is read
  // below only after this.
  uint64_t oldSize = 0;
  const uint8_t* oldData = RecordData(newest, nameSize, &oldSize, store);
  if (oldData == nullptr) return uefi::EFI_ABORTED;
  bool append = (attributes & uefi::EFI_VARIABLE_APPEND_WRITE) != 0;
  if (!append && dataSize == oldSize && (dataSize == 0 || uefi::CompareMem(data, oldData, dataSize) == 0)) {
    return uefi::EFI_SUCCESS;
  }

  uint8_t flags = RECORD_VALID | RECORD_DATA_ONLY;
  uint32_t extSize = 0;
  if (attributes & EXT_AUTH_BITS) {
    flags |= RECORD_AUTHENTICATED | RECORD_EXT_HEADER;
    extSize = kAuthUpdateExtSize;
  }
  if (dataSize > kMaxRecordSize) return uefi::EFI_OUT_OF_RESOURCES;
  uint64_t recordSize = kHeaderSize + dataSize + extSize + (append ? oldSize : 0);
  if (recordSize > kMaxRecordSize) return uefi::EFI_OUT_OF_RESOURCES;
  if (!Fits(store, recordSize, 0)) return uefi::EFI_OUT_OF_RESOURCES;
  // The link is a 24-bit distance programmed into erased bytes: a newest
  // instance that is already linked, or too far away, cannot take it. The
  // store has to be compacted first, which is what the caller does on
  // EFI_OUT_OF_RESOURCES.
  uint64_t distance = Addr(store->Free) - Addr(newest);
  if (RecordNext(newest) != kNoNext || distance >= kNoNext) return uefi::EFI_OUT_OF_RESOURCES;
  if (!detail::AllErased(store->Free, recordSize)) return uefi::EFI_OUT_OF_RESOURCES;

  uint8_t* r = store->Free;
  uint8_t* built = r;
  bool ok = ops->BeginWrite(ops, store->Base, store->Size);
  if (ok) {
    FillHeader(r, static_cast<uint32_t>(recordSize), flags);
    uint8_t* p = r + kHeaderSize;
    // Old data first: it may be read from the image while the new record is
    // built after it, never overlapping (it lies below Free).
    if (append && oldSize) uefi::CopyMem(p, oldData, oldSize);
    if (append) p += oldSize;
    if (dataSize) uefi::CopyMem(p, data, dataSize);
    p += dataSize;
    if (extSize) {
      uefi::SetMem(p, extSize, 0);
      if (authInfo != nullptr) WriteLe64(p + kExtAuthStampOffset, authInfo->AuthStamp);
      WriteLe16(p + extSize - 2, static_cast<uint16_t>(extSize));
      p += extSize;
    }
    built = p;
  }
  return ProgramCommitLink(store, ops, ok, r, built, recordSize, newest, head);
}

void RecoverAfterFailedWrite(VarStore* store, const uint8_t* writeEnd, uint64_t recordSize,
                             const uint8_t* chainRecord) {
  if (store == nullptr) return;
  // A failed program may have torn a link: the next tail check walks them.
  ForgetLinkCheck(store);
  uint8_t* p = store->Free;
  if (writeEnd == nullptr || Addr(writeEnd) <= Addr(p)) return;  // nothing built
  if (!HeaderFits(p, store) || Addr(writeEnd) > ImageEnd(store)) return;
  if (RecordSize(p) != recordSize) {
    // The header never got its size: Free moves to the first programmed byte.
    uintptr_t q = Addr(p);
    while (q < Addr(writeEnd) && *Ptr(q) == 0xFF) ++q;
    if (q == Addr(writeEnd)) return;
    store->Free = Ptr(q);
    store->LastRecordSize = static_cast<uint16_t>(recordSize);
    return;
  }
  // The size landed. Whether the record is already reached through the
  // chain is judged with the record counted as part of the store (it lies at
  // Free, where nothing is valid yet).
  VarStore grown = *store;
  grown.Free = p + recordSize;
  bool committed = RecordSignature(p) == kNvarSignature;
  const uint8_t* reached = chainRecord != nullptr ? LatestInstance(chainRecord, &grown) : nullptr;
  if (committed && reached != p) {
    // Committed but not linked: unreachable; the consistency check of the
    // caller sees the record at Free and compacts the store.
    store->LastRecordSize = static_cast<uint16_t>(recordSize);
    return;
  }
  store->Free = p + recordSize;
  store->LastRecordSize = 0;
}

Status DeleteRecord(uint8_t* head, VarStore* store) {
  if (store == nullptr) return uefi::EFI_INVALID_PARAMETER;
  StoreOps* ops = store->Ops;
  if (ops == nullptr) return uefi::EFI_UNSUPPORTED;
  if (!IsValidRecord(head, store)) return uefi::EFI_INVALID_PARAMETER;
  uint8_t* flagByte = head + kFlagsField;
  uint8_t cleared = static_cast<uint8_t>(*flagByte & ~RECORD_VALID);
  bool ok = ops->BeginWrite(ops, flagByte, 1);
  if (ok) ok = ops->Write(ops, flagByte, 1, &cleared);
  uefi::IgnoreResult(ops->EndWrite(ops, flagByte, 1), "the program's outcome decides");
  return ok ? uefi::EFI_SUCCESS : uefi::EFI_DEVICE_ERROR;
}

}  // namespace nvram
