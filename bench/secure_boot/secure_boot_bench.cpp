// A key-database append through the whole stack beside its parts: one
// certificate appended (signed by KEK) to a db of 200 entries through the
// SMM runtime-services SetVariable of the booted driver, against the
// signature verification alone (the crypto service's PKCS#7 check over the
// digest of the signed bytes), the digest, the authenticated-write step
// without the store, and the duplicate scan. The same for a hash appended
// to a dbx of 200 hashes, where the duplicate scan has work to do.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/evp.h>

#include "bench/support/ratio_reporter.h"
#include "nvram/board/board_hooks.h"
#include "nvram/secure_boot/secure_boot.h"
#include "nvram/security/auth.h"
#include "platform/crypto/crypto_service.h"
#include "platform/settings/settings_provider.h"
#include "tests/startup/startup_board.h"
#include "tests/vectors/vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;
using uefi::Guid;
using uefi::Status;

constexpr Guid kGlobal = uefi::kGlobalVariableGuid;
constexpr Guid kDb = nvram::kImageSecurityDatabaseGuid;
constexpr uint32_t kEntries = 200;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "set-up failed: %s\n", what);
    std::abort();
  }
}

// 200 SHA-256 entries behind a descriptor nobody checks: in setup mode
// (no PK) a key database write is not verified, only parsed.
Bytes UnsignedHashDatabase(uint32_t entries) {
  Bytes d(16 + 24 + 8, 0);
  d[0] = 0xE7;  // 2023-06-01 00:00:00, older than every vector's time
  d[1] = 0x07;
  d[2] = 6;
  d[3] = 1;
  const uint32_t dwLength = 24 + 8;
  std::memcpy(d.data() + 16, &dwLength, 4);
  d[20] = 0x00;
  d[21] = 0x02;
  d[22] = 0xF1;
  d[23] = 0x0E;
  constexpr Guid kPkcs7 = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
  std::memcpy(d.data() + 24, &kPkcs7, 16);
  Bytes list(28 + size_t{entries} * 48, 0);
  std::memcpy(list.data(), &nvram::kCertSha256Guid, 16);
  const uint32_t size = static_cast<uint32_t>(list.size());
  const uint32_t signatureSize = 48;
  std::memcpy(list.data() + 16, &size, 4);
  std::memcpy(list.data() + 24, &signatureSize, 4);
  for (uint32_t i = 0; i < entries; ++i) {
    uint8_t* e = list.data() + 28 + size_t{i} * 48;
    std::memcpy(e, &vectors::kOwnerGuid, 16);
    std::memset(e + 16, 0x5C, 32);
    std::memcpy(e + 16 + 28, &i, 4);
  }
  d.insert(d.end(), list.begin(), list.end());
  return d;
}

// The driver booted with PK and KEK enrolled and the database of 200
// entries; Restart() brings the flash back to that point and boots again.
class Bench {
 public:
  explicit Bench(const std::u16string& database) : name_(database) {
    setenv("NVRAM_TEST_DATA", NVRAM_VECTORS_DIR, 0);
    board_.machine().AddPowerOnHook([this](platform::Machine& m) { Install(m); });
    Install(board_.machine());
    Check(board_.Boot() == uefi::EFI_SUCCESS, "boot");
    board_.machine().cmos().set_byte(nvram::kSecureBootSetupCmosRegister, nvram::kSecureBootSetupCmosUnguarded);
    Check(board_.Set(u"SecureBootSetup", nvram::kSecureBootSetupGuid, 0x07, {1, 0, 1, 1, 4, 4, 4}) == 0, "setup");
    board_.machine().cmos().set_byte(nvram::kSecureBootSetupCmosRegister, 0);
    Check(board_.Set(u"DeploymentModeNv", nvram::kDeploymentModeNvGuid, 0x07, {1}) == 0, "state");
    Reboot();
    Check(board_.Set(database, kDb, 0x27, UnsignedHashDatabase(kEntries)) == 0, "database");
    Check(board_.Set(u"PK", kGlobal, 0x27, vectors::Read("PK_create.auth")) == 0, "PK");
    Check(board_.Set(u"KEK", kGlobal, 0x27, vectors::Read("KEK_create.auth")) == 0, "KEK");
    snapshot_ = board_.flash().Snapshot();
  }

  void Reboot() {
    board_.Reboot();
    Check(board_.Boot() == uefi::EFI_SUCCESS, "reboot");
  }
  void Restart() {
    board_.flash().Restore(snapshot_);
    Reboot();
  }
  Status Append(const Bytes& payload) {
    return board_.Set(name_, kDb, 0x67, payload);
  }
  platform::CryptoService& crypto() { return crypto_; }

 private:
  void Install(platform::Machine& m) {
    uefi::Handle handle = nullptr;
    (void)platform::InstallCryptoService(m.smst(), &crypto_, &handle);
    (void)settings_.Install(m);
  }

  std::u16string name_;
  platform::CryptoService crypto_;
  platform::SettingsProvider settings_;  // installed, so the overlay hook looks at every read
  startup_board::Board board_;
  Bytes snapshot_;
};

Bench& Shared(const std::u16string& name) {
  static std::unique_ptr<Bench> bench;
  static std::u16string current;
  if (!bench || current != name) {
    bench.reset();
    bench = std::make_unique<Bench>(name);
    current = name;
  }
  return *bench;
}

// Each iteration appends to the same 200-entry database: the flash and the
// driver go back to that point outside the timed region.
void AppendThroughSetVariable(benchmark::State& state, const std::u16string& name, const char* file) {
  Bench& b = Shared(name);
  const Bytes payload = vectors::Read(file);
  for (auto _ : state) {
    state.PauseTiming();
    b.Restart();
    state.ResumeTiming();
    if (b.Append(payload) != uefi::EFI_SUCCESS) state.SkipWithError("append refused");
  }
}
void BM_DbAppendThroughSetVariable(benchmark::State& s) { AppendThroughSetVariable(s, u"db", "db_append.auth"); }
void BM_DbxAppendThroughSetVariable(benchmark::State& s) { AppendThroughSetVariable(s, u"dbx", "dbx_append.auth"); }
BENCHMARK(BM_DbAppendThroughSetVariable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DbxAppendThroughSetVariable)->Unit(benchmark::kMicrosecond);

// The authenticated-write step alone on the booted driver: descriptor,
// timestamp, digest, verification against KEK, payload checks and the
// duplicate scan against the stored 200 entries; nothing is written.
void AuthStepAlone(benchmark::State& state, const std::u16string& name, const char* file) {
  Bench& b = Shared(name);
  b.Restart();
  const Bytes payload = vectors::Read(file);
  const uint8_t* stored = nullptr;
  uint64_t storedSize = 0;
  Check(nvram::FindVariableData(name.c_str(), &kDb, nullptr, &stored, &storedSize) == 0, "stored");
  Bytes copy = payload;
  for (auto _ : state) {
    std::memcpy(copy.data(), payload.data(), payload.size());
    uint8_t* data = copy.data();
    uint64_t size = copy.size();
    nvram::AuthInfo info{};
    info.AuthStamp = 1685577600;  // the stored time
    const uint32_t attributes = 0x67;
    Status s = nvram::ProcessAuthenticatedWrite(name.c_str(), &kDb, &attributes, &data, &size, stored, storedSize, &info);
    if (s != uefi::EFI_SUCCESS) state.SkipWithError("refused");
  }
}
void BM_DbAppendAuthStep(benchmark::State& s) { AuthStepAlone(s, u"db", "db_append.auth"); }
void BM_DbxAppendAuthStep(benchmark::State& s) { AuthStepAlone(s, u"dbx", "dbx_append.auth"); }
BENCHMARK(BM_DbAppendAuthStep)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DbxAppendAuthStep)->Unit(benchmark::kMicrosecond);

// The verification alone: the PKCS#7 check of the append's signature under
// the KEK certificate, over the digest of its signed bytes (computed once).
void VerificationAlone(benchmark::State& state, const std::u16string& name, const char* file) {
  Bench& b = Shared(name);
  const vectors::Auth a = vectors::ReadAuth(file);
  const Bytes signedBytes = vectors::SignedBytes(name, kDb, 0x67, a);
  uint8_t digest[32];
  unsigned int digestSize = 0;
  EVP_Digest(signedBytes.data(), signedBytes.size(), digest, &digestSize, EVP_sha256(), nullptr);
  const Bytes kek = vectors::Read("KEK.der");
  for (auto _ : state) {
    void* data = digest;
    uint64_t size = digestSize;
    Status s = b.crypto().Pkcs7Operation(a.signature.data(), a.signature.size(), kek.data(), kek.size(), &data,
                                         &size, uefi::PKCS7_OP_VERIFY, 2);
    if (s != uefi::EFI_SUCCESS) state.SkipWithError("verification failed");
  }
}
void BM_DbAppendVerification(benchmark::State& s) { VerificationAlone(s, u"db", "db_append.auth"); }
void BM_DbxAppendVerification(benchmark::State& s) { VerificationAlone(s, u"dbx", "dbx_append.auth"); }
BENCHMARK(BM_DbAppendVerification)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DbxAppendVerification)->Unit(benchmark::kMicrosecond);

// The other two crypto calls of the step: the query of the signer's digest
// algorithm (a PKCS#7 parse of its own) and the hash of the signed bytes.
void BM_DbAppendDigestAlgorithmQuery(benchmark::State& state) {
  Bench& b = Shared(u"db");
  const vectors::Auth a = vectors::ReadAuth("db_append.auth");
  for (auto _ : state) {
    uint8_t algorithm = 0;
    void* data = &algorithm;
    uint64_t size = 1;
    Status s = b.crypto().Pkcs7Operation(a.signature.data(), a.signature.size(), nullptr, 0, &data, &size,
                                         uefi::PKCS7_OP_DIGEST_ALGORITHM, uefi::PKCS7_MODE_QUERY);
    if (s != uefi::EFI_SUCCESS) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_DbAppendDigestAlgorithmQuery)->Unit(benchmark::kMicrosecond);

void BM_DbAppendSignedBytesHash(benchmark::State& state) {
  Bench& b = Shared(u"db");
  const vectors::Auth a = vectors::ReadAuth("db_append.auth");
  const Bytes signedBytes = vectors::SignedBytes(u"db", kDb, 0x67, a);
  const void* buffers[] = {signedBytes.data()};
  const uint64_t lengths[] = {signedBytes.size()};
  uint8_t out[32];
  for (auto _ : state) {
    Status s = b.crypto().HashBuffers(&uefi::kHashAlgorithmSha256Guid, 1, buffers, lengths, out);
    if (s != uefi::EFI_SUCCESS) state.SkipWithError("hash failed");
  }
}
BENCHMARK(BM_DbAppendSignedBytesHash)->Unit(benchmark::kMicrosecond);

// What the four GetVariable hooks cost a read they all decline: the
// service (hooks, then the lookup) against the lookup alone.
void ReadOf(benchmark::State& state, bool hooks) {
  Bench& b = Shared(u"dbx");
  b.Restart();
  uint8_t buffer[64];
  for (auto _ : state) {
    uint64_t size = sizeof(buffer);
    Status s = hooks ? nvram::GetVariable(u"DeploymentModeNv", &nvram::kDeploymentModeNvGuid, nullptr, &size, buffer)
                     : nvram::GetVariableCore(u"DeploymentModeNv", &nvram::kDeploymentModeNvGuid, nullptr, &size,
                                              buffer);
    if (s != uefi::EFI_SUCCESS) state.SkipWithError("read failed");
  }
}
void BM_GetVariableWithHooks(benchmark::State& s) { ReadOf(s, true); }
void BM_GetVariableCore(benchmark::State& s) { ReadOf(s, false); }
BENCHMARK(BM_GetVariableWithHooks);
BENCHMARK(BM_GetVariableCore);

// The restart the through-the-stack figures leave out of their timing, for
// scale.
void BM_RestartOutsideTiming(benchmark::State& state) {
  Bench& b = Shared(u"dbx");
  for (auto _ : state) b.Restart();
}
BENCHMARK(BM_RestartOutsideTiming)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("db append: SetVariable / verification alone", "BM_DbAppendThroughSetVariable",
                      "BM_DbAppendVerification");
  reporter.PrintRatio("db append: authenticated step / verification alone", "BM_DbAppendAuthStep",
                      "BM_DbAppendVerification");
  reporter.PrintRatio("dbx append: SetVariable / verification alone", "BM_DbxAppendThroughSetVariable",
                      "BM_DbxAppendVerification");
  reporter.PrintRatio("dbx append: authenticated step / verification alone", "BM_DbxAppendAuthStep",
                      "BM_DbxAppendVerification");
  reporter.PrintRatio("GetVariable with the hook lists / lookup alone", "BM_GetVariableWithHooks",
                      "BM_GetVariableCore");
  benchmark::Shutdown();
  return 0;
}
