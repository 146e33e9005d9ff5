#include "tools/nvramctl/inspect.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>

#include "nvram/services/services.h"
#include "smm_frame/frame.h"
#include "tools/nvramctl/command.h"

namespace nvramctl {

void AddImageOptions(CLI::App* command, ImageOptions* options) {
  command->add_option("--image", options->image,
                      "store image file: a flash image of one area or two, or a header-less store "
                      "(default: the embedded default image, also written to "
                      "$XDG_CACHE_HOME/nvramctl/default.img or ~/.cache/nvramctl/default.img)");
  command->add_option("--flags", options->flags,
                      "StoreTableFlags for the store chain (0x1 MfgDefaults, 0x4 StdDefaults first)")
      ->default_val("0");
}

void AddAreaSizeOption(CLI::App* command, ImageOptions* options) {
  command->add_option("--area-size", options->area_size,
                      "bytes of one flash area (default: the FvLength of the first valid area header)")
      ->default_val("0");
}

std::unique_ptr<OfflineStore> OpenImage(const ImageOptions& options) {
  // Arguments first: a typo should not wait for an image.
  ParseFlags(options.flags);
  uint64_t area_size = ParseAreaSize(options.area_size);
  return std::make_unique<OfflineStore>(options.image, area_size);
}

namespace {

std::string StoreOf(const OfflineStore& offline, const std::u16string& name, const uefi::Guid& guid) {
  nvram::VarStore* store = nullptr;
  uint64_t name_size = 0;
  if (!nvram::FindVariable(name.c_str(), &guid, &name_size, nullptr, nullptr, &store, nullptr, nullptr,
                           nullptr)) {
    return "?";
  }
  return offline.StoreLabel(store);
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
    v.data.resize(v.status == uefi::EFI_SUCCESS ? size : 0);
  }
  if (v.status == uefi::EFI_SUCCESS) v.store = StoreOf(offline, name, guid);
  return v;
}

std::vector<VariableRecord> EnumerateVariables(const OfflineStore& offline) {
  std::vector<VariableRecord> out;
  std::vector<char16_t> buffer(64, 0);
  uefi::Guid guid{};
  // Every step returns a different head, so the walk cannot take more steps
  // than the images hold records; stop a damaged one well before that.
  const uint64_t limit = offline.bytes().size() / nvram::kMinRecordSize + 64;
  for (uint64_t steps = 0;; ++steps) {
    if (steps > limit) {
      throw ToolError("enumeration does not end: the store chain is corrupt (EFI_VOLUME_CORRUPTED)",
                      kExitUnusable);
    }
    uint64_t size = buffer.size() * sizeof(char16_t);
    uefi::Status status = nvram::GetNextVariableName(&size, buffer.data(), &guid);
    if (status == uefi::EFI_BUFFER_TOO_SMALL) {
      buffer.resize(size / sizeof(char16_t) + 1, 0);
      continue;
    }
    if (status == uefi::EFI_NOT_FOUND) break;
    if (status != uefi::EFI_SUCCESS) {
      throw ToolError("GetNextVariableName failed (" + StatusText(status) + ")", kExitUnusable);
    }
    std::u16string name(buffer.data());
    out.push_back(ReadVariable(offline, name, guid));
  }
  return out;
}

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
        ascii.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
      } else {
        hex += "   ";
      }
      if (i == 7) hex += ' ';
    }
    out += hex + "  |" + ascii + "|\n";
  }
  return out;
}

std::vector<uint8_t> ReadInputFile(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  // A directory opens fine but throws on the first read.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      *error = "cannot read " + path;
      return {};
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    *error = "cannot read " + path;
    return {};
  }
  if (bytes.empty()) *error = path + " is empty";
  return bytes;
}

namespace {

uefi::Status EFIAPI HostPool(uefi::MemoryType, uint64_t size, void** buffer) {
  *buffer = std::malloc(size);
  return *buffer != nullptr ? uefi::EFI_SUCCESS : uefi::EFI_OUT_OF_RESOURCES;
}

}  // namespace

void EnsureBlockPool() {
  static uefi::SmmSystemTable2 smst{};
  if (nvram::frame::gFrame.block_pool != nullptr) return;
  if (nvram::frame::gFrame.smst == nullptr) {
    smst.SmmAllocatePool = &HostPool;
    nvram::frame::gFrame.smst = &smst;
  }
  nvram::frame::CreateBlockPool();
}

}  // namespace nvramctl
