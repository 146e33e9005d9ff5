// nvramctl setup-map: the setup field tables as setup_map_smm hands them out.
// nvramctl setup get: one setup option of a store image, found by name.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/machine.h"
#include "setup_map/setup_field_map.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"

namespace nvramctl {
namespace {

// Prints the setup field tables, and reads one named field out of a setup variable in an image.
// Both commands get their tables from ReadTablesFromDriver, which boots the table driver on a
// machine of its own and copies the rows out. RunSetupMap only formats those copies. RunSetupGet
// looks the field up first, then picks the variable, opens the image offline and decodes the
// field's bytes from the variable's data. The variable must be long enough for the whole table,
// not just for the field.
struct FieldRow {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

struct FieldTable {
  unsigned type;
  std::vector<FieldRow> rows;
  // The end of the last row, which is the size of the structure as long as no earlier row reaches
  // further. A last row at offset 10 with size 2 gives 12; a table without rows gives 0.
  uint64_t structure_size() const {
    return rows.empty() ? 0 : rows.back().offset + rows.back().size;
  }
};

// Boots setup_map_smm on a fresh platform and reads the tables of `types`
// through its protocol, as another SMM driver would. A type the driver does
// not know is an error.
std::vector<FieldTable> ReadTablesFromDriver(const std::vector<unsigned>& types) {
  // One boot per run: the driver's frame is as at image load.
  platform::Machine machine;
  // Only EFI_SUCCESS counts as started here, so a warning status ends the run too.
  uefi::Status status = machine.StartDriver(setup_map::SetupMapEntryPoint);
  if (status != uefi::EFI_SUCCESS)
    throw ToolError("setup_map_smm did not start (" + StatusText(status) + ")", kExitUnusable);
  // Starts as null so that a lookup which reports no error but hands out nothing is still caught
  // below.
  void* interface = nullptr;
  status = machine.smst()->SmmLocateProtocol(&setup_map::kSetupFieldMapProtocolGuid, nullptr,
                                             &interface);
  if (uefi::IsError(status) || interface == nullptr)
    throw ToolError("setup_map_smm installed no field map protocol (" + StatusText(status) + ")",
                    kExitUnusable);
  auto* protocol = static_cast<const setup_map::SetupFieldMapProtocol*>(interface);

  std::vector<FieldTable> tables;
  for (unsigned type : types) {
    // An unknown type leaves both outputs as they were: that is how the
    // driver says it has no such table.
    uint16_t count = 0;
    const setup_map::SetupFieldEntry* rows = nullptr;
    protocol->GetSetupFieldMap(static_cast<uint8_t>(type), &count, &rows);
    // The call's result is judged by the pointer alone. A count of 0 with a non-null pointer is
    // therefore an empty table and not an error.
    if (rows == nullptr)
      throw ToolError("setup_map_smm has no table of type " + std::to_string(type) +
                          " (types 0 to " + std::to_string(setup_map::SETUP_MAP_TYPE_COUNT - 1) +
                          ")",
                      kExitUnusable);
    // The rows are copied into owned strings and integers because the machine, and the driver
    // state behind these pointers, ends with this function.
    FieldTable table{type, {}};
    table.rows.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      const auto& r = rows[i];
      // strnlen stops at the end of the Name array, so a name that fills it without a terminator
      // is still read within bounds.
      table.rows.push_back({std::string(r.Name, strnlen(r.Name, sizeof r.Name)), r.Offset, r.Size});
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

struct MapOptions {
  // Empty means all tables. An optional is needed because 0 is itself a valid type.
  std::optional<unsigned> type;
  bool json = false;
};

int RunSetupMap(const MapOptions& options) {
  std::vector<unsigned> types;
  if (options.type) {
    types.push_back(*options.type);
  } else {
    for (unsigned t = 0; t < setup_map::SETUP_MAP_TYPE_COUNT; ++t) types.push_back(t);
  }
  // Tables come back in the order of the types asked for, and one unknown type throws, so nothing
  // is printed for a partly valid request.
  std::vector<FieldTable> tables = ReadTablesFromDriver(types);

  if (options.json) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const FieldTable& t : tables) {
      nlohmann::ordered_json rows = nlohmann::ordered_json::array();
      for (const FieldRow& r : t.rows)
        rows.push_back({{"name", r.name}, {"offset", r.offset}, {"size", r.size}});
      list.push_back({{"type", t.type}, {"rows", std::move(rows)}});
    }
    nlohmann::ordered_json doc;
    doc["tables"] = std::move(list);
    std::printf("%s\n", doc.dump(2).c_str());
    return kExitOk;
  }
  // Puts a blank line between tables but none before the first or after the last.
  bool first = true;
  for (const FieldTable& t : tables) {
    if (!first) std::printf("\n");
    first = false;
    std::printf("type %u: %zu rows, %llu bytes\n", t.type, t.rows.size(),
                static_cast<unsigned long long>(t.structure_size()));
    std::printf("%8s %4s  %s\n", "OFFSET", "SIZE", "NAME");
    for (const FieldRow& r : t.rows)
      std::printf("%8llu %4llu  %s\n", static_cast<unsigned long long>(r.offset),
                  static_cast<unsigned long long>(r.size), r.name.c_str());
  }
  return kExitOk;
}

struct GetOptions {
  ImageOptions image;
  std::string field;
  unsigned type = 0;
  std::string var;
  std::string guid;
  bool json = false;
};

// The variables whose layout a table describes, where it is fixed.
struct SetupVariable {
  unsigned type;
  const char* name;
  const char* guid;
};
// Only these types have a default variable. For another type RunSetupGet demands --var and --guid,
// and the pair given there also overrides an entry here.
constexpr SetupVariable kSetupVariables[] = {
    {setup_map::SETUP_MAP_SETUP, "Setup", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {setup_map::SETUP_MAP_SA_SETUP, "SaSetup", "72C5E28C-7783-43A1-8767-FAD73FCCAFA4"},
};

int RunSetupGet(const GetOptions& options) {
  // Arguments first: a typo should not wait for an image.
  if (options.var.empty() != options.guid.empty())
    throw ToolError("--var and --guid go together", kExitUnusable);
  // The results of this call and the next are dropped: they are made here so that a bad value
  // throws before the driver is booted and the image opened.
  StoreFlags(options.image);
  ParseAreaSize(options.image.area_size);

  // The table decides what can be asked: an unknown type or field is an
  // error before any variable is looked for.
  FieldTable table = std::move(ReadTablesFromDriver({options.type}).front());
  // Points into table.rows, so the table must not change while field is in use. There is no break,
  // so of two rows with the same name the later one would be taken.
  const FieldRow* field = nullptr;
  for (const FieldRow& r : table.rows)
    if (r.name == options.field) field = &r;
  if (field == nullptr)
    throw ToolError("no field '" + options.field + "' in the setup field table of type " +
                        std::to_string(options.type),
                    kExitRefused);

  std::string var_name = options.var;
  std::string guid_text = options.guid;
  if (var_name.empty()) {
    // Reached only without --var. Name and GUID are set together, so they stay a matching pair.
    for (const SetupVariable& v : kSetupVariables) {
      if (v.type == options.type) {
        var_name = v.name;
        guid_text = v.guid;
      }
    }
    if (var_name.empty())
      throw ToolError("type " + std::to_string(options.type) +
                          " has no fixed variable: name it with --var NAME --guid GUID",
                      kExitUnusable);
  }
  std::u16string name = Ucs2FromUtf8(var_name);
  uefi::Guid guid = ParseGuidText(guid_text);
  if (name.empty()) throw ToolError("empty variable name", kExitUnusable);

  std::unique_ptr<OfflineStore> offline = OpenImage(options.image);
  offline->BuildChain(StoreFlags(options.image), /*strict=*/true);
  VariableRecord v = ReadVariable(*offline, name, guid);
  std::string variable = var_name + " " + GuidText(guid);
  if (v.status != uefi::EFI_SUCCESS) {
    // A missing variable gets its own wording; other failures are reported as unreadable. Both end
    // in the refused exit code.
    std::string what = v.status == uefi::EFI_NOT_FOUND ? "not found" : "cannot be read";
    throw ToolError("variable " + variable + " " + what + " (" + StatusText(v.status) + ")",
                    kExitRefused);
  }
  // The table describes the whole structure; data that does not hold all
  // of it is not that structure, whichever field is asked for.
  if (v.data.size() < table.structure_size() || field->offset + field->size > v.data.size())
    throw ToolError("variable " + variable + " holds " + std::to_string(v.data.size()) +
                        " bytes, fewer than the " + std::to_string(table.structure_size()) +
                        " bytes of the type " + std::to_string(options.type) + " structure",
                    kExitUnusable);

  // The bytes are little-endian: byte i is shifted left by 8 * i bits. The two bytes 34 12 give
  // 0x34 + 0x1200 = 0x1234.
  uint64_t value = 0;
  for (uint64_t i = 0; i < field->size; ++i)
    value |= static_cast<uint64_t>(v.data[field->offset + i]) << (8 * i);

  if (options.json) {
    // A JSON number past 2^53 loses bits in most readers; the hex string
    // is exact for every size.
    char hex[24];
    // The width is two digits per byte, so the text shows the field's size as well: the value 5 in
    // a two-byte field prints as 0x0005.
    std::snprintf(hex, sizeof(hex), "0x%0*llx", static_cast<int>(field->size * 2),
                  static_cast<unsigned long long>(value));
    nlohmann::ordered_json doc = {{"field", field->name}, {"offset", field->offset}, {"size", field->size},
                                  {"value", value},       {"value_hex", hex}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    std::printf("%s offset %llu size %llu value %llu (0x%0*llx)\n", field->name.c_str(),
                static_cast<unsigned long long>(field->offset),
                static_cast<unsigned long long>(field->size),
                static_cast<unsigned long long>(value), static_cast<int>(field->size * 2),
                static_cast<unsigned long long>(value));
  }
  return kExitOk;
}

Registrar reg_map("70-setup-map", [](CLI::App& app) {
  auto options = std::make_shared<MapOptions>();
  CLI::App* cmd = app.add_subcommand(
      "setup-map", "print the setup field tables that setup_map_smm publishes");
  cmd->add_option("--type", options->type,
                  "only this table: 0 Setup, 1 CPU, 2 ME, 3 SaSetup, 4 PCH (default: all five)")
      ->check(CLI::Range(0, 255));
  cmd->add_flag("--json", options->json, "print JSON");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunSetupMap(*options); })); });
});

Registrar reg_setup("71-setup", [](CLI::App& app) {
  CLI::App* setup = app.add_subcommand("setup", "work with setup options by name");
  // Exactly one subcommand must follow, so a bare "setup" is a usage error. The group is shared:
  // another command file adds its own subcommand to it.
  setup->require_subcommand(1);
  auto options = std::make_shared<GetOptions>();
  CLI::App* get = setup->add_subcommand("get", "print one field of a setup variable");
  AddImageOptions(get, &options->image);
  AddAreaSizeOption(get, &options->image);
  get->add_option("FIELD", options->field, "field name as the field table gives it, e.g. FastBoot")
      ->required();
  get->add_option("--type", options->type,
                  "field table: 0 Setup (default), 1 CPU, 2 ME, 3 SaSetup, 4 PCH")
      ->check(CLI::Range(0, 255));
  get->add_option("--var", options->var, "variable to read (default for types 0 and 3: Setup / SaSetup)");
  get->add_option("--guid", options->guid, "vendor GUID of --var");
  get->add_flag("--json", options->json, "print JSON");
  get->callback([options]() { SetExitCode(RunCommand([&] { return RunSetupGet(*options); })); });
});

}  // namespace
}  // namespace nvramctl
