// Shared by export, import, diff and health: the two interchange layouts
// (efivarfs files and the JSON variable store), the authentication fields a
// stored variable carries, and a progress line for long runs.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/nvramctl/inspect.h"

namespace nvramctl {

// The authentication fields the store keeps for a time-based authenticated
// variable: its stamp as a 16-byte EFI_TIME and the signer digest.
struct AuthFields {
  std::array<uint8_t, 16> time{};
  std::array<uint8_t, 32> digest{};
};
// The fields of the variable the chain finds for (name, guid), when it is
// time-based authenticated; nothing otherwise. Reads the head through the
// firmware's ReadAuthInfo.
std::optional<AuthFields> StoredAuthFields(const std::u16string& name, const uefi::Guid& guid,
                                           uint32_t attributes);
// The EFI_TIME (year to second; the rest zero) of a stamp in seconds since
// 1970, as the firmware counts them; stamp 0 is the all-zero time.
std::array<uint8_t, 16> EfiTimeFromStamp(uint64_t stamp);

// A name has an exact UTF-8 form when it holds no lone surrogate.
bool HasUtf8Form(const std::u16string& name);

// efivarfs file name "Name-guid" (lower-case GUID); empty when the name
// cannot be a file name (no UTF-8 form, a '/', or "." / "..").
std::string EfivarfsFileName(const std::u16string& name, const uefi::Guid& guid);
// Splits "Name-guid" (throws ToolError when it is not that form).
void ParseEfivarfsFileName(const std::string& file, std::u16string* name, uefi::Guid* guid);

// Lower-case hex of bytes, and back (throws ToolError naming `what`).
std::vector<uint8_t> BytesFromHex(const std::string& hex, const std::string& what);

// A progress line on standard error, shown only on a terminal and only once
// the run has taken more than a second; cleared by Done() or destruction.
class Progress {
 public:
  explicit Progress(std::string what);
  ~Progress();
  void Update(uint64_t done, uint64_t total);
  void Done();

 private:
  std::string what_;
  bool terminal_ = false;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace nvramctl
