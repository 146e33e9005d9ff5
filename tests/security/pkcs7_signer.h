// Signs bytes at test time with one of the committed vector keys, for the
// digest algorithms the committed (SHA-256) vectors do not cover. Both forms
// a signer may send: a bare SignedData without signed attributes (what
// efitools writes) and a ContentInfo whose signer has signed attributes.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>

#include "tests/vectors/vectors.h"

namespace pkcs7_signer {

using vectors::Bytes;

// Detached PKCS#7 signature of `content` by keys/<key>.key with `md`; empty
// when OpenSSL refuses.
inline Bytes Sign(const std::string& key, const EVP_MD* md, const Bytes& content,
                  bool signedAttributes) {
  Bytes out;
  BIO* keyBio = BIO_new_file(vectors::Path("keys/" + key + ".key").c_str(), "r");
  BIO* certBio = BIO_new_file(vectors::Path("keys/" + key + ".crt").c_str(), "r");
  EVP_PKEY* pkey = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
  X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL |
                    (signedAttributes ? 0 : PKCS7_NOATTR | PKCS7_NOSMIMECAP);
  PKCS7* p7 = (pkey && cert && data) ? PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags)
                                     : nullptr;
  // The signer's certificate goes in with it (no PKCS7_NOCERTS).
  if (p7 != nullptr && PKCS7_sign_add_signer(p7, cert, pkey, md, flags) != nullptr &&
      PKCS7_final(p7, data, flags) == 1) {
    unsigned char* der = nullptr;
    const int n = signedAttributes ? i2d_PKCS7(p7, &der) : i2d_PKCS7_SIGNED(p7->d.sign, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  PKCS7_free(p7);
  BIO_free(data);
  X509_free(cert);
  EVP_PKEY_free(pkey);
  BIO_free(certBio);
  BIO_free(keyBio);
  return out;
}

// A time-based descriptor around `signature`, then the payload.
inline Bytes Descriptor(const Bytes& timestamp, const Bytes& signature, const Bytes& payload) {
  Bytes b = timestamp;
  const uint32_t dwLength = static_cast<uint32_t>(24 + signature.size());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(dwLength >> (8 * i)));
  b.insert(b.end(), {0x00, 0x02, 0xF1, 0x0E});  // wRevision 0x0200, WIN_CERT_TYPE_EFI_GUID
  static const uint8_t kPkcs7Guid[16] = {0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                         0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7};
  b.insert(b.end(), kPkcs7Guid, kPkcs7Guid + 16);
  b.insert(b.end(), signature.begin(), signature.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace pkcs7_signer
