// Power-loss harness. For each scenario the operation runs once to count
// its flash programs and erases (K); then for every n in 1..K the flash is
// restored, the power is cut at operation n with that operation left torn
// in each way the device can leave it, the store is loaded anew as after a
// reboot, and the outcome is checked:
//   * the load succeeds;
//   * the store shows exactly the content before or after the step that was
//     cut (every other variable keeps its value, the one being written reads
//     its old or its new value and nothing else);
//   * the store is usable: a following write succeeds, and then small new
//     variables and updates of them are written until the store has been
//     compacted and is full again (or a bound); after another reboot every
//     variable reads its value from after the cut, the following write and
//     every filler their last values. The fill runs after every depth-1 cut
//     in every mode; after a depth-2 cut only for the first random seed of
//     each kind and not in the large scenario, to keep the run time down.
// Besides the device's own modes, the 3-byte link program of an update is
// also cut with its upper bytes done and a part of its low byte not, in
// every way the low byte allows (torn-link:<bits left set>): the link then
// points just past the new record, where the fill writes later records.
// The single-area refill may lose variables (the only area is empty while
// they are written back); there every variable must still read its old or
// new value or be gone, and the losses are reported per cut point.
// An outside writer's store adopted on a single area gets the carried
// variables appended one by one: a cut may leave only some of them carried
// (reported per cut point), never a variable of the adopted store lost or
// a value that is neither.
// For the rewrite scenarios the load, recovery and following write after the
// first cut are cut once more (depth 2).
//
// Cut modes: a program keeps none, one, half or all but one of its bytes, or
// a random subset of its bit changes (six seeds); an erase is left untouched,
// with its first half erased and the rest as before, or with random bytes
// (three seeds).
//
// A failing case prints its replay id, <scenario>/<n>:<mode>[/<n2>:<mode2>]
// (the second part for a depth-2 cut); NVRAM_POWERLOSS_REPLAY=<id> runs that
// case alone and prints what the store shows after each reboot.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "tests/flash/flash_fixture.h"

namespace powerloss {
namespace {

using flashtest::AreaBuilder;
using flashtest::Bytes;
using flashtest::kFlashBase;
using flashtest::kGlobal;
using flashtest::kVendor;
using namespace nvram;
using platform::FlashOp;
using platform::NorFlash;
using platform::TornErase;
using platform::TornProgram;
using uefi::EFI_SUCCESS;
using uefi::IsError;

constexpr uint64_t kArea = 0x4000;
constexpr Guid kOtherVendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kThirdVendor = {0x5A5A0002, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};

// Live variables of a store: "name@guid" -> attributes (first byte) and value.
using Content = std::map<std::string, std::vector<uint8_t>>;

std::vector<uint8_t> Entry(uint32_t attributes, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> e(value.size() + 1);
  e[0] = static_cast<uint8_t>(attributes);
  for (size_t i = 0; i < value.size(); ++i) e[i + 1] = value[i];
  return e;
}

std::string Key(const std::u16string& name, const Guid& g) {
  std::string k;
  for (char16_t c : name) k += c < 0x80 ? static_cast<char>(c) : '?';
  char buf[16];
  std::snprintf(buf, sizeof(buf), "@%08X", g.Data1);
  return k + buf;
}

std::string Describe(const Content& c) {
  std::ostringstream o;
  o << "{";
  for (auto& [k, full] : c) {
    o << " " << k << "=";
    if (full.empty()) continue;
    o << "[" << static_cast<int>(full[0]) << "]";
    std::vector<uint8_t> v(full.begin() + 1, full.end());
    if (v.size() > 12) {
      o << "<" << v.size() << " bytes, " << static_cast<int>(v[0]) << ".." << static_cast<int>(v.back()) << ">";
    } else {
      for (uint8_t b : v) o << (b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    }
  }
  return o.str() + " }";
}

std::vector<uint8_t> Fill(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// ---------------------------------------------------------------------------
// One machine: a NOR device with one or two areas and the flash layer over it.

struct World {
  explicit World(int areas, uint64_t areaSize = kArea)
      : areas(areas), area(areaSize), flash(kFlashBase, areas * areaSize), image(areaSize), scratch(3 * areaSize) {}

  int areas;
  uint64_t area;
  NorFlash flash;
  std::vector<uint8_t> image;
  std::vector<uint8_t> scratch;
  VarStore* nv = nullptr;
  // A cut armed right after the next power-on (Reboot clears any).
  std::function<void()> armAtPowerOn;

  // Power on and load the store as the start-up does.
  Status Boot() {
    flash.Reboot();
    flash.ClearFailures();
    if (armAtPowerOn) {
      armAtPowerOn();
      armAtPowerOn = nullptr;
    }
    ResetStoreLayer();
    ResetDriverFlags();
    ResetFlashLayer();
    nvram::frame::ResetFrame();
    DropDefaultsViewNote();
    std::fill(image.begin(), image.end(), 0x5A);
    SetScratchSlots(scratch.data(), static_cast<uint32_t>(scratch.size()));
    InitFlashStoreOps(&gFlash.Ops, flash.Bind(), kFlashBase, areas == 2 ? kFlashBase + area : 0);
    VarStore d{};
    d.Base = image.data();
    d.Size = area;
    d.Flags = VAR_STORE_NON_VOLATILE;
    d.Ops = &gFlash.Ops;
    Status s = gFlash.Ops.Load(&gFlash.Ops, image.data(), area, false, &d.HeaderLength);
    if (IsError(s)) return s;
    ResetStore(&d);
    RegisterStores(&d);
    nv = gStore.Table.NvStore;
    return s;
  }

  Content Read() const {
    Content c;
    std::vector<Char16> name(area / 2);
    std::vector<uint8_t> data(area);
    for (uint8_t* h = FirstVariable(nv); h != nullptr; h = NextVariable(h, nv)) {
      uint64_t nameSize = name.size() * 2;
      if (IsError(RecordNameCopy(h, nv, name.data(), &nameSize))) continue;
      const Guid* g = RecordGuid(h, nv);
      if (g == nullptr) continue;
      std::u16string n(name.data());
      uint64_t size = data.size();
      uint32_t attributes = 0;
      Status s = GetVariableInStore(n.c_str(), g, &attributes, &size, data.data(), nv, nullptr);
      c[Key(n, *g)] = IsError(s) ? Bytes("<unreadable>")
                                 : Entry(attributes, std::vector<uint8_t>(data.begin(), data.begin() + size));
    }
    return c;
  }

  Status Set(const std::u16string& name, const std::vector<uint8_t>& value, const Guid& g = kVendor,
             uint32_t attributes = 0x07) {
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &g, &nameSize, nv);
    if (head != nullptr) {
      return AppendUpdateRecord(head, nameSize, attributes, value.size(), value.data(),
                                LatestInstance(head, nv), nullptr, nv, nv->Ops);
    }
    return CreateVariableRecord(name.c_str(), &g, attributes, value.size(), value.data(), nv, nullptr,
                                nullptr, nullptr, 0);
  }

  Status Delete(const std::u16string& name, const Guid& g = kVendor) {
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &g, &nameSize, nv);
    return head == nullptr ? uefi::EFI_NOT_FOUND : DeleteRecord(head, nv);
  }

  // A write as SetVariable makes it: the store is checked against its flash
  // first; a value that does not fit, a damaged tail, or a failed program
  // that left the tail dirty lead to a reclaim: the old head is dropped in
  // the image, a compacted copy gets the new record, and the copy is
  // committed over the store.
  Status Write(const std::u16string& name, const std::vector<uint8_t>& value, const Guid& g = kVendor,
               bool* reclaimed = nullptr, uint32_t attributes = 0x07) {
    for (int attempt = 0;; ++attempt) {
      Status v = VerifyAndRecoverStore(nv);
      if (IsError(v)) return v;
      if (v == EFI_SUCCESS) break;
      if (attempt == 1) return uefi::EFI_DEVICE_ERROR;
    }
    Status s = uefi::EFI_OUT_OF_RESOURCES;
    if (StoreTailIsClean(nv)) {
      s = Set(name, value, g, attributes);
      if (s != uefi::EFI_OUT_OF_RESOURCES && !(s == uefi::EFI_DEVICE_ERROR && !StoreTailIsClean(nv))) return s;
    }
    if (reclaimed != nullptr) *reclaimed = true;
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &g, &nameSize, nv);
    if (head != nullptr) head[9] = static_cast<uint8_t>(head[9] & ~RECORD_VALID);
    VarStore copy{};
    Status r = BuildCompactedCopy(nv, nullptr, nullptr, nullptr, &copy);
    if (!IsError(r)) {
      AuthInfo auth{};
      r = CreateVariableRecord(name.c_str(), &g, attributes, value.size(), value.data(), &copy, nullptr,
                               (attributes & EXT_AUTH_BITS) ? &auth : nullptr, nullptr, 0);
      if (!IsError(r)) r = CommitStoreImage(nv, &copy);
      ReleaseScratch(copy.Base);
    }
    if (IsError(r)) {
      if (head != nullptr && FindVariableInStore(name.c_str(), &g, &nameSize, nv) == nullptr) {
        head[9] = static_cast<uint8_t>(head[9] | RECORD_VALID);
      }
      VerifyAndRecoverStore(nv);
    }
    return r;
  }
};

// ---------------------------------------------------------------------------
// Scenarios

struct Scenario {
  std::string name;
  int areas = 2;
  uint64_t area = kArea;
  // Flash before the operation (the setup may poke more after booting).
  std::vector<uint8_t> flash;
  std::function<void(World&)> afterBoot;         // e.g. an outside writer
  std::vector<std::function<Status(World&)>> steps;
  bool refill = false;  // losses of variables accepted (and measured)
  bool partialCarry = false;  // a part of the carried variables accepted (and measured)
  bool depth2 = false;
  bool lightDepth2 = false;  // fewer modes for the second cut
  std::set<std::string> finalKeys;  // when set: the variables the operation must leave
};

// Modes a cut operation can be left in.
struct Mode {
  bool program;  // else erase
  int kind;      // TornProgram / TornErase value; -1: erase not started at all
  uint64_t seed;
};

std::string ModeName(const Mode& m) {
  std::string s;
  if (m.program) {
    s = platform::TornProgramName(static_cast<TornProgram>(m.kind));
  } else if (m.kind < 0) {
    s = "erase-untouched";
  } else {
    s = platform::TornEraseName(static_cast<TornErase>(m.kind));
  }
  if (m.seed != 0) s += ":" + std::to_string(m.seed);
  return s;
}

// Light: one random seed of each kind (for the depth-2 cuts of the large
// scenario, which would otherwise dominate the run time).
std::vector<Mode> ModesFor(FlashOp op, bool light = false) {
  if (light) {
    if (op == FlashOp::Program) {
      return {{true, static_cast<int>(TornProgram::kNone), 0},      {true, static_cast<int>(TornProgram::kOneByte), 0},
              {true, static_cast<int>(TornProgram::kHalf), 0},      {true, static_cast<int>(TornProgram::kAllButOne), 0},
              {true, static_cast<int>(TornProgram::kRandomBits), 1}};
    }
    return {{false, -1, 0}, {false, static_cast<int>(TornErase::kPrefixErased), 0},
            {false, static_cast<int>(TornErase::kRandomBytes), 1}};
  }
  if (op == FlashOp::Program) {
    return {{true, static_cast<int>(TornProgram::kNone), 0},      {true, static_cast<int>(TornProgram::kOneByte), 0},
            {true, static_cast<int>(TornProgram::kHalf), 0},      {true, static_cast<int>(TornProgram::kAllButOne), 0},
            {true, static_cast<int>(TornProgram::kRandomBits), 1}, {true, static_cast<int>(TornProgram::kRandomBits), 2},
            {true, static_cast<int>(TornProgram::kRandomBits), 3}, {true, static_cast<int>(TornProgram::kRandomBits), 4},
            {true, static_cast<int>(TornProgram::kRandomBits), 5}, {true, static_cast<int>(TornProgram::kRandomBits), 6}};
  }
  return {{false, -1, 0},
          {false, static_cast<int>(TornErase::kPrefixErased), 0},
          {false, static_cast<int>(TornErase::kRandomBytes), 1},
          {false, static_cast<int>(TornErase::kRandomBytes), 2},
          {false, static_cast<int>(TornErase::kRandomBytes), 3}};
}

// Arms a cut at mutation n (1-based from now) in the given mode. An erase
// "not started" is the power dying just before it: every mutation from n on
// is refused, which is all the device sees of a machine without power.
void Arm(NorFlash& flash, uint64_t n, const Mode& m, const std::vector<FlashOp>& kinds) {
  if (!m.program && m.kind < 0) {
    uint64_t programs = 0, erases = 0;
    for (uint64_t i = 0; i + 1 < n && i < kinds.size(); ++i) (kinds[i] == FlashOp::Program ? programs : erases)++;
    flash.FailNth(FlashOp::Program, programs + 1, true);
    flash.FailNth(FlashOp::Erase, erases + 1, true);
    return;
  }
  TornProgram p = m.program ? static_cast<TornProgram>(m.kind) : TornProgram::kNone;
  TornErase e = m.program ? TornErase::kPrefixErased : static_cast<TornErase>(m.kind);
  flash.CutPowerAt(n, p, e, m.seed + 1000 * n);
}

struct Stats {
  uint64_t k = 0;
  uint64_t cases = 0;
  uint64_t depth2Cases = 0;
  uint64_t failures = 0;
  uint64_t timeNs = 0;  // modeled device time of the uncut operation
  std::vector<std::string> ops;  // what each mutation is
  // Refill: variables lost, per cut point.
  std::map<uint64_t, std::set<std::string>> lost;
  std::map<uint64_t, size_t> worstLoss;
  // Partial carry: the carried variables some cut left out, per cut point.
  std::map<uint64_t, std::set<std::string>> notCarried;
  // Fills after a cut: how many, their writes, and how many reached a
  // compaction and then a full store; and the torn-link cuts made.
  uint64_t fills = 0;
  uint64_t fillWrites = 0;
  uint64_t fillsFull = 0;
  uint64_t tornLinkCases = 0;
};

const char* ReplayFilter() {
  const char* r = std::getenv("NVRAM_POWERLOSS_REPLAY");
  return r != nullptr && *r != 0 ? r : nullptr;
}

class Harness {
 public:
  explicit Harness(Scenario s) : sc_(std::move(s)), w_(sc_.areas, sc_.area) {}

  // Flash restored, store booted, outside changes made: ready for the steps.
  void Setup() {
    w_.flash.Restore(sc_.flash);
    Status s = w_.Boot();
    ASSERT_FALSE(IsError(s)) << "setup boot";
    if (sc_.afterBoot) sc_.afterBoot(w_);
  }

  void Run() {
    const char* replay = ReplayFilter();
    // The counting run: content after each step, the kind of every mutation,
    // and the mutation count at each step's end.
    Setup();
    std::vector<Content> after{w_.Read()};
    std::vector<uint64_t> stepEnd;
    w_.flash.set_recording(true);
    w_.flash.ClearLog();
    uint64_t base = w_.flash.mutations();
    uint64_t time0 = w_.flash.counters().time_ns;
    for (auto& step : sc_.steps) {
      Status s = step(w_);
      ASSERT_FALSE(IsError(s)) << sc_.name << ": step " << stepEnd.size() + 1 << " failed without a cut";
      after.push_back(w_.Read());
      stepEnd.push_back(w_.flash.mutations() - base);
    }
    kinds_.clear();
    lengths_.clear();
    addresses_.clear();
    finalFlash_ = w_.flash.Snapshot();
    for (auto& r : w_.flash.log()) {
      if (r.op == FlashOp::Program || r.op == FlashOp::Erase) {
        kinds_.push_back(r.op);
        lengths_.push_back(r.length);
        addresses_.push_back(r.address);
      }
    }
    w_.flash.set_recording(false);
    stats_.timeNs = w_.flash.counters().time_ns - time0;
    stats_.k = stepEnd.empty() ? 0 : stepEnd.back();
    ASSERT_EQ(kinds_.size(), stats_.k) << "every mutation is logged";
    for (size_t i = 0; i < kinds_.size(); ++i) {
      stats_.ops.push_back(std::string(kinds_[i] == FlashOp::Program ? "program " : "erase ") +
                           std::to_string(lengths_[i]));
    }
    ASSERT_GT(stats_.k, 0u);
    if (!sc_.finalKeys.empty()) {
      std::set<std::string> keys;
      for (auto& [k, v] : after.back()) keys.insert(k);
      ASSERT_EQ(keys, sc_.finalKeys) << sc_.name << ": " << Describe(after.back());
    }
    // The finished operation survives a reboot.
    ASSERT_FALSE(IsError(w_.Boot()));
    ASSERT_EQ(w_.Read(), after.back()) << sc_.name << ": the uncut operation does not survive a reboot";
    // What a reboot shows with no operation run at all (an outside writer's
    // store is adopted by the load itself).
    Setup();
    ASSERT_FALSE(IsError(w_.Boot()));
    Content untouched = w_.Read();

    for (uint64_t n = 1; n <= stats_.k; ++n) {
      size_t step = 0;
      while (stepEnd[step] < n) ++step;
      std::vector<Content> ok = {after[step], after[step + 1]};
      // Before the first step a reboot shows the starting flash. With an
      // outside writer that is its store adopted, never the image memory
      // held before: that store is gone from flash.
      if (step == 0 && sc_.afterBoot) ok[0] = untouched;
      if (step == 0 && !sc_.afterBoot) ok.push_back(untouched);
      for (const Mode& m : ModesFor(kinds_[n - 1])) {
        std::string id = sc_.name + "/" + std::to_string(n) + ":" + ModeName(m);
        bool only = replay != nullptr && id == replay;
        bool replayDepth2 = replay != nullptr && std::string(replay).rfind(id + "/", 0) == 0;
        if (replay != nullptr && !only && !replayDepth2) continue;
        Content seen;
        if (!CutOnce(id, n, m, ok, only, &seen)) continue;
        if (sc_.depth2) Depth2(id, n, m, seen, replay);
      }
      TornLinks(n, ok, replay);
    }
  }

  const Stats& stats() const { return stats_; }
  const Scenario& scenario() const { return sc_; }

 private:
  void Fail(const std::string& id, const std::string& what) {
    ++stats_.failures;
    if (stats_.failures <= 20) ADD_FAILURE() << "replay id " << id << ": " << what;
  }

  // Refill scenario: every variable shows its value in one of the accepted
  // states, or is gone. Lost: what both the old and the new state hold.
  bool AcceptableWithLoss(const Content& seen, const std::vector<Content>& ok, std::set<std::string>* lost) {
    for (auto& [k, v] : seen) {
      bool fine = false;
      for (auto& c : ok) {
        auto it = c.find(k);
        fine = fine || (it != c.end() && it->second == v);
      }
      if (!fine) return false;
    }
    for (auto& [k, v] : ok[0]) {
      if (!seen.count(k) && ok[1].count(k)) lost->insert(k);
    }
    return true;
  }

  // Partial carry: everything ok[0] (the adopted store) holds, with its own
  // value or the one ok[1] gives it, and beyond that only variables of ok[1]
  // with their values. Missing: what ok[1] carries and seen lacks.
  bool AcceptablePartialCarry(const Content& seen, const std::vector<Content>& ok, std::set<std::string>* missing) {
    for (auto& [k, v] : ok[0]) {
      auto it = seen.find(k);
      auto to = ok[1].find(k);
      if (it == seen.end() || (it->second != v && (to == ok[1].end() || it->second != to->second))) return false;
    }
    for (auto& [k, v] : seen) {
      auto to = ok[1].find(k);
      if (!ok[0].count(k) && (to == ok[1].end() || to->second != v)) return false;
    }
    for (auto& [k, v] : ok[1]) {
      if (!seen.count(k)) missing->insert(k);
    }
    return true;
  }

  // One cut at mutation n, then reboot, check, and a following write.
  // Returns false when the case failed; *seen is what the reboot showed.
  bool CutOnce(const std::string& id, uint64_t n, const Mode& m, const std::vector<Content>& ok, bool verbose,
               Content* seen) {
    ++stats_.cases;
    Setup();
    Arm(w_.flash, n, m, kinds_);
    for (auto& step : sc_.steps) {
      if (IsError(step(w_))) break;
    }
    Status s = w_.Boot();
    if (IsError(s)) {
      Fail(id, "load after the cut failed: status " + std::to_string(s));
      return false;
    }
    *seen = w_.Read();
    if (verbose) std::printf("%s: after the cut %s\n", id.c_str(), Describe(*seen).c_str());
    bool match = false;
    for (auto& c : ok) match = match || *seen == c;
    if (!match) {
      std::set<std::string> lost;
      if (sc_.partialCarry && AcceptablePartialCarry(*seen, ok, &lost)) {
        stats_.notCarried[n].insert(lost.begin(), lost.end());
        return Usable(id, *seen, verbose);
      }
      if (!sc_.refill || !AcceptableWithLoss(*seen, ok, &lost)) {
        std::string want;
        for (auto& c : ok) want += "\n    " + Describe(c);
        Fail(id, "content after the cut is\n    " + Describe(*seen) + "\n  expected one of" + want);
        return false;
      }
      stats_.lost[n].insert(lost.begin(), lost.end());
      stats_.worstLoss[n] = std::max(stats_.worstLoss[n], lost.size());
    }
    return Usable(id, *seen, verbose);
  }

  // A following write succeeds and survives a reboot. With `fill`, the
  // writes go on after it (FillStore) before that reboot, and then every
  // variable must read the value it had after the cut, the probe its value
  // and every filler its last written value.
  bool Usable(const std::string& id, const Content& seen, bool verbose, const char16_t* probe = u"Probe",
              bool fill = true) {
    std::vector<uint8_t> value = Bytes("probe-value");
    Status s = w_.Write(probe, value);
    if (IsError(s)) {
      Fail(id, "the following write failed: status " + std::to_string(s));
      return false;
    }
    Content want = seen;
    want[Key(probe, kVendor)] = Entry(0x07, value);
    if (fill && !FillStore(id, &want, verbose)) return false;
    if (IsError(w_.Boot())) {
      Fail(id, fill ? "load after the following writes failed" : "load after the following write failed");
      return false;
    }
    Content got = w_.Read();
    if (verbose) {
      std::printf("%s: after the following write%s %s\n", id.c_str(), fill ? "s" : "", Describe(got).c_str());
    }
    if (got != want) {
      Fail(id, std::string("after the following write") + (fill ? "s (fill)" : "") +
                   " and a reboot the store is\n    " + Describe(got) + "\n  expected\n    " + Describe(want));
      return false;
    }
    return true;
  }

  // After the cut: small new variables and updates of them, written as
  // SetVariable writes, until the store has been compacted at least once
  // and is then full again (a reclaim that cannot make room), or
  // kFillWritesPer16K writes per 16 KiB of area. A torn record or link left
  // by the cut that only does harm once later records land behind it, or
  // once a compaction copies it, shows as a changed value after the reboot.
  // *want gets every filler's last value.
  static constexpr int kFillWritesPer16K = 1500;
  bool FillStore(const std::string& id, Content* want, bool verbose) {
    int compactions = 0, writes = 0, created = 0;
    bool full = false;
    const int bound = static_cast<int>(kFillWritesPer16K * (sc_.area / 0x4000));
    for (; writes < bound && !full; ++writes) {
      // Every third write updates an earlier filler (longer or shorter), so
      // that superseded records pile up and a compaction has work to do.
      bool update = created > 0 && writes % 3 == 2;
      int index = update ? (writes * 7) % created : created;
      std::u16string name = u"F" + std::u16string(1, static_cast<char16_t>(u'A' + index / 676 % 26)) +
                            std::u16string(1, static_cast<char16_t>(u'A' + index / 26 % 26)) +
                            std::u16string(1, static_cast<char16_t>(u'a' + index % 26));
      std::vector<uint8_t> value(1 + (writes * 5 + index) % 19, static_cast<uint8_t>(writes));
      value[0] = static_cast<uint8_t>(index);
      bool reclaimed = false;
      Status s = w_.Write(name, value, kVendor, &reclaimed);
      if (s == uefi::EFI_OUT_OF_RESOURCES && reclaimed) {
        // Full of live data. Before the first compaction a failed reclaim
        // means the cut left nothing to drop, which is still full.
        full = true;
        break;
      }
      if (IsError(s)) {
        Fail(id, "fill write " + std::to_string(writes + 1) + " failed: status " + std::to_string(s));
        return false;
      }
      if (reclaimed) ++compactions;
      if (!update) ++created;
      (*want)[Key(name, kVendor)] = Entry(0x07, value);
    }
    if (verbose) {
      std::printf("%s: fill made %d writes, %d compactions, %s\n", id.c_str(), writes, compactions,
                  full ? "store full" : "bound reached");
    }
    ++stats_.fills;
    stats_.fillWrites += static_cast<uint64_t>(writes);
    if (compactions > 0 && full) ++stats_.fillsFull;
    return true;
  }

  // An update's link (the 3-byte Next of the old newest instance) torn so
  // that its upper bytes reached the cells and some bits of its low byte did
  // not: it then points m bytes past the new record's start, for every m
  // the low byte allows. Whether such a link does harm depends on whether a
  // later record starts exactly there, which a few random seeds rarely
  // reach; these cuts give every nearby landing point, and the fill after
  // each puts records over all of them.
  void TornLinks(uint64_t n, const std::vector<Content>& ok, const char* replay) {
    if (kinds_[n - 1] != FlashOp::Program || lengths_[n - 1] != 3) return;
    uint64_t off = addresses_[n - 1] - kFlashBase;
    if (off + 3 > finalFlash_.size()) return;
    const uint8_t* d = finalFlash_.data() + off;
    if (d[0] == 0xFF && d[1] == 0xFF && d[2] == 0xFF) return;  // erased later: no link to tear
    uint8_t unset = static_cast<uint8_t>(~d[0]);
    std::set<uint8_t> masks;
    for (int k = 1; k < 256; ++k) masks.insert(static_cast<uint8_t>(k & unset));
    masks.erase(0);
    for (uint8_t mask : masks) {
      std::string id = sc_.name + "/" + std::to_string(n) + ":torn-link:" + std::to_string(mask);
      bool verbose = replay != nullptr && id == replay;
      if (replay != nullptr && !verbose) continue;
      ++stats_.tornLinkCases;
      Setup();
      // The power dies at that program with nothing of it in the cells;
      // then the cells get what a partial program would have left.
      Arm(w_.flash, n, {true, static_cast<int>(TornProgram::kNone), 0}, kinds_);
      for (auto& step : sc_.steps) {
        if (IsError(step(w_))) break;
      }
      uint8_t torn[3] = {static_cast<uint8_t>(d[0] | mask), d[1], d[2]};
      w_.flash.Poke(addresses_[n - 1], torn, 3);
      if (IsError(w_.Boot())) {
        Fail(id, "load after the cut failed");
        continue;
      }
      Content seen = w_.Read();
      if (verbose) std::printf("%s: after the cut %s\n", id.c_str(), Describe(seen).c_str());
      bool match = false;
      for (auto& c : ok) match = match || seen == c;
      if (!match) {
        Fail(id, "content after the torn link is\n    " + Describe(seen));
        continue;
      }
      Usable(id, seen, verbose);
    }
  }

  // The reboot, recovery and following write after the first cut, cut again
  // at each of their mutations.
  void Depth2(const std::string& id1, uint64_t n1, const Mode& m1, const Content& seen1, const char* replay) {
    // Count the mutations of the sequence after the first cut.
    auto replayFirst = [&] {
      Setup();
      Arm(w_.flash, n1, m1, kinds_);
      for (auto& step : sc_.steps) {
        if (IsError(step(w_))) break;
      }
    };
    replayFirst();
    uint64_t before = w_.flash.mutations();
    w_.flash.set_recording(true);
    w_.flash.ClearLog();
    bool counted = !IsError(w_.Boot()) && !IsError(w_.Write(u"Probe", Bytes("probe-value")));
    std::vector<FlashOp> kinds2;
    for (auto& r : w_.flash.log()) {
      if (r.op == FlashOp::Program || r.op == FlashOp::Erase) kinds2.push_back(r.op);
    }
    w_.flash.set_recording(false);
    if (!counted) return;  // reported by the depth-1 case
    uint64_t k2 = w_.flash.mutations() - before;
    Content withProbe = seen1;
    withProbe[Key(u"Probe", kVendor)] = Entry(0x07, Bytes("probe-value"));
    for (uint64_t n2 = 1; n2 <= k2 && n2 <= kinds2.size(); ++n2) {
      for (const Mode& m2 : ModesFor(kinds2[n2 - 1], sc_.lightDepth2)) {
        std::string id = id1 + "/" + std::to_string(n2) + ":" + ModeName(m2);
        bool verbose = replay != nullptr && id == replay;
        if (replay != nullptr && !verbose) continue;
        ++stats_.depth2Cases;
        replayFirst();
        NorFlash* f = &w_.flash;
        w_.armAtPowerOn = [f, n2, m2, &kinds2] { Arm(*f, n2, m2, kinds2); };
        Status s = w_.Boot();
        if (!IsError(s)) w_.Write(u"Probe", Bytes("probe-value"));
        if (IsError(w_.Boot())) {
          Fail(id, "load after the second cut failed");
          continue;
        }
        Content seen = w_.Read();
        if (verbose) std::printf("%s: after the second cut %s\n", id.c_str(), Describe(seen).c_str());
        std::set<std::string> lost;
        // On a single area the following write may itself refill the area
        // (a reclaim), with the loss window that has.
        if (seen != seen1 && seen != withProbe &&
            !(sc_.areas == 1 && AcceptableWithLoss(seen, {seen1, withProbe}, &lost))) {
          Fail(id, "content after the second cut is\n    " + Describe(seen) + "\n  expected\n    " + Describe(seen1) +
                       "\n  or that with the probe");
          continue;
        }
        // The fill after a second cut only for one mode of each kind (the
        // first random seed), and not for the large scenario (its fill is
        // four times as long): at every mode it would multiply the run
        // time by about ten.
        Usable(id, seen, verbose, u"Probe2", m2.seed == 1 && !sc_.lightDepth2);
      }
    }
  }

  Scenario sc_;
  World w_;
  std::vector<FlashOp> kinds_;
  std::vector<uint64_t> lengths_;
  std::vector<uint64_t> addresses_;
  std::vector<uint8_t> finalFlash_;  // the device after the uncut operation
  Stats stats_;
};

// ---------------------------------------------------------------------------
// Building the scenarios

std::vector<uint8_t> FormattedFlash(int areas) {
  World w(areas);
  EXPECT_EQ(w.Boot(), STORE_FORMATTED);
  return w.flash.Snapshot();
}

// Live, superseded and deleted variables, one write per step.
std::vector<std::function<Status(World&)>> HistorySteps() {
  return {
      [](World& w) { return w.Set(u"A", Bytes("a1")); },
      [](World& w) { return w.Set(u"B", Bytes("b1")); },
      [](World& w) { return w.Set(u"A", Bytes("a2-longer")); },
      [](World& w) { return w.Set(u"C", Bytes("c1"), kGlobal); },
      [](World& w) { return w.Delete(u"B"); },
      [](World& w) { return w.Set(u"D\u00e9\u4e2d", Bytes("d1")); },
      [](World& w) { return w.Set(u"A", Bytes("a3")); },
      [](World& w) { return w.Set(u"B", Bytes("b2")); },
      [](World& w) { return w.Delete(u"C", kGlobal); },
      [](World& w) { return w.Set(u"Auth", Bytes("auth1"), kOtherVendor, 0x27); },
      [](World& w) { return w.Set(u"HwErr", Bytes("hw-record"), kThirdVendor, 0x0F); },
      [](World& w) { return w.Set(u"Auth", Bytes("auth2-longer"), kOtherVendor, 0x27); },
  };
}

std::vector<uint8_t> HistoryFlash(int areas, bool nearlyFull) {
  World w(areas);
  EXPECT_EQ(w.Boot(), STORE_FORMATTED);
  for (auto& step : HistorySteps()) EXPECT_EQ(step(w), EFI_SUCCESS);
  if (nearlyFull) {
    // Superseded values of a filler until the target's next value no longer
    // fits, so that its write needs a reclaim.
    for (int i = 0; i < 200; ++i) {
      if (w.Set(u"Filler", Fill(250, static_cast<uint8_t>(i))) != EFI_SUCCESS) break;
    }
    for (uint8_t i = 0; w.Set(u"Small", Fill(24, i)) == EFI_SUCCESS; ++i) {
    }
  }
  return w.flash.Snapshot();
}

Scenario HistoryScenario() {
  Scenario s;
  s.name = "history";
  s.flash = FormattedFlash(2);
  s.steps = HistorySteps();
  return s;
}

Scenario UpdateFitsScenario() {
  Scenario s;
  s.name = "update-fits";
  s.flash = HistoryFlash(2, false);
  s.steps = {[](World& w) { return w.Write(u"A", Bytes("a4-updated")); },
             [](World& w) { return w.Write(u"E", Bytes("e1")); },
             [](World& w) { return w.Delete(u"D\u00e9\u4e2d"); },
             [](World& w) { return w.Write(u"Auth", Bytes("auth3"), kOtherVendor, nullptr, 0x27); }};
  return s;
}

Scenario RewriteScenario(int areas) {
  Scenario s;
  s.name = areas == 2 ? "rewrite-spare" : "refill-single";
  s.areas = areas;
  s.refill = areas == 1;
  s.depth2 = true;
  s.flash = HistoryFlash(areas, true);
  s.steps = {[](World& w) {
    bool reclaimed = false;
    Status r = w.Write(u"A", Fill(400, 0xA4), kVendor, &reclaimed);
    // The update is meant to need a reclaim.
    return !IsError(r) && !reclaimed ? uefi::EFI_ABORTED : r;
  }};
  return s;
}

// A rewrite of a larger store: 64 KiB areas, a couple of hundred variables
// under a handful of vendor GUIDs, every one superseded a few times.
Scenario LargeRewriteScenario() {
  constexpr uint64_t kLarge = 0x10000;
  Scenario s;
  s.name = "rewrite-large";
  s.area = kLarge;
  s.depth2 = true;
  s.lightDepth2 = true;
  World w(2, kLarge);
  EXPECT_EQ(w.Boot(), STORE_FORMATTED);
  Guid vendors[5];
  for (uint32_t g = 0; g < 5; ++g) vendors[g] = {0x6B6B0000 + g, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(g)}};
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 200; ++i) {
      std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                            std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
      Status r = w.Set(name, Fill(20 + (i * 7) % 60, static_cast<uint8_t>(round * 16 + i)), vendors[i % 5]);
      if (r != EFI_SUCCESS) break;
    }
  }
  for (uint8_t i = 0; w.Set(u"Small", Fill(24, i)) == EFI_SUCCESS; ++i) {
  }
  s.flash = w.flash.Snapshot();
  s.steps = {[](World& w) {
    bool reclaimed = false;
    Status r = w.Write(u"Small", Fill(900, 0x5E), kVendor, &reclaimed);
    return !IsError(r) && !reclaimed ? uefi::EFI_ABORTED : r;
  }};
  return s;
}

// The SMM store lives in area 0; someone else then writes a complete store
// (state 0x07) into area `into`, and the next update's recovery finds it.
Scenario OutsideWriterScenario(int into, int areas = 2) {
  Scenario s;
  s.name = areas == 1 ? "outside-single" : into == 0 ? "outside-active" : "outside-spare";
  s.areas = areas;
  s.partialCarry = areas == 1;
  s.depth2 = true;
  {
    World w(areas);
    std::vector<uint8_t> smm = AreaBuilder(kArea)
                                   .Set(u"KEK", Bytes("kek-old"), 0x07, kGlobal)
                                   .Set(u"PK", Bytes("pk-mem"), 0x07, kGlobal)
                                   .Set(u"BootOrder", {1, 0, 2, 0}, 0x07, kGlobal)
                                   .Set(u"Boot0001", Bytes("opt1"), 0x07, kGlobal)
                                   .Set(u"Boot0003", Bytes("unlisted"), 0x07, kGlobal)
                                   .Set(u"Plain", Bytes("mem"))
                                   .image();
    w.flash.Poke(kFlashBase, smm.data(), smm.size());
    s.flash = w.flash.Snapshot();
  }
  std::vector<uint8_t> outside = AreaBuilder(kArea, kAreaStateComplete)
                                     .Set(u"KEK", Bytes("kek-new"), 0x07, kGlobal)
                                     .Set(u"Fresh", Bytes("f"))
                                     .Set(u"Boot0002", Bytes("opt2"), 0x07, kGlobal)
                                     .image();
  // The outside store, plus what is carried: the protected PK (KEK is there
  // already and keeps its new value), BootOrder and the listed Boot0001.
  s.finalKeys = {Key(u"KEK", kGlobal),      Key(u"Fresh", kVendor),    Key(u"Boot0002", kGlobal),
                 Key(u"PK", kGlobal),       Key(u"BootOrder", kGlobal), Key(u"Boot0001", kGlobal)};
  s.afterBoot = [outside, into](World& w) {
    w.flash.Poke(kFlashBase + into * kArea, outside.data(), outside.size());
  };
  s.steps = {[](World& w) {
    Status r = VerifyAndRecoverStore(w.nv);
    return !IsError(r) && r != STORE_ADOPTED ? uefi::EFI_ABORTED : r;
  }};
  return s;
}

void Report(const Harness& h) {
  const Stats& st = h.stats();
  std::printf(
      "[powerloss] %-15s K=%llu cut points, %llu cuts checked, %llu depth-2 cuts, %llu failures; "
      "operation %.1f ms modeled device time\n",
      h.scenario().name.c_str(), static_cast<unsigned long long>(st.k), static_cast<unsigned long long>(st.cases),
      static_cast<unsigned long long>(st.depth2Cases), static_cast<unsigned long long>(st.failures),
      static_cast<double>(st.timeNs) / 1e6);
  if (st.tornLinkCases > 0) {
    std::printf("[powerloss]   %llu torn-link cuts\n", static_cast<unsigned long long>(st.tornLinkCases));
  }
  if (st.fills > 0) {
    std::printf("[powerloss]   fill after %llu cuts: %llu writes, %llu compacted and then full\n",
                static_cast<unsigned long long>(st.fills), static_cast<unsigned long long>(st.fillWrites),
                static_cast<unsigned long long>(st.fillsFull));
  }
  for (auto& [n, names] : st.notCarried) {
    std::string list;
    for (auto& k : names) list += " " + k;
    std::printf("[powerloss]   cut at %3llu (%s) leaves uncarried:%s\n", static_cast<unsigned long long>(n),
                st.ops[n - 1].c_str(), list.c_str());
  }
  if (h.scenario().refill) {
    for (auto& [n, names] : st.lost) {
      std::string list;
      for (auto& k : names) list += " " + k;
      std::printf("[powerloss]   cut at %3llu (%s) loses up to %zu:%s\n", static_cast<unsigned long long>(n),
                  st.ops[n - 1].c_str(), st.worstLoss.at(n), list.c_str());
    }
  }
}

class PowerLoss : public ::testing::TestWithParam<std::string> {};

TEST_P(PowerLoss, EveryCutLeavesALoadableConsistentUsableStore) {
  const std::string& which = GetParam();
  const char* replay = ReplayFilter();
  if (replay != nullptr && std::string(replay).rfind(which + "/", 0) != 0) GTEST_SKIP() << "replaying " << replay;
  Scenario s;
  if (which == "history") s = HistoryScenario();
  if (which == "update-fits") s = UpdateFitsScenario();
  if (which == "rewrite-spare") s = RewriteScenario(2);
  if (which == "refill-single") s = RewriteScenario(1);
  if (which == "rewrite-large") s = LargeRewriteScenario();
  if (which == "outside-active") s = OutsideWriterScenario(0);
  if (which == "outside-spare") s = OutsideWriterScenario(1);
  if (which == "outside-single") s = OutsideWriterScenario(0, 1);
  Harness h(std::move(s));
  h.Run();
  Report(h);
  if (replay == nullptr) {
    EXPECT_GT(h.stats().cases, h.stats().k);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerLoss,
                         ::testing::Values("history", "update-fits", "rewrite-spare", "refill-single",
                                           "rewrite-large", "outside-active", "outside-spare",
                                           "outside-single"),
                         [](const ::testing::TestParamInfo<std::string>& i) {
                           std::string n = i.param;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

}  // namespace
}  // namespace powerloss

namespace powerloss {
namespace {

// A cut during the link program of an update can leave the old instance's
// Next with some of its bits still set: it then points past the new record,
// and the old value reads. Writes made after the reboot must not put a
// record where that link points, or the variable would read that record's
// bytes (and a compaction would keep them). The cut and the seed are one
// case where the torn link stays inside the area.
TEST(TornLink, WritesAfterTheCutNeverChangeTheOldValue) {
  World w(2);
  ASSERT_EQ(w.Boot(), STORE_FORMATTED);
  ASSERT_EQ(w.Set(u"A", Bytes("a1")), EFI_SUCCESS);
  ASSERT_EQ(w.Set(u"B", Bytes("b1")), EFI_SUCCESS);
  w.flash.CutPowerAt(3, TornProgram::kRandomBits, TornErase::kPrefixErased, 1584);
  w.Set(u"A", Bytes("a2"));
  ASSERT_TRUE(w.flash.last_cut().happened);
  ASSERT_FALSE(IsError(w.Boot()));
  uint64_t nameSize = 0;
  const uint8_t* head = FindVariableInStore(u"A", &kVendor, &nameSize, w.nv);
  ASSERT_NE(head, nullptr);
  uint32_t link = RecordNext(head);
  ASSERT_NE(link, 0xFFFFFFu);
  ASSERT_LT(link, kArea) << "the seed no longer leaves the link inside the area";
  std::vector<uint8_t> a = w.Read()[Key(u"A", kVendor)];
  ASSERT_TRUE(a == Entry(0x07, Bytes("a1")) || a == Entry(0x07, Bytes("a2")));

  Content want = w.Read();
  for (int i = 0; i < 400; ++i) {
    std::u16string name = u"P";
    name += static_cast<char16_t>(u'A' + i / 26);
    name += static_cast<char16_t>(u'a' + i % 26);
    std::vector<uint8_t> value(1 + (i * 7 + 1584) % 23, static_cast<uint8_t>('0' + i % 10));
    value[0] = 'd';
    if (value.size() > 1) value[1] = '.';
    if (w.Write(name, value) != EFI_SUCCESS) break;
    want[Key(name, kVendor)] = Entry(0x07, value);
  }
  ASSERT_FALSE(IsError(w.Boot()));
  Content seen = w.Read();
  EXPECT_EQ(seen[Key(u"A", kVendor)], a);
  EXPECT_EQ(seen[Key(u"B", kVendor)], Entry(0x07, Bytes("b1")));
  for (auto& [k, v] : want) EXPECT_EQ(seen[k], v) << k;
  EXPECT_EQ(seen.size(), want.size());
}

}  // namespace
}  // namespace powerloss
