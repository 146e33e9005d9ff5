// DER / X.509 walker. Each parser below handles one production of the
// certificate grammar, quoted above it. Every read is bounded by the octets
// available up to the end of the enclosing element; nothing recurses.
#include "nvram/cert/x509.h"

#include "smm_frame/frame.h"
#include "uefi/base.h"

namespace nvram {

const uint16_t DaysBeforeMonth[2][13] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335},
};

namespace {

// Octets from p to the end of the element's content.
inline const uint8_t* ElementEnd(const DerHeader& h) { return h.Content + h.Length; }

// Callers keep from at or before end; otherwise the cast would turn a negative distance into a
// huge count. At from == end the result is 0, which ReadDerHeader refuses, so a missing element
// fails there.
inline uint64_t Remaining(const uint8_t* from, const uint8_t* end) {
  return static_cast<uint64_t>(end - from);
}

inline bool IsUniversal(const DerHeader& h, uint32_t tag) {
  return h.TagClass == DER_CLASS_UNIVERSAL && h.Tag == tag;
}

// Arcs of the recognised name attributes.
struct NameKind {
  uint32_t Kind;
  uint64_t Count;
  uint32_t Arcs[7];
};

// Lies outside the CERT_NAME_* values, because an email address goes to CertName::Email and not
// into Entries.
constexpr uint32_t kEmailKind = 0xFFFFFFFFu;

// Arcs are listed in full, as DecodeOid produces them after splitting the first subidentifier in
// two. Count must equal the number of arcs given, since the comparison reads just that many.
constexpr NameKind kNameKinds[] = {
    {CERT_NAME_DOMAIN_COMPONENT, 7, {0, 9, 2342, 19200300, 100, 1, 25}},
    {CERT_NAME_COMMON_NAME, 4, {2, 5, 4, 3}},
    {CERT_NAME_COUNTRY, 4, {2, 5, 4, 6}},
    {CERT_NAME_LOCALITY, 4, {2, 5, 4, 7}},
    {CERT_NAME_STATE_OR_PROVINCE, 4, {2, 5, 4, 8}},
    {CERT_NAME_ORGANIZATION, 4, {2, 5, 4, 10}},
    {CERT_NAME_ORGANIZATIONAL_UNIT, 4, {2, 5, 4, 11}},
    {kEmailKind, 7, {1, 2, 840, 113549, 1, 9, 1}},
};

// 0 when the type is not one the walker keeps.
uint32_t ClassifyNameAttribute(const OidArcs& oid) {
  for (const NameKind& k : kNameKinds) {
    if (oid.Count != k.Count) continue;
    bool same = true;
    for (uint64_t i = 0; i < k.Count; ++i) {
      if (oid.Arcs[i] != k.Arcs[i]) {
        same = false;
        break;
      }
    }
    if (same) return k.Kind;
  }
  return 0;
}

}  // namespace

bool IsLeapYear(uint32_t year) {
  return (year % 4 == 0) && ((year % 100 != 0) || (year % 400 == 0));
}

// identifier octets || length octets || contents octets   (X.690 8.1.1)
bool ReadDerHeader(const uint8_t* p, uint64_t available, DerHeader* header) {
  // Content and Length are filled in only at the very end, so after any failure they remain null
  // and 0, even though the identifier fields may already be set.
  uefi::ZeroMem(header, sizeof(*header));
  if (p == nullptr || available == 0) return false;
  uint64_t i = 0;
  const uint8_t id = p[i++];
  // The identifier packs three fields: 0x30 gives class 0, constructed 1 and tag 16, a SEQUENCE.
  header->Identifier = id;
  header->TagClass = static_cast<uint8_t>(id >> 6);
  header->Constructed = static_cast<uint8_t>((id >> 5) & 1);
  uint32_t tag = id & 0x1F;
  if (tag == 0x1F) {
    // High tag number form: base-128 groups, the last one with bit 7 clear.
    tag = 0;
    for (;;) {
      if (i >= available) return false;
      const uint8_t b = p[i++];
      tag = (tag << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
  }
  header->Tag = tag;
  if (i >= available) return false;
  const uint8_t first = p[i++];
  uint32_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first == 0xFF) {
    return false;
  } else {
    // In the long form the low seven bits count the length octets that follow, high octet first.
    // For 82 01 0A, two octets give (1 << 8) | 10 = 266. More than four would not fit the 32-bit
    // length.
    const uint32_t octets = first & 0x7F;
    if (octets > 4) return false;
    for (uint32_t k = 0; k < octets; ++k) {
      if (i >= available) return false;
      length = (length << 8) | p[i++];
    }
  }
  // i never exceeds available here, so the subtraction cannot wrap. This check is what lets
  // callers use Content and Length without testing them against the input again.
  if (length > available - i) return false;
  // Checking BOOLEAN here guarantees one content octet of 0x00 or 0xFF, which is why
  // ParseExtensions and ParseBasicConstraints read Content[0] with no length test.
  if (header->TagClass == DER_CLASS_UNIVERSAL && tag == DER_TAG_BOOLEAN) {
    if (length != 1 || (p[i] != 0x00 && p[i] != 0xFF)) return false;
  }
  header->Length = length;
  header->Content = p + i;
  return true;
}

// OBJECT IDENTIFIER ::= subidentifier+   (X.690 8.19)
bool DecodeOid(const DerHeader& header, OidArcs* oid, const uint8_t** cursor) {
  // The cursor is set to the end of the element before the arcs are decoded, so it is no sign of
  // success; the return value is.
  if (!IsUniversal(header, DER_TAG_OID) || header.Length < 1) return false;
  *cursor = ElementEnd(header);
  uefi::ZeroMem(oid, sizeof(*oid));
  uint32_t value = 0;
  bool pending = false;
  bool first = true;
  for (uint32_t i = 0; i < header.Length; ++i) {
    const uint8_t b = header.Content[i];
    // Each octet adds seven bits, and a set bit 7 means more follow. 86 F7 0D gives 6 * 16384 +
    // 119 * 128 + 13 = 113549.
    value = (value << 7) | (b & 0x7F);
    if (b & 0x80) {
      pending = true;
      continue;
    }
    // Tested before each store so that Arcs cannot overflow. The first subidentifier yields two
    // arcs, so at most 19 subidentifiers fit.
    if (oid->Count == kMaxOidArcs) return false;
    if (first) {
      // The first subidentifier holds 40 * arc0 + arc1. 0x2A = 42 gives 1.2 and 0x55 = 85 gives
      // 2.5. The cap at 2 is needed because under arc 2 the second arc may exceed 39: 120 means
      // 2.40, not 3.0.
      uint32_t arc0 = value / 40;
      if (arc0 > 2) arc0 = 2;
      oid->Arcs[0] = arc0;
      oid->Arcs[1] = value - 40 * arc0;
      oid->Count = 2;
      first = false;
    } else {
      oid->Arcs[oid->Count++] = value;
    }
    value = 0;
    pending = false;
  }
  // If the last octet still had bit 7 set, the final subidentifier is cut off and the identifier
  // is refused.
  return !pending;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER,
//                                    parameters ANY DEFINED BY algorithm OPTIONAL }
bool ParseAlgorithmIdentifier(const uint8_t* p, uint64_t available, OidArcs* oid,
                              const uint8_t** cursor, const DerHeader& header) {
  // The caller has already read this element's header at p and passes it in. Content - p recovers
  // the header's size, so the whole element can be checked against available before the cursor
  // moves.
  if (!IsUniversal(header, DER_TAG_SEQUENCE)) return false;
  const uint64_t header_octets = static_cast<uint64_t>(header.Content - p);
  if (header_octets > available || header.Length > available - header_octets) return false;
  *cursor = ElementEnd(header);
  DerHeader algorithm;
  if (!ReadDerHeader(header.Content, header.Length, &algorithm)) return false;
  const uint8_t* after;
  // The cursor already stands past the whole SEQUENCE, so the parameters are skipped without being
  // looked at and the position after the identifier is not needed.
  return DecodeOid(algorithm, oid, &after);
}

// Name ::= RDNSequence
// RDNSequence ::= SEQUENCE OF RelativeDistinguishedName
// RelativeDistinguishedName ::= SET SIZE (1..MAX) OF AttributeTypeAndValue
// AttributeTypeAndValue ::= SEQUENCE { type AttributeType, value AttributeValue }
bool ParseName(const uint8_t* p, uint64_t available, CertName* name, const uint8_t** cursor) {
  DerHeader seq;
  if (!ReadDerHeader(p, available, &seq) || !IsUniversal(seq, DER_TAG_SEQUENCE)) return false;
  const uint8_t* end = ElementEnd(seq);
  *cursor = end;
  const uint8_t* pos = seq.Content;
  // An empty SEQUENCE is an accepted name with no entries. Each round takes one attribute from a
  // SET and then moves past that SET as a whole.
  while (pos < end) {
    DerHeader set;
    if (!ReadDerHeader(pos, Remaining(pos, end), &set) || !IsUniversal(set, DER_TAG_SET)) {
      return false;
    }
    DerHeader atv;
    if (!ReadDerHeader(set.Content, set.Length, &atv) || !IsUniversal(atv, DER_TAG_SEQUENCE)) {
      return false;
    }
    const uint8_t* atv_end = ElementEnd(atv);
    DerHeader type;
    if (!ReadDerHeader(atv.Content, atv.Length, &type)) return false;
    OidArcs oid;
    const uint8_t* value_start;
    if (!DecodeOid(type, &oid, &value_start)) return false;
    DerHeader value;
    // Any universal type is accepted as the value, so the string types are not told apart; only
    // the octets matter below.
    if (!ReadDerHeader(value_start, Remaining(value_start, atv_end), &value) ||
        value.TagClass != DER_CLASS_UNIVERSAL) {
      return false;
    }
    const uint32_t kind = ClassifyNameAttribute(oid);
    if (kind == kEmailKind) {
      // A repeated email address replaces the earlier one. The old text is released and the
      // pointer cleared before the new allocation, so a failed allocation does not leave Email
      // pointing at freed memory.
      if (name->Email != nullptr) frame::BlockPoolFree(name->Email);
      name->Email = nullptr;
      // Length is widened before adding 1 for the terminator, otherwise a length of 0xFFFFFFFF
      // would wrap to a request for 0 bytes.
      char* text = static_cast<char*>(frame::BlockPoolAllocate(uint64_t{value.Length} + 1));
      if (text == nullptr) return false;
      uefi::CopyMem(text, value.Content, value.Length);
      text[value.Length] = '\0';
      name->Email = text;
    } else if (kind != 0) {
      // Only recognised attributes use up entries. One more than kMaxNameEntries of them rejects
      // the certificate rather than dropping the extra text.
      if (name->Count == kMaxNameEntries) return false;
      char* text = static_cast<char*>(frame::BlockPoolAllocate(uint64_t{value.Length} + 1));
      if (text == nullptr) return false;
      // Dropping every 0x00 octet turns a BMPString of ASCII into plain text.
      uint32_t n = 0;
      // The buffer is sized for all octets although fewer may be kept: 00 41 00 42 is allocated 5
      // bytes and ends as "AB" with n = 2.
      for (uint32_t i = 0; i < value.Length; ++i) {
        if (value.Content[i] != 0) text[n++] = static_cast<char>(value.Content[i]);
      }
      text[n] = '\0';
      name->Entries[name->Count].Kind = kind;
      name->Entries[name->Count].Text = text;
      // Count grows only once Kind and Text are both set, so entries below Count are always
      // complete.
      ++name->Count;
    }
    pos = ElementEnd(set);
  }
  return true;
}

// Validity ::= SEQUENCE { notBefore Time, notAfter Time }
bool ParseValidity(const uint8_t* p, uint64_t available, CertInfo* info, const uint8_t** cursor) {
  DerHeader seq;
  if (!ReadDerHeader(p, available, &seq) || !IsUniversal(seq, DER_TAG_SEQUENCE)) return false;
  const uint8_t* end = ElementEnd(seq);
  *cursor = end;
  DerHeader time;
  // The class is checked here because ParseDerTime receives only the tag number and could not tell
  // a context tag 23 from UTCTime.
  if (!ReadDerHeader(seq.Content, seq.Length, &time) || time.TagClass != DER_CLASS_UNIVERSAL) {
    return false;
  }
  if (!ParseDerTime(time.Content, time.Length, time.Tag, &info->NotBefore)) return false;
  // Taken before the next read, which overwrites time with the notAfter header.
  const uint8_t* next = ElementEnd(time);
  if (!ReadDerHeader(next, Remaining(next, end), &time) || time.TagClass != DER_CLASS_UNIVERSAL) {
    return false;
  }
  return ParseDerTime(time.Content, time.Length, time.Tag, &info->NotAfter);
}

// Time ::= CHOICE { utcTime UTCTime, generalTime GeneralizedTime }
// UTCTime: YYMMDDHHMMSSZ; GeneralizedTime: YYYYMMDDHHMMSS[.f]Z
bool ParseDerTime(const uint8_t* text, uint64_t length, uint32_t tag, uint32_t* seconds) {
  uint32_t year;
  const uint8_t* fields;
  if (tag == DER_TAG_UTC_TIME) {
    // The length test comes first, which keeps text[12] inside the value.
    if (length != 13 || text[12] != 'Z') return false;
    const uint32_t yy = ReadDecimalField(text, 2);
    // Two-digit years below 50 belong to this century: 49 becomes 2049 and 50 becomes 1950.
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    fields = text + 2;
  } else if (tag == DER_TAG_GENERALIZED_TIME) {
    // The fields sit at fixed positions up to the 14th character; a shorter
    // value cannot hold them, so it is refused before any field is read.
    if (length < 15 || text[length - 1] != 'Z') return false;
    year = ReadDecimalField(text, 4);
    fields = text + 4;
  } else {
    return false;
  }
  const uint32_t month = ReadDecimalField(fields, 2);
  const uint32_t day = ReadDecimalField(fields + 2, 2);
  const uint32_t hour = ReadDecimalField(fields + 4, 2);
  const uint32_t minute = ReadDecimalField(fields + 6, 2);
  const uint32_t second = ReadDecimalField(fields + 8, 2);
  if (CalendarToSeconds(year, month, day, hour, minute, second, seconds)) return true;
  // A time before 1970 cannot be expressed in the unsigned count, so it becomes 0 and still
  // succeeds. UTCTime 690101000000Z gives year 1969 and therefore 0. For later years a refused
  // field rejects the time.
  if (year < 1970) {
    *seconds = 0;
    return true;
  }
  return false;
}

// A fixed-width decimal field: leading blanks and zeros skipped, digits read
// up to the first non-digit.
uint32_t ReadDecimalField(const uint8_t* text, uint32_t n) {
  // Holds the widest field, a four-digit year, plus a terminator. The terminator stops each of the
  // scans below, so none runs past the buffer.
  char buffer[5];
  if (n > 4) n = 4;
  for (uint32_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(text[i]);
  buffer[n] = '\0';
  uint32_t i = 0;
  while (buffer[i] == ' ' || buffer[i] == '\t') ++i;
  while (buffer[i] == '0') ++i;
  uint32_t value = 0;
  // "09" loses its zero and gives 9, while "00" gives 0. A zero month or day is then turned away
  // by CalendarToSeconds, but a zero hour, minute or second is valid.
  while (buffer[i] >= '0' && buffer[i] <= '9') {
    value = value * 10 + static_cast<uint32_t>(buffer[i] - '0');
    ++i;
  }
  return value;
}

bool CalendarToSeconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                       uint32_t minute, uint32_t second, uint32_t* seconds) {
  *seconds = 0;
  // The month must be checked before it indexes DaysBeforeMonth. Second 60 is let through for leap
  // seconds and counts the same as second 0 of the next minute.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  uint32_t total = 0;
  for (uint32_t y = 1970; y < year; ++y) total += 86400u * (IsLeapYear(y) ? 366u : 365u);
  // The current day has not elapsed yet, hence the - 1. 1 March 2024 uses the leap row: 60 + 1 - 1
  // = 60 whole days before it in the year.
  const uint32_t days = DaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month] + day - 1;
  // For 2 January 1970 01:00:05, total is 0 and days is 1, giving (24 + 1) * 3600 + 5 = 90005.
  total += (days * 24u + hour) * 3600u + minute * 60u + second;
  *seconds = total;
  return true;
}

// SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
//                                     subjectPublicKey BIT STRING }
bool ParseSubjectPublicKeyInfo(const uint8_t* p, uint64_t available, CertInfo* info,
                               const uint8_t** cursor) {
  DerHeader seq;
  if (!ReadDerHeader(p, available, &seq) || !IsUniversal(seq, DER_TAG_SEQUENCE)) return false;
  const uint8_t* end = ElementEnd(seq);
  *cursor = end;
  DerHeader algorithm;
  // ParseAlgorithmIdentifier expects the header already read from the same start, so it is read
  // here first.
  if (!ReadDerHeader(seq.Content, seq.Length, &algorithm)) return false;
  const uint8_t* pos;
  if (!ParseAlgorithmIdentifier(seq.Content, seq.Length, &info->PublicKeyAlgorithm, &pos,
                                algorithm)) {
    return false;
  }
  DerHeader key;
  if (!ReadDerHeader(pos, Remaining(pos, end), &key) || !IsUniversal(key, DER_TAG_BIT_STRING) ||
      key.Length < 1) {
    return false;
  }
  // The first content octet is the unused-bits count, which is why an empty BIT STRING was
  // refused. The key is not copied: PublicKey points into the input, so those bytes must outlive
  // the CertInfo.
  info->PublicKey = key.Content + 1;
  info->PublicKeyLength = key.Length - 1;
  return true;
}

// TBSCertificate ::= SEQUENCE {
//   version [0] EXPLICIT Version DEFAULT v1, serialNumber CertificateSerialNumber,
//   signature AlgorithmIdentifier, issuer Name, validity Validity, subject Name,
//   subjectPublicKeyInfo SubjectPublicKeyInfo,
//   issuerUniqueID [1] IMPLICIT UniqueIdentifier OPTIONAL,
//   subjectUniqueID [2] IMPLICIT UniqueIdentifier OPTIONAL,
//   extensions [3] EXPLICIT Extensions OPTIONAL }
bool ParseTbsCertificate(const uint8_t* p, uint64_t available, CertInfo* info,
                         const uint8_t** cursor) {
  DerHeader seq;
  if (!ReadDerHeader(p, available, &seq) || !IsUniversal(seq, DER_TAG_SEQUENCE)) return false;
  const uint8_t* end = ElementEnd(seq);
  *cursor = end;

  DerHeader element;
  // The first element is either the version wrapper or, when the version is left out, the serial
  // number itself. In the latter case Version keeps the 0 (v1) that ParseX509Certificate put there
  // by zeroing the record.
  if (!ReadDerHeader(seq.Content, seq.Length, &element)) return false;
  if (element.TagClass == DER_CLASS_CONTEXT) {
    DerHeader version;
    if (!ReadDerHeader(element.Content, element.Length, &version) ||
        !IsUniversal(version, DER_TAG_INTEGER) || version.Length != 1) {
      return false;
    }
    info->Version = version.Content[0];
    if (info->Version > 2) return false;
    // The wrapper is taken to hold the INTEGER alone.
    const uint8_t* next = version.Content + 1;
    // element is read anew so that the serial number check below sees the same variable on both
    // paths.
    if (!ReadDerHeader(next, Remaining(next, end), &element)) return false;
  }

  // CertificateSerialNumber ::= INTEGER
  if (!IsUniversal(element, DER_TAG_INTEGER) || element.Length < 1 ||
      element.Length > kMaxSerialOctets) {
    return false;
  }
  // The size limit was applied before the zeros are stripped, so the copy always fits
  // SerialNumber. 00 8F 01 is stored as 8F 01 with length 2; a serial number of zeros alone ends
  // with length 0.
  uint32_t skip = 0;
  while (skip < element.Length && element.Content[skip] == 0) ++skip;
  info->SerialNumberLength = element.Length - skip;
  uefi::CopyMem(info->SerialNumber, element.Content + skip, element.Length - skip);
  const uint8_t* pos = ElementEnd(element);

  DerHeader algorithm;
  // pos is passed by value as the start and by address as the cursor, so updating it inside the
  // call does not disturb the start being parsed.
  if (!ReadDerHeader(pos, Remaining(pos, end), &algorithm) ||
      !ParseAlgorithmIdentifier(pos, Remaining(pos, end), &info->TbsSignatureAlgorithm, &pos,
                                algorithm)) {
    return false;
  }
  // The fields have no labels of their own, so their order is what identifies them: each step
  // starts where the one before left pos, and swapping two would misread the certificate.
  if (!ParseName(pos, Remaining(pos, end), &info->Issuer, &pos)) return false;
  if (!ParseValidity(pos, Remaining(pos, end), info, &pos)) return false;
  if (!ParseName(pos, Remaining(pos, end), &info->Subject, &pos)) return false;
  if (!ParseSubjectPublicKeyInfo(pos, Remaining(pos, end), info, &pos)) return false;

  // Whatever follows the key in a v1 certificate is ignored.
  if (pos == end || info->Version == 0) return true;

  if (!ReadDerHeader(pos, Remaining(pos, end), &element) ||
      element.TagClass != DER_CLASS_CONTEXT) {
    return false;
  }
  // Takes the optional [1] and then the optional [2], loading the following element after each.
  // With [1] then [3], the first round moves element on to [3] and the second does nothing. Ending
  // right after a unique identifier is accepted.
  for (uint32_t unique_tag = 1; unique_tag <= 2; ++unique_tag) {
    if (element.Tag != unique_tag) continue;
    pos = ElementEnd(element);
    if (pos == end) return true;
    if (!ReadDerHeader(pos, Remaining(pos, end), &element) ||
        element.TagClass != DER_CLASS_CONTEXT) {
      return false;
    }
  }
  if (element.Tag != 3) return true;
  // Extensions need a v3 certificate, which is encoded as version 2.
  if (info->Version != 2) return false;
  return ParseExtensions(element.Content, element.Length, info);
}

// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER,
//                          critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool ParseExtensions(const uint8_t* p, uint64_t length, CertInfo* info) {
  DerHeader seq;
  // An absent or differently tagged list fails, but an empty SEQUENCE passes, leaving
  // ExtensionFlags at 0.
  if (!ReadDerHeader(p, length, &seq) || !IsUniversal(seq, DER_TAG_SEQUENCE)) return false;
  const uint8_t* end = ElementEnd(seq);
  const uint8_t* pos = seq.Content;
  while (pos < end) {
    DerHeader extension;
    if (!ReadDerHeader(pos, Remaining(pos, end), &extension) ||
        !IsUniversal(extension, DER_TAG_SEQUENCE)) {
      return false;
    }
    const uint8_t* extension_end = ElementEnd(extension);
    DerHeader id;
    if (!ReadDerHeader(extension.Content, extension.Length, &id)) return false;
    OidArcs oid;
    const uint8_t* next;
    if (!DecodeOid(id, &oid, &next)) return false;
    DerHeader value;
    if (!ReadDerHeader(next, Remaining(next, extension_end), &value) ||
        value.TagClass != DER_CLASS_UNIVERSAL) {
      return false;
    }
    if (value.Tag == DER_TAG_BOOLEAN) {
      // DER never encodes the default FALSE; a FALSE flag is malformed.
      if (value.Content[0] != 0xFF) return false;
      // The BOOLEAN has exactly one content octet, so the next element starts right behind it.
      // Comparing the whole identifier with 0x04 demands a universal, primitive OCTET STRING.
      next = value.Content + 1;
      if (!ReadDerHeader(next, Remaining(next, extension_end), &value) ||
          value.Identifier != 0x04) {
        return false;
      }
    } else if (!IsUniversal(value, DER_TAG_OCTET_STRING)) {
      return false;
    }
    // Identifiers under 2.5.29 are the standard certificate extensions; 15 is key usage and 19 is
    // basic constraints. The count test comes first so that Arcs[3] is a decoded arc. Other
    // identifiers leave info unchanged.
    if (oid.Count >= 4 && oid.Arcs[0] == 2 && oid.Arcs[1] == 5 && oid.Arcs[2] == 29) {
      if (oid.Arcs[3] == 15) {
        // KeyUsage ::= BIT STRING
        DerHeader bits;
        if (!ReadDerHeader(value.Content, value.Length, &bits) ||
            !IsUniversal(bits, DER_TAG_BIT_STRING) || bits.Length < 1) {
          return false;
        }
        info->ExtensionFlags |= CERT_HAS_KEY_USAGE;
        info->KeyUsage = DecodeKeyUsage(bits.Content, bits.Length);
      } else if (oid.Arcs[3] == 19) {
        if (!ParseBasicConstraints(value.Content, value.Length, info)) return false;
      }
    }
    pos = extension_end;
  }
  return true;
}

// KeyUsage ::= BIT STRING { digitalSignature (0), nonRepudiation (1), ...,
//                           decipherOnly (8) }
uint32_t DecodeKeyUsage(const uint8_t* content, uint64_t length) {
  uint32_t result = 0;
  // Octet 0 is the unused-bits count, so the flags start at 1, and four octets fill the 32-bit
  // result. A content of that count octet alone gives 0.
  for (uint64_t i = 1; i < length && i <= 4; ++i) {
    uint8_t octet = content[i];
    uint8_t reversed = 0;
    // BIT STRING numbers bits from the top of each octet, so each octet is mirrored to put named
    // bit n at result bit n. 0xA0 becomes 0x05, bits 0 and 2; 0x80 in the second flag octet
    // becomes 0x100, bit 8.
    for (int bit = 0; bit < 8; ++bit) {
      reversed = static_cast<uint8_t>((reversed << 1) | (octet & 1));
      octet = static_cast<uint8_t>(octet >> 1);
    }
    result |= static_cast<uint32_t>(reversed) << (8 * (i - 1));
  }
  return result;
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE,
//                                 pathLenConstraint INTEGER (0..MAX) OPTIONAL }
bool ParseBasicConstraints(const uint8_t* p, uint64_t length, CertInfo* info) {
  DerHeader seq;
  if (!ReadDerHeader(p, length, &seq) || !IsUniversal(seq, DER_TAG_SEQUENCE)) return false;
  // Set before the contents are read, so an empty SEQUENCE still counts as present, with IsCa left
  // at 0 and no path length.
  info->ExtensionFlags |= CERT_HAS_BASIC_CONSTRAINTS;
  if (seq.Length == 0) return true;
  const uint8_t* end = ElementEnd(seq);
  DerHeader element;
  if (!ReadDerHeader(seq.Content, seq.Length, &element) ||
      element.TagClass != DER_CLASS_UNIVERSAL) {
    return false;
  }
  if (element.Tag == DER_TAG_BOOLEAN) {
    info->IsCa = element.Content[0];
    const uint8_t* next = ElementEnd(element);
    // A lone cA flag is complete; CERT_HAS_PATH_LEN then stays clear.
    if (next == end) return true;
    if (!ReadDerHeader(next, Remaining(next, end), &element) ||
        element.TagClass != DER_CLASS_UNIVERSAL) {
      return false;
    }
  }
  if (!IsUniversal(element, DER_TAG_INTEGER)) return false;
  uint32_t value = 0;
  for (uint32_t i = 0; i < element.Length; ++i) value = (value << 8) | element.Content[i];
  info->PathLenConstraint = value;
  // This flag is what tells an encoded path length of 0 from an absent one, since
  // PathLenConstraint is 0 in both cases.
  info->ExtensionFlags |= CERT_HAS_PATH_LEN;
  return true;
}

// Certificate ::= SEQUENCE { tbsCertificate TBSCertificate,
//                            signatureAlgorithm AlgorithmIdentifier,
//                            signatureValue BIT STRING }
CertInfo* ParseX509Certificate(const uint8_t* data, uint64_t length) {
  CertInfo* info = static_cast<CertInfo*>(frame::BlockPoolAllocate(sizeof(CertInfo)));
  if (info == nullptr) return nullptr;
  // The parsers rely on this zeroing: name counts start at 0, Email starts null, and optional
  // fields that never appear read as 0.
  uefi::ZeroMem(info, sizeof(*info));
  info->Encoding = data;
  DerHeader outer;
  if (!ReadDerHeader(data, length, &outer) || !IsUniversal(outer, DER_TAG_SEQUENCE)) {
    // Failure returns do not release the record or any name texts; they stay in the block pool
    // until the caller resets it.
    return nullptr;
  }
  const uint8_t* end = ElementEnd(outer);
  // Measured from data, so the header is included and octets behind the outer element are not.
  info->EncodingLength = static_cast<uint64_t>(end - data);
  info->TbsCertificate = outer.Content;
  const uint8_t* pos;
  if (!ParseTbsCertificate(outer.Content, outer.Length, info, &pos)) return nullptr;
  // The inner element is the first thing in the outer content, so the distance to pos covers its
  // header and contents, a contiguous range of the input.
  info->TbsCertificateLength = static_cast<uint64_t>(pos - outer.Content);

  DerHeader algorithm;
  if (!ReadDerHeader(pos, Remaining(pos, end), &algorithm) ||
      !ParseAlgorithmIdentifier(pos, Remaining(pos, end), &info->SignatureAlgorithm, &pos,
                                algorithm)) {
    return nullptr;
  }
  DerHeader signature;
  // The length is tested before Content[0] is read. That octet must be 0, so a signature has to be
  // a whole number of octets.
  if (!ReadDerHeader(pos, Remaining(pos, end), &signature) ||
      !IsUniversal(signature, DER_TAG_BIT_STRING) || signature.Length < 1 ||
      signature.Content[0] != 0) {
    return nullptr;
  }
  // Like the key, the signature is a pointer into the caller's data and stays valid only as long
  // as that buffer does.
  info->Signature = signature.Content + 1;
  info->SignatureLength = signature.Length - 1;
  return info;
}

}  // namespace nvram
