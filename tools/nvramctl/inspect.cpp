/*
 * Turns an opened store image into variable records and formats those records as JSON, attribute
 * names and hex. The option functions bind the command line and check its text, and OpenImage
 * builds an OfflineStore from the result. Reading then goes through the nvram services, which take
 * no store argument and use process-wide state such as nvram::gStore, so the store chain has to be
 * in place before a variable is read. The OfflineStore passed along supplies the store labels and
 * the image size that bounds the enumeration.
 */
#include "tools/nvramctl/inspect.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include "nvram/services/services.h"
#include "smm_frame/frame.h"
#include "tools/nvramctl/command.h"

namespace nvramctl {

// CLI11 keeps references to these fields and fills them when it parses, so the options object must
// outlive the parse. The numbers stay text here; StoreFlags and ParseAreaSize convert them later.
void AddImageOptions(CLI::App* command, ImageOptions* options) {
  command->add_option("--image", options->image,
                      "store image file: a flash image of one area or two, or a header-less store; "
                      "- reads standard input; at most 64 MiB "
                      "(default: the embedded default image, also written to "
                      "$XDG_CACHE_HOME/nvramctl/default.img or ~/.cache/nvramctl/default.img)");
  command->add_option("--defaults", options->defaults,
                      "defaults stores in the chain: std (default: StdDefaults behind the store), "
                      "mfg (MfgDefaults ahead of it), std-first (StdDefaults ahead), or mfg,std-first");
  command->add_option("--flags", options->flags,
                      "StoreTableFlags for the store chain as a number (0x1 MfgDefaults, 0x4 StdDefaults "
                      "first; 0x2 rebuilds the defaults and 0x8 keeps the store in memory when the driver "
                      "starts, so they count only for commands that start it; other bits are refused); "
                      "combines with --defaults")
      ->default_val("0");
}

uint32_t StoreFlags(const ImageOptions& options) {
  uint32_t flags = ParseFlags(options.flags);
  // OR-ing means --defaults can add bits to --flags but never clear one.
  if (!options.defaults.empty()) flags |= ParseDefaults(options.defaults);
  return flags;
}

void AddAreaSizeOption(CLI::App* command, ImageOptions* options) {
  command->add_option("--area-size", options->area_size,
                      "bytes of one flash area (default: the FvLength of the first valid area header)")
      ->default_val("0");
}

// The StoreFlags result is dropped on purpose: the call is made for the ToolError it throws on bad
// text. The store itself is built from the path and the area size alone.
std::unique_ptr<OfflineStore> OpenImage(const ImageOptions& options) {
  // Arguments first: a typo should not wait for an image.
  StoreFlags(options);
  uint64_t area_size = ParseAreaSize(options.area_size);
  return std::make_unique<OfflineStore>(options.image, area_size);
}

namespace {

// A second lookup, needed because GetVariable does not say which store answered. A name that is
// not found gives "?".
std::string StoreOf(const OfflineStore& offline, const std::u16string& name, const uefi::Guid& guid) {
  nvram::VarStore* store = nullptr;
  uint64_t name_size = 0;
  if (!nvram::FindVariable(name.c_str(), &guid, &name_size, nullptr, nullptr, &store, nullptr, nullptr,
                           nullptr)) {
    return "?";
  }
  return offline.StoreLabel(store);
}

// GetVariableCore's answer for a head already found: its newest instance's
// data and the head's attributes, through the same record functions.
void ReadHead(const OfflineStore& offline, const uint8_t* head, const nvram::VarStore* store, VariableRecord* v) {
  nvram::RecordName stored;
  // The data comes from the newest instance, while the name size and the attributes come from the
  // head.
  uint8_t* newest = nvram::LatestInstance(head, store);
  if (!nvram::RecordNameLocate(head, store, &stored) || newest == nullptr) {
    v->status = uefi::EFI_NOT_FOUND;
    return;
  }
  // The first read passes no buffer and size 0 to learn the length. A record without data succeeds
  // at once and skips the second read.
  uint64_t size = 0;
  v->status = nvram::ReadRecordData(newest, stored.Size, nullptr, &size, nullptr, store);
  if (v->status == uefi::EFI_BUFFER_TOO_SMALL) {
    v->data.resize(size);
    v->status = nvram::ReadRecordData(newest, stored.Size, nullptr, &size, v->data.data(), store);
  }
  v->data.resize(v->status == uefi::EFI_SUCCESS ? size : 0);
  if (v->status != uefi::EFI_SUCCESS) return;
  uefi::Status attributes = nvram::RecordAttributes(head, store, &v->attributes);
  if (uefi::IsError(attributes)) {
    v->status = attributes;
    // Data without its attributes would look like a complete answer, so the record is emptied and
    // carries the error instead.
    v->data.clear();
    return;
  }
  v->store = offline.StoreLabel(store);
}

}  // namespace

VariableRecord ReadVariable(const OfflineStore& offline, const std::u16string& name,
                            const uefi::Guid& guid) {
  VariableRecord v;
  v.name = name;
  v.guid = guid;
  uint64_t size = 0;
  v.status = nvram::GetVariable(name.c_str(), &guid, &v.attributes, &size, nullptr);
  if (v.status == uefi::EFI_BUFFER_TOO_SMALL) {
    v.data.resize(size);
    v.status = nvram::GetVariable(name.c_str(), &guid, &v.attributes, &size, v.data.data());
    // A failed second read leaves no zero-filled bytes behind that could pass for data.
    v.data.resize(v.status == uefi::EFI_SUCCESS ? size : 0);
  }
  if (v.status == uefi::EFI_SUCCESS) v.store = StoreOf(offline, name, guid);
  return v;
}

std::vector<VariableRecord> EnumerateVariables(const OfflineStore& offline) {
  std::vector<VariableRecord> out;
  // A zeroed buffer is an empty name, which asks GetNextVariableName for the first variable.
  // Afterwards buffer and guid hold the previous answer and must reach the next step unchanged.
  std::vector<char16_t> buffer(64, 0);
  uefi::Guid guid{};
  // A name looked up again for each step would make the listing quadratic
  // in the variable count: every lookup walks the store. The step's own
  // hints name the head it returned (the store it ended in, that store's
  // Cursor), and that head is the one GetVariable finds the first time a
  // name comes up: the enumeration walks each store in order and hides what
  // an earlier store holds. A name seen before (two heads in one store, or a
  // volatile copy of a non-volatile variable) is asked of GetVariable.
  std::set<std::pair<std::u16string, std::string>> seen;
  // Every step returns a different head, so the walk cannot take more steps
  // than the images hold records; stop a damaged one well before that.
  const uint64_t limit = offline.bytes().size() / nvram::kMinRecordSize + 64;
  for (uint64_t steps = 0;; ++steps) {
    if (steps > limit) {
      throw ToolError("enumeration does not end: the store chain is corrupt (EFI_VOLUME_CORRUPTED)",
                      kExitUnusable);
    }
    // The call overwrites size, so it is set back to the full capacity in bytes on every pass.
    uint64_t size = buffer.size() * sizeof(char16_t);
    uefi::Status status = nvram::GetNextVariableName(&size, buffer.data(), &guid);
    if (status == uefi::EFI_BUFFER_TOO_SMALL) {
      // Resizing keeps the current name, so the retry continues from the same place. The size is
      // in bytes: 200 gives 101 characters, one to spare. A retry also counts as a step towards
      // the limit.
      buffer.resize(size / sizeof(char16_t) + 1, 0);
      continue;
    }
    if (status == uefi::EFI_NOT_FOUND) break;
    if (status != uefi::EFI_SUCCESS) {
      throw ToolError("GetNextVariableName failed (" + StatusText(status) + ")", kExitUnusable);
    }
    std::u16string name(buffer.data());
    const nvram::StoreTable& table = nvram::gStore.Table;
    const nvram::VarStore* store =
        table.EnumStoreIndex < table.StoreCount ? &table.Stores[table.EnumStoreIndex] : nullptr;
    // The insertion comes first so that a name is remembered even when the hint is missing;
    // otherwise its second occurrence would take the direct path.
    if (!seen.emplace(name, GuidText(guid)).second || store == nullptr || store->Cursor == nullptr) {
      out.push_back(ReadVariable(offline, name, guid));
      continue;
    }
    VariableRecord v;
    v.name = name;
    v.guid = guid;
    ReadHead(offline, store->Cursor, store, &v);
    out.push_back(std::move(v));
  }
  return out;
}

// The ordered type keeps the keys in this sequence. The status is not written, so a failed read
// shows only as empty data.
nlohmann::ordered_json VariableJson(const VariableRecord& v) {
  return {{"name", Utf8FromUcs2(v.name)}, {"name_hex", NameHex(v.name)}, {"guid", GuidText(v.guid)},
          {"attributes", v.attributes},   {"size", v.data.size()},          {"data", HexString(v.data)},
          {"store", v.store}};
}

// For example, 0x7 gives "NV|BS|RT" and 0 gives "-". Bits outside the table add nothing to the
// text.
std::string AttributeNames(uint32_t attributes) {
  static const struct {
    uint32_t bit;
    const char* name;
  } kNames[] = {{uefi::EFI_VARIABLE_NON_VOLATILE, "NV"},
                {uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                {uefi::EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                {uefi::EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR"},
                {uefi::EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW"},
                {uefi::EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT"},
                {uefi::EFI_VARIABLE_APPEND_WRITE, "AP"}};
  std::string out;
  for (const auto& n : kNames) {
    if (attributes & n.bit) {
      if (!out.empty()) out += '|';
      out += n.name;
    }
  }
  return out.empty() ? "-" : out;
}

std::string HexString(const std::vector<uint8_t>& data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    // High digit first, so 0xA5 becomes "a5", a form ParseHexData reads back.
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string HexDump(const uint8_t* data, size_t size) {
  std::string out;
  char line[128];
  for (size_t off = 0; off < size; off += 16) {
    int n = std::snprintf(line, sizeof(line), "%08zx ", off);
    std::string hex(line, n);
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (off + i < size) {
        uint8_t b = data[off + i];
        std::snprintf(line, sizeof(line), " %02x", b);
        hex += line;
        // Only printable ASCII is shown as it is; control bytes and bytes from 0x7F up would upset
        // the column or the terminal.
        ascii.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
      } else {
        // Three blanks, as wide as one printed byte, keep the text column aligned on a short last
        // row: 17 bytes leave 15 such gaps in the second row.
        hex += "   ";
      }
      if (i == 7) hex += ' ';
    }
    out += hex + "  |" + ascii + "|\n";
  }
  return out;
}

namespace {

uefi::Status EFIAPI HostPool(uefi::MemoryType, uint64_t size, void** buffer) {
  *buffer = std::malloc(size);
  return *buffer != nullptr ? uefi::EFI_SUCCESS : uefi::EFI_OUT_OF_RESOURCES;
}

}  // namespace

void EnsureBlockPool() {
  // Static because gFrame keeps the pointer after this function returns. Only the pool allocator
  // is filled in; the other services stay null and must not be called through this table.
  static uefi::SmmSystemTable2 smst{};
  // An existing pool is kept, which makes repeated calls harmless and leaves the pool of a booted
  // driver alone.
  if (nvram::frame::gFrame.Pool != nullptr) return;
  if (nvram::frame::gFrame.Smst == nullptr) {
    smst.SmmAllocatePool = &HostPool;
    nvram::frame::gFrame.Smst = &smst;
  }
  nvram::frame::CreateBlockPool();
}

}  // namespace nvramctl
