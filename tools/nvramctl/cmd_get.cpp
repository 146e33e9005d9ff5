// nvramctl get: one variable's value, as a hex dump or raw bytes.
#include <cstdio>
#include <memory>

#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"

namespace nvramctl {
namespace {

struct GetOptions {
  ImageOptions image;
  std::string name;
  std::string guid;
  bool raw = false;
};

int RunGet(const GetOptions& options) {
  // Arguments first: a typo should not wait for an image.
  std::u16string name = Ucs2FromUtf8(options.name);
  uefi::Guid guid = ParseGuidText(options.guid);
  if (name.empty()) throw ToolError("empty variable name", kExitUnusable);

  std::unique_ptr<OfflineStore> offline = OpenImage(options.image);
  offline->BuildChain(ParseFlags(options.image.flags), /*strict=*/true);
  VariableRecord v = ReadVariable(*offline, name, guid);
  if (v.status != uefi::EFI_SUCCESS) {
    std::string what = v.status == uefi::EFI_NOT_FOUND ? "not found" : "cannot be read";
    throw ToolError("variable " + options.name + " " + GuidText(guid) + " " + what + " (" +
                        StatusText(v.status) + ")",
                    kExitRefused);
  }
  if (options.raw) {
    if (!v.data.empty() && std::fwrite(v.data.data(), 1, v.data.size(), stdout) != v.data.size()) {
      throw ToolError("cannot write to standard output", kExitUnusable);
    }
    return kExitOk;
  }
  std::printf("%s %s attributes 0x%08x (%s) size %zu store %s\n", options.name.c_str(),
              GuidText(guid).c_str(), v.attributes, AttributeNames(v.attributes).c_str(),
              v.data.size(), v.store.c_str());
  std::fputs(HexDump(v.data.data(), v.data.size()).c_str(), stdout);
  return kExitOk;
}

Registrar reg("21-get", [](CLI::App& app) {
  auto options = std::make_shared<GetOptions>();
  CLI::App* cmd = app.add_subcommand("get", "print one variable of a store image");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_option("NAME", options->name, "variable name")->required();
  cmd->add_option("GUID", options->guid, "vendor GUID, e.g. 8be4df61-93ca-11d2-aa0d-00e098032b8c")
      ->required();
  cmd->add_flag("--raw", options->raw, "write the value's bytes to standard output");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunGet(*options); })); });
});

}  // namespace
}  // namespace nvramctl
