// nvramctl list: every variable nvram_smm serves when it boots on an
// image, in enumeration order.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"
#include "tools/nvramctl/served.h"

namespace nvramctl {
namespace {

// Fetches all records of an image with one ImageVariables call and prints them as a table or a
// JSON document. Each record carries its own status, so one that can't be read doesn't stop the
// rest. A last pass over the same records, run for both formats, names the unreadable ones on
// standard error.
struct ListOptions {
  ImageOptions image;
  bool json = false;
  std::string via = "comm";
};

int RunList(const ListOptions& options) {
  // Parsed first so that a bad --via value is reported before any work on the image.
  const Via via = ParseVia(options.via);
  std::vector<VariableRecord> variables = ImageVariables(options.image, via);

  if (options.json) {
    // The document holds values only; what cannot be read is named on
    // stderr below.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& v : variables) {
      // An unreadable record is left out rather than listed with an empty value, which a consumer
      // could not tell from a variable that is really empty.
      if (v.status == uefi::EFI_SUCCESS) list.push_back(VariableJson(v));
    }
    nlohmann::ordered_json doc;
    doc["variables"] = std::move(list);
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    // The widths match those of the rows below; 36 is the length of a GUID's text, 32 hex digits
    // and 4 hyphens. The name comes last, unpadded, because its length varies.
    std::printf("%-12s %-14s %6s  %-36s  %s\n", "STORE", "ATTRIBUTES", "SIZE", "GUID", "NAME");
    for (const auto& v : variables) {
      std::string attrs = AttributeNames(v.attributes);
      // No newline yet, so that the unreadable note can still join the same row.
      std::printf("%-12s %-14s %6zu  %-36s  %s", v.store.c_str(), attrs.c_str(), v.data.size(),
                  GuidText(v.guid).c_str(), DisplayName(v.name).c_str());
      if (v.status != uefi::EFI_SUCCESS) std::printf("  (unreadable: %s)", StatusText(v.status).c_str());
      std::printf("\n");
    }
  }
  // Kept on standard error so that standard output stays a single parseable document under --json.
  for (const auto& v : variables) {
    if (v.status == uefi::EFI_SUCCESS) continue;
    std::fprintf(stderr, "nvramctl: warning: variable %s %s cannot be read (%s)\n",
                 DisplayName(v.name).c_str(), GuidText(v.guid).c_str(), StatusText(v.status).c_str());
  }
  // Unreadable variables don't change the exit status; the warnings are their only signal in JSON
  // mode.
  return kExitOk;
}

Registrar reg("20-list", [](CLI::App& app) {
  // Held by the callback's copy, since parsing and RunList come after this lambda returns.
  auto options = std::make_shared<ListOptions>();
  CLI::App* cmd = app.add_subcommand("list", "list the variables of a store image");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_flag("--json", options->json,
                "print JSON: name (UTF-8; a lone surrogate as U+FFFD), name_hex (the exact UTF-16LE "
                "bytes, for get --name-hex), guid, attributes, size, data (hex), store");
  cmd->add_option("--via", options->via,
                  "comm (the default): through the communication buffer, as the operating system calls; smm: "
                  "through the SMM runtime-services table, as another SMM driver calls");
  cmd->footer("nvram_smm boots on a copy of the image in memory (the image is never written) and the list is "
              "what its GetNextVariableName and GetVariable answer, the variables the start itself creates "
              "(HwErrRecSupport) among them; STORE is the store of the image's chain that holds the value "
              "(volatile: none of the image's). A header-less store image has no flash to boot on and is read "
              "through the store code alone. Text output escapes a backslash, control characters and lone surrogates in names "
              "(\\\\, \\n, \\x1b, \\uD800).");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunList(*options); })); });
});

}  // namespace
}  // namespace nvramctl
