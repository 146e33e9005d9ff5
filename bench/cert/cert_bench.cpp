// The certificate walker beside OpenSSL's d2i_X509 on the same bytes, and
// duplicate removal of a db/dbx append against stored lists of growing size.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nvram/cert/x509.h"
#include "nvram/security/auth.h"
#include "smm_frame/frame.h"
#include "tests/cert/block_pool_env.h"
#include "tests/vectors/vectors.h"

namespace {

using vectors::Bytes;

Bytes Certificate(int64_t bits) {
  if (std::getenv("NVRAM_TEST_DATA") == nullptr) setenv("NVRAM_TEST_DATA", NVRAM_VECTORS_DIR, 0);
  return vectors::Read(bits == 4096 ? "rsa4096.der" : "PK.der");
}

void BM_ParseX509Certificate(benchmark::State& state) {
  cert_test::EnsureBlockPool();
  const Bytes der = Certificate(state.range(0));
  if (der.empty()) {
    state.SkipWithError("missing certificate vector");
    return;
  }
  for (auto _ : state) {
    nvram::frame::BlockPoolReset();
    const nvram::CertInfo* info = nvram::ParseX509Certificate(der.data(), der.size());
    benchmark::DoNotOptimize(info);
    if (info == nullptr) state.SkipWithError("walker refused the certificate");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}
BENCHMARK(BM_ParseX509Certificate)->Arg(2048)->Arg(4096);

void BM_OpenSslD2iX509(benchmark::State& state) {
  const Bytes der = Certificate(state.range(0));
  if (der.empty()) {
    state.SkipWithError("missing certificate vector");
    return;
  }
  for (auto _ : state) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    benchmark::DoNotOptimize(x);
    X509_free(x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
}
BENCHMARK(BM_OpenSslD2iX509)->Arg(2048)->Arg(4096);

// One EFI_CERT_SHA256 list of `count` entries; entry i hashes seed + i.
Bytes HashList(uint32_t count, uint32_t seed) {
  Bytes b(28 + size_t{count} * 48, 0);
  std::memcpy(b.data(), &nvram::kCertSha256Guid, 16);
  const uint32_t size = static_cast<uint32_t>(b.size());
  std::memcpy(b.data() + 16, &size, 4);
  const uint32_t signatureSize = 48;
  std::memcpy(b.data() + 24, &signatureSize, 4);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* entry = b.data() + 28 + size_t{i} * 48;
    std::memcpy(entry, &vectors::kOwnerGuid, 16);
    const uint32_t v = seed + i;
    // Distinct 32-byte values that share a long prefix, so each compare
    // runs to the end: the worst case for the scan.
    std::memset(entry + 16, 0xA5, 32);
    std::memcpy(entry + 16 + 28, &v, 4);
  }
  return b;
}

// Each iteration starts again from a fresh copy of the append: the call
// edits its payload in place.
void TimeRemoval(benchmark::State& state, const Bytes& stored, const Bytes& append) {
  Bytes payload = append;
  for (auto _ : state) {
    std::memcpy(payload.data(), append.data(), append.size());
    uint64_t size = payload.size();
    benchmark::DoNotOptimize(nvram::RemoveDuplicateSignatures(payload.data(), &size,
                                                              stored.data(), stored.size()));
  }
}

// A 10-entry append against `stored` entries, none present: every pair is
// compared and nothing is removed.
void BM_RemoveDuplicateSignatures(benchmark::State& state) {
  const uint32_t stored_entries = static_cast<uint32_t>(state.range(0));
  const Bytes stored = HashList(stored_entries, 0);
  const Bytes append = HashList(10, 1u << 20);
  TimeRemoval(state, stored, append);
  state.SetComplexityN(stored_entries);
  state.counters["pairs"] = static_cast<double>(stored_entries) * 10;
}
BENCHMARK(BM_RemoveDuplicateSignatures)
    ->Arg(20)->Arg(200)->Arg(2000)->Complexity(benchmark::oN);

// The same append where half the payload is already stored: removals move
// the rest of the payload down.
void BM_RemoveDuplicateSignatures_HalfPresent(benchmark::State& state) {
  const uint32_t stored_entries = static_cast<uint32_t>(state.range(0));
  const Bytes stored = HashList(stored_entries, 0);
  Bytes append;
  for (uint32_t i = 0; i < 10; ++i) {
    Bytes one = HashList(1, i % 2 == 0 ? i : (1u << 20) + i);
    append.insert(append.end(), one.begin(), one.end());
  }
  TimeRemoval(state, stored, append);
  state.SetComplexityN(stored_entries);
}
BENCHMARK(BM_RemoveDuplicateSignatures_HalfPresent)
    ->Arg(20)->Arg(200)->Arg(2000)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
