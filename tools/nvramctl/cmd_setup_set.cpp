// nvramctl setup set: one setup option written by field name: the setup
// variable read, the field's bytes changed, and the whole value written back
// through the firmware's SetVariable with the attributes it had.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/firmware_session.h"
#include "tools/nvramctl/interchange.h"
#include "tools/nvramctl/setup_fields.h"

namespace nvramctl {
namespace {

// Changes one named field of a setup variable by a read, modify and write cycle through the booted
// firmware. RunSetupSet finds the field in the driver's table and encodes the new value with
// FieldBytes before it boots the session, so a bad field or value never touches the image. It then
// reads the whole variable, replaces the field's bytes and sends everything back with the
// attributes it read. A second read supplies the value shown as the result, and FieldText formats
// both the old and the new bytes.
struct SetupSetOptions {
  ImageOptions image;
  std::string field, value;
  unsigned type = 0;
  std::string var, guid;
  bool json = false;
};

// The field's new bytes: a number (decimal or 0x hex) that fits the field,
// or for fields wider than 8 bytes exactly their bytes in hex.
std::vector<uint8_t> FieldBytes(const std::string& text, uint64_t size) {
  // Eight bytes is the most that the 64-bit number below can hold, so a wider field takes its
  // bytes in storage order, without any reversal.
  if (size > 8) {
    std::vector<uint8_t> bytes = ParseHexData(text);
    if (bytes.size() != size)
      throw ToolError("the field holds " + std::to_string(size) + " bytes; give exactly that many in hex", kExitUnusable);
    return bytes;
  }
  unsigned long long v = 0;
  try {
    size_t used = 0;
    // Base 0 lets the prefix choose the base: 10 is ten and 0x10 is sixteen. Empty or non-numeric
    // text and values past 64 bits make stoull throw, which ends in the same message.
    v = std::stoull(text, &used, 0);
    // stoull stops quietly at the first character it cannot use, so 12abc would pass as 12 without
    // the length test. It also accepts a minus sign and wraps, turning -1 into the largest 64-bit
    // value.
    if (used != text.size() || text[0] == '-') throw std::out_of_range("value");
  } catch (const std::exception&) {
    throw ToolError("bad value '" + text + "' (want a number, decimal or 0x hex)", kExitUnusable);
  }
  // Whatever remains above the field's bits means that the value is too large. For one byte, 255
  // >> 8 is 0 and passes, while 256 >> 8 is 1 and is refused. Size 8 is left out because shifting
  // by 64 is undefined.
  if (size < 8 && v >> (8 * size) != 0)
    throw ToolError("value " + text + " does not fit the field's " + std::to_string(size) + " bytes", kExitUnusable);
  std::vector<uint8_t> bytes(size);
  // Lowest byte first: 0x1234 in a two-byte field becomes 34 12.
  for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
  return bytes;
}

// The reverse of FieldBytes: 34 12 prints as 0x1234, with leading zeros up to the field's width.
// Fields over 8 bytes are printed as plain hex in storage order.
std::string FieldText(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > 8) return HexString(bytes);
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  char buf[24];
  std::snprintf(buf, sizeof(buf), "0x%0*llx", static_cast<int>(bytes.size() * 2), static_cast<unsigned long long>(v));
  return buf;
}

int RunSetupSet(const SetupSetOptions& options) {
  if (options.var.empty() != options.guid.empty()) throw ToolError("--var and --guid go together", kExitUnusable);
  FieldTable table = std::move(ReadTablesFromDriver({options.type}).front());
  const FieldRow* field = nullptr;
  for (const FieldRow& r : table.rows)
    if (r.name == options.field) field = &r;
  if (field == nullptr)
    throw ToolError("no field '" + options.field + "' in the setup field table of type " + std::to_string(options.type),
                    kExitRefused);
  std::vector<uint8_t> bytes = FieldBytes(options.value, field->size);
  std::string var_name = options.var, guid_text = options.guid;
  for (const SetupVariable& v : kSetupVariables) {
    // The empty test keeps a name given with --var, and after a match it stops later entries from
    // replacing the pair. The comma joins both assignments under the one condition.
    if (var_name.empty() && v.type == options.type) var_name = v.name, guid_text = v.guid;
  }
  if (var_name.empty())
    throw ToolError("type " + std::to_string(options.type) + " has no fixed variable: name it with --var NAME --guid GUID",
                    kExitUnusable);
  std::u16string name = Ucs2FromUtf8(var_name);
  uefi::Guid guid = ParseGuidText(guid_text);
  const std::string variable = var_name + " " + GuidText(guid);

  FirmwareSession session(options.image);
  uint32_t attributes = 0;
  uint64_t size = 0;
  // A size of 0 with no buffer asks only for the length: an existing variable with data answers
  // EFI_BUFFER_TOO_SMALL and sets size. Another status skips the second read, leaves data empty
  // and is reported below.
  uefi::Status status = session.rt()->GetVariable(name.c_str(), &guid, &attributes, &size, nullptr);
  std::vector<uint8_t> data(status == uefi::EFI_BUFFER_TOO_SMALL ? size : 0);
  if (status == uefi::EFI_BUFFER_TOO_SMALL) status = session.rt()->GetVariable(name.c_str(), &guid, &attributes, &size, data.data());
  if (status != uefi::EFI_SUCCESS)
    throw ToolError("variable " + variable + " cannot be read (" + StatusText(status) + ")", kExitRefused);
  // This check bounds the iterator arithmetic that follows, given that no row of the table ends
  // beyond the last one.
  if (data.size() < table.structure_size())
    throw ToolError("variable " + variable + " holds " + std::to_string(data.size()) + " bytes, fewer than the " +
                        std::to_string(table.structure_size()) + " bytes of the type " + std::to_string(options.type) +
                        " structure",
                    kExitUnusable);
  // Copied before the overwrite, as the next statement replaces these bytes in place.
  std::vector<uint8_t> before(data.begin() + field->offset, data.begin() + field->offset + field->size);
  std::copy(bytes.begin(), bytes.end(), data.begin() + field->offset);
  // The whole value is sent because SetVariable without the append attribute replaces all of it;
  // the other fields survive only since they were read first. The attributes go back unchanged, as
  // UEFI does not let a rewrite alter those of an existing variable.
  status = session.rt()->SetVariable(name.c_str(), &guid, attributes, data.size(), data.data());

  // What the firmware answers now, not what was sent.
  std::vector<uint8_t> now(data.size());
  // Passes the buffer's capacity in and receives the stored length back.
  uint64_t now_size = now.size();
  uefi::Status reread = session.rt()->GetVariable(name.c_str(), &guid, nullptr, &now_size, now.data());
  // The slice is taken only if the reread succeeded and still covers the field. Otherwise the old
  // bytes stand in for the result, and the printed status is the one that the write returned.
  std::vector<uint8_t> after = reread == uefi::EFI_SUCCESS && now_size >= field->offset + field->size
                                   ? std::vector<uint8_t>(now.begin() + field->offset, now.begin() + field->offset + field->size)
                                   : before;
  if (options.json) {
    nlohmann::ordered_json doc = {{"field", field->name}, {"offset", field->offset}, {"size", field->size},
                                  {"before", FieldText(before)}, {"after", FieldText(after)},
                                  {"status", StatusText(status)}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    std::printf("%s: %s -> %s (%s)\n", field->name.c_str(), FieldText(before).c_str(), FieldText(after).c_str(),
                StatusText(status).c_str());
  }
  // The result line is already on standard output at this point, so a refused write shows its
  // before and after values as well as the error.
  if (status != uefi::EFI_SUCCESS) {
    std::fprintf(stderr, "nvramctl: error: write of variable %s refused (%s)\n", variable.c_str(),
                 StatusText(status).c_str());
    return kExitRefused;
  }
  return kExitOk;
}

// Joins the "setup" group that cmd_setup.cpp registers (its key sorts first).
Registrar reg("72-setup-set", [](CLI::App& app) {
  // CLI11 throws if the group does not exist yet, so this registration depends on running after
  // the one that creates it.
  CLI::App* setup = app.get_subcommand("setup");
  auto options = std::make_shared<SetupSetOptions>();
  CLI::App* set = setup->add_subcommand("set", "write one field of a setup variable through SetVariable");
  AddImageOptions(set, &options->image);
  AddAreaSizeOption(set, &options->image);
  set->add_option("FIELD", options->field, "field name as the field table gives it, e.g. FastBoot")->required();
  set->add_option("VALUE", options->value, "new value: a number (decimal or 0x hex); hex bytes for fields over 8 bytes")
      ->required();
  set->add_option("--type", options->type, "field table: 0 Setup (default), 1 CPU, 2 ME, 3 SaSetup, 4 PCH")
      ->check(CLI::Range(0, 255));
  set->add_option("--var", options->var, "variable to write (default for types 0 and 3: Setup / SaSetup)");
  set->add_option("--guid", options->guid, "vendor GUID of --var");
  set->add_flag("--json", options->json, "print JSON: field, offset, size, before, after, status");
  set->footer("Reads the variable, changes the field's bytes and writes the whole value back with its "
              "attributes; before and after are what GetVariable answers. Without --image the cached copy "
              "of the default image is written. Exit status: 0 written, 1 refused (status on standard error) "
              "or no such field, 2 bad arguments or image.");
  set->callback([options]() { SetExitCode(RunCommand([&] { return RunSetupSet(*options); })); });
});

}  // namespace
}  // namespace nvramctl
