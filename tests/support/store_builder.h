// Store-image builder: writes NVAR records, update chains, deleted and torn
// records, checksummed and authentication extensions, GUID tables, defaults
// containers and flash-area headers byte by byte, so a test (or the tool's
// embedded image, or a benchmark) states a store in a few lines.
//
// The builder writes bytes directly; it never goes through the firmware's
// writers, so it can also state every kind of damage.
//
//   store_builder::StoreImage s(0x4000);
//   size_t boot = s.AddVariable(u"BootOrder", kGlobal, {1, 0});
//   s.AddUpdate(boot, {2, 0});
//   s.AddTorn(40);
//   nvram::VarStore d = store_builder::Describe(s);  // (store_fixture.h)
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/guid.h"

namespace store_builder {

using Bytes = std::vector<uint8_t>;
using uefi::Guid;

// EFI global variable GUID {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}.
inline constexpr Guid kGlobalGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Vendor GUID of the defaults containers.
inline constexpr Guid kDefaultsGuid = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};

// Authentication fields of an extension.
struct AuthFields {
  uint8_t attributes = 0x20;  // UEFI bits 0x10/0x20 (head only)
  uint64_t stamp = 0;
  uint8_t digest[32] = {};
};

struct VarOptions {
  uint32_t attributes = 0x07;        // UEFI attributes: RUNTIME -> RECORD_RUNTIME, 0x08 -> HW_ERROR
  bool inlineGuid = false;           // 16-byte GUID in the record
  std::optional<uint8_t> guidIndex{};  // force this GuidIndex (the table is not touched)
  bool forceUcs2 = false;            // UCS-2 name even when one byte would do
  bool deleted = false;              // RECORD_VALID cleared
  bool committed = true;             // false: signature left erased (torn)
  std::optional<AuthFields> auth{};    // authenticated head: 43-byte extension
  bool authFlag = false;             // RECORD_AUTHENTICATED without auth fields
  bool checksum = false;             // checksummed extension (4 bytes, sum 0)
  bool wrongChecksum = false;        // ... whose sum is off by one
  std::optional<uint16_t> sizeField{}; // write this Size instead of the true one
};

struct UpdateOptions {
  std::optional<AuthFields> auth{};  // authenticated update: 11-byte extension
  bool committed = true;           // false: torn update, not linked
  bool link = true;                // false: committed but not linked
  bool checksum = false;
  bool wrongChecksum = false;
  bool deleted = false;
};

// A record stated field by field, for damage the options above do not cover.
struct RawRecord {
  uint32_t signature = 0x5241564E;  // "NVAR"
  std::optional<uint16_t> size{};     // default: 10 + body
  uint32_t next = 0xFFFFFF;
  uint8_t flags = 0x80;
  Bytes body;                       // bytes after the 10-byte header
};

// Flash-area header options.
struct AreaOptions {
  uint8_t state = 0x0F;                 // area state (stored inverted)
  uint16_t extHeaderOffset = 0;         // 0: no extended header
  uint32_t extHeaderSize = 0;           // with an extended header
  std::optional<uint64_t> fvLength{};     // default: the area size
  uint32_t signature = 0x4856465F;      // "_FVH"
  uint16_t headerLength = 72;
};

class StoreImage {
 public:
  // An erased image of `size` bytes whose records start at headerLength.
  explicit StoreImage(size_t size, size_t headerLength = 0);

  // A flash area: volume header, raw file header, records after it.
  static StoreImage FlashArea(size_t areaSize, const AreaOptions& options = {});

  // Head record at the write position; returns its offset.
  size_t AddVariable(std::u16string_view name, const Guid& guid, const Bytes& data,
                     const VarOptions& options = {});
  // Data-only record for the variable whose head is at headOffset, linked
  // from the newest instance of its chain; returns its offset.
  size_t AddUpdate(size_t headOffset, const Bytes& data, const UpdateOptions& options = {});
  // A defaults container ("StdDefaults"/"MfgDefaults") holding a nested store.
  size_t AddDefaults(std::u16string_view name, const StoreImage& nested, uint32_t attributes = 0x03);
  // A record stated field by field.
  size_t AddRaw(const RawRecord& record);
  // A torn record: size programmed, signature erased, part of the body
  // programmed (the rest still 0xFF).
  size_t AddTorn(uint16_t size, size_t programmedBody = 4);
  // Bytes at the write position, taken as they are.
  size_t AddBytes(const Bytes& bytes);

  // Clears RECORD_VALID of a record (deletes a head).
  void Delete(size_t offset);
  // Field patches for damage.
  void SetSignature(size_t offset, uint32_t value);
  void SetSize(size_t offset, uint16_t value);
  void SetNext(size_t offset, uint32_t value);
  void SetFlags(size_t offset, uint8_t value);
  // GUID-table entry i (entry 0 is the last 16 bytes).
  void SetGuidEntry(uint32_t index, const Guid& guid);
  // Index of guid in the table, adding it when missing.
  uint8_t GuidIndexOf(const Guid& guid);

  // Where the next record goes; may be moved for damage tests.
  size_t cursor() const { return cursor_; }
  void set_cursor(size_t offset) { cursor_ = offset; }
  size_t header_length() const { return header_length_; }
  size_t guid_count() const { return guids_.size(); }
  size_t size() const { return bytes_.size(); }

  Bytes& bytes() { return bytes_; }
  const Bytes& bytes() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }

  // Newest instance of the chain starting at offset (follows committed links).
  size_t NewestInstance(size_t offset) const;

 private:
  size_t Put(const Bytes& record);

  Bytes bytes_;
  size_t header_length_;
  size_t cursor_;
  std::vector<Guid> guids_;
};

// Offset of the records in a flash area image built with these options.
size_t AreaDataOffsetFor(const AreaOptions& options);

// UCS-2 text from ASCII, for names in tests.
std::u16string U16(std::string_view ascii);

}  // namespace store_builder
