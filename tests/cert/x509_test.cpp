// The DER / X.509 walker: real certificates against OpenSSL's reading of
// them, every truncation, and a table of hand-built certificates that each
// break or stretch one rule.
#include "nvram/cert/x509.h"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "tests/cert/block_pool_env.h"
#include "tests/cert/der_builder.h"
#include "tests/vectors/vectors.h"

namespace {

using der::Bytes;
using nvram::CertInfo;

// A CertInfo comes from the block pool and points into copy_, so it is good only until the next
// Parse or the end of the test. A test that parses two certificates must finish with the first
// result before it parses the second.
class X509Test : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_test::EnsureBlockPool();
    nvram::frame::BlockPoolReset();
  }
  void TearDown() override { nvram::frame::BlockPoolReset(); }

  // Parses a copy in a buffer of exactly the given size, so a read past the
  // end is a sanitizer error rather than a silent success.
  const CertInfo* Parse(const Bytes& bytes) {
    // Gives back the previous result's blocks. The loops below parse thousands of inputs, and
    // without this they would draw on one pool until it ran dry.
    nvram::frame::BlockPoolReset();
    // An empty input still gets one byte of storage, but the length passed on is 0.
    copy_.reset(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    if (!bytes.empty()) std::memcpy(copy_.get(), bytes.data(), bytes.size());
    return nvram::ParseX509Certificate(copy_.get(), bytes.size());
  }

  // Owns the bytes that the last result points into; replacing it leaves that result's pointers
  // dangling.
  std::unique_ptr<uint8_t[]> copy_;
};

// Reads the broken-down time as UTC through timegm, so the result does not depend on the machine's
// time zone, and narrows it to the 32 bits CertInfo keeps.
uint32_t Seconds(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return static_cast<uint32_t>(timegm(&tm));
}

// Returns the first common name, which is also the one X509_NAME_get_text_by_NID picks, or an
// empty string if there is none.
std::string Cn(const nvram::CertName& name) {
  for (uint64_t i = 0; i < name.Count; ++i) {
    if (name.Entries[i].Kind == nvram::CERT_NAME_COMMON_NAME) return name.Entries[i].Text;
  }
  return "";
}

const char* const kFixtures[] = {"PK.der", "KEK.der", "db.der", "other.der",
                                 "ca.der", "leaf.der", "rsa4096.der"};

TEST_F(X509Test, Fixtures_FieldsAgreeWithOpenSsl) {
  for (const char* file : kFixtures) {
    SCOPED_TRACE(file);
    Bytes bytes = vectors::Read(file);
    ASSERT_FALSE(bytes.empty());
    // d2i_X509 moves the pointer it is given past the certificate, so it gets its own variable.
    const unsigned char* p = bytes.data();
    std::unique_ptr<X509, decltype(&X509_free)> x(d2i_X509(nullptr, &p, bytes.size()), X509_free);
    ASSERT_TRUE(x);
    const CertInfo* info = Parse(bytes);
    ASSERT_NE(info, nullptr);
    // Both sides use the encoded number, where 2 stands for v3.
    EXPECT_EQ(info->Version, static_cast<uint32_t>(X509_get_version(x.get())));
    // Going through a BIGNUM yields the magnitude without leading zero octets, the form in which
    // the walker reports a serial. The raw INTEGER may carry a 00 in front when its top bit is
    // set.
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
    Bytes expect_serial(BN_num_bytes(serial));
    BN_bn2bin(serial, expect_serial.data());
    BN_free(serial);
    EXPECT_EQ(Bytes(info->SerialNumber, info->SerialNumber + info->SerialNumberLength), expect_serial);
    char cn[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(x.get()), NID_commonName, cn, sizeof(cn));
    EXPECT_EQ(Cn(info->Subject), cn);
    X509_NAME_get_text_by_NID(X509_get_issuer_name(x.get()), NID_commonName, cn, sizeof(cn));
    EXPECT_EQ(Cn(info->Issuer), cn);
    EXPECT_EQ(info->NotBefore, Seconds(X509_get0_notBefore(x.get())));
    EXPECT_EQ(info->NotAfter, Seconds(X509_get0_notAfter(x.get())));
    const int bits = EVP_PKEY_get_bits(X509_get0_pubkey(x.get()));
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, x.get());
    EXPECT_EQ(info->SignatureLength, static_cast<uint64_t>(ASN1_STRING_length(sig)));
    EXPECT_EQ(0, std::memcmp(info->Signature, ASN1_STRING_get0_data(sig), ASN1_STRING_length(sig)));
    // The key field holds the DER structure with modulus and exponent, so it must be longer than
    // the modulus alone: more than 256 bytes for a 2048-bit key.
    EXPECT_GT(info->PublicKeyLength, static_cast<uint64_t>(bits / 8));
    // The result refers to the caller's buffer and does not copy the encoding.
    EXPECT_EQ(info->Encoding, copy_.get());
    EXPECT_EQ(info->EncodingLength, bytes.size());
    unsigned char* tbs = nullptr;
    // With a null output pointer OpenSSL allocates the buffer, which is why it is released with
    // OPENSSL_free below.
    const int tbs_len = i2d_re_X509_tbs(x.get(), &tbs);
    EXPECT_EQ(info->TbsCertificateLength, static_cast<uint64_t>(tbs_len));
    EXPECT_EQ(0, std::memcmp(info->TbsCertificate, tbs, tbs_len));
    OPENSSL_free(tbs);
    const std::vector<uint32_t> rsa = der::kRsaEncryption;
    EXPECT_EQ(info->PublicKeyAlgorithm.Count, rsa.size());
    // Index 6 is the last arc of 1.2.840.113549.1.1.11, sha256WithRSAEncryption, so 11 tells it
    // from the key algorithm, which ends in 1.
    EXPECT_EQ(info->SignatureAlgorithm.Arcs[6], 11u);
    EXPECT_EQ(info->TbsSignatureAlgorithm.Arcs[6], 11u);
  }
}

TEST_F(X509Test, Fixtures_ExtensionsOfCaAndLeaf) {
  const CertInfo* ca = Parse(vectors::Read("ca.der"));
  ASSERT_NE(ca, nullptr);
  EXPECT_TRUE(ca->ExtensionFlags & nvram::CERT_HAS_BASIC_CONSTRAINTS);
  // The BOOLEAN's content octet is kept as it was encoded, so true is 0xFF and not 1.
  EXPECT_EQ(ca->IsCa, 0xFFu);
  const CertInfo* leaf = Parse(vectors::Read("leaf.der"));
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->ExtensionFlags, nvram::CERT_HAS_BASIC_CONSTRAINTS | nvram::CERT_HAS_KEY_USAGE);
  // The leaf does carry basicConstraints; what makes it no CA is the value, so the flag alone must
  // not be read as CA status.
  EXPECT_EQ(leaf->IsCa, 0u);
  EXPECT_EQ(leaf->KeyUsage, 1u);  // digitalSignature
}

TEST_F(X509Test, Fixtures_EveryTruncationRejected_TrailingBytesIgnored) {
  for (const char* file : kFixtures) {
    SCOPED_TRACE(file);
    Bytes bytes = vectors::Read(file);
    for (size_t n = 0; n < bytes.size(); ++n) {
      // The outer length still promises the full certificate, so each shorter prefix, the empty
      // one included, has to be refused.
      ASSERT_EQ(Parse(Bytes(bytes.begin(), bytes.begin() + n)), nullptr) << n;
    }
    Bytes longer = bytes;
    // The tail looks like the start of another SEQUENCE claiming 0xFFFF bytes. The walker must
    // stop at the first element's own length and never look at it.
    longer.insert(longer.end(), {0x30, 0x82, 0xFF, 0xFF, 0x00});
    const CertInfo* info = Parse(longer);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->EncodingLength, bytes.size());
  }
}

// Every single-byte corruption of a real certificate: accepted or not, the
// walk stays inside the buffer (checked by the sanitizer build) and ends.
TEST_F(X509Test, Fixtures_ByteCorruptionsStayInBounds) {
  Bytes bytes = vectors::Read("leaf.der");
  size_t accepted = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Zero, the top bit alone and all ones push lengths and tags to their extremes, while the XOR
    // always changes the byte by its lowest bit, for example SEQUENCE 0x30 into SET 0x31.
    for (uint8_t v : {uint8_t{0x00}, uint8_t{0x80}, uint8_t{0xFF}, static_cast<uint8_t>(bytes[i] ^ 0x01)}) {
      Bytes m = bytes;
      m[i] = v;
      if (Parse(m) != nullptr) ++accepted;
    }
  }
  EXPECT_GT(accepted, 0u);  // corruptions inside key bits or texts still parse
}

// One hand-built certificate per rule.
struct BuiltCase {
  const char* name;
  // Receives a fresh default certificate and changes only what the case is about, so that a
  // refusal can be put down to that one change.
  std::function<void(der::Cert&)> mutate;
  bool accept;
  // Runs only for an accepted certificate; when it is left null, acceptance is all that the case
  // tests.
  std::function<void(const CertInfo&)> check = nullptr;
};

// Builds an algorithm identifier without parameters. Apart from the leading 1 and 2, the arc at
// index i is i * 1000, so Arcs(4) is 1, 2, 2000, 3000. An n below 2 still gives two arcs.
Bytes Arcs(size_t n) {
  std::vector<uint32_t> arcs{1, 2};
  while (arcs.size() < n) arcs.push_back(static_cast<uint32_t>(arcs.size()) * 1000);
  return der::Seq({der::Oid(arcs)});
}

// Puts the recognised attributes (common names n0, n1 and so on) before the unrecognised ones
// (serialNumber), each in an RDN of its own. This separates the limit on recorded entries from the
// number of attributes present.
Bytes NameOf(size_t recognised, size_t unrecognised) {
  Bytes c;
  for (size_t i = 0; i < recognised; ++i) {
    Bytes r = der::Rdn(der::kCommonName, der::Text(0x0C, "n" + std::to_string(i)));
    c.insert(c.end(), r.begin(), r.end());
  }
  for (size_t i = 0; i < unrecognised; ++i) {
    Bytes r = der::Rdn(der::kSerialNumberAttr, der::Text(0x13, "42"));
    c.insert(c.end(), r.begin(), r.end());
  }
  return der::Tlv(0x30, c);
}

// Makes n content octets of 0x11 with the first one replaced; a first octet of 0x00 tests how a
// leading zero counts towards the length limit.
Bytes Serial(size_t n, uint8_t first) {
  Bytes octets(n, 0x11);
  if (n > 0) octets[0] = first;
  return der::Int(octets);
}

// Octet 0xA0 with 5 unused bits leaves the three bits 1, 0, 1, so key usage bits 0 and 2 are set.
// The extension is marked critical with the DER value for TRUE, 0xFF.
const Bytes kKeyUsageCritical = der::Extensions(
    {der::Extension({2, 5, 29, 15}, der::Bits(0x05, {0xA0}), der::Tlv(0x01, {0xFF}))});

// Limits come in pairs, the largest accepted input beside the smallest refused one, such as 20 and
// 21 octets, arcs or names. Times are compared as seconds since 1970 kept in 32 bits. A day past
// the end of its month runs on: 31 February 2021 is three days after 28 February, so 3 March,
// 1614729600. The GeneralizedTime 2106-02-07 06:28:16 is exactly 2^32 seconds and so reads as 0.
const BuiltCase kBuiltCases[] = {
    {"baseline v3", [](der::Cert&) {}, true,
     [](const CertInfo& i) {
       EXPECT_EQ(i.Version, 2u);
       EXPECT_EQ(i.SerialNumberLength, 2u);
       // These are 1 January 2020 and, on the next line, 1 January 2030, both at midnight UTC, as
       // in the default validity.
       EXPECT_EQ(i.NotBefore, 1577836800u);
       EXPECT_EQ(i.NotAfter, 1893456000u);
       EXPECT_EQ(i.Issuer.Count, 2u);
       // The organization comes first in the default subject, so the common name is entry 1.
       EXPECT_STREQ(i.Subject.Entries[1].Text, "Subject");
       // The unused-bits octet in front of a BIT STRING is not counted: AA BB CC gives 3, and the
       // five key octets give 5.
       EXPECT_EQ(i.SignatureLength, 3u);
       EXPECT_EQ(i.PublicKeyLength, 5u);
     }},
    {"no version element is v1", [](der::Cert& c) { c.version.clear(); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.Version, 0u); }},
    {"version 3 rejected", [](der::Cert& c) { c.version = der::Tlv(0xA0, der::Int({0x03})); }, false},
    {"version of two octets rejected",
     [](der::Cert& c) { c.version = der::Tlv(0xA0, der::Int({0x00, 0x02})); }, false},
    // Serial numbers.
    {"serial of 0 octets", [](der::Cert& c) { c.serial = der::Int({}); }, false},
    {"serial single zero", [](der::Cert& c) { c.serial = der::Int({0x00}); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.SerialNumberLength, 0u); }},
    {"serial of 20 octets", [](der::Cert& c) { c.serial = Serial(20, 0x7F); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.SerialNumberLength, 20u); }},
    {"serial of 20 with leading zeros", [](der::Cert& c) { c.serial = der::Int({0, 0, 0, 5}); }, true,
     [](const CertInfo& i) {
       // Leading zeros are dropped only after the length check. 00 00 00 05 is reported as one
       // octet, yet 21 octets are refused even when the first is zero and only 20 would remain.
       EXPECT_EQ(i.SerialNumberLength, 1u);
       EXPECT_EQ(i.SerialNumber[0], 5);
     }},
    {"serial of 21 octets", [](der::Cert& c) { c.serial = Serial(21, 0x7F); }, false},
    {"serial of 21 octets, leading zero", [](der::Cert& c) { c.serial = Serial(21, 0x00); }, false},
    // Object identifiers.
    {"OID of 20 arcs", [](der::Cert& c) { c.tbs_algorithm = Arcs(20); }, true,
     [](const CertInfo& i) {
       EXPECT_EQ(i.TbsSignatureAlgorithm.Count, 20u);
       // Index 19 is the last of the 20 arcs, and 19 * 1000 is 19000.
       EXPECT_EQ(i.TbsSignatureAlgorithm.Arcs[19], 19000u);
     }},
    {"OID of 21 arcs", [](der::Cert& c) { c.tbs_algorithm = Arcs(21); }, false},
    {"OID cut inside a subidentifier",
     [](der::Cert& c) { c.tbs_algorithm = der::Seq({der::Tlv(0x06, {0x2A, 0x86})}); }, false},
    {"empty OID", [](der::Cert& c) { c.tbs_algorithm = der::Seq({der::Tlv(0x06, {})}); }, false},
    {"first subidentifier above 80 is arc 2",
     [](der::Cert& c) { c.tbs_algorithm = der::Seq({der::Tlv(0x06, {0x81, 0x00})}); }, true,
     [](const CertInfo& i) {
       // The octets 81 00 decode to 128. Values from 80 upwards belong to first arc 2, which
       // leaves 128 - 80 = 48 for the second arc.
       EXPECT_EQ(i.TbsSignatureAlgorithm.Arcs[0], 2u);
       EXPECT_EQ(i.TbsSignatureAlgorithm.Arcs[1], 48u);
     }},
    {"algorithm not a SEQUENCE", [](der::Cert& c) { c.tbs_algorithm = der::Oid(der::kSha256WithRsa); }, false},
    // Names.
    {"20 name attributes", [](der::Cert& c) { c.subject = NameOf(20, 0); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.Subject.Count, 20u); }},
    {"21 name attributes", [](der::Cert& c) { c.subject = NameOf(21, 0); }, false},
    {"unrecognised attributes do not count", [](der::Cert& c) { c.issuer = NameOf(20, 5); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.Issuer.Count, 20u); }},
    {"empty name", [](der::Cert& c) { c.subject = der::Seq({}); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.Subject.Count, 0u); }},
    {"RDN not a SET", [](der::Cert& c) { c.subject = der::Seq({der::Seq({der::Seq({der::Oid(der::kCommonName), der::Text(0x0C, "x")})})}); }, false},
    {"empty RDN SET", [](der::Cert& c) { c.subject = der::Seq({der::Set({})}); }, false},
    {"attribute value of context class",
     [](der::Cert& c) { c.subject = der::Seq({der::Rdn(der::kCommonName, der::Text(0x80, "x"))}); }, false},
    {"BMPString text loses its zero octets",
     [](der::Cert& c) { c.subject = der::Seq({der::Rdn(der::kCommonName, der::Tlv(0x1E, {0, 'A', 0, 'b'}))}); }, true,
     [](const CertInfo& i) { EXPECT_STREQ(i.Subject.Entries[0].Text, "Ab"); }},
    {"two emails keep the second",
     [](der::Cert& c) {
       c.issuer = der::Seq({der::Rdn(der::kEmail, der::Text(0x16, "a@x")),
                            der::Rdn(der::kDomainComponent, der::Text(0x16, "example")),
                            der::Rdn(der::kEmail, der::Text(0x16, "second@x"))});
     }, true,
     [](const CertInfo& i) {
       // E-mail addresses go into a single field of their own, where a later one overwrites an
       // earlier one. They take no entry, so only the domain component is counted.
       EXPECT_STREQ(i.Issuer.Email, "second@x");
       ASSERT_EQ(i.Issuer.Count, 1u);
       EXPECT_EQ(i.Issuer.Entries[0].Kind, nvram::CERT_NAME_DOMAIN_COMPONENT);
     }},
    // Times.
    {"UTCTime 49 is 2049", [](der::Cert& c) { c.not_after = der::Text(0x17, "491231235959Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotAfter, 2524607999u); }},
    {"UTCTime 50 is 1950, time 0", [](der::Cert& c) { c.not_before = der::Text(0x17, "500101000000Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotBefore, 0u); }},
    {"UTCTime of 15 characters", [](der::Cert& c) { c.not_before = der::Text(0x17, "20200101000000Z"); }, false},
    {"UTCTime without Z", [](der::Cert& c) { c.not_before = der::Text(0x17, "2001010000000"); }, false},
    {"31 February is 3 March", [](der::Cert& c) { c.not_before = der::Text(0x17, "210231000000Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotBefore, 1614729600u); }},
    {"31 February of a leap year is 2 March", [](der::Cert& c) { c.not_before = der::Text(0x17, "200231000000Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotBefore, 1583107200u); }},
    {"second 60", [](der::Cert& c) { c.not_before = der::Text(0x17, "201231235960Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotBefore, 1609459200u); }},
    {"second 61", [](der::Cert& c) { c.not_before = der::Text(0x17, "201231235961Z"); }, false},
    {"GeneralizedTime 1969 is 0", [](der::Cert& c) { c.not_before = der::Text(0x18, "19691231235959Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotBefore, 0u); }},
    {"GeneralizedTime 2106 wraps modulo 2^32",
     [](der::Cert& c) { c.not_after = der::Text(0x18, "21060207062816Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotAfter, 0u); }},
    {"GeneralizedTime month 13", [](der::Cert& c) { c.not_before = der::Text(0x18, "20201301000000Z"); }, false},
    {"GeneralizedTime with fraction", [](der::Cert& c) { c.not_before = der::Text(0x18, "20200101000000.5Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotBefore, 1577836800u); }},
    {"GeneralizedTime of 14 characters", [](der::Cert& c) { c.not_before = der::Text(0x18, "2020010100000Z"); }, false},
    {"GeneralizedTime of length 0", [](der::Cert& c) { c.not_before = der::Tlv(0x18, {}); }, false},
    {"GeneralizedTime of one Z", [](der::Cert& c) { c.not_before = der::Text(0x18, "Z"); }, false},
    {"time of another tag", [](der::Cert& c) { c.not_before = der::Text(0x13, "200101000000Z"); }, false},
    {"field 1A reads 1, A1 reads 0",
     [](der::Cert& c) { c.not_before = der::Text(0x17, "2001 1000000Z"); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.NotBefore, 1577836800u); }},
    {"missing notAfter", [](der::Cert& c) { c.not_after.clear(); }, false},
    {"elements after notAfter ignored", [](der::Cert& c) { c.validity_extra = der::Int({1}); }, true},
    // Trailing TBS elements by version.
    {"v1 with trailing elements", [](der::Cert& c) {
       // Without a version element the certificate is v1, and for v1 the elements after the key
       // are not examined, so even stray ones are accepted.
       c.version.clear();
       c.after_key = der::Cat({der::Int({1}), der::Text(0x04, "junk")});
     }, true},
    {"v2 with extensions", [](der::Cert& c) {
       // Encoded 1 is v2, which has no extensions; the same extension block is accepted under v3.
       c.version = der::Tlv(0xA0, der::Int({0x01}));
       c.after_key = kKeyUsageCritical;
     }, false},
    {"v3 with only an issuerUniqueID", [](der::Cert& c) { c.after_key = der::Bits(0, {1}); c.after_key[0] = 0x81; }, true},
    {"v3 with both unique IDs and extensions", [](der::Cert& c) {
       Bytes a = der::Bits(0, {1}), b = der::Bits(0, {2});
       // Overwriting the BIT STRING identifier turns the elements into context tags 1 and 2, the
       // implicit tagging used for the issuer and subject unique IDs. Both must be passed over
       // before the extensions are reached.
       a[0] = 0x81;
       b[0] = 0x82;
       c.after_key = der::Cat({a, b, kKeyUsageCritical});
     }, true,
     [](const CertInfo& i) { EXPECT_TRUE(i.ExtensionFlags & nvram::CERT_HAS_KEY_USAGE); }},
    {"v3 with a universal element after the key", [](der::Cert& c) { c.after_key = der::Int({1}); }, false},
    {"v3 with an unknown context tag after the key", [](der::Cert& c) { c.after_key = der::Tlv(0xA5, {}); }, true},
    // Extensions.
    {"keyUsage critical TRUE", [](der::Cert& c) { c.after_key = kKeyUsageCritical; }, true,
     [](const CertInfo& i) {
       EXPECT_EQ(i.ExtensionFlags, nvram::CERT_HAS_KEY_USAGE);
       // Bit n of the DER string becomes bit n of the value: bits 0 and 2 give 1 + 4 = 5.
       EXPECT_EQ(i.KeyUsage, 0x05u);  // digitalSignature | keyEncipherment
     }},
    {"critical flag FALSE", [](der::Cert& c) {
       // FALSE is the default, and DER does not allow a default value to be written out, so its
       // presence alone is grounds for refusal.
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 15}, der::Bits(0x05, {0xA0}), der::Tlv(0x01, {0x00}))});
     }, false},
    {"BOOLEAN of length 2", [](der::Cert& c) {
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 15}, der::Bits(0x05, {0xA0}), der::Tlv(0x01, {0xFF, 0xFF}))});
     }, false},
    {"BOOLEAN value 0x01", [](der::Cert& c) {
       // DER permits only 0x00 and 0xFF as BOOLEAN content; a plain 0x01 is refused here inside
       // basicConstraints.
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 19}, der::Seq({der::Tlv(0x01, {0x01})}))});
     }, false},
    {"extnValue after a critical flag runs past its extension", [](der::Cert& c) {
       // The OCTET STRING's content is a whole extension of its own: bounded
       // by the end of all extensions instead, the walker would go on there.
       const Bytes inner = der::Extension({2, 5, 29, 17}, {});
       // The inner extension is 9 bytes, so this ends in 04 09 with none of the nine bytes inside
       // the enclosing SEQUENCE. The header is written by hand because Tlv would always produce a
       // matching length.
       const Bytes cut = der::Tlv(0x30, der::Cat({der::Oid({2, 5, 29, 17}), der::Tlv(0x01, {0xFF}),
                                                 {0x04, static_cast<uint8_t>(inner.size())}}));
       c.after_key = der::Tlv(0xA3, der::Tlv(0x30, der::Cat({cut, inner})));
     }, false},
    {"extnValue not an OCTET STRING", [](der::Cert& c) {
       c.after_key = der::Extensions({der::Seq({der::Oid({2, 5, 29, 15}), der::Int({1})})});
     }, false},
    {"keyUsage of nine bits", [](der::Cert& c) {
       // Two octets less 7 unused bits leave nine. 0x86 sets bits 0, 5 and 6 and 0x80 sets bit 8,
       // so the value is 1 + 32 + 64 + 256 = 0x161.
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 15}, der::Bits(0x07, {0x86, 0x80}))});
     }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.KeyUsage, 0x161u); }},  // bits 0, 5, 6, 8
    {"keyUsage not a BIT STRING", [](der::Cert& c) {
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 15}, der::Int({1}))});
     }, false},
    {"basicConstraints cA and pathLen", [](der::Cert& c) {
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 19}, der::Seq({der::Tlv(0x01, {0xFF}), der::Int({0x01, 0x02})}))});
     }, true,
     [](const CertInfo& i) {
       // Presence of a path length has its own flag, so a limit of 0 can be told from no limit.
       // The INTEGER octets 01 02 are read in big-endian order as 0x102.
       EXPECT_EQ(i.ExtensionFlags, nvram::CERT_HAS_BASIC_CONSTRAINTS | nvram::CERT_HAS_PATH_LEN);
       EXPECT_EQ(i.IsCa, 0xFFu);
       EXPECT_EQ(i.PathLenConstraint, 0x102u);
     }},
    {"basicConstraints empty", [](der::Cert& c) {
       // Both members are optional, so an empty SEQUENCE is valid; it sets the extension's flag
       // but not the one for the path length.
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 19}, der::Seq({}))});
     }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.ExtensionFlags, nvram::CERT_HAS_BASIC_CONSTRAINTS); }},
    {"basicConstraints with a string", [](der::Cert& c) {
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 19}, der::Seq({der::Text(0x0C, "x")}))});
     }, false},
    {"repeated extension replaces values", [](der::Cert& c) {
       // The first keyUsage sets bit 0 and the second bit 5. Expecting 0x20 and not 0x21 shows
       // that the values are replaced, not merged.
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 15}, der::Bits(0, {0x80})),
                                      der::Extension({2, 5, 29, 15}, der::Bits(0, {0x04}))});
     }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.KeyUsage, 0x20u); }},
    {"unknown extension value not inspected", [](der::Cert& c) {
       // FF FF is not a valid DER element, yet it passes because the walker does not open the
       // value of an extension it does not handle.
       c.after_key = der::Extensions({der::Extension({2, 5, 29, 17}, {0xFF, 0xFF})});
     }, true},
    // Key and signature.
    {"subjectPublicKey unused bits may be anything", [](der::Cert& c) {
       // The key's unused-bits count may be 7 here, while the signature's must be 0, as a later
       // case shows. The octet itself must exist in both.
       c.spki = der::Seq({der::AlgId(der::kRsaEncryption), der::Bits(0x07, {0x01})});
     }, true},
    {"subjectPublicKey empty BIT STRING", [](der::Cert& c) {
       c.spki = der::Seq({der::AlgId(der::kRsaEncryption), der::Tlv(0x03, {})});
     }, false},
    {"signature unused bits not 0", [](der::Cert& c) { c.signature = der::Bits(0x01, {0xAA}); }, false},
    {"signature of only the unused-bits octet", [](der::Cert& c) { c.signature = der::Bits(0x00, {}); }, true,
     [](const CertInfo& i) { EXPECT_EQ(i.SignatureLength, 0u); }},
    {"signature not a BIT STRING", [](der::Cert& c) { c.signature = der::Tlv(0x04, {0x00, 0xAA}); }, false},
    {"missing signature", [](der::Cert& c) { c.signature.clear(); }, false},
    {"elements after the signature ignored", [](der::Cert& c) { c.trailer = der::Int({1}); }, true},
};

TEST_F(X509Test, BuiltCertificates_AreAcceptedOrRefusedAsEachCaseSays) {
  for (const BuiltCase& t : kBuiltCases) {
    SCOPED_TRACE(t.name);
    der::Cert cert;
    t.mutate(cert);
    const CertInfo* info = Parse(cert.Build());
    // Stops at the first case that disagrees, so a check never runs on a result the table did not
    // expect.
    ASSERT_EQ(info != nullptr, t.accept);
    if (info != nullptr && t.check) t.check(*info);
  }
}

// Every length form on the outer element; lengths need not be minimal.
TEST_F(X509Test, OuterLengthForms) {
  Bytes body = der::Cert().Build();
  // Cuts off the default header: two bytes, plus the length octets when the long form is used.
  // With 30 81 xx the low seven bits of byte 1 are 1, so the content starts at offset 3.
  Bytes content(body.begin() + 2 + (body[1] & 0x80 ? (body[1] & 0x7F) : 0), body.end());
  // Each form below carries the size in a single octet n, so the content must stay under 256
  // bytes.
  ASSERT_LT(content.size(), 0x100u);
  struct Form {
    Bytes header;
    bool accept;
  };
  const uint8_t n = static_cast<uint8_t>(content.size());
  // Up to four length octets are accepted, padded with zeros or not; five are refused even though
  // the value would fit. The form with n + 1 claims one byte more than the buffer holds.
  const Form forms[] = {
      {{0x30, 0x81, n}, true},
      {{0x30, 0x82, 0x00, n}, true},
      {{0x30, 0x83, 0x00, 0x00, n}, true},
      {{0x30, 0x84, 0x00, 0x00, 0x00, n}, true},
      {{0x30, 0x85, 0x00, 0x00, 0x00, 0x00, n}, false},
      {{0x30, 0xFF}, false},
      {{0x30, 0x80}, false},  // reads as empty: no TBSCertificate
      {{0x30, 0x81, static_cast<uint8_t>(n + 1)}, false},
      {{0x31, 0x81, n}, false},
  };
  for (const Form& f : forms) {
    Bytes whole = f.header;
    whole.insert(whole.end(), content.begin(), content.end());
    const CertInfo* info = Parse(whole);
    EXPECT_EQ(info != nullptr, f.accept) << int{f.header[1]};
    if (info) {
      // The encoding length includes the header, so it grows with each longer length form although
      // the content stays the same.
      EXPECT_EQ(info->EncodingLength, whole.size());
    }
  }
}

TEST_F(X509Test, ReadDerHeader_Forms) {
  struct Case {
    Bytes bytes;
    bool ok;
    // Tag and length are compared only when the header is accepted; the zeros in refused rows are
    // placeholders.
    uint32_t tag;
    uint32_t length;
  };
  // In the high tag number form each octet adds seven bits: 81 00 is 1 * 128 + 0 = 128. In the
  // longest one, four bits from 8F and 28 from the other octets fill all 32 bits of the tag. The
  // length FF FF FF FF with one byte left must fail the bounds check and not wrap around it.
  const Case cases[] = {
      {{}, false, 0, 0},
      {{0x02}, false, 0, 0},
      {{0x02, 0x01, 0x05}, true, 2, 1},
      {{0x02, 0x02, 0x05}, false, 0, 0},       // content past the end
      {{0x04, 0x80}, true, 4, 0},              // 0x80 reads as empty
      {{0x04, 0x81}, false, 0, 0},             // length octet missing
      {{0x04, 0x82, 0x00}, false, 0, 0},
      {{0x04, 0x84, 0x00, 0x00, 0x00, 0x01, 0xAA}, true, 4, 1},
      {{0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, false, 0, 0},
      {{0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, false, 0, 0},
      {{0x04, 0xFF}, false, 0, 0},
      {{0x1F, 0x81, 0x00, 0x00}, true, 128, 0},  // high tag number form
      {{0x5F, 0x81}, false, 0, 0},               // tag cut off
      {{0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x00}, true, 0xFFFFFFFF, 0},  // high bits shift out
      {{0x01, 0x01, 0xFF}, true, 1, 1},
      {{0x01, 0x01, 0x00}, true, 1, 1},
      {{0x01, 0x01, 0x01}, false, 0, 0},
      {{0x01, 0x00}, false, 0, 0},
      {{0x81, 0x01, 0x01}, true, 1, 1},  // context tag 1: not a BOOLEAN
  };
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size() + 1]);
    if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
    nvram::DerHeader h;
    // An empty input is passed as a null pointer with length 0, which must be refused without
    // reading anything.
    const bool ok = nvram::ReadDerHeader(c.bytes.empty() ? nullptr : exact.get(), c.bytes.size(), &h);
    EXPECT_EQ(ok, c.ok) << ::testing::PrintToString(c.bytes);
    if (ok) {
      EXPECT_EQ(h.Tag, c.tag);
      EXPECT_EQ(h.Length, c.length);
    }
  }
}

TEST(X509TimeTest, CalendarAndDecimalFields) {
  // Starts at 1 so that the 0 expected for the epoch proves the function wrote its output.
  uint32_t s = 1;
  EXPECT_TRUE(nvram::CalendarToSeconds(1970, 1, 1, 0, 0, 0, &s));
  EXPECT_EQ(s, 0u);
  EXPECT_TRUE(nvram::CalendarToSeconds(2000, 3, 1, 0, 0, 0, &s));
  // 1 March 2000 is 60 days after 1 January, because February had 29 days: 946684800 + 60 * 86400
  // = 951868800.
  EXPECT_EQ(s, 951868800u);
  // A year before 1970 is refused here, although a certificate dated 1969 in GeneralizedTime is
  // accepted with time 0.
  EXPECT_FALSE(nvram::CalendarToSeconds(1969, 12, 31, 23, 59, 59, &s));
  EXPECT_FALSE(nvram::CalendarToSeconds(2000, 0, 1, 0, 0, 0, &s));
  EXPECT_FALSE(nvram::CalendarToSeconds(2000, 1, 32, 0, 0, 0, &s));
  EXPECT_FALSE(nvram::CalendarToSeconds(2000, 1, 1, 24, 0, 0, &s));
  EXPECT_FALSE(nvram::CalendarToSeconds(2000, 1, 1, 0, 60, 0, &s));
  EXPECT_TRUE(nvram::IsLeapYear(2000));
  // A century year is a leap year only when 400 divides it, so 1900 is not one while 2000 is.
  EXPECT_FALSE(nvram::IsLeapYear(1900));
  EXPECT_TRUE(nvram::IsLeapYear(2024));
  // Reading passes over a leading space and stops at the first character that is no digit, keeping
  // what it has so far: 1A gives 1, A1 gives 0, and 0042 gives 42.
  const uint8_t a[] = {'1', 'A'}, b[] = {'A', '1'}, c[] = {' ', '7'}, d[] = {'0', '0', '4', '2'};
  EXPECT_EQ(nvram::ReadDecimalField(a, 2), 1u);
  EXPECT_EQ(nvram::ReadDecimalField(b, 2), 0u);
  EXPECT_EQ(nvram::ReadDecimalField(c, 2), 7u);
  EXPECT_EQ(nvram::ReadDecimalField(d, 4), 42u);
}

TEST_F(X509Test, PoolExhausted_ParseFails) {
  Bytes cert = vectors::Read("leaf.der");
  nvram::frame::BlockPoolReset();
  // Takes the large blocks first and then the small ones, so that no remainder too small for the
  // first loop is left for the parser.
  while (nvram::frame::BlockPoolAllocate(32640) != nullptr) {
  }
  while (nvram::frame::BlockPoolAllocate(128) != nullptr) {
  }
  // Copies by hand because the fixture's Parse would reset the pool and undo the exhaustion.
  copy_.reset(new uint8_t[cert.size()]);
  std::memcpy(copy_.get(), cert.data(), cert.size());
  EXPECT_EQ(nvram::ParseX509Certificate(copy_.get(), cert.size()), nullptr);
  EXPECT_EQ(nvram::ParseX509Certificate(nullptr, 0), nullptr);
}

}  // namespace
