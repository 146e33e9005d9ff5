// The platform's crypto service (an SMM protocol): RSA signature checks,
// PKCS#7 operations on detached signatures and hashing. Only its first three
// members are part of the contract; a provider may keep private state after
// them.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace uefi {

inline constexpr Guid kCryptoServiceGuid = {
    0x91ABC830, 0x16FC, 0x4D9E, {0xA1, 0x89, 0x5F, 0xC8, 0xBB, 0x41, 0x14, 0x02}};

// UEFI hash algorithm identifiers.
inline constexpr Guid kHashAlgorithmSha256Guid = {
    0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr Guid kHashAlgorithmSha384Guid = {
    0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr Guid kHashAlgorithmSha512Guid = {
    0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// EFI_CERT_RSA2048_GUID: the key type of a KeyDescriptor.
inline constexpr Guid kCertRsa2048Guid = {
    0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};

// What VerifySignature reads: a key (type EFI_CERT_RSA2048_GUID, size 256,
// the big-endian modulus) or a digest (type a hash algorithm GUID, size 32).
struct CryptoDescriptor {
  Guid Type;
  uint32_t Size;
  uint32_t Reserved;  // zero
  uint64_t Data;      // address of the key or digest bytes
};
static_assert(sizeof(CryptoDescriptor) == 32);
static_assert(offsetof(CryptoDescriptor, Size) == 16);
static_assert(offsetof(CryptoDescriptor, Reserved) == 20);
static_assert(offsetof(CryptoDescriptor, Data) == 24);

using KeyDescriptor = CryptoDescriptor;
using DigestDescriptor = CryptoDescriptor;

// Pkcs7Operation codes and modes.
constexpr uint8_t PKCS7_OP_VERIFY = 1;            // verify under a trusted certificate
constexpr uint8_t PKCS7_OP_DIGEST_ALGORITHM = 6;  // report the signer's digest algorithm
constexpr uint8_t PKCS7_OP_VERIFY_GET_TRUSTED = 8;  // verify, hand back the trust anchor
constexpr uint8_t PKCS7_OP_SIGNER_FINGERPRINT = 9;  // verify, hand back a signer fingerprint
constexpr uint8_t PKCS7_OP_SIGNER_RSA_KEY = 11;     // verify, hand back the signer's modulus
constexpr uint32_t PKCS7_MODE_QUERY = 1;
constexpr uint32_t PKCS7_MODE_DIGEST = 2;  // the in/out pair holds the signed-data digest

// Digest algorithm numbers reported by PKCS7_OP_DIGEST_ALGORITHM.
constexpr uint8_t PKCS7_DIGEST_SHA256 = 1;
constexpr uint8_t PKCS7_DIGEST_SHA384 = 2;
constexpr uint8_t PKCS7_DIGEST_SHA512 = 3;

// VerifySignature's last argument: PKCS#1 v1.5 padding.
constexpr uint32_t CRYPTO_SIGNATURE_PKCS1_V15 = 1;

struct CryptoService;

// Non-negative: the RSA signature over the digest is valid for the key.
using CryptoVerifySignatureFn = Status(EFIAPI*)(const CryptoService* self,
                                                const KeyDescriptor* key,
                                                const DigestDescriptor* digest,
                                                const uint8_t* signature, uint64_t signature_size,
                                                uint32_t padding);

// Operates on a DER PKCS#7 detached signature. `data`/`data_size` are an
// in/out pair: on entry the signed-data digest (or, for the query code, a
// one-byte cell); after a success of a code that hands something back they
// designate bytes owned by the service, valid until its next call.
using CryptoPkcs7OperationFn = Status(EFIAPI*)(const CryptoService* self,
                                               const uint8_t* signed_data, uint64_t signed_size,
                                               const uint8_t* trusted, uint64_t trusted_size,
                                               void** data, uint64_t* data_size,
                                               uint8_t operation, uint32_t mode);

// Digest of the concatenated buffers into `output` (32, 48 or 64 bytes).
using CryptoHashBuffersFn = Status(EFIAPI*)(const CryptoService* self, const Guid* algorithm,
                                            uint64_t count, const void* const* buffers,
                                            const uint64_t* lengths, uint8_t* output);

struct CryptoService {
  CryptoVerifySignatureFn VerifySignature;
  CryptoPkcs7OperationFn Pkcs7Operation;
  CryptoHashBuffersFn HashBuffers;
};
static_assert(sizeof(CryptoService) == 24);
static_assert(offsetof(CryptoService, Pkcs7Operation) == 8);
static_assert(offsetof(CryptoService, HashBuffers) == 16);

}  // namespace uefi
