// nvramctl get: one variable's value as nvram_smm booted on an image serves
// it, as a hex dump, raw bytes or JSON.
#include <cstdio>
#include <memory>

#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"
#include "tools/nvramctl/served.h"

namespace nvramctl {
namespace {

// Answers one lookup on a store image and prints the result. The parser fills a GetOptions shared
// with the callback. RunGet turns its texts into a name, a GUID and a route, and only then asks
// ImageVariable for the record. The record leaves on standard output as bare bytes, as JSON, or as
// a header line with a hex dump. Bad arguments throw ToolError with kExitUnusable, a record with a
// failing status throws it with kExitRefused.
struct GetOptions {
  ImageOptions image;
  std::string name;
  std::string guid;  // with --name-hex the one positional is the GUID
  std::string name_hex;
  bool raw = false;
  bool json = false;
  std::string via = "comm";
};

int RunGet(const GetOptions& options) {
  // Arguments first: a typo should not wait for an image.
  const bool by_hex = !options.name_hex.empty();
  // Positionals fill in order, so with --name-hex a lone GUID lands in NAME and options.guid stays
  // empty. If both were given, this picks options.guid and the next check rejects the call.
  const std::string& guid_text = by_hex && options.guid.empty() ? options.name : options.guid;
  // The two modes want opposite things of options.guid: empty with --name-hex, filled without it.
  if (by_hex ? !options.guid.empty() : options.guid.empty()) {
    throw ToolError(by_hex ? "with --name-hex, give the GUID alone" : "a GUID is required after NAME",
                    kExitUnusable);
  }
  if (options.raw && options.json) throw ToolError("--raw and --json do not go together", kExitUnusable);
  std::u16string name = by_hex ? NameFromHex(options.name_hex) : Ucs2FromUtf8(options.name);
  uefi::Guid guid = ParseGuidText(guid_text);
  // Tested after the conversion so that it covers both ways of giving the name. An empty
  // --name-hex counts as not given, because by_hex is then false.
  if (name.empty()) throw ToolError("empty variable name", kExitUnusable);
  const Via via = ParseVia(options.via);

  VariableRecord v = ImageVariable(options.image, via, name, guid);
  if (v.status != uefi::EFI_SUCCESS) {
    std::string what = v.status == uefi::EFI_NOT_FOUND ? "not found" : "cannot be read";
    throw ToolError("variable " + DisplayName(name) + " " + GuidText(guid) + " " + what + " (" +
                        StatusText(v.status) + ")",
                    kExitRefused);
  }
  if (options.raw) {
    // An empty value writes nothing and succeeds; the test keeps fwrite from being handed the
    // possibly null data() of an empty vector.
    if (!v.data.empty() && std::fwrite(v.data.data(), 1, v.data.size(), stdout) != v.data.size()) {
      throw ToolError("cannot write to standard output", kExitUnusable);
    }
    return kExitOk;
  }
  if (options.json) {
    std::printf("%s\n", VariableJson(v).dump(2).c_str());
    return kExitOk;
  }
  std::printf("%s %s attributes 0x%08x (%s) size %zu store %s\n", DisplayName(name).c_str(),
              GuidText(guid).c_str(), v.attributes, AttributeNames(v.attributes).c_str(),
              v.data.size(), v.store.c_str());
  std::fputs(HexDump(v.data.data(), v.data.size()).c_str(), stdout);
  return kExitOk;
}

Registrar reg("21-get", [](CLI::App& app) {
  // Parsing writes into these fields after this lambda has returned, so the callback's copy of the
  // shared pointer keeps them alive.
  auto options = std::make_shared<GetOptions>();
  CLI::App* cmd = app.add_subcommand("get", "print one variable of a store image");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  // Required in both modes, since it takes the GUID when --name-hex is used. GUID itself can't be
  // required here, so RunGet checks it.
  cmd->add_option("NAME", options->name, "variable name (with --name-hex: leave it out)")->required();
  cmd->add_option("GUID", options->guid, "vendor GUID, e.g. 8be4df61-93ca-11d2-aa0d-00e098032b8c");
  cmd->add_option("--name-hex", options->name_hex,
                  "the name as list --json gives it in name_hex: UTF-16LE bytes in hex, so that any "
                  "name (a lone surrogate, control characters) can be named");
  cmd->add_flag("--raw", options->raw, "write the value's bytes to standard output");
  cmd->add_flag("--json", options->json, "print JSON in the shape of a list --json entry");
  cmd->add_option("--via", options->via,
                  "comm (the default): through the communication buffer, as the operating system calls; smm: "
                  "through the SMM runtime-services table, as another SMM driver calls");
  cmd->footer("nvram_smm boots on a copy of the image in memory (the image is never written) and the value is "
              "what its GetVariable answers; store is the store of the image's chain that holds it (volatile: "
              "none of the image's, e.g. HwErrRecSupport, which the start creates). A header-less store image "
              "is read through the store code alone.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunGet(*options); })); });
});

}  // namespace
}  // namespace nvramctl
