// Authenticated variable writes: the time-based (PKCS#7) and count-based
// (RSA-2048/SHA-256) descriptors, which key may sign which variable,
// signature-list payloads of the key databases, and duplicate removal for
// appends. Signatures are checked by the platform's CryptoService protocol;
// stored variables are read through the store chain, never copied.
#pragma once

#include "nvram/security/auth_format.h"
#include "nvram/store/record.h"
#include "uefi/crypto_service.h"
#include "uefi/status.h"

namespace nvram {

using uefi::Char16;
using uefi::Status;

// Which key signs a time-based variable.
enum KeyClass : uint32_t {
  KEY_CLASS_PK = 0,
  KEY_CLASS_KEK = 1,
  KEY_CLASS_IMAGE_DB = 2,
  KEY_CLASS_RECOVERY = 3,
  KEY_CLASS_PRIVATE = 4,
};

// Driver-wide state: the located service and the two digest buffers, used
// only within one call.
struct AuthState {
  const uefi::CryptoService* Crypto;  // null until located
  uint8_t Digest[64];                 // digest of the signed data (up to SHA-512)
  uint64_t DigestSize;                // 32, 48 or 64
  uint8_t KeyHash[32];                // SHA-256 of a count-based public key
};
extern AuthState gAuth;

// Forgets the service and clears the buffers (tests call it between boots).
void ResetAuth();

// Looks the CryptoService up through the SMST. EFI_SUCCESS when located;
// otherwise the SmmLocateProtocol status (EFI_NOT_FOUND while the platform
// has not installed it) and the service stays absent.
[[nodiscard]] Status LocateCryptoService();
// Protocol notification for the CryptoService GUID: locates it. Always
// EFI_SUCCESS (a failed locate leaves writes answering EFI_UNSUPPORTED).
[[nodiscard]] Status EFIAPI OnCryptoServiceInstalled(const uefi::Guid* protocol, void* interface,
                                       uefi::Handle handle);
// Locates the service now, or registers OnCryptoServiceInstalled for when it
// is installed. EFI_SUCCESS when either happened; else the registration's
// status.
[[nodiscard]] Status ArmCryptoServiceLocate();

// Runs on every write that reaches the store update. On EFI_SUCCESS *data /
// *dataSize describe the payload after the descriptor (possibly shortened
// in place by duplicate removal) and authInfo holds the AuthStamp and
// AuthKeyDigest to store. EFI_ALREADY_STARTED: an append that adds nothing
// and does not advance the time (the caller reports success, writes nothing).
// EFI_UNSUPPORTED: count-based write asked for, service absent, or an
// unknown digest algorithm. EFI_SECURITY_VIOLATION: missing or bad
// descriptor, stale timestamp, failed signature, changed private signer,
// missing key variable, oversized payload. EFI_INVALID_PARAMETER: key
// variable without NON_VOLATILE, PK with more than one list, append to PK,
// bad signature list, certificate the walker refuses, count-based delete of
// a key variable.
[[nodiscard]] Status ProcessAuthenticatedWrite(const Char16* name, const Guid* vendorGuid,
                                 const uint32_t* attributes, uint8_t** data, uint64_t* dataSize,
                                 const uint8_t* storedData, uint64_t storedDataSize,
                                 AuthInfo* authInfo);

KeyClass ClassifyKey(const Char16* name, const Guid* vendorGuid);
bool IsPkVariable(const Char16* name, const Guid* vendorGuid);
bool IsKekVariable(const Char16* name, const Guid* vendorGuid);
bool IsRecoveryVariable(const Char16* name, const Guid* vendorGuid);

// Digest of name, GUID, flags, timestamp and payload with the signer's
// algorithm, into gAuth.Digest / DigestSize. EFI_UNSUPPORTED for an
// algorithm other than SHA-256/384/512; the service's error otherwise.
[[nodiscard]] Status ComputeSignedDataDigest(const Char16* name, const Guid* vendorGuid, uint32_t flags,
                               const uint8_t* timeStamp, const uint8_t* payload,
                               uint64_t payloadSize, const uint8_t* certData, uint64_t certSize);

// The signature (over gAuth.Digest) was made by the enrolled PK.
// EFI_SECURITY_VIOLATION when PK is missing or unusable or the signer is
// another; the service's error when it refuses.
[[nodiscard]] Status VerifyWithPk(const uint8_t* certData, uint64_t certSize);
// The signature verifies under one certificate of the named database.
// EFI_SECURITY_VIOLATION when none does or the database is missing.
[[nodiscard]] Status VerifyWithKeyDatabase(const Char16* dbName, const Guid* dbGuid, const uint8_t* certData,
                             uint64_t certSize);

// Validates a signature-list payload as a key-database write does.
// EFI_SECURITY_VIOLATION: null, above 0x30000 bytes, or the first list is
// longer than the payload. EFI_INVALID_PARAMETER: a list of an unknown
// type, size out of 45..0x30000, header size not 0, signature size below 16
// or not dividing the list, or an X.509 list whose first certificate the
// walker refuses. A short tail after at least one list ends the walk with
// EFI_SUCCESS. *listCount (optional) gets the lists counted.
[[nodiscard]] Status ValidateSignatureLists(const uint8_t* payload, uint64_t length, uint64_t* listCount);

// Removes from the payload, in place, every signature already present in
// the stored lists. EFI_ALREADY_STARTED when nothing of the payload is left,
// else EFI_SUCCESS.
[[nodiscard]] Status RemoveDuplicateSignatures(uint8_t* payload, uint64_t* payloadSize,
                                 const uint8_t* storedData, uint64_t storedSize);

// Seconds since 1970-01-01 00:00:00 (TimeZone, Daylight and Nanosecond do
// not enter). EFI_INVALID_PARAMETER for a field out of range.
[[nodiscard]] Status EfiTimeToSeconds(const uint8_t* timeStamp, uint64_t* seconds);

// Looks a variable up through the store chain: its attributes, and a
// pointer to its current data inside the store. EFI_INVALID_PARAMETER when
// dataPointer or dataSize is null; EFI_NOT_FOUND when absent; EFI_ABORTED
// when the record is there but its data cannot be located (attributes are
// still filled).
[[nodiscard]] Status FindVariableData(const Char16* name, const Guid* vendorGuid, uint32_t* attributes,
                        const uint8_t** dataPointer, uint64_t* dataSize);

// "PK" exists with an authentication attribute.
bool PkEnrolled();

// Key variables may change without signatures. The condition reads the
// platform's Secure Boot configuration, which lives above this layer: the
// Secure Boot start-up hands the test in. Until then (or after a null
// source) always false.
bool SecureBootCustomMode();
using SecureBootCustomModeSource = bool (*)();
void SetSecureBootCustomModeSource(SecureBootCustomModeSource source);

// GUID bytes at any alignment against a GUID.
using uefi::GuidBytesEqual;

// One stored or payload signature list, as the walkers see it.
struct SignatureListView {
  const uint8_t* List;
  const uint8_t* Type;       // 16 GUID bytes at any alignment: compare with GuidBytesEqual
  uint32_t ListSize;
  uint32_t HeaderSize;
  uint32_t SignatureSize;
  uint64_t SignatureCount;   // 0 when SignatureSize cannot hold an owner
  const uint8_t* FirstSignature;
};

// Reads the list at [p, p + remaining). False when it cannot hold its own
// header, SignatureHeaderSize and size field: a walk over stored lists
// stops there (a SignatureListSize of 0 or a short tail).
bool ReadSignatureList(const uint8_t* p, uint64_t remaining, SignatureListView* view);

}  // namespace nvram
