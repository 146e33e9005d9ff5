// Which keys are asked, in which order: a recording crypto service stands in
// for the real one, so the search order shows without signed vectors for
// every variable.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/security/auth_env.h"

namespace {

using auth_test::Bytes;
using auth_test::World;

// Drives signed variable writes through World with a crypto table whose PKCS#7 entry logs the key
// and operation code of each call, apart from the algorithm query. SetUp points
// nvram::gAuth.Crypto at that table and plants PK, KEK and dbr; a test then writes a descriptor
// and compares the log with the search order it expects. The log and the accepted key are static
// and outlive a test, so SetUp clears them, and a test clears the log again before its next write.
struct Call {
  uint8_t code;
  Bytes trusted;
};

// Code 6 answers SHA-256, hashing yields zeros, and verification succeeds
// only for the certificate named `accept`.
struct RecordingService {
  // The callbacks are static and ignore the table pointer they get, so what they record has to
  // live in static members.
  uefi::CryptoService table{&Verify, &Pkcs7, &Hash};
  static inline std::vector<Call> calls;
  static inline Bytes accept;

  static uefi::Status EFIAPI Verify(const uefi::CryptoService*, const uefi::KeyDescriptor*,
                                    const uefi::DigestDescriptor*, const uint8_t*, uint64_t,
                                    uint32_t) {
    // No accepted write in these tests can come from this entry; success has to pass through
    // Pkcs7.
    return uefi::EFI_SECURITY_VIOLATION;
  }
  static uefi::Status EFIAPI Pkcs7(const uefi::CryptoService*, const uint8_t*, uint64_t,
                                   const uint8_t* trusted, uint64_t trustedSize, void** data,
                                   uint64_t*, uint8_t code, uint32_t) {
    // Answered before the logging below, so the call counts in the tests cover key checks only.
    if (code == uefi::PKCS7_OP_DIGEST_ALGORITHM) {
      *static_cast<uint8_t*>(*data) = uefi::PKCS7_DIGEST_SHA256;
      return uefi::EFI_SUCCESS;
    }
    // The key is copied, so the log stays valid after the caller's buffer is gone.
    Bytes t = trusted != nullptr ? Bytes(trusted, trusted + trustedSize) : Bytes{};
    calls.push_back({code, t});
    // With `accept` empty, as SetUp leaves it, each non-empty key is refused and the search runs
    // to its end.
    return code == uefi::PKCS7_OP_VERIFY && t == accept ? uefi::EFI_SUCCESS
                                                        : uefi::EFI_SECURITY_VIOLATION;
  }
  static uefi::Status EFIAPI Hash(const uefi::CryptoService*, const uefi::Guid*, uint64_t,
                                  const void* const*, const uint64_t*, uint8_t* out) {
    for (int i = 0; i < 32; ++i) out[i] = 0;
    return uefi::EFI_SUCCESS;
  }
};

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A well-formed descriptor around a dummy PKCS#7 blob, then the payload.
Bytes Descriptor(uint8_t second, const Bytes& payload = {}) {
  // 16 bytes of time, 24 of certificate header and 8 of dummy blob: the payload starts at offset
  // 48.
  Bytes b(16 + 24 + 8, 0);
  b[0] = 0xE8;  // 2024-01-01 00:00:second
  b[1] = 0x07;
  b[2] = 1;
  b[3] = 1;
  b[6] = second;
  // The length counts header and blob but not the time: 16 + 32 = 48 is where the payload begins.
  b[16] = 24 + 8;
  b[22] = 0xF1;
  b[23] = 0x0E;
  std::memcpy(b.data() + 24, &nvram::kCertTypePkcs7Guid, 16);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

class SearchOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RecordingService::calls.clear();
    RecordingService::accept.clear();
    nvram::gAuth.Crypto = &service_.table;
    // AuthStamp stays 0, so a descriptor dated 2024 is newer than the planted records.
    nvram::AuthInfo info{};
    info.Attributes = 0x20;
    world_.Plant(u"PK", vectors::kGlobalVariableGuid, 0x27, vectors::Read("PK.esl"), info);
    world_.Plant(u"KEK", vectors::kGlobalVariableGuid, 0x27,
                 Cat(vectors::Read("KEK.esl"), vectors::Read("KEK2.esl")), info);
    world_.Plant(u"dbr", vectors::kImageSecurityDatabaseGuid, 0x27, vectors::Read("db.esl"),
                 info);
  }

  World world_;
  RecordingService service_;
};

TEST_F(SearchOrderTest, Recovery_DbrThenEveryKekThenPk) {
  const uefi::Guid vendor = vectors::kOwnerGuid;
  EXPECT_EQ(world_.Write(u"OsRecovery0001", vendor, 0x27, Descriptor(1, {1, 2, 3})),
            uefi::EFI_SECURITY_VIOLATION);
  const Bytes pk = vectors::Read("PK.der");
  // dbr was planted with db.esl, so its key shows up as db.der.
  const std::vector<Call> want = {{uefi::PKCS7_OP_VERIFY, vectors::Read("db.der")},
                                  {uefi::PKCS7_OP_VERIFY, vectors::Read("KEK.der")},
                                  {uefi::PKCS7_OP_VERIFY, vectors::Read("KEK2.der")},
                                  {uefi::PKCS7_OP_VERIFY_GET_TRUSTED, pk}};
  ASSERT_EQ(RecordingService::calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(RecordingService::calls[i].code, want[i].code) << i;
    EXPECT_EQ(RecordingService::calls[i].trusted, want[i].trusted) << i;
  }

  // The second KEK verifies: the search ends there, PK is not asked.
  RecordingService::calls.clear();
  RecordingService::accept = vectors::Read("KEK2.der");
  // The same timestamp can be used again because the refused write stored nothing.
  EXPECT_EQ(world_.Write(u"OsRecovery0001", vendor, 0x27, Descriptor(1, {1, 2, 3})),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(RecordingService::calls.size(), 3u);
  EXPECT_EQ(world_.Read(u"OsRecovery0001", vendor).data, (Bytes{1, 2, 3}));
}

TEST_F(SearchOrderTest, ImageDatabase_KekThenPk_OthersNeverAskDbr) {
  RecordingService::accept = vectors::Read("KEK.der");
  EXPECT_EQ(world_.Write(u"db", vectors::kImageSecurityDatabaseGuid, 0x27,
                         Descriptor(1, vectors::Read("db2.esl"))),
            uefi::EFI_SUCCESS);
  // One call, with the KEK key: dbr is planted too but is not asked.
  ASSERT_EQ(RecordingService::calls.size(), 1u);
  EXPECT_EQ(RecordingService::calls[0].trusted, vectors::Read("KEK.der"));

  // KEK itself is checked against PK only; the private class asks for the
  // signer's fingerprint.
  RecordingService::calls.clear();
  // `accept` still names the KEK key, yet the write fails: KEK cannot vouch for its own update.
  EXPECT_EQ(world_.Write(u"KEK", vectors::kGlobalVariableGuid, 0x27,
                         Descriptor(1, vectors::Read("KEK2.esl"))),
            uefi::EFI_SECURITY_VIOLATION);
  ASSERT_EQ(RecordingService::calls.size(), 1u);
  EXPECT_EQ(RecordingService::calls[0].code, uefi::PKCS7_OP_VERIFY_GET_TRUSTED);
  RecordingService::calls.clear();
  // The final g is no hex digit, so the name is not handled as a recovery variable.
  EXPECT_EQ(world_.Write(u"OsRecovery001g", vectors::kOwnerGuid, 0x27, Descriptor(1, {1})),
            uefi::EFI_SECURITY_VIOLATION);
  ASSERT_EQ(RecordingService::calls.size(), 1u);
  EXPECT_EQ(RecordingService::calls[0].code, uefi::PKCS7_OP_SIGNER_FINGERPRINT);
}

}  // namespace
