// nvramctl dump: every record as it lies in the store, valid or not, with
// its chain links, and the GUID table. The firmware's record functions
// decide what is valid; this file only walks positions and prints.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"

namespace nvramctl {
namespace {

using nvram::VarStore;

// Opens one image, builds the store chain over it and prints the nv store, followed by the
// defaults containers found inside it. StoreJson and DumpStore make the same walk from the end of
// the store header towards Free. Both take a valid record through RecordJson, and RecordText
// renders that object as a line, so the two output forms rest on the same readings. A problem with
// the image is raised only after everything has been printed.
struct DumpOptions {
  ImageOptions image;
  bool json = false;
};

// The width is a minimum and counts digits without the 0x: 0x1a prints as 0x00001a by default, and
// a longer value is not cut.
std::string Hex(uint64_t v, int width = 6) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%0*llx", width, static_cast<unsigned long long>(v));
  return buf;
}

// Joins the names of the set bits in table order, such as VALID|RUNTIME; no set bit gives an empty
// string.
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
  // Tested before the single bits: with 0xFF every flag reads as set, and the tests below would
  // take erased bytes for real settings.
  if (flags == 0xFF) return "erased flags";
  uint32_t next = nvram::RecordNext(r);
  // A link counts from the record's own start, so one smaller than the size lands inside the
  // record itself: with size 0x40, a link of 0x20 cannot reach another record.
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
  // p must point into the buffer that starts at image. With file_offset 0x1000, a byte 0x20 into
  // the buffer is reported at 0x1020.
  uint64_t operator()(const void* p) const {
    return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - image) + file_offset;
  }
};

// One valid record, with what the firmware's record functions read from it.
nlohmann::ordered_json RecordJson(const uint8_t* r, const VarStore& s, const Origin& file) {
  uint32_t size = nvram::RecordSize(r);
  uint8_t flags = nvram::RecordFlags(r);
  bool update = (flags & nvram::RECORD_DATA_ONLY) != 0;
  nlohmann::ordered_json j = {{"offset", file(r)},
                              {"size", size},
                              {"flags", flags},
                              {"flag_names", FlagNames(flags)},
                              {"kind", update ? "update" : "head"},
                              {"deleted", (flags & nvram::RECORD_VALID) == 0}};
  uint32_t next = nvram::RecordNext(r);
  // The relative link is turned into a file offset, so it can be matched directly against another
  // record's "offset".
  j["next"] = next != nvram::kNoNext ? nlohmann::ordered_json(file(r) + next) : nlohmann::ordered_json(nullptr);
  // Where the data begins, counted from the record's start. An update has it right after the
  // header; a head has it after the name; 0 marks a head whose name could not be located.
  uint64_t data_offset = nvram::kHeaderSize;
  if (!update) {
    nvram::RecordName name;
    if (nvram::RecordNameLocate(r, &s, &name)) {
      std::u16string text;
      if (name.Ascii) {
        // The size includes the terminator, which is left out of the text: a two-letter ASCII name
        // has size 3, and the loop takes indexes 0 and 1.
        for (uint64_t i = 0; i + 1 < name.Size; ++i) text.push_back(name.Bytes[i]);
      } else {
        for (uint64_t i = 0; i + 1 < name.Size; i += 2) {
          // The two bytes are joined by hand, low byte first, so the name needs no alignment in
          // the store.
          char16_t c = static_cast<char16_t>(name.Bytes[i] | (name.Bytes[i + 1] << 8));
          if (c == 0) break;
          text.push_back(c);
        }
      }
      j["name"] = Utf8FromUcs2(text);
      j["name_hex"] = NameHex(text);
      j["display_name"] = DisplayName(text);
      // The name starts at a different offset depending on whether the whole GUID or just its
      // table index precedes it.
      data_offset = ((flags & nvram::RECORD_INLINE_GUID) ? nvram::kNameOffsetInline : nvram::kNameOffsetIndexed) +
                    name.Size;
    } else {
      j["name"] = nullptr;
      data_offset = 0;
    }
    const uefi::Guid* guid = nvram::RecordGuid(r, &s);
    // Store bytes need not be aligned for a Guid: copy the 16 bytes out.
    j["guid"] = guid != nullptr ? nlohmann::ordered_json(GuidText(uefi::ReadGuid(guid))) : nlohmann::ordered_json(nullptr);
    j["guid_where"] = (flags & nvram::RECORD_INLINE_GUID)
                          ? std::string("inline")
                          : "table[" + std::to_string(r[nvram::kGuidFieldOffset]) + "]";
    const uint8_t* newest = nvram::LatestInstance(r, &s);
    // Null also when the record is its own latest instance, so a value here means that a later
    // record supersedes this one.
    j["newest"] = newest != nullptr && newest != r ? nlohmann::ordered_json(file(newest)) : nlohmann::ordered_json(nullptr);
  }
  uint32_t ext = (flags & nvram::RECORD_EXT_HEADER) ? nvram::RecordExtSize(r) : 0;
  // Data is what remains between the name and the extended header: size 100, data offset 30 and
  // ext 20 leave 50 bytes. The check keeps the unsigned subtraction from wrapping; if the parts
  // exceed the size, or the name was not found, the length is null.
  j["data"] = data_offset != 0 && data_offset + ext <= size ? nlohmann::ordered_json(size - ext - data_offset)
                                                            : nlohmann::ordered_json(nullptr);
  j["ext"] = ext;
  return j;
}

// Expects an object straight from RecordJson, with "display_name" still in it. The const lookups
// do not create missing keys, so a key dropped or renamed there must be changed here as well.
std::string RecordText(const nlohmann::ordered_json& j) {
  std::string line = Hex(j["offset"].get<uint64_t>()) + "  size " + std::to_string(j["size"].get<uint32_t>()) +
                     "  flags " + Hex(j["flags"].get<uint8_t>(), 2) + " [" + j["flag_names"].get<std::string>() +
                     "]  " + j["kind"].get<std::string>();
  if (j["deleted"].get<bool>()) line += "  DELETED";
  if (!j["next"].is_null()) {
    uint64_t next = j["next"].get<uint64_t>();
    // Subtracting the offset recovers the stored link: a record at 0x100 whose next is 0x140
    // prints "next +0x40 -> 0x000140".
    line += "  next +" + Hex(next - j["offset"].get<uint64_t>(), 1) + " -> " + Hex(next);
  }
  if (j.contains("name")) {
    line += j["name"].is_null() ? "  name unreadable" : "  name \"" + j["display_name"].get<std::string>() + "\"";
    line += "  guid " + (j["guid"].is_null() ? std::string("unreadable") : j["guid"].get<std::string>()) + " (" +
            j["guid_where"].get<std::string>() + ")";
    if (!j["newest"].is_null()) line += "  newest " + Hex(j["newest"].get<uint64_t>());
  }
  if (!j["data"].is_null()) line += "  data " + std::to_string(j["data"].get<uint64_t>());
  if (j["ext"].get<uint32_t>() != 0) line += "  ext " + std::to_string(j["ext"].get<uint32_t>());
  return line;
}

// This walk must stay in step with the one in DumpStore, or the JSON and the text would list
// different records.
nlohmann::ordered_json StoreJson(const VarStore& s, const std::string& title, const Origin& file) {
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  const uint8_t* p = s.Base + s.HeaderLength;
  // HeaderFits comes before the size is read, so a few leftover bytes before Free are not taken
  // for a header.
  while (p < s.Free && nvram::HeaderFits(p, &s)) {
    uint32_t size = nvram::RecordSize(p);
    if (nvram::IsValidRecord(p, &s)) {
      nlohmann::ordered_json j = RecordJson(p, s, file);
      // Serves the text line alone; the JSON keeps "name" and "name_hex".
      j.erase("display_name");
      records.push_back(std::move(j));
      p += size;
      continue;
    }
    // An invalid record can be stepped over only if its size is believable. The last condition
    // keeps p from passing Free: with 0x30 bytes left, a size of 0x40 ends the walk.
    if (size >= nvram::kMinRecordSize && size <= nvram::kMaxRecordSize &&
        size <= static_cast<uint64_t>(s.Free - p)) {
      records.push_back({{"offset", file(p)}, {"size", size}, {"invalid", InvalidReason(p, size)}});
      p += size;
      continue;
    }
    // With no usable size there is no way to find the next record, so this entry closes the list
    // and tells the reader that the bytes up to Free were not examined.
    records.push_back({{"offset", file(p)}, {"size", size}, {"walk_ends", "neither a record nor a skippable one"}});
    break;
  }
  nlohmann::ordered_json guids = nlohmann::ordered_json::array();
  for (int32_t i = 0; i < s.GuidCount; ++i) {
    const uefi::Guid* g = nvram::GuidTableEntry(&s, static_cast<uint32_t>(i));
    // The list stops at the first entry that cannot be reached, so it may be shorter than the
    // "guid_count" reported beside it.
    if (g == nullptr) break;
    guids.push_back({{"index", i}, {"offset", file(g)}, {"guid", GuidText(uefi::ReadGuid(g))}});
  }
  return {{"store", title},
          {"offset", file(s.Base)},
          {"size", s.Size},
          {"records_from", file(s.Base + s.HeaderLength)},
          {"free_from", file(s.Free)},
          {"guid_count", s.GuidCount},
          {"records", std::move(records)},
          {"guids", std::move(guids)}};
}

// Text counterpart of StoreJson, printing as it walks instead of collecting. It hands RecordJson's
// object to RecordText with nothing removed.
void DumpStore(const VarStore& s, const std::string& title, const Origin& file) {
  std::printf("store %s: offset %s, %llu bytes, records from %s, free from %s, %d GUID entries\n",
              title.c_str(), Hex(file(s.Base)).c_str(), static_cast<unsigned long long>(s.Size),
              Hex(file(s.Base + s.HeaderLength)).c_str(), Hex(file(s.Free)).c_str(),
              static_cast<int>(s.GuidCount));
  const uint8_t* p = s.Base + s.HeaderLength;
  while (p < s.Free && nvram::HeaderFits(p, &s)) {
    uint32_t size = nvram::RecordSize(p);
    if (nvram::IsValidRecord(p, &s)) {
      std::printf("  %s\n", RecordText(RecordJson(p, s, file)).c_str());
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
  // Not strict, unlike the diff command, since a damaged image is still to be shown; the verdict
  // is taken from problem() further down.
  offline->BuildChain(StoreFlags(options.image), /*strict=*/false);
  const ImageSource& source = offline->source();
  const std::string& path = source.path;
  std::string where = source.from_stdin ? "from standard input" : path;
  // Checked last so that it replaces the path or standard input as the description of where the
  // bytes came from.
  if (source.embedded) {
    where = path.empty()           ? "embedded default (not written to disk)"
            : source.copy_differs ? "embedded default (the copy at " + path + " differs and is left as it is)"
                                  : "embedded default (" + path + ")";
  }
  // The table belongs to the process-wide store state, so it is read after BuildChain and
  // describes the image opened here.
  const nvram::StoreTable& table = nvram::gStore.Table;
  if (table.NvStore == nullptr) throw ToolError("no store could be set up over the image", kExitUnusable);
  Origin file{offline->bytes().data(), 0};
  // A header-less store keeps offset 0, so its positions are plain offsets in the file. For a
  // flash image, the chosen area's own position is added.
  if (offline->flash_area()) file.file_offset = offline->areas()[offline->chosen_area()].file_offset;
  // The defaults containers are stores inside variables of the nv store.
  std::vector<std::pair<std::string, VarStore>> stores = {{"nv", *table.NvStore}};
  for (const char16_t* name : {nvram::kStdDefaultsName, nvram::kMfgDefaultsName}) {
    VarStore view{};
    // A container that is not there is simply passed over; the dump then lists the nv store and
    // whichever containers did open.
    if (nvram::OpenDefaultsStore(name, table.NvStore, &view) == nullptr) continue;
    nvram::ScanStore(&view);  // a copy: the chain's views stay as the driver keeps them
    stores.emplace_back(Utf8FromUcs2(name) + " (container data)", view);
  }
  // The same verdict as list and get: the dump shows what lies there, and
  // the exit status says whether the firmware's reader would take it.
  const std::string& problem = offline->problem();

  if (options.json) {
    nlohmann::ordered_json doc = {{"image", where}, {"bytes", offline->file_bytes().size()},
                                  {"kind", offline->flash_area() ? "flash" : "store"}};
    if (offline->flash_area()) {
      nlohmann::ordered_json areas = nlohmann::ordered_json::array();
      for (size_t i = 0; i < offline->areas().size(); ++i) {
        const AreaInfo& a = offline->areas()[i];
        areas.push_back({{"index", i}, {"offset", a.file_offset}, {"state", a.state}, {"state_name", AreaStateName(a.state)}});
      }
      doc["area_size"] = offline->area_size();
      doc["areas"] = std::move(areas);
      doc["load_status"] = StatusText(offline->load_status());
      // "chosen" is null when loading failed, while "shown_area" names the area whose records are
      // listed in either case. A consumer should not read the second as a successful choice.
      doc["chosen"] = uefi::IsError(offline->load_status()) ? nlohmann::ordered_json(nullptr)
                                                            : nlohmann::ordered_json(offline->chosen_area());
      doc["shown_area"] = offline->chosen_area();
      doc["reason"] = offline->ChoiceReason();
      doc["data_offset"] = offline->data_offset();
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& [title, view] : stores) list.push_back(StoreJson(view, title, file));
    doc["stores"] = std::move(list);
    doc["problem"] = problem.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(problem);
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    std::printf("image %s: %zu bytes, ", where.c_str(), offline->file_bytes().size());
    if (offline->flash_area()) {
      const auto& areas = offline->areas();
      std::printf("flash image, %zu area%s of %llu bytes\n", areas.size(), areas.size() == 1 ? "" : "s",
                  static_cast<unsigned long long>(offline->area_size()));
      for (size_t i = 0; i < areas.size(); ++i) {
        std::printf("area %zu at %s: state 0x%02x (%s)\n", i, Hex(areas[i].file_offset).c_str(), areas[i].state,
                    AreaStateName(areas[i].state).c_str());
      }
      if (uefi::IsError(offline->load_status())) {
        std::printf("chosen: none: %s; Load (keep as is) gives %s; area %zu shown as it lies\n",
                    offline->ChoiceReason().c_str(), StatusText(offline->load_status()).c_str(),
                    offline->chosen_area());
      } else {
        std::printf("chosen: area %zu: %s\n", offline->chosen_area(), offline->ChoiceReason().c_str());
      }
      std::printf("data offset %u, records from %s\n", offline->data_offset(),
                  Hex(file.file_offset + offline->header_length()).c_str());
    } else {
      std::printf("header-less store\n");
    }
    for (const auto& [title, view] : stores) DumpStore(view, title, file);
  }
  // Thrown after the output is complete, so the reader gets the whole dump along with the failing
  // exit status. In JSON mode the same text is already in the document under "problem".
  if (!problem.empty()) throw ToolError(problem, kExitUnusable);
  return kExitOk;
}

Registrar reg("22-dump", [](CLI::App& app) {
  // The callback holds a copy of this pointer, which keeps the bound options alive after this
  // function returns and until the command runs.
  auto options = std::make_shared<DumpOptions>();
  CLI::App* cmd = app.add_subcommand("dump", "list every record of a store image as it lies in the store");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_flag("--json", options->json, "print JSON: the areas, the choice, and every store's records and GUID table");
  cmd->footer("The exit status is list's verdict: 2 when the image would be refused as corrupt (the records "
              "are shown as they lie all the same).");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunDump(*options); })); });
});

}  // namespace
}  // namespace nvramctl
