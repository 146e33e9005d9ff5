// nvramctl import: variables from efivarfs files or a JSON variable store
// written into an image through the firmware's SetVariable, so the
// firmware's rules decide what goes in; each refusal is listed with its
// status.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nvram/services/set_variable.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/firmware_session.h"
#include "tools/nvramctl/interchange.h"

namespace nvramctl {
namespace {

namespace fs = std::filesystem;

// Loads variables from a directory or a JSON document and writes them one by one into an image.
// ReadEfivarfs and ReadJsonStore both reduce their input to a list of Entry, where a malformed
// item keeps its place with an error text instead of stopping the run. RunImport reads that whole
// list before it opens the FirmwareSession, then makes at most one SetVariable call per entry.
// Entries that never reach the call are counted as skipped, those the call turns down as refused,
// and either kind makes the exit status kExitRefused.
struct ImportOptions {
  ImageOptions image;
  std::string in;
  std::string auth_dir;
  bool json = false;
};

// A non-empty error means that reading stopped part way: the other fields may be unset or half
// filled, and only source may be relied on.
struct Entry {
  std::string source;  // file name, or "variables[i]"
  std::u16string name;
  uefi::Guid guid{};
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
  std::string error;   // why the entry cannot be read
};

// Either bit is enough to make RunImport ask for a signed payload.
constexpr uint32_t kAuthBits =
    uefi::EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | uefi::EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Throws only when the directory itself or something outside a single file's parsing fails; a
// ToolError about one file is stored in its Entry.
std::vector<Entry> ReadEfivarfs(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ToolError("'" + dir + "' is not a directory", kExitUnusable);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) files.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the order of writes, and so the
  // report, repeatable.
  std::sort(files.begin(), files.end());
  std::vector<Entry> out;
  for (const std::string& file : files) {
    Entry e;
    e.source = file;
    try {
      ParseEfivarfsFileName(file, &e.name, &e.guid);
      std::vector<uint8_t> bytes = ReadInput((fs::path(dir) / file).string(), "variable file");
      if (bytes.size() < 4) throw ToolError("shorter than its 4 attribute bytes", kExitUnusable);
      // The attributes are little-endian: 07 00 00 00 gives 0x00000007. The top byte is widened to
      // uint32_t first, because a byte promotes to int and 0x80 << 24 would not fit in one.
      e.attributes = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
      // A file of exactly four bytes passes the size check and gives an entry with empty data.
      e.data.assign(bytes.begin() + 4, bytes.end());
    } catch (const ToolError& error) {
      e.error = error.what();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// A document of the wrong shape throws and ends the import, while a bad element of variables only
// marks its own Entry.
std::vector<Entry> ReadJsonStore(const std::string& path) {
  std::vector<uint8_t> bytes = ReadInput(path, "JSON variable store");
  // With exceptions off, a syntax error comes back as a discarded value, which the next line tests
  // along with valid JSON that is no object.
  nlohmann::json doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) throw ToolError("'" + path + "' is not JSON", kExitUnusable);
  if (!doc.contains("version") || doc["version"] != 2 || !doc.contains("variables") || !doc["variables"].is_array()) {
    throw ToolError("'" + path + "' is not a JSON variable store (want {\"version\": 2, \"variables\": [...]})",
                    kExitUnusable);
  }
  std::vector<Entry> out;
  const auto& list = doc["variables"];
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& v = list[i];
    Entry e;
    e.source = "variables[" + std::to_string(i) + "]";
    try {
      // The order of the tests matters: v is const, and operator[] on a const object needs the key
      // to exist, so contains comes first. The unsigned test turns away negative numbers and
      // fractions, and the range is checked on 64 bits because 4294967296 would otherwise narrow
      // to 0.
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("guid") ||
          !v["guid"].is_string() || !v.contains("attr") || !v["attr"].is_number_unsigned() ||
          v["attr"].get<uint64_t>() > 0xFFFFFFFFull || !v.contains("data") || !v["data"].is_string()) {
        throw ToolError("want name, guid, attr (a 32-bit number) and data (hex)", kExitUnusable);
      }
      e.name = Ucs2FromUtf8(v["name"].get<std::string>());
      // Added as soon as the name is decoded, so a later failure in the GUID or the data is
      // reported with the name as well as the index.
      e.source += " " + DisplayName(e.name);
      e.guid = ParseGuidText(v["guid"].get<std::string>());
      e.attributes = v["attr"].get<uint32_t>();
      e.data = BytesFromHex(v["data"].get<std::string>(), "data");
    } catch (const ToolError& error) {
      e.error = error.what();
    }
    out.push_back(std::move(e));
  }
  return out;
}

int RunImport(const ImportOptions& options) {
  // A directory holds efivarfs files; a file is a JSON variable store.
  std::error_code ec;
  // With an error code, is_directory answers false for a path it can't examine, so a missing path
  // and "-" both go to ReadJsonStore.
  std::vector<Entry> entries =
      fs::is_directory(options.in, ec) ? ReadEfivarfs(options.in) : ReadJsonStore(options.in);
  FirmwareSession session(options.image);
  Progress progress("import");

  size_t imported = 0;
  nlohmann::ordered_json refused = nlohmann::ordered_json::array();
  nlohmann::ordered_json skipped = nlohmann::ordered_json::array();
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    progress.Update(i, entries.size());
    const Entry& e = entries[i];
    if (!e.error.empty()) {
      skipped.push_back({{"source", e.source}, {"reason", e.error}});
      text += "skipped " + e.source + ": " + e.error + "\n";
      continue;
    }
    // A copy, because the entry is const and an authenticated variable swaps in the contents of
    // its .auth file below.
    std::vector<uint8_t> payload = e.data;
    if (e.attributes & kAuthBits) {
      // The stored value is no signed write: only a payload signed for this
      // variable (an efitools .auth file) can put it back.
      std::string file = EfivarfsFileName(e.name, e.guid) + ".auth";
      std::error_code ec;
      if (options.auth_dir.empty() || !fs::is_regular_file(fs::path(options.auth_dir) / file, ec)) {
        std::string reason = "authenticated: needs the signed payload " + file + " (--auth-dir)";
        skipped.push_back({{"source", e.source}, {"reason", reason}});
        text += "skipped " + e.source + ": " + reason + "\n";
        continue;
      }
      payload = ReadInput((fs::path(options.auth_dir) / file).string(), "auth file");
    }
    // data() of an empty vector may be null, so an empty payload passes this address instead,
    // still with size 0.
    static const uint8_t kNoBytes[1] = {0};
    // A value of no bytes would be a delete: the firmware decides.
    uefi::Status status = session.rt()->SetVariable(e.name.c_str(), &e.guid, e.attributes, payload.size(),
                                             payload.empty() ? kNoBytes : payload.data());
    if (status == uefi::EFI_SUCCESS) {
      ++imported;
      continue;
    }
    // Both name forms are given because the UTF-8 one can't carry a lone surrogate, while name_hex
    // keeps the exact code units.
    refused.push_back({{"source", e.source}, {"name", Utf8FromUcs2(e.name)}, {"name_hex", NameHex(e.name)},
                       {"guid", GuidText(e.guid)}, {"status", StatusText(status)}});
    text += "refused " + e.source + " (" + StatusText(status) + ")\n";
  }
  progress.Done();
  // Must be worked out before the JSON branch, which moves refused and skipped into the document;
  // their emptiness means nothing after that. An empty input leaves both empty and so counts as
  // success.
  const bool all = refused.empty() && skipped.empty();
  if (options.json) {
    nlohmann::ordered_json doc = {{"imported", imported}, {"refused", std::move(refused)},
                                  {"skipped", std::move(skipped)}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    std::fputs(text.c_str(), stdout);
    std::printf("imported %zu of %zu variables into %s\n", imported, entries.size(), session.path().c_str());
  }
  return all ? kExitOk : kExitRefused;
}

Registrar reg("31-import", [](CLI::App& app) {
  // Shared with the callback, which runs after this lambda has ended and reads what the parser
  // stored.
  auto options = std::make_shared<ImportOptions>();
  CLI::App* cmd = app.add_subcommand("import", "write variables from efivarfs files or a JSON store through SetVariable");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_option("IN", options->in,
                  "a directory of efivarfs files (Name-guid), or a JSON variable store file ({\"version\": 2, "
                  "\"variables\": [...]}, as export --json writes it; - standard input)")
      ->required();
  cmd->add_option("--auth-dir", options->auth_dir,
                  "directory of signed payloads Name-guid.auth for the authenticated variables");
  cmd->add_flag("--json", options->json, "print JSON: imported, refused [{source, name, name_hex, guid, status}], "
                                         "skipped [{source, reason}]");
  cmd->footer("Files are written in name order, JSON variables in document order, each with its attributes, by "
              "one SetVariable call. Exit status: 0 all written, 1 some refused or skipped (each listed with "
              "its status or reason), 2 unusable input or image.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunImport(*options); })); });
});

}  // namespace
}  // namespace nvramctl
