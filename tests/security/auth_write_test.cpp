// ProcessAuthenticatedWrite driven with the committed efitools/openssl
// payloads over real store contents: PK, KEK, db, dbx and a private
// variable live as records in a memory store, every accepted write is stored
// back with its AuthInfo and read again before the next one.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <utility>

#include "tests/security/auth_env.h"
#include "tests/security/pkcs7_signer.h"

namespace {

using auth_test::Bytes;
using auth_test::World;
using vectors::kAppendAttributes;
using vectors::kAuthAttributes;

constexpr uint64_t kT1 = 1704067200;  // 2024-01-01 00:00:00
constexpr uint64_t kT2 = 1706745600;  // 2024-02-01
constexpr uint64_t kT3 = 1709251200;  // 2024-03-01

const uefi::Guid& kGlobal = vectors::kGlobalVariableGuid;
const uefi::Guid& kImageDb = vectors::kImageSecurityDatabaseGuid;
const uefi::Guid& kOwner = vectors::kOwnerGuid;

Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

class AuthWriteTest : public ::testing::Test {
 protected:
  void SetUp() override { world_.InstallCrypto(); }

  uefi::Status Pk(const char* file, uint32_t attributes = kAuthAttributes) {
    return world_.WriteFile(u"PK", kGlobal, attributes, file);
  }
  uefi::Status Kek(const char* file, uint32_t attributes = kAuthAttributes) {
    return world_.WriteFile(u"KEK", kGlobal, attributes, file);
  }
  uefi::Status Db(const char* file, uint32_t attributes = kAuthAttributes) {
    return world_.WriteFile(u"db", kImageDb, attributes, file);
  }
  uefi::Status Dbx(const char* file, uint32_t attributes = kAuthAttributes) {
    return world_.WriteFile(u"dbx", kImageDb, attributes, file);
  }
  uefi::Status MyVar(const char* file, uint32_t attributes = kAuthAttributes) {
    return world_.WriteFile(u"MyVar", kOwner, attributes, file);
  }

  // PK, then KEK signed by it, then db signed by KEK, all at T1.
  void Enroll() {
    ASSERT_EQ(Pk("PK_create.auth"), uefi::EFI_SUCCESS);
    ASSERT_EQ(Kek("KEK_create.auth"), uefi::EFI_SUCCESS);
    ASSERT_EQ(Db("db_create.auth"), uefi::EFI_SUCCESS);
  }

  World world_;
};

TEST_F(AuthWriteTest, Enrollment_EachKeyStoredWithItsTimestampAndVerifiedOnceKeysExist) {
  ASSERT_FALSE(nvram::PkEnrolled());
  ASSERT_EQ(Pk("PK_create.auth"), uefi::EFI_SUCCESS);
  const uint64_t callsAfterPk = world_.crypto().pkcs7_calls();
  EXPECT_EQ(callsAfterPk, 0u) << "no PK enrolled yet: the PK write is not verified";
  EXPECT_TRUE(nvram::PkEnrolled());

  ASSERT_EQ(Kek("KEK_create.auth"), uefi::EFI_SUCCESS);
  EXPECT_GT(world_.crypto().pkcs7_calls(), callsAfterPk);
  ASSERT_EQ(Db("db_create.auth"), uefi::EFI_SUCCESS);
  ASSERT_EQ(Dbx("dbx_create.auth"), uefi::EFI_SUCCESS);

  struct {
    const char16_t* name;
    const uefi::Guid* guid;
    const char* esl;
  } const keys[] = {{u"PK", &kGlobal, "PK.esl"},
                    {u"KEK", &kGlobal, "KEK.esl"},
                    {u"db", &kImageDb, "db.esl"},
                    {u"dbx", &kImageDb, "dbx.esl"}};
  for (const auto& k : keys) {
    SCOPED_TRACE(k.esl);
    auth_test::Stored s = world_.Read(k.name, *k.guid);
    ASSERT_TRUE(s.exists);
    EXPECT_EQ(s.data, vectors::Read(k.esl)) << "the descriptor is stripped";
    EXPECT_EQ(s.attributes, kAuthAttributes);
    EXPECT_EQ(s.auth.AuthStamp, kT1);
  }
}

TEST_F(AuthWriteTest, Updates_NewerTimestampAcceptedReplayAndEqualTimeRefused) {
  Enroll();
  // A replay of what is stored, and of any payload with the same time.
  EXPECT_EQ(Kek("KEK_create.auth"), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Db("db_create.auth"), uefi::EFI_SECURITY_VIOLATION);

  ASSERT_EQ(Db("db_update.auth"), uefi::EFI_SUCCESS);
  auth_test::Stored db = world_.Read(u"db", kImageDb);
  EXPECT_EQ(db.data, vectors::Read("db2.esl"));
  EXPECT_EQ(db.auth.AuthStamp, kT2);
  EXPECT_EQ(Db("db_update.auth"), uefi::EFI_SECURITY_VIOLATION) << "replay";
  // An older timestamp without append is stale.
  EXPECT_EQ(Db("db_create.auth"), uefi::EFI_SECURITY_VIOLATION);

  // PK replaced by PK2: KEK signed by the old PK is now a wrong signer.
  ASSERT_EQ(Pk("PK_update.auth"), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"PK", kGlobal).data, vectors::Read("PK2.esl"));
  EXPECT_EQ(Kek("KEK_update.auth"), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(world_.Read(u"KEK", kGlobal).data, vectors::Read("KEK.esl"));
}

TEST_F(AuthWriteTest, KeyUpdateSignedByCurrentPk_Accepted) {
  Enroll();
  ASSERT_EQ(Kek("KEK_update.auth"), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"KEK", kGlobal).data, vectors::Read("KEK2.esl"));
  EXPECT_EQ(world_.Read(u"KEK", kGlobal).auth.AuthStamp, kT2);
}

TEST_F(AuthWriteTest, ImageDatabase_SignerMustBeKekOrPk) {
  Enroll();
  const Bytes before = world_.Read(u"db", kImageDb).data;
  EXPECT_EQ(Db("db_by_other.auth"), uefi::EFI_SECURITY_VIOLATION);
  // The leaf chains to a CA that is in no key database.
  EXPECT_EQ(Db("db_by_leaf.auth"), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(world_.Read(u"db", kImageDb).data, before);
  // PK may sign db when KEK does not.
  EXPECT_EQ(Db("db_by_pk.auth"), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"db", kImageDb).data, vectors::Read("db2.esl"));
}

TEST_F(AuthWriteTest, Append_AddsNewListsAndDropsKnownOnes) {
  Enroll();
  ASSERT_EQ(Dbx("dbx_create.auth"), uefi::EFI_SUCCESS);
  ASSERT_EQ(Db("db_append.auth", kAppendAttributes), uefi::EFI_SUCCESS);
  auth_test::Stored db = world_.Read(u"db", kImageDb);
  EXPECT_EQ(db.data, Cat(vectors::Read("db.esl"), vectors::Read("db2.esl")));
  EXPECT_EQ(db.auth.AuthStamp, kT2);
  ASSERT_EQ(Dbx("dbx_append.auth", kAppendAttributes), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"dbx", kImageDb).data,
            Cat(vectors::Read("dbx.esl"), vectors::Read("dbx2.esl")));
  // The ContentInfo form with signed attributes: db2 is already there.
  EXPECT_EQ(Db("db_append_smime.auth", kAppendAttributes), uefi::EFI_ALREADY_STARTED);
}

TEST_F(AuthWriteTest, KekAppendAndDbxUpdate) {
  Enroll();
  ASSERT_EQ(Dbx("dbx_create.auth"), uefi::EFI_SUCCESS);
  ASSERT_EQ(Kek("KEK_append.auth", kAppendAttributes), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"KEK", kGlobal).data,
            Cat(vectors::Read("KEK.esl"), vectors::Read("KEK2.esl")));
  ASSERT_EQ(Dbx("dbx_update.auth"), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"dbx", kImageDb).data, vectors::Read("dbx2.esl"));
  EXPECT_EQ(world_.Read(u"dbx", kImageDb).auth.AuthStamp, kT2);
}

TEST_F(AuthWriteTest, Recovery_SignedByDbrKeyOnly) {
  Enroll();
  const uefi::Guid& vendor = kOwner;
  // dbr absent: the db key is neither in KEK nor PK.
  EXPECT_EQ(world_.WriteFile(u"OsRecovery0001", vendor, kAuthAttributes, "OsRecovery_by_db.auth"),
            uefi::EFI_SECURITY_VIOLATION);
  nvram::AuthInfo info{};
  info.Attributes = 0x20;
  world_.Plant(u"dbr", kImageDb, kAuthAttributes, vectors::Read("db.esl"), info);
  EXPECT_EQ(world_.WriteFile(u"OsRecovery0001", vendor, kAuthAttributes, "OsRecovery_by_db.auth"),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"OsRecovery0001", vendor).data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(AuthWriteTest, AppendOfPresentSignatures_NotNewerIsAlreadyStartedNewerOnlyAdvancesTime) {
  Enroll();
  const Bytes db = vectors::Read("db.esl");
  // Same timestamp as stored: nothing to do, nothing written.
  EXPECT_EQ(Db("db_append_dup.auth", kAppendAttributes), uefi::EFI_ALREADY_STARTED);
  EXPECT_EQ(world_.Read(u"db", kImageDb).data, db);
  EXPECT_EQ(world_.Read(u"db", kImageDb).auth.AuthStamp, kT1);
  // Newer: success with an empty payload; only the time moves.
  ASSERT_EQ(Db("db_append_dup_newer.auth", kAppendAttributes), uefi::EFI_SUCCESS);
  EXPECT_TRUE(world_.last_payload().empty());
  auth_test::Stored after = world_.Read(u"db", kImageDb);
  EXPECT_EQ(after.data, db);
  EXPECT_EQ(after.auth.AuthStamp, kT3);
}

TEST_F(AuthWriteTest, Pk_TwoListsOrAppendRefusedAsInvalid) {
  Enroll();
  EXPECT_EQ(Pk("PK_two_lists.auth"), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pk("PK_append.auth", kAppendAttributes), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(world_.Read(u"PK", kGlobal).data, vectors::Read("PK.esl"));
}

TEST_F(AuthWriteTest, Deletes_SignedEmptyPayloadRemovesTheVariable) {
  Enroll();
  ASSERT_EQ(Dbx("dbx_create.auth"), uefi::EFI_SUCCESS);
  ASSERT_EQ(Db("db_delete.auth"), uefi::EFI_SUCCESS);
  EXPECT_FALSE(world_.Read(u"db", kImageDb).exists);
  EXPECT_EQ(Dbx("db_delete.auth"), uefi::EFI_SECURITY_VIOLATION) << "signed for db, not dbx";
  ASSERT_EQ(Dbx("dbx_delete.auth"), uefi::EFI_SUCCESS);
  EXPECT_FALSE(world_.Read(u"dbx", kImageDb).exists);
  ASSERT_EQ(Kek("KEK_delete.auth"), uefi::EFI_SUCCESS);
  EXPECT_FALSE(world_.Read(u"KEK", kGlobal).exists);
  ASSERT_EQ(Pk("PK_delete.auth"), uefi::EFI_SUCCESS);
  EXPECT_FALSE(world_.Read(u"PK", kGlobal).exists);
  EXPECT_FALSE(nvram::PkEnrolled());
  // Without keys, db is written unverified but must still hold valid lists.
  EXPECT_EQ(Db("db_by_other.auth"), uefi::EFI_SUCCESS);
}

TEST_F(AuthWriteTest, PrivateVariable_SignerBoundAtCreation) {
  ASSERT_EQ(MyVar("MyVar_create.auth"), uefi::EFI_SUCCESS);
  auth_test::Stored created = world_.Read(u"MyVar", kOwner);
  EXPECT_EQ(created.data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(created.auth.AuthStamp, kT1);
  const Bytes fingerprint(created.auth.AuthKeyDigest, created.auth.AuthKeyDigest + 32);
  EXPECT_NE(fingerprint, Bytes(32, 0));

  // Re-signed by another key: refused even though the signature is good.
  EXPECT_EQ(MyVar("MyVar_update_other.auth"), uefi::EFI_SECURITY_VIOLATION);
  ASSERT_EQ(MyVar("MyVar_update.auth"), uefi::EFI_SUCCESS);
  auth_test::Stored updated = world_.Read(u"MyVar", kOwner);
  EXPECT_EQ(updated.data, (Bytes{'w', 'o', 'r', 'l', 'd'}));
  EXPECT_EQ(updated.auth.AuthStamp, kT2);
  EXPECT_EQ(Bytes(updated.auth.AuthKeyDigest, updated.auth.AuthKeyDigest + 32), fingerprint);

  ASSERT_EQ(MyVar("MyVar_delete.auth"), uefi::EFI_SUCCESS);
  EXPECT_FALSE(world_.Read(u"MyVar", kOwner).exists);
}

TEST_F(AuthWriteTest, PrivateVariable_AppendAddsBytesUnderTheSameSigner) {
  ASSERT_EQ(MyVar("MyVar_create.auth"), uefi::EFI_SUCCESS);
  ASSERT_EQ(MyVar("MyVar_append.auth", kAppendAttributes), uefi::EFI_SUCCESS);
  auth_test::Stored s = world_.Read(u"MyVar", kOwner);
  EXPECT_EQ(std::string(s.data.begin(), s.data.end()), "hello again");
  EXPECT_EQ(s.auth.AuthStamp, kT2);
  // Appends need no newer time: the same append adds its bytes again.
  ASSERT_EQ(MyVar("MyVar_append.auth", kAppendAttributes), uefi::EFI_SUCCESS);
  s = world_.Read(u"MyVar", kOwner);
  EXPECT_EQ(std::string(s.data.begin(), s.data.end()), "hello again again");
  // Without the append attribute the signature does not match.
  EXPECT_EQ(MyVar("MyVar_append.auth"), uefi::EFI_SECURITY_VIOLATION);
}

TEST_F(AuthWriteTest, PrivateVariable_SignedAttributesFormAccepted) {
  ASSERT_EQ(MyVar("MyVar_create.auth"), uefi::EFI_SUCCESS);
  EXPECT_EQ(MyVar("MyVar_update_smime.auth"), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"MyVar", kOwner).data, (Bytes{'w', 'o', 'r', 'l', 'd'}));
}

// The committed vectors are all SHA-256. Signers using SHA-384 or SHA-512
// are hashed with their own algorithm and accepted; any other digest is
// refused as unsupported, before anything is verified.
TEST_F(AuthWriteTest, DigestAlgorithms_Sha384And512AcceptedOthersUnsupported) {
  const vectors::Auth created = vectors::ReadAuth("MyVar_create.auth");
  ASSERT_EQ(created.timestamp.size(), 16u);
  const Bytes value{'h', 'e', 'l', 'l', 'o'};
  const Bytes content = vectors::SignedBytes(u"MyVar", kOwner, kAuthAttributes,
                                             vectors::Auth{{}, created.timestamp, {}, value});
  struct {
    const char* what;
    const EVP_MD* md;
    bool signedAttributes;
    uefi::Status status;
  } const cases[] = {
      {"SHA-384", EVP_sha384(), false, uefi::EFI_SUCCESS},
      {"SHA-384, signed attributes", EVP_sha384(), true, uefi::EFI_SUCCESS},
      {"SHA-512", EVP_sha512(), false, uefi::EFI_SUCCESS},
      {"SHA-512, signed attributes", EVP_sha512(), true, uefi::EFI_SUCCESS},
      {"SHA-224", EVP_sha224(), false, uefi::EFI_UNSUPPORTED},
      {"SHA-224, signed attributes", EVP_sha224(), true, uefi::EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes signature = pkcs7_signer::Sign("db", c.md, content, c.signedAttributes);
    ASSERT_FALSE(signature.empty());
    const uint64_t pkcs7Calls = world_.crypto().pkcs7_calls();
    EXPECT_EQ(world_.Write(u"MyVar", kOwner, kAuthAttributes,
                           pkcs7_signer::Descriptor(created.timestamp, signature, value)),
              c.status);
    if (c.status == uefi::EFI_SUCCESS) {
      auth_test::Stored s = world_.Read(u"MyVar", kOwner);
      EXPECT_EQ(s.data, value);
      EXPECT_EQ(s.auth.AuthStamp, kT1);
      ASSERT_EQ(MyVar("MyVar_delete.auth"), uefi::EFI_SUCCESS);
    } else {
      EXPECT_EQ(world_.crypto().pkcs7_calls(), pkcs7Calls + 1) << "only the algorithm query";
      EXPECT_FALSE(world_.Read(u"MyVar", kOwner).exists);
    }
  }
}

TEST_F(AuthWriteTest, Tampering_AnyChangedSignedByteOrBrokenDescriptorRefused) {
  Enroll();
  const Bytes update = vectors::Read("db_update.auth");
  const uint32_t dw = vectors::Le32(update.data() + 16);
  const size_t payload = 16 + dw;
  struct Case {
    const char* what;
    size_t offset;
    uint8_t xorMask;
  } const flips[] = {
      {"payload byte", payload + 60, 0x01},
      {"last payload byte", update.size() - 1, 0x80},
      {"timestamp second", 6, 0x01},
      {"cert type", 22, 0x01},
      {"cert type GUID", 30, 0x10},
      {"signature value", payload - 5, 0x01},
  };
  for (const Case& c : flips) {
    SCOPED_TRACE(c.what);
    Bytes bad = update;
    bad[c.offset] ^= c.xorMask;
    EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, bad), uefi::EFI_SECURITY_VIOLATION);
  }
  // The same payload under another name or attributes was not signed.
  EXPECT_EQ(world_.Write(u"dbx", kImageDb, kAuthAttributes, update),
            uefi::EFI_SECURITY_VIOLATION);

  // Descriptors that do not fit the data: dwLength past the end, below the
  // header, and data cut inside the descriptor.
  auto withLength = [&](uint32_t length, size_t keep) {
    Bytes bad = update;
    for (int i = 0; i < 4; ++i) bad[16 + i] = static_cast<uint8_t>(length >> (8 * i));
    bad.resize(keep);
    return bad;
  };
  const Bytes cases[] = {
      withLength(static_cast<uint32_t>(update.size() - 16 + 1), update.size()),
      withLength(0xFFFFFFFF, update.size()),
      withLength(23, update.size()),
      withLength(dw, payload - 1),
      withLength(dw, 39),
      withLength(dw - 10, update.size()),  // the signature cut short
  };
  for (const Bytes& bad : cases) {
    EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, bad), uefi::EFI_SECURITY_VIOLATION);
  }
  EXPECT_EQ(world_.Read(u"db", kImageDb).auth.AuthStamp, kT1);
}

// Every truncation of a signed update and of a count-based descriptor, each
// in a buffer of exactly that size (the sanitizer build sees any read past
// it): all are refused and nothing changes.
TEST_F(AuthWriteTest, Truncation_EveryLengthRefusedWithinTheData) {
  Enroll();
  const Bytes update = vectors::Read("db_update.auth");
  const Bytes db = world_.Read(u"db", kImageDb).data;
  for (size_t n = 0; n < update.size(); ++n) {
    Bytes cut(update.begin(), update.begin() + static_cast<long>(n));
    ASSERT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, std::move(cut)),
              uefi::EFI_SECURITY_VIOLATION)
        << n;
  }
  EXPECT_EQ(world_.Read(u"db", kImageDb).data, db);
  EXPECT_EQ(world_.Read(u"db", kImageDb).auth.AuthStamp, kT1);

  const Bytes count = vectors::Read("count_delete_2.bin");
  nvram::AuthInfo info{};
  info.Attributes = 0x10;
  world_.Plant(u"Counted", kOwner, 0x17, Bytes{1, 2, 3}, info);
  for (size_t n = 0; n < count.size(); ++n) {
    Bytes cut(count.begin(), count.begin() + static_cast<long>(n));
    ASSERT_EQ(world_.Write(u"Counted", kOwner, 0, std::move(cut)), uefi::EFI_SECURITY_VIOLATION)
        << n;
  }
  EXPECT_TRUE(world_.Read(u"Counted", kOwner).exists);
}

TEST_F(AuthWriteTest, AttributeRules_WritesThatBreakThemAreRefusedPlainOnesPassUntouched) {
  Enroll();
  ASSERT_EQ(MyVar("MyVar_create.auth"), uefi::EFI_SUCCESS);
  // The stored variable is authenticated; a plain write is not allowed, not
  // even one whose descriptor is signed over the stored attribute (0x27).
  EXPECT_EQ(world_.Write(u"MyVar", kOwner, 0x07, Bytes{1, 2, 3}), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(MyVar("MyVar_update.auth", 0x07), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(world_.Read(u"MyVar", kOwner).data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // No descriptor at all.
  EXPECT_EQ(world_.Write(u"MyVar", kOwner, kAuthAttributes, Bytes{}),
            uefi::EFI_SECURITY_VIOLATION);
  // Count-based writes are never accepted.
  EXPECT_EQ(world_.Write(u"Other", kOwner, 0x17, Bytes(600, 0)), uefi::EFI_UNSUPPORTED);
  // Key variables must be non-volatile.
  EXPECT_EQ(world_.WriteFile(u"db", kImageDb, kAuthAttributes & ~1u, "db_update.auth"),
            uefi::EFI_INVALID_PARAMETER);
  // Plain variables pass untouched.
  uint32_t plain = 0x07;
  uint8_t byte = 1;
  uint8_t* data = &byte;
  uint64_t size = 1;
  nvram::AuthInfo info{};
  EXPECT_EQ(nvram::ProcessAuthenticatedWrite(u"Plain", &kOwner, &plain, &data, &size, nullptr, 0,
                                             &info),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(data, &byte);
  EXPECT_EQ(size, 1u);
}

TEST_F(AuthWriteTest, TimestampRules_WithoutKeysOnlyTheTimeIsChecked) {
  // No PK: db writes are not verified, so the timestamp can be edited.
  const Bytes create = vectors::Read("db_create.auth");
  auto at = [&](std::initializer_list<std::pair<size_t, uint8_t>> edits) {
    Bytes b = create;
    for (auto [offset, value] : edits) b[offset] = value;
    return b;
  };
  // A zero timestamp is time 0: fine for a new variable.
  Bytes zero = at({{0, 0}, {1, 0}, {2, 0}, {3, 0}});
  EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, zero), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"db", kImageDb).auth.AuthStamp, 0u);
  // ... but not for an existing one.
  EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, zero), uefi::EFI_SECURITY_VIOLATION);
  // An invalid time that is not all zero.
  EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, at({{2, 13}})),
            uefi::EFI_SECURITY_VIOLATION);
  // Non-zero Nanosecond / TimeZone / Daylight / pads without append.
  for (size_t offset : {7u, 8u, 12u, 14u, 15u}) {
    EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, at({{offset, 1}})),
              uefi::EFI_SECURITY_VIOLATION)
        << offset;
  }
  ASSERT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, create), uefi::EFI_SUCCESS);
  // One second later passes; equal fails.
  EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, create), uefi::EFI_SECURITY_VIOLATION);
  Bytes later = at({{6, 1}});
  EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, later), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"db", kImageDb).auth.AuthStamp, kT1 + 1);
  // An older append with a non-zero Nanosecond keeps the stored time.
  Bytes older = vectors::Read("db_append.auth");
  older[0] = 0xE6;  // year 2022
  older[8] = 5;
  ASSERT_EQ(world_.Write(u"db", kImageDb, kAppendAttributes, older), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.Read(u"db", kImageDb).auth.AuthStamp, kT1 + 1);
  // A payload that is no signature list is refused even unverified.
  Bytes junk = later;
  junk[6] = 2;
  junk[16 + vectors::Le32(junk.data() + 16)] ^= 0xFF;  // the list's type GUID
  EXPECT_EQ(world_.Write(u"db", kImageDb, kAuthAttributes, junk), uefi::EFI_INVALID_PARAMETER);
}

// --- count-based deletion -------------------------------------------------

Bytes Sha256(const uint8_t* p, size_t n) {
  Bytes out(32);
  SHA256(p, n, out.data());
  return out;
}

class CountBasedTest : public AuthWriteTest {
 protected:
  void PlantCounted(const std::u16string& name, const uefi::Guid& guid, uint64_t stamp) {
    const Bytes desc = vectors::Read("count_delete_2.bin");
    ASSERT_EQ(desc.size(), 560u);
    nvram::AuthInfo info{};
    info.Attributes = 0x10;
    info.AuthStamp = stamp;
    const Bytes keyHash = Sha256(desc.data() + 48, 256);
    std::copy(keyHash.begin(), keyHash.end(), info.AuthKeyDigest);
    world_.Plant(name, guid, 0x17, Bytes{1, 2, 3, 4}, info);
    ASSERT_EQ(world_.Read(name, guid).auth.Attributes & 0x30, 0x10);
  }
};

TEST_F(CountBasedTest, Delete_LargerCountAndSameKeyRemovesTheVariable) {
  PlantCounted(u"Counted", kOwner, 1);
  EXPECT_EQ(world_.WriteFile(u"Counted", kOwner, 0, "count_delete_1.bin"),
            uefi::EFI_SECURITY_VIOLATION)
      << "count not larger than the stored one";
  EXPECT_EQ(world_.WriteFile(u"Counted", kOwner, 0, "count_delete_other.bin"),
            uefi::EFI_SECURITY_VIOLATION)
      << "valid signature by another key";
  Bytes tampered = vectors::Read("count_delete_2.bin");
  tampered[400] ^= 1;
  EXPECT_EQ(world_.Write(u"Counted", kOwner, 0, tampered), uefi::EFI_SECURITY_VIOLATION);
  Bytes shortDesc = vectors::Read("count_delete_2.bin");
  shortDesc.resize(559);
  EXPECT_EQ(world_.Write(u"Counted", kOwner, 0, shortDesc), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(world_.Read(u"Counted", kOwner).exists);

  EXPECT_EQ(world_.WriteFile(u"Counted", kOwner, 0, "count_delete_2.bin"), uefi::EFI_SUCCESS);
  EXPECT_FALSE(world_.Read(u"Counted", kOwner).exists);
}

TEST_F(CountBasedTest, KeyVariablesAndMissingDescriptor) {
  PlantCounted(u"KEK", kGlobal, 1);
  EXPECT_EQ(world_.WriteFile(u"KEK", kGlobal, 0, "count_delete_2.bin"),
            uefi::EFI_INVALID_PARAMETER);
  PlantCounted(u"OsRecovery00AF", kOwner, 1);
  EXPECT_EQ(world_.WriteFile(u"OsRecovery00AF", kOwner, 0, "count_delete_2.bin"),
            uefi::EFI_INVALID_PARAMETER);
  PlantCounted(u"Counted", kOwner, 1);
  EXPECT_EQ(world_.Write(u"Counted", kOwner, 0, Bytes{}), uefi::EFI_SECURITY_VIOLATION);
  // A time-based descriptor on a count-based variable.
  EXPECT_EQ(world_.WriteFile(u"Counted", kOwner, 0, "MyVar_delete.auth"),
            uefi::EFI_SECURITY_VIOLATION);
}

// --- the service and its locate -------------------------------------------

TEST(AuthServiceTest, WithoutService_Unsupported_UntilInstalledThroughNotification) {
  World world;
  EXPECT_EQ(world.WriteFile(u"MyVar", kOwner, kAuthAttributes, "MyVar_create.auth"),
            uefi::EFI_UNSUPPORTED);
  EXPECT_EQ(nvram::ArmCryptoServiceLocate(), uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::gAuth.Crypto, nullptr);
  ASSERT_NE(auth_test::Smst::notify, nullptr) << "the notification is registered";
  // The platform installs the service; the notification locates it.
  platform::CryptoService& crypto = world.crypto();
  uefi::Handle handle = nullptr;
  ASSERT_EQ(platform::InstallCryptoService(auth_test::Smst::Table(), &crypto, &handle),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::gAuth.Crypto, crypto.Table());
  EXPECT_EQ(world.WriteFile(u"MyVar", kOwner, kAuthAttributes, "MyVar_create.auth"),
            uefi::EFI_SUCCESS);
}

}  // namespace
