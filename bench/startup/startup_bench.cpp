// nvram_smm's start from the entry point to the services installed, on a
// flash store of 192 KiB:
//   * a full store (100-byte values until no record fits), beside a memcpy
//     of the same bytes plus a record scan of the copy (the floor of any
//     start: the image must be read and its records found), with the
//     modelled device time of the flash reads the start makes;
//   * growth with the variable count: 200, 1,500 and 5,000 small variables.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "tests/startup/startup_board.h"
#include "tests/support/store_builder.h"

namespace {

using namespace startup_board;

constexpr uint64_t kArea = 0x30000;
constexpr Guid kVendor = {0x0BE0C0DE, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// First letters spread over the alphabet, as the name index buckets them.
std::u16string Name(unsigned i) {
  std::u16string n(1, static_cast<char16_t>(u'A' + i % 26));
  for (unsigned d = 10000; d != 0; d /= 10) n += static_cast<char16_t>(u'0' + (i / d) % 10);
  return n;
}

// A flash area holding `count` variables of `valueSize` bytes, or as many
// as fit when count is 0. *stored gets the number written.
Bytes Area(unsigned count, size_t valueSize, unsigned* stored) {
  store_builder::StoreImage area = store_builder::StoreImage::FlashArea(kArea);
  unsigned i = 0;
  // The builder refuses a record that does not fit; keep a margin for the
  // GUID table (one GUID) and stop before that.
  const size_t room = kArea - 0x60 - 64;
  size_t used = 0;
  const size_t record = 10 + 1 + 2 * 7 + valueSize + 8;  // header, GUID index, name, value, slack
  for (; (count == 0 || i < count) && used + record <= room; ++i, used += record) {
    area.AddVariable(Name(i), kVendor, Bytes(valueSize, static_cast<uint8_t>(i)), {.attributes = 0x07});
  }
  *stored = i;
  return area.bytes();
}

Description BigStore() {
  Description d;
  d.flash_bytes = 2 * kArea;
  d.boot.nv_size = kArea;
  d.hobs.hand_over = platform::HandOverHob{kFlashBase, kFlashBase + kArea, static_cast<uint32_t>(kArea), 0};
  return d;
}

struct Figures {
  unsigned variables = 0;
  double deviceMs = 0;
  uint64_t readBytes = 0;
};
Figures gFull;

void StartOn(benchmark::State& state, const Bytes& area, unsigned variables, Figures* figures) {
  Board board(BigStore());
  board.flash().Poke(kFlashBase, area.data(), area.size());
  for (auto _ : state) {
    state.PauseTiming();
    board.Reboot();
    board.flash().ResetCounters();
    state.ResumeTiming();
    if (board.Boot() != uefi::EFI_SUCCESS) {
      state.SkipWithError("start failed");
      return;
    }
  }
  const platform::FlashCounters& c = board.flash().counters();
  if (figures != nullptr) {
    figures->variables = variables;
    figures->deviceMs = static_cast<double>(c.time_ns) / 1e6;
    figures->readBytes = c.read_bytes;
  }
  state.counters["variables"] = variables;
  state.counters["dev_read_ms"] = static_cast<double>(c.time_ns) / 1e6;
  state.counters["read_KiB"] = static_cast<double>(c.read_bytes) / 1024;
  state.counters["programs"] = static_cast<double>(c.programs);
  std::u16string last = Name(variables - 1);
  if (!board.Get(last, kVendor)) state.SkipWithError("last variable missing after the start");
}

void BM_Start_FullStore(benchmark::State& state) {
  unsigned stored = 0;
  Bytes area = Area(0, 100, &stored);
  StartOn(state, area, stored, &gFull);
}
BENCHMARK(BM_Start_FullStore)->Unit(benchmark::kMicrosecond);

// The floor: the same bytes copied and their records found.
void BM_MemcpyAndScan_FullStore(benchmark::State& state) {
  unsigned stored = 0;
  Bytes area = Area(0, 100, &stored);
  Bytes image(area.size());
  for (auto _ : state) {
    std::memcpy(image.data(), area.data(), area.size());
    nvram::VarStore d{};
    d.Base = image.data();
    d.Size = image.size();
    d.HeaderLength = kFlashHeaderLength;
    d.Flags = nvram::VAR_STORE_NON_VOLATILE;
    nvram::LoadStore(&d);
    benchmark::DoNotOptimize(d.Free);
    if (d.Free - d.Base < static_cast<ptrdiff_t>(stored) * 100) state.SkipWithError("scan stopped early");
  }
}
BENCHMARK(BM_MemcpyAndScan_FullStore)->Unit(benchmark::kMicrosecond);

void BM_Start_Variables(benchmark::State& state) {
  unsigned stored = 0;
  Bytes area = Area(static_cast<unsigned>(state.range(0)), 4, &stored);
  if (stored != state.range(0)) {
    state.SkipWithError("the variables do not fit");
    return;
  }
  StartOn(state, area, stored, nullptr);
}
BENCHMARK(BM_Start_Variables)->Arg(200)->Arg(1500)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nStart-up of a full 192 KiB store (%u variables of 100 bytes), same run:\n", gFull.variables);
  reporter.PrintRatio("entry point to services installed / memcpy + scan", "BM_Start_FullStore",
                      "BM_MemcpyAndScan_FullStore");
  std::printf("%-52s %8.2f ms (%llu KiB read)\n", "modelled device time of the flash reads", gFull.deviceMs,
              static_cast<unsigned long long>(gFull.readBytes / 1024));
  std::printf("\nGrowth with the variable count:\n");
  reporter.PrintRatio("1,500 / 200 variables", "BM_Start_Variables/1500", "BM_Start_Variables/200");
  reporter.PrintRatio("5,000 / 200 variables", "BM_Start_Variables/5000", "BM_Start_Variables/200");
  benchmark::Shutdown();
  return 0;
}
