// The platform's crypto service, backed by OpenSSL 3. The drivers see only
// the protocol table of uefi/crypto_service.h; this object owns the table and
// the bytes handed back through it.
//
// What the PKCS#7 codes hand back (stable: the code-9 fingerprint is stored
// on flash with private authenticated variables):
//   code 6  (mode 1): the digest algorithm of the only signer, 1 SHA-256,
//           2 SHA-384, 3 SHA-512, or 0 for any other digest (which no other
//           code verifies), written into the caller's one-byte cell.
//           Nothing is verified (there is no digest to verify against) and
//           nothing but the algorithm number is handed back.
//   code 1  (mode 2): nothing; success means the signature over the digest
//           verifies with the signer's certificate and that certificate
//           chains to the trusted certificate.
//   code 8  (mode 2): as code 1, then the trusted certificate's bytes exactly
//           as given (trusted, trusted_size): the anchor the chain ended in.
//   code 11 (mode 2): the signature verifies with the signer's certificate,
//           whose key must be RSA-2048 with exponent 65537; hands back its
//           modulus, 256 bytes big-endian (the data of an EFI_CERT_RSA2048
//           signature, whose exponent is implied).
//   code 9  (mode 2): the signature verifies with the signer's certificate;
//           hands back SHA-256 of that certificate's DER SubjectPublicKeyInfo
//           (32 bytes): the same key keeps the same fingerprint across
//           certificate renewals, another key never has it.
// A signer key with exponent 1 or an even exponent, or an RSA key below 2048
// bits, verifies nothing, for every code and for VerifySignature (whose
// 256-byte modulus must have its top bit set). The chain of codes 1 and 8 is
// checked at OpenSSL security level 2: every certificate's key at least RSA
// 2048 (112-bit strength), and no certificate signed with MD5 or SHA-1.
// Every code accepts a bare SignedData or a ContentInfo around one, exactly
// one signer, with or without signed attributes. A failure leaves the in/out
// pair untouched and answers EFI_SECURITY_VIOLATION (bad signature, chain or
// structure), EFI_INVALID_PARAMETER (missing arguments, wrong mode) or
// EFI_UNSUPPORTED (unknown code).
#pragma once

#include <openssl/pkcs7.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "uefi/crypto_service.h"
#include "uefi/tables.h"

namespace platform {

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
// The PKCS#7 bytes as every code reads them: a bare SignedData (what
// efitools writes) or a ContentInfo around one. Null when neither parses.
Pkcs7Ptr ParsePkcs7(const uint8_t* data, uint64_t size);

class CryptoService {
 public:
  CryptoService();
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  // The protocol table to install or hand to the driver.
  uefi::CryptoService* Table() { return &instance_.table; }

  // Calls made through the table, per member.
  uint64_t verify_calls() const { return verify_calls_; }
  uint64_t pkcs7_calls() const { return pkcs7_calls_; }
  uint64_t hash_calls() const { return hash_calls_; }

  // The same operations for host callers (tools, tests).
  uefi::Status VerifySignature(const uefi::KeyDescriptor* key, const uefi::DigestDescriptor* digest,
                               const uint8_t* signature, uint64_t signature_size, uint32_t padding);
  uefi::Status Pkcs7Operation(const uint8_t* signed_data, uint64_t signed_size,
                              const uint8_t* trusted, uint64_t trusted_size, void** data,
                              uint64_t* data_size, uint8_t operation, uint32_t mode);
  uefi::Status HashBuffers(const uefi::Guid* algorithm, uint64_t count, const void* const* buffers,
                           const uint64_t* lengths, uint8_t* output);

 private:
  // The table first, so a table pointer leads back to its owner.
  struct Instance {
    uefi::CryptoService table;
    CryptoService* owner;
  };
  static_assert(std::is_standard_layout_v<Instance>);

  static uefi::Status EFIAPI VerifySignatureThunk(const uefi::CryptoService* self,
                                                  const uefi::KeyDescriptor* key,
                                                  const uefi::DigestDescriptor* digest,
                                                  const uint8_t* signature,
                                                  uint64_t signature_size, uint32_t padding);
  static uefi::Status EFIAPI Pkcs7OperationThunk(const uefi::CryptoService* self,
                                                 const uint8_t* signed_data, uint64_t signed_size,
                                                 const uint8_t* trusted, uint64_t trusted_size,
                                                 void** data, uint64_t* data_size,
                                                 uint8_t operation, uint32_t mode);
  static uefi::Status EFIAPI HashBuffersThunk(const uefi::CryptoService* self,
                                              const uefi::Guid* algorithm, uint64_t count,
                                              const void* const* buffers, const uint64_t* lengths,
                                              uint8_t* output);
  static CryptoService* Owner(const uefi::CryptoService* self);

  Instance instance_;
  std::vector<uint8_t> result_;  // bytes handed back by the last PKCS#7 call
  uint64_t verify_calls_ = 0;
  uint64_t pkcs7_calls_ = 0;
  uint64_t hash_calls_ = 0;
};

// Installs the service's table as an SMM protocol under kCryptoServiceGuid
// through the SMST's SmmInstallProtocolInterface (on *handle, or a new handle
// when null or *handle is null). Returns that call's status.
uefi::Status InstallCryptoService(uefi::SmmSystemTable2* smst, CryptoService* service,
                                  uefi::Handle* handle = nullptr);

}  // namespace platform
