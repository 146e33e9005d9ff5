// nvramctl list: every variable of an image, in enumeration order.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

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
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& v : variables) {
      // The document holds values only; what cannot be read is named on
      // stderr below.
      if (v.status != uefi::EFI_SUCCESS) continue;
      nlohmann::ordered_json item;
      item["name"] = Utf8FromUcs2(v.name);
      item["guid"] = GuidText(v.guid);
      item["attributes"] = v.attributes;
      item["size"] = v.data.size();
      item["data"] = HexString(v.data);
      item["store"] = v.store;
      list.push_back(std::move(item));
    }
    nlohmann::ordered_json doc;
    doc["variables"] = std::move(list);
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    std::printf("%-12s %-10s %6s  %-36s  %s\n", "STORE", "ATTRIBUTES", "SIZE", "GUID", "NAME");
    for (const auto& v : variables) {
      std::string attrs = AttributeNames(v.attributes);
      std::printf("%-12s %-10s %6zu  %-36s  %s", v.store.c_str(), attrs.c_str(), v.data.size(),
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
