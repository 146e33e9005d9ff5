// Byte layouts of authenticated-write payloads: the time-based and
// count-based authentication descriptors and EFI_SIGNATURE_LIST. Payloads are
// caller bytes at any alignment, so they are read through the little-endian
// readers of the store layer at these offsets, never through a cast.
#pragma once

#include "uefi/base.h"
#include "uefi/crypto_service.h"
#include "uefi/guid.h"
#include "uefi/tables.h"

namespace nvram {

using uefi::Guid;

// EFI_TIME (16 bytes) at the start of a time-based descriptor.
using EfiTime = uefi::Time;

// EFI_VARIABLE_AUTHENTICATION_2: EFI_TIME, then WIN_CERTIFICATE_UEFI_GUID
// (dwLength, wRevision, wCertificateType, CertType), then the PKCS#7 bytes.
constexpr uint32_t kAuth2TimeStampOffset = 0;
constexpr uint32_t kAuth2LengthOffset = 16;
constexpr uint32_t kAuth2CertTypeFieldOffset = 22;
constexpr uint32_t kAuth2CertTypeGuidOffset = 24;
constexpr uint32_t kAuth2CertDataOffset = 40;
constexpr uint32_t kAuth2MinSize = 40;
constexpr uint32_t kWinCertificateUefiGuidHeader = 24;  // dwLength .. CertType

// EFI_VARIABLE_AUTHENTICATION (count-based), 560 bytes.
constexpr uint32_t kAuth1CountOffset = 0;
constexpr uint32_t kAuth1CertTypeFieldOffset = 14;
constexpr uint32_t kAuth1CertTypeGuidOffset = 16;
constexpr uint32_t kAuth1PublicKeyOffset = 48;
constexpr uint32_t kAuth1SignatureOffset = 304;
constexpr uint32_t kAuth1Size = 560;
constexpr uint32_t kRsa2048Bytes = 256;

constexpr uint16_t WIN_CERT_TYPE_EFI_GUID = 0x0EF1;

// EFI_SIGNATURE_LIST header; SignatureHeaderSize bytes of header and the
// signatures follow. Each signature is a 16-byte owner GUID, then data.
constexpr uint32_t kSigListTypeOffset = 0;
constexpr uint32_t kSigListSizeOffset = 16;
constexpr uint32_t kSigListHeaderSizeOffset = 20;
constexpr uint32_t kSigListSignatureSizeOffset = 24;
constexpr uint32_t kSigListHeaderBytes = 28;
constexpr uint32_t kSignatureOwnerBytes = 16;
// A payload list must be at least this long (header plus one 17-byte entry).
constexpr uint32_t kMinPayloadListSize = 45;
constexpr uint64_t kMaxSignaturePayload = 0x30000;

// EFI_IMAGE_SECURITY_DATABASE_GUID: db, dbx, dbt, dbr, ...
inline constexpr Guid kImageSecurityDatabaseGuid = {
    0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

// Certificate types of the two descriptors.
inline constexpr Guid kCertTypePkcs7Guid = {
    0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
inline constexpr Guid kCertTypeRsa2048Sha256Guid = {
    0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

// Signature types a signature-list payload may carry, in search order.
inline constexpr Guid kCertX509Sha256Guid = {
    0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr Guid kCertX509Sha384Guid = {
    0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr Guid kCertX509Sha512Guid = {
    0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};
inline constexpr Guid kCertSha256Guid = {
    0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr Guid kCertX509Guid = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
// EFI_CERT_RSA2048_GUID is uefi::kCertRsa2048Guid (also a crypto key type).
inline constexpr Guid kCertRsa2048Sha256Guid = {
    0xE2B36190, 0x879B, 0x4A3D, {0xAD, 0x8D, 0xF2, 0xE7, 0xBB, 0xA3, 0x27, 0x84}};
inline constexpr Guid kCertRsa2048Sha1Guid = {
    0x67F8444F, 0x8743, 0x48F1, {0xA3, 0x28, 0x1E, 0xAA, 0xB8, 0x73, 0x60, 0x80}};
inline constexpr Guid kCertExternalManagementGuid = {
    0x452E8CED, 0xDFFF, 0x4B8C, {0xAE, 0x01, 0x51, 0x18, 0x86, 0x2E, 0x68, 0x2C}};

inline constexpr const Guid* kAcceptedSignatureTypes[] = {
    &kCertX509Sha256Guid,   &kCertX509Sha384Guid,      &kCertX509Sha512Guid,
    &kCertSha256Guid,       &kCertX509Guid,            &uefi::kCertRsa2048Guid,
    &kCertRsa2048Sha256Guid, &kCertRsa2048Sha1Guid,    &kCertExternalManagementGuid,
};

}  // namespace nvram
