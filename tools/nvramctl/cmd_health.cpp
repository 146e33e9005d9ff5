// nvramctl health: what the firmware would do with an image at boot and at
// the next write, and how its space is used. Everything is read through the
// firmware's own code: the area choice by its Load (keep-as-is), records by
// its record readers, the write-time checks by StoreTailIsClean and
// StoreLinksAreSound. The firmware has no read-only query for the space
// split or the records left before a reclaim; the tool adds them up from a
// walk over the same record readers.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nvram/flash/reclaim.h"
#include "nvram/services/services.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"
#include "tools/nvramctl/interchange.h"

namespace nvramctl {
namespace {

using nvram::VarStore;

struct HealthOptions {
  ImageOptions image;
  bool json = false;
};

struct Damage {
  uint64_t offset;  // in the file
  uint32_t size;
  std::string what;
};

struct StoreSpace {
  std::string store;
  uint64_t size = 0;
  uint64_t records = 0;
  uint64_t variables = 0;
  uint64_t live = 0;        // head and newest instance of each variable
  uint64_t superseded = 0;  // older instances, deleted variables
  uint64_t damaged = 0;     // torn or invalid records
  uint64_t free = 0;        // up to where the space rule lets records grow
  uint64_t update_records = 0, update_bytes = 0;
  std::vector<Damage> damage;
  bool walk_clean = true;   // the walk ends on erased space
};

// Why a record of plausible size is not valid.
std::string InvalidWhat(const uint8_t* r) {
  if (nvram::RecordSignature(r) == nvram::kErasedSignature) return "torn record (signature never programmed)";
  if (nvram::RecordSignature(r) != nvram::kNvarSignature) return "invalid record (bad signature)";
  return "invalid record (flags, link, size or checksum)";
}

StoreSpace WalkStore(const VarStore& s, const std::string& label, uint64_t file_offset) {
  StoreSpace out;
  out.store = label;
  out.size = s.Size;
  auto file = [&](const uint8_t* p) { return static_cast<uint64_t>(p - s.Base) + file_offset; };
  std::set<const uint8_t*> live;
  for (const uint8_t* r = nvram::FirstVariable(&s); r != nullptr; r = nvram::NextVariable(r, &s)) {
    if (!(nvram::RecordFlags(r) & nvram::RECORD_VALID)) continue;
    live.insert(r);
    if (const uint8_t* newest = nvram::LatestInstance(r, &s)) live.insert(newest);
    ++out.variables;
  }
  const uint8_t* p = s.Base + s.HeaderLength;
  while (p < s.Free && nvram::HeaderFits(p, &s)) {
    uint32_t size = nvram::RecordSize(p);
    if (nvram::IsValidRecord(p, &s)) {
      ++out.records;
      (live.count(p) ? out.live : out.superseded) += size;
      if (nvram::RecordFlags(p) & nvram::RECORD_DATA_ONLY) {
        ++out.update_records;
        out.update_bytes += size;
      }
      p += size;
      continue;
    }
    if (size >= nvram::kMinRecordSize && size <= nvram::kMaxRecordSize &&
        size <= static_cast<uint64_t>(s.Free - p)) {
      out.damage.push_back({file(p), size, InvalidWhat(p)});
      out.damaged += size;
      p += size;
      continue;
    }
    out.damage.push_back({file(p), size, "the record walk ends here: neither a record nor erased space"});
    out.walk_clean = false;
    break;
  }
  // The walk stops at Free; what follows up to the GUID table must be erased.
  uint64_t end = 0;
  if (nvram::RecordSpaceEnd(&s, &end) && end > static_cast<uint64_t>(s.Free - s.Base)) {
    out.free = end - static_cast<uint64_t>(s.Free - s.Base);
    const uint8_t* tail = s.Free;
    size_t check = std::min<uint64_t>(nvram::kHeaderSize, out.free);
    if (out.walk_clean && !std::all_of(tail, tail + check, [](uint8_t b) { return b == 0xFF; })) {
      out.damage.push_back({file(tail), 0, "bytes after the last record are neither a record nor erased space"});
      out.walk_clean = false;
    }
  }
  return out;
}

nlohmann::ordered_json SpaceJson(const StoreSpace& s) {
  nlohmann::ordered_json damage = nlohmann::ordered_json::array();
  for (const Damage& d : s.damage) damage.push_back({{"offset", d.offset}, {"size", d.size}, {"what", d.what}});
  return {{"store", s.store},           {"size", s.size},
          {"records", s.records},       {"variables", s.variables},
          {"live_bytes", s.live},       {"superseded_bytes", s.superseded},
          {"damaged_bytes", s.damaged}, {"free_bytes", s.free},
          {"damage", std::move(damage)}};
}

int RunHealth(const HealthOptions& options) {
  std::unique_ptr<OfflineStore> offline = OpenImage(options.image);
  offline->BuildChain(StoreFlags(options.image), /*strict=*/false);
  // A refused image is not registered; its store is read as it lies.
  const VarStore* shown = offline->shown_store();
  if (shown == nullptr) throw ToolError("no store could be set up over the image", kExitUnusable);
  const VarStore& nv = *shown;
  const uint64_t nv_file_offset =
      offline->flash_area() ? offline->areas()[offline->chosen_area()].file_offset : 0;
  Progress progress("health");

  // What the boot does with the areas.
  std::vector<std::string> findings;
  std::string boot = "none: the store is used as it is";
  const bool no_area = offline->flash_area() && uefi::IsError(offline->load_status());
  if (no_area) {
    boot = "format: no area is valid, so the boot writes a fresh empty store and every variable is lost";
    findings.push_back("no valid area");
  } else if (offline->flash_area() && offline->areas()[offline->chosen_area()].state == nvram::kAreaStateComplete) {
    boot = "adopt: the chosen area holds a complete store not yet adopted; the boot marks it active";
    findings.push_back("the boot adopts the store in area " + std::to_string(offline->chosen_area()));
    if (offline->areas().size() == 2) boot += " (and the other area deleted, when it is valid)";
  }
  // Two valid areas are the rule after a rewrite (the old one marked given
  // up); two of equal rank mean a switch was cut short, and Load keeps the
  // first.
  if (offline->flash_area() && offline->areas().size() == 2) {
    uint8_t a = offline->areas()[0].state, b = offline->areas()[1].state;
    if (nvram::AreaStateValid(a) && nvram::AreaStateValid(b) && !(a & nvram::EFI_FILE_DELETED) &&
        !(b & nvram::EFI_FILE_DELETED)) {
      findings.push_back("both areas are valid: " + offline->ChoiceReason());
    }
  }

  std::vector<StoreSpace> stores;
  stores.push_back(WalkStore(nv, "nv", nv_file_offset));
  progress.Update(1, 3);
  if (!offline->problem().empty()) findings.push_back(offline->problem());
  const bool tail_clean = nvram::StoreTailIsClean(&nv);
  const bool links_sound = nvram::StoreLinksAreSound(&nv);
  std::string next_write = "appends at the end of the records";
  if (!tail_clean) {
    next_write = "compacts the store first: the tail is not clean (a torn or invalid last record, bytes "
                 "past it not erased, or a torn update link)";
    findings.push_back("the next write compacts the store");
  }

  // Defaults containers: each nested store must read as a sound store.
  nlohmann::ordered_json defaults = nlohmann::ordered_json::array();
  std::string defaults_text;
  for (const char16_t* name : {nvram::kStdDefaultsName, nvram::kMfgDefaultsName}) {
    std::string label = Utf8FromUcs2(name);
    uint64_t name_size = 0;
    const bool present = nvram::FindVariableInStore(name, &nvram::kDefaultsGuid, &name_size, &nv) != nullptr;
    VarStore view{};
    bool opened = nvram::OpenDefaultsStore(name, &nv, &view) != nullptr;
    nlohmann::ordered_json j = {{"container", label}, {"present", present}};
    if (!present) {
      j["consistent"] = nullptr;
      defaults_text += "  " + label + ": absent\n";
    } else if (!opened) {
      j["consistent"] = false;
      j["problem"] = "the container holds no store";
      defaults_text += "  " + label + ": not consistent: the container holds no store\n";
      findings.push_back(label + " is not consistent");
    } else {
      nvram::ScanStore(&view);
      uint64_t offset = nv_file_offset + static_cast<uint64_t>(view.Base - nv.Base);
      StoreSpace space = WalkStore(view, label, offset);
      // A defaults store is written once, whole: any damage in it means the
      // container is not what was built.
      bool consistent = space.damage.empty();
      j["consistent"] = consistent;
      j["space"] = SpaceJson(space);
      defaults_text += "  " + label + ": " + (consistent ? "consistent" : "not consistent") + ", " +
                       std::to_string(space.variables) + " variables, " + std::to_string(space.records) +
                       " records\n";
      for (const Damage& d : space.damage) {
        char at[32];
        std::snprintf(at, sizeof(at), "0x%06llx", static_cast<unsigned long long>(d.offset));
        defaults_text += std::string("    ") + d.what + " at " + at + "\n";
      }
      if (!consistent) findings.push_back(label + " is not consistent");
    }
    defaults.push_back(std::move(j));
  }
  progress.Update(2, 3);

  // Records until the next reclaim at the current write mix: the mean size
  // of the update records the store holds (what rewriting existing
  // variables has added), or of all records when there are none yet.
  const StoreSpace& s = stores[0];
  uint64_t mean = 0;
  std::string basis;
  if (s.update_records != 0) {
    mean = (s.update_bytes + s.update_records - 1) / s.update_records;
    basis = "update records";
  } else if (s.records != 0) {
    mean = (s.live + s.superseded + s.records - 1) / s.records;
    basis = "all records";
  }
  nlohmann::ordered_json until = nullptr;
  if (mean != 0) until = tail_clean ? s.free / mean : 0;
  progress.Done();

  if (options.json) {
    nlohmann::ordered_json doc = {{"kind", offline->flash_area() ? "flash" : "store"}};
    if (offline->flash_area()) {
      nlohmann::ordered_json areas = nlohmann::ordered_json::array();
      for (size_t i = 0; i < offline->areas().size(); ++i) {
        const AreaInfo& a = offline->areas()[i];
        areas.push_back({{"index", i}, {"offset", a.file_offset}, {"state", a.state},
                         {"state_name", AreaStateName(a.state)}});
      }
      doc["area_size"] = offline->area_size();
      doc["areas"] = std::move(areas);
      doc["chosen"] = no_area ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(offline->chosen_area());
      doc["reason"] = offline->ChoiceReason();
    }
    doc["boot"] = boot;
    doc["next_write"] = next_write;
    doc["tail_clean"] = tail_clean;
    doc["links_sound"] = links_sound;
    doc["stores"] = nlohmann::ordered_json::array({SpaceJson(s)});
    doc["records_until_reclaim"] = {{"records", until}, {"mean_record_bytes", mean}, {"basis", basis}};
    doc["defaults"] = std::move(defaults);
    doc["wear"] = "no wear counters in this image";
    doc["findings"] = findings;
    std::printf("%s\n", doc.dump(2).c_str());
  } else {
    if (offline->flash_area()) {
      std::printf("flash image, %zu area%s of %llu bytes\n", offline->areas().size(),
                  offline->areas().size() == 1 ? "" : "s", static_cast<unsigned long long>(offline->area_size()));
      for (size_t i = 0; i < offline->areas().size(); ++i) {
        const AreaInfo& a = offline->areas()[i];
        std::printf("  area %zu at 0x%06llx: state 0x%02x (%s)\n", i, static_cast<unsigned long long>(a.file_offset),
                    a.state, AreaStateName(a.state).c_str());
      }
      if (no_area) {
        std::printf("chosen: none: %s\n", offline->ChoiceReason().c_str());
      } else {
        std::printf("chosen: area %zu: %s\n", offline->chosen_area(), offline->ChoiceReason().c_str());
      }
    } else {
      std::printf("header-less store of %llu bytes\n", static_cast<unsigned long long>(nv.Size));
    }
    std::printf("boot: %s\n", boot.c_str());
    std::printf("next write: %s\n", next_write.c_str());
    std::printf("store nv: %llu variables in %llu records; live %llu, superseded %llu, damaged %llu, free %llu "
                "bytes (of %llu)\n",
                static_cast<unsigned long long>(s.variables), static_cast<unsigned long long>(s.records),
                static_cast<unsigned long long>(s.live), static_cast<unsigned long long>(s.superseded),
                static_cast<unsigned long long>(s.damaged), static_cast<unsigned long long>(s.free),
                static_cast<unsigned long long>(s.size));
    for (const Damage& d : s.damage) {
      std::printf("  %s at 0x%06llx (size %u)\n", d.what.c_str(), static_cast<unsigned long long>(d.offset), d.size);
    }
    if (until.is_null()) {
      std::printf("next reclaim: no records yet to judge the write mix by\n");
    } else {
      std::printf("next reclaim: after about %llu more records of %llu bytes (the mean of the %s)\n",
                  static_cast<unsigned long long>(until.get<uint64_t>()), static_cast<unsigned long long>(mean),
                  basis.c_str());
    }
    std::printf("defaults:\n%s", defaults_text.c_str());
    std::printf("wear: no wear counters in this image\n");
    if (findings.empty()) {
      std::printf("healthy\n");
    } else {
      for (const std::string& f : findings) std::printf("finding: %s\n", f.c_str());
    }
  }
  return findings.empty() ? kExitOk : kExitRefused;
}

Registrar reg("34-health", [](CLI::App& app) {
  auto options = std::make_shared<HealthOptions>();
  CLI::App* cmd = app.add_subcommand("health", "report what the firmware would do with an image and how its space is used");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_flag("--json", options->json,
                "print JSON: areas, chosen, reason, boot, next_write, tail_clean, links_sound, stores (space "
                "and damage), records_until_reclaim, defaults, wear, findings");
  cmd->footer("Exit status: 0 the boot and the next write take the plain path, 1 findings (a format or "
              "adoption at boot, a corrupt store, a compaction at the next write, two valid areas of equal "
              "rank, inconsistent defaults), 2 the image cannot be read. Torn or invalid records inside the "
              "store are listed; they cost only their bytes until the next compaction drops them.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunHealth(*options); })); });
});

}  // namespace
}  // namespace nvramctl
