// nvramctl set / delete: nvram_smm booted on an image file that is the
// flash, and one SetVariable call through its runtime-services table.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/client/comm_client.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/firmware_session.h"

namespace nvramctl {
namespace {

// Turns one command line into one SetVariable call on a booted driver, for both the set and the
// delete command. The two registrations fill a SetOptions, and RunWrite does the rest in a fixed
// order: check every argument, boot the session, arm a power cut if one is asked for, make the
// call, then report. Flash operations are counted around the call alone, so the boot's own writes
// stay out of the number. The exit status separates a success, a refusal by the firmware and a
// cut.
struct SetOptions {
  ImageOptions image;
  std::string name;
  std::string guid;
  std::string name_hex;
  std::string attrs;
  std::string data;
  CLI::Option* data_option = nullptr;  // --data "" is a value of no bytes
  std::string file;
  std::string auth;
  // A negative count means no cut is asked for. 0 is a real request and cuts the first operation.
  int64_t cut_after = -1;
  std::string tear;
  bool json = false;
  std::string via = "comm";
};

int RunWrite(const SetOptions& options, bool is_delete) {
  // Arguments first: a typo should not wait for an image. Names, sizes and
  // attributes go to the firmware as given (an empty name too): it decides.
  const bool by_hex = !options.name_hex.empty();
  // CLI11 fills positionals in order, so with --name-hex a lone GUID lands in NAME and is taken
  // from there. With --name-hex 4100 and one positional, name holds the GUID text and guid is
  // empty. A second positional fills guid as well, and the check below rejects it.
  const std::string& guid_text = by_hex && options.guid.empty() ? options.name : options.guid;
  if (by_hex ? !options.guid.empty() : options.guid.empty()) {
    throw ToolError(by_hex ? "with --name-hex, give the GUID alone" : "a GUID is required after NAME",
                    kExitUnusable);
  }
  std::u16string name = by_hex ? NameFromHex(options.name_hex) : Ucs2FromUtf8(options.name);
  uefi::Guid guid = ParseGuidText(guid_text);
  uint32_t attributes = ParseAttributeList(options.attrs);
  std::vector<uint8_t> data;
  bool have_data = false;
  if (!is_delete) {
    const bool data_given = options.data_option != nullptr && options.data_option->count() > 0;
    // Each term is a bool that counts as 0 or 1, so the sum is the number of value sources given.
    // --data is counted by its presence and not by its text, as an empty string is a valid value.
    int sources = data_given + !options.file.empty() + !options.auth.empty();
    if (sources == 0) {
      throw ToolError("give the value with --data HEX, --file PATH or --auth PATH", kExitUnusable);
    }
    if (sources > 1) throw ToolError("give one of --data, --file and --auth", kExitUnusable);
    if (!options.file.empty()) {
      data = ReadInput(options.file, "value file");
    } else if (!options.auth.empty()) {
      // The whole file: the descriptor and the payload after it.
      data = ReadInput(options.auth, "auth file");
    } else {
      data = ParseHexData(options.data);
    }
    have_data = true;
  }
  const Via via = ParseVia(options.via);
  TearMode tear = options.tear.empty() ? TearMode{} : ParseTearMode(options.tear);
  // A tear mode describes the operation that a cut interrupts, so without a cut it would be
  // silently ignored.
  if (!options.tear.empty() && options.cut_after < 0) {
    throw ToolError("--tear goes with --power-cut-after", kExitUnusable);
  }

  FirmwareSession session(options.image);
  // Armed only after the session has booted, so the count begins with the SetVariable call and the
  // start's own programs and erases do not use it up.
  if (options.cut_after >= 0) session.ArmCut(static_cast<uint64_t>(options.cut_after), tear);
  const uint64_t before = session.flash_ops();
  // A value of no bytes still has a buffer: the call is the one a caller
  // makes with a pointer and size 0.
  static const uint8_t kNoBytes[1] = {0};
  // Null for a delete, kNoBytes for an empty value, the bytes otherwise. The size is 0 in the
  // first two cases, so only the pointer tells them apart. The SMM route alone uses this buffer.
  const void* buffer = have_data ? (data.empty() ? kNoBytes : data.data()) : nullptr;
  uefi::Status status = uefi::EFI_SUCCESS;
  if (via == Via::kSmm) {
    status = session.rt()->SetVariable(name.c_str(), &guid, attributes, data.size(), buffer);
  } else {
    // This route passes the vector itself, so a delete and a set of an empty value both reach the
    // client as a vector of no bytes.
    platform::CommClient client(session.machine());
    status = client.SetVariable(name, guid, attributes, data);
  }
  const uint64_t ops = session.flash_ops() - before;
  const bool cut = session.power_cut();

  // JSON is printed for every outcome, a refusal or a cut included, while the text line appears
  // only after a complete success. Error text goes to standard error, so standard output stays
  // parseable.
  if (options.json) {
    nlohmann::ordered_json doc = {{"status", StatusText(status)}, {"flash_ops", ops}};
    std::printf("%s\n", doc.dump().c_str());
  } else if (status == uefi::EFI_SUCCESS && !cut) {
    std::printf("%s, %llu flash operations\n", StatusText(status).c_str(), static_cast<unsigned long long>(ops));
  }
  const std::string shown = name.empty() ? std::string("\"\"") : DisplayName(name);
  const std::string what =
      std::string(is_delete ? "delete of variable " : "set of variable ") + shown + " " + GuidText(guid);
  // The cut is tested before the status and wins over it: after a power loss the returned status
  // does not describe what the flash holds, so even EFI_SUCCESS ends in the power-cut exit code.
  if (cut) {
    std::fprintf(stderr,
                 "nvramctl: error: power cut after %lld flash operations (tear %s) during the %s; the image "
                 "holds the flash as the cut left it, the next boot recovers (%s)\n",
                 static_cast<long long>(options.cut_after), TearModeText(tear).c_str(), what.c_str(),
                 StatusText(status).c_str());
    return kExitPowerCut;
  }
  if (status != uefi::EFI_SUCCESS) {
    std::fprintf(stderr, "nvramctl: error: %s refused (%s)\n", what.c_str(), StatusText(status).c_str());
    return kExitRefused;
  }
  return kExitOk;
}

// Holds what set and delete share. --attrs is added by each command itself, because set requires
// it and delete does not. CLI11 keeps references into *options, so the object must stay alive and
// in place until parsing is over.
void AddWriteOptions(CLI::App* cmd, SetOptions* options) {
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  // Required in both forms: with --name-hex the GUID fills this slot and satisfies the
  // requirement.
  cmd->add_option("NAME", options->name, "variable name (with --name-hex: leave it out)")->required();
  cmd->add_option("GUID", options->guid, "vendor GUID, e.g. 8be4df61-93ca-11d2-aa0d-00e098032b8c");
  cmd->add_option("--name-hex", options->name_hex, "the name as UTF-16LE bytes in hex (as list --json gives it)");
  cmd->add_option("--power-cut-after", options->cut_after,
                  "cut the power after N flash programs and erases of the call (0: the first is cut); the "
                  "image keeps the flash as the cut left it, exit status 3");
  cmd->add_option("--tear", options->tear,
                  "how the cut operation is left: a program mode (none, the default; one-byte, half, "
                  "all-but-one, random-bits) and/or an erase mode (prefix-erased, the default; random-bytes, "
                  "untouched), comma-separated");
  cmd->add_flag("--json", options->json, "print {\"status\":\"EFI_...\",\"flash_ops\":N}");
  cmd->add_option("--via", options->via,
                  "comm (the default): through the communication buffer, as the operating system calls; smm: "
                  "through the SMM runtime-services table, as another SMM driver calls");
}

constexpr const char* kWriteFooter =
    "nvram_smm boots on the image through its entry point and the call goes through its SMM "
    "runtime-services table, with every program and erase written into the file through the flash model "
    "(the start's own writes too); the driver, not the command line, decides what is accepted. "
    "Without --image the cached copy of the default image is written (--flags 0x8 keeps the store in "
    "memory, and nothing reaches the file). Volatile writes (no NV) succeed and vanish with the process. Exit status: 0 EFI_SUCCESS, 1 another status (named on standard "
    "error), 2 bad arguments or image, 3 the power was cut.";

Registrar reg_set("30-set", [](CLI::App& app) {
  auto options = std::make_shared<SetOptions>();
  CLI::App* cmd = app.add_subcommand("set", "write one variable through the firmware's SetVariable");
  AddWriteOptions(cmd, options.get());
  cmd->add_option("--attrs", options->attrs,
                  "attributes: NV, BS, RT, HR, AT (time-based authenticated), AP (append) or a hex number, "
                  "comma-separated")
      ->required();
  // The option object is kept so that RunWrite can ask for its count; the string alone is empty
  // both for --data "" and for no --data.
  options->data_option = cmd->add_option("--data", options->data, "the value as hex bytes (\"\" for none)");
  cmd->add_option("--file", options->file, "the value: the bytes of a file (- standard input)");
  cmd->add_option("--auth", options->auth,
                  "an efitools .auth file, passed whole (descriptor and payload), as sign-efi-sig-list "
                  "writes it; with AT among the attributes");
  cmd->footer(kWriteFooter);
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunWrite(*options, /*is_delete=*/false); })); });
});

Registrar reg_delete("31-delete", [](CLI::App& app) {
  // data_option stays null here and no value options are added; RunWrite skips the whole choice of
  // a source when is_delete is true.
  auto options = std::make_shared<SetOptions>();
  CLI::App* cmd = app.add_subcommand("delete", "delete one variable through the firmware's SetVariable");
  AddWriteOptions(cmd, options.get());
  cmd->add_option("--attrs", options->attrs,
                  "attributes passed with the delete (default none): NV, BS, RT, HR, AT, AP or a hex number");
  cmd->footer(kWriteFooter);
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunWrite(*options, /*is_delete=*/true); })); });
});

}  // namespace
}  // namespace nvramctl
