// Flash wear and rewrite cost of the flash-backed store on the NOR model.
//
// BM_RandomUpdates: a 64 KiB store (two 64 KiB areas) holding 20 KiB of
// live variables takes 10,000 random updates of 100-byte values. Reported
// per update: bytes programmed and erased, modeled device time (mean and the
// worst single update), each beside the ideal of programming only the record
// that carries the new value; and the erase cycles of every block.
//
// BM_Rewrite/N: one compaction and rewrite of a full 192 KiB store holding
// N variables (about 64 KiB of them live, the rest superseded updates): the
// host CPU time beside the modeled device time and beside a memcpy of
// 192 KiB measured in the same run.
//
// An update is composed the way the store layer allows it today: the store
// verified against the flash (VerifyAndRecoverStore, as before every
// SetVariable update; it lets the write erase one block of the spare given
// up at the last rewrite), then in place
// with AppendUpdateRecord (CreateVariableRecord for a new variable) through
// the flash store operations; when that reports the store full, the old
// head is marked invalid in the image only, BuildCompactedCopy makes a
// compacted copy in a scratch slot, CreateVariableRecord writes the new
// value into the copy, and CommitStoreImage writes the copy over the store
// through the spare area.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nvram/flash/reclaim.h"
#include "platform/flash/nor_flash.h"
#include "smm_frame/frame.h"

namespace {

using namespace nvram;
using platform::NorFlash;

constexpr uint64_t kFlashBase = 0xFF800000;
constexpr Guid kVendor = {0x5E7A19C3, 0x0B42, 0x4F6D, {0x8E, 0x13, 0x27, 0xA1, 0x6C, 0x90, 0x3D, 0x54}};
constexpr uint32_t kAttributes = 0x07;  // NV | BS | RT

double ThreadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// What programming [address, address + length) costs on the model's part,
// page by page with its published figures: the ideal for one record.
uint64_t IdealProgramNs(uint64_t address, uint64_t length) {
  uint64_t total = 0;
  while (length > 0) {
    uint64_t chunk = std::min(NorFlash::kPageSize - address % NorFlash::kPageSize, length);
    total += std::min(NorFlash::kPageProgramNs,
                      NorFlash::kFirstByteProgramNs + NorFlash::kNextByteProgramNs * (chunk - 1));
    address += chunk;
    length -= chunk;
  }
  return total;
}

std::u16string Name(unsigned i) {
  char buf[16];
  std::snprintf(buf, sizeof(buf), "Var%04u", i);
  return std::u16string(buf, buf + std::strlen(buf));
}

struct UpdateInfo {
  Status status = uefi::EFI_SUCCESS;
  bool rewrote = false;
  uint64_t recordBytes = 0;   // the record carrying the new value
  uint64_t recordOffset = 0;  // its offset in the area
  double compactCpuNs = 0;    // BuildCompactedCopy + the record into the copy
  double commitCpuNs = 0;     // CommitStoreImage
};

// A two-area flash store as the start-up leaves it: formatted by Load,
// registered as NvStore, three scratch slots of the area size.
class FlashStore {
 public:
  explicit FlashStore(uint64_t areaSize)
      : area_size_(areaSize), flash_(kFlashBase, 2 * areaSize), image_(areaSize, 0xFF),
        scratch_(3 * areaSize, 0) {
    ResetStoreLayer();
    ResetDriverFlags();
    ResetFlashLayer();
    frame::ResetFrame();
    frame::gFrame.InSmm = 1;
    SetScratchSlots(scratch_.data(), static_cast<uint32_t>(scratch_.size()));
    InitFlashStoreOps(&gFlash.Ops, flash_.Bind(), kFlashBase, kFlashBase + areaSize);
    VarStore d{};
    d.Base = image_.data();
    d.Size = areaSize;
    d.Flags = VAR_STORE_NON_VOLATILE;
    d.Ops = &gFlash.Ops;
    load_status_ = gFlash.Ops.Load(&gFlash.Ops, image_.data(), areaSize, false, &d.HeaderLength);
    ResetStore(&d);
    RegisterStores(&d);
    nv_ = gStore.Table.NvStore;
  }

  bool ok() const { return !uefi::IsError(load_status_) && nv_ != nullptr; }
  NorFlash& flash() { return flash_; }
  VarStore* nv() { return nv_; }
  uint64_t area_size() const { return area_size_; }

  // One SetVariable of a non-volatile value, as composed above.
  UpdateInfo Update(const std::u16string& name, const uint8_t* data, uint64_t size,
                    bool inPlaceOnly = false) {
    UpdateInfo u;
    // As SetVariable: the store is checked against the flash first, which
    // also lets the write spend one step of the spare's erase.
    u.status = VerifyAndRecoverStore(nv_);
    if (u.status != uefi::EFI_SUCCESS) return u;
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &kVendor, &nameSize, nv_);
    if (StoreTailIsClean(nv_)) {
      uint8_t* at = nv_->Free;
      if (head != nullptr) {
        u.status = AppendUpdateRecord(head, nameSize, kAttributes, size, data, LatestInstance(head, nv_),
                                      nullptr, nv_, nv_->Ops);
      } else {
        u.status = CreateVariableRecord(name.c_str(), &kVendor, kAttributes, size, data, nv_, nullptr,
                                        nullptr, nullptr, 0);
      }
      bool full = u.status == uefi::EFI_OUT_OF_RESOURCES ||
                  (u.status == uefi::EFI_DEVICE_ERROR && !StoreTailIsClean(nv_));
      if (!full || inPlaceOnly) {
        u.recordBytes = nv_->LastRecordSize;
        u.recordOffset = static_cast<uint64_t>(at - nv_->Base);
        return u;
      }
    }
    Reclaim(name, data, size, head, &u);
    return u;
  }

  // The store is full or its tail damaged: compact, write the new value into
  // the compacted copy, commit the copy through the spare area.
  void Reclaim(const std::u16string& name, const uint8_t* data, uint64_t size, uint8_t* head,
               UpdateInfo* u) {
    u->rewrote = true;
    if (head != nullptr) head[9] = static_cast<uint8_t>(head[9] & ~RECORD_VALID);  // image only
    double t0 = ThreadCpuNs();
    VarStore copy{};
    Status s = BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy);
    if (!uefi::IsError(s)) {
      s = CreateVariableRecord(name.c_str(), &kVendor, kAttributes, size, data, &copy, nullptr, nullptr,
                               nullptr, 0);
      if (uefi::IsError(s)) ReleaseScratch(copy.Base);
    }
    double t1 = ThreadCpuNs();
    u->compactCpuNs = t1 - t0;
    if (uefi::IsError(s)) {
      if (head != nullptr) head[9] = static_cast<uint8_t>(head[9] | RECORD_VALID);
      uefi::IgnoreResult(VerifyAndRecoverStore(nv_), "the compaction's error is the update's result");
      u->status = s;
      return;
    }
    u->recordBytes = copy.LastRecordSize;
    u->recordOffset = static_cast<uint64_t>(copy.Free - copy.Base) - copy.LastRecordSize;
    s = CommitStoreImage(nv_, &copy);
    ReleaseScratch(copy.Base);
    u->commitCpuNs = ThreadCpuNs() - t1;
    if (uefi::IsError(s)) {
      uefi::IgnoreResult(VerifyAndRecoverStore(nv_), "the commit's error is the update's result");
    } else {
      ReopenDefaultsStores();
    }
    u->status = s;
  }

  // Everything needed to put the store back as it is now.
  struct Saved {
    std::vector<uint8_t> cells, image;
    FlashStoreOps ops;
    VarStore descriptor;
  };
  Saved Save() const { return {flash_.Snapshot(), image_, gFlash.Ops, *nv_}; }
  void Restore(const Saved& s) {
    flash_.Restore(s.cells);
    std::memcpy(image_.data(), s.image.data(), image_.size());
    gFlash.Ops = s.ops;
    *nv_ = s.descriptor;
    gFlash.Scratch.BusyMask = 0;
  }

 private:
  uint64_t area_size_;
  NorFlash flash_;
  std::vector<uint8_t> image_;
  std::vector<uint8_t> scratch_;
  Status load_status_ = uefi::EFI_NOT_READY;
  VarStore* nv_ = nullptr;
};

void RandomBytes(std::mt19937_64& rng, uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(rng());
}

// ---------------------------------------------------------------------------

constexpr unsigned kUpdateVariables = 174;  // 174 x 119-byte records = 20.2 KiB live
constexpr size_t kValueSize = 100;
constexpr unsigned kUpdates = 10000;

// Argument: the area size. 64 KiB is the store the figures are about; 32 KiB
// (the same 64 KiB of flash split into two areas) is shown beside it.
void BM_RandomUpdates(benchmark::State& state) {
  const uint64_t areaSize = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    FlashStore store(areaSize);
    if (!store.ok()) {
      state.SkipWithError("the store does not load");
      return;
    }
    std::mt19937_64 rng(20261223);
    std::vector<uint8_t> value(kValueSize);
    for (unsigned i = 0; i < kUpdateVariables; ++i) {
      RandomBytes(rng, value.data(), value.size());
      if (store.Update(Name(i), value.data(), value.size()).status != uefi::EFI_SUCCESS) {
        state.SkipWithError("populating failed");
        return;
      }
    }
    uint64_t live = static_cast<uint64_t>(store.nv()->Free - store.nv()->First);
    NorFlash& flash = store.flash();
    flash.ResetCounters();
    state.ResumeTiming();

    uint64_t idealBytes = 0, idealNs = 0, worstNs = 0, worstIdealNs = 0, rewrites = 0;
    uint64_t worstInPlaceNs = 0;
    for (unsigned n = 0; n < kUpdates; ++n) {
      unsigned which = static_cast<unsigned>(rng() % kUpdateVariables);
      RandomBytes(rng, value.data(), value.size());
      uint64_t before = flash.counters().time_ns;
      UpdateInfo u = store.Update(Name(which), value.data(), value.size());
      if (u.status != uefi::EFI_SUCCESS) {
        state.SkipWithError("an update failed");
        return;
      }
      uint64_t took = flash.counters().time_ns - before;
      uint64_t ideal = IdealProgramNs(u.recordOffset, u.recordBytes);
      idealBytes += u.recordBytes;
      idealNs += ideal;
      rewrites += u.rewrote;
      if (!u.rewrote) worstInPlaceNs = std::max(worstInPlaceNs, took);
      if (took > worstNs) {
        worstNs = took;
        worstIdealNs = ideal;
      }
    }

    state.PauseTiming();
    const platform::FlashCounters& c = flash.counters();
    const std::vector<uint32_t>& cycles = flash.erase_cycles();
    uint64_t blockErases = 0;
    for (uint32_t e : cycles) blockErases += e;
    uint32_t maxCycles = *std::max_element(cycles.begin(), cycles.end());
    uint32_t minCycles = *std::min_element(cycles.begin(), cycles.end());
    // Each rewrite erases one whole area; the two areas take turns.
    uint64_t blocksPerArea = areaSize / NorFlash::kBlockSize;
    uint64_t neededErases = rewrites * blocksPerArea;
    uint64_t fairMax = (rewrites + 1) / 2;
    double n = kUpdates;
    state.counters["live_KiB"] = static_cast<double>(live) / 1024.0;
    state.counters["rewrites"] = static_cast<double>(rewrites);
    state.counters["prog_B_per_upd"] = static_cast<double>(c.program_bytes) / n;
    state.counters["ideal_B_per_upd"] = static_cast<double>(idealBytes) / n;
    state.counters["prog_vs_ideal"] = static_cast<double>(c.program_bytes) / static_cast<double>(idealBytes);
    state.counters["erase_B_per_upd"] = static_cast<double>(c.erase_bytes) / n;
    state.counters["block_erases"] = static_cast<double>(blockErases);
    state.counters["erases_needed"] = static_cast<double>(neededErases);
    state.counters["cycles_max"] = maxCycles;
    state.counters["cycles_min"] = minCycles;
    state.counters["cycles_fair_max"] = static_cast<double>(fairMax);
    state.counters["dev_us_per_upd"] = static_cast<double>(c.time_ns) / n / 1e3;
    state.counters["ideal_us_per_upd"] = static_cast<double>(idealNs) / n / 1e3;
    state.counters["worst_dev_ms"] = static_cast<double>(worstNs) / 1e6;
    state.counters["worst_ideal_us"] = static_cast<double>(worstIdealNs) / 1e3;
    state.counters["worst_inplace_us"] = static_cast<double>(worstInPlaceNs) / 1e3;
    std::printf("%llu KiB areas, erase cycles per 4 KiB block (area 0 | area 1):",
                static_cast<unsigned long long>(areaSize / 1024));
    for (size_t b = 0; b < cycles.size(); ++b) {
      std::printf("%s%u", b == blocksPerArea ? " | " : " ", cycles[b]);
    }
    std::printf("\n");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RandomUpdates)->Arg(64 * 1024)->Arg(32 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------

constexpr uint64_t kRewriteArea = 192 * 1024;

// About 64 KiB of live records at either count: short values for many
// variables, long ones for few.
size_t RewriteValueSize(unsigned variables) { return 64 * 1024 / variables - 19; }

void BM_Rewrite(benchmark::State& state) {
  const unsigned variables = static_cast<unsigned>(state.range(0));
  const size_t valueSize = RewriteValueSize(variables);
  FlashStore store(kRewriteArea);
  if (!store.ok()) {
    state.SkipWithError("the store does not load");
    return;
  }
  std::mt19937_64 rng(variables);
  std::vector<uint8_t> value(valueSize);
  for (unsigned i = 0; i < variables; ++i) {
    RandomBytes(rng, value.data(), value.size());
    if (store.Update(Name(i), value.data(), value.size()).status != uefi::EFI_SUCCESS) {
      state.SkipWithError("populating failed");
      return;
    }
  }
  uint64_t live = static_cast<uint64_t>(store.nv()->Free - store.nv()->First);
  // Superseded updates until the next one no longer fits.
  uint64_t superseded = 0;
  for (;;) {
    RandomBytes(rng, value.data(), value.size());
    UpdateInfo u = store.Update(Name(static_cast<unsigned>(rng() % variables)), value.data(),
                                value.size(), /*inPlaceOnly=*/true);
    if (u.status == uefi::EFI_OUT_OF_RESOURCES) break;
    if (u.status != uefi::EFI_SUCCESS) {
      state.SkipWithError("filling failed");
      return;
    }
    ++superseded;
  }
  uint64_t used = static_cast<uint64_t>(store.nv()->Free - store.nv()->Base);
  FlashStore::Saved full = store.Save();
  RandomBytes(rng, value.data(), value.size());
  const std::u16string target = Name(variables / 2);

  double cpuNs = 0, compactNs = 0, commitNs = 0, deviceNs = 0, fastestNs = 0;
  uint64_t programBytes = 0, eraseBytes = 0;
  int64_t iterations = 0;
  for (auto _ : state) {
    store.Restore(full);
    store.flash().ResetCounters();
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(target.c_str(), &kVendor, &nameSize, store.nv());
    UpdateInfo u;
    store.Reclaim(target, value.data(), value.size(), head, &u);
    if (u.status != uefi::EFI_SUCCESS) {
      state.SkipWithError("the rewrite failed");
      return;
    }
    double took = u.compactCpuNs + u.commitCpuNs;
    state.SetIterationTime(took / 1e9);
    cpuNs += took;
    if (iterations == 0 || took < fastestNs) fastestNs = took;
    compactNs += u.compactCpuNs;
    commitNs += u.commitCpuNs;
    deviceNs += static_cast<double>(store.flash().counters().time_ns);
    programBytes += store.flash().counters().program_bytes;
    eraseBytes += store.flash().counters().erase_bytes;
    ++iterations;
  }
  double it = static_cast<double>(iterations);
  state.counters["vars"] = variables;
  state.counters["live_KiB"] = static_cast<double>(live) / 1024.0;
  state.counters["used_KiB"] = static_cast<double>(used) / 1024.0;
  state.counters["superseded"] = static_cast<double>(superseded);
  state.counters["cpu_ms"] = cpuNs / it / 1e6;
  // The fastest of the runs: the machine may be shared, the mean then carries noise.
  state.counters["cpu_min_ms"] = fastestNs / 1e6;
  state.counters["compact_ms"] = compactNs / it / 1e6;
  state.counters["commit_ms"] = commitNs / it / 1e6;
  state.counters["dev_ms"] = deviceNs / it / 1e6;
  state.counters["cpu_pct_of_dev"] = 100.0 * cpuNs / deviceNs;
  state.counters["prog_KiB"] = static_cast<double>(programBytes) / it / 1024.0;
  state.counters["erase_KiB"] = static_cast<double>(eraseBytes) / it / 1024.0;
}
BENCHMARK(BM_Rewrite)->Arg(200)->Arg(1500)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Memcpy192K(benchmark::State& state) {
  std::vector<uint8_t> a(kRewriteArea, 0x5A), b(kRewriteArea, 0);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(a.size()));
}
BENCHMARK(BM_Memcpy192K)->Unit(benchmark::kMicrosecond);

// Keeps the counters of every run for the summary against the targets.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        auto& m = runs_[r.benchmark_name()];
        for (const auto& [k, v] : r.counters) m[k] = v.value;
        m["time"] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& run, const std::string& counter) const {
    auto i = runs_.find(run);
    if (i == runs_.end()) return -1;
    auto j = i->second.find(counter);
    return j == i->second.end() ? -1 : j->second;
  }
  bool Has(const std::string& run) const { return runs_.count(run) != 0; }

 private:
  std::map<std::string, std::map<std::string, double>> runs_;
};

void Verdict(const char* what, double value, double target, bool atMost) {
  bool met = atMost ? value <= target : value >= target;
  std::printf("%-52s %10.3f   (target %s %.3f: %s)\n", what, value, atMost ? "<=" : ">=", target,
              met ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  std::printf("\nAgainst the targets (same run):\n");
  const std::string u = "BM_RandomUpdates/65536/iterations:1";
  const std::string u32 = "BM_RandomUpdates/32768/iterations:1";
  if (r.Has(u)) {
    Verdict("programmed bytes / ideal record bytes", r.Get(u, "prog_vs_ideal"), 2.0, true);
    Verdict("block erases / erases the rewrites need", r.Get(u, "block_erases") / r.Get(u, "erases_needed"), 1.0,
            true);
    Verdict("hottest block cycles / fair share", r.Get(u, "cycles_max") / r.Get(u, "cycles_fair_max"), 1.0, true);
    std::printf("%-52s %10.3f\n", "modeled device time per update / ideal",
                r.Get(u, "dev_us_per_upd") / r.Get(u, "ideal_us_per_upd"));
  }
  if (r.Has(u32)) {
    std::printf("%-52s %10.3f\n", "(two 32 KiB areas) programmed bytes / ideal", r.Get(u32, "prog_vs_ideal"));
  }
  const std::string a = "BM_Rewrite/200/iterations:30/manual_time";
  const std::string b = "BM_Rewrite/1500/iterations:30/manual_time";
  for (const std::string* run : {&a, &b}) {
    if (!r.Has(*run)) continue;
    std::string what = "rewrite CPU % of modeled device time, " + std::to_string(int(r.Get(*run, "vars"))) + " vars";
    Verdict(what.c_str(), r.Get(*run, "cpu_pct_of_dev"), 5.0, true);
  }
  const std::string m = "BM_Memcpy192K";
  for (const std::string* run : {&a, &b}) {
    if (!r.Has(*run) || !r.Has(m)) continue;
    std::string what = "rewrite CPU / memcpy of 192 KiB, " + std::to_string(int(r.Get(*run, "vars"))) + " vars";
    // Benchmark times are in each run's own unit: ms for the rewrite, us for memcpy.
    std::printf("%-52s %10.1fx\n", what.c_str(), r.Get(*run, "cpu_ms") * 1e3 / r.Get(m, "time"));
  }
  if (r.Has(a) && r.Has(b)) {
    std::printf("%-52s %10.2fx (compaction %.2fx, commit %.2fx)\n", "rewrite CPU growth 200 -> 1500 vars",
                r.Get(b, "cpu_ms") / r.Get(a, "cpu_ms"), r.Get(b, "compact_ms") / r.Get(a, "compact_ms"),
                r.Get(b, "commit_ms") / r.Get(a, "commit_ms"));
  }
  benchmark::Shutdown();
  return 0;
}
