// The OpenSSL-backed crypto service against the committed Secure Boot
// vectors: every PKCS#7 code on both signature forms, chains, tampered and
// borrowed signatures, count-based RSA checks and hashing.
#include "platform/crypto/crypto_service.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <string>

#include "tests/security/pkcs7_signer.h"
#include "tests/vectors/vectors.h"

namespace {

using vectors::Bytes;

Bytes Sha256(const Bytes& data) {
  Bytes out(32);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

// Names a vector file together with the inputs to the signed bytes that Load passes separately.
// The name, GUID and attributes must be the ones the vector was signed with; change one here and
// the computed digest no longer matches, so verification fails although the file is intact.
struct Case {
  const char* file;
  std::u16string name;
  uefi::Guid guid;
  uint32_t attributes;
};

const Case kKekCreate{"KEK_create.auth", u"KEK", vectors::kGlobalVariableGuid, vectors::kAuthAttributes};
const Case kDbUpdate{"db_update.auth", u"db", vectors::kImageSecurityDatabaseGuid, vectors::kAuthAttributes};
// Repeats the name, GUID and attributes of kDbUpdate on purpose: the two files must give the same
// digest, so that only the signer tells them apart. The borrowed-signature test asserts this
// before relying on it.
const Case kDbByOther{"db_by_other.auth", u"db", vectors::kImageSecurityDatabaseGuid, vectors::kAuthAttributes};
const Case kDbByLeaf{"db_by_leaf.auth", u"db", vectors::kImageSecurityDatabaseGuid, vectors::kAuthAttributes};
// The append case passes different attributes from the other db cases. They are part of the signed
// bytes, so kAuthAttributes here would give a digest the signature does not cover.
const Case kDbAppendSmime{"db_append_smime.auth", u"db", vectors::kImageSecurityDatabaseGuid, vectors::kAppendAttributes};
const Case kMyVarCreate{"MyVar_create.auth", u"MyVar", vectors::kOwnerGuid, vectors::kAuthAttributes};
const Case kMyVarUpdate{"MyVar_update.auth", u"MyVar", vectors::kOwnerGuid, vectors::kAuthAttributes};
const Case kMyVarUpdateSmime{"MyVar_update_smime.auth", u"MyVar", vectors::kOwnerGuid, vectors::kAuthAttributes};
const Case kMyVarUpdateOther{"MyVar_update_other.auth", u"MyVar", vectors::kOwnerGuid, vectors::kAuthAttributes};

// The pair that Run needs: the PKCS#7 blob from the file and the digest recomputed from what that
// blob should cover. They are kept apart so that a test can tamper with either one alone.
struct Signed {
  Bytes signature;
  Bytes digest;
};

// Rebuilds the signed bytes from the case and the parsed file, then hashes them, so the digest is
// independent of anything stored in the signature. ASSERT macros work only in functions returning
// void, so an empty signature is recorded as a failure and the test carries on with it.
Signed Load(const Case& c) {
  vectors::Auth a = vectors::ReadAuth(c.file);
  EXPECT_FALSE(a.signature.empty()) << c.file;
  return {a.signature, Sha256(vectors::SignedBytes(c.name, c.guid, c.attributes, a))};
}

// GoogleTest constructs a new fixture for each test, so every test starts with its own service and
// a call counter untouched by the others. Run and Algorithm go through the function table, as a
// protocol consumer would, and not through the C++ object.
class CryptoServiceTest : public ::testing::Test {
 protected:
  // Runs a mode-2 code; on success *out holds what the service handed back.
  uefi::Status Run(const Bytes& signature, const Bytes& digest, uint8_t code,
                   const Bytes* trusted = nullptr, Bytes* out = nullptr) {
    // The data and size arguments are in-out: they carry the digest in and may carry a result out.
    // Working on a copy leaves the caller's digest intact, so one Signed can be reused across many
    // codes.
    Bytes copy = digest;
    void* data = copy.data();
    uint64_t size = copy.size();
    uefi::Status s = table_->Pkcs7Operation(
        table_, signature.data(), signature.size(), trusted ? trusted->data() : nullptr,
        trusted ? trusted->size() : 0, &data, &size, code, uefi::PKCS7_MODE_DIGEST);
    // On failure both the pointer and the size must be unchanged, so a caller that misses the
    // status cannot mistake leftovers for a result. Comparing the pointer itself also catches a
    // service that redirects it to equal bytes.
    if (uefi::IsError(s)) {
      EXPECT_EQ(data, copy.data()) << "a failed call must leave the pair alone";
      EXPECT_EQ(size, digest.size());
    } else if (out != nullptr) {
      // The result is copied out at once, through the pointer and size the service left behind, so
      // callers keep their own bytes and do not depend on how long the service's buffer lives.
      const uint8_t* p = static_cast<const uint8_t*>(data);
      out->assign(p, p + size);
    }
    return s;
  }

  // Asks for the digest algorithm in query mode, which needs neither a digest nor a trusted
  // certificate; the answer is written into the one-byte cell. An error becomes 0xFF, keeping it
  // distinct from 0, which is a successful answer for a digest the service does not verify.
  uint8_t Algorithm(const Bytes& signature) {
    uint8_t cell = 0;
    void* data = &cell;
    uint64_t size = 1;
    uefi::Status s = table_->Pkcs7Operation(table_, signature.data(), signature.size(), nullptr, 0,
                                            &data, &size, uefi::PKCS7_OP_DIGEST_ALGORITHM,
                                            uefi::PKCS7_MODE_QUERY);
    return uefi::IsError(s) ? 0xFF : cell;
  }

  // Must stay declared before table_: members are initialised in declaration order, and table_ is
  // taken from this object.
  platform::CryptoService service_;
  uefi::CryptoService* table_ = service_.Table();
};

// Gives the modulus as a fixed 256-byte big-endian field, the form in which the service hands back
// a signer's RSA key. It expects a parsable RSA certificate with a modulus of at most 2048 bits; a
// shorter modulus would be padded with zeros on the left.
Bytes Modulus(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIGNUM* n = nullptr;
  // The public key is borrowed from the certificate and must not be freed here. The BIGNUM is
  // allocated by this call because n starts out null, so it does need BN_free.
  EVP_PKEY_get_bn_param(X509_get0_pubkey(x), "n", &n);
  Bytes out(256);
  BN_bn2binpad(n, out.data(), 256);
  BN_free(n);
  X509_free(x);
  return out;
}

// Hashes the whole DER SubjectPublicKeyInfo, algorithm identifier included, and not just the key
// bits. Two certificates for the same key therefore give the same fingerprint, whatever their
// names, serials or dates.
Bytes SpkiFingerprint(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  unsigned char* spki = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, hence the OPENSSL_free once the hash
  // is taken.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &spki);
  Bytes out = Sha256(Bytes(spki, spki + n));
  OPENSSL_free(spki);
  X509_free(x);
  return out;
}

TEST_F(CryptoServiceTest, DigestAlgorithm_BothSignatureForms_Sha256) {
  EXPECT_EQ(Algorithm(Load(kKekCreate).signature), uefi::PKCS7_DIGEST_SHA256);
  EXPECT_EQ(Algorithm(Load(kDbAppendSmime).signature), uefi::PKCS7_DIGEST_SHA256);
  // Input that is no PKCS#7 structure must make the query fail, which the helper shows as 0xFF. A
  // result of 0 would wrongly mean a readable signature with an unsupported digest.
  EXPECT_EQ(Algorithm(Bytes{0x30, 0x03, 0x02, 0x01, 0x01}), 0xFF);
}

// Signers with other digests: code 6 names them (0 for one the service does
// not verify), and no verifying code accepts a SHA-224 signature even with
// its correct digest.
TEST_F(CryptoServiceTest, DigestAlgorithm_OtherDigestsNamedOrReportedAsZero) {
  const Bytes content{'s', 'i', 'g', 'n', 'e', 'd'};
  EXPECT_EQ(Algorithm(pkcs7_signer::Sign("db", EVP_sha384(), content, false)),
            uefi::PKCS7_DIGEST_SHA384);
  EXPECT_EQ(Algorithm(pkcs7_signer::Sign("db", EVP_sha512(), content, true)),
            uefi::PKCS7_DIGEST_SHA512);
  const Bytes sha224 = pkcs7_signer::Sign("db", EVP_sha224(), content, false);
  // Without this check a signer that failed to produce a blob would let the refusals below pass
  // for the wrong reason.
  ASSERT_FALSE(sha224.empty());
  EXPECT_EQ(Algorithm(sha224), 0);
  Bytes digest(28);
  SHA224(content.data(), content.size(), digest.data());
  // The signer's own certificate is supplied as trust, so a missing anchor cannot explain the
  // refusals; with the digest also correct, the SHA-224 algorithm is what remains.
  const Bytes db = vectors::Read("db.der");
  for (uint8_t code : {uefi::PKCS7_OP_VERIFY, uefi::PKCS7_OP_VERIFY_GET_TRUSTED,
                       uefi::PKCS7_OP_SIGNER_FINGERPRINT, uefi::PKCS7_OP_SIGNER_RSA_KEY}) {
    EXPECT_EQ(Run(sha224, digest, code, &db), uefi::EFI_SECURITY_VIOLATION) << int{code};
  }
}

// The KEK write is signed by PK, so only PK works as its anchor. Trusting the KEK certificate is
// not enough, and passing no trusted certificate must refuse the signature, not skip the chain
// check.
TEST_F(CryptoServiceTest, Verify_TrustedSignerAccepted_OtherTrustRefused) {
  Signed kek = Load(kKekCreate);
  Bytes pk = vectors::Read("PK.der");
  Bytes kek_cert = vectors::Read("KEK.der");
  EXPECT_EQ(Run(kek.signature, kek.digest, uefi::PKCS7_OP_VERIFY, &pk), uefi::EFI_SUCCESS);
  EXPECT_EQ(Run(kek.signature, kek.digest, uefi::PKCS7_OP_VERIFY, &kek_cert),
            uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Run(kek.signature, kek.digest, uefi::PKCS7_OP_VERIFY), uefi::EFI_SECURITY_VIOLATION);
  // Signed attributes (ContentInfo form) verify the same way.
  Signed smime = Load(kDbAppendSmime);
  EXPECT_EQ(Run(smime.signature, smime.digest, uefi::PKCS7_OP_VERIFY, &kek_cert),
            uefi::EFI_SUCCESS);
}

TEST_F(CryptoServiceTest, Verify_LeafChainsToCaButNotToUnrelatedCertificate) {
  Signed leaf = Load(kDbByLeaf);
  Bytes ca = vectors::Read("ca.der");
  Bytes leaf_cert = vectors::Read("leaf.der");
  Bytes db = vectors::Read("db.der");
  EXPECT_EQ(Run(leaf.signature, leaf.digest, uefi::PKCS7_OP_VERIFY, &ca), uefi::EFI_SUCCESS);
  // The trusted certificate may be the signer itself, even though another certificate issued it:
  // the chain can stop at the leaf without reaching the CA.
  EXPECT_EQ(Run(leaf.signature, leaf.digest, uefi::PKCS7_OP_VERIFY, &leaf_cert), uefi::EFI_SUCCESS);
  EXPECT_EQ(Run(leaf.signature, leaf.digest, uefi::PKCS7_OP_VERIFY, &db),
            uefi::EFI_SECURITY_VIOLATION);
  // With the CA trusted, the code returns the anchor and not the signer's leaf. The comparison
  // covers the full DER, so the certificate must come back byte for byte.
  Bytes anchor;
  EXPECT_EQ(Run(leaf.signature, leaf.digest, uefi::PKCS7_OP_VERIFY_GET_TRUSTED, &ca, &anchor),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(anchor, ca);
}

TEST_F(CryptoServiceTest, HandBackCodes_ReturnAnchorModulusAndKeyFingerprint) {
  Signed kek = Load(kKekCreate);
  Bytes pk = vectors::Read("PK.der");
  Bytes out;
  ASSERT_EQ(Run(kek.signature, kek.digest, uefi::PKCS7_OP_VERIFY_GET_TRUSTED, &pk, &out),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(out, pk);
  // No trusted certificate is passed from here on: the key and fingerprint codes check the
  // signature against the signer's own key and succeed without a chain. A caller must compare the
  // returned value with one it already knows to learn whether the signer is the expected one.
  ASSERT_EQ(Run(kek.signature, kek.digest, uefi::PKCS7_OP_SIGNER_RSA_KEY, nullptr, &out),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(out, Modulus(pk));

  // The fingerprint names the key: stable across writes and both forms,
  // different for another signer, and exactly SHA-256 of the SPKI.
  Bytes a, b, c, d;
  Signed create = Load(kMyVarCreate), update = Load(kMyVarUpdate);
  Signed smime = Load(kMyVarUpdateSmime), other = Load(kMyVarUpdateOther);
  ASSERT_EQ(Run(create.signature, create.digest, uefi::PKCS7_OP_SIGNER_FINGERPRINT, nullptr, &a), uefi::EFI_SUCCESS);
  ASSERT_EQ(Run(update.signature, update.digest, uefi::PKCS7_OP_SIGNER_FINGERPRINT, nullptr, &b), uefi::EFI_SUCCESS);
  ASSERT_EQ(Run(smime.signature, smime.digest, uefi::PKCS7_OP_SIGNER_FINGERPRINT, nullptr, &c), uefi::EFI_SUCCESS);
  ASSERT_EQ(Run(other.signature, other.digest, uefi::PKCS7_OP_SIGNER_FINGERPRINT, nullptr, &d), uefi::EFI_SUCCESS);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, d);
  EXPECT_EQ(a, SpkiFingerprint(vectors::Read("db.der")));
}

// Every verifying code must refuse a signature it cannot verify, whatever it
// would otherwise hand back.
TEST_F(CryptoServiceTest, EveryVerifyingCode_RefusesWrongDigestBorrowedSignatureAndTruncation) {
  Signed kek = Load(kDbUpdate);     // signed by KEK
  Signed other = Load(kDbByOther);  // the same bytes signed by an unrelated key
  Bytes kek_cert = vectors::Read("KEK.der");
  // Equal digests make the borrowed blob meaningful. If they differed, the swapped signature value
  // would fail simply for covering other data, and the test would not show that it is checked
  // against the named signer's key.
  ASSERT_EQ(kek.digest, other.digest);

  // KEK's blob carrying the other signer's signature value (the last 256
  // octets of a blob without signed attributes).
  Bytes borrowed = kek.signature;
  // Both signatures come from 2048-bit keys, so the swap replaces 256 octets with 256 octets. The
  // DER lengths stay valid and the blob still parses, which means the refusal has to come from the
  // RSA check.
  std::copy(other.signature.end() - 256, other.signature.end(), borrowed.end() - 256);
  Bytes wrong_digest = kek.digest;
  // One flipped bit keeps the digest at 32 bytes, testing the comparison itself; the 31-byte
  // digest below tests the length instead.
  wrong_digest[5] ^= 1;
  Bytes short_digest(kek.digest.begin(), kek.digest.end() - 1);

  const uint8_t codes[] = {uefi::PKCS7_OP_VERIFY, uefi::PKCS7_OP_VERIFY_GET_TRUSTED,
                           uefi::PKCS7_OP_SIGNER_FINGERPRINT, uefi::PKCS7_OP_SIGNER_RSA_KEY};
  for (uint8_t code : codes) {
    SCOPED_TRACE(int{code});
    // The untouched signature must pass under every code first, otherwise a service that refused
    // everything would satisfy the remaining checks.
    EXPECT_EQ(Run(kek.signature, kek.digest, code, &kek_cert), uefi::EFI_SUCCESS);
    EXPECT_EQ(Run(borrowed, kek.digest, code, &kek_cert), uefi::EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Run(kek.signature, wrong_digest, code, &kek_cert), uefi::EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Run(kek.signature, short_digest, code, &kek_cert), uefi::EFI_SECURITY_VIOLATION);
    // The cuts run from a single leading byte to a blob lacking just its final octet. In the last
    // case everything up to the signature value is intact, so a parser that tolerated a short tail
    // would be caught there.
    for (size_t cut : {size_t{1}, size_t{40}, kek.signature.size() / 2, kek.signature.size() - 1}) {
      Bytes truncated(kek.signature.begin(), kek.signature.begin() + cut);
      EXPECT_EQ(Run(truncated, kek.digest, code, &kek_cert), uefi::EFI_SECURITY_VIOLATION) << cut;
    }
  }
  // A signer that verifies but does not chain fails the chain codes.
  EXPECT_EQ(Run(other.signature, other.digest, uefi::PKCS7_OP_VERIFY, &kek_cert),
            uefi::EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Run(other.signature, other.digest, uefi::PKCS7_OP_VERIFY_GET_TRUSTED, &kek_cert),
            uefi::EFI_SECURITY_VIOLATION);
}

// Signers the CA issued with a weak key or a weak certificate signature
// (make_weak_vectors.sh) fail where the same construction with the CA's
// sound leaf succeeds.
TEST_F(CryptoServiceTest, WeakSigners_RefusedUnderTheTrustedCa) {
  const Bytes content{'w', 'e', 'a', 'k'};
  const Bytes digest = Sha256(content);
  const Bytes ca = vectors::Read("ca.der");
  ASSERT_FALSE(ca.empty());
  const Bytes leaf = pkcs7_signer::Sign("leaf", EVP_sha256(), content, false);
  // The control case: same content, same digest, same trusted CA and a sound leaf. Since it must
  // succeed, the refusals below can be put down to the weak key or the weak certificate signature.
  ASSERT_EQ(Run(leaf, digest, uefi::PKCS7_OP_VERIFY, &ca), uefi::EFI_SUCCESS);

  // RSA-512: no code that takes the signer's key accepts it.
  const Bytes rsa512 = pkcs7_signer::Sign("weak_rsa512", EVP_sha256(), content, false);
  ASSERT_FALSE(rsa512.empty());
  for (uint8_t code : {uefi::PKCS7_OP_VERIFY, uefi::PKCS7_OP_VERIFY_GET_TRUSTED,
                       uefi::PKCS7_OP_SIGNER_FINGERPRINT, uefi::PKCS7_OP_SIGNER_RSA_KEY}) {
    EXPECT_EQ(Run(rsa512, digest, code, &ca), uefi::EFI_SECURITY_VIOLATION) << int{code};
  }

  // RSA-2048 signers whose certificates the CA signed with MD5 or SHA-1:
  // the key is sound (code 9 names it), the chain is not.
  for (const char* key : {"weak_md5", "weak_sha1"}) {
    SCOPED_TRACE(key);
    const Bytes weak = pkcs7_signer::Sign(key, EVP_sha256(), content, false);
    ASSERT_FALSE(weak.empty());
    EXPECT_EQ(Run(weak, digest, uefi::PKCS7_OP_VERIFY, &ca), uefi::EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Run(weak, digest, uefi::PKCS7_OP_VERIFY_GET_TRUSTED, &ca),
              uefi::EFI_SECURITY_VIOLATION);
    // No CA is passed, because this code judges only the signer's key. Success here shows that the
    // two refusals above come from the certificate chain and not from a broken blob.
    EXPECT_EQ(Run(weak, digest, uefi::PKCS7_OP_SIGNER_FINGERPRINT), uefi::EFI_SUCCESS);
  }
}

// Builds a detached ContentInfo whose one signer names `cert` and whose
// signature value is `signature` (no signed attributes).
Bytes BuildPkcs7(X509* cert, const Bytes& signature) {
  // The type has to be set before content can be attached, and the content must exist before the
  // structure is marked detached, which drops the content octets. The verifier then has only the
  // digest supplied by the caller to work with.
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  PKCS7_set_detached(p7, 1);
  PKCS7_SIGNER_INFO* si = PKCS7_SIGNER_INFO_new();
  ASN1_INTEGER_set(si->version, 1);
  // A PKCS#7 signer is identified by issuer name and serial number, so both are taken from the
  // certificate. The name is copied, and the certificate stays the caller's.
  X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(cert));
  // The new signer info already holds an empty serial; it is released before the duplicate takes
  // its place, or it would leak.
  ASN1_INTEGER_free(si->issuer_and_serial->serial);
  si->issuer_and_serial->serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
  X509_ALGOR_set0(si->digest_alg, OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr);
  X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr);
  // The signature bytes go in verbatim, with no check against the certificate's key. That is what
  // lets the tests pair a genuine certificate with a value its key never produced.
  ASN1_STRING_set(si->enc_digest, signature.data(), static_cast<int>(signature.size()));
  // The structure takes ownership of the signer info, so PKCS7_free releases it too. The
  // certificate on the next line gets its own reference, and the caller must still free the one it
  // holds.
  PKCS7_add_signer(p7, si);
  PKCS7_add_certificate(p7, cert);
  unsigned char* der = nullptr;
  const int n = i2d_PKCS7(p7, &der);
  // A failed encoding gives zero or a negative length, which is clamped so that the result is an
  // empty blob instead of an invalid range.
  Bytes out(der, der + (n > 0 ? n : 0));
  OPENSSL_free(der);
  PKCS7_free(p7);
  return out;
}

// Returns null when the bytes do not parse; otherwise the caller owns the certificate and must
// free it.
X509* ReadCert(const char* file) {
  Bytes der = vectors::Read(file);
  const unsigned char* p = der.data();
  return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Returns null if the key file cannot be opened or parsed, and BIO_free accepts the null BIO of
// the first case. The caller owns the key.
EVP_PKEY* ReadKey(const char* name) {
  BIO* bio = BIO_new_file(vectors::Path(std::string("keys/") + name + ".key").c_str(), "r");
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return key;
}

// PKCS#1 v1.5 signature over a SHA-256 digest.
Bytes SignDigest(EVP_PKEY* key, const Bytes& digest) {
  // EVP_PKEY_sign does not hash its input. Naming SHA-256 as the signature digest makes OpenSSL
  // wrap the 32 bytes in the matching DigestInfo before padding; without it the raw digest would
  // be padded and an ordinary verifier would refuse the result.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  size_t n = 0;
  // The first call, with no output buffer, only reports the largest possible size; the second one
  // signs and sets the actual length, to which the buffer is then trimmed.
  EVP_PKEY_sign(ctx, nullptr, &n, digest.data(), digest.size());
  Bytes out(n);
  EVP_PKEY_sign(ctx, out.data(), &n, digest.data(), digest.size());
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Blobs that claim a trusted signer without its key must fail every code.
TEST_F(CryptoServiceTest, ForgedSigners_FailEveryCode) {
  Signed kek = Load(kDbUpdate);
  Bytes kek_der = vectors::Read("KEK.der");
  Bytes pk_der = vectors::Read("PK.der");
  X509* kek_cert = ReadCert("KEK.der");
  X509* pk_cert = ReadCert("PK.der");
  EVP_PKEY* kek_key = ReadKey("KEK");
  EVP_PKEY* other_key = ReadKey("other");
  ASSERT_TRUE(kek_cert && pk_cert && kek_key && other_key);

  // The construction is sound: with KEK's own key it verifies.
  Bytes genuine = BuildPkcs7(kek_cert, SignDigest(kek_key, kek.digest));
  EXPECT_EQ(Run(genuine, kek.digest, uefi::PKCS7_OP_VERIFY, &kek_der), uefi::EFI_SUCCESS);

  // KEK's certificate with a signature made by another key.
  Bytes swapped = BuildPkcs7(kek_cert, SignDigest(other_key, kek.digest));

  // A certificate carrying PK's modulus with exponent 1, where a
  // "signature" is just the padded digest: anyone can make it.
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(X509_get0_pubkey(pk_cert), "n", &n);
  BIGNUM* e = BN_new();
  BN_set_word(e, 1);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, "n", n);
  OSSL_PARAM_BLD_push_BN(build, "e", e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* weak = nullptr;
  EVP_PKEY_fromdata_init(from);
  ASSERT_EQ(EVP_PKEY_fromdata(from, &weak, EVP_PKEY_PUBLIC_KEY, params), 1);
  X509* forged = X509_new();
  X509_set_version(forged, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(forged), 4242);
  // The forged certificate takes PK's subject as both issuer and subject, so by name it looks like
  // PK's own self-issued certificate. Only its key, serial and signature give it away.
  X509_set_issuer_name(forged, X509_get_subject_name(pk_cert));
  X509_set_subject_name(forged, X509_get_subject_name(pk_cert));
  X509_gmtime_adj(X509_getm_notBefore(forged), 0);
  X509_gmtime_adj(X509_getm_notAfter(forged), 3600);
  X509_set_pubkey(forged, weak);
  // The certificate is signed with the unrelated key, so its signature is not one that PK's key
  // made.
  X509_sign(forged, other_key, EVP_sha256());
  static const uint8_t kDigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // Lays out PKCS#1 v1.5 padding by hand for a 256-byte block. The tail is 19 + 32 = 51 bytes, so
  // the zero separator lands at index 204, the prefix starts at 205 and the digest at 224; indexes
  // 2 to 203 stay 0xFF. The leading zero keeps the number below the modulus, so raising it to the
  // power 1 returns it unchanged.
  Bytes padded(256, 0xFF);
  padded[0] = 0x00;
  padded[1] = 0x01;
  const size_t tail = sizeof(kDigestInfo) + kek.digest.size();
  padded[256 - tail - 1] = 0x00;
  std::copy(kDigestInfo, kDigestInfo + sizeof(kDigestInfo), padded.end() - static_cast<long>(tail));
  std::copy(kek.digest.begin(), kek.digest.end(), padded.end() - 32);
  Bytes trivial = BuildPkcs7(forged, padded);

  const uint8_t codes[] = {uefi::PKCS7_OP_VERIFY, uefi::PKCS7_OP_VERIFY_GET_TRUSTED,
                           uefi::PKCS7_OP_SIGNER_FINGERPRINT, uefi::PKCS7_OP_SIGNER_RSA_KEY};
  for (uint8_t code : codes) {
    SCOPED_TRACE(int{code});
    // Each forgery is run with the certificate it imitates as trust: KEK for the swapped key, PK
    // for the exponent-1 certificate. The refusal then cannot be blamed on an unrelated anchor.
    EXPECT_EQ(Run(swapped, kek.digest, code, &kek_der), uefi::EFI_SECURITY_VIOLATION);
    EXPECT_EQ(Run(trivial, kek.digest, code, &pk_der), uefi::EFI_SECURITY_VIOLATION);
  }

  X509_free(forged);
  EVP_PKEY_CTX_free(from);
  EVP_PKEY_free(weak);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_free(e);
  BN_free(n);
  EVP_PKEY_free(other_key);
  EVP_PKEY_free(kek_key);
  X509_free(pk_cert);
  X509_free(kek_cert);
}

// Calls the table directly, since Run always supplies a data pair and digest mode. The statuses
// are kept apart: an unknown code is unsupported, while a known code with a wrong mode or a
// missing pointer is an invalid parameter.
TEST_F(CryptoServiceTest, Pkcs7Operation_BadArguments) {
  Signed kek = Load(kKekCreate);
  Bytes pk = vectors::Read("PK.der");
  Bytes digest = kek.digest;
  void* data = digest.data();
  uint64_t size = digest.size();
  EXPECT_EQ(table_->Pkcs7Operation(table_, kek.signature.data(), kek.signature.size(), pk.data(),
                                   pk.size(), &data, &size, 7, uefi::PKCS7_MODE_DIGEST),
            uefi::EFI_UNSUPPORTED);
  EXPECT_EQ(table_->Pkcs7Operation(table_, kek.signature.data(), kek.signature.size(), pk.data(),
                                   pk.size(), &data, &size, uefi::PKCS7_OP_VERIFY, 1),
            uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(table_->Pkcs7Operation(table_, nullptr, 0, pk.data(), pk.size(), &data, &size,
                                   uefi::PKCS7_OP_VERIFY, uefi::PKCS7_MODE_DIGEST),
            uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(table_->Pkcs7Operation(table_, kek.signature.data(), kek.signature.size(), pk.data(),
                                   pk.size(), nullptr, &size, uefi::PKCS7_OP_VERIFY,
                                   uefi::PKCS7_MODE_DIGEST),
            uefi::EFI_INVALID_PARAMETER);
  // A trusted certificate that cannot be parsed counts as a failed verification, not a bad
  // argument, so the caller gets the same status as for an untrusted signer.
  Bytes garbage_cert{0x30, 0x00};
  EXPECT_EQ(Run(kek.signature, kek.digest, uefi::PKCS7_OP_VERIFY, &garbage_cert),
            uefi::EFI_SECURITY_VIOLATION);
}

TEST_F(CryptoServiceTest, VerifySignature_CountBasedDescriptor) {
  Bytes desc = vectors::Read("count_delete_2.bin");
  Bytes other = vectors::Read("count_delete_other.bin");
  // The size pins the layout used below: the count in the first 8 bytes, a 256-byte modulus at
  // offset 48 and a 256-byte signature at offset 304, ending at 560.
  ASSERT_EQ(desc.size(), 560u);
  Bytes digest = Sha256(Bytes(desc.begin(), desc.begin() + 8));  // no data, then the count
  // Builds both descriptors for each call. They hold plain addresses as integers, so the modulus
  // and digest buffers must stay alive until VerifySignature returns. The key size is a parameter
  // so that one case can state a wrong one.
  auto verify = [&](const uint8_t* modulus, const Bytes& d, const uint8_t* sig,
                    uint32_t key_size = 256) {
    uefi::KeyDescriptor key{uefi::kCertRsa2048Guid, key_size, 0, reinterpret_cast<uint64_t>(modulus)};
    uefi::DigestDescriptor dig{uefi::kHashAlgorithmSha256Guid, 32, 0, reinterpret_cast<uint64_t>(d.data())};
    return table_->VerifySignature(table_, &key, &dig, sig, 256, uefi::CRYPTO_SIGNATURE_PKCS1_V15);
  };
  EXPECT_EQ(verify(desc.data() + 48, digest, desc.data() + 304), uefi::EFI_SUCCESS);
  EXPECT_EQ(verify(other.data() + 48, digest, desc.data() + 304), uefi::EFI_SECURITY_VIOLATION);
  // The second descriptor verifies with its own key over the same digest, which shows that the
  // mismatch above failed because of the key and not because of a damaged file.
  EXPECT_EQ(verify(other.data() + 48, digest, other.data() + 304), uefi::EFI_SUCCESS);
  Bytes wrong = digest;
  wrong[0] ^= 0x80;
  EXPECT_EQ(verify(desc.data() + 48, wrong, desc.data() + 304), uefi::EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(uefi::IsError(verify(desc.data() + 48, digest, desc.data() + 304, 128)));
  // The counter includes refused calls, among them the one with the wrong key size. Adding or
  // removing a verify call above this line changes the expected number.
  EXPECT_EQ(service_.verify_calls(), 5u);

  // A 2047-bit key fills the 256-byte field with its top bit clear, and its
  // signature is 256 bytes too: it is still not an RSA-2048 key.
  EVP_PKEY* short_key = EVP_RSA_gen(2047);
  ASSERT_NE(short_key, nullptr);
  BIGNUM* n = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(short_key, "n", &n), 1);
  Bytes modulus(256);
  ASSERT_EQ(BN_bn2binpad(n, modulus.data(), 256), 256);
  BN_free(n);
  // The signature is genuine and covers the right digest, so the bit length of the modulus is the
  // only thing left to refuse. 2047 bits round up to 256 bytes, which is why sizes alone cannot
  // reveal the short key.
  const Bytes signature = SignDigest(short_key, digest);
  EVP_PKEY_free(short_key);
  ASSERT_EQ(signature.size(), 256u);
  EXPECT_EQ(verify(modulus.data(), digest, signature.data()), uefi::EFI_SECURITY_VIOLATION);
}

TEST_F(CryptoServiceTest, HashBuffers_ConcatenationMatchesOneShotDigest) {
  const std::string text = "authenticated variable";
  // The 22-character text is split into 5 and 17 bytes, followed by a null buffer of length 0. An
  // empty entry must be accepted without being read and must not alter the digest.
  const void* buffers[] = {text.data(), text.data() + 5, nullptr};
  const uint64_t lengths[] = {5, text.size() - 5, 0};
  struct {
    uefi::Guid guid;
    const EVP_MD* md;
  } const algorithms[] = {{uefi::kHashAlgorithmSha256Guid, EVP_sha256()},
                          {uefi::kHashAlgorithmSha384Guid, EVP_sha384()},
                          {uefi::kHashAlgorithmSha512Guid, EVP_sha512()}};
  for (const auto& a : algorithms) {
    // The buffers fit the longest digest, 64 bytes. EVP_Digest reports the real length in n, so
    // just 32, 48 or 64 bytes are compared.
    uint8_t out[64] = {}, expect[64] = {};
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), expect, &n, a.md, nullptr);
    ASSERT_EQ(table_->HashBuffers(table_, &a.guid, 3, buffers, lengths, out), uefi::EFI_SUCCESS);
    EXPECT_EQ(0, memcmp(out, expect, n));
  }
  uint8_t out[64];
  // A valid GUID that names a certificate type and not a hash must be reported as unsupported; a
  // missing buffer array is an invalid parameter instead.
  EXPECT_EQ(table_->HashBuffers(table_, &uefi::kCertRsa2048Guid, 3, buffers, lengths, out),
            uefi::EFI_UNSUPPORTED);
  EXPECT_EQ(table_->HashBuffers(table_, &uefi::kHashAlgorithmSha256Guid, 1, nullptr, lengths, out),
            uefi::EFI_INVALID_PARAMETER);
}

// A minimal SMST: only the install slot is used.
uefi::Guid g_installed_guid;
// The install slot is a plain function pointer and cannot capture state, so what it receives is
// recorded in globals for the test to inspect afterwards.
void* g_installed_interface = nullptr;
uefi::Status EFIAPI FakeInstall(uefi::Handle* handle, const uefi::Guid* protocol,
                                uefi::InterfaceType, void* interface) {
  g_installed_guid = *protocol;
  g_installed_interface = interface;
  // Gives a null handle some non-null value, as a real install creates a handle. The address
  // serves only as a distinct marker and is not used as an object.
  if (*handle == nullptr) *handle = &g_installed_guid;
  return uefi::EFI_SUCCESS;
}

TEST_F(CryptoServiceTest, Install_PublishesTheTableUnderItsGuid) {
  // Value-initialisation leaves the other slots null, so an install routine that began to use
  // another service would call through a null pointer here until this table provides it.
  uefi::SmmSystemTable2 smst{};
  smst.SmmInstallProtocolInterface = &FakeInstall;
  uefi::Handle handle = nullptr;
  EXPECT_EQ(platform::InstallCryptoService(&smst, &service_, &handle), uefi::EFI_SUCCESS);
  EXPECT_EQ(g_installed_guid, uefi::kCryptoServiceGuid);
  // Compares addresses: what is published must be the service's own table, not a copy of it.
  EXPECT_EQ(g_installed_interface, service_.Table());
  EXPECT_NE(handle, nullptr);
}

}  // namespace
