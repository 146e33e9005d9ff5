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

inline uint32_t NameOffset(uint8_t flags) {
  return (flags & RECORD_INLINE_GUID) ? kNameOffsetInline : kNameOffsetIndexed;
}

inline bool IsLiveHead(uint8_t flags) { return (flags & RECORD_VALID) && !(flags & RECORD_DATA_ONLY); }

// IsValidRecord at address p, for a record area [start, limit).
inline bool ValidAt(uintptr_t p, uintptr_t start, uintptr_t limit, RecordView* view) {
  if (!Inside(p, kHeaderSize, start, limit)) return false;
  const uint8_t* record = Ptr(p);
  if (RecordSignature(record) != kNvarSignature) return false;
  uint8_t flags = RecordFlags(record);
  if (flags == 0xFF) return false;
  uint32_t size = RecordSize(record);
  if (size < kMinRecordSize || size > kMaxRecordSize) return false;
  if (size > limit - p) return false;
  // A link shorter than the record is nonsense. A link past Free is what a
  // link program cut short by a power loss leaves (it can only clear bits,
  // so the torn value is never below the intended one): the chain ends at
  // this record, which keeps its own value instead of taking its variable
  // down with it. LatestInstance never follows such a link.
  uint32_t next = RecordNext(record);
  if (next != kNoNext && next < size) return false;
  uint32_t ext = 0;
  if (flags & RECORD_EXT_HEADER) {
    // An extension that does not fit its record cannot be read or summed.
    ext = RecordExtSize(record);
    if (ext == 0) return false;
    uint8_t extAttributes = record[size - ext + kExtAttributesOffset];
    if ((extAttributes & EXT_CHECKSUM) && (flags & RECORD_VALID) &&
        RecordChecksum(record, size) != 0) {
      return false;
    }
  }
  view->Record = Ptr(p);
  view->Size = size;
  view->BodyEnd = size - ext;
  view->Flags = flags;
  return true;
}

// The walk of NextValidRecord: the first valid record at or after p
// (p at or above start), stepping over invalid records by a Size that stays
// below limit.
inline bool ScanValid(uintptr_t p, uintptr_t start, uintptr_t limit, RecordView* out) {
  while (p < limit) {
    // A header that does not fit ends the walk before anything is read.
    if (limit - p < kHeaderSize) return false;
    if (ValidAt(p, start, limit, out)) return true;
    uint32_t size = RecordSize(Ptr(p));
    if (size < kMinRecordSize || size == 0xFFFF || size > limit - p) return false;
    p += size;  // an aborted record whose size was programmed
  }
  return false;
}

// The next live head after a valid record.
inline bool NextHead(const RecordView& from, uintptr_t start, uintptr_t limit, RecordView* next) {
  // A valid record ends at or below the limit, so this never wraps.
  uintptr_t p = Addr(from.Record) + from.Size;
  while (ScanValid(p, start, limit, next)) {
    if (IsLiveHead(next->Flags)) return true;
    p = Addr(next->Record) + next->Size;
  }
  return false;
}

// NextValidRecord, answering with the view of the record found.
bool NextValidFrom(const uint8_t* record, const VarStore* store, RecordView* out) {
  if (record == nullptr || store == nullptr) return false;
  uintptr_t p = Addr(record);
  uintptr_t start = ImageStart(store);
  uintptr_t limit = RecordLimit(store);
  if (p < start || p >= limit) return false;
  RecordView v;
  if (ValidAt(p, start, limit, &v)) p += v.Size;
  return ScanValid(p, start, limit, out);
}

inline const Guid* GuidEntryAt(const VarStore* store, uint32_t index) {
  // Bound by the image, not by GuidCount: a defaults view never gets a count.
  uint64_t back = static_cast<uint64_t>(kGuidEntrySize) * (index + 1);
  if (store->Size < back) return nullptr;
  return reinterpret_cast<const Guid*>(Ptr(ImageEnd(store) - back));
}

inline const Guid* GuidOf(const RecordView& head, const VarStore* store) {
  if (head.Flags & RECORD_DATA_ONLY) return nullptr;
  if (head.Flags & RECORD_INLINE_GUID) {
    if (head.BodyEnd < kGuidFieldOffset + kGuidEntrySize) return nullptr;
    return reinterpret_cast<const Guid*>(head.Record + kGuidFieldOffset);
  }
  if (head.BodyEnd < kGuidFieldOffset + 1) return nullptr;
  return GuidEntryAt(store, head.Record[kGuidFieldOffset]);  // one byte: below 256
}

// The stored name of a framed head, terminator inside the body. Eight bytes
// at a time while they lie inside the body, then byte by byte.
inline bool NameOf(const RecordView& head, RecordName* name) {
  if (head.Flags & RECORD_DATA_ONLY) return false;
  const uint8_t* r = head.Record;
  uint32_t offset = NameOffset(head.Flags);
  uint32_t end = head.BodyEnd;
  uint32_t pos = offset;
  if (head.Flags & RECORD_ASCII_NAME) {
    for (; pos < end && end - pos >= 8; pos += 8) {
      uint64_t zero = detail::ZeroBytes(detail::Load64(r + pos));
      if (zero != 0) {
        pos += static_cast<uint32_t>(__builtin_ctzll(zero)) / 8;
        *name = RecordName{r + offset, pos + 1 - offset, true};
        return true;
      }
    }
    for (; pos < end; ++pos) {
      if (r[pos] == 0) {
        *name = RecordName{r + offset, pos + 1 - offset, true};
        return true;
      }
    }
    return false;
  }
  for (; pos < end && end - pos >= 8; pos += 8) {
    uint64_t zero = detail::ZeroLanes(detail::Load64(r + pos));
    if (zero != 0) {
      pos += static_cast<uint32_t>(__builtin_ctzll(zero)) / 16 * 2;
      *name = RecordName{r + offset, pos + 2 - offset, false};
      return true;
    }
  }
  for (; pos < end && end - pos >= 2; pos += 2) {
    if ((r[pos] | r[pos + 1]) == 0) {
      *name = RecordName{r + offset, pos + 2 - offset, false};
      return true;
    }
  }
  return false;  // no terminator inside the record
}

inline bool HeadNameOf(const RecordView& head, const VarStore* store, HeadName* out) {
  if (!NameOf(head, &out->Name)) return false;
  out->Vendor = GuidOf(head, store);
  return out->Vendor != nullptr;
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
  const uint8_t* sizeField = record + offsetof(NvarHeader, Size);
  uint8_t sum = static_cast<uint8_t>(RecordFlags(record) + sizeField[0] + sizeField[1]);
  for (uint32_t i = kHeaderSize; i < size; ++i) sum = static_cast<uint8_t>(sum + record[i]);
  return sum;
}

// ---------------------------------------------------------------------------
// Validity and walks

bool FrameRecordView(const uint8_t* r, const VarStore* store, RecordView* view) {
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
  view->Record = Ptr(p);
  view->Size = size;
  view->BodyEnd = size - ext;
  view->Flags = flags;
  return true;
}

bool ViewValidRecord(const uint8_t* record, const VarStore* store, RecordView* view) {
  if (record == nullptr || store == nullptr) return false;
  return ValidAt(Addr(record), ImageStart(store), RecordLimit(store), view);
}

bool IsValidRecord(const uint8_t* record, const VarStore* store) {
  RecordView v;
  return ViewValidRecord(record, store, &v);
}

bool NextVariableView(const RecordView& from, const VarStore* store, RecordView* next) {
  return NextHead(from, ImageStart(store), RecordLimit(store), next);
}

uint8_t* NextValidRecord(const uint8_t* record, const VarStore* store) {
  RecordView v;
  return NextValidFrom(record, store, &v) ? v.Record : nullptr;
}

uint8_t* NextVariable(const uint8_t* record, const VarStore* store) {
  RecordView v;
  if (!NextValidFrom(record, store, &v)) return nullptr;
  if (IsLiveHead(v.Flags)) return v.Record;
  return NextVariableView(v, store, &v) ? v.Record : nullptr;
}

bool FirstVariableView(const VarStore* store, RecordView* first) {
  if (store == nullptr) return false;
  const uint8_t* r = store->First;
  RecordView v;
  // An invalid record at First (a torn first write) is stepped over by its
  // size like anywhere else, so the records after it stay visible.
  if (!ViewValidRecord(r, store, &v) && !NextValidFrom(r, store, &v)) return false;
  if (!IsLiveHead(v.Flags) && !NextVariableView(v, store, &v)) return false;
  *first = v;
  return true;
}

uint8_t* FirstVariable(const VarStore* store) {
  RecordView v;
  return FirstVariableView(store, &v) ? v.Record : nullptr;
}

RecordView LatestInstanceView(const RecordView& from, const VarStore* store) {
  uintptr_t start = ImageStart(store);
  uintptr_t limit = RecordLimit(store);
  RecordView cur = from;
  for (;;) {
    uint32_t next = RecordNext(cur.Record);
    if (next == kNoNext) break;
    // Validity keeps next at or above the record's size, so the step always
    // moves forward; the candidate is checked before it is read.
    RecordView cand;
    if (!ValidAt(Addr(cur.Record) + next, start, limit, &cand)) break;
    cur = cand;
  }
  return cur;
}

uint8_t* LatestInstance(const uint8_t* record, const VarStore* store) {
  RecordView v;
  if (!ViewValidRecord(record, store, &v)) return nullptr;
  return LatestInstanceView(v, store).Record;
}

uint8_t* NewestDataView(const RecordView& from, uint64_t nameSize, uint64_t* dataSize,
                        const VarStore* store) {
  RecordView inst = LatestInstanceView(from, store);
  uint64_t offset = kHeaderSize;
  if (!(inst.Flags & RECORD_DATA_ONLY)) offset = NameOffset(inst.Flags) + nameSize;
  // Corrupt sizes: the data would start past its end (an update chain that
  // runs into a head with a longer name). Never read such a record.
  if (nameSize > kMaxRecordSize || offset > inst.BodyEnd) return nullptr;
  if (dataSize != nullptr) *dataSize = inst.BodyEnd - offset;
  return inst.Record + offset;
}

uint8_t* RecordData(const uint8_t* record, uint64_t nameSize, uint64_t* dataSize,
                    const VarStore* store) {
  RecordView v;
  if (!ViewValidRecord(record, store, &v)) return nullptr;
  return NewestDataView(v, nameSize, dataSize, store);
}

// ---------------------------------------------------------------------------
// GUIDs and names

const Guid* GuidTableEntry(const VarStore* store, uint32_t index) {
  if (store == nullptr || index >= kMaxGuidEntries) return nullptr;
  return GuidEntryAt(store, index);
}

const Guid* RecordGuid(const uint8_t* head, const VarStore* store) {
  RecordView v;
  if (!FrameRecordView(head, store, &v)) return nullptr;
  return GuidOf(v, store);
}

bool LocateHeadName(const RecordView& head, const VarStore* store, HeadName* out) {
  return HeadNameOf(head, store, out);
}

namespace {

inline bool Named(const RecordView& v, const VarStore* store, uint8_t requiredFlags, HeadName* name) {
  return (v.Flags & requiredFlags) == requiredFlags && HeadNameOf(v, store, name);
}

}  // namespace

bool NextNamedHead(const RecordView& from, const VarStore* store, uint8_t requiredFlags,
                   RecordView* head, HeadName* name) {
  uintptr_t start = ImageStart(store);
  uintptr_t limit = RecordLimit(store);
  RecordView v = from;
  while (NextHead(v, start, limit, &v)) {
    if (Named(v, store, requiredFlags, name)) {
      *head = v;
      return true;
    }
  }
  return false;
}

bool FirstNamedHead(const VarStore* store, uint8_t requiredFlags, RecordView* head, HeadName* name) {
  RecordView v;
  if (!FirstVariableView(store, &v)) return false;
  if (Named(v, store, requiredFlags, name)) {
    *head = v;
    return true;
  }
  return NextNamedHead(v, store, requiredFlags, head, name);
}

bool RecordNameLocate(const uint8_t* head, const VarStore* store, RecordName* name) {
  RecordView v;
  RecordName n;
  if (!FrameRecordView(head, store, &v) || !NameOf(v, &n)) return false;
  if (name != nullptr) *name = n;
  return true;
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
  CopyRecordName(n, out);
  return uefi::EFI_SUCCESS;
}

void CopyRecordName(const RecordName& name, Char16* out) {
  if (!name.Ascii) {
    uefi::CopyMem(out, name.Bytes, name.Size);
    return;
  }
  uint64_t i = 0;
  for (; name.Size - i >= 4; i += 4) {
    uint64_t wide = detail::Widen4(detail::Load32(name.Bytes + i));
    uefi::CopyMem(out + i, &wide, sizeof(wide));
  }
  for (; i < name.Size; ++i) out[i] = name.Bytes[i];
}

// ---------------------------------------------------------------------------
// Matching

bool ViewMatchesLength(const RecordView& head, const Char16* name, uint64_t length,
                       const Guid* guid, uint64_t* nameSize, const VarStore* store) {
  if (name == nullptr || guid == nullptr) return false;
  const Guid* stored = GuidOf(head, store);
  if (stored == nullptr) return false;
  // The names match when the stored one has the same characters and its
  // terminator at the same place, inside the record body. GuidOf has seen
  // the body reach the name offset.
  uint32_t offset = NameOffset(head.Flags);
  const uint8_t* r = head.Record + offset;
  uint64_t room = head.BodyEnd - offset;
  uint64_t chars = length + 1;  // with the terminator, compared as well
  uint64_t size;
  if (head.Flags & RECORD_ASCII_NAME) {
    if (chars > room) return false;
    uint64_t i = 0;
    for (; chars - i >= 4; i += 4) {
      if (detail::Widen4(detail::Load32(r + i)) != detail::Load64(name + i)) return false;
    }
    for (; i < chars; ++i) {
      if (r[i] != name[i]) return false;
    }
    size = chars;
  } else {
    if (chars > room / 2) return false;
    if (uefi::CompareMem(r, name, 2 * chars) != 0) return false;
    size = 2 * chars;
  }
  if (!uefi::GuidBytesEqual(stored, guid)) return false;
  if (nameSize != nullptr) *nameSize = size;
  return true;
}

bool RecordMatches(const uint8_t* record, const Char16* name, const Guid* guid, uint64_t* nameSize,
                   const VarStore* store) {
  RecordView v;
  if (name == nullptr || !FrameRecordView(record, store, &v)) return false;
  // Only as far as a stored name could reach: a longer name matches nothing.
  uint64_t length = 0;
  while (length < v.Size && name[length] != 0) ++length;
  return length < v.Size && ViewMatchesLength(v, name, length, guid, nameSize, store);
}

bool SameHeadName(const HeadName& a, const VarStore* storeA, const HeadName& b,
                  const VarStore* storeB) {
  if (a.Name.Ascii != b.Name.Ascii || a.Name.Size != b.Name.Size) return false;
  if ((storeA->Flags & VAR_STORE_NON_VOLATILE) != (storeB->Flags & VAR_STORE_NON_VOLATILE)) return false;
  return uefi::GuidBytesEqual(a.Vendor, b.Vendor) &&
         uefi::CompareMem(a.Name.Bytes, b.Name.Bytes, a.Name.Size) == 0;
}

bool SameVariable(const uint8_t* recordA, const VarStore* storeA, const uint8_t* recordB,
                  const VarStore* storeB) {
  if (storeA == nullptr || storeB == nullptr) return false;
  RecordView va, vb;
  HeadName a, b;
  return FrameRecordView(recordA, storeA, &va) && FrameRecordView(recordB, storeB, &vb) &&
         HeadNameOf(va, storeA, &a) && HeadNameOf(vb, storeB, &b) && SameHeadName(a, storeA, b, storeB);
}

bool FindVariableViewLength(const Char16* name, uint64_t length, const Guid* guid,
                            uint64_t* nameSize, const VarStore* store, RecordView* head) {
  if (name == nullptr || guid == nullptr || store == nullptr) return false;
  uintptr_t start = ImageStart(store);
  uintptr_t limit = RecordLimit(store);
  RecordView v;
  for (bool more = FirstVariableView(store, &v); more; more = NextHead(v, start, limit, &v)) {
    if (ViewMatchesLength(v, name, length, guid, nameSize, store)) {
      *head = v;
      return true;
    }
  }
  return false;
}

bool StorableNameLength(const Char16* name, uint64_t* length) {
  if (name == nullptr) return false;
  // No record holds a name as long as a record can be.
  uint64_t n = 0;
  while (n < kMaxRecordSize && name[n] != 0) ++n;
  *length = n;
  return n < kMaxRecordSize;
}

bool FindInStore(const Char16* name, uint64_t length, const Guid* guid, const VarStore* store,
                 StoreMatch* match) {
  uint64_t nameSize = 0;
  RecordView head;
  if (!FindVariableViewLength(name, length, guid, &nameSize, store, &head)) return false;
  match->Head = head;
  match->NameSize = nameSize;
  match->Newest = LatestInstanceView(head, store).Record;
  return true;
}

uint8_t* FindVariableInStore(const Char16* name, const Guid* guid, uint64_t* nameSize,
                             const VarStore* store) {
  uint64_t length = 0;
  RecordView v;
  return StorableNameLength(name, &length) &&
                 FindVariableViewLength(name, length, guid, nameSize, store, &v)
             ? v.Record
             : nullptr;
}

// ---------------------------------------------------------------------------
// Attributes and data

Status RecordAttributes(const uint8_t* head, const VarStore* store, uint32_t* attributes) {
  if (head == nullptr || store == nullptr || attributes == nullptr) return uefi::EFI_INVALID_PARAMETER;
  RecordView f;
  if (!FrameRecordView(head, store, &f) || (f.Flags & RECORD_DATA_ONLY)) return uefi::EFI_INVALID_PARAMETER;
  uint32_t a = uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS;
  if (f.Flags & RECORD_RUNTIME) a |= uefi::EFI_VARIABLE_RUNTIME_ACCESS;
  if (store->Flags & VAR_STORE_NON_VOLATILE) a |= uefi::EFI_VARIABLE_NON_VOLATILE;
  if (f.Flags & RECORD_HW_ERROR) a |= uefi::EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  // The authentication bits come only from an extension that really exists
  // (the framing has checked its size against the record).
  if ((f.Flags & RECORD_AUTHENTICATED) && (f.Flags & RECORD_EXT_HEADER)) {
    a |= head[f.BodyEnd + kExtAttributesOffset] & EXT_AUTH_BITS;
  }
  *attributes = a;
  return uefi::EFI_SUCCESS;
}

Status ReadRecordData(const uint8_t* record, uint64_t nameSize, uint32_t* attributes,
                      uint64_t* dataSize, void* data, const VarStore* store) {
  if (!IsValidRecord(record, store)) return uefi::EFI_NOT_FOUND;
  if (attributes != nullptr) {
    uefi::IgnoreResult(RecordAttributes(record, store, attributes), "the record was found valid just above");
  }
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
  RecordView f;
  if (!FrameRecordView(head, store, &f)) return;
  if (!(f.Flags & (RECORD_EXT_HEADER | RECORD_AUTHENTICATED))) return;
  // Each field only from an extension that reaches past it: a short
  // checksum-only extension carries no stamp and no digest.
  uint32_t headExt = (f.Flags & RECORD_EXT_HEADER) ? f.Size - f.BodyEnd : 0;
  if (headExt >= kExtMinSize) authInfo->Attributes |= head[f.BodyEnd] & EXT_AUTH_BITS;
  if (headExt >= kExtSizeWithDigest) {
    uefi::CopyMem(authInfo->AuthKeyDigest, head + f.BodyEnd + kExtAuthKeyDigestOffset, kAuthDigestSize);
  }
  const uint8_t* latest = LatestInstance(head, store);
  RecordView lf;
  if (latest != nullptr && FrameRecordView(latest, store, &lf) && (lf.Flags & RECORD_EXT_HEADER) &&
      lf.Size - lf.BodyEnd >= kExtSizeWithStamp) {
    authInfo->AuthStamp = ReadLe64(latest + lf.BodyEnd + kExtAuthStampOffset);
  }
}

}  // namespace nvram
