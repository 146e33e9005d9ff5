// The tool's reading commands (list, get, export, diff, health) and query (a
// boot and one call) each as one run of the built binary, beside the
// cheapest thing a user could do with the image instead: `cp` it and read
// every byte of the copy. Both go through /bin/sh, so both pay one shell and
// the process start-ups they spawn.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/support/ratio_reporter.h"
#include "tests/support/store_builder.h"

namespace {

namespace fs = std::filesystem;
using store_builder::Bytes;
using store_builder::StoreImage;

constexpr size_t kArea = 1 << 20;
constexpr int kVariables = 5000;

fs::path g_dir;

// The work is in the child processes: the time that counts is wall time,
// and a fixed count of runs keeps the whole program under a minute.
constexpr int kRuns = 20;
// How the library names a benchmark run this way.
std::string Run(const std::string& name) { return name + "/iterations:" + std::to_string(kRuns) + "/real_time"; }

// A 1 MiB area of 5,000 variables of 20 to 180 bytes under four GUIDs, one
// in five with an update; `changed` of them get a different last value.
Bytes MakeImage(int changed) {
  std::mt19937 rng(5);
  StoreImage s = StoreImage::FlashArea(kArea);
  const uefi::Guid guids[] = {{0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}},
                              {0x22222222, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}},
                              {0x33333333, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}},
                              {0x44444444, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}}};
  for (int i = 0; i < kVariables; ++i) {
    Bytes data(20 + rng() % 161);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    if (i < changed) data[0] ^= 0xFF;
    size_t head = s.AddVariable(store_builder::U16("Variable" + std::to_string(i)), guids[i % 4], data);
    if (rng() % 5 == 0) s.AddUpdate(head, Bytes(1 + rng() % 60, static_cast<uint8_t>(i)));
  }
  return s.bytes();
}

void WriteFile(const fs::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

void Shell(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0 && !state.error_occurred()) state.SkipWithError(command.c_str());
  }
}

std::string A() { return "'" + (g_dir / "a.img").string() + "'"; }
std::string B() { return "'" + (g_dir / "b.img").string() + "'"; }
std::string Tool(const std::string& args) { return "'" NVRAMCTL_PATH "' " + args + " >/dev/null"; }

void BM_CpAndRead(benchmark::State& state) {
  Shell(state, "cp " + A() + " '" + (g_dir / "copy.img").string() + "' && cat '" + (g_dir / "copy.img").string() +
                   "' >/dev/null");
}
void BM_List(benchmark::State& state) { Shell(state, Tool("list --image " + A())); }
void BM_ListJson(benchmark::State& state) { Shell(state, Tool("list --json --image " + A())); }
// One QueryVariableInfo on the booted driver: what a boot costs.
void BM_Query(benchmark::State& state) { Shell(state, Tool("query --attrs NV,BS,RT --image " + A())); }
// One variable from the middle of the store.
void BM_Get(benchmark::State& state) {
  Shell(state, Tool("get --image " + A() + " Variable2500 11111111-2222-3333-0404-050505050505"));
}
void BM_ListViaSmm(benchmark::State& state) { Shell(state, Tool("list --via smm --image " + A())); }
void BM_ExportEfivarfs(benchmark::State& state) {
  Shell(state, Tool("export --image " + A() + " '" + (g_dir / "efi").string() + "'"));
}
void BM_ExportJson(benchmark::State& state) { Shell(state, Tool("export --json --image " + A())); }
// diff exits 1 when the images differ: that is its answer, not a failure.
void BM_Diff(benchmark::State& state) { Shell(state, Tool("diff " + A() + " " + B()) + "; [ $? -eq 1 ]"); }
void BM_Health(benchmark::State& state) { Shell(state, Tool("health --image " + A())); }

BENCHMARK(BM_CpAndRead)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_ListJson)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_ListViaSmm)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_ExportEfivarfs)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_ExportJson)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_Diff)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();
BENCHMARK(BM_Health)->Unit(benchmark::kMillisecond)->Iterations(kRuns)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "tool_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  g_dir = tmpl;
  WriteFile(g_dir / "a.img", MakeImage(0));
  WriteFile(g_dir / "b.img", MakeImage(50));
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("list / (cp + read)", Run("BM_List"), Run("BM_CpAndRead"), 5);
  reporter.PrintRatio("list --json / (cp + read)", Run("BM_ListJson"), Run("BM_CpAndRead"), 5);
  reporter.PrintRatio("query (a boot) / (cp + read)", Run("BM_Query"), Run("BM_CpAndRead"), 5);
  reporter.PrintRatio("get / (cp + read)", Run("BM_Get"), Run("BM_CpAndRead"), 5);
  reporter.PrintRatio("list --via smm / (cp + read)", Run("BM_ListViaSmm"), Run("BM_CpAndRead"), 5);
  reporter.PrintRatio("export (efivarfs, 5,000 files) / (cp + read)", Run("BM_ExportEfivarfs"), Run("BM_CpAndRead"), 5);
  reporter.PrintRatio("export --json / (cp + read)", Run("BM_ExportJson"), Run("BM_CpAndRead"), 5);
  reporter.PrintRatio("diff (two images, 50 changed) / (cp + read)", Run("BM_Diff"), Run("BM_CpAndRead"), 5);
  reporter.PrintRatio("health / (cp + read)", Run("BM_Health"), Run("BM_CpAndRead"), 5);
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
