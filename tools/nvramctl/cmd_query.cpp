// nvramctl query: QueryVariableInfo of nvram_smm booted on an image, for
// an attribute set; the image is only read.
#include <cstdio>
#include <memory>
#include <string>

#include "platform/client/comm_client.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/firmware_session.h"

namespace nvramctl {
namespace {

// Boots the variable driver on an image kept in memory, makes one QueryVariableInfo call for an
// attribute set and prints the three sizes it answers. The callback registered at the end hands
// the parsed options to RunQuery, which reads the attribute list and the route before it boots, so
// a bad one fails without waiting for an image. The answer is printed first; a status other than
// success is thrown afterwards as a ToolError that carries the refused exit code.
struct QueryOptions {
  ImageOptions image;
  std::string attrs;
  bool json = false;
  std::string via = "comm";
};

int RunQuery(const QueryOptions& options) {
  uint32_t attributes = ParseAttributeList(options.attrs);
  const Via via = ParseVia(options.via);
  // The driver booted with its store in memory: a query never writes the
  // image, though the start itself would.
  FirmwareSession session(options.image, -1, {}, /*keep_in_memory=*/true);
  // Zeroed so that a refused call cannot leave them indeterminate; they are printed only after a
  // success.
  uint64_t maximum = 0, remaining = 0, largest = 0;
  uefi::Status status = uefi::EFI_SUCCESS;
  if (via == Via::kSmm) {
    status = session.rt()->QueryVariableInfo(attributes, &maximum, &remaining, &largest);
  } else {
    platform::CommClient client(session.machine());
    status = client.QueryVariableInfo(attributes, &maximum, &remaining, &largest);
  }
  if (options.json) {
    // With --json the status goes to standard output whatever it is, but the three sizes are added
    // on success alone, so a reader of the JSON must test the status before it looks for them.
    nlohmann::ordered_json doc = {{"status", StatusText(status)}};
    if (status == uefi::EFI_SUCCESS) {
      doc["maximum_storage"] = maximum;
      doc["remaining_storage"] = remaining;
      doc["maximum_variable_size"] = largest;
    }
    std::printf("%s\n", doc.dump().c_str());
  } else if (status == uefi::EFI_SUCCESS) {
    std::printf("maximum storage %llu, remaining %llu, largest variable %llu\n",
                static_cast<unsigned long long>(maximum), static_cast<unsigned long long>(remaining),
                static_cast<unsigned long long>(largest));
  }
  if (status != uefi::EFI_SUCCESS) {
    throw ToolError("query of attributes 0x" + [&] {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "%x", attributes);
      return std::string(buf);
    }() + " refused (" + StatusText(status) + ")", kExitRefused);
  }
  return kExitOk;
}

Registrar reg("32-query", [](CLI::App& app) {
  // CLI11 writes into these options and runs the callback after this lambda has returned, so the
  // callback keeps a shared copy of the pointer.
  auto options = std::make_shared<QueryOptions>();
  CLI::App* cmd = app.add_subcommand("query", "the firmware's QueryVariableInfo for an attribute set");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_option("--attrs", options->attrs, "attributes, as for set: NV, BS, RT, HR, AT, AP or a hex number")
      ->required();
  cmd->add_flag("--json", options->json,
                "print {\"status\", \"maximum_storage\", \"remaining_storage\", \"maximum_variable_size\"}");
  cmd->add_option("--via", options->via,
                  "comm (the default): through the communication buffer; smm: through the SMM runtime-services "
                  "table");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunQuery(*options); })); });
});

}  // namespace
}  // namespace nvramctl
