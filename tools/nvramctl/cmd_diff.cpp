// nvramctl diff: the variables two images differ in: added, removed, and
// changed in value, attributes or the store that supplies them. Values are
// compared byte by byte; setup variables also field by field through the
// field map setup_map_smm publishes.
#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"
#include "tools/nvramctl/interchange.h"
#include "tools/nvramctl/setup_fields.h"

namespace nvramctl {
namespace {

// Reads the two images one after the other into ordered maps, then walks the maps to sort
// variables into removed, added and changed. The text report and the JSON arrays are built side by
// side, and one of them is printed at the end. The options bound at the bottom of the file are
// shared by both reads, so the two chains are built on the same terms and only the path differs.
struct DiffOptions {
  ImageOptions shared;  // --defaults, --flags, --area-size for both
  std::string a, b;
  bool json = false;
};

using Key = std::pair<std::u16string, std::string>;  // name, GUID text

// The variables of one image, by name and GUID; the image is closed again
// before the next one opens (the firmware's store state is one per process).
std::map<Key, VariableRecord> ReadImage(const DiffOptions& options, const std::string& path) {
  // Work on a copy: the caller's options stay as parsed, so the second read starts from the same
  // settings as the first.
  ImageOptions image = options.shared;
  image.image = path;
  std::unique_ptr<OfflineStore> offline = OpenImage(image);
  // RunDiff prints nothing until both images are read, so an exception from here leaves no partial
  // report on stdout.
  offline->BuildChain(StoreFlags(image), /*strict=*/true);
  std::map<Key, VariableRecord> out;
  for (auto& v : EnumerateVariables(*offline)) {
    // The key is built before v is moved from on the next line; taking the name afterwards would
    // read a moved-from string.
    Key key{v.name, GuidText(v.guid)};
    // emplace keeps the record already stored under a key, so if the same name and GUID come up
    // twice, the first one enumerated is the one compared.
    out.emplace(std::move(key), std::move(v));
  }
  return out;
}

struct ByteRange {
  size_t offset;
  std::vector<uint8_t> a, b;  // the bytes on each side (one side may be empty past its end)
};

// Collects maximal runs of differing bytes over the common length, then the longer side's tail as
// one more range. For a = 01 02 03 04 and b = 01 FF FE 04 05 the result is offset 1 (02 03 against
// FF FE) and offset 4 (nothing against 05). Equal inputs give an empty list.
std::vector<ByteRange> ChangedBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<ByteRange> out;
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common;) {
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < common && a[j] != b[j]) ++j;
    out.push_back({i, {a.begin() + i, a.begin() + j}, {b.begin() + i, b.begin() + j}});
    i = j;
  }
  // The tail is kept apart even when the last run reaches the common end: 01 02 against 01 03 04
  // gives one range at 1 and another at 2.
  if (a.size() != b.size()) {
    out.push_back({common, {a.begin() + common, a.end()}, {b.begin() + common, b.end()}});
  }
  return out;
}

struct FieldChange {
  // Points into a table held by SetupFields::tables_, so a change must not outlive the SetupFields
  // object that returned it.
  const FieldRow* row;
  std::vector<uint8_t> a, b;
};

// Field-level changes of a setup variable, or nothing when the variable is
// not one the field map describes (or one side does not hold the whole
// structure).
class SetupFields {
 public:
  // Only a's name and GUID are matched, so the caller must pass two records of the same variable.
  // No value means no field comparison was possible; an empty list means it was made and no mapped
  // field differs.
  std::optional<std::vector<FieldChange>> Changes(const VariableRecord& a, const VariableRecord& b) {
    const SetupVariable* which = nullptr;
    for (const SetupVariable& s : kSetupVariables) {
      if (Ucs2FromUtf8(s.name) == a.name && ParseGuidText(s.guid) == a.guid) which = &s;
    }
    if (which == nullptr) return std::nullopt;
    auto it = tables_.find(which->type);
    if (it == tables_.end()) {
      // A table is read at the first variable of its type and kept. Inserting into a std::map
      // leaves existing nodes in place, so row pointers handed out earlier stay valid.
      it = tables_.emplace(which->type, std::move(ReadTablesFromDriver({which->type}).front())).first;
    }
    const FieldTable& table = it->second;
    // Keeps the slices below inside both buffers, provided each row lies within structure_size;
    // the rows themselves are not checked here. Bytes beyond the structure show up in the byte
    // ranges alone.
    if (a.data.size() < table.structure_size() || b.data.size() < table.structure_size()) return std::nullopt;
    std::vector<FieldChange> out;
    for (const FieldRow& r : table.rows) {
      auto from = [&](const std::vector<uint8_t>& d) {
        return std::vector<uint8_t>(d.begin() + r.offset, d.begin() + r.offset + r.size);
      };
      FieldChange c{&r, from(a.data), from(b.data)};
      if (c.a != c.b) out.push_back(std::move(c));
    }
    return out;
  }

 private:
  std::map<unsigned, FieldTable> tables_;
};

// A field's value as a little-endian number in hex (as setup get shows it)
// when it fits 64 bits, else its bytes.
std::string FieldValue(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > 8) return HexString(bytes);
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  char buf[24];
  // Two digits per byte, so the leading zeros show the field's width: 34 12 prints as 0x1234, and
  // 05 00 as 0x0005.
  std::snprintf(buf, sizeof(buf), "0x%0*llx", static_cast<int>(bytes.size() * 2), static_cast<unsigned long long>(v));
  return buf;
}

// JSON entry for a variable that one image lacks. The status key appears only when the read did
// not succeed, so a reader can take its absence as success.
nlohmann::ordered_json Brief(const VariableRecord& v) {
  nlohmann::ordered_json j = {{"name", Utf8FromUcs2(v.name)}, {"name_hex", NameHex(v.name)},
                              {"guid", GuidText(v.guid)},     {"attributes", v.attributes},
                              {"size", v.data.size()},        {"store", v.store}};
  if (v.status != uefi::EFI_SUCCESS) j["status"] = StatusText(v.status);
  return j;
}

// Shortens values for the text report; the JSON carries the full bytes. A 40-byte value shows its
// first 32 bytes followed by "... (40 bytes)", and the empty side of a tail range shows "(none)".
std::string Short(const std::vector<uint8_t>& bytes) {
  constexpr size_t kShown = 32;
  if (bytes.empty()) return "(none)";
  std::string hex = HexString({bytes.begin(), bytes.begin() + std::min(bytes.size(), kShown)});
  if (bytes.size() > kShown) hex += "... (" + std::to_string(bytes.size()) + " bytes)";
  return hex;
}

int RunDiff(const DiffOptions& options) {
  // The results of these two calls are dropped: whatever they throw over the option values comes
  // before either image is opened.
  StoreFlags(options.shared);
  ParseAreaSize(options.shared.area_size);
  std::map<Key, VariableRecord> a = ReadImage(options, options.a);
  std::map<Key, VariableRecord> b = ReadImage(options, options.b);
  // Lives until the end of the function, so the row pointers in its results hold and each field
  // table is read once for the whole run.
  SetupFields setup;

  nlohmann::ordered_json added = nlohmann::ordered_json::array();
  nlohmann::ordered_json removed = nlohmann::ordered_json::array();
  nlohmann::ordered_json changed = nlohmann::ordered_json::array();
  std::string text;
  auto who = [](const VariableRecord& v) { return DisplayName(v.name) + " " + GuidText(v.guid); };

  // Three passes fix the report's order: removed, added, then changed, each sorted by name and
  // then GUID text as the maps are.
  for (const auto& [key, va] : a) {
    if (b.count(key) == 0) {
      removed.push_back(Brief(va));
      text += "- " + who(va) + "  (" + AttributeNames(va.attributes) + ", " + std::to_string(va.data.size()) +
              " bytes, " + va.store + ")\n";
    }
  }
  for (const auto& [key, vb] : b) {
    if (a.count(key) == 0) {
      added.push_back(Brief(vb));
      text += "+ " + who(vb) + "  (" + AttributeNames(vb.attributes) + ", " + std::to_string(vb.data.size()) +
              " bytes, " + vb.store + ")\n";
    }
  }
  for (const auto& [key, va] : a) {
    auto it = b.find(key);
    if (it == b.end()) continue;
    const VariableRecord& vb = it->second;
    // The read status counts too: two records with the same data are still reported when one read
    // ended with a different status.
    if (va.attributes == vb.attributes && va.data == vb.data && va.store == vb.store && va.status == vb.status)
      continue;
    nlohmann::ordered_json j = {{"name", Utf8FromUcs2(va.name)}, {"name_hex", NameHex(va.name)},
                                {"guid", GuidText(va.guid)}};
    text += "~ " + who(va) + "\n";
    if (va.status != vb.status) {
      j["status"] = {{"a", StatusText(va.status)}, {"b", StatusText(vb.status)}};
      text += "    read: " + StatusText(va.status) + " -> " + StatusText(vb.status) + "\n";
    }
    if (va.attributes != vb.attributes) {
      j["attributes"] = {{"a", va.attributes}, {"b", vb.attributes}};
      text += "    attributes: " + AttributeNames(va.attributes) + " -> " + AttributeNames(vb.attributes) + "\n";
    }
    if (va.store != vb.store) {
      j["store"] = {{"a", va.store}, {"b", vb.store}};
      text += "    store: " + va.store + " -> " + vb.store + "\n";
    }
    if (va.data != vb.data) {
      nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
      if (va.data.size() != vb.data.size()) {
        j["size"] = {{"a", va.data.size()}, {"b", vb.data.size()}};
        text += "    size: " + std::to_string(va.data.size()) + " -> " + std::to_string(vb.data.size()) + "\n";
      }
      for (const ByteRange& r : ChangedBytes(va.data, vb.data)) {
        bytes.push_back({{"offset", r.offset}, {"a", HexString(r.a)}, {"b", HexString(r.b)}});
        char at[32];
        std::snprintf(at, sizeof(at), "    @%04zx: ", r.offset);
        text += at + Short(r.a) + " -> " + Short(r.b) + "\n";
      }
      j["bytes"] = std::move(bytes);
      // Without a value the "fields" key is left out. An empty "fields" array therefore tells the
      // reader that the variable is mapped but the differing bytes lie outside its fields.
      if (auto fields = setup.Changes(va, vb)) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const FieldChange& c : *fields) {
          list.push_back({{"field", c.row->name},
                          {"offset", c.row->offset},
                          {"size", c.row->size},
                          {"a", FieldValue(c.a)},
                          {"b", FieldValue(c.b)}});
          text += "    field " + c.row->name + ": " + FieldValue(c.a) + " -> " + FieldValue(c.b) + "\n";
        }
        j["fields"] = std::move(list);
      }
    }
    changed.push_back(std::move(j));
  }

  // Must be settled before the arrays are moved into the document below, after which they can no
  // longer be asked whether they are empty.
  const bool equal = added.empty() && removed.empty() && changed.empty();
  if (options.json) {
    nlohmann::ordered_json doc = {{"equal", equal},
                                  {"added", std::move(added)},
                                  {"removed", std::move(removed)},
                                  {"changed", std::move(changed)}};
    std::printf("%s\n", doc.dump(2).c_str());
  } else if (equal) {
    // One count serves for both images: with nothing added or removed, the two maps hold the same
    // keys.
    std::printf("no differences (%zu variables)\n", a.size());
  } else {
    std::fputs(text.c_str(), stdout);
  }
  return equal ? kExitOk : kExitRefused;
}

Registrar reg("32-diff", [](CLI::App& app) {
  // Shared ownership, because this function returns before the command line is parsed; the
  // callback's copy keeps the bound fields alive until then.
  auto options = std::make_shared<DiffOptions>();
  CLI::App* cmd = app.add_subcommand("diff", "show the variables two images differ in");
  cmd->add_option("A", options->a, "first image (as --image of list)")->required();
  cmd->add_option("B", options->b, "second image")->required();
  cmd->add_option("--defaults", options->shared.defaults, "defaults stores in both chains (as for list)");
  cmd->add_option("--flags", options->shared.flags, "StoreTableFlags for both chains (as for list)")
      ->default_val("0");
  AddAreaSizeOption(cmd, &options->shared);
  cmd->add_flag("--json", options->json,
                "print JSON: equal, added and removed (name, name_hex, guid, attributes, size, store), "
                "changed (name, name_hex, guid and the parts that differ: attributes, store, size {a, b}, "
                "bytes [{offset, a, b}], fields [{field, offset, size, a, b}] for setup variables)");
  cmd->footer("Exit status: 0 the images hold the same variables, 1 they differ, 2 an image cannot be read.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunDiff(*options); })); });
});

}  // namespace
}  // namespace nvramctl
