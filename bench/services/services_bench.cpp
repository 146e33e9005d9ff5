// GetVariable and GetNextVariableName over the store chain (a memory
// non-volatile store of 1,000 variables with firmware-like names, and the
// volatile store behind it), each beside the same work on a
// std::unordered_map keyed by name, measured in the same run. The full
// enumeration is also run at 1,000, 4,000 and 16,000 variables, alone and
// with a GetVariable of every name, to show how each grows. The ratios are
// printed after the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/support/ratio_reporter.h"
#include "nvram/services/services.h"

namespace {

using uefi::Guid;

// The boot manager's names are stored under this GUID, and the miss benchmarks also ask for their
// absent names under it.
constexpr Guid kGlobalGuid = {0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
constexpr Guid kSetupGuid = {0xec87d643, 0xeba4, 0x4bb5, {0xa1, 0xe5, 0x3f, 0x3e, 0x36, 0xb2, 0x0d, 0xa9}};
// The three vendor GUIDs are dealt out in turn to the generated tail of variables.
constexpr Guid kVendorA = {0x4b3082a3, 0x80c6, 0x4d7e, {0x9c, 0xd0, 0x58, 0x39, 0x17, 0x26, 0x5d, 0xf1}};
constexpr Guid kVendorB = {0x64192dca, 0xd034, 0x49d2, {0xa6, 0xde, 0x65, 0xa8, 0x29, 0xeb, 0x4c, 0x74}};
constexpr Guid kVendorC = {0xd1405d16, 0x7afc, 0x4695, {0xbb, 0x12, 0x41, 0x45, 0x9d, 0x36, 0x95, 0xa2}};

// One variable as it is both written to the store and kept in the map, so the same bytes serve as
// the expected value when the fixture checks itself.
struct Variable {
  std::u16string name;
  Guid guid;
  std::vector<uint8_t> data;
};

// Each char becomes one char16_t, which is enough because the names passed in are plain ASCII.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Pads to at least four upper-case hex digits, so Numbered("Boot", 0x1A) gives Boot001A. Larger
// numbers just grow longer, and a result over 63 characters would be cut to fit the buffer.
std::string Numbered(const char* prefix, unsigned n) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s%04X", prefix, n);
  return buf;
}

// Names as a real board carries them: the boot manager's globals and
// numbered options, driver and key options, chipset setup pages and a
// long tail of vendor variables, `count` (at least 1,000) in all.
std::vector<Variable> MakeVariables(size_t count) {
  std::vector<Variable> v;
  auto add = [&](const std::string& name, const Guid& guid, size_t size) {
    std::vector<uint8_t> data(size);
    // The fill starts at 31 times the variable's index, because v.size() is read before the push.
    // The second variable's bytes therefore begin at 31, the third's at 62, and a read that
    // returned a neighbouring record would show up in the comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(v.size() * 31 + i);
    v.push_back({Widen(name), guid, std::move(data)});
  };
  for (const char* g : {"BootOrder", "BootCurrent", "BootNext", "Timeout", "Lang", "PlatformLang",
                        "LangCodes", "PlatformLangCodes", "ConIn", "ConOut", "ErrOut", "ConInDev",
                        "ConOutDev", "ErrOutDev", "DriverOrder", "SysPrepOrder", "OsIndications",
                        "OsIndicationsSupported", "BootOptionSupport", "SecureBoot", "SetupMode",
                        "AuditMode", "DeployedMode", "VendorKeys", "SignatureSupport"}) {
    add(g, kGlobalGuid, 16);
  }
  // The numbered options add 256 + 128 + 128 + 32 + 16 = 560 names to the 25 globals above. With
  // the 14 set-up pages below, the fixed part is 599 variables, and a smaller count would still
  // yield all of them.
  for (unsigned i = 0; i < 0x100; ++i) add(Numbered("Boot", i), kGlobalGuid, 96);
  for (unsigned i = 0; i < 0x80; ++i) add(Numbered("Driver", i), kGlobalGuid, 64);
  for (unsigned i = 0; i < 0x80; ++i) add(Numbered("Key", i), kGlobalGuid, 12);
  for (unsigned i = 0; i < 0x20; ++i) add(Numbered("SysPrep", i), kGlobalGuid, 48);
  for (unsigned i = 0; i < 0x10; ++i) add(Numbered("PlatformRecovery", i), kGlobalGuid, 48);
  for (const char* s : {"Setup", "SaSetup", "PchSetup", "CpuSetup", "MeSetup", "SiSetup",
                        "AMITSESetup", "SetupVolatileData", "NetworkStackVar", "TcgSetup",
                        "UsbSupport", "PcieConfig", "MemoryConfig", "ThermalConfig"}) {
    add(s, kSetupGuid, 200);
  }
  const Guid vendors[] = {kVendorA, kVendorB, kVendorC};
  const char* families[] = {"HddPassword", "UsbMassDev", "NvmeCtrl", "PciOpRom", "SmbiosEntry",
                            "FpdtRecord", "CapsuleUpdate", "MemoryTraining"};
  // Fills up to count, which takes 401 more variables for 1,000. The number advances once per
  // round of eight families, so names never repeat: i = 8 gives HddPassword0001 and i = 9 gives
  // UsbMassDev0001, the latter under kVendorA with 8 + 4 * 8 = 40 bytes.
  for (unsigned i = 0; v.size() < count; ++i) {
    add(Numbered(families[i % 8], i / 8), vendors[i % 3], 8 + (i % 5) * 8);
  }
  return v;
}

// Owns the memory behind one store chain and an equal set of variables in a map. The driver's
// descriptors hold raw pointers into these vectors, so the images must not be resized once set up,
// and the fixture must outlive its use as the chain.
struct Fixture {
  std::vector<Variable> variables;
  std::vector<uint8_t> nv_image;
  std::vector<uint8_t> volatile_image;
  std::vector<uint8_t> pool;
  // The descriptor the records are written through. Install() registers a copy of it, so this one
  // stays as the constructor left it.
  nvram::VarStore nv{};
  // Keyed by name alone, which loses nothing only because MakeVariables gives no two variables the
  // same name, whatever their GUIDs.
  std::unordered_map<std::u16string, Variable> map;
  std::vector<std::u16string> misses;

  // The chain as the start-up leaves it: the non-volatile store entered by
  // RegisterStores, the volatile store behind it, the name index.
  explicit Fixture(size_t count = 1000) {
    variables = MakeVariables(count);
    // Allows 96 bytes per variable with a floor of 256 KiB. For 1,000 variables the floor wins
    // over 96,000 bytes, while 16,000 variables get 1,536,000 bytes.
    nv_image.assign(std::max<size_t>(256 * 1024, count * 96), 0xFF);
    volatile_image.assign(16 * 1024, 0xFF);
    // The driver's state is global, so whatever an earlier fixture left is reset before this store
    // is built. F() and Sized() put the earlier fixture back when it is next asked for.
    nvram::ResetDriverFlags();
    nvram::ResetStoreLayer();
    nvram::ResetServices();
    nv.Base = nv_image.data();
    nv.Size = nv_image.size();
    nv.Flags = nvram::VAR_STORE_NON_VOLATILE;
    nv.Ops = &nvram::gMemoryStoreOps;
    nvram::ResetStore(&nv);
    // The records are written by the firmware's own writer.
    for (const auto& v : variables) {
      uefi::Status st = nvram::CreateVariableRecord(v.name.c_str(), &v.guid, 0x07, v.data.size(),
                                                    v.data.data(), &nv, nullptr, nullptr, nullptr, 0);
      if (st != uefi::EFI_SUCCESS) {
        std::fprintf(stderr, "cannot build the store: %llx\n", static_cast<unsigned long long>(st));
        std::abort();
      }
      map.emplace(v.name, v);
    }
    // Comes after the writing loop so that the index built at the end of Install() covers every
    // record.
    Install();
    for (unsigned i = 0; i < 64; ++i) {
      // These names are absent by construction: stored boot options end at Boot00FF and these
      // start at Boot1000, while Setup is stored only without a number. They share prefixes with
      // real names, so a miss cannot be told from the first letters.
      misses.push_back(Widen(Numbered("Boot", 0x1000 + i)));
      misses.push_back(Widen(Numbered("Setup", 0x100 + i)));
    }
    // Every name must be found, and through the index (checked where that
    // takes a moment; the larger fixtures are checked by their enumeration).
    for (size_t i = 0; count <= 1000 && i < variables.size(); ++i) {
      const Variable& v = variables[i];
      uint8_t buffer[512];
      uint64_t size = sizeof(buffer);
      // The size is compared before the bytes, so memcmp runs only when both buffers hold that
      // many. The largest variable is 200 bytes, well within the 512-byte buffer.
      if (nvram::GetVariable(v.name.c_str(), &v.guid, nullptr, &size, buffer) != uefi::EFI_SUCCESS ||
          size != v.data.size() || std::memcmp(buffer, v.data.data(), size) != 0) {
        std::fprintf(stderr, "GetVariable does not return what was written\n");
        std::abort();
      }
    }
  }

  // Makes this fixture's stores the chain (the fixtures share the driver's
  // one store table).
  void Install() {
    const nvram::StoreTable& current = nvram::gStore.Table;
    // The image address identifies the fixture, so a repeated call costs one comparison. This path
    // leaves the index as it is, so a benchmark that drops the index has to enable it again
    // itself.
    if (current.NvStore != nullptr && current.NvStore->Base == nv_image.data()) return;
    // The index describes the chain being replaced, so it goes before the stores change and is
    // rebuilt at the end for the new ones.
    nvram::DropNameIndex();
    nvram::ResetStoreLayer();
    nvram::VarStore descriptor = nv;
    // Resets the descriptor, not the contents: the records written by the constructor are still
    // found by its read-back check afterwards.
    nvram::ResetStore(&descriptor);
    nvram::StoreTable& t = nvram::gStore.Table;
    t.StoreTableFlags = 0;
    nvram::RegisterStores(&descriptor);
    // Takes the next free slot after the registered non-volatile store, which places the volatile
    // store behind it. It holds no variables here, so an enumeration should count exactly the
    // fixture's own.
    nvram::VarStore* vol = &t.Stores[t.StoreCount++];
    *vol = {};
    vol->Base = volatile_image.data();
    vol->Size = volatile_image.size();
    vol->Ops = &nvram::gMemoryStoreOps;
    nvram::ResetStore(vol);
    nvram::ScanStore(vol);
    t.VolatileStore = vol;
    EnableIndex();
  }

  void EnableIndex() {
    // Clears the pool before handing it over. The index works in this memory, so the pool belongs
    // to the fixture and must stay in place while the index is enabled; the rebuild then fills it
    // from the current chain.
    pool.assign(nvram::kNameIndexPoolSize, 0);
    nvram::EnableNameIndex(pool.data(), pool.size());
    nvram::RebuildNameIndex();
  }
};

// Built on first use and kept for the whole run. Install() is repeated on each call because a
// growth run may have put another fixture's stores in the chain.
Fixture& F() {
  static Fixture f;
  f.Install();
  return f;
}

// The fixtures of the growth runs, by variable count.
Fixture& Sized(size_t count) {
  static std::map<size_t, std::unique_ptr<Fixture>> fixtures;
  std::unique_ptr<Fixture>& f = fixtures[count];
  // The slot is null the first time a count is asked for. Later calls reuse the fixture, since the
  // library may call a benchmark function several times while it settles the iteration count.
  if (f == nullptr) f = std::make_unique<Fixture>(count);
  f->Install();
  return *f;
}

// Steps of one full enumeration from an empty name; with `get`, each name
// is also read back with GetVariable, the way a listing shows values.
size_t EnumerateAll(bool get) {
  char16_t name[256] = {0};
  Guid guid{};
  uint8_t buffer[512];
  size_t count = 0;
  for (;;) {
    // The size is in bytes and is both input and output, so it is set afresh for each call. The
    // name and GUID are deliberately carried over, because they tell the service where to
    // continue.
    uint64_t size = sizeof(name);
    // Any status but success ends the walk, an error as much as the end of the list. Callers
    // therefore compare the returned count with the number of variables.
    if (nvram::GetNextVariableName(&size, name, &guid) != uefi::EFI_SUCCESS) break;
    if (get) {
      uint64_t data_size = sizeof(buffer);
      benchmark::DoNotOptimize(nvram::GetVariable(name, &guid, nullptr, &data_size, buffer));
    }
    ++count;
  }
  return count;
}

// Visits the keys in a fixed scattered order so no lookup is cheaper for
// sitting next to the previous one.
size_t Scatter(size_t i, size_t n) { return (i * 617) % n; }

void BM_GetVariable_IndexHit(benchmark::State& state) {
  Fixture& f = F();
  f.EnableIndex();
  uint8_t buffer[512];
  size_t i = 0;
  for (auto _ : state) {
    const Variable& v = f.variables[Scatter(i++, f.variables.size())];
    uint64_t size = sizeof(buffer);
    uint32_t attributes;
    benchmark::DoNotOptimize(nvram::GetVariable(v.name.c_str(), &v.guid, &attributes, &size, buffer));
  }
}

void BM_GetVariable_NoIndexHit(benchmark::State& state) {
  Fixture& f = F();
  // Forces the lookup to do without the index. It is enabled again after the loop, outside the
  // timing, so the benchmarks that follow do not inherit this state.
  nvram::DropNameIndex();
  uint8_t buffer[512];
  size_t i = 0;
  for (auto _ : state) {
    const Variable& v = f.variables[Scatter(i++, f.variables.size())];
    uint64_t size = sizeof(buffer);
    uint32_t attributes;
    benchmark::DoNotOptimize(nvram::GetVariable(v.name.c_str(), &v.guid, &attributes, &size, buffer));
  }
  f.EnableIndex();
}

void BM_GetVariable_IndexMiss(benchmark::State& state) {
  Fixture& f = F();
  f.EnableIndex();
  uint8_t buffer[512];
  size_t i = 0;
  for (auto _ : state) {
    const std::u16string& name = f.misses[i++ % f.misses.size()];
    uint64_t size = sizeof(buffer);
    benchmark::DoNotOptimize(nvram::GetVariable(name.c_str(), &kGlobalGuid, nullptr, &size, buffer));
  }
}

void BM_GetVariable_NoIndexMiss(benchmark::State& state) {
  Fixture& f = F();
  nvram::DropNameIndex();
  uint8_t buffer[512];
  size_t i = 0;
  for (auto _ : state) {
    const std::u16string& name = f.misses[i++ % f.misses.size()];
    uint64_t size = sizeof(buffer);
    benchmark::DoNotOptimize(nvram::GetVariable(name.c_str(), &kGlobalGuid, nullptr, &size, buffer));
  }
  f.EnableIndex();
}

void BM_GetNextVariableName_Full(benchmark::State& state) {
  Fixture& f = F();
  f.EnableIndex();
  size_t count = 0;
  for (auto _ : state) {
    char16_t name[256] = {0};
    Guid guid{};
    count = 0;
    for (;;) {
      uint64_t size = sizeof(name);
      if (nvram::GetNextVariableName(&size, name, &guid) != uefi::EFI_SUCCESS) break;
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  // Checks the last iteration's count after timing, so a walk that stopped early is reported as an
  // error and not as a fast result.
  if (count != f.variables.size()) state.SkipWithError("enumeration lost variables");
}

void BM_Enumerate(benchmark::State& state) {
  Fixture& f = Sized(static_cast<size_t>(state.range(0)));
  size_t count = 0;
  // The assignment inside DoNotOptimize keeps the count for the check below as well as keeping the
  // call alive.
  for (auto _ : state) benchmark::DoNotOptimize(count = EnumerateAll(false));
  if (count != f.variables.size()) state.SkipWithError("enumeration lost variables");
}

void BM_EnumerateAndGet(benchmark::State& state) {
  Fixture& f = Sized(static_cast<size_t>(state.range(0)));
  size_t count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(count = EnumerateAll(true));
  if (count != f.variables.size()) state.SkipWithError("enumeration lost variables");
}

void BM_Map_Lookup(benchmark::State& state) {
  Fixture& f = F();
  uint8_t buffer[512];
  size_t i = 0;
  for (auto _ : state) {
    const Variable& v = f.variables[Scatter(i++, f.variables.size())];
    auto it = f.map.find(v.name);
    // The GUID is compared after the find because the key holds only the name. The value is then
    // copied out, so the map does the same visible work as GetVariable.
    if (it != f.map.end() && uefi::GuidEqual(it->second.guid, v.guid)) {
      std::memcpy(buffer, it->second.data.data(), it->second.data.size());
    }
    benchmark::DoNotOptimize(buffer);
  }
}

void BM_Map_Miss(benchmark::State& state) {
  Fixture& f = F();
  size_t i = 0;
  for (auto _ : state) {
    const std::u16string& name = f.misses[i++ % f.misses.size()];
    benchmark::DoNotOptimize(f.map.find(name));
  }
}

void BM_Map_Iterate(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    char16_t name[256];
    Guid guid;
    for (const auto& [key, v] : f.map) {
      // Copies the terminator too, hence size + 1, to match the name that GetNextVariableName
      // hands back on each step.
      std::memcpy(name, key.c_str(), (key.size() + 1) * sizeof(char16_t));
      guid = v.guid;
      benchmark::DoNotOptimize(name);
      benchmark::DoNotOptimize(guid);
    }
  }
}

BENCHMARK(BM_GetVariable_IndexHit);
BENCHMARK(BM_GetVariable_NoIndexHit);
BENCHMARK(BM_GetVariable_IndexMiss);
BENCHMARK(BM_GetVariable_NoIndexMiss);
BENCHMARK(BM_Map_Lookup);
BENCHMARK(BM_Map_Miss);
BENCHMARK(BM_GetNextVariableName_Full);
BENCHMARK(BM_Map_Iterate);
// Each argument becomes part of the benchmark's name, such as BM_Enumerate/4000. The ratio lines
// in main look results up by exactly these names, so both must change together.
BENCHMARK(BM_Enumerate)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EnumerateAndGet)->Arg(1000)->Arg(4000)->Arg(16000)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratio lines.
using bench_support::RatioReporter;

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Stops with exit code 1 if an argument is left that the benchmark library did not recognise,
  // before any fixture is built.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios against std::unordered_map in the same run:\n");
  reporter.PrintRatio("GetVariable hit, name index / map lookup", "BM_GetVariable_IndexHit", "BM_Map_Lookup", 25);
  reporter.PrintRatio("GetVariable hit, no index / map lookup", "BM_GetVariable_NoIndexHit", "BM_Map_Lookup", 0);
  reporter.PrintRatio("GetVariable miss, name index / map miss", "BM_GetVariable_IndexMiss", "BM_Map_Miss", 0);
  reporter.PrintRatio("GetVariable miss, no index / map miss", "BM_GetVariable_NoIndexMiss", "BM_Map_Miss", 0);
  reporter.PrintRatio("full enumeration / map iteration", "BM_GetNextVariableName_Full", "BM_Map_Iterate", 10);
  std::printf("\nGrowth with the variable count (linear: 4.0x per step):\n");
  // Each step multiplies the variables by four, so a walk with constant cost per name prints about
  // 4.0x, while one that searched from the start for every name would tend towards 16x.
  reporter.PrintRatio("enumeration 4,000 / 1,000 variables", "BM_Enumerate/4000", "BM_Enumerate/1000", 0);
  reporter.PrintRatio("enumeration 16,000 / 4,000 variables", "BM_Enumerate/16000", "BM_Enumerate/4000", 0);
  reporter.PrintRatio("enumeration + GetVariable 4,000 / 1,000", "BM_EnumerateAndGet/4000", "BM_EnumerateAndGet/1000", 0);
  reporter.PrintRatio("enumeration + GetVariable 16,000 / 4,000", "BM_EnumerateAndGet/16000", "BM_EnumerateAndGet/4000", 0);
  benchmark::Shutdown();
  return 0;
}
