// The cost of the SetVariable rules: PolicySetVariableCheck over tables of
// 10, 100 and 1,000 policies (a write that matches none, and one that
// matches a "Boot####" pattern), and RunSetVariableChecks after the lock
// with 50 registered property records. Each beside a plain linear scan over
// the same number of 16-byte GUIDs in the same run; the ratios and the
// growth per tenfold table are printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "platform/client/policy_client.h"
#include "platform/core/machine.h"
#include "smm_frame/frame.h"

namespace {

using uefi::Guid;
using uefi::Status;

constexpr Guid kVendor = {0x4b3082a3, 0x80c6, 0x4d7e, {0x9c, 0xd0, 0x58, 0x39, 0x17, 0x26, 0x5d, 0xf1}};
constexpr uint32_t kNvBsRt = 0x07;

// No lock type used here reads a variable; the engine still needs a reader.
Status EFIAPI NoVariables(const char16_t*, const Guid*, uint32_t*, uint64_t*, void*) { return uefi::EFI_NOT_FOUND; }

platform::Machine& TheMachine() {
  static std::unique_ptr<platform::Machine> machine;
  if (!machine) {
    platform::Machine::Options options;
    options.smram_bytes = 64ull << 20;
    options.poison_free_smram = false;
    machine = std::make_unique<platform::Machine>(options);
    nvram::frame::ConstructFrame(machine->NewHandle(), machine->system_table());
  }
  return *machine;
}

// A started engine and an empty check list. Earlier tables stay allocated:
// SMRAM is large enough for every benchmark of one run.
bool FreshEngine() {
  TheMachine();
  nvram::ResetPolicyEngine();
  nvram::ResetCheckList();
  return nvram::StartPolicyEngine(NoVariables, nullptr) == uefi::EFI_SUCCESS;
}

std::u16string Numbered(const char* prefix, unsigned n) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%s%04X", prefix, n);
  return std::u16string(buf, buf + std::strlen(buf));
}

// count policies, all in the namespace of the write so that every entry's
// name is compared (the worst case): count - 1 exact names sharing the
// write's prefix, and the "Boot####" pattern last, so a pattern match walks
// the whole table too.
bool FillPolicies(int count) {
  if (!FreshEngine()) return false;
  for (int i = 0; i + 1 < count; ++i) {
    platform::PolicySpec spec;
    spec.name_space = kVendor;
    spec.name = Numbered("Setting", static_cast<unsigned>(i));
    spec.max_size = 4096;
    std::vector<uint8_t> bytes = spec.Build();
    if (nvram::AddPolicy(reinterpret_cast<const nvram::VariablePolicyEntry*>(bytes.data())) != uefi::EFI_SUCCESS) {
      return false;
    }
  }
  platform::PolicySpec pattern;
  pattern.name_space = kVendor;
  pattern.name = u"Boot####";
  pattern.max_size = 4096;
  std::vector<uint8_t> bytes = pattern.Build();
  return nvram::AddPolicy(reinterpret_cast<const nvram::VariablePolicyEntry*>(bytes.data())) == uefi::EFI_SUCCESS &&
         nvram::gPolicyEngine.Count == static_cast<uint32_t>(count);
}

void BM_PolicyCheck_NoMatch(benchmark::State& state) {
  if (!FillPolicies(static_cast<int>(state.range(0)))) {
    state.SkipWithError("cannot fill the policy table");
    return;
  }
  const char16_t* name = u"SettingZZZZ";
  uint8_t data[16] = {};
  for (auto _ : state) {
    Status s = nvram::PolicySetVariableCheck(name, &kVendor, kNvBsRt, sizeof(data), data);
    benchmark::DoNotOptimize(s);
  }
  if (nvram::FindMatchingPolicy(name, &kVendor, nullptr) != nullptr) state.SkipWithError("the write matched");
}

void BM_PolicyCheck_PatternMatch(benchmark::State& state) {
  if (!FillPolicies(static_cast<int>(state.range(0)))) {
    state.SkipWithError("cannot fill the policy table");
    return;
  }
  const char16_t* name = u"Boot00A1";
  uint8_t data[16] = {};
  for (auto _ : state) {
    Status s = nvram::PolicySetVariableCheck(name, &kVendor, kNvBsRt, sizeof(data), data);
    benchmark::DoNotOptimize(s);
  }
  uint8_t strength = 0;
  if (nvram::FindMatchingPolicy(name, &kVendor, &strength) == nullptr || strength != 4) {
    state.SkipWithError("the pattern did not match");
  }
}

// The baseline: find a GUID that is not there among n distinct ones.
std::vector<Guid> Guids(int n) {
  std::vector<Guid> guids(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    guids[i] = kVendor;
    guids[i].Data1 = 0x10000000u + static_cast<uint32_t>(i) * 2654435761u;
  }
  return guids;
}

void BM_GuidScan(benchmark::State& state) {
  std::vector<Guid> guids = Guids(static_cast<int>(state.range(0)));
  Guid target = kVendor;
  target.Data4[7] ^= 0xFF;
  for (auto _ : state) {
    benchmark::DoNotOptimize(target);
    const Guid* found = nullptr;
    for (const Guid& g : guids) {
      if (std::memcmp(&g, &target, sizeof(Guid)) == 0) {
        found = &g;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}

// The check list as the start-up assembles it (the policy check, then the
// exit-boot-services check, with boot services ended), 50 property records
// in the write's namespace, locked. The write names none of them, so every
// record and every built-in pattern is looked at.
void BM_RunChecks_50Properties(benchmark::State& state) {
  if (!FreshEngine()) {
    state.SkipWithError("cannot start the policy engine");
    return;
  }
  if (nvram::AddSetVariableCheck(nvram::ExitBootServicesReadOnlyCheck) != uefi::EFI_SUCCESS) {
    state.SkipWithError("cannot add the check");
    return;
  }
  nvram::VariableProperty record = {nvram::VAR_PROPERTY_REVISION, 0, kNvBsRt, 1, 4096};
  for (unsigned i = 0; i < 50; ++i) {
    std::u16string name = Numbered("Setting", i);
    if (nvram::SetVariableProperty(name.c_str(), &kVendor, &record) != uefi::EFI_SUCCESS) {
      state.SkipWithError("cannot register the properties");
      return;
    }
  }
  if (nvram::LockPolicies() != uefi::EFI_SUCCESS || nvram::LockCheckList() != uefi::EFI_SUCCESS) {
    state.SkipWithError("cannot lock the tables");
    return;
  }
  nvram::gDriverFlags.ExitBootServicesSeen = 1;
  const char16_t* name = u"SettingZZZZ";
  uint8_t data[16] = {};
  for (auto _ : state) {
    Status s = nvram::RunSetVariableChecks(name, &kVendor, kNvBsRt, sizeof(data), data, nvram::PHASE_EXTERNAL);
    benchmark::DoNotOptimize(s);
  }
  nvram::gDriverFlags.ExitBootServicesSeen = 0;
}

BENCHMARK(BM_PolicyCheck_NoMatch)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_PolicyCheck_PatternMatch)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_GuidScan)->Arg(10)->Arg(50)->Arg(100)->Arg(1000);
BENCHMARK(BM_RunChecks_50Properties);

using bench_support::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nAgainst a linear scan over as many 16-byte GUIDs, same run:\n");
  for (const char* n : {"10", "100", "1000"}) {
    std::string scan = std::string("BM_GuidScan/") + n;
    reporter.PrintRatio(std::string("policy check, no match, ") + n + " policies / scan",
                        std::string("BM_PolicyCheck_NoMatch/") + n, scan);
    reporter.PrintRatio(std::string("policy check, pattern match, ") + n + " policies / scan",
                        std::string("BM_PolicyCheck_PatternMatch/") + n, scan);
  }
  reporter.PrintRatio("check list, 50 properties / scan of 50", "BM_RunChecks_50Properties", "BM_GuidScan/50");
  std::printf("\nGrowth per tenfold table (linear: about 10x):\n");
  reporter.PrintRatio("no match, 100 / 10 policies", "BM_PolicyCheck_NoMatch/100", "BM_PolicyCheck_NoMatch/10");
  reporter.PrintRatio("no match, 1000 / 100 policies", "BM_PolicyCheck_NoMatch/1000", "BM_PolicyCheck_NoMatch/100");
  reporter.PrintRatio("pattern match, 100 / 10 policies", "BM_PolicyCheck_PatternMatch/100",
                      "BM_PolicyCheck_PatternMatch/10");
  reporter.PrintRatio("pattern match, 1000 / 100 policies", "BM_PolicyCheck_PatternMatch/1000",
                      "BM_PolicyCheck_PatternMatch/100");
  reporter.PrintRatio("GUID scan, 1000 / 100", "BM_GuidScan/1000", "BM_GuidScan/100");
  benchmark::Shutdown();
  return 0;
}
