// nvramctl dump: every record as it lies in the store, valid or not, with
// its chain links, and the GUID table. The firmware's record functions
// decide what is valid; this file only walks positions and prints.
#include <cstdio>
#include <memory>
#include <string>

#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"

namespace nvramctl {
namespace {

using nvram::VarStore;

struct DumpOptions {
  ImageOptions image;
};

std::string Hex(uint64_t v, int width = 6) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

std::string FlagNames(uint8_t flags) {
  static const struct {
    uint8_t bit;
    const char* name;
  } kNames[] = {{nvram::RECORD_VALID, "VALID"},          {nvram::RECORD_RUNTIME, "RUNTIME"},
                {nvram::RECORD_ASCII_NAME, "ASCII_NAME"}, {nvram::RECORD_INLINE_GUID, "INLINE_GUID"},
                {nvram::RECORD_DATA_ONLY, "DATA_ONLY"},   {nvram::RECORD_EXT_HEADER, "EXT_HEADER"},
                {nvram::RECORD_HW_ERROR, "HW_ERROR"},     {nvram::RECORD_AUTHENTICATED, "AUTHENTICATED"}};
  std::string out;
  for (const auto& n : kNames) {
    if (flags & n.bit) {
      if (!out.empty()) out += '|';
      out += n.name;
    }
  }
  return out;
}

// Why a record with a plausible size is not valid, for the reader.
std::string InvalidReason(const uint8_t* r, uint32_t size) {
  uint32_t signature = nvram::RecordSignature(r);
  if (signature == nvram::kErasedSignature) return "torn: never committed";
  if (signature != nvram::kNvarSignature) return "bad signature";
  uint8_t flags = nvram::RecordFlags(r);
  if (flags == 0xFF) return "erased flags";
  uint32_t next = nvram::RecordNext(r);
  if (next != nvram::kNoNext && next < size) return "bad chain link";
  if ((flags & nvram::RECORD_EXT_HEADER) && (flags & nvram::RECORD_VALID)) {
    uint32_t ext = nvram::RecordExtSize(r);
    if (ext != 0 && (r[size - ext] & nvram::EXT_CHECKSUM) && nvram::RecordChecksum(r, size) != 0) {
      return "bad checksum";
    }
  }
  return "invalid (link or size past the end)";
}

// Positions are printed as offsets in the file: an image byte's offset in
// the store image plus where that image lies in the file.
struct Origin {
  const uint8_t* image;
  uint64_t file_offset;
  uint64_t operator()(const void* p) const {
    return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - image) + file_offset;
  }
};

void DumpRecord(const uint8_t* r, const VarStore& s, const Origin& file) {
  uint32_t size = nvram::RecordSize(r);
  uint8_t flags = nvram::RecordFlags(r);
  bool update = (flags & nvram::RECORD_DATA_ONLY) != 0;
  std::string line = Hex(file(r)) + "  size " + std::to_string(size) + "  flags " + Hex(flags, 2) +
                     " [" + FlagNames(flags) + "]  " + (update ? "update" : "head");
  line += (flags & nvram::RECORD_VALID) ? "" : "  DELETED";
  uint32_t next = nvram::RecordNext(r);
  if (next != nvram::kNoNext) {
    line += "  next +" + Hex(next, 1) + " -> " + Hex(file(r) + next);
  }
  uint64_t data_offset = nvram::kHeaderSize;
  if (!update) {
    nvram::RecordName name;
    if (nvram::RecordNameLocate(r, &s, &name)) {
      std::u16string text;
      if (name.Ascii) {
        for (uint64_t i = 0; i + 1 < name.Size; ++i) text.push_back(name.Bytes[i]);
      } else {
        for (uint64_t i = 0; i + 1 < name.Size; i += 2) {
          char16_t c = static_cast<char16_t>(name.Bytes[i] | (name.Bytes[i + 1] << 8));
          if (c == 0) break;
          text.push_back(c);
        }
      }
      line += "  name \"" + Utf8FromUcs2(text) + "\"";
      data_offset = ((flags & nvram::RECORD_INLINE_GUID) ? nvram::kNameOffsetInline
                                                         : nvram::kNameOffsetIndexed) +
                    name.Size;
    } else {
      line += "  name unreadable";
      data_offset = 0;
    }
    const uefi::Guid* guid = nvram::RecordGuid(r, &s);
    std::string where = (flags & nvram::RECORD_INLINE_GUID)
                            ? "inline"
                            : "table[" + std::to_string(r[nvram::kGuidFieldOffset]) + "]";
    // Store bytes need not be aligned for a Guid: copy the 16 bytes out.
    line += "  guid " + (guid != nullptr ? GuidText(uefi::ReadGuid(guid)) : std::string("unreadable")) + " (" +
            where + ")";
    const uint8_t* newest = nvram::LatestInstance(r, &s);
    if (newest != nullptr && newest != r) line += "  newest " + Hex(file(newest));
  }
  uint32_t ext = (flags & nvram::RECORD_EXT_HEADER) ? nvram::RecordExtSize(r) : 0;
  if (data_offset != 0 && data_offset + ext <= size) {
    line += "  data " + std::to_string(size - ext - data_offset);
  }
  if (ext != 0) line += "  ext " + std::to_string(ext);
  std::printf("  %s\n", line.c_str());
}

void DumpStore(const VarStore& s, const std::string& title, const Origin& file) {
  std::printf("%s: offset %s, %llu bytes, records from %s, free from %s, %d GUID entries\n",
              title.c_str(), Hex(file(s.Base)).c_str(), static_cast<unsigned long long>(s.Size),
              Hex(file(s.Base + s.HeaderLength)).c_str(), Hex(file(s.Free)).c_str(),
              static_cast<int>(s.GuidCount));
  const uint8_t* p = s.Base + s.HeaderLength;
  while (p < s.Free && nvram::HeaderFits(p, &s)) {
    uint32_t size = nvram::RecordSize(p);
    if (nvram::IsValidRecord(p, &s)) {
      DumpRecord(p, s, file);
      p += size;
      continue;
    }
    if (size >= nvram::kMinRecordSize && size <= nvram::kMaxRecordSize &&
        size <= static_cast<uint64_t>(s.Free - p)) {
      std::printf("  %s  size %u  %s\n", Hex(file(p)).c_str(), size, InvalidReason(p, size).c_str());
      p += size;
      continue;
    }
    std::printf("  %s  walk ends: neither a record nor a skippable one (size field %u)\n",
                Hex(file(p)).c_str(), size);
    break;
  }
  for (int32_t i = 0; i < s.GuidCount; ++i) {
    const uefi::Guid* g = nvram::GuidTableEntry(&s, static_cast<uint32_t>(i));
    if (g == nullptr) break;
    std::printf("  guid[%d] at %s  %s\n", i, Hex(file(g)).c_str(),
                GuidText(uefi::ReadGuid(g)).c_str());
  }
}

int RunDump(const DumpOptions& options) {
  std::unique_ptr<OfflineStore> offline = OpenImage(options.image);
  offline->BuildChain(ParseFlags(options.image.flags), /*strict=*/false);
  const std::string& path = offline->source().path;
  const std::string where = !offline->source().embedded ? path
                            : path.empty()               ? "embedded default (not written to disk)"
                                                         : "embedded default (" + path + ")";
  std::printf("image %s: %zu bytes, ", where.c_str(), offline->file_bytes().size());
  Origin file{offline->bytes().data(), 0};
  int exit_code = kExitOk;
  if (offline->flash_area()) {
    const auto& areas = offline->areas();
    std::printf("flash image, %zu area%s of %llu bytes\n", areas.size(), areas.size() == 1 ? "" : "s",
                static_cast<unsigned long long>(offline->area_size()));
    for (size_t i = 0; i < areas.size(); ++i) {
      std::printf("area %zu at %s: state 0x%02x (%s)\n", i, Hex(areas[i].file_offset).c_str(), areas[i].state,
                  AreaStateName(areas[i].state).c_str());
    }
    file.file_offset = areas[offline->chosen_area()].file_offset;
    if (uefi::IsError(offline->load_status())) {
      std::printf("chosen: none: %s; Load (keep as is) gives %s; area %zu shown as it lies\n",
                  offline->ChoiceReason().c_str(), StatusText(offline->load_status()).c_str(),
                  offline->chosen_area());
      exit_code = kExitRefused;
    } else {
      std::printf("chosen: area %zu: %s\n", offline->chosen_area(), offline->ChoiceReason().c_str());
    }
    std::printf("data offset %u, records from %s\n", offline->data_offset(),
                Hex(file.file_offset + offline->header_length()).c_str());
  } else {
    std::printf("header-less store\n");
  }
  const nvram::StoreTable& table = nvram::gStore.Table;
  if (table.NvStore == nullptr) throw ToolError("no store could be set up over the image", kExitUnusable);
  DumpStore(*table.NvStore, "store nv", file);

  // The defaults containers are stores inside variables of the nv store.
  for (const char16_t* name : {nvram::kStdDefaultsName, nvram::kMfgDefaultsName}) {
    VarStore view{};
    if (nvram::OpenDefaultsStore(name, table.NvStore, &view) == nullptr) continue;
    nvram::ScanStore(&view);  // a copy: the chain's views stay as the driver keeps them
    DumpStore(view, "store " + Utf8FromUcs2(name) + " (container data)", file);
  }
  if (exit_code != kExitOk) {
    std::fprintf(stderr, "nvramctl: error: image holds no valid area (%s)\n",
                 StatusText(offline->load_status()).c_str());
  }
  return exit_code;
}

Registrar reg("22-dump", [](CLI::App& app) {
  auto options = std::make_shared<DumpOptions>();
  CLI::App* cmd = app.add_subcommand("dump", "list every record of a store image as it lies in the store");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunDump(*options); })); });
});

}  // namespace
}  // namespace nvramctl
