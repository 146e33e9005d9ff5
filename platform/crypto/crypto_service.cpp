/*
 * Implements three crypto calls on top of OpenSSL: a raw RSA-2048 signature check, PKCS#7
 * operations on a signed-data blob, and hashing over scattered buffers. A call enters through a
 * static thunk, which recovers the owning object from the table pointer and forwards to the
 * matching member. The PKCS#7 path parses the blob into a Signer, verifies the signature against
 * the caller's digest, and only then builds a chain or extracts the signer's key.
 * InstallCryptoService publishes the table through the SMM system table.
 */
#include "platform/crypto/crypto_service.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstring>
#include <memory>

namespace platform {
namespace {

using uefi::Status;

// Turns an OpenSSL free function into a deleter type, so the smart pointers below release their
// objects on early returns as well.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// The weakest RSA key any operation accepts.
constexpr int kMinRsaBits = 2048;
// OpenSSL security level of the chain check: every key in the chain at least
// 112 bits strong (RSA 2048) and no certificate signed with MD5 or SHA-1.
constexpr int kChainSecurityLevel = 2;

// DER writes a length below 0x80 as a single octet. A longer one becomes 0x80 plus the octet
// count, followed by the length itself, most significant octet first.
void AppendDerLength(std::vector<uint8_t>* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
    return;
  }
  uint8_t octets[sizeof(size_t)];
  int n = 0;
  // Collects the octets lowest first, and the last loop drains them from the end. For 300 (0x012C)
  // octets holds 2C 01 and n is 2, so the output is 82 01 2C.
  for (size_t v = length; v != 0; v >>= 8) octets[n++] = static_cast<uint8_t>(v);
  out->push_back(static_cast<uint8_t>(0x80 | n));
  while (n > 0) out->push_back(octets[--n]);
}

}  // namespace

// A bare SignedData is read as a ContentInfo made for it.
Pkcs7Ptr ParsePkcs7(const uint8_t* data, uint64_t size) {
  // The upper limit keeps the cast of size to long positive even where long has 32 bits.
  if (data == nullptr || size == 0 || size > 0x7FFFFFFF) return nullptr;
  // d2i_PKCS7 advances the pointer it is given, so it works on a copy and data still marks the
  // start for the wrapping below.
  const unsigned char* p = data;
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(size)));
  if (p7) return p7;
  static const uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                           0xF7, 0x0D, 0x01, 0x07, 0x02};
  // The wrapper is built from the inside out because each DER header needs the length of what it
  // encloses. For a blob of 1000 bytes, explicit_content is A0 82 03 E8 plus the blob, 1004 bytes;
  // with the 11 identifier bytes the outer length is 1015, written 30 82 03 F7.
  std::vector<uint8_t> explicit_content{0xA0};
  AppendDerLength(&explicit_content, size);
  explicit_content.insert(explicit_content.end(), data, data + size);
  std::vector<uint8_t> wrapped{0x30};
  AppendDerLength(&wrapped, sizeof(kSignedDataOid) + explicit_content.size());
  wrapped.insert(wrapped.end(), kSignedDataOid, kSignedDataOid + sizeof(kSignedDataOid));
  wrapped.insert(wrapped.end(), explicit_content.begin(), explicit_content.end());
  p = wrapped.data();
  // A blob that fails this second parse as well leaves p7 null, which is what the caller sees.
  p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(wrapped.size())));
  return p7;
}

namespace {

// The borrowed pointers stay usable only while p7 lives, so a Signer has to be kept until the last
// use of its certificate. FindSigner may succeed with certificate or md still null;
// VerifyOverDigest refuses both cases.
struct Signer {
  Pkcs7Ptr p7;
  PKCS7_SIGNER_INFO* info = nullptr;  // owned by p7
  X509* certificate = nullptr;        // owned by p7
  const EVP_MD* md = nullptr;         // null for a digest the service does not verify
  uint8_t algorithm = 0;              // 1 SHA-256, 2 SHA-384, 3 SHA-512, 0 any other
};

// The one signer of a signed-data blob and its embedded certificate.
bool FindSigner(const uint8_t* data, uint64_t size, Signer* signer) {
  signer->p7 = ParsePkcs7(data, size);
  PKCS7* p7 = signer->p7.get();
  // The type test must come before d.sign is read, because d is a union whose active member
  // depends on the type.
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return false;
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  // Exactly one signer is accepted, so the fingerprint, key and chain results cannot be ambiguous
  // about whom they describe.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return false;
  PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  if (info == nullptr || info->issuer_and_serial == nullptr || info->digest_alg == nullptr ||
      info->enc_digest == nullptr) {
    return false;
  }
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, info->digest_alg);
  // Another digest (SHA-1, SHA-224, ...) is reported as 0 so the caller can
  // tell "unsupported algorithm" from a broken blob; nothing verifies with it.
  switch (OBJ_obj2nid(object)) {
    case NID_sha256: signer->md = EVP_sha256(); signer->algorithm = 1; break;
    case NID_sha384: signer->md = EVP_sha384(); signer->algorithm = 2; break;
    case NID_sha512: signer->md = EVP_sha512(); signer->algorithm = 3; break;
    default: signer->md = nullptr; signer->algorithm = 0; break;
  }
  signer->info = info;
  // A missing certificate is not an error here: the digest-algorithm query needs none and can
  // still be answered.
  if (p7->d.sign->cert != nullptr) {
    signer->certificate = X509_find_by_issuer_and_serial(
        p7->d.sign->cert, info->issuer_and_serial->issuer, info->issuer_and_serial->serial);
  }
  return true;
}

// The RSA public exponent of a key; false when it cannot be read.
bool RsaExponent(EVP_PKEY* key, BnPtr* e) {
  // Starting from null makes OpenSSL allocate a new number, which the caller's BnPtr then owns.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw) != 1) return false;
  e->reset(raw);
  return true;
}

// An exponent of 1 (or any even one) makes "signatures" anyone can compute,
// and a modulus below 2048 bits can be factored: such a key verifies nothing.
bool UsableRsaKey(EVP_PKEY* key) {
  // The type is tested before the size because a bit count means something different for other key
  // types.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
      EVP_PKEY_get_bits(key) < kMinRsaBits) {
    return false;
  }
  BnPtr e;
  return RsaExponent(key, &e) && BN_is_odd(e.get()) && !BN_is_one(e.get());
}

// With a digest set, OpenSSL also checks the hash identifier inside the PKCS#1 v1.5 block. A null
// md skips that step for a context that EVP_DigestVerifyInit has already bound to a digest.
bool SetRsaPadding(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
         (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) > 0);
}

// The signature over the signed content, given only the content's digest,
// verifies with the signer certificate's RSA key.
bool VerifyOverDigest(const Signer& signer, const uint8_t* digest, uint64_t digest_size) {
  if (signer.certificate == nullptr || signer.md == nullptr || digest == nullptr) return false;
  // The caller's digest must have the length of the signer's own hash, for example 48 bytes for
  // SHA-384. A digest made with a hash of another length is refused before any RSA work.
  if (digest_size != static_cast<uint64_t>(EVP_MD_get_size(signer.md))) return false;
  EVP_PKEY* key = X509_get0_pubkey(signer.certificate);
  if (!UsableRsaKey(key)) return false;
  const ASN1_OCTET_STRING* signature = signer.info->enc_digest;
  STACK_OF(X509_ATTRIBUTE)* attributes = PKCS7_get_signed_attributes(signer.info);
  // Without signed attributes the signature covers the content directly, so the caller's digest
  // goes to EVP_PKEY_verify as it is and is not hashed again.
  if (attributes == nullptr || sk_X509_ATTRIBUTE_num(attributes) == 0) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 && SetRsaPadding(ctx.get(), signer.md) &&
           EVP_PKEY_verify(ctx.get(), signature->data, static_cast<size_t>(signature->length),
                           digest, digest_size) == 1;
  }
  // With signed attributes the signature covers their DER SET, and the
  // messageDigest attribute carries the content digest.
  ASN1_TYPE* message_digest = PKCS7_get_signed_attribute(signer.info, NID_pkcs9_messageDigest);
  // value is a union too, so the type is confirmed before octet_string is read.
  if (message_digest == nullptr || message_digest->type != V_ASN1_OCTET_STRING) return false;
  const ASN1_OCTET_STRING* stated = message_digest->value.octet_string;
  // Ties the attributes to the caller's content. Without this comparison, a genuine signature over
  // the attributes of some other content would pass. The length test comes first to keep memcmp
  // inside the attribute.
  if (static_cast<uint64_t>(stated->length) != digest_size ||
      std::memcmp(stated->data, digest, digest_size) != 0) {
    return false;
  }
  unsigned char* encoded = nullptr;
  // The blob stores the attributes under a context tag, but the signature covers them tagged as a
  // SET. PKCS7_ATTR_VERIFY encodes them that way and keeps the order in which they were received.
  const int encoded_size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &encoded,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (encoded_size <= 0) return false;
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(
      encoded, [](unsigned char* p) { OPENSSL_free(p); });
  MdCtxPtr md_ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Here OpenSSL hashes the encoded attributes itself, so it gets the full bytes instead of a
  // digest. pctx belongs to md_ctx and must not be freed separately.
  return md_ctx && EVP_DigestVerifyInit(md_ctx.get(), &pctx, signer.md, nullptr, key) > 0 &&
         SetRsaPadding(pctx, nullptr) &&
         EVP_DigestVerify(md_ctx.get(), signature->data, static_cast<size_t>(signature->length),
                          encoded, static_cast<size_t>(encoded_size)) == 1;
}

// The signer's certificate chains, through the blob's own certificates, to
// the trusted certificate, at kChainSecurityLevel. Validity periods are not
// checked: firmware has no trustworthy clock. On success *anchor holds the trusted certificate's bytes
// exactly as given (the chain ended in it).
bool VerifyChain(const Signer& signer, const uint8_t* trusted, uint64_t trusted_size,
                 std::vector<uint8_t>* anchor) {
  if (trusted == nullptr || trusted_size == 0 || trusted_size > 0x7FFFFFFF) return false;
  const unsigned char* p = trusted;
  X509Ptr trusted_cert(d2i_X509(nullptr, &p, static_cast<long>(trusted_size)));
  if (!trusted_cert) return false;
  // Declared before ctx so that it is destroyed after it, since the context refers to the store.
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), trusted_cert.get()) != 1) return false;
  // The blob's certificates go in as untrusted helpers that can only fill the middle of a chain;
  // the store holds the trusted certificate alone. signer.certificate is non-null here because
  // VerifyOverDigest has already passed.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), signer.certificate,
                          signer.p7->d.sign->cert) != 1) {
    return false;
  }
  // The partial-chain flag lets the trusted certificate end the chain even if it is not
  // self-signed, so it may be an intermediate or the signer's own certificate. The settings follow
  // X509_STORE_CTX_init because that call sets up fresh parameters.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), kChainSecurityLevel);
  if (X509_verify_cert(ctx.get()) != 1) return false;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  if (chain == nullptr || sk_X509_num(chain) < 1) return false;
  // The chain runs from the signer at index 0 to the anchor in the last place.
  X509* top = sk_X509_value(chain, sk_X509_num(chain) - 1);
  if (X509_cmp(top, trusted_cert.get()) != 0) return false;
  if (anchor != nullptr) anchor->assign(trusted, trusted + trusted_size);
  return true;
}

// An EFI_CERT_RSA2048 key is the modulus alone, with the exponent 65537
// implied: a signer with the same modulus and another exponent is not that
// key.
bool RsaModulus(X509* certificate, std::vector<uint8_t>* out) {
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  // Exactly 2048 bits, because the result is a fixed 256-byte field. A 3072-bit signer passes
  // VerifyOverDigest but is refused here.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) != 2048) {
    return false;
  }
  BnPtr e;
  if (!RsaExponent(key, &e) || !BN_is_word(e.get(), 65537)) return false;
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
  BnPtr hold(n);
  out->assign(256, 0);
  return BN_bn2binpad(n, out->data(), 256) == 256;
}

// SHA-256 over the DER public-key structure, algorithm identifier included, and not over the whole
// certificate. A certificate reissued for the same key therefore keeps its fingerprint.
bool KeyFingerprint(X509* certificate, std::vector<uint8_t>* out) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(certificate), &der);
  if (n <= 0) return false;
  out->assign(32, 0);
  unsigned int size = 0;
  const bool ok = EVP_Digest(der, static_cast<size_t>(n), out->data(), &size, EVP_sha256(),
                             nullptr) == 1 && size == 32;
  OPENSSL_free(der);
  return ok;
}

// Null stands for an algorithm that is not offered, which HashBuffers reports as EFI_UNSUPPORTED.
const EVP_MD* HashFor(const uefi::Guid& algorithm) {
  if (algorithm == uefi::kHashAlgorithmSha256Guid) return EVP_sha256();
  if (algorithm == uefi::kHashAlgorithmSha384Guid) return EVP_sha384();
  if (algorithm == uefi::kHashAlgorithmSha512Guid) return EVP_sha512();
  return nullptr;
}

}  // namespace

CryptoService::CryptoService() {
  instance_.table.VerifySignature = &VerifySignatureThunk;
  instance_.table.Pkcs7Operation = &Pkcs7OperationThunk;
  instance_.table.HashBuffers = &HashBuffersThunk;
  // The thunks return to this object through the stored address, so the table is usable only while
  // the object exists and stays in place.
  instance_.owner = this;
}

// The cast requires the table to sit at the very start of Instance, and self to be a table that a
// CryptoService built.
CryptoService* CryptoService::Owner(const uefi::CryptoService* self) {
  return reinterpret_cast<const Instance*>(self)->owner;
}

Status CryptoService::VerifySignature(const uefi::KeyDescriptor* key,
                                      const uefi::DigestDescriptor* digest,
                                      const uint8_t* signature, uint64_t signature_size,
                                      uint32_t padding) {
  // Counts refused calls too, but not those the thunk rejects for a null self.
  ++verify_calls_;
  if (key == nullptr || digest == nullptr || signature == nullptr || key->Data == 0 ||
      digest->Data == 0) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  // One combination is served: an RSA-2048 modulus, a SHA-256 digest and PKCS#1 v1.5 padding. The
  // fixed sizes also bound the reads of 256 and 32 bytes below.
  if (!(key->Type == uefi::kCertRsa2048Guid) || key->Size != 256 ||
      !(digest->Type == uefi::kHashAlgorithmSha256Guid) || digest->Size != 32 ||
      signature_size != 256 || padding != uefi::CRYPTO_SIGNATURE_PKCS1_V15) {
    return uefi::EFI_UNSUPPORTED;
  }
  const auto* modulus = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(key->Data));
  const auto* hash = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(digest->Data));
  // Reads the modulus as a big-endian number. A first octet of 0x7F gives 2047 bits and fails the
  // next test, so the top bit must be set. A null n passes that test and is reported as
  // EFI_OUT_OF_RESOURCES further down.
  BnPtr n(BN_bin2bn(modulus, 256, nullptr));
  // Leading zero octets would make a shorter, weaker key of the field.
  if (n && BN_num_bits(n.get()) < kMinRsaBits) return uefi::EFI_SECURITY_VIOLATION;
  BnPtr e(BN_new());
  std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>> build(
      OSSL_PARAM_BLD_new());
  if (!n || !e || !build || BN_set_word(e.get(), 65537) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return uefi::EFI_OUT_OF_RESOURCES;
  }
  std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>> params(
      OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtxPtr from(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // If the key cannot be built, the answer is the same as for a bad signature, so the caller never
  // sees success without a completed check.
  if (!params || !from || EVP_PKEY_fromdata_init(from.get()) != 1 ||
      EVP_PKEY_fromdata(from.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  PkeyPtr pkey(raw);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  // EVP_PKEY_verify returns 0 for a mismatch and may return a negative value for an error, so only
  // exactly 1 counts as verified.
  const bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
                  SetRsaPadding(ctx.get(), EVP_sha256()) &&
                  EVP_PKEY_verify(ctx.get(), signature, 256, hash, 32) == 1;
  return ok ? uefi::EFI_SUCCESS : uefi::EFI_SECURITY_VIOLATION;
}

// *data works in both directions. In digest mode it points to the content digest on entry, and the
// operations that yield bytes repoint it to memory owned by the service.
Status CryptoService::Pkcs7Operation(const uint8_t* signed_data, uint64_t signed_size,
                                     const uint8_t* trusted, uint64_t trusted_size, void** data,
                                     uint64_t* data_size, uint8_t operation, uint32_t mode) {
  ++pkcs7_calls_;
  if (signed_data == nullptr || signed_size == 0 || data == nullptr || *data == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  Signer signer;
  // The query verifies nothing and tells a caller which hash to compute before using digest mode.
  // It writes one octet into the caller's own buffer and leaves *data pointing there.
  if (operation == uefi::PKCS7_OP_DIGEST_ALGORITHM) {
    if (mode != uefi::PKCS7_MODE_QUERY) return uefi::EFI_INVALID_PARAMETER;
    if (!FindSigner(signed_data, signed_size, &signer)) return uefi::EFI_SECURITY_VIOLATION;
    *static_cast<uint8_t*>(*data) = signer.algorithm;
    if (data_size != nullptr) *data_size = 1;
    return uefi::EFI_SUCCESS;
  }
  // Refusing unknown codes here is what allows the default label in the switch below to mean the
  // fingerprint operation alone.
  if (operation != uefi::PKCS7_OP_VERIFY && operation != uefi::PKCS7_OP_VERIFY_GET_TRUSTED &&
      operation != uefi::PKCS7_OP_SIGNER_FINGERPRINT &&
      operation != uefi::PKCS7_OP_SIGNER_RSA_KEY) {
    return uefi::EFI_UNSUPPORTED;
  }
  if (mode != uefi::PKCS7_MODE_DIGEST || data_size == nullptr) return uefi::EFI_INVALID_PARAMETER;
  // Every code verifies the signature before anything is handed back.
  if (!FindSigner(signed_data, signed_size, &signer) ||
      !VerifyOverDigest(signer, static_cast<const uint8_t*>(*data), *data_size)) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  std::vector<uint8_t> result;
  switch (operation) {
    case uefi::PKCS7_OP_VERIFY:
      if (!VerifyChain(signer, trusted, trusted_size, nullptr)) return uefi::EFI_SECURITY_VIOLATION;
      // Plain verification leaves *data and *data_size as the caller set them.
      return uefi::EFI_SUCCESS;
    case uefi::PKCS7_OP_VERIFY_GET_TRUSTED:
      if (!VerifyChain(signer, trusted, trusted_size, &result)) return uefi::EFI_SECURITY_VIOLATION;
      break;
    // This case and the fingerprint build no chain and ignore trusted. They report which key
    // signed, and the caller has to decide whether to accept that key.
    case uefi::PKCS7_OP_SIGNER_RSA_KEY:
      if (!RsaModulus(signer.certificate, &result)) return uefi::EFI_SECURITY_VIOLATION;
      break;
    default:  // PKCS7_OP_SIGNER_FINGERPRINT
      if (!KeyFingerprint(signer.certificate, &result)) return uefi::EFI_SECURITY_VIOLATION;
      break;
  }
  // The member keeps the bytes alive after return; the pointer handed out lasts until the next
  // operation that reaches this line. Filling a local first means a failed operation leaves the
  // earlier result intact.
  result_ = std::move(result);
  *data = result_.data();
  *data_size = result_.size();
  return uefi::EFI_SUCCESS;
}

// Hashes the buffers as if they were joined in order, so a count of 0 gives the digest of an empty
// message. No output size is passed: the caller must provide 32, 48 or 64 bytes to suit the
// algorithm.
Status CryptoService::HashBuffers(const uefi::Guid* algorithm, uint64_t count,
                                  const void* const* buffers, const uint64_t* lengths,
                                  uint8_t* output) {
  ++hash_calls_;
  if (algorithm == nullptr || output == nullptr || (count != 0 && (buffers == nullptr || lengths == nullptr))) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  const EVP_MD* md = HashFor(*algorithm);
  if (md == nullptr) return uefi::EFI_UNSUPPORTED;
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return uefi::EFI_OUT_OF_RESOURCES;
  for (uint64_t i = 0; i < count; ++i) {
    // Tested before the pointer, so an empty entry may have a null buffer. Lengths of 3, 0 and 5
    // hash 8 bytes in total.
    if (lengths[i] == 0) continue;
    // Output is written only by the final step, so stopping here leaves it untouched.
    if (buffers[i] == nullptr) return uefi::EFI_INVALID_PARAMETER;
    if (EVP_DigestUpdate(ctx.get(), buffers[i], lengths[i]) != 1) return uefi::EFI_DEVICE_ERROR;
  }
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), output, &size) != 1) return uefi::EFI_DEVICE_ERROR;
  return uefi::EFI_SUCCESS;
}

Status EFIAPI CryptoService::VerifySignatureThunk(const uefi::CryptoService* self,
                                                  const uefi::KeyDescriptor* key,
                                                  const uefi::DigestDescriptor* digest,
                                                  const uint8_t* signature,
                                                  uint64_t signature_size, uint32_t padding) {
  // Must come before Owner(), which reads through self.
  if (self == nullptr) return uefi::EFI_INVALID_PARAMETER;
  return Owner(self)->VerifySignature(key, digest, signature, signature_size, padding);
}

Status EFIAPI CryptoService::Pkcs7OperationThunk(const uefi::CryptoService* self,
                                                 const uint8_t* signed_data, uint64_t signed_size,
                                                 const uint8_t* trusted, uint64_t trusted_size,
                                                 void** data, uint64_t* data_size,
                                                 uint8_t operation, uint32_t mode) {
  if (self == nullptr) return uefi::EFI_INVALID_PARAMETER;
  return Owner(self)->Pkcs7Operation(signed_data, signed_size, trusted, trusted_size, data,
                                     data_size, operation, mode);
}

Status EFIAPI CryptoService::HashBuffersThunk(const uefi::CryptoService* self,
                                              const uefi::Guid* algorithm, uint64_t count,
                                              const void* const* buffers, const uint64_t* lengths,
                                              uint8_t* output) {
  if (self == nullptr) return uefi::EFI_INVALID_PARAMETER;
  return Owner(self)->HashBuffers(algorithm, count, buffers, lengths, output);
}

Status InstallCryptoService(uefi::SmmSystemTable2* smst, CryptoService* service,
                            uefi::Handle* handle) {
  if (smst == nullptr || service == nullptr || smst->SmmInstallProtocolInterface == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  // A null handle asks the protocol installer to create one. When the caller passes no handle, the
  // new one is dropped on return and the protocol is found by its GUID.
  uefi::Handle local = nullptr;
  uefi::Handle* target = handle != nullptr ? handle : &local;
  // The service's own table is registered, so the service must outlive its use by any consumer.
  return smst->SmmInstallProtocolInterface(target, &uefi::kCryptoServiceGuid,
                                           uefi::EFI_NATIVE_INTERFACE, service->Table());
}

}  // namespace platform
