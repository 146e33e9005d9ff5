// The steps of an authenticated write, one function for each decision, in
// the order ProcessAuthenticatedWrite runs them. The write is the only place
// in the firmware that chains them; they are public so that a caller that
// wants to say why a write is refused (nvramctl explain) can run the same
// functions one at a time, each reason coming from the step that decides.
#pragma once

#include "nvram/security/auth.h"

namespace nvram {

// What checks a write: nothing (neither the stored variable nor the request
// is authenticated), the time-based descriptor, or the count-based delete.
enum AuthRoute : uint32_t {
  AUTH_ROUTE_NONE = 0,
  AUTH_ROUTE_TIME_BASED = 1,
  AUTH_ROUTE_COUNT_BASED = 2,
};

// The request's attributes against the stored variable's, before any
// descriptor is read. On EFI_SUCCESS *route says what runs next and *flags
// holds the attributes with the stored authentication bits added (what the
// signature covers). EFI_UNSUPPORTED: count-based authentication asked for,
// or the crypto service is not located. EFI_SECURITY_VIOLATION: an
// authenticated variable written without its attribute, or with no data.
[[nodiscard]] Status RouteAuthenticatedWrite(uint32_t attributes, const AuthInfo* authInfo, const uint8_t* data,
                                             uint64_t dataSize, AuthRoute* route, uint32_t* flags);

// Fields of a time-based descriptor that passed its checks.
struct TimeDescriptor {
  const uint8_t* TimeStamp;
  const uint8_t* CertData;
  uint64_t CertSize;
  uint64_t DescriptorSize;
};

// The descriptor: at least 40 bytes, a dwLength that fits the data and holds
// the certificate header, the EFI_GUID certificate type with the PKCS#7 GUID.
// EFI_SECURITY_VIOLATION otherwise.
[[nodiscard]] Status ReadTimeDescriptor(const uint8_t* bytes, uint64_t size, TimeDescriptor* d);

// Custom mode deletes an existing variable with a bare descriptor, without
// signature or timestamp rules.
bool IsQuietDelete(bool custom, bool stored, uint64_t dataSize, const TimeDescriptor& d);

// The timestamp: a write replaces the variable only with a newer time and
// clean padding; an append keeps the later of both times. On EFI_SUCCESS
// authInfo->AuthStamp holds the stamp to store; EFI_SECURITY_VIOLATION
// otherwise.
[[nodiscard]] Status ApplyTimestampRules(const uint8_t* timeStamp, bool append, bool stored, AuthInfo* authInfo);

// Whether the signer is checked: key variables (PK, KEK, image databases,
// recovery) once a PK is enrolled and custom mode is off; private variables
// always but for a quiet delete. EFI_INVALID_PARAMETER: a key variable
// without NON_VOLATILE.
[[nodiscard]] Status DecideSignerCheck(KeyClass keyClass, uint32_t flags, bool custom, bool quietDelete,
                                       bool* verify);

// The key a signature verified under.
enum SignerKey : uint32_t {
  SIGNER_KEY_NONE = 0,
  SIGNER_KEY_PK = 1,
  SIGNER_KEY_KEK = 2,
  SIGNER_KEY_DBR = 3,
  SIGNER_KEY_OWN = 4,  // a private variable's own signer (stored, or bound now)
};

// The signer: the signature over name, GUID, flags, timestamp and payload
// verifies with a key the variable's class accepts; *verifiedBy (optional)
// names it. EFI_UNSUPPORTED for a digest algorithm the service cannot name;
// EFI_SECURITY_VIOLATION for every other failure.
[[nodiscard]] Status VerifyTimeBasedSigner(const Char16* name, const Guid* vendorGuid, uint32_t flags,
                                           KeyClass keyClass, const TimeDescriptor& d, const uint8_t* payload,
                                           uint64_t payloadSize, bool stored, AuthInfo* authInfo,
                                           SignerKey* verifiedBy);

// The payload (after the descriptor): key databases carry signature lists,
// PK exactly one and never appended; an append drops, in place, what is
// stored already. EFI_ALREADY_STARTED when an append adds nothing and the
// time did not advance; the errors of ValidateSignatureLists;
// EFI_INVALID_PARAMETER for PK with more than one list or an append to PK.
[[nodiscard]] Status CheckTimeBasedPayload(KeyClass keyClass, bool append, uint8_t* payload, uint64_t* payloadSize,
                                           const uint8_t* storedData, uint64_t storedDataSize, bool timeAdvanced);

}  // namespace nvram
