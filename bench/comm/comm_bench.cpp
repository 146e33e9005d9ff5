// The communication buffer's round trip beside the direct calls, on the same
// machine in the same run: GetVariable of a 100-byte value, and
// GetNextVariableName over 1,000 variables. The buffer side does what an OS
// runtime driver does per call: writes the command word and the in/out size
// fields, raises the SMI and reads the status.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bench/support/ratio_reporter.h"
#include "tests/interfaces/comm_world.h"
#include "uefi/nvram_hand_over.h"

namespace {

using comm_test::Bytes;
using comm_test::CommWorld;
using comm_test::kVendor;
using uefi::Guid;
using uefi::Status;

constexpr int kVariables = 1000;

// One machine for the run (one Machine may live at a time): the 100-byte
// value and 1,000 small variables beside it.
CommWorld& GetWorld() {
  static CommWorld* world = [] {
    auto* w = new CommWorld(true, 0x20000);
    if (!w->Boot()) std::abort();
    if (CommWorld::Set(u"Value100", kVendor, 0x07, Bytes(100, 0x42)) != uefi::EFI_SUCCESS) std::abort();
    for (int i = 0; i < kVariables; ++i) {
      char16_t name[16];
      for (int k = 0; k < 4; ++k) name[k] = u"Item"[k];
      for (int k = 0; k < 4; ++k) name[4 + k] = u"0123456789ABCDEF"[(i >> (12 - 4 * k)) & 15];
      name[8] = 0;
      if (CommWorld::Set(name, kVendor, 0x07, Bytes(16, uint8_t(i))) != uefi::EFI_SUCCESS) std::abort();
    }
    return w;
  }();
  return *world;
}

void BM_GetVariable_Direct(benchmark::State& state) {
  GetWorld();
  uint8_t data[100];
  for (auto _ : state) {
    uint32_t attributes;
    uint64_t size = sizeof(data);
    Status status = nvram::GetVariable(u"Value100", &kVendor, &attributes, &size, data);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_GetVariable_Direct);

// The command in place in ordinary memory below SMRAM.
struct PlacedGet {
  uint8_t* at;
  uint64_t size;
  explicit PlacedGet(CommWorld& w) {
    Bytes command = platform::CommClient::VariableCommand(uefi::VAR_COMM_GET_VARIABLE, kVendor, 0, u"Value100",
                                                          Bytes(100, 0));
    at = w.machine().below_smram();
    size = command.size();
    std::memcpy(at, command.data(), command.size());
  }
  void Refill() const {
    uint64_t command = uefi::VAR_COMM_GET_VARIABLE, room = 100;
    std::memcpy(at, &command, 8);
    std::memcpy(at + offsetof(uefi::CommVariable, DataSize), &room, 8);
  }
};

void BM_GetVariable_CommBuffer(benchmark::State& state) {
  CommWorld& w = GetWorld();
  PlacedGet placed(w);
  for (auto _ : state) {
    placed.Refill();
    uint64_t cell = placed.size;
    w.machine().RaiseSmi(uefi::kNvramSmmGuid, placed.at, &cell);
    Status status;
    std::memcpy(&status, placed.at, 8);
    if (status != uefi::EFI_SUCCESS) state.SkipWithError("GetVariable through the buffer failed");
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GetVariable_CommBuffer);

// The handler called straight, without the platform's SMI dispatch: what the
// handler itself costs.
void BM_GetVariable_HandlerOnly(benchmark::State& state) {
  CommWorld& w = GetWorld();
  PlacedGet placed(w);
  for (auto _ : state) {
    placed.Refill();
    uint64_t cell = placed.size;
    benchmark::DoNotOptimize(nvram::CommBufferSmiHandler(nullptr, nullptr, placed.at, &cell));
    benchmark::DoNotOptimize(placed.at[0]);
  }
}
BENCHMARK(BM_GetVariable_HandlerOnly);

// Two pool blocks (name and value) per call, as the handler would take
// without its staging block: what the staging saves.
void BM_PoolCopies(benchmark::State& state) {
  GetWorld();
  for (auto _ : state) {
    void* a = nvram::frame::AllocatePool(18);
    void* b = nvram::frame::AllocatePool(100);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    nvram::frame::FreePool(b);
    nvram::frame::FreePool(a);
  }
}
BENCHMARK(BM_PoolCopies);

// The two buffer checks the handler makes per SMI, alone: the platform's
// service (a call into the simulated platform) and the driver's own SMRAM
// overlap test over the SMRAM map.
void BM_BufferCheckService(benchmark::State& state) {
  CommWorld& w = GetWorld();
  PlacedGet placed(w);
  for (auto _ : state) {
    Status status = nvram::gInterfaces.BufferCheck->CheckBuffer(placed.at, placed.size);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BufferCheckService);

void BM_OwnSmramOverlapTest(benchmark::State& state) {
  CommWorld& w = GetWorld();
  PlacedGet placed(w);
  for (auto _ : state) {
    bool overlaps = nvram::frame::RangeOverlapsSmram(reinterpret_cast<uint64_t>(placed.at), placed.size);
    benchmark::DoNotOptimize(overlaps);
  }
}
BENCHMARK(BM_OwnSmramOverlapTest);

void BM_Enumerate1000_Direct(benchmark::State& state) {
  GetWorld();
  for (auto _ : state) {
    char16_t name[64] = {0};
    Guid guid{};
    int count = 0;
    for (;;) {
      uint64_t size = sizeof(name);
      if (nvram::GetNextVariableName(&size, name, &guid) != uefi::EFI_SUCCESS) break;
      ++count;
    }
    if (count != kVariables + 1) state.SkipWithError("direct enumeration count");
  }
}
BENCHMARK(BM_Enumerate1000_Direct)->Unit(benchmark::kMicrosecond);

void BM_Enumerate1000_CommBuffer(benchmark::State& state) {
  CommWorld& w = GetWorld();
  constexpr uint64_t kRoom = 128;
  uint8_t* at = w.machine().below_smram();
  for (auto _ : state) {
    // Start: the empty name; afterwards the returned name stays in place.
    std::memset(at, 0, 32 + kRoom);
    int count = 0;
    for (;;) {
      uint64_t command = uefi::VAR_COMM_GET_NEXT_VARIABLE_NAME, room = kRoom;
      std::memcpy(at, &command, 8);
      std::memcpy(at + offsetof(uefi::CommVariableName, NameSize), &room, 8);
      uint64_t cell = 32 + kRoom;
      w.machine().RaiseSmi(uefi::kNvramSmmGuid, at, &cell);
      Status status;
      std::memcpy(&status, at, 8);
      if (status != uefi::EFI_SUCCESS) break;
      ++count;
    }
    if (count != kVariables + 1) state.SkipWithError("buffer enumeration count");
  }
}
BENCHMARK(BM_Enumerate1000_CommBuffer)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nThrough the communication buffer, against the direct call (same run):\n");
  reporter.PrintRatio("GetVariable 100 B: buffer round trip / direct", "BM_GetVariable_CommBuffer",
                      "BM_GetVariable_Direct", 2);
  reporter.PrintRatio("GetVariable 100 B: handler alone / direct", "BM_GetVariable_HandlerOnly",
                      "BM_GetVariable_Direct");
  reporter.PrintRatio("GetVariable 100 B: two pool blocks / direct", "BM_PoolCopies", "BM_GetVariable_Direct");
  reporter.PrintRatio("GetVariable 100 B: platform buffer check / direct", "BM_BufferCheckService",
                      "BM_GetVariable_Direct");
  reporter.PrintRatio("GetVariable 100 B: own SMRAM overlap test / direct", "BM_OwnSmramOverlapTest",
                      "BM_GetVariable_Direct");
  reporter.PrintRatio("GetNextVariableName x1000: buffer / direct", "BM_Enumerate1000_CommBuffer",
                      "BM_Enumerate1000_Direct");
  return 0;
}
