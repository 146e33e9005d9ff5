// The authenticated-write step of the store update: descriptor checks,
// timestamp and monotonic-count rules, the choice of signing key, the
// signature checks through the CryptoService, and the payload checks of the
// key databases.
#include "nvram/security/auth.h"
#include "nvram/security/auth_steps.h"

#include "uefi/attributes.h"
#include "uefi/protocols.h"

namespace nvram {

namespace {

// Decides whether a write to an authenticated variable may go ahead and strips the descriptor from
// its data. ProcessAuthenticatedWrite asks RouteAuthenticatedWrite for the path: time-based writes
// pass descriptor, timestamp, signer and payload checks, while a count-based variable can just be
// deleted. ComputeSignedDataDigest leaves its hash in gAuth.Digest and gAuth.DigestSize, which
// RunPkcs7 hands to the crypto service, so it has to run before VerifyWithPk,
// VerifyWithKeyDatabase or BindPrivateSigner. The steps update the caller's authInfo as they go;
// after an error it may already hold a new timestamp or count and then no longer describes the
// stored variable.
constexpr uint32_t kTimeBased = uefi::EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kCountBased = uefi::EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kAuthBits = kTimeBased | kCountBased;

constexpr Char16 kKekName[] = u"KEK";
constexpr Char16 kDbrName[] = u"dbr";

// Length without the terminating null, which is not part of the signed data: u"PK" gives 4 bytes.
uint64_t NameBytes(const Char16* name) {
  uint64_t chars = 0;
  while (name[chars] != 0) ++chars;
  return chars * sizeof(Char16);
}

// Runs a mode-2 PKCS#7 code with the signed-data digest as the in/out pair.
Status RunPkcs7(const uint8_t* certData, uint64_t certSize, const uint8_t* trusted,
                uint64_t trustedSize, uint8_t code, const uint8_t** out, uint64_t* outSize) {
  // The service may replace pointer and size with its result, so it gets local copies.
  // gAuth.DigestSize stays as computed, and the next certificate can be tried without hashing
  // again.
  void* pair = gAuth.Digest;
  uint64_t pairSize = gAuth.DigestSize;
  const Status status = gAuth.Crypto->Pkcs7Operation(gAuth.Crypto, certData, certSize, trusted,
                                                     trustedSize, &pair, &pairSize, code,
                                                     uefi::PKCS7_MODE_DIGEST);
  if (out != nullptr) *out = static_cast<const uint8_t*>(pair);
  if (outSize != nullptr) *outSize = pairSize;
  return status;
}

// A private variable keeps the key that created it: the signer's
// fingerprint must equal the stored one, and is what gets stored.
Status BindPrivateSigner(const TimeDescriptor& d, bool stored, AuthInfo* authInfo) {
  const uint8_t* fingerprint = nullptr;
  uint64_t fingerprintSize = 0;
  const Status status = RunPkcs7(d.CertData, d.CertSize, nullptr, 0,
                                 uefi::PKCS7_OP_SIGNER_FINGERPRINT, &fingerprint, &fingerprintSize);
  if (uefi::IsError(status)) return status;
  // The size is checked before the comparison, so a result of another length is not compared as a
  // digest. With nothing stored yet the signer is accepted and becomes the owner.
  if (fingerprint == nullptr || fingerprintSize != kAuthDigestSize ||
      (stored && uefi::CompareMem(fingerprint, authInfo->AuthKeyDigest, kAuthDigestSize) != 0)) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  uefi::CopyMem(authInfo->AuthKeyDigest, fingerprint, kAuthDigestSize);
  return uefi::EFI_SUCCESS;
}

// The time-based steps in their order: the descriptor, the timestamp, the
// choice of key, the signer, the payload.
Status ProcessTimeBasedWrite(const Char16* name, const Guid* vendorGuid, uint32_t flags,
                             uint8_t** data, uint64_t* dataSize, const uint8_t* storedData,
                             uint64_t storedDataSize, AuthInfo* authInfo) {
  const bool append = (flags & uefi::EFI_VARIABLE_APPEND_WRITE) != 0;
  const bool stored = storedData != nullptr;
  TimeDescriptor d;
  Status status = ReadTimeDescriptor(*data, *dataSize, &d);
  if (status != uefi::EFI_SUCCESS) return status;

  // Asked once and kept, so that the delete shortcut and the signer check act on the same answer.
  const bool custom = SecureBootCustomMode();
  const bool quietDelete = IsQuietDelete(custom, stored, *dataSize, d);
  // ApplyTimestampRules overwrites AuthStamp, so the old value is saved for the comparison in the
  // last step; a new variable counts from 0.
  const uint64_t oldTime = stored ? authInfo->AuthStamp : 0;
  if (!quietDelete) {
    status = ApplyTimestampRules(d.TimeStamp, append, stored, authInfo);
    if (status != uefi::EFI_SUCCESS) return status;
  }

  const KeyClass keyClass = ClassifyKey(name, vendorGuid);
  bool verify = false;
  status = DecideSignerCheck(keyClass, flags, custom, quietDelete, &verify);
  if (status != uefi::EFI_SUCCESS) return status;

  // ReadTimeDescriptor has made sure that the descriptor fits into the data, so the subtraction
  // below cannot wrap.
  uint8_t* payload = *data + d.DescriptorSize;
  uint64_t payloadSize = *dataSize - d.DescriptorSize;
  if (verify) {
    status = VerifyTimeBasedSigner(name, vendorGuid, flags, keyClass, d, payload, payloadSize,
                                   stored, authInfo, nullptr);
    if (status != uefi::EFI_SUCCESS) return status;
  }

  *data = payload;
  *dataSize = payloadSize;
  return CheckTimeBasedPayload(keyClass, append, *data, dataSize, storedData, storedDataSize,
                               oldTime != authInfo->AuthStamp);
}

Status VerifyCountBasedSignature(const uint8_t* descriptor, const uint8_t* payload,
                                 uint64_t payloadSize) {
  uint8_t digest[32];
  // The payload is hashed before the 8 count bytes; in the other order the digest would differ and
  // a correct signature would fail.
  const void* buffers[2] = {payload, descriptor + kAuth1CountOffset};
  const uint64_t lengths[2] = {payloadSize, 8};
  if (uefi::IsError(gAuth.Crypto->HashBuffers(gAuth.Crypto, &uefi::kHashAlgorithmSha256Guid, 2,
                                              buffers, lengths, digest))) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  uefi::KeyDescriptor key{};
  key.Type = uefi::kCertRsa2048Guid;
  key.Size = kRsa2048Bytes;
  // The public key comes from the descriptor itself, so a good signature shows just that the
  // holder of this key signed. ProcessCountBasedDelete then ties the key to the variable through
  // its hash.
  key.Data = reinterpret_cast<uint64_t>(descriptor + kAuth1PublicKeyOffset);
  uefi::DigestDescriptor hash{};
  hash.Type = uefi::kHashAlgorithmSha256Guid;
  hash.Size = sizeof(digest);
  hash.Data = reinterpret_cast<uint64_t>(digest);
  const Status status =
      gAuth.Crypto->VerifySignature(gAuth.Crypto, &key, &hash, descriptor + kAuth1SignatureOffset,
                                    kRsa2048Bytes, uefi::CRYPTO_SIGNATURE_PKCS1_V15);
  return uefi::IsError(status) ? uefi::EFI_SECURITY_VIOLATION : uefi::EFI_SUCCESS;
}

// Reached only when the stored variable is count-based and the request is a
// deletion (Attributes 0).
Status ProcessCountBasedDelete(const Char16* name, const Guid* vendorGuid, uint8_t** data,
                               uint64_t* dataSize, AuthInfo* authInfo) {
  const uint8_t* bytes = *data;
  const uint64_t size = *dataSize;
  if (size < kAuth2MinSize || ReadLe16(bytes + kAuth1CertTypeFieldOffset) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidBytesEqual(bytes + kAuth1CertTypeGuidOffset, &kCertTypeRsa2048Sha256Guid) ||
      size < kAuth1Size) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  if (ClassifyKey(name, vendorGuid) != KEY_CLASS_PRIVATE) return uefi::EFI_INVALID_PARAMETER;
  const uint64_t count = ReadLe64(bytes + kAuth1CountOffset);
  // The count must rise strictly: with 5 stored, 5 is refused and 6 passes, so an old request
  // cannot be used again.
  if (!(authInfo->AuthStamp < count)) return uefi::EFI_SECURITY_VIOLATION;
  authInfo->AuthStamp = count;
  if (VerifyCountBasedSignature(bytes, bytes + kAuth1Size, size - kAuth1Size) !=
      uefi::EFI_SUCCESS) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  const void* buffers[1] = {bytes + kAuth1PublicKeyOffset};
  const uint64_t lengths[1] = {kRsa2048Bytes};
  if (uefi::IsError(gAuth.Crypto->HashBuffers(gAuth.Crypto, &uefi::kHashAlgorithmSha256Guid, 1,
                                              buffers, lengths, gAuth.KeyHash)) ||
      uefi::CompareMem(gAuth.KeyHash, authInfo->AuthKeyDigest, kAuthDigestSize) != 0) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  uefi::CopyMem(authInfo->AuthKeyDigest, gAuth.KeyHash, kAuthDigestSize);
  *data += kAuth1Size;
  *dataSize -= kAuth1Size;
  return uefi::EFI_SUCCESS;
}

}  // namespace

// The steps (auth_steps.h), in the order ProcessTimeBasedWrite runs them.

Status RouteAuthenticatedWrite(uint32_t attributes, const AuthInfo* authInfo, const uint8_t* data,
                               uint64_t dataSize, AuthRoute* route, uint32_t* flags) {
  *route = AUTH_ROUTE_NONE;
  *flags = attributes;
  // Refusing this attribute leaves deletion as the one way to reach a count-based variable. With
  // kCountBased stored and attributes 0, the tests below pass, flags becomes kCountBased and the
  // route is AUTH_ROUTE_COUNT_BASED. Nonzero attributes without the bit end in
  // EFI_SECURITY_VIOLATION.
  if (attributes & kCountBased) return uefi::EFI_UNSUPPORTED;
  const uint32_t newAuth = attributes & kAuthBits;
  const uint32_t oldAuth = authInfo->Attributes & kAuthBits;
  if (newAuth == 0 && oldAuth == 0) return uefi::EFI_SUCCESS;
  // An authenticated variable is rewritten only with its attribute (a
  // deletion, Attributes 0, still has to carry a descriptor).
  if (oldAuth != 0 && attributes != 0 && (oldAuth & attributes) == 0) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  if (dataSize == 0 || data == nullptr) return uefi::EFI_SECURITY_VIOLATION;
  // RunPkcs7 and the count-based steps use the service without a test of their own, so its absence
  // has to be caught here. The stored attribute is then merged into flags: a deletion with
  // attributes 0 of a time-based variable is routed, and later hashed, with kTimeBased.
  if (gAuth.Crypto == nullptr) return uefi::EFI_UNSUPPORTED;
  *flags = attributes | oldAuth;
  *route = (*flags & kTimeBased) ? AUTH_ROUTE_TIME_BASED : AUTH_ROUTE_COUNT_BASED;
  return uefi::EFI_SUCCESS;
}

Status ReadTimeDescriptor(const uint8_t* bytes, uint64_t size, TimeDescriptor* d) {
  // Tested before a field is read and before 16 is subtracted from size, which would wrap for a
  // smaller buffer.
  if (size < kAuth2MinSize) return uefi::EFI_SECURITY_VIOLATION;
  const uint32_t dwLength = ReadLe32(bytes + kAuth2LengthOffset);
  // dwLength counts the certificate header and the PKCS#7 data, but not the 16-byte timestamp
  // before them. With size 1000 and dwLength 900 the limit is 984, DescriptorSize becomes 916 and
  // 84 bytes of payload remain.
  if (dwLength > size - 16 || dwLength < kWinCertificateUefiGuidHeader ||
      ReadLe16(bytes + kAuth2CertTypeFieldOffset) != WIN_CERT_TYPE_EFI_GUID ||
      !GuidBytesEqual(bytes + kAuth2CertTypeGuidOffset, &kCertTypePkcs7Guid)) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  d->TimeStamp = bytes + kAuth2TimeStampOffset;
  d->CertData = bytes + kAuth2CertDataOffset;
  d->CertSize = dwLength - kWinCertificateUefiGuidHeader;
  d->DescriptorSize = 16ull + dwLength;
  return uefi::EFI_SUCCESS;
}

bool IsQuietDelete(bool custom, bool stored, uint64_t dataSize, const TimeDescriptor& d) {
  // Equal sizes mean that no payload follows the descriptor. One byte more makes the request a
  // write, which has to pass the timestamp rules even in custom mode.
  return custom && stored && dataSize == d.DescriptorSize;
}

Status DecideSignerCheck(KeyClass keyClass, uint32_t flags, bool custom, bool quietDelete, bool* verify) {
  // Custom mode alone does not free a private variable from its signer: a write with a payload is
  // still verified, and just the quiet delete skips the check.
  if (keyClass == KEY_CLASS_PRIVATE) {
    *verify = !quietDelete;
    return uefi::EFI_SUCCESS;
  }
  // Attributes 0 fail here too, because flags then holds kTimeBased alone; a key variable is
  // deleted by sending its attributes with an empty payload. Past this test no signature is asked
  // for while no PK is enrolled, which lets the first keys in.
  if (!(flags & uefi::EFI_VARIABLE_NON_VOLATILE)) return uefi::EFI_INVALID_PARAMETER;
  *verify = PkEnrolled() && !custom;
  return uefi::EFI_SUCCESS;
}

Status ApplyTimestampRules(const uint8_t* timeStamp, bool append, bool stored,
                           AuthInfo* authInfo) {
  uint64_t time = 0;
  // A time that cannot be converted counts as 0. A plain write may carry one only if its bytes
  // before Pad1 are all zero; an append skips that test.
  if (EfiTimeToSeconds(timeStamp, &time) != uefi::EFI_SUCCESS) {
    if (!append) {
      for (uint32_t i = 0; i < offsetof(EfiTime, Pad1); ++i) {
        if (timeStamp[i] != 0) return uefi::EFI_SECURITY_VIOLATION;
      }
    }
    time = 0;
  }
  uint64_t stamp = time;
  if (append) {
    // An append does not move the stamp back: with 500 stored, a time of 300 keeps 500 and 700
    // sets 700.
    if (stored && authInfo->AuthStamp > stamp) stamp = authInfo->AuthStamp;
  } else {
    // Pad1, Nanosecond, TimeZone, Daylight and Pad2 are all zero.
    for (uint32_t i = offsetof(EfiTime, Pad1); i < sizeof(EfiTime); ++i) {
      if (timeStamp[i] != 0) return uefi::EFI_SECURITY_VIOLATION;
    }
    // The time must rise strictly: with 500 stored, 500 is refused and 501 passes. A zero time can
    // therefore create a variable but not replace one.
    if (stored && !(authInfo->AuthStamp < time)) return uefi::EFI_SECURITY_VIOLATION;
  }
  authInfo->AuthStamp = stamp;
  return uefi::EFI_SUCCESS;
}

Status VerifyTimeBasedSigner(const Char16* name, const Guid* vendorGuid, uint32_t flags,
                             KeyClass keyClass, const TimeDescriptor& d, const uint8_t* payload,
                             uint64_t payloadSize, bool stored, AuthInfo* authInfo,
                             SignerKey* verifiedBy) {
  SignerKey key = SIGNER_KEY_NONE;
  Status status = ComputeSignedDataDigest(name, vendorGuid, flags, d.TimeStamp, payload,
                                          payloadSize, d.CertData, d.CertSize);
  // An algorithm the service cannot name is reported as such; every other
  // failure to compute the digest is a failed signature.
  if (status == uefi::EFI_UNSUPPORTED) return status;
  if (uefi::IsError(status)) return uefi::EFI_SECURITY_VIOLATION;
  // Each class tries its nearest key first and falls back towards the PK: KEK then PK for the
  // image databases, dbr then KEK then PK for recovery. key follows the latest attempt and is
  // reported on success alone.
  switch (keyClass) {
    case KEY_CLASS_PK:
    case KEY_CLASS_KEK:
      status = VerifyWithPk(d.CertData, d.CertSize);
      key = SIGNER_KEY_PK;
      break;
    case KEY_CLASS_IMAGE_DB:
      status = VerifyWithKeyDatabase(kKekName, &uefi::kGlobalVariableGuid, d.CertData, d.CertSize);
      key = SIGNER_KEY_KEK;
      if (uefi::IsError(status)) {
        status = VerifyWithPk(d.CertData, d.CertSize);
        key = SIGNER_KEY_PK;
      }
      break;
    case KEY_CLASS_RECOVERY:
      status = VerifyWithKeyDatabase(kDbrName, &kImageSecurityDatabaseGuid, d.CertData,
                                     d.CertSize);
      key = SIGNER_KEY_DBR;
      if (uefi::IsError(status)) {
        status = VerifyWithKeyDatabase(kKekName, &uefi::kGlobalVariableGuid, d.CertData,
                                       d.CertSize);
        key = SIGNER_KEY_KEK;
      }
      if (uefi::IsError(status)) {
        status = VerifyWithPk(d.CertData, d.CertSize);
        key = SIGNER_KEY_PK;
      }
      break;
    case KEY_CLASS_PRIVATE:
      status = BindPrivateSigner(d, stored, authInfo);
      key = SIGNER_KEY_OWN;
      break;
  }
  if (uefi::IsError(status)) return uefi::EFI_SECURITY_VIOLATION;
  if (verifiedBy != nullptr) *verifiedBy = key;
  return uefi::EFI_SUCCESS;
}

Status CheckTimeBasedPayload(KeyClass keyClass, bool append, uint8_t* payload,
                             uint64_t* payloadSize, const uint8_t* storedData,
                             uint64_t storedDataSize, bool timeAdvanced) {
  if (*payloadSize == 0 || keyClass == KEY_CLASS_RECOVERY || keyClass == KEY_CLASS_PRIVATE) {
    return uefi::EFI_SUCCESS;
  }
  uint64_t lists = 0;
  const Status valid = ValidateSignatureLists(payload, *payloadSize, &lists);
  if (valid != uefi::EFI_SUCCESS) return valid;
  // VerifyWithPk looks at the first list alone, so a second one would have no effect as a platform
  // key.
  if (keyClass == KEY_CLASS_PK && lists > 1) return uefi::EFI_INVALID_PARAMETER;
  if (!append) return uefi::EFI_SUCCESS;
  if (keyClass == KEY_CLASS_PK) return uefi::EFI_INVALID_PARAMETER;

  // Shrinks the payload and its size in place. If two of three appended signatures are already
  // stored, one is left to write. If all three are, the size becomes 0 and the stamp decides: a
  // newer one still gives EFI_SUCCESS, an unchanged one EFI_ALREADY_STARTED.
  uefi::IgnoreResult(RemoveDuplicateSignatures(payload, payloadSize, storedData, storedDataSize),
                     "EFI_ALREADY_STARTED says only that nothing is left, which the size below tells as well");
  if (*payloadSize != 0) return uefi::EFI_SUCCESS;
  // Everything is already there: only a newer timestamp is worth a write.
  return timeAdvanced ? uefi::EFI_SUCCESS : uefi::EFI_ALREADY_STARTED;
}

Status ProcessAuthenticatedWrite(const Char16* name, const Guid* vendorGuid,
                                 const uint32_t* attributes, uint8_t** data, uint64_t* dataSize,
                                 const uint8_t* storedData, uint64_t storedDataSize,
                                 AuthInfo* authInfo) {
  if (name == nullptr || vendorGuid == nullptr || attributes == nullptr || data == nullptr ||
      dataSize == nullptr || authInfo == nullptr) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  AuthRoute route = AUTH_ROUTE_NONE;
  uint32_t flags = 0;
  const Status routed = RouteAuthenticatedWrite(*attributes, authInfo, *data, *dataSize, &route, &flags);
  if (routed != uefi::EFI_SUCCESS || route == AUTH_ROUTE_NONE) return routed;
  if (route == AUTH_ROUTE_TIME_BASED) {
    return ProcessTimeBasedWrite(name, vendorGuid, flags, data, dataSize, storedData,
                                 storedDataSize, authInfo);
  }
  return ProcessCountBasedDelete(name, vendorGuid, data, dataSize, authInfo);
}

Status ComputeSignedDataDigest(const Char16* name, const Guid* vendorGuid, uint32_t flags,
                               const uint8_t* timeStamp, const uint8_t* payload,
                               uint64_t payloadSize, const uint8_t* certData, uint64_t certSize) {
  if (gAuth.Crypto == nullptr) return uefi::EFI_UNSUPPORTED;
  uint8_t algorithm = 0;
  // The query answers through the in/out pair with one byte that names the signature's digest
  // algorithm, and this picks the hash used below.
  void* cell = &algorithm;
  uint64_t cellSize = 1;
  const Status status =
      gAuth.Crypto->Pkcs7Operation(gAuth.Crypto, certData, certSize, nullptr, 0, &cell, &cellSize,
                                   uefi::PKCS7_OP_DIGEST_ALGORITHM, uefi::PKCS7_MODE_QUERY);
  if (uefi::IsError(status)) return status;
  const Guid* hash;
  uint64_t digestSize;
  switch (algorithm) {
    case uefi::PKCS7_DIGEST_SHA256: hash = &uefi::kHashAlgorithmSha256Guid; digestSize = 32; break;
    case uefi::PKCS7_DIGEST_SHA384: hash = &uefi::kHashAlgorithmSha384Guid; digestSize = 48; break;
    case uefi::PKCS7_DIGEST_SHA512: hash = &uefi::kHashAlgorithmSha512Guid; digestSize = 64; break;
    default: return uefi::EFI_UNSUPPORTED;
  }
  uint8_t flagBytes[4];
  WriteLe32(flagBytes, flags);
  // The UEFI specification fixes this order, and a signer hashes the same sequence. For u"PK" it
  // is 4 bytes of name, 16 of GUID, 4 of attributes and 16 of timestamp, then the payload without
  // its descriptor.
  const void* buffers[5] = {name, vendorGuid, flagBytes, timeStamp, payload};
  const uint64_t lengths[5] = {NameBytes(name), sizeof(Guid), sizeof(flagBytes), sizeof(EfiTime),
                               payloadSize};
  const Status hashed =
      gAuth.Crypto->HashBuffers(gAuth.Crypto, hash, 5, buffers, lengths, gAuth.Digest);
  if (uefi::IsError(hashed)) return hashed;
  gAuth.DigestSize = digestSize;
  return uefi::EFI_SUCCESS;
}

Status VerifyWithPk(const uint8_t* certData, uint64_t certSize) {
  const uint8_t* pk = nullptr;
  uint64_t pkSize = 0;
  if (FindVariableData(u"PK", &uefi::kGlobalVariableGuid, nullptr, &pk, &pkSize) !=
          uefi::EFI_SUCCESS ||
      pk == nullptr || pkSize == 0) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  // Only the first list and its first signature name the platform key.
  SignatureListView list;
  if (!ReadSignatureList(pk, pkSize, &list) || list.SignatureCount == 0) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  const uint8_t* key = list.FirstSignature + kSignatureOwnerBytes;
  const uint64_t keySize = list.SignatureSize - kSignatureOwnerBytes;
  uint8_t code;
  const uint8_t* trusted = nullptr;
  uint64_t trustedSize = 0;
  // For a bare RSA key the service is asked for the signer's key; for a certificate it verifies
  // against that certificate and returns the one it trusted. Either result must then equal the
  // enrolled bytes, so success from the service is not enough by itself.
  if (GuidBytesEqual(list.Type, &uefi::kCertRsa2048Guid)) {
    code = uefi::PKCS7_OP_SIGNER_RSA_KEY;
  } else if (GuidBytesEqual(list.Type, &kCertX509Guid)) {
    code = uefi::PKCS7_OP_VERIFY_GET_TRUSTED;
    trusted = key;
    trustedSize = keySize;
  } else {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  const uint8_t* out = nullptr;
  uint64_t outSize = 0;
  const Status status = RunPkcs7(certData, certSize, trusted, trustedSize, code, &out, &outSize);
  if (uefi::IsError(status)) return status;
  if (out == nullptr || outSize != keySize || uefi::CompareMem(out, key, keySize) != 0) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  return uefi::EFI_SUCCESS;
}

Status VerifyWithKeyDatabase(const Char16* dbName, const Guid* dbGuid, const uint8_t* certData,
                             uint64_t certSize) {
  const uint8_t* db = nullptr;
  uint64_t dbSize = 0;
  if (FindVariableData(dbName, dbGuid, nullptr, &db, &dbSize) != uefi::EFI_SUCCESS ||
      db == nullptr || dbSize == 0) {
    return uefi::EFI_SECURITY_VIOLATION;
  }
  SignatureListView list;
  // The walk ends as soon as ReadSignatureList fails on the remaining bytes. A skipped list still
  // advances offset by its ListSize, so certificate lists behind it are reached.
  for (uint64_t offset = 0; ReadSignatureList(db + offset, dbSize - offset, &list);
       offset += list.ListSize) {
    if (!GuidBytesEqual(list.Type, &kCertX509Guid) || list.SignatureCount == 0) continue;
    for (uint64_t i = 0; i < list.SignatureCount; ++i) {
      const uint8_t* certificate =
          list.FirstSignature + i * list.SignatureSize + kSignatureOwnerBytes;
      const Status status = RunPkcs7(certData, certSize, certificate,
                                     list.SignatureSize - kSignatureOwnerBytes,
                                     uefi::PKCS7_OP_VERIFY, nullptr, nullptr);
      // The first certificate that verifies settles the question; a failure just moves on to the
      // next entry.
      if (!uefi::IsError(status)) return status;
    }
  }
  return uefi::EFI_SECURITY_VIOLATION;
}

}  // namespace nvram
