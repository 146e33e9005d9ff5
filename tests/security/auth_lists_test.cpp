// Signature-list checks, duplicate removal, the bounded walks over stored
// lists, key classes and timestamps, on hostile and boundary inputs.
#include <gtest/gtest.h>

#include <cstring>

#include "nvram/cert/x509.h"
#include "tests/security/auth_env.h"

namespace {

using auth_test::Bytes;
using auth_test::World;

const uefi::Guid& kGlobal = vectors::kGlobalVariableGuid;
const uefi::Guid& kImageDb = vectors::kImageSecurityDatabaseGuid;
const uefi::Guid& kOwner = vectors::kOwnerGuid;

void PutLe32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutGuid(Bytes* b, size_t at, const uefi::Guid& g) {
  std::memcpy(b->data() + at, &g, 16);
}

// A list of `count` entries of `signatureSize` bytes; entry i is filled
// with the byte seed + i after its owner.
Bytes List(const uefi::Guid& type, uint32_t signatureSize, uint32_t count, uint8_t seed = 1) {
  Bytes b(28 + size_t{signatureSize} * count, 0);
  PutGuid(&b, 0, type);
  PutLe32(&b, 16, static_cast<uint32_t>(b.size()));
  PutLe32(&b, 20, 0);
  PutLe32(&b, 24, signatureSize);
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* entry = b.data() + 28 + size_t{i} * signatureSize;
    std::memcpy(entry, &kOwner, signatureSize < 16 ? signatureSize : 16);
    for (uint32_t k = 16; k < signatureSize; ++k) entry[k] = static_cast<uint8_t>(seed + i);
  }
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Lists of the hash type are shorthand for most cases below.
Bytes Sha(uint32_t count, uint8_t seed = 1) { return List(nvram::kCertSha256Guid, 48, count, seed); }

class SignatureListTest : public ::testing::Test {
 protected:
  SignatureListTest() { auth_test::ResetPlatform(); }

  // Also checks that the walker's block-pool memory was given back, on
  // acceptance and refusal alike.
  uefi::Status Validate(const Bytes& b, uint64_t* count = nullptr) {
    const uefi::Status s = nvram::ValidateSignatureLists(
        b.empty() ? reinterpret_cast<const uint8_t*>("") : b.data(), b.size(), count);
    const nvram::frame::BlockPool* pool = nvram::frame::gFrame.Pool;
    EXPECT_TRUE(pool->Current == pool->DescriptorEnd && pool->Current->InUse == 0 &&
                pool->Current->Blocks == 0)
        << "block pool left in use";
    return s;
  }
};

TEST_F(SignatureListTest, Validate_AcceptsWellFormedListsAndRefusesMalformedOnes) {
  const Bytes cert = vectors::Read("db.der");
  Bytes x509 = vectors::Read("db.esl");
  ASSERT_FALSE(x509.empty());
  auto mutate = [](Bytes b, size_t at, uint32_t v) {
    PutLe32(&b, at, v);
    return b;
  };
  Bytes sha1 = Sha(1);
  PutGuid(&sha1, 0, {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}});
  Bytes badCert = x509;
  badCert[28 + 16] = 0x31;  // the certificate's outer SEQUENCE becomes a SET
  Bytes shortCert = x509;   // the entry holds only part of the certificate
  PutLe32(&shortCert, 24, static_cast<uint32_t>(16 + cert.size() - 1));
  PutLe32(&shortCert, 16, static_cast<uint32_t>(28 + 16 + cert.size() - 1));
  shortCert.resize(28 + 16 + cert.size() - 1);

  struct Case {
    const char* what;
    Bytes payload;
    uefi::Status status;
    uint64_t lists;
  } const cases[] = {
      {"one hash list", Sha(1), uefi::EFI_SUCCESS, 1},
      {"three lists", Cat({Sha(2), x509, Sha(1, 9)}), uefi::EFI_SUCCESS, 3},
      {"x509 list", x509, uefi::EFI_SUCCESS, 1},
      {"empty payload", {}, uefi::EFI_SUCCESS, 0},
      {"header size 4", mutate(Sha(1), 20, 4), uefi::EFI_INVALID_PARAMETER, 0},
      {"sha1 type", sha1, uefi::EFI_INVALID_PARAMETER, 0},
      {"list size 44", List(nvram::kCertSha256Guid, 16, 1), uefi::EFI_INVALID_PARAMETER, 0},
      {"list size 45, 17-byte entry", List(nvram::kCertSha256Guid, 17, 1), uefi::EFI_SUCCESS, 1},
      {"signature size 0", mutate(Sha(1), 24, 0), uefi::EFI_INVALID_PARAMETER, 0},
      {"signature size 1", List(nvram::kCertSha256Guid, 1, 20), uefi::EFI_INVALID_PARAMETER, 0},
      {"signature size 15", List(nvram::kCertSha256Guid, 15, 3), uefi::EFI_INVALID_PARAMETER, 0},
      {"signature size 16", List(nvram::kCertSha256Guid, 16, 2), uefi::EFI_SUCCESS, 1},
      {"list ends mid-signature", mutate(Cat({Sha(2), Bytes(10, 0)}), 16, 28 + 96 + 10),
       uefi::EFI_INVALID_PARAMETER, 0},
      {"first list longer than payload", mutate(Sha(1), 16, 28 + 48 + 1),
       uefi::EFI_SECURITY_VIOLATION, 0},
      {"first list size 0xFFFFFFFF", mutate(Sha(1), 16, 0xFFFFFFFF), uefi::EFI_SECURITY_VIOLATION,
       0},
      {"second list overflows a 32-bit sum", Cat({Sha(1), mutate(Sha(1), 16, 0xFFFFFFB4)}),
       uefi::EFI_SUCCESS, 1},
      {"short tail after a list", Cat({Sha(1), Bytes(27, 0xAB)}), uefi::EFI_SUCCESS, 1},
      {"tail of 3 bytes only", Bytes(3, 0), uefi::EFI_SECURITY_VIOLATION, 0},
      {"list size 0", mutate(Sha(1), 16, 0), uefi::EFI_INVALID_PARAMETER, 0},
      {"list size above 0x30000", mutate(Cat({Sha(1), Bytes(0x30000, 0)}), 16, 0x30001),
       uefi::EFI_SECURITY_VIOLATION, 0},
      {"bad first certificate", badCert, uefi::EFI_INVALID_PARAMETER, 0},
      {"certificate cut by its entry", shortCert, uefi::EFI_INVALID_PARAMETER, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t lists = 99;
    EXPECT_EQ(Validate(c.payload, &lists), c.status);
    if (c.status == uefi::EFI_SUCCESS) {
      EXPECT_EQ(lists, c.lists);
    }
  }
  EXPECT_EQ(nvram::ValidateSignatureLists(nullptr, 0, nullptr), uefi::EFI_SECURITY_VIOLATION);
  Bytes big = mutate(Cat({List(nvram::kCertSha256Guid, 48, 4096)}), 16, 0);
  EXPECT_GT(big.size(), 0x30000u);
  EXPECT_EQ(Validate(big), uefi::EFI_SECURITY_VIOLATION);
}

TEST_F(SignatureListTest, Validate_EveryTruncationOfAnX509ListStaysInBounds) {
  const Bytes list = vectors::Read("db.esl");
  for (size_t n = 0; n < list.size(); ++n) {
    // Exactly sized copies, so the address sanitizer sees any over-read.
    Bytes cut(list.begin(), list.begin() + static_cast<long>(n));
    uint64_t lists = 0;
    const uefi::Status s = Validate(cut, &lists);
    EXPECT_TRUE(n == 0 ? s == uefi::EFI_SUCCESS : s == uefi::EFI_SECURITY_VIOLATION) << n;
  }
}

TEST_F(SignatureListTest, RemoveDuplicates_SingleListsGoWholeLargerListsLoseEntries) {
  const Bytes stored = Cat({Sha(3, 1), List(nvram::kCertSha256Guid, 32, 1, 2)});
  struct Case {
    const char* what;
    Bytes payload;
    Bytes expect;
    uefi::Status status;
  } const cases[] = {
      {"single known list removed", Sha(1, 2), {}, uefi::EFI_ALREADY_STARTED},
      {"new single list kept", Sha(1, 7), Sha(1, 7), uefi::EFI_SUCCESS},
      {"known entries of a larger list removed", Sha(4, 0), Cat({Sha(1, 0)}), uefi::EFI_SUCCESS},
      // Entries go one by one until the list holds one when reached: then
      // the whole list goes.
      {"all entries known", Sha(3, 1), {}, uefi::EFI_ALREADY_STARTED},
      // Same data bytes, other signature size: not the same signature.
      {"other size kept", List(nvram::kCertSha256Guid, 32, 1, 1),
       List(nvram::kCertSha256Guid, 32, 1, 1), uefi::EFI_SUCCESS},
      {"other type kept", List(nvram::kCertX509Sha256Guid, 48, 1, 1),
       List(nvram::kCertX509Sha256Guid, 48, 1, 1), uefi::EFI_SUCCESS},
      {"mixed lists", Cat({Sha(1, 9), Sha(1, 3), Sha(1, 8)}), Cat({Sha(1, 9), Sha(1, 8)}),
       uefi::EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes payload = c.payload;
    uint64_t size = payload.size();
    EXPECT_EQ(nvram::RemoveDuplicateSignatures(payload.data(), &size, stored.data(), stored.size()),
              c.status);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + static_cast<long>(size)), c.expect);
  }

  // A list that loses all its entries to one stored signature (it holds
  // that signature twice) keeps its bare header.
  Bytes allKnown = Sha(2, 1);
  std::fill(allKnown.begin() + 28 + 48 + 16, allKnown.end(), uint8_t{1});
  uint64_t size = allKnown.size();
  EXPECT_EQ(nvram::RemoveDuplicateSignatures(allKnown.data(), &size, stored.data(), stored.size()),
            uefi::EFI_SUCCESS);
  ASSERT_EQ(size, 28u);
  EXPECT_EQ(vectors::Le32(allKnown.data() + 16), 28u);

  // Nothing stored, or the payload itself: nothing to do.
  Bytes p = Sha(1);
  size = p.size();
  EXPECT_EQ(nvram::RemoveDuplicateSignatures(p.data(), &size, nullptr, 0), uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::RemoveDuplicateSignatures(p.data(), &size, p.data(), p.size()),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(size, p.size());
}

// Stored lists are not re-validated; a walk must stop on a list that cannot
// hold its own header (size 0 never advances) or that runs past the data.
TEST_F(SignatureListTest, StoredWalks_StopOnZeroSizeAndShortTail) {
  auto zero = [](Bytes b) {
    PutLe32(&b, 16, 0);
    return b;
  };
  const Bytes damaged[] = {
      zero(Sha(1, 5)),
      Cat({Sha(1, 6), zero(Sha(1, 5))}),
      Cat({Sha(1, 6), Bytes(20, 0x5A)}),            // tail too short for a header
      [] {  // last list longer than the bytes left
        Bytes b = Cat({Sha(1, 6), Sha(2, 5)});
        b.resize(b.size() - 1);
        return b;
      }(),
      [] {  // header size larger than the list
        Bytes b = Sha(1, 5);
        PutLe32(&b, 20, 0x1000);
        return b;
      }(),
      [] {  // signature size 1: no entry can hold an owner
        Bytes b = Sha(1, 5);
        PutLe32(&b, 24, 1);
        return b;
      }(),
  };
  for (const Bytes& stored : damaged) {
    SCOPED_TRACE(testing::PrintToString(stored.size()));
    Bytes payload = Sha(1, 5);
    uint64_t size = payload.size();
    EXPECT_EQ(nvram::RemoveDuplicateSignatures(payload.data(), &size, stored.data(), stored.size()),
              uefi::EFI_SUCCESS);
    EXPECT_EQ(size, payload.size()) << "the damaged list's signature is not compared";
    nvram::SignatureListView view;
    uint64_t walked = 0;
    for (uint64_t offset = 0; nvram::ReadSignatureList(stored.data() + offset,
                                                       stored.size() - offset, &view);
         offset += view.ListSize) {
      ASSERT_LT(++walked, 4u);
      EXPECT_LE(offset + view.ListSize, stored.size());
    }
  }
}

// PK and KEK with damaged stored lists: verification fails, it never hangs
// or reads past the record.
TEST(StoredKeyTest, DamagedKeyDatabases_VerificationFailsClosed) {
  World world;
  world.InstallCrypto();
  const Bytes signedByKek = vectors::Read("db_update.auth");
  const uint32_t dw = vectors::Le32(signedByKek.data() + 16);
  const uint8_t* cert = signedByKek.data() + 40;
  const uint64_t certSize = dw - 24;
  nvram::gAuth.DigestSize = 32;

  Bytes zeroKek = vectors::Read("KEK.esl");
  PutLe32(&zeroKek, 16, 0);
  nvram::AuthInfo info{};
  info.Attributes = 0x20;
  world.Plant(u"KEK", kGlobal, 0x27, zeroKek, info);
  EXPECT_EQ(nvram::VerifyWithKeyDatabase(u"KEK", &kGlobal, cert, certSize),
            uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(nvram::VerifyWithKeyDatabase(u"dbr", &kImageDb, cert, certSize),
            uefi::EFI_SECURITY_VIOLATION)
      << "missing database";

  // A PK whose first list runs past its data, and one with signature size 8.
  Bytes shortPk = vectors::Read("PK.esl");
  shortPk.resize(shortPk.size() - 1);
  world.Plant(u"PK", kGlobal, 0x27, shortPk, info);
  EXPECT_EQ(nvram::VerifyWithPk(cert, certSize), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(nvram::PkEnrolled());
  // A PK entry that cannot hold an owner leaves no key to hand the service
  // (SignatureSize - 16 would wrap).
  Bytes tinyPk = vectors::Read("PK.esl");
  PutLe32(&tinyPk, 24, 8);
  World tiny;
  tiny.InstallCrypto();
  nvram::gAuth.DigestSize = 32;
  tiny.Plant(u"PK", kGlobal, 0x27, tinyPk, info);
  EXPECT_EQ(nvram::VerifyWithPk(cert, certSize), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(tiny.crypto().pkcs7_calls(), 0u);
}

TEST(StoredKeyTest, PkStoredAsRsa2048Key_SignerModulusMustMatch) {
  World world;
  world.InstallCrypto();
  // PK as an EFI_CERT_RSA2048 list holding the PK certificate's modulus.
  const Bytes pkAuth = vectors::Read("KEK_update.auth");  // signed by PK
  const Bytes pkCert = vectors::Read("PK.der");
  ASSERT_FALSE(pkCert.empty());
  // The modulus sits in the certificate; take it through the walker.
  nvram::frame::BlockPoolReset();
  const nvram::CertInfo* info = nvram::ParseX509Certificate(pkCert.data(), pkCert.size());
  ASSERT_NE(info, nullptr);
  // subjectPublicKey = SEQUENCE { INTEGER n, INTEGER e }; n is 257 octets
  // with its leading zero: 30 82 01 0a 02 82 01 01 00 <256 octets>.
  ASSERT_GE(info->PublicKeyLength, 9u + 256u);
  Bytes modulus(info->PublicKey + 9, info->PublicKey + 9 + 256);
  Bytes rsaList = List(uefi::kCertRsa2048Guid, 16 + 256, 1);
  std::copy(modulus.begin(), modulus.end(), rsaList.begin() + 28 + 16);
  nvram::AuthInfo auth{};
  auth.Attributes = 0x20;
  world.Plant(u"PK", kGlobal, 0x27, rsaList, auth);
  auth.AuthStamp = 1704067200;
  world.Plant(u"KEK", kGlobal, 0x27, vectors::Read("KEK.esl"), auth);
  EXPECT_EQ(world.Write(u"KEK", kGlobal, vectors::kAuthAttributes, pkAuth), uefi::EFI_SUCCESS);
  // A KEK-signed payload does not carry the PK modulus.
  EXPECT_EQ(world.WriteFile(u"db", kImageDb, vectors::kAuthAttributes, "db_by_other.auth"),
            uefi::EFI_SECURITY_VIOLATION);
}

TEST(KeyClassTest, NameAndVendorSelectTheKeyClass) {
  const uefi::Guid other = kOwner;
  struct Case {
    const char16_t* name;
    const uefi::Guid* guid;
    nvram::KeyClass expect;
  } const cases[] = {
      {u"db", &kImageDb, nvram::KEY_CLASS_IMAGE_DB},
      {u"dbx", &kImageDb, nvram::KEY_CLASS_IMAGE_DB},
      {u"PK", &kImageDb, nvram::KEY_CLASS_IMAGE_DB},
      {u"anything", &kImageDb, nvram::KEY_CLASS_IMAGE_DB},
      {u"PK", &kGlobal, nvram::KEY_CLASS_PK},
      {u"KEK", &kGlobal, nvram::KEY_CLASS_KEK},
      {u"PK", &other, nvram::KEY_CLASS_PRIVATE},
      {u"PKx", &kGlobal, nvram::KEY_CLASS_PRIVATE},
      {u"P", &kGlobal, nvram::KEY_CLASS_PRIVATE},
      {u"KE", &kGlobal, nvram::KEY_CLASS_PRIVATE},
      {u"OsRecoveryOrder", &kGlobal, nvram::KEY_CLASS_RECOVERY},
      {u"OsRecoveryOrder", &other, nvram::KEY_CLASS_PRIVATE},
      {u"OsRecovery0001", &other, nvram::KEY_CLASS_RECOVERY},
      {u"OsRecoveryFFFF", &kGlobal, nvram::KEY_CLASS_RECOVERY},
      {u"OsRecovery", &other, nvram::KEY_CLASS_PRIVATE},
      {u"OsRecovery001g", &other, nvram::KEY_CLASS_PRIVATE},
      {u"OsRecovery00af", &other, nvram::KEY_CLASS_PRIVATE},
      {u"OsRecovery00010", &other, nvram::KEY_CLASS_PRIVATE},
      {u"OsRecovery001", &other, nvram::KEY_CLASS_PRIVATE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nvram::ClassifyKey(c.name, c.guid), c.expect)
        << testing::PrintToString(std::u16string(c.name));
  }
}

TEST(EfiTimeTest, ValidTimesGiveTheirSecondsAndInvalidOnesAreRefused) {
  struct Case {
    uint16_t year;
    uint8_t month, day, hour, minute, second;
    bool valid;
    uint64_t seconds;
  } const cases[] = {
      {1970, 1, 1, 0, 0, 0, true, 0},
      {2000, 3, 1, 0, 0, 0, true, 951868800},
      {2024, 1, 1, 0, 0, 0, true, 1704067200},
      {2023, 2, 31, 0, 0, 0, true, 1677801600},  // counts as 3 March
      {2024, 2, 31, 0, 0, 0, true, 1709337600},  // 2 March in a leap year
      {1999, 12, 31, 23, 59, 60, true, 946684800},
      {2106, 2, 7, 6, 28, 16, true, 4294967296},  // past 32 bits
      {1969, 12, 31, 23, 59, 59, false, 0},
      {2020, 13, 1, 0, 0, 0, false, 0},
      {2020, 0, 1, 0, 0, 0, false, 0},
      {2020, 1, 0, 0, 0, 0, false, 0},
      {2020, 1, 32, 0, 0, 0, false, 0},
      {2020, 1, 1, 24, 0, 0, false, 0},
      {2020, 1, 1, 0, 60, 0, false, 0},
      {2020, 1, 1, 0, 0, 61, false, 0},
  };
  for (const Case& c : cases) {
    uint8_t t[16] = {static_cast<uint8_t>(c.year), static_cast<uint8_t>(c.year >> 8), c.month,
                     c.day, c.hour, c.minute, c.second, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F,
                     0x7F, 0xFF, 0xFF};  // pads and zone do not enter
    uint64_t seconds = 12345;
    const uefi::Status s = nvram::EfiTimeToSeconds(t, &seconds);
    SCOPED_TRACE(testing::Message() << c.year << "-" << int{c.month} << "-" << int{c.day});
    if (c.valid) {
      EXPECT_EQ(s, uefi::EFI_SUCCESS);
      EXPECT_EQ(seconds, c.seconds);
    } else {
      EXPECT_EQ(s, uefi::EFI_INVALID_PARAMETER);
    }
  }
}

TEST(FindVariableDataTest, PointsIntoTheStore) {
  World world;
  const Bytes value{9, 8, 7};
  nvram::AuthInfo info{};
  world.Plant(u"Value", kOwner, 0x07, value, info);
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint32_t attributes = 0;
  ASSERT_EQ(nvram::FindVariableData(u"Value", &kOwner, &attributes, &data, &size),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(Bytes(data, data + size), value);
  EXPECT_EQ(attributes, 0x07u);
  const uint8_t* base = world.Nv()->Base;
  EXPECT_TRUE(data > base && data < base + world.Nv()->Size) << "no copy";
  EXPECT_EQ(nvram::FindVariableData(u"Absent", &kOwner, nullptr, &data, &size),
            uefi::EFI_NOT_FOUND);
  EXPECT_EQ(nvram::FindVariableData(u"Value", &kOwner, nullptr, nullptr, &size),
            uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::FindVariableData(u"Value", &kOwner, nullptr, &data, nullptr),
            uefi::EFI_INVALID_PARAMETER);
  // Present without an authentication attribute: not an enrolled PK.
  world.Plant(u"PK", kGlobal, 0x07, vectors::Read("PK.esl"), info);
  EXPECT_FALSE(nvram::PkEnrolled());
}

}  // namespace
