/*
 * Each record is assembled in its own byte vector, given its Size, extension and checksum, then
 * copied to the cursor of an image prefilled with 0xFF, so whatever is not written still looks
 * erased. Records grow upwards from the header while GUID-table entries grow downwards from the
 * image's end, and the append step throws when the two would meet. Updates start from the head
 * offset that adding a variable returned, and join the chain by patching the distance field of its
 * newest record. Damage is applied to finished bytes, and nothing recomputes a checksum
 * afterwards.
 */
#include "tests/support/store_builder.h"

#include <cstring>
#include <stdexcept>

namespace store_builder {

namespace {

constexpr uint32_t kNvar = 0x5241564E;
constexpr uint8_t kValid = 0x80, kAuth = 0x40, kHwError = 0x20, kExt = 0x10, kDataOnly = 0x08,
                  kInline = 0x04, kAscii = 0x02, kRuntime = 0x01;
constexpr uint8_t kExtChecksum = 0x01;
// Header fields. The builder states the format on its own, without the
// firmware's headers, so that a mistake in the firmware's layout shows.
constexpr size_t kSizeAt = 4, kNextAt = 6, kFlagsAt = 9;

void Le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Bits above the third byte are dropped and the fourth byte is left alone, so patching the next
// field at 6..8 cannot disturb the flags at 9.
void Le24(uint8_t* p, uint32_t v) {
  Le16(p, v);
  p[2] = static_cast<uint8_t>(v >> 16);
}
void Le32(uint8_t* p, uint32_t v) {
  Le24(p, v);
  p[3] = static_cast<uint8_t>(v >> 24);
}
void Le64(uint8_t* p, uint64_t v) {
  Le32(p, static_cast<uint32_t>(v));
  Le32(p + 4, static_cast<uint32_t>(v >> 32));
}
uint32_t Rd24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }
// The top byte is widened to unsigned first; as a promoted int, a byte of 0x80 or more would be
// shifted into the sign bit.
uint32_t Rd32(const uint8_t* p) { return Rd24(p) | (static_cast<uint32_t>(p[3]) << 24); }

void PushHeader(Bytes& r, uint32_t signature, uint8_t flags) {
  r.resize(10);
  Le32(r.data(), signature);
  Le16(r.data() + kSizeAt, 0);  // set once the record is complete
  Le24(r.data() + kNextAt, 0xFFFFFF);
  r[kFlagsAt] = flags;
}

// Appends the extension: attributes, optional stamp/digest, an adjust byte
// when summed, and ExtSize; then sets Size and the checksum.
void FinishRecord(Bytes& r, bool ext, uint8_t extAttributes, const AuthFields* auth, bool head,
                  bool checksum, bool wrongChecksum) {
  // Both callers set ext whenever checksum is set, so this becomes a real offset before the
  // checksum is stored; left at 0 it would hit the signature.
  size_t adjust = 0;
  if (ext) {
    size_t start = r.size();
    r.push_back(extAttributes | (checksum ? kExtChecksum : 0));
    if (auth != nullptr) {
      uint8_t stamp[8];
      Le64(stamp, auth->stamp);
      r.insert(r.end(), stamp, stamp + 8);
      if (head) r.insert(r.end(), auth->digest, auth->digest + 32);
    }
    if (checksum) {
      adjust = r.size();
      r.push_back(0);
    }
    // ExtSize counts from the attribute byte through its own two bytes, hence the 2: an
    // authenticated head without checksum has 1 + 8 + 32 + 2 = 43, an update 1 + 8 + 2 = 11.
    size_t extSize = r.size() - start + 2;
    r.push_back(0);
    r.push_back(0);
    Le16(r.data() + r.size() - 2, static_cast<uint32_t>(extSize));
  }
  if (r.size() > 0xFFFE) throw std::length_error("record over 0xFFFE bytes");
  Le16(r.data() + kSizeAt, static_cast<uint32_t>(r.size()));
  // The sum covers flags, Size and everything after the header, but not the signature or next
  // field, so linking a later update leaves it valid. The adjust byte is still 0 while summing: a
  // sum of 0x3C stores 0xC4, and the total wraps to 0.
  if (checksum) {
    uint8_t sum = static_cast<uint8_t>(r[kFlagsAt] | kValid);  // summed as committed
    sum = static_cast<uint8_t>(sum + r[kSizeAt] + r[kSizeAt + 1]);
    for (size_t i = 10; i < r.size(); ++i) sum = static_cast<uint8_t>(sum + r[i]);
    r[adjust] = static_cast<uint8_t>(-sum + (wrongChecksum ? 1 : 0));
  }
}

}  // namespace

StoreImage::StoreImage(size_t size, size_t headerLength)
    : bytes_(size, 0xFF), header_length_(headerLength), cursor_(headerLength) {
  if (headerLength > size) throw std::invalid_argument("header longer than the image");
}

// The result is where the 24-byte raw file header goes, rounded up to 8: an extended header at 72
// with size 20 ends at 92 and gives 96. Without one, the offset is 72 and records start at 96.
size_t AreaDataOffsetFor(const AreaOptions& o) {
  if (o.extHeaderOffset == 0) return 72;
  return (o.extHeaderOffset + o.extHeaderSize + 7) & ~size_t{7};
}

StoreImage StoreImage::FlashArea(size_t areaSize, const AreaOptions& o) {
  // The header length is not known yet; it and the cursor are set at the end, once the file header
  // is in place.
  StoreImage img(areaSize, 0);
  uint8_t* p = img.bytes_.data();
  size_t d = AreaDataOffsetFor(o);
  if (d + 24 > areaSize) throw std::invalid_argument("area too small for its header");
  std::memset(p, 0, d);
  // EFI_SYSTEM_NV_DATA_FV_GUID {FFF12B8D-7696-4C8B-A985-2747075B4F50}
  static constexpr Guid kNvDataFv = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
  std::memcpy(p + 16, &kNvDataFv, 16);
  Le64(p + 32, o.fvLength.value_or(areaSize));
  Le32(p + 40, o.signature);
  Le32(p + 44, 0x0004FEFF);  // attributes: not interpreted by the driver
  Le16(p + 48, o.headerLength);
  Le16(p + 52, o.extHeaderOffset);
  p[55] = 2;                  // revision
  Le32(p + 56, static_cast<uint32_t>(areaSize / 4096));
  Le32(p + 60, 4096);         // block map, then its terminator (zeros)
  if (o.extHeaderOffset != 0) {
    // Extended header: the volume name GUID, then its size.
    std::memset(p + o.extHeaderOffset, 0xA5, 16);
    Le32(p + o.extHeaderOffset + 16, o.extHeaderSize);
  }
  // Raw file header holding the store.
  static constexpr Guid kFile = {0xCEF5B9A3, 0x476D, 0x497F, {0x9F, 0xDC, 0xE9, 0x81, 0x43, 0xE0, 0x42, 0x2C}};
  std::memcpy(p + d, &kFile, 16);
  p[d + 16] = 0;
  p[d + 17] = 0;
  p[d + 18] = 0x01;  // raw file
  p[d + 19] = 0;
  // The file's length includes its own header and runs to the end of the area: 0x10000 - 72 =
  // 65464.
  Le24(p + d + 20, static_cast<uint32_t>(areaSize - d));
  p[d + 23] = static_cast<uint8_t>(~o.state);
  img.header_length_ = d + 24;
  img.cursor_ = d + 24;
  return img;
}

size_t StoreImage::Put(const Bytes& record) {
  size_t table = 16 * guids_.size();
  // Only GUIDs added through GuidIndexOf are reserved here; entries written directly with
  // SetGuidEntry are not counted, so records may run over them. An exact fit is accepted.
  if (cursor_ + record.size() + table > bytes_.size()) throw std::length_error("store image full");
  size_t at = cursor_;
  std::memcpy(bytes_.data() + at, record.data(), record.size());
  cursor_ += record.size();
  return at;
}

uint8_t StoreImage::GuidIndexOf(const Guid& guid) {
  for (size_t i = 0; i < guids_.size(); ++i) {
    if (guids_[i] == guid) return static_cast<uint8_t>(i);
  }
  // The index is stored in one byte, so 0 to 255 are the only positions a record can name.
  if (guids_.size() >= 256) throw std::length_error("GUID table full");
  SetGuidEntry(static_cast<uint32_t>(guids_.size()), guid);
  guids_.push_back(guid);
  return static_cast<uint8_t>(guids_.size() - 1);
}

void StoreImage::SetGuidEntry(uint32_t index, const Guid& guid) {
  // Entries count back from the end: index 0 starts 16 bytes before it, index 2 starts 48 before
  // it.
  size_t back = 16 * (size_t{index} + 1);
  if (back > bytes_.size()) throw std::out_of_range("GUID entry outside the image");
  std::memcpy(bytes_.data() + bytes_.size() - back, &guid, 16);
}

size_t StoreImage::AddVariable(std::u16string_view name, const Guid& guid, const Bytes& data,
                               const VarOptions& o) {
  // One character above 0xFF turns the whole name, terminator included, into two-byte form: "Boot"
  // takes 5 bytes in the short form and 10 in the long one.
  bool ascii = !o.forceUcs2;
  for (char16_t c : name) ascii = ascii && c <= 0xFF;
  // Only attribute bits 0x04 and 0x08 reach the flags. The default 0x07 with a one-byte name and
  // no extension gives 0x80 | 0x01 | 0x02 = 0x83.
  uint8_t flags = kValid;
  if (o.attributes & 0x04) flags |= kRuntime;
  if (o.attributes & 0x08) flags |= kHwError;
  if (ascii) flags |= kAscii;
  if (o.inlineGuid) flags |= kInline;
  bool ext = o.auth.has_value() || o.checksum;
  if (o.auth || o.authFlag) flags |= kAuth;
  if (ext) flags |= kExt;
  Bytes r;
  PushHeader(r, o.committed ? kNvar : 0xFFFFFFFF, flags);
  if (o.inlineGuid) {
    const uint8_t* g = reinterpret_cast<const uint8_t*>(&guid);
    r.insert(r.end(), g, g + 16);
  } else {
    r.push_back(o.guidIndex ? *o.guidIndex : GuidIndexOf(guid));
  }
  for (char16_t c : name) {
    r.push_back(static_cast<uint8_t>(c));
    if (!ascii) r.push_back(static_cast<uint8_t>(c >> 8));
  }
  r.push_back(0);
  if (!ascii) r.push_back(0);
  r.insert(r.end(), data.begin(), data.end());
  uint8_t extAttr = o.auth ? static_cast<uint8_t>(o.auth->attributes & 0x30) : 0;
  FinishRecord(r, ext, extAttr, o.auth ? &*o.auth : nullptr, true, o.checksum, o.wrongChecksum);
  // This and the Size override come after the checksum, which therefore still matches the record
  // with its valid bit set and its true length.
  if (o.deleted) r[kFlagsAt] &= static_cast<uint8_t>(~kValid);
  if (o.sizeField) Le16(r.data() + kSizeAt, *o.sizeField);
  return Put(r);
}

// Next is a distance from the current record, not an image offset. The walk stops at an erased
// link, or at one leading outside the image or to a record without the signature, and returns the
// last good record.
size_t StoreImage::NewestInstance(size_t offset) const {
  size_t cur = offset;
  for (;;) {
    if (cur + 10 > bytes_.size()) break;
    uint32_t next = Rd24(bytes_.data() + cur + kNextAt);
    if (next == 0xFFFFFF) break;
    size_t cand = cur + next;
    if (cand + 10 > bytes_.size() || Rd32(bytes_.data() + cand) != kNvar) break;
    cur = cand;
  }
  return cur;
}

size_t StoreImage::AddUpdate(size_t headOffset, const Bytes& data, const UpdateOptions& o) {
  // Looked up before the new record is placed, since this is the one that receives the link. With
  // the newest at 0x20 and the update at 0x50, 0x30 is written; a torn or unlinked update takes
  // space but leaves the chain as it was.
  size_t newest = NewestInstance(headOffset);
  uint8_t flags = kValid | kDataOnly;
  bool ext = o.auth.has_value() || o.checksum;
  if (o.auth) flags |= kAuth;
  if (ext) flags |= kExt;
  Bytes r;
  PushHeader(r, o.committed ? kNvar : 0xFFFFFFFF, flags);
  r.insert(r.end(), data.begin(), data.end());
  FinishRecord(r, ext, 0, o.auth ? &*o.auth : nullptr, false, o.checksum, o.wrongChecksum);
  if (o.deleted) r[kFlagsAt] &= static_cast<uint8_t>(~kValid);
  size_t at = Put(r);
  if (o.committed && o.link) Le24(bytes_.data() + newest + kNextAt, static_cast<uint32_t>(at - newest));
  return at;
}

size_t StoreImage::AddDefaults(std::u16string_view name, const StoreImage& nested, uint32_t attributes) {
  VarOptions o;
  o.attributes = attributes;
  // The nested image is copied whole as the variable's data, so later changes to it do not show
  // here, and it must fit within the record limit together with header and name.
  return AddVariable(name, kDefaultsGuid, nested.bytes(), o);
}

size_t StoreImage::AddRaw(const RawRecord& raw) {
  Bytes r;
  PushHeader(r, raw.signature, raw.flags);
  Le24(r.data() + kNextAt, raw.next);
  r.insert(r.end(), raw.body.begin(), raw.body.end());
  Le16(r.data() + kSizeAt, raw.size ? *raw.size : static_cast<uint32_t>(r.size()));
  return Put(r);
}

// Signature and next stay erased. With size 40 and 4 programmed bytes, offsets 10 to 13 hold
// "ABCD" and 14 to 39 stay 0xFF, yet the cursor moves the full 40.
size_t StoreImage::AddTorn(uint16_t size, size_t programmedBody) {
  if (size < 10 + programmedBody) throw std::invalid_argument("torn record shorter than its programmed part");
  Bytes r(size, 0xFF);
  Le16(r.data() + kSizeAt, size);
  r[kFlagsAt] = kValid | kAscii;
  for (size_t i = 0; i < programmedBody; ++i) r[10 + i] = static_cast<uint8_t>('A' + i % 26);
  return Put(r);
}

size_t StoreImage::AddBytes(const Bytes& b) { return Put(b); }

void StoreImage::Delete(size_t offset) { bytes_.at(offset + kFlagsAt) &= static_cast<uint8_t>(~kValid); }
void StoreImage::SetSignature(size_t offset, uint32_t value) { Le32(&bytes_.at(offset + 3) - 3, value); }
// The last byte of each field through at(), so a field past the image throws.
void StoreImage::SetSize(size_t offset, uint16_t value) { Le16(&bytes_.at(offset + kSizeAt + 1) - 1, value); }
void StoreImage::SetNext(size_t offset, uint32_t value) { Le24(&bytes_.at(offset + kNextAt + 2) - 2, value); }
void StoreImage::SetFlags(size_t offset, uint8_t value) { bytes_.at(offset + kFlagsAt) = value; }

std::u16string U16(std::string_view ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace store_builder
