// Reading NVAR records. Every reader here treats the image as hostile: a
// field is read only after the bytes it occupies are known to lie inside the
// image, and every walk moves forward by at least the minimum record size.
#include "nvram/store/record.h"

#include "nvram/store/store_internal.h"
#include "nvram/store/var_store.h"

namespace nvram {

using detail::Addr;
using detail::ImageEnd;
using detail::ImageStart;
using detail::Inside;
using detail::Ptr;
using detail::RecordLimit;

namespace {

// A record whose header and whole Size lie inside the image, with a sane
// Size. The body ends before the extension (bodyEnd is an offset).
struct Framed {
  uint32_t Size;
  uint32_t BodyEnd;
  uint8_t Flags;
};

bool FrameRecord(const uint8_t* r, const VarStore* store, Framed* f) {
  if (r == nullptr || store == nullptr) return false;
  uintptr_t p = Addr(r);
  if (!Inside(p, kHeaderSize, ImageStart(store), ImageEnd(store))) return false;
  uint32_t size = RecordSize(r);
  if (size < kMinRecordSize || size > kMaxRecordSize) return false;
  if (ImageEnd(store) - p < size) return false;
  uint8_t flags = RecordFlags(r);
  uint32_t ext = 0;
  if (flags & RECORD_EXT_HEADER) {
    ext = RecordExtSize(r);
    if (ext == 0) return false;
  }
  f->Size = size;
  f->BodyEnd = size - ext;
  f->Flags = flags;
  return true;
}

uint32_t NameOffset(uint8_t flags) {
  return (flags & RECORD_INLINE_GUID) ? kNameOffsetInline : kNameOffsetIndexed;
}

bool IsLiveHead(const uint8_t* r) {
  uint8_t flags = RecordFlags(r);
  return (flags & RECORD_VALID) && !(flags & RECORD_DATA_ONLY);
}

}  // namespace

bool HeaderFits(const uint8_t* r, const VarStore* store) {
  return r != nullptr && store != nullptr &&
         Inside(Addr(r), kHeaderSize, ImageStart(store), ImageEnd(store));
}

uint32_t RecordExtSize(const uint8_t* r) {
  // Only called on records whose Size bytes lie inside the image.
  uint32_t size = RecordSize(r);
  if (size < kMinRecordSize || size > kMaxRecordSize) return 0;
  uint32_t ext = ReadLe16(r + size - 2);
  if (ext < kExtMinSize || ext > size - kHeaderSize) return 0;
  return ext;
}

uint8_t RecordChecksum(const uint8_t* record, uint32_t size) {
  uint8_t sum = static_cast<uint8_t>(record[9] + record[4] + record[5]);
  for (uint32_t i = kHeaderSize; i < size; ++i) sum = static_cast<uint8_t>(sum + record[i]);
  return sum;
}

bool IsValidRecord(const uint8_t* record, const VarStore* store) {
  if (record == nullptr || store == nullptr) return false;
  uintptr_t p = Addr(record);
  uintptr_t limit = RecordLimit(store);
  if (!Inside(p, kHeaderSize, ImageStart(store), limit)) return false;
  if (RecordSignature(record) != kNvarSignature) return false;
  uint8_t flags = RecordFlags(record);
  if (flags == 0xFF) return false;
  uint32_t size = RecordSize(record);
  if (size < kMinRecordSize || size > kMaxRecordSize) return false;
  uint64_t room = limit - p;
  if (size > room) return false;
  // A link shorter than the record is nonsense. A link past Free is what a
  // link program cut short by a power loss leaves (it can only clear bits,
  // so the torn value is never below the intended one): the chain ends at
  // this record, which keeps its own value instead of taking its variable
  // down with it. LatestInstance never follows such a link.
  uint32_t next = RecordNext(record);
  if (next != kNoNext && next < size) return false;
  if (flags & RECORD_EXT_HEADER) {
    // An extension that does not fit its record cannot be read or summed.
    uint32_t ext = RecordExtSize(record);
    if (ext == 0) return false;
    uint8_t extAttributes = record[size - ext + kExtAttributesOffset];
    if ((extAttributes & EXT_CHECKSUM) && (flags & RECORD_VALID) &&
        RecordChecksum(record, size) != 0) {
      return false;
    }
  }
  return true;
}

uint8_t* NextValidRecord(const uint8_t* record, const VarStore* store) {
  if (record == nullptr || store == nullptr) return nullptr;
  uintptr_t p = Addr(record);
  uintptr_t limit = RecordLimit(store);
  if (p < ImageStart(store) || p >= limit) return nullptr;
  if (IsValidRecord(record, store)) p += RecordSize(record);
  while (p < limit) {
    const uint8_t* r = Ptr(p);
    // A header that does not fit ends the walk before anything is read.
    if (limit - p < kHeaderSize) return nullptr;
    if (IsValidRecord(r, store)) return Ptr(p);
    uint32_t size = RecordSize(r);
    if (size < kMinRecordSize || size == 0xFFFF || size > limit - p) return nullptr;
    p += size;  // an aborted record whose size was programmed
  }
  return nullptr;
}

uint8_t* NextVariable(const uint8_t* record, const VarStore* store) {
  uint8_t* r = NextValidRecord(record, store);
  while (r != nullptr && !IsLiveHead(r)) r = NextValidRecord(r, store);
  return r;
}

uint8_t* FirstVariable(const VarStore* store) {
  if (store == nullptr) return nullptr;
  uint8_t* r = store->First;
  // An invalid record at First (a torn first write) is stepped over by its
  // size like anywhere else, so the records after it stay visible.
  if (!IsValidRecord(r, store)) r = NextValidRecord(r, store);
  if (r == nullptr) return nullptr;
  if (IsLiveHead(r)) return r;
  return NextVariable(r, store);
}

uint8_t* LatestInstance(const uint8_t* record, const VarStore* store) {
  if (!IsValidRecord(record, store)) return nullptr;
  uintptr_t cur = Addr(record);
  for (;;) {
    uint32_t next = RecordNext(Ptr(cur));
    if (next == kNoNext) break;
    // Validity bounds next to [Size, Free - cur], so the step stays inside
    // the store and always moves forward.
    uintptr_t cand = cur + next;
    if (!IsValidRecord(Ptr(cand), store)) break;
    cur = cand;
  }
  return Ptr(cur);
}

uint8_t* RecordData(const uint8_t* record, uint64_t nameSize, uint64_t* dataSize,
                    const VarStore* store) {
  uint8_t* inst = LatestInstance(record, store);
  if (inst == nullptr) return nullptr;
  uint8_t flags = RecordFlags(inst);
  uint32_t size = RecordSize(inst);
  uint64_t offset = kHeaderSize;
  if (!(flags & RECORD_DATA_ONLY)) offset = NameOffset(flags) + nameSize;
  uint32_t ext = (flags & RECORD_EXT_HEADER) ? RecordExtSize(inst) : 0;
  // Corrupt sizes: the data would start past its end. Never read such a record.
  if (nameSize > kMaxRecordSize || offset + ext > size) return nullptr;
  if (dataSize != nullptr) *dataSize = size - ext - offset;
  return inst + offset;
}

const Guid* GuidTableEntry(const VarStore* store, uint32_t index) {
  if (store == nullptr || index >= kMaxGuidEntries) return nullptr;
  // Bound by the image, not by GuidCount: a defaults view never gets a count.
  uint64_t back = static_cast<uint64_t>(kGuidEntrySize) * (index + 1);
  if (store->Size < back) return nullptr;
  return reinterpret_cast<const Guid*>(Ptr(ImageEnd(store) - back));
}

const Guid* RecordGuid(const uint8_t* head, const VarStore* store) {
  Framed f;
  if (!FrameRecord(head, store, &f) || (f.Flags & RECORD_DATA_ONLY)) return nullptr;
  if (f.Flags & RECORD_INLINE_GUID) {
    if (f.BodyEnd < kGuidFieldOffset + kGuidEntrySize) return nullptr;
    return reinterpret_cast<const Guid*>(head + kGuidFieldOffset);
  }
  if (f.BodyEnd < kGuidFieldOffset + 1) return nullptr;
  return GuidTableEntry(store, head[kGuidFieldOffset]);
}

bool RecordNameLocate(const uint8_t* head, const VarStore* store, RecordName* name) {
  Framed f;
  if (!FrameRecord(head, store, &f) || (f.Flags & RECORD_DATA_ONLY)) return false;
  uint32_t offset = NameOffset(f.Flags);
  bool ascii = (f.Flags & RECORD_ASCII_NAME) != 0;
  uint32_t width = ascii ? 1 : 2;
  for (uint32_t pos = offset; pos + width <= f.BodyEnd; pos += width) {
    bool terminator = ascii ? head[pos] == 0 : (head[pos] == 0 && head[pos + 1] == 0);
    if (terminator) {
      if (name != nullptr) {
        name->Bytes = head + offset;
        name->Size = pos + width - offset;
        name->Ascii = ascii;
      }
      return true;
    }
  }
  return false;  // no terminator inside the record
}

Status RecordNameCopy(const uint8_t* head, const VarStore* store, Char16* out, uint64_t* outSize) {
  if (outSize == nullptr) return uefi::EFI_INVALID_PARAMETER;
  RecordName n;
  if (!RecordNameLocate(head, store, &n)) return uefi::EFI_NOT_FOUND;
  uint64_t chars = n.Ascii ? n.Size : n.Size / 2;
  uint64_t need = chars * sizeof(Char16);
  uint64_t have = *outSize;
  *outSize = need;
  if (have < need || out == nullptr) return uefi::EFI_BUFFER_TOO_SMALL;
  for (uint64_t i = 0; i < chars; ++i) {
    out[i] = n.Ascii ? static_cast<Char16>(n.Bytes[i]) : static_cast<Char16>(ReadLe16(n.Bytes + 2 * i));
  }
  return uefi::EFI_SUCCESS;
}

bool RecordMatches(const uint8_t* record, const Char16* name, const Guid* guid, uint64_t* nameSize,
                   const VarStore* store) {
  if (name == nullptr || guid == nullptr) return false;
  Framed f;
  if (!FrameRecord(record, store, &f) || (f.Flags & RECORD_DATA_ONLY)) return false;
  const Guid* stored = RecordGuid(record, store);
  if (stored == nullptr) return false;
  uint32_t offset = NameOffset(f.Flags);
  bool ascii = (f.Flags & RECORD_ASCII_NAME) != 0;
  uint32_t width = ascii ? 1 : 2;
  // Character by character within the record: the names match when both end
  // at the same place and that terminator lies inside the record body.
  uint32_t pos = offset;
  for (uint64_t i = 0;; ++i, pos += width) {
    if (pos + width > f.BodyEnd) return false;
    Char16 c = ascii ? static_cast<Char16>(record[pos]) : static_cast<Char16>(ReadLe16(record + pos));
    if (c != name[i]) return false;
    if (c == 0) break;
  }
  if (!detail::GuidBytesEqual(stored, guid)) return false;
  if (nameSize != nullptr) *nameSize = pos + width - offset;
  return true;
}

bool SameVariable(const uint8_t* recordA, const VarStore* storeA, const uint8_t* recordB,
                  const VarStore* storeB) {
  if (storeA == nullptr || storeB == nullptr) return false;
  RecordName a, b;
  if (!RecordNameLocate(recordA, storeA, &a) || !RecordNameLocate(recordB, storeB, &b)) return false;
  if (a.Ascii != b.Ascii) return false;
  if ((storeA->Flags & VAR_STORE_NON_VOLATILE) != (storeB->Flags & VAR_STORE_NON_VOLATILE)) return false;
  const Guid* ga = RecordGuid(recordA, storeA);
  const Guid* gb = RecordGuid(recordB, storeB);
  if (ga == nullptr || gb == nullptr || !detail::GuidBytesEqual(ga, gb)) return false;
  return a.Size == b.Size && uefi::CompareMem(a.Bytes, b.Bytes, a.Size) == 0;
}

uint8_t* FindVariableInStore(const Char16* name, const Guid* guid, uint64_t* nameSize,
                             const VarStore* store) {
  if (name == nullptr || guid == nullptr || store == nullptr) return nullptr;
  for (uint8_t* r = FirstVariable(store); r != nullptr; r = NextVariable(r, store)) {
    if (RecordMatches(r, name, guid, nameSize, store)) return r;
  }
  return nullptr;
}

Status RecordAttributes(const uint8_t* head, const VarStore* store, uint32_t* attributes) {
  if (head == nullptr || store == nullptr || attributes == nullptr) return uefi::EFI_INVALID_PARAMETER;
  Framed f;
  if (!FrameRecord(head, store, &f) || (f.Flags & RECORD_DATA_ONLY)) return uefi::EFI_INVALID_PARAMETER;
  uint32_t a = uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (f.Flags & RECORD_RUNTIME) a |= uefi::EFI_VARIABLE_RUNTIME_ACCESS;
  if (store->Flags & VAR_STORE_NON_VOLATILE) a |= uefi::EFI_VARIABLE_NON_VOLATILE;
  if (f.Flags & RECORD_HW_ERROR) a |= uefi::EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  // The authentication bits come only from an extension that really exists
  // (FrameRecord has checked its size against the record).
  if ((f.Flags & RECORD_AUTHENTICATED) && (f.Flags & RECORD_EXT_HEADER)) {
    a |= head[f.BodyEnd + kExtAttributesOffset] & EXT_AUTH_BITS;
  }
  *attributes = a;
  return uefi::EFI_SUCCESS;
}

Status ReadRecordData(const uint8_t* record, uint64_t nameSize, uint32_t* attributes,
                      uint64_t* dataSize, void* data, const VarStore* store) {
  if (!IsValidRecord(record, store)) return uefi::EFI_NOT_FOUND;
  if (attributes != nullptr) (void)RecordAttributes(record, store, attributes);
  if (dataSize == nullptr) return uefi::EFI_INVALID_PARAMETER;
  uint64_t size = 0;
  const uint8_t* src = RecordData(record, nameSize, &size, store);
  if (src == nullptr) return uefi::EFI_ABORTED;
  uint64_t have = *dataSize;
  *dataSize = size;
  if (have < size) return uefi::EFI_BUFFER_TOO_SMALL;
  if (size != 0) {
    if (data == nullptr) return uefi::EFI_INVALID_PARAMETER;
    uefi::CopyMem(data, src, size);
  }
  return uefi::EFI_SUCCESS;
}

Status GetVariableInStore(const Char16* name, const Guid* guid, uint32_t* attributes,
                          uint64_t* dataSize, void* data, const VarStore* store, uint8_t** head) {
  if (guid == nullptr || dataSize == nullptr || (data == nullptr && *dataSize != 0)) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t nameSize = 0;
  uint8_t* h = FindVariableInStore(name, guid, &nameSize, store);
  if (head != nullptr) *head = h;
  if (h == nullptr) return uefi::EFI_NOT_FOUND;
  return ReadRecordData(h, nameSize, attributes, dataSize, data, store);
}

void ReadAuthInfo(const uint8_t* head, const VarStore* store, AuthInfo* authInfo) {
  if (head == nullptr || authInfo == nullptr || store == nullptr) return;
  uefi::ZeroMem(authInfo, sizeof(*authInfo));
  if (store->Flags & VAR_STORE_NON_VOLATILE) authInfo->Attributes |= 0x01;
  Framed f;
  if (!FrameRecord(head, store, &f)) return;
  if (!(f.Flags & (RECORD_EXT_HEADER | RECORD_AUTHENTICATED))) return;
  // Each field only from an extension that reaches past it: a short
  // checksum-only extension carries no stamp and no digest.
  uint32_t headExt = (f.Flags & RECORD_EXT_HEADER) ? f.Size - f.BodyEnd : 0;
  if (headExt >= kExtMinSize) authInfo->Attributes |= head[f.BodyEnd] & EXT_AUTH_BITS;
  if (headExt >= kExtSizeWithDigest) {
    uefi::CopyMem(authInfo->AuthKeyDigest, head + f.BodyEnd + kExtAuthKeyDigestOffset, kAuthDigestSize);
  }
  const uint8_t* latest = LatestInstance(head, store);
  Framed lf;
  if (latest != nullptr && FrameRecord(latest, store, &lf) && (lf.Flags & RECORD_EXT_HEADER) &&
      lf.Size - lf.BodyEnd >= kExtSizeWithStamp) {
    authInfo->AuthStamp = ReadLe64(latest + lf.BodyEnd + kExtAuthStampOffset);
  }
}

}  // namespace nvram
