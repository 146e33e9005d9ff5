// Offline inspection: a store image file (a flash image of one area or of
// two equal areas back to back, or a header-less store image) loaded into
// memory and entered into the firmware's own store chain, so that the
// firmware's GetVariable / GetNextVariableName answer for it. Nothing is
// booted, and nothing is ever written back to the file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvram/flash/flash_ops.h"
#include "nvram/store/store.h"

namespace platform {
class NorFlash;
}

namespace nvramctl {

// A problem with the input that makes the command fail with one line.
class ToolError : public std::runtime_error {
 public:
  ToolError(const std::string& message, int exit_code);
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// "(EFI_NOT_FOUND)" style suffix text for a status.
std::string StatusText(uefi::Status status);

// The largest input any command reads: more than the largest flash image
// the firmware can be given (its variable areas), and small enough that a
// device or a huge file is refused before it is read.
constexpr uint64_t kMaxInputBytes = 64ull << 20;

// The whole of an input file ("-": standard input), at most kMaxInputBytes.
// `what` names it in errors ("image", "certificate"). Throws ToolError.
std::vector<uint8_t> ReadInput(const std::string& path, const std::string& what);

struct ImageSource {
  std::string path;  // file read; for the embedded image, where it was written
  bool embedded = false;
  bool from_stdin = false;
  // The embedded image's copy on disk differs from it (edited by hand, or
  // written by another build) and was left as it is.
  bool copy_differs = false;
};

// One flash area of the image as the tool found it.
struct AreaInfo {
  uint64_t file_offset = 0;
  uint8_t state = nvram::kAreaStateNone;  // ImageAreaState of the area's bytes
};

class OfflineStore {
 public:
  // Reads the image (`path` empty: the embedded default image) and checks
  // that it can be a store. A flash image holds one area or two equal ones;
  // the area size comes from the first valid area header, or from
  // `area_size` when that is not 0. The area is chosen by the flash layer's
  // own Load (keep-as-is) over a read-only flash device. Throws ToolError.
  explicit OfflineStore(const std::string& path, uint64_t area_size = 0);
  ~OfflineStore();
  OfflineStore(const OfflineStore&) = delete;
  OfflineStore& operator=(const OfflineStore&) = delete;

  // Builds the driver's store chain over the image: RegisterStores with
  // `store_table_flags` and an empty volatile store behind it. An image whose
  // record walk ends on bytes that are neither a record nor erased space is
  // corrupt, and so is a flash image without a valid area: with `strict`
  // that throws, without it the area Load read is entered as it is and
  // problem() says why it would be refused.
  //
  // No name index: it speeds up the firmware's many lookups between
  // reboots, while a command here makes few, and building it costs time
  // that grows with the square of a bucket's entries.
  void BuildChain(uint32_t store_table_flags, bool strict);
  // Why a strict BuildChain refuses the image (with its UEFI status); empty
  // for a sound one.
  const std::string& problem() const { return problem_; }

  const ImageSource& source() const { return source_; }
  // The store image: the chosen area of a flash image, or the whole
  // header-less image.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // The file as read (or the embedded image).
  const std::vector<uint8_t>& file_bytes() const { return file_bytes_; }
  bool flash_area() const { return !areas_.empty(); }
  uint32_t data_offset() const { return data_offset_; }
  uint32_t header_length() const { return header_length_; }

  // Flash images only: the areas (one or two), the one Load chose (its
  // index; also meaningful when Load failed: the area it read), and Load's
  // status (an error when no area is valid; BuildChain then refuses).
  uint64_t area_size() const { return area_size_; }
  const std::vector<AreaInfo>& areas() const { return areas_; }
  size_t chosen_area() const { return chosen_area_; }
  uefi::Status load_status() const { return load_status_; }
  // Why Load chose the area it did, in words.
  std::string ChoiceReason() const;

  // The non-volatile store descriptor as loaded (before RegisterStores).
  nvram::VarStore& nv() { return nv_; }

  // "nv", "std-defaults", "mfg-defaults" or "volatile" for a store of the chain.
  std::string StoreLabel(const nvram::VarStore* store) const;

 private:
  void LoadFlashImage(const std::string& name, bool size_from_header);
  std::string Name() const;
  std::string Problem() const;

  ImageSource source_;
  std::vector<uint8_t> file_bytes_;
  std::vector<uint8_t> bytes_;
  uint64_t area_size_ = 0;
  std::vector<AreaInfo> areas_;
  size_t chosen_area_ = 0;
  uefi::Status load_status_ = uefi::EFI_SUCCESS;
  std::unique_ptr<platform::NorFlash> device_;
  nvram::FlashStoreOps flash_ops_{};
  std::vector<uint8_t> volatile_bytes_;
  std::string problem_;
  uint32_t data_offset_ = 0;
  uint32_t header_length_ = 0;
  nvram::VarStore nv_{};
  const uint8_t* std_defaults_base_ = nullptr;
  const uint8_t* mfg_defaults_base_ = nullptr;
};

// UCS-2 <-> UTF-8 for names on the command line and in output. A pair of
// surrogate code units is shown as the one character it forms, and read
// back as that pair; a lone surrogate has no UTF-8 form and shows as U+FFFD
// (JSON output adds the exact code units as NameHex).
std::string Utf8FromUcs2(const std::u16string& text);
// Throws ToolError for text that is not UTF-8.
std::u16string Ucs2FromUtf8(const std::string& text);
// A name for text output, on one line and harmless to a terminal: a
// backslash as \\, control characters as \n, \t, \r or \xNN, a lone
// surrogate as \uD800; everything else as UTF-8.
std::string DisplayName(const std::u16string& text);
// Bytes of text (as a certificate holds them) for output: valid UTF-8 as it
// is; control characters, a backslash and bytes that are no UTF-8 escaped
// as in DisplayName.
std::string DisplayBytes(const std::string& text);
// Bytes of text as valid UTF-8 for JSON: each byte that is no part of a
// UTF-8 sequence becomes U+FFFD (JSON output adds the exact bytes in hex).
std::string ValidUtf8(const std::string& text);
// The name's UTF-16LE bytes (no terminator) in lower-case hex, and back;
// FromHex throws ToolError for text that is not whole code units of hex.
std::string NameHex(const std::u16string& text);
std::u16string NameFromHex(const std::string& hex);

// GUID from its registry text (with or without braces); throws ToolError.
uefi::Guid ParseGuidText(const std::string& text);
std::string GuidText(const uefi::Guid& guid);

// "0x5" / "5": the --flags option, StoreTableFlags; bits the store chain
// does not know are refused. Throws ToolError.
uint32_t ParseFlags(const std::string& text);
// "mfg", "std-first" or both, comma-separated: the StoreTableFlags bits of
// the --defaults option. Throws ToolError.
uint32_t ParseDefaults(const std::string& text);
// "0x10000" / "65536": the --area-size option (0: from the image); throws
// ToolError.
uint64_t ParseAreaSize(const std::string& text);

// Name of an area state value ("active", "given up", ...).
std::string AreaStateName(uint8_t state);

// Runs a command body, turning ToolError (and anything unexpected) into one
// line on stderr and the exit code.
int RunCommand(const std::function<int()>& body);

}  // namespace nvramctl
