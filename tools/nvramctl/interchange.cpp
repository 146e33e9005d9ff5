/*
 * Converts what the store keeps about a variable into the forms that cross the tool's boundary,
 * and back: authentication fields, file names and hex. StoredAuthFields searches the firmware's
 * current store chain, so the chain must be built before it is called, and it passes the stamp it
 * finds to EfiTimeFromStamp. The name and hex parsers throw ToolError on bad input, while
 * EfivarfsFileName answers with an empty string the caller must check. Progress keeps its own
 * timing state and writes to standard error, apart from the results on standard output.
 */
#include "tools/nvramctl/interchange.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "nvram/services/services.h"
#include "tools/nvramctl/command.h"

namespace nvramctl {

std::optional<AuthFields> StoredAuthFields(const std::u16string& name, const uefi::Guid& guid,
                                           uint32_t attributes) {
  if (!(attributes & uefi::EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) return std::nullopt;
  uint8_t* head = nullptr;
  nvram::VarStore* store = nullptr;
  uint64_t name_size = 0;
  if (!nvram::FindVariable(name.c_str(), &guid, &name_size, &head, nullptr, &store, nullptr, nullptr,
                           nullptr) ||
      head == nullptr) {
    return std::nullopt;
  }
  nvram::AuthInfo info{};
  nvram::ReadAuthInfo(head, store, &info);
  AuthFields fields;
  fields.time = EfiTimeFromStamp(info.AuthStamp);
  // The copy is bounded by the source alone, so AuthKeyDigest must not outgrow the 32 bytes of
  // digest.
  std::copy(std::begin(info.AuthKeyDigest), std::end(info.AuthKeyDigest), fields.digest.begin());
  return fields;
}

std::array<uint8_t, 16> EfiTimeFromStamp(uint64_t stamp) {
  std::array<uint8_t, 16> t{};
  if (stamp == 0) return t;
  uint64_t days = stamp / 86400, rest = stamp % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = static_cast<int64_t>(days) + 719468;
  // Years are counted from 1 March, which puts the leap day last. Stamp 951782400 is day 11016: z
  // = 730484, era 4, doe 146096, yoe 399, doy 365, mp 11, giving 29 February 2000.
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one.
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year > 0xFFFF) year = 0xFFFF;
  t[0] = static_cast<uint8_t>(year & 0xFF);
  t[1] = static_cast<uint8_t>(year >> 8);
  t[2] = static_cast<uint8_t>(month);
  t[3] = static_cast<uint8_t>(day);
  t[4] = static_cast<uint8_t>(rest / 3600);
  t[5] = static_cast<uint8_t>(rest / 60 % 60);
  t[6] = static_cast<uint8_t>(rest % 60);
  return t;
}

bool HasUtf8Form(const std::u16string& name) {
  for (size_t i = 0; i < name.size(); ++i) {
    char16_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string EfivarfsFileName(const std::u16string& name, const uefi::Guid& guid) {
  // A lone surrogate would come out of Utf8FromUcs2 as U+FFFD, and the file name would no longer
  // lead back to the variable.
  if (name.empty() || !HasUtf8Form(name) || name.find(u'/') != std::u16string::npos) return "";
  return Utf8FromUcs2(name) + "-" + GuidText(guid);
}

void ParseEfivarfsFileName(const std::string& file, std::u16string* name, uefi::Guid* guid) {
  // The GUID is the last 36 characters; the name may hold '-' itself.
  constexpr size_t kGuidText = 36;
  // At least 38 characters: one of name, the '-' and the GUID. Testing the size first keeps the
  // index from wrapping below zero.
  if (file.size() < kGuidText + 2 || file[file.size() - kGuidText - 1] != '-') {
    throw ToolError("file name '" + DisplayBytes(file) + "' is not Name-guid", kExitUnusable);
  }
  *guid = ParseGuidText(file.substr(file.size() - kGuidText));
  *name = Ucs2FromUtf8(file.substr(0, file.size() - kGuidText - 1));
}

std::vector<uint8_t> BytesFromHex(const std::string& hex, const std::string& what) {
  auto digit = [&](char d) -> int {
    if (d >= '0' && d <= '9') return d - '0';
    if (d >= 'a' && d <= 'f') return d - 'a' + 10;
    if (d >= 'A' && d <= 'F') return d - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) throw ToolError(what + " is not whole bytes of hex", kExitUnusable);
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw ToolError(what + " is not hex", kExitUnusable);
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Progress::Progress(std::string what)
    : what_(std::move(what)), terminal_(::isatty(2) == 1), start_(std::chrono::steady_clock::now()),
      last_(start_) {}

Progress::~Progress() { Done(); }

void Progress::Update(uint64_t done, uint64_t total) {
  if (!terminal_) return;
  auto now = std::chrono::steady_clock::now();
  // After the first draw, updates are limited to one per 100 ms so that a tight loop is not slowed
  // by terminal output.
  if (now - start_ < std::chrono::seconds(1) || (shown_ && now - last_ < std::chrono::milliseconds(100))) return;
  last_ = now;
  shown_ = true;
  std::fprintf(stderr, "\r%s: %llu/%llu", what_.c_str(), static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total));
  std::fflush(stderr);
}

void Progress::Done() {
  // Makes a second call harmless, as when the destructor follows an explicit Done().
  if (!shown_) return;
  shown_ = false;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
}

}  // namespace nvramctl
