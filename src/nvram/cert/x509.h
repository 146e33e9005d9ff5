// Strict DER walker that accepts or rejects one X.509 certificate and pulls
// out the fields the authenticated-write path and the tools look at.
//
// The walker never changes its input, never reads outside the bytes it is
// given, uses no recursion and takes all its memory (the CertInfo record and
// the texts of name attributes) from the driver's block pool. The caller
// resets the block pool right before a parse and again when it is done with
// the result; nothing is given back one piece at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nvram {

// One element header as read from the input.
struct DerHeader {
  const uint8_t* Content;  // first content octet, inside the input
  uint8_t Identifier;      // identifier octet as read
  uint8_t TagClass;        // bits 7-6: 0 universal, 1 application, 2 context, 3 private
  uint8_t Constructed;     // bit 5; recorded, never tested
  uint32_t Tag;            // tag number
  uint32_t Length;         // content octets
};

constexpr uint8_t DER_CLASS_UNIVERSAL = 0;
constexpr uint8_t DER_CLASS_APPLICATION = 1;
constexpr uint8_t DER_CLASS_CONTEXT = 2;
constexpr uint8_t DER_CLASS_PRIVATE = 3;

constexpr uint32_t DER_TAG_BOOLEAN = 1;
constexpr uint32_t DER_TAG_INTEGER = 2;
constexpr uint32_t DER_TAG_BIT_STRING = 3;
constexpr uint32_t DER_TAG_OCTET_STRING = 4;
constexpr uint32_t DER_TAG_OID = 6;
constexpr uint32_t DER_TAG_SEQUENCE = 16;
constexpr uint32_t DER_TAG_SET = 17;
constexpr uint32_t DER_TAG_UTC_TIME = 23;
constexpr uint32_t DER_TAG_GENERALIZED_TIME = 24;

constexpr uint64_t kMaxOidArcs = 20;
constexpr uint64_t kMaxNameEntries = 20;
constexpr uint64_t kMaxSerialOctets = 20;

struct OidArcs {
  uint32_t Arcs[kMaxOidArcs];
  uint64_t Count;  // arcs in use, 0..20
};

// Name-attribute kinds kept in CertName entries.
constexpr uint32_t CERT_NAME_DOMAIN_COMPONENT = 1;
constexpr uint32_t CERT_NAME_COMMON_NAME = 2;
constexpr uint32_t CERT_NAME_COUNTRY = 3;
constexpr uint32_t CERT_NAME_LOCALITY = 4;
constexpr uint32_t CERT_NAME_STATE_OR_PROVINCE = 5;
constexpr uint32_t CERT_NAME_ORGANIZATION = 6;
constexpr uint32_t CERT_NAME_ORGANIZATIONAL_UNIT = 7;

struct CertNameEntry {
  uint32_t Kind;
  char* Text;  // NUL-terminated, from the block pool
};

struct CertName {
  CertNameEntry Entries[kMaxNameEntries];
  uint64_t Count;  // entries in use, 0..20
  char* Email;     // text of the last emailAddress attribute, or null
};

constexpr uint32_t CERT_HAS_BASIC_CONSTRAINTS = 0x01;
constexpr uint32_t CERT_HAS_PATH_LEN = 0x02;
constexpr uint32_t CERT_HAS_KEY_USAGE = 0x04;

struct CertInfo {
  uint32_t Version;                 // 0 (v1), 1 (v2), 2 (v3)
  uint8_t SerialNumber[kMaxSerialOctets];  // leading 0x00 octets removed
  uint64_t SerialNumberLength;      // 0..20
  OidArcs TbsSignatureAlgorithm;
  CertName Issuer;
  CertName Subject;
  uint32_t NotBefore;               // seconds since 1970 (0 for earlier times)
  uint32_t NotAfter;
  OidArcs PublicKeyAlgorithm;
  const uint8_t* PublicKey;         // after the BIT STRING's unused-bits octet
  uint64_t PublicKeyLength;
  OidArcs SignatureAlgorithm;
  const uint8_t* Signature;         // after the unused-bits octet
  uint64_t SignatureLength;
  uint32_t ExtensionFlags;          // CERT_HAS_*
  uint32_t IsCa;                    // content octet of cA (0x00 / 0xFF), 0 when absent
  uint32_t PathLenConstraint;
  uint32_t KeyUsage;                // RFC 5280 bit numbering: bit 0 digitalSignature ...
  const uint8_t* Encoding;          // first octet of the certificate
  uint64_t EncodingLength;          // outer element, header included
  const uint8_t* TbsCertificate;
  uint64_t TbsCertificateLength;    // TBSCertificate element, header included
};

// Days before each month (index 1..12), ordinary row 0 and leap row 1.
extern const uint16_t DaysBeforeMonth[2][13];

bool IsLeapYear(uint32_t year);

// The certificate's fields, or null when the bytes are not a certificate the
// walker accepts or the block pool had no room. Octets after the certificate
// element are ignored.
CertInfo* ParseX509Certificate(const uint8_t* data, uint64_t length);

// Internal steps, exposed for tests. The parsers take a start and the octets
// available from it, answer success, and move *cursor past what they consume.
bool ReadDerHeader(const uint8_t* p, uint64_t available, DerHeader* header);
bool DecodeOid(const DerHeader& header, OidArcs* oid, const uint8_t** cursor);
bool ParseAlgorithmIdentifier(const uint8_t* p, uint64_t available, OidArcs* oid,
                              const uint8_t** cursor, const DerHeader& header);
bool ParseName(const uint8_t* p, uint64_t available, CertName* name, const uint8_t** cursor);
bool ParseValidity(const uint8_t* p, uint64_t available, CertInfo* info, const uint8_t** cursor);
bool ParseDerTime(const uint8_t* text, uint64_t length, uint32_t tag, uint32_t* seconds);
uint32_t ReadDecimalField(const uint8_t* text, uint32_t n);
bool CalendarToSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                       uint32_t minute, uint32_t second, uint32_t* seconds);
bool ParseSubjectPublicKeyInfo(const uint8_t* p, uint64_t available, CertInfo* info,
                               const uint8_t** cursor);
bool ParseTbsCertificate(const uint8_t* p, uint64_t available, CertInfo* info,
                         const uint8_t** cursor);
bool ParseExtensions(const uint8_t* p, uint64_t length, CertInfo* info);
bool ParseBasicConstraints(const uint8_t* p, uint64_t length, CertInfo* info);
uint32_t DecodeKeyUsage(const uint8_t* content, uint64_t length);

}  // namespace nvram
