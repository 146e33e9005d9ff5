// nvramctl export: every readable variable of an image, as efivarfs files
// (Name-guid holding the attributes and the value) or as one JSON
// variable-store document.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"
#include "tools/nvramctl/interchange.h"

namespace nvramctl {
namespace {

namespace fs = std::filesystem;

// Reads the variables of an offline image and writes them either as one file per variable in a
// directory or as a single JSON document. The registrar at the end fills the options from the
// command line and its callback hands them to RunExport, which opens the image, builds its chain
// and gets the list from Exportable. That filter runs before anything is written, so both output
// branches work on records already known to be expressible in the chosen format. Its skip count
// travels back through a pointer and decides the exit status. Failures that stop the export are
// thrown as ToolError.
struct ExportOptions {
  ImageOptions image;
  std::string out;
  bool json = false;
};

// The variables to export, each (name, guid) once, with the ones that cannot
// be exported named on stderr. *skipped counts those.
std::vector<VariableRecord> Exportable(const OfflineStore& offline, bool efivarfs, size_t* skipped) {
  std::vector<VariableRecord> all = EnumerateVariables(offline);
  std::vector<VariableRecord> out;
  std::set<std::pair<std::u16string, std::string>> seen;
  for (auto& v : all) {
    // The pair is recorded before the checks below, so a repeat of a variable that was left out is
    // neither warned about nor counted again.
    if (!seen.emplace(v.name, GuidText(v.guid)).second) continue;
    std::string who = DisplayName(v.name) + " " + GuidText(v.guid) + " (name_hex " + NameHex(v.name) + ")";
    if (v.status != uefi::EFI_SUCCESS) {
      std::fprintf(stderr, "nvramctl: warning: variable %s cannot be read (%s): not exported\n", who.c_str(),
                   StatusText(v.status).c_str());
      ++*skipped;
      continue;
    }
    if (!HasUtf8Form(v.name)) {
      std::fprintf(stderr,
                   "nvramctl: warning: variable %s: its name is not valid UTF-16 and has no exact form in %s: "
                   "not exported\n",
                   who.c_str(), efivarfs ? "a file name" : "the JSON variable store");
      ++*skipped;
      continue;
    }
    // An empty result is the signal for a name that cannot be a file name. Dropping it here
    // matters because RunExport joins the result to the directory without testing it again.
    if (efivarfs && EfivarfsFileName(v.name, v.guid).empty()) {
      std::fprintf(stderr, "nvramctl: warning: variable %s: its name cannot be a file name: not exported\n",
                   who.c_str());
      ++*skipped;
      continue;
    }
    // Moving is the last use of the record; the set holds its own name and GUID text.
    out.push_back(std::move(v));
  }
  return out;
}

// One write per file: thousands of small files are the whole cost of an
// efivarfs export, so no stream buffer in between.
void WriteFile(const fs::path& path, const std::vector<uint8_t>& bytes) {
  // Builds the error without throwing it. It reads errno when called, so it has to run before
  // another call can change that value.
  auto fail = [&]() {
    return ToolError("cannot write '" + path.string() + "': " + std::strerror(errno), kExitUnusable);
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw fail();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write has taken no bytes, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is built before close, which could overwrite errno.
      ToolError error = fail();
      ::close(fd);
      throw error;
    }
    // A write may take fewer bytes than asked: if 6 of 10 go out, the next round starts at offset
    // 6 with 4 left. An empty vector skips the loop and leaves an empty file.
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) throw fail();
}

int RunExport(const ExportOptions& options) {
  if (!options.json && options.out.empty()) {
    throw ToolError("export needs a directory (or --json for the JSON variable store)", kExitUnusable);
  }
  std::unique_ptr<OfflineStore> offline = OpenImage(options.image);
  offline->BuildChain(StoreFlags(options.image), /*strict=*/true);
  size_t skipped = 0;
  std::vector<VariableRecord> variables = Exportable(*offline, !options.json, &skipped);
  Progress progress("export");

  if (options.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < variables.size(); ++i) {
      const VariableRecord& v = variables[i];
      nlohmann::ordered_json j = {{"name", Utf8FromUcs2(v.name)},
                                  {"guid", GuidText(v.guid)},
                                  {"attr", v.attributes},
                                  {"data", HexString(v.data)}};
      // The time and digest keys appear only for variables where this lookup returns a value.
      if (auto auth = StoredAuthFields(v.name, v.guid, v.attributes)) {
        j["time"] = HexString({auth->time.begin(), auth->time.end()});
        j["digest"] = HexString({auth->digest.begin(), auth->digest.end()});
      }
      list.push_back(std::move(j));
      progress.Update(i + 1, variables.size());
    }
    // The ordered type keeps keys in insertion order, so the version comes first in the text.
    nlohmann::ordered_json doc = {{"version", 2}, {"variables", std::move(list)}};
    std::string text = doc.dump(2) + "\n";
    if (options.out.empty() || options.out == "-") {
      std::fputs(text.c_str(), stdout);
    } else {
      WriteFile(options.out, std::vector<uint8_t>(text.begin(), text.end()));
    }
  } else {
    fs::path dir(options.out);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // This test decides, not the result of the creation above: an existing directory passes, while
    // a regular file at that path or a failed creation ends here.
    if (!fs::is_directory(dir, ec)) {
      throw ToolError("cannot use '" + options.out + "' as a directory", kExitUnusable);
    }
    for (size_t i = 0; i < variables.size(); ++i) {
      const VariableRecord& v = variables[i];
      std::vector<uint8_t> bytes(4 + v.data.size());
      // The attributes go first, lowest byte first: 0x00000007 becomes 07 00 00 00, and a 5-byte
      // value then gives a 9-byte file.
      for (int b = 0; b < 4; ++b) bytes[b] = static_cast<uint8_t>(v.attributes >> (8 * b));
      std::copy(v.data.begin(), v.data.end(), bytes.begin() + 4);
      WriteFile(dir / EfivarfsFileName(v.name, v.guid), bytes);
      progress.Update(i + 1, variables.size());
    }
    progress.Done();
    std::printf("exported %zu variables to %s", variables.size(), options.out.c_str());
    if (skipped != 0) std::printf(", %zu left out (see the warnings)", skipped);
    std::printf("\n");
  }
  // A skipped variable changes only the status; the others have been written by now.
  return skipped == 0 ? kExitOk : kExitRefused;
}

Registrar reg("30-export", [](CLI::App& app) {
  // The parser fills this object after the lambda has returned, so the callback's copy of the
  // shared pointer keeps it alive until the command runs.
  auto options = std::make_shared<ExportOptions>();
  CLI::App* cmd = app.add_subcommand("export", "write every variable of an image as efivarfs files or as JSON");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_option("OUT", options->out,
                  "directory for the efivarfs files (created when missing; files of the same name are "
                  "replaced); with --json the file for the document (default: standard output)");
  cmd->add_flag("--json", options->json,
                "write the JSON variable store: {\"version\": 2, \"variables\": [{name, guid, attr, data, "
                "and time and digest for time-based authenticated variables}]}");
  cmd->footer("Exit status 1 when a variable had to be left out (unreadable, or a name with no exact form: "
              "each is named in a warning).");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunExport(*options); })); });
});

}  // namespace
}  // namespace nvramctl
