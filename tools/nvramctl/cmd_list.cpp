// nvramctl list: every variable of an image, in enumeration order.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"

namespace nvramctl {
namespace {

struct ListOptions {
  ImageOptions image;
  bool json = false;
};

int RunList(const ListOptions& options) {
  std::unique_ptr<OfflineStore> offline = OpenImage(options.image);
  offline->BuildChain(ParseFlags(options.image.flags), /*strict=*/true);
  std::vector<VariableRecord> variables = EnumerateVariables(*offline);

  if (options.json) {
    // Written by hand in the layout of a two-space indented dump: a name is
    // UCS-2 code units, and a lone surrogate among them needs a \u escape
    // that no UTF-8 string (and so no JSON library's string) can carry.
    std::string doc = "{\n  \"variables\": [";
    bool first = true;
    for (const auto& v : variables) {
      // The document holds values only; what cannot be read is named on
      // stderr below.
      if (v.status != uefi::EFI_SUCCESS) continue;
      doc += first ? "\n" : ",\n";
      first = false;
      doc += "    {\n      \"name\": " + JsonString(v.name) + ",\n";
      doc += "      \"guid\": \"" + GuidText(v.guid) + "\",\n";
      doc += "      \"attributes\": " + std::to_string(v.attributes) + ",\n";
      doc += "      \"size\": " + std::to_string(v.data.size()) + ",\n";
      doc += "      \"data\": \"" + HexString(v.data) + "\",\n";
      doc += "      \"store\": " + JsonString(std::u16string(v.store.begin(), v.store.end())) + "\n    }";
    }
    doc += first ? "]\n}\n" : "\n  ]\n}\n";
    std::fputs(doc.c_str(), stdout);
  } else {
    std::printf("%-12s %-14s %6s  %-36s  %s\n", "STORE", "ATTRIBUTES", "SIZE", "GUID", "NAME");
    for (const auto& v : variables) {
      std::string attrs = AttributeNames(v.attributes);
      std::printf("%-12s %-14s %6zu  %-36s  %s", v.store.c_str(), attrs.c_str(), v.data.size(),
                  GuidText(v.guid).c_str(), Utf8FromUcs2(v.name).c_str());
      if (v.status != uefi::EFI_SUCCESS) std::printf("  (unreadable: %s)", StatusText(v.status).c_str());
      std::printf("\n");
    }
  }
  for (const auto& v : variables) {
    if (v.status == uefi::EFI_SUCCESS) continue;
    std::fprintf(stderr, "nvramctl: warning: variable %s %s cannot be read (%s)\n",
                 Utf8FromUcs2(v.name).c_str(), GuidText(v.guid).c_str(), StatusText(v.status).c_str());
  }
  return kExitOk;
}

Registrar reg("20-list", [](CLI::App& app) {
  auto options = std::make_shared<ListOptions>();
  CLI::App* cmd = app.add_subcommand("list", "list the variables of a store image");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_flag("--json", options->json, "print JSON");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunList(*options); })); });
});

}  // namespace
}  // namespace nvramctl
