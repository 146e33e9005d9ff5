// NVAR records: the layout of one variable record, the GUID table at the far
// end of a store, and the single-store operations built on them.
//
// Every store image is hostile input: records are read through the bounded
// helpers below and never through a cast. A record pointer is an address
// inside the store's image; it is `uint8_t*` because records are packed with
// no alignment.
#pragma once

#include "uefi/attributes.h"
#include "uefi/base.h"
#include "uefi/byte_order.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace nvram {

using uefi::Char16;
using uefi::Guid;
using uefi::Status;

struct VarStore;
struct StoreOps;

// ---------------------------------------------------------------------------
// Record header (10 bytes, little-endian, unaligned)

// Byte layout of the header. Kept as bytes: records sit at odd addresses and
// are read with the little-endian readers below.
struct NvarHeader {
  uint8_t Signature[4];  // "NVAR" once committed; 0xFFFFFFFF while written
  uint8_t Size[2];       // whole record, header included
  uint8_t Next[3];       // distance to the next newer instance; 0xFFFFFF = none
  uint8_t Flags;         // RECORD_* bits
};
static_assert(sizeof(NvarHeader) == 10);
static_assert(offsetof(NvarHeader, Signature) == 0);
static_assert(offsetof(NvarHeader, Size) == 4);
static_assert(offsetof(NvarHeader, Next) == 6);
static_assert(offsetof(NvarHeader, Flags) == 9);

constexpr uint32_t kNvarSignature = 0x5241564E;  // "NVAR" read little-endian
constexpr uint32_t kErasedSignature = 0xFFFFFFFF;
constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kMinRecordSize = 11;
constexpr uint32_t kMaxRecordSize = 0xFFFE;  // 0xFFFF is erased space
constexpr uint32_t kNoNext = 0xFFFFFF;
constexpr uint32_t kGuidEntrySize = 16;
constexpr uint32_t kMaxGuidEntries = 256;  // a GuidIndex is one byte

// Flags bits.
constexpr uint8_t RECORD_RUNTIME = 0x01;
constexpr uint8_t RECORD_ASCII_NAME = 0x02;
constexpr uint8_t RECORD_INLINE_GUID = 0x04;
constexpr uint8_t RECORD_DATA_ONLY = 0x08;
constexpr uint8_t RECORD_EXT_HEADER = 0x10;
constexpr uint8_t RECORD_HW_ERROR = 0x20;
constexpr uint8_t RECORD_AUTHENTICATED = 0x40;
constexpr uint8_t RECORD_VALID = 0x80;

// Extension (last ExtSize bytes of a record with RECORD_EXT_HEADER).
constexpr uint8_t EXT_CHECKSUM = 0x01;
constexpr uint8_t EXT_AUTH_BITS = 0x30;  // the two UEFI authentication bits
constexpr uint32_t kExtAttributesOffset = 0;
constexpr uint32_t kExtAuthStampOffset = 1;
constexpr uint32_t kExtAuthKeyDigestOffset = 9;
constexpr uint32_t kAuthDigestSize = 32;
// An extension must reach past a field for the field to be read.
constexpr uint32_t kExtMinSize = 3;                 // ExtAttributes + ExtSize
constexpr uint32_t kExtSizeWithStamp = 11;          // + AuthStamp
constexpr uint32_t kExtSizeWithDigest = 43;         // + AuthKeyDigest
constexpr uint32_t kAuthHeadExtSize = 43;           // written for a head
constexpr uint32_t kAuthUpdateExtSize = 11;         // written for an update

// Offsets inside a head record.
constexpr uint32_t kGuidFieldOffset = 10;
constexpr uint32_t kNameOffsetIndexed = 11;
constexpr uint32_t kNameOffsetInline = 26;

using uefi::ReadLe16;
using uefi::ReadLe24;
using uefi::ReadLe32;
using uefi::ReadLe64;
using uefi::WriteLe16;
using uefi::WriteLe24;
using uefi::WriteLe32;
using uefi::WriteLe64;

// Raw header fields. The caller has made sure the 10 header bytes lie inside
// the image (HeaderFits); IsValidRecord does that for every other reader.
inline uint32_t RecordSignature(const uint8_t* r) { return ReadLe32(r + offsetof(NvarHeader, Signature)); }
inline uint16_t RecordSize(const uint8_t* r) { return ReadLe16(r + offsetof(NvarHeader, Size)); }
inline uint32_t RecordNext(const uint8_t* r) { return ReadLe24(r + offsetof(NvarHeader, Next)); }
inline uint8_t RecordFlags(const uint8_t* r) { return r[offsetof(NvarHeader, Flags)]; }

// Authentication fields carried between a record and the authenticated-write
// code. Attributes: bit 0 = the store is non-volatile, 0x10/0x20 = the head's
// authentication bits.
struct AuthInfo {
  uint8_t Attributes;
  uint64_t AuthStamp;
  uint8_t AuthKeyDigest[kAuthDigestSize];
};

// ---------------------------------------------------------------------------
// Bounded access

// TRUE when [r, r + 10) lies inside the store's image.
bool HeaderFits(const uint8_t* r, const VarStore* store);

// Where a head record's name lies. Filled by RecordNameLocate.
struct RecordName {
  const uint8_t* Bytes;  // first byte of the stored name
  uint64_t Size;         // bytes including the terminator
  bool Ascii;            // one byte per character
};

// Finds the stored name of a valid head record, terminator inside the record
// body (before any extension). FALSE for data-only, invalid or unterminated
// records.
bool RecordNameLocate(const uint8_t* head, const VarStore* store, RecordName* name);

// Copies a head's name into out as UCS-2 with its terminator (one-byte names
// widened). *outSize gives the bytes needed; EFI_BUFFER_TOO_SMALL when the
// caller's size is smaller, EFI_NOT_FOUND when the name cannot be located.
[[nodiscard]] Status RecordNameCopy(const uint8_t* head, const VarStore* store, Char16* out, uint64_t* outSize);
// Copies a located name into out as UCS-2 with its terminator; out holds
// the bytes RecordNameCopy reports as needed.
void CopyRecordName(const RecordName& name, Char16* out);

// The head's vendor GUID: inline, or the GUID-table entry its index names.
// Null when the record is data-only or the entry lies outside the image.
// The address may be unaligned: copy the 16 bytes out (CopyMem) before
// reading fields, never bind a Guid reference to it.
const Guid* RecordGuid(const uint8_t* head, const VarStore* store);

// GUID-table entry i, or null when it does not lie inside the image.
const Guid* GuidTableEntry(const VarStore* store, uint32_t index);

// The record's extension size when it has a well-formed one
// (kExtMinSize <= ExtSize <= Size - 10), else 0.
uint32_t RecordExtSize(const uint8_t* r);

// ---------------------------------------------------------------------------
// Checked views: the record layer's readers
//
// A walk that reads a record several times (is it valid, is it a live head,
// what is its name, its GUID) checks the hostile header once and keeps what
// it learnt in a RecordView; the readers that take a view trust it and do not
// check the header again. A view describes the image as it was when it was
// made: keep it within one request and drop it once anything is written.
//
// These are the primary readers. The pointer-based single-store operations
// further down are the same readers for callers that hold only a record
// address: each makes the view first (FrameRecordView or ViewValidRecord)
// and then reads through it.

struct RecordView {
  uint8_t* Record;
  uint32_t Size;
  uint32_t BodyEnd;  // offset where the extension starts; Size without one
  uint8_t Flags;
};

// Framing only: the header and the whole Size lie inside the image,
// 11 <= Size <= 0xFFFE, and a flagged extension fits the record. FALSE (view
// untouched) otherwise.
bool FrameRecordView(const uint8_t* record, const VarStore* store, RecordView* view);
// IsValidRecord, keeping the framing (a valid record is always framed).
bool ViewValidRecord(const uint8_t* record, const VarStore* store, RecordView* view);
// NextVariable / FirstVariable with views. `from` must come from
// ViewValidRecord (or one of these). FALSE when there is none.
bool NextVariableView(const RecordView& from, const VarStore* store, RecordView* next);
bool FirstVariableView(const VarStore* store, RecordView* first);

// A head's name and GUID, located once inside the record.
struct HeadName {
  RecordName Name;
  const Guid* Vendor;  // may be unaligned, as RecordGuid's
};
// FALSE for a data-only record, a name without terminator before the
// extension, or a GUID outside the image.
bool LocateHeadName(const RecordView& head, const VarStore* store, HeadName* out);
// Walks over the heads an enumeration can name: the first / next live head
// (after `from`) that has every bit of requiredFlags and whose name and GUID
// LocateHeadName finds. FALSE when there is none.
bool FirstNamedHead(const VarStore* store, uint8_t requiredFlags, RecordView* head, HeadName* name);
bool NextNamedHead(const RecordView& from, const VarStore* store, uint8_t requiredFlags,
                   RecordView* head, HeadName* name);
// RecordMatches on a view (framed or valid), for a name whose length is
// known: name[length] is its terminator and no character before it is 0.
bool ViewMatchesLength(const RecordView& head, const Char16* name, uint64_t length,
                       const Guid* guid, uint64_t* nameSize, const VarStore* store);
// SameVariable on located names.
bool SameHeadName(const HeadName& a, const VarStore* storeA, const HeadName& b,
                  const VarStore* storeB);
// FindVariableInStore for a name of known length, answering with the head's
// view.
bool FindVariableViewLength(const Char16* name, uint64_t length, const Guid* guid,
                            uint64_t* nameSize, const VarStore* store, RecordView* head);

// The newest instance of the chain that starts at a valid record (`from`
// comes from ViewValidRecord or one of the walks above).
RecordView LatestInstanceView(const RecordView& from, const VarStore* store);
// Data of that newest instance for a head whose stored name has nameSize
// bytes; null when its data would start past its body (corrupt sizes).
uint8_t* NewestDataView(const RecordView& from, uint64_t nameSize, uint64_t* dataSize,
                        const VarStore* store);

// The one lookup of a variable in one store: its first live head (the one
// every walk, the compaction and the name index agree on), the size of the
// stored name, and the newest instance of the head's chain.
struct StoreMatch {
  RecordView Head;
  uint64_t NameSize;
  uint8_t* Newest;
};
// Characters of a name before its terminator, counted only as far as a
// record could hold them; FALSE for a longer name, which matches nothing.
bool StorableNameLength(const Char16* name, uint64_t* length);
// `length` from StorableNameLength. FALSE when the store holds no live head
// of that name and GUID.
bool FindInStore(const Char16* name, uint64_t length, const Guid* guid, const VarStore* store,
                 StoreMatch* match);

// ---------------------------------------------------------------------------
// Single-store operations

bool IsValidRecord(const uint8_t* record, const VarStore* store);
uint8_t* NextValidRecord(const uint8_t* record, const VarStore* store);
uint8_t* FirstVariable(const VarStore* store);
uint8_t* NextVariable(const uint8_t* record, const VarStore* store);
uint8_t* LatestInstance(const uint8_t* record, const VarStore* store);

// Data of the newest instance reachable from record; null when none or when
// its data does not fit inside its record (corrupt sizes are never read).
uint8_t* RecordData(const uint8_t* record, uint64_t nameSize, uint64_t* dataSize,
                    const VarStore* store);

bool RecordMatches(const uint8_t* record, const Char16* name, const Guid* guid, uint64_t* nameSize,
                   const VarStore* store);
bool SameVariable(const uint8_t* recordA, const VarStore* storeA, const uint8_t* recordB,
                  const VarStore* storeB);
uint8_t* FindVariableInStore(const Char16* name, const Guid* guid, uint64_t* nameSize,
                             const VarStore* store);

// EFI_INVALID_PARAMETER for a null argument or a data-only record.
[[nodiscard]] Status RecordAttributes(const uint8_t* head, const VarStore* store, uint32_t* attributes);

// EFI_NOT_FOUND: record null or invalid. EFI_ABORTED: its data cannot be
// located. EFI_BUFFER_TOO_SMALL: *dataSize was smaller (now the size needed).
[[nodiscard]] Status ReadRecordData(const uint8_t* record, uint64_t nameSize, uint32_t* attributes,
                      uint64_t* dataSize, void* data, const VarStore* store);

// EFI_INVALID_PARAMETER: guid or dataSize null, or data null with
// *dataSize != 0. EFI_NOT_FOUND: no such variable. Else as ReadRecordData.
[[nodiscard]] Status GetVariableInStore(const Char16* name, const Guid* guid, uint32_t* attributes,
                          uint64_t* dataSize, void* data, const VarStore* store, uint8_t** head);

// Clears *authInfo, then fills what the records hold. Each extension field
// is read only from an extension that reaches past it.
void ReadAuthInfo(const uint8_t* head, const VarStore* store, AuthInfo* authInfo);

// Writes a new head record at store->Free through store->Ops.
// EFI_UNSUPPORTED: no Ops. EFI_OUT_OF_RESOURCES: the record would exceed
// 0xFFFE bytes, its size overflows, it does not fit, or a byte it would
// program (record or new GUID-table entry) is not erased: the store needs
// compacting (nothing programmed).
// EFI_DEVICE_ERROR: a programming step failed (after RecoverAfterFailedWrite).
[[nodiscard]] Status CreateVariableRecord(const Char16* name, const Guid* guid, uint32_t attributes,
                            uint64_t dataSize, const void* data, VarStore* store,
                            const uint8_t* sourceHead, const AuthInfo* authInfo,
                            const void* appendData, uint64_t appendSize);

// Writes a data-only record and links it behind newest.
// EFI_INVALID_PARAMETER: attributes disagree with the head. EFI_ABORTED: the
// old data cannot be located. EFI_OUT_OF_RESOURCES / EFI_DEVICE_ERROR as for
// CreateVariableRecord; EFI_OUT_OF_RESOURCES also when newest already has a
// link (a torn one) or lies too far back for a 24-bit link: the store needs
// compacting. EFI_SUCCESS without writing for unchanged data.
[[nodiscard]] Status AppendUpdateRecord(uint8_t* head, uint64_t nameSize, uint32_t attributes, uint64_t dataSize,
                          const void* data, uint8_t* newest, const AuthInfo* authInfo,
                          VarStore* store, StoreOps* ops);

// Moves Free past a record whose programming failed part way. Used by the
// two writers.
void RecoverAfterFailedWrite(VarStore* store, const uint8_t* writeEnd, uint64_t recordSize,
                             const uint8_t* chainRecord);

// Deletes a variable: programs the head's Flags with RECORD_VALID cleared,
// bracketed by BeginWrite/EndWrite over that byte. EFI_UNSUPPORTED without
// Ops, EFI_INVALID_PARAMETER for an invalid record, EFI_DEVICE_ERROR when the
// program fails.
[[nodiscard]] Status DeleteRecord(uint8_t* head, VarStore* store);

// 8-bit sum a checksummed record must bring to 0 (Flags, Size, bytes 10..end).
uint8_t RecordChecksum(const uint8_t* record, uint32_t size);

}  // namespace nvram
