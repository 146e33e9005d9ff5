// Power-loss harness over the firmware's own write path: the stores are
// started by StartStores and every step is a SetVariable call (create,
// update, append, delete, authenticated writes from the committed vectors,
// writes that need a compaction, and a firmware-internal write that needs
// the second reclaim round). For each scenario the steps run once to count
// their flash programs and erases (K); then for every n in 1..K the flash is
// restored, the power is cut at operation n with that operation left torn
// in each way the device can leave it, the stores are started anew as after
// a reboot, and the outcome is checked:
//   * the start succeeds, and the name index, GetNextVariableName and
//     GetVariable agree with a plain walk of every store of the chain (the
//     defaults views included); whole names and whole GUIDs are compared;
//   * the stores show exactly the content before or after the step that was
//     cut (every other variable keeps its value, the one being written reads
//     its old or its new value and nothing else);
//   * the same flash started with the non-volatile store kept in memory
//     (STORE_TABLE_NV_IN_MEMORY) shows the same, takes writes until full in
//     memory, and never touches the flash (for one mode of each cut point);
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
//
// The writes run as from outside SMM after ready-to-lock, so that no fill
// write runs the second reclaim round; the round-2 scenario makes its one
// write as the firmware. Losses are accepted only where the design has
// them, and each scenario names the variables that may go:
//   * refill-single: the single area is empty while the compacted variables
//     are written back, so any of them may be lost (reported per cut point);
//   * outside-single: an outside writer's store adopted on a single area
//     gets the carried variables (PK, BootOrder, Boot0001) appended one by
//     one, and the write that found it (Trigger) after them: a cut may leave
//     only some of these (reported per cut point), never a variable of the
//     adopted store lost or a value that is neither;
//   * round2-internal: the uncut write itself keeps only the protected
//     variables and the one written (the second round's outcome).
// For the rewrite scenarios the start, recovery and following write after
// the first cut are cut once more (depth 2).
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
#include "tests/powerloss/setvar_world.h"

namespace powerloss {
namespace {

using flashtest::AreaBuilder;
using namespace nvram;
using platform::FlashOp;
using platform::NorFlash;
using platform::TornErase;
using platform::TornProgram;
using setvar_test::B;
using setvar_test::Content;
using setvar_test::Describe;
using setvar_test::Entry;
using setvar_test::Key;
using setvar_test::kFlashBase;
using setvar_test::kGlobal;
using setvar_test::kVendor;
using uefi::EFI_SUCCESS;
using uefi::IsError;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kArea = 0x4000;
constexpr Guid kOtherVendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kOtherVendor only in its last byte: a compare of part of the
// GUID would take one for the other.
constexpr Guid kThirdVendor = {0x5A5A0001, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr Guid kHwErr = {0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

std::vector<uint8_t> Fill(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// Where the areas lie: one or two, their size, an offset from the start of
// the device (not a multiple of the 4 KiB block: every erase then saves and
// restores the neighbouring bytes of its first and last block), and the
// store-table flags.
struct Geometry {
  int areas = 2;
  uint64_t area = kArea;
  uint64_t offset = 0;
  uint32_t flags = 0;
};

// One machine: a NOR device and the stores started over it as the driver
// starts them.
struct World {
  explicit World(const Geometry& g) : geo(g), sv(Options(g)), flash(sv.flash) { sv.external = true; }

  static setvar_test::WorldOptions Options(const Geometry& g) {
    setvar_test::WorldOptions o;
    o.areas = g.areas;
    o.areaSize = g.area;
    o.areaOffset = g.offset;
    o.flashBytes = g.offset != 0 ? g.offset + g.areas * g.area + 0x1000 - g.offset % 0x1000 : 0;
    o.tableFlags = g.flags;
    return o;
  }

  Geometry geo;
  setvar_test::World sv;
  NorFlash& flash;
  // A cut armed right after the next power-on (Boot clears any).
  std::function<void()> armAtPowerOn;

  VarStore* nv() const { return gStore.Table.NvStore; }

  Status Boot(uint32_t extraFlags = 0) {
    sv.opt.tableFlags = geo.flags | extraFlags;
    sv.afterPowerOn = armAtPowerOn;
    armAtPowerOn = nullptr;
    return sv.Boot();
  }

  // The visible content; a single "<inconsistent>" entry when the index,
  // the enumeration and the walk of the stores disagree.
  Content Read() const {
    Content c;
    ::testing::AssertionResult r = sv.Consistent(&c);
    if (!r) {
      c.clear();
      c["<inconsistent>"] = B(r.message());
    }
    return c;
  }

  // Builds flash images without the write path (no compaction, no checks).
  Status RawSet(const std::u16string& name, const std::vector<uint8_t>& value, const Guid& g = kVendor,
                uint32_t attributes = 0x07) {
    VarStore* s = nv();
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &g, &nameSize, s);
    if (head != nullptr) {
      return AppendUpdateRecord(head, nameSize, attributes, value.size(), value.data(), LatestInstance(head, s),
                                nullptr, s, s->Ops);
    }
    return CreateVariableRecord(name.c_str(), &g, attributes, value.size(), value.data(), s, nullptr, nullptr,
                                nullptr, 0);
  }

  // A SetVariable write; *reclaimed tells whether it erased (compacted) or
  // found the store full even after compaction.
  Status Write(const std::u16string& name, const std::vector<uint8_t>& value, const Guid& g = kVendor,
               bool* reclaimed = nullptr, uint32_t attributes = 0x07) {
    uint64_t erases = flash.counters().erases;
    Status s = SetVariable(name.c_str(), &g, attributes, value.size(), value.empty() ? nullptr : value.data());
    if (reclaimed != nullptr) *reclaimed = flash.counters().erases > erases || s == uefi::EFI_OUT_OF_RESOURCES;
    return s;
  }

  Status Delete(const std::u16string& name, const Guid& g = kVendor) {
    return SetVariable(name.c_str(), &g, 0, 0, nullptr);
  }

  // An authenticated write of a committed vector.
  Status WriteAuth(const std::u16string& name, const Guid& g, uint32_t attributes, const char* file) {
    Bytes data = vectors::Read(file);
    if (data.empty()) return uefi::EFI_NOT_FOUND;
    return SetVariable(name.c_str(), &g, attributes, data.size(), data.data());
  }
};

// ---------------------------------------------------------------------------
// Scenarios

struct Scenario {
  std::string name;
  Geometry geo;
  // Flash before the operation (the setup may poke more after booting).
  std::vector<uint8_t> flash;
  std::function<void(World&)> afterBoot;         // e.g. an outside writer
  std::vector<std::function<Status(World&)>> steps;
  bool refill = false;  // losses of variables accepted (and measured)
  bool partialCarry = false;  // a part of the carried variables accepted (and measured)
  // With refill or partialCarry: the only variables a cut may take away;
  // empty with refill = any variable of the store.
  std::set<std::string> mayLose;
  // A step that makes two changes (a recovery, then its own write) may also
  // be cut between them: the state after it without these keys.
  std::set<std::string> intermediateWithout;
  // Also start each torn-link cut with the store in memory (see the
  // disabled test below).
  bool tornLinksInMemory = false;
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
  uint64_t inMemoryCases = 0;
};

const char* ReplayFilter() {
  const char* r = std::getenv("NVRAM_POWERLOSS_REPLAY");
  return r != nullptr && *r != 0 ? r : nullptr;
}

class Harness {
 public:
  explicit Harness(Scenario s) : sc_(std::move(s)), w_(sc_.geo) {}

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
      if (!sc_.intermediateWithout.empty()) {
        Content mid = after[step + 1];
        for (auto& k : sc_.intermediateWithout) mid.erase(k);
        ok.push_back(mid);
      }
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
      if (sc_.partialCarry && AcceptablePartialCarry(*seen, ok, &lost) && Bounded(lost)) {
        stats_.notCarried[n].insert(lost.begin(), lost.end());
        return InMemory(id, m, *seen, verbose) && Usable(id, *seen, verbose);
      }
      if (!sc_.refill || !AcceptableWithLoss(*seen, ok, &lost) || !Bounded(lost)) {
        std::string want;
        for (auto& c : ok) want += "\n    " + Describe(c);
        Fail(id, "content after the cut is\n    " + Describe(*seen) + "\n  expected one of" + want);
        return false;
      }
      stats_.lost[n].insert(lost.begin(), lost.end());
      stats_.worstLoss[n] = std::max(stats_.worstLoss[n], lost.size());
    }
    return InMemory(id, m, *seen, verbose) && Usable(id, *seen, verbose);
  }

  bool Bounded(const std::set<std::string>& lost) const {
    if (sc_.mayLose.empty()) return sc_.refill;
    for (auto& k : lost) {
      if (!sc_.mayLose.count(k)) return false;
    }
    return true;
  }

  // The cut flash started with the non-volatile store in memory: the same
  // content, writes until full (or a bound) land in memory only, and the
  // flash is never written. Then a normal start for what follows. One mode
  // of each kind per cut point (the first random seed).
  bool InMemory(const std::string& id, const Mode& m, const Content& seen, bool verbose) {
    if (m.seed != 1 || (sc_.geo.flags & STORE_TABLE_NV_IN_MEMORY) != 0) return true;
    ++stats_.inMemoryCases;
    std::vector<uint8_t> before = w_.flash.Snapshot();
    if (IsError(w_.Boot(STORE_TABLE_NV_IN_MEMORY))) {
      Fail(id, "in-memory start failed");
      return false;
    }
    Content got = w_.Read();
    if (got != seen) {
      Fail(id, "in memory the store shows\n    " + Describe(got) + "\n  expected\n    " + Describe(seen));
      return false;
    }
    Content want = seen;
    for (int i = 0; i < 300; ++i) {
      std::u16string name = u"M" + std::u16string(1, static_cast<char16_t>(u'a' + i % 23));
      std::vector<uint8_t> value(1 + (i * 7) % 40, static_cast<uint8_t>(i));
      Status s = w_.Write(name, value);
      if (s == uefi::EFI_OUT_OF_RESOURCES) break;
      if (IsError(s)) {
        Fail(id, "in-memory write " + std::to_string(i) + " failed: status " + std::to_string(s));
        return false;
      }
      want[Key(name, kVendor)] = Entry(0x07, value);
    }
    got = w_.Read();
    if (verbose) std::printf("%s: in memory after writes %s\n", id.c_str(), Describe(got).c_str());
    if (got != want) {
      Fail(id, "in memory after writes the store shows\n    " + Describe(got) + "\n  expected\n    " + Describe(want));
      return false;
    }
    if (w_.flash.Snapshot() != before) {
      Fail(id, "the in-memory store wrote the flash");
      return false;
    }
    if (IsError(w_.Boot())) {
      Fail(id, "start after the in-memory run failed");
      return false;
    }
    return true;
  }

  // A following write succeeds and survives a reboot. With `fill`, the
  // writes go on after it (FillStore) before that reboot, and then every
  // variable must read the value it had after the cut, the probe its value
  // and every filler its last written value.
  bool Usable(const std::string& id, const Content& seen, bool verbose, const char16_t* probe = u"Probe",
              bool fill = true) {
    std::vector<uint8_t> value = B("probe-value");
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
    const int bound = static_cast<int>(kFillWritesPer16K * (sc_.geo.area / 0x4000));
    for (; writes < bound && !full; ++writes) {
      // Every third write updates an earlier filler (longer or shorter), so
      // that superseded records pile up and a compaction has work to do.
      bool update = created > 0 && writes % 3 == 2;
      int index = update ? (writes * 7) % created : created;
      // Lower-case first letters, spread over the name index's buckets (the
      // scenarios' own names start upper-case).
      std::u16string name = std::u16string(1, static_cast<char16_t>(u'a' + index % 26)) + u"f" +
                            std::u16string(1, static_cast<char16_t>(u'A' + index / 26 % 26)) +
                            std::u16string(1, static_cast<char16_t>(u'A' + index / 676 % 26));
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
      // The same torn link in a store served by the memory operations.
      if (sc_.tornLinksInMemory && !InMemory(id, {true, static_cast<int>(TornProgram::kRandomBits), 1}, seen, verbose)) {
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
    bool counted = !IsError(w_.Boot()) && !IsError(w_.Write(u"Probe", B("probe-value")));
    std::vector<FlashOp> kinds2;
    for (auto& r : w_.flash.log()) {
      if (r.op == FlashOp::Program || r.op == FlashOp::Erase) kinds2.push_back(r.op);
    }
    w_.flash.set_recording(false);
    if (!counted) return;  // reported by the depth-1 case
    uint64_t k2 = w_.flash.mutations() - before;
    Content withProbe = seen1;
    withProbe[Key(u"Probe", kVendor)] = Entry(0x07, B("probe-value"));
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
        if (!IsError(s)) w_.Write(u"Probe", B("probe-value"));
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
            !(sc_.geo.areas == 1 && AcceptableWithLoss(seen, {seen1, withProbe}, &lost))) {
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

std::vector<uint8_t> FormattedFlash(const Geometry& g) {
  World w(g);
  EXPECT_EQ(w.Boot(), STORE_FORMATTED);
  return w.flash.Snapshot();
}

// Live, superseded, appended and deleted variables, non-ASCII names, GUIDs
// that differ only in their last byte, a hardware error record and an
// authenticated variable with its timestamp and signer digest; one
// SetVariable per step.
std::vector<std::function<Status(World&)>> HistorySteps() {
  return {
      [](World& w) { return w.Write(u"A", B("a1")); },
      [](World& w) { return w.Write(u"B", B("b1")); },
      [](World& w) { return w.Write(u"A", B("a2-longer")); },
      [](World& w) { return w.Write(u"C", B("c1"), kOtherVendor); },
      [](World& w) { return w.Write(u"C", B("c-third"), kThirdVendor); },
      [](World& w) { return w.Delete(u"B"); },
      [](World& w) { return w.Write(u"D\u00e9\u4e2d", B("d1")); },
      [](World& w) { return w.Write(u"A", B("+append"), kVendor, nullptr, 0x47); },
      [](World& w) { return w.Write(u"B", B("b2")); },
      [](World& w) { return w.Delete(u"C", kOtherVendor); },
      [](World& w) { return w.WriteAuth(u"MyVar", vectors::kOwnerGuid, 0x27, "MyVar_create.auth"); },
      [](World& w) { return w.Write(u"HwErrRec0001", B("hw-record"), kHwErr, nullptr, 0x0F); },
      [](World& w) { return w.WriteAuth(u"MyVar", vectors::kOwnerGuid, 0x27, "MyVar_update.auth"); },
  };
}

std::vector<uint8_t> HistoryFlash(const Geometry& g, bool nearlyFull) {
  World w(g);
  EXPECT_EQ(w.Boot(), STORE_FORMATTED);
  for (auto& step : HistorySteps()) EXPECT_EQ(step(w), EFI_SUCCESS);
  if (nearlyFull) {
    // Superseded values of a filler until the target's next value no longer
    // fits, so that its write needs a reclaim.
    for (int i = 0; i < 200; ++i) {
      if (w.RawSet(u"Filler", Fill(250, static_cast<uint8_t>(i))) != EFI_SUCCESS) break;
    }
    for (uint8_t i = 0; w.RawSet(u"Small", Fill(24, i)) == EFI_SUCCESS; ++i) {
    }
  }
  return w.flash.Snapshot();
}

Scenario HistoryScenario() {
  Scenario s;
  s.name = "history";
  s.flash = FormattedFlash(s.geo);
  s.steps = HistorySteps();
  return s;
}

Scenario UpdateFitsScenario() {
  Scenario s;
  s.name = "update-fits";
  s.flash = HistoryFlash(s.geo, false);
  s.steps = {[](World& w) { return w.Write(u"A", B("a4-updated")); },
             [](World& w) { return w.Write(u"E", B("e1")); },
             [](World& w) { return w.Delete(u"D\u00e9\u4e2d"); },
             [](World& w) { return w.Write(u"E", B("+e2"), kVendor, nullptr, 0x47); },
             [](World& w) { return w.WriteAuth(u"MyVar", vectors::kOwnerGuid, 0x27, "MyVar_delete.auth"); }};
  return s;
}

// The update is meant to need a reclaim (round 1).
Status ReclaimingWrite(World& w, const std::u16string& name, const std::vector<uint8_t>& value) {
  bool reclaimed = false;
  Status r = w.Write(name, value, kVendor, &reclaimed);
  return !IsError(r) && !reclaimed ? uefi::EFI_ABORTED : r;
}

Scenario RewriteScenario(int areas, uint64_t offset = 0) {
  Scenario s;
  s.name = offset != 0 ? "rewrite-unaligned" : areas == 2 ? "rewrite-spare" : "refill-single";
  s.geo.areas = areas;
  s.geo.offset = offset;
  s.refill = areas == 1;
  s.depth2 = true;
  s.lightDepth2 = offset != 0;
  s.flash = HistoryFlash(s.geo, true);
  s.steps = {[](World& w) { return ReclaimingWrite(w, u"A", Fill(400, 0xA4)); }};
  return s;
}

// A rewrite of a larger store: 64 KiB areas, a couple of hundred variables
// under a handful of vendor GUIDs, every one superseded a few times.
Scenario LargeRewriteScenario() {
  constexpr uint64_t kLarge = 0x10000;
  Scenario s;
  s.name = "rewrite-large";
  s.geo.area = kLarge;
  s.depth2 = true;
  s.lightDepth2 = true;
  World w(s.geo);
  EXPECT_EQ(w.Boot(), STORE_FORMATTED);
  Guid vendors[5];
  for (uint32_t g = 0; g < 5; ++g) vendors[g] = {0x6B6B0000 + g, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, static_cast<uint8_t>(g)}};
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 200; ++i) {
      std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                            std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
      Status r = w.RawSet(name, Fill(20 + (i * 7) % 60, static_cast<uint8_t>(round * 16 + i)), vendors[i % 5]);
      if (r != EFI_SUCCESS) break;
    }
  }
  for (uint8_t i = 0; w.RawSet(u"Small", Fill(24, i)) == EFI_SUCCESS; ++i) {
  }
  s.flash = w.flash.Snapshot();
  s.steps = {[](World& w) { return ReclaimingWrite(w, u"Small", Fill(900, 0x5E)); }};
  return s;
}

// A store full of unprotected variables, two protected ones and "Grow":
// the firmware's own write of Grow, 100 bytes longer, fits only after the
// second round, which keeps the protected variables and Grow alone. Written
// from outside SMM the same request fails and loses nothing (unit test).
Scenario Round2Scenario() {
  Scenario s;
  s.name = "round2-internal";
  s.depth2 = true;
  World w(s.geo);
  EXPECT_EQ(w.Boot(), STORE_FORMATTED);
  EXPECT_EQ(w.RawSet(u"Grow", Fill(1500, 1)), EFI_SUCCESS);
  EXPECT_EQ(w.RawSet(u"ConIn", {1, 0}, kGlobal), EFI_SUCCESS);
  EXPECT_EQ(w.RawSet(u"Lang", B("eng"), kGlobal), EFI_SUCCESS);
  std::u16string last;
  for (int i = 0; i < 400; ++i) {
    std::u16string name = u"U" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                          std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    if (w.RawSet(name, Fill(i < 30 ? 400 : 30, static_cast<uint8_t>(i))) != EFI_SUCCESS) {
      if (i >= 30) break;
      continue;
    }
    last = name;
  }
  // One small variable dropped: a compaction wins just enough for the
  // harness's probe, not for Grow's 100 more bytes.
  uint64_t nameSize = 0;
  EXPECT_EQ(DeleteRecord(FindVariableInStore(last.c_str(), &kVendor, &nameSize, w.nv()), w.nv()), EFI_SUCCESS);
  s.flash = w.flash.Snapshot();
  s.finalKeys = {Key(u"Grow", kVendor), Key(u"ConIn", kGlobal)};
  s.steps = {[](World& w) {
    gDriverFlags.CallerOutsideSmm = 0;  // as a call through the SMM variable protocol
    Status r = w.Write(u"Grow", Fill(1600, 2));
    gDriverFlags.CallerOutsideSmm = 1;
    return r;
  }};
  return s;
}

// A StdDefaults container with two defaults, one overridden in NvStore:
// override the other, drop the override (its default shows again), append.
Scenario DefaultsScenario() {
  Scenario s;
  s.name = "defaults";
  World w(s.geo);
  EXPECT_EQ(w.Boot(), STORE_FORMATTED);
  std::vector<uint8_t> nested(0x300, 0xFF);
  VarStore n{};
  n.Base = nested.data();
  n.Size = nested.size();
  n.Flags = VAR_STORE_NON_VOLATILE;
  n.Ops = &gMemoryStoreOps;
  LoadStore(&n);
  for (const char16_t* name : {u"D0", u"D1"}) {
    Bytes d = B("default");
    EXPECT_EQ(CreateVariableRecord(name, &kVendor, 0x07, d.size(), d.data(), &n, nullptr, nullptr, nullptr, 0),
              EFI_SUCCESS);
  }
  EXPECT_EQ(w.RawSet(kStdDefaultsName, nested, kDefaultsGuid, 0x03), EFI_SUCCESS);
  EXPECT_EQ(w.RawSet(u"D1", B("override"), kVendor), EFI_SUCCESS);
  EXPECT_EQ(w.RawSet(u"A", B("a")), EFI_SUCCESS);
  s.flash = w.flash.Snapshot();
  s.steps = {[](World& w) { return w.Write(u"D0", B("mine")); },
             [](World& w) { return w.Delete(u"D1"); },
             [](World& w) { return w.Write(u"A", B("+more"), kVendor, nullptr, 0x47); },
             [](World& w) { return w.Delete(u"D0"); }};
  return s;
}

// The SMM store lives in area 0; someone else then writes a complete store
// (state 0x07) into area `into`, and the next SetVariable's recovery finds
// it, carries what must survive, and then makes its own write.
Scenario OutsideWriterScenario(int into, int areas = 2) {
  Scenario s;
  s.name = areas == 1 ? "outside-single" : into == 0 ? "outside-active" : "outside-spare";
  s.geo.areas = areas;
  s.partialCarry = areas == 1;
  s.depth2 = true;
  {
    World w(s.geo);
    std::vector<uint8_t> smm = AreaBuilder(kArea)
                                   .Set(u"KEK", B("kek-old"), 0x07, kGlobal)
                                   .Set(u"PK", B("pk-mem"), 0x07, kGlobal)
                                   .Set(u"BootOrder", {1, 0, 2, 0}, 0x07, kGlobal)
                                   .Set(u"Boot0001", B("opt1"), 0x07, kGlobal)
                                   .Set(u"Boot0003", B("unlisted"), 0x07, kGlobal)
                                   .Set(u"Plain", B("mem"))
                                   .image();
    w.flash.Poke(kFlashBase, smm.data(), smm.size());
    s.flash = w.flash.Snapshot();
  }
  std::vector<uint8_t> outside = AreaBuilder(kArea, kAreaStateComplete)
                                     .Set(u"KEK", B("kek-new"), 0x07, kGlobal)
                                     .Set(u"Fresh", B("f"))
                                     .Set(u"Boot0002", B("opt2"), 0x07, kGlobal)
                                     .image();
  // The outside store, plus what is carried: the protected PK (KEK is there
  // already and keeps its new value), BootOrder and the listed Boot0001;
  // then the write itself.
  s.finalKeys = {Key(u"KEK", kGlobal),  Key(u"Fresh", kVendor),      Key(u"Boot0002", kGlobal),
                 Key(u"PK", kGlobal),   Key(u"BootOrder", kGlobal),  Key(u"Boot0001", kGlobal),
                 Key(u"Trigger", kVendor)};
  // What a cut may leave out on a single area: the carried variables and
  // the write after them. Never a variable of the adopted store.
  s.mayLose = {Key(u"PK", kGlobal), Key(u"BootOrder", kGlobal), Key(u"Boot0001", kGlobal), Key(u"Trigger", kVendor)};
  s.afterBoot = [outside, into](World& w) {
    w.flash.Poke(kFlashBase + into * kArea, outside.data(), outside.size());
  };
  s.intermediateWithout = {Key(u"Trigger", kVendor)};
  s.steps = {[](World& w) { return w.Write(u"Trigger", B("t")); }};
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
  if (st.inMemoryCases > 0) {
    std::printf("[powerloss]   %llu cuts also started in memory\n", static_cast<unsigned long long>(st.inMemoryCases));
  }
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
  if (which == "rewrite-unaligned") s = RewriteScenario(2, 0x800);
  if (which == "round2-internal") s = Round2Scenario();
  if (which == "defaults") s = DefaultsScenario();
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

// Areas that do not start on a 4 KiB block: erasing the spare area erases
// the block it shares with the active area and programs the active area's
// bytes back from a scratch slot. A cut between the erase and that program
// loses those bytes (there: the active area's GUID table), and after the
// reboot no variable can be read (replay id rewrite-unaligned/2:none). The
// flash layer has to keep the active area's bytes safe across that window
// (or refuse such a geometry); enable this scenario once it does.
TEST(PowerLossUnaligned, DISABLED_EveryCutLeavesALoadableConsistentUsableStore) {
  const char* replay = ReplayFilter();
  if (replay != nullptr && std::string(replay).rfind("rewrite-unaligned/", 0) != 0) GTEST_SKIP();
  Harness h(RewriteScenario(2, 0x800));
  h.Run();
  Report(h);
}

// A torn update link in a non-volatile store served by the memory
// operations (STORE_TABLE_NV_IN_MEMORY): before the torn-link guard was kept
// per store rather than per set of operations, a later write landed where the
// link points and changed an old variable's value (update-fits/9:torn-link:160:
// "E" read a filler's bytes).
TEST(PowerLossTornLinkInMemory, OldValuesSurviveLaterWrites) {
  for (Scenario s : {HistoryScenario(), UpdateFitsScenario(), DefaultsScenario()}) {
    s.tornLinksInMemory = true;
    Harness h(std::move(s));
    h.Run();
    Report(h);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerLoss,
                         ::testing::Values("history", "update-fits", "rewrite-spare", "refill-single",
                                           "rewrite-large", "round2-internal", "defaults",
                                           "outside-active", "outside-spare", "outside-single"),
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
  World w(Geometry{});
  ASSERT_EQ(w.Boot(), STORE_FORMATTED);
  ASSERT_EQ(w.RawSet(u"A", B("a1")), EFI_SUCCESS);
  ASSERT_EQ(w.RawSet(u"B", B("b1")), EFI_SUCCESS);
  w.flash.CutPowerAt(3, TornProgram::kRandomBits, TornErase::kPrefixErased, 1584);
  w.RawSet(u"A", B("a2"));
  ASSERT_TRUE(w.flash.last_cut().happened);
  ASSERT_FALSE(IsError(w.Boot()));
  uint64_t nameSize = 0;
  const uint8_t* head = FindVariableInStore(u"A", &kVendor, &nameSize, w.nv());
  ASSERT_NE(head, nullptr);
  uint32_t link = RecordNext(head);
  ASSERT_NE(link, 0xFFFFFFu);
  ASSERT_LT(link, kArea) << "the seed no longer leaves the link inside the area";
  std::vector<uint8_t> a = w.Read()[Key(u"A", kVendor)];
  ASSERT_TRUE(a == Entry(0x07, B("a1")) || a == Entry(0x07, B("a2")));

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
  EXPECT_EQ(seen[Key(u"B", kVendor)], Entry(0x07, B("b1")));
  for (auto& [k, v] : want) EXPECT_EQ(seen[k], v) << k;
  EXPECT_EQ(seen.size(), want.size());
}

}  // namespace
}  // namespace powerloss
