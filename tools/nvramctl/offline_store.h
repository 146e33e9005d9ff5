// Offline inspection: a store image file (a flash area image with its
// firmware-volume header, or a header-less store image) loaded into memory
// and entered into the firmware's own store chain, so that the firmware's
// GetVariable / GetNextVariableName answer for it. Nothing is booted.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvram/store/store.h"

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

struct ImageSource {
  std::string path;  // file read; for the embedded image, where it was written
  bool embedded = false;
};

class OfflineStore {
 public:
  // Reads the image (`path` empty: the embedded default image) and checks
  // that it can be a store. Throws ToolError.
  explicit OfflineStore(const std::string& path);
  ~OfflineStore();
  OfflineStore(const OfflineStore&) = delete;
  OfflineStore& operator=(const OfflineStore&) = delete;

  // Builds the driver's store chain over the image: RegisterStores with
  // `store_table_flags`, an empty volatile store behind it, and the name
  // index. With `strict`, an image whose record walk ends on bytes that are
  // neither a record nor erased space is refused as corrupt.
  void BuildChain(uint32_t store_table_flags, bool strict);

  const ImageSource& source() const { return source_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  bool flash_area() const { return data_offset_ != 0; }
  uint32_t data_offset() const { return data_offset_; }
  uint32_t header_length() const { return header_length_; }

  // The non-volatile store descriptor as loaded (before RegisterStores).
  nvram::VarStore& nv() { return nv_; }

  // "nv", "std-defaults", "mfg-defaults" or "volatile" for a store of the chain.
  std::string StoreLabel(const nvram::VarStore* store) const;

 private:
  ImageSource source_;
  std::vector<uint8_t> bytes_;
  std::vector<uint8_t> volatile_bytes_;
  std::vector<uint8_t> index_pool_;
  uint32_t data_offset_ = 0;
  uint32_t header_length_ = 0;
  nvram::VarStore nv_{};
  const uint8_t* std_defaults_base_ = nullptr;
  const uint8_t* mfg_defaults_base_ = nullptr;
};

// UCS-2 <-> UTF-8 for names on the command line and in output.
std::string Utf8FromUcs2(const std::u16string& text);
// Throws ToolError for text that is not UTF-8 or holds a character outside
// UCS-2.
std::u16string Ucs2FromUtf8(const std::string& text);

// GUID from its registry text (with or without braces); throws ToolError.
uefi::Guid ParseGuidText(const std::string& text);
std::string GuidText(const uefi::Guid& guid);

// "0x1f" / "31": a 32-bit number option; throws ToolError.
uint32_t ParseFlags(const std::string& text);

// Runs a command body, turning ToolError (and anything unexpected) into one
// line on stderr and the exit code.
int RunCommand(const std::function<int()>& body);

}  // namespace nvramctl
