// SetVariable through the firmware's own path (StartStores, SetVariable):
//   * a 100-byte value written in place, on the flash store and on the
//     non-volatile store kept in memory, beside a memcpy of the record
//     (the floor of any in-place write) in the same run;
//   * the wear run: 10,000 random updates of 200 variables of 100 bytes on
//     two 64 KiB areas, with bytes programmed and erases per update, the
//     modelled device time per update (mean, p99, worst) and the erase
//     cycles of every block, against the figures of a log-structured flash
//     file system on the same flash and workload.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/services/store_setup.h"
#include "platform/flash/nor_flash.h"
#include "tests/support/store_world.h"

namespace {

using namespace nvram;
using platform::NorFlash;
using uefi::IsError;

constexpr uint64_t kFlashBase = 0xFF000000;
constexpr Guid kVendor = {0x11112222, 0x3333, 0x4444, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};
constexpr uint64_t kArea = 64 * 1024;
constexpr size_t kValueSize = 100;

// The stores alone, without a machine: what a SetVariable costs on them.
class Stores {
 public:
  explicit Stores(uint32_t flags)
      : flags_(flags),
        world_(store_world::Options{.flash_base = kFlashBase, .area_size = kArea, .machine = false}) {}

  Status Boot() {
    Status r = world_.Start(flags_);
    gDriverFlags.ReadyToLockReached = 1;  // requests from the operating system
    return r;
  }

  NorFlash& flash() { return world_.flash(); }
  void set_flags(uint32_t flags) { flags_ = flags; }
  VarStore* nv() const { return gStore.Table.NvStore; }

 private:
  uint32_t flags_;
  store_world::StoreWorld world_;
};

std::u16string Name(unsigned i) {
  std::u16string n = u"Var";
  n += static_cast<char16_t>(u'A' + i % 26);
  n += static_cast<char16_t>(u'a' + (i / 26) % 26);
  n += static_cast<char16_t>(u'0' + (i / 676) % 10);
  return n;
}

// Writes of new values until the store has no room for more in place; the
// benchmark restarts the stores (untimed) before that point.
void InPlace(benchmark::State& state, uint32_t flags) {
  // The first start formats the flash; a memory store then reads that
  // empty area on every start and never writes the flash.
  Stores stores(0);
  stores.Boot();
  stores.set_flags(flags);
  if (IsError(stores.Boot())) {
    state.SkipWithError("the stores do not start");
    return;
  }
  std::vector<uint8_t> value(kValueSize, 0);
  unsigned n = 0;
  for (auto _ : state) {
    VarStore* nv = stores.nv();
    if (static_cast<uint64_t>(nv->GuidTop - nv->Free) < 2048) {
      state.PauseTiming();
      if ((flags & STORE_TABLE_NV_IN_MEMORY) == 0) {
        stores.flash().Fill(kFlashBase, 2 * kArea, 0xFF);
        stores.set_flags(0);
        stores.Boot();
        stores.set_flags(flags);
      }
      stores.Boot();
      state.ResumeTiming();
    }
    value[0] = static_cast<uint8_t>(n);
    value[1] = static_cast<uint8_t>(n >> 8);
    std::u16string name = Name(n++ % 64);
    if (SetVariable(name.c_str(), &kVendor, 0x07, value.size(), value.data()) != uefi::EFI_SUCCESS) {
      state.SkipWithError("a write failed");
      return;
    }
  }
}

void BM_SetVariableInPlace_Flash(benchmark::State& state) { InPlace(state, 0); }
void BM_SetVariableInPlace_Memory(benchmark::State& state) { InPlace(state, STORE_TABLE_NV_IN_MEMORY); }
BENCHMARK(BM_SetVariableInPlace_Flash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetVariableInPlace_Memory)->Unit(benchmark::kMicrosecond);

// The record a 100-byte value with a 6-character name takes (10-byte
// header, GUID index, name, data), copied once.
void BM_MemcpyRecord(benchmark::State& state) {
  std::vector<uint8_t> a(10 + 1 + 7 + kValueSize, 0x5A), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MemcpyRecord)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------

constexpr unsigned kWearVariables = 200;
constexpr unsigned kWearUpdates = 10000;

struct WearFigures {
  double progBytes, erases, meanMs, p99Ms, worstMs, worstInPlaceMs;
  uint32_t cyclesMin, cyclesMax;
  uint64_t rewrites;
};
WearFigures gWear{};

void BM_WearThroughSetVariable(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Stores stores(0);
    if (IsError(stores.Boot())) {
      state.SkipWithError("the stores do not start");
      return;
    }
    std::mt19937_64 rng(20261225);
    std::vector<uint8_t> value(kValueSize);
    auto randomize = [&] {
      for (auto& b : value) b = static_cast<uint8_t>(rng());
    };
    for (unsigned i = 0; i < kWearVariables; ++i) {
      randomize();
      std::u16string name = Name(i);
      if (SetVariable(name.c_str(), &kVendor, 0x07, value.size(), value.data()) != uefi::EFI_SUCCESS) {
        state.SkipWithError("populating failed");
        return;
      }
    }
    NorFlash& flash = stores.flash();
    flash.ResetCounters();
    std::vector<uint32_t> cyclesBefore = flash.erase_cycles();
    state.ResumeTiming();

    std::vector<uint64_t> took(kWearUpdates);
    uint64_t rewrites = 0, worstInPlace = 0;
    for (unsigned n = 0; n < kWearUpdates; ++n) {
      unsigned which = static_cast<unsigned>(rng() % kWearVariables);
      randomize();
      std::u16string name = Name(which);
      uint64_t t0 = flash.counters().time_ns;
      uint64_t active = gFlash.Ops.ActiveArea;
      if (SetVariable(name.c_str(), &kVendor, 0x07, value.size(), value.data()) != uefi::EFI_SUCCESS) {
        state.SkipWithError("an update failed");
        return;
      }
      took[n] = flash.counters().time_ns - t0;
      // A rewrite switches the areas; a write in place may erase one block
      // of the spare given up at the last rewrite.
      if (gFlash.Ops.ActiveArea != active) {
        ++rewrites;
      } else {
        worstInPlace = std::max(worstInPlace, took[n]);
      }
    }

    state.PauseTiming();
    const platform::FlashCounters& c = flash.counters();
    std::vector<uint32_t> cycles = flash.erase_cycles();
    for (size_t b = 0; b < cycles.size(); ++b) cycles[b] -= cyclesBefore[b];
    uint64_t blockErases = 0;
    for (uint32_t e : cycles) blockErases += e;
    std::vector<uint64_t> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    uint64_t total = 0;
    for (uint64_t t : took) total += t;
    const double n = kWearUpdates;
    gWear.progBytes = static_cast<double>(c.program_bytes) / n;
    gWear.erases = static_cast<double>(blockErases) / n;
    gWear.meanMs = static_cast<double>(total) / n / 1e6;
    gWear.p99Ms = static_cast<double>(sorted[static_cast<size_t>(n * 0.99)]) / 1e6;
    gWear.worstMs = static_cast<double>(sorted.back()) / 1e6;
    gWear.worstInPlaceMs = static_cast<double>(worstInPlace) / 1e6;
    gWear.cyclesMin = *std::min_element(cycles.begin(), cycles.end());
    gWear.cyclesMax = *std::max_element(cycles.begin(), cycles.end());
    gWear.rewrites = rewrites;
    state.counters["prog_B_per_upd"] = gWear.progBytes;
    state.counters["erases_per_upd"] = gWear.erases;
    state.counters["dev_ms_mean"] = gWear.meanMs;
    state.counters["dev_ms_p99"] = gWear.p99Ms;
    state.counters["dev_ms_worst"] = gWear.worstMs;
    state.counters["rewrites"] = static_cast<double>(rewrites);
    std::printf("erase cycles per 4 KiB block (area 0 | area 1):");
    for (size_t b = 0; b < cycles.size(); ++b) {
      std::printf("%s%u", b == kArea / NorFlash::kBlockSize ? " |" : "", cycles[b]);
      std::printf(" ");
    }
    std::printf("\n");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WearThroughSetVariable)->Iterations(1)->Unit(benchmark::kMillisecond);

void Compare(const char* what, double value, double peer) {
  std::printf("%-40s %10.3f   peer %10.3f   %s\n", what, value, peer, value <= peer ? "at or below" : "ABOVE");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nIn place, against a memcpy of the record (same run):\n");
  reporter.PrintRatio("SetVariable, flash store / memcpy", "BM_SetVariableInPlace_Flash", "BM_MemcpyRecord");
  reporter.PrintRatio("SetVariable, memory store / memcpy", "BM_SetVariableInPlace_Memory", "BM_MemcpyRecord");
  if (gWear.rewrites != 0 || gWear.progBytes != 0) {
    std::printf("\nWear through SetVariable (10,000 updates, 200 x 100 B, 2 x 64 KiB), against the peer:\n");
    Compare("bytes programmed per update", gWear.progBytes, 199.6);
    Compare("block erases per update", gWear.erases, 0.049);
    Compare("modelled device time mean (ms)", gWear.meanMs, 3.46);
    Compare("modelled device time p99 (ms)", gWear.p99Ms, 55.8);
    Compare("modelled device time worst (ms)", gWear.worstMs, 110);
    std::printf("%-40s %10.3f   (target 150: %s)\n", "worst single SetVariable (ms)", gWear.worstMs,
                gWear.worstMs <= 150 ? "met" : "MISSED");
    std::printf("%-40s %10.3f\n", "worst in-place SetVariable (ms)", gWear.worstInPlaceMs);
    std::printf("%-40s %10llu\n", "rewrites", static_cast<unsigned long long>(gWear.rewrites));
    std::printf("%-40s %6u .. %u\n", "erase cycles per block (min .. max)", gWear.cyclesMin, gWear.cyclesMax);
  }
  benchmark::Shutdown();
  return 0;
}
