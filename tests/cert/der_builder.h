// A small DER writer for building certificates field by field in tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace der {

using Bytes = std::vector<uint8_t>;

// Sizes below 0x80 take one octet. Larger ones take 0x80 plus the octet count, then the size in
// big-endian order without leading zeros: 300 becomes 82 01 2C.
inline Bytes Length(size_t n) {
  if (n < 0x80) return {static_cast<uint8_t>(n)};
  Bytes octets;
  for (size_t v = n; v != 0; v >>= 8) octets.insert(octets.begin(), static_cast<uint8_t>(v));
  octets.insert(octets.begin(), static_cast<uint8_t>(0x80 | octets.size()));
  return octets;
}

// The length is computed from the content, so a test that needs a wrong length has to write the
// header bytes by hand.
inline Bytes Tlv(uint8_t identifier, const Bytes& content) {
  Bytes out{identifier};
  Bytes len = Length(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Empty parts leave no trace, which is how an optional field is dropped from a structure.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
// The parts stay in the order given; they are not sorted.
inline Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }
// The octets are written as they are, with no sign padding or trimming, so an empty or non-minimal
// INTEGER can be built.
inline Bytes Int(const Bytes& octets) { return Tlv(0x02, octets); }
inline Bytes Text(uint8_t identifier, const std::string& s) {
  return Tlv(identifier, Bytes(s.begin(), s.end()));
}
// The unused-bits count is not checked against the octets, so invalid combinations can be built
// too.
inline Bytes Bits(uint8_t unused, const Bytes& octets) {
  Bytes c{unused};
  c.insert(c.end(), octets.begin(), octets.end());
  return Tlv(0x03, c);
}

// Needs at least two arcs, since the first two share one subidentifier. Arcs 1, 2, 840 give 2A 86
// 48: 1 * 40 + 2 is 0x2A, and 840 is 6 * 128 + 72.
inline Bytes Oid(const std::vector<uint32_t>& arcs) {
  Bytes c;
  auto put = [&c](uint32_t v) {
    Bytes groups{static_cast<uint8_t>(v & 0x7F)};
    // Groups are added from the lowest seven bits upwards; all but the last octet carry the
    // continuation bit 0x80.
    for (v >>= 7; v != 0; v >>= 7) groups.insert(groups.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
    c.insert(c.end(), groups.begin(), groups.end());
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return Tlv(0x06, c);
}

inline Bytes AlgId(const std::vector<uint32_t>& arcs) { return Seq({Oid(arcs), Tlv(0x05, {})}); }

inline const std::vector<uint32_t> kSha256WithRsa = {1, 2, 840, 113549, 1, 1, 11};
inline const std::vector<uint32_t> kRsaEncryption = {1, 2, 840, 113549, 1, 1, 1};
inline const std::vector<uint32_t> kCommonName = {2, 5, 4, 3};
inline const std::vector<uint32_t> kOrganization = {2, 5, 4, 10};
inline const std::vector<uint32_t> kCountry = {2, 5, 4, 6};
inline const std::vector<uint32_t> kSerialNumberAttr = {2, 5, 4, 5};
inline const std::vector<uint32_t> kEmail = {1, 2, 840, 113549, 1, 9, 1};
inline const std::vector<uint32_t> kDomainComponent = {0, 9, 2342, 19200300, 100, 1, 25};

inline Bytes Rdn(const std::vector<uint32_t>& type, const Bytes& value) {
  return Set({Seq({Oid(type), value})});
}

// The fields of a certificate, each replaceable; Build() assembles them.
struct Cert {
  // The encoded number is one less than the version's name, so 2 means v3.
  Bytes version = Tlv(0xA0, Int({0x02}));
  Bytes serial = Int({0x01, 0x23});
  Bytes tbs_algorithm = AlgId(kSha256WithRsa);
  Bytes issuer = Seq({Rdn(kCountry, Text(0x13, "US")), Rdn(kCommonName, Text(0x0C, "Issuer"))});
  Bytes not_before = Text(0x17, "200101000000Z");
  Bytes not_after = Text(0x17, "300101000000Z");
  Bytes validity_extra;
  Bytes subject = Seq({Rdn(kOrganization, Text(0x0C, "Org")), Rdn(kCommonName, Text(0x0C, "Subject"))});
  Bytes spki = Seq({AlgId(kRsaEncryption), Bits(0x00, {0x30, 0x03, 0x02, 0x01, 0x05})});
  Bytes after_key;  // unique IDs, extensions, anything
  Bytes tbs_extra;
  Bytes signature_algorithm = AlgId(kSha256WithRsa);
  Bytes signature = Bits(0x00, {0xAA, 0xBB, 0xCC});
  Bytes trailer;  // inside the outer SEQUENCE after the signature

  // The order here is the order on the wire. A cleared member simply disappears, so tests remove a
  // field by emptying it.
  Bytes Tbs() const {
    return Seq({version, serial, tbs_algorithm, issuer,
                Seq({not_before, not_after, validity_extra}), subject, spki, after_key, tbs_extra});
  }
  Bytes Build() const { return Seq({Tbs(), signature_algorithm, signature, trailer}); }
};

// The critical argument is a whole BOOLEAN element, not a flag; by default it is left out.
inline Bytes Extension(const std::vector<uint32_t>& id, const Bytes& value, const Bytes& critical = {}) {
  return Seq({Oid(id), critical, Tlv(0x04, value)});
}
inline Bytes Extensions(std::initializer_list<Bytes> list) { return Tlv(0xA3, Seq(list)); }

}  // namespace der
