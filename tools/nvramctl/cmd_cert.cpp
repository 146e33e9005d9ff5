// nvramctl cert: does the firmware's certificate walker accept this
// certificate, and what does it read from it? The bytes go to the same
// ParseX509Certificate an authenticated db/KEK/PK write uses; OpenSSL only
// unwraps PEM.
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nvram/cert/x509.h"
#include "smm_frame/frame.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"

namespace nvramctl {
namespace {

struct CertOptions {
  std::string file;
  bool json = false;
};

// DER as given, or the body of the first PEM certificate block. Throws
// ToolError when the file is unusable.
std::vector<uint8_t> ReadCertificateFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadInput(path, "certificate");
  if (bytes.empty()) throw ToolError("certificate '" + path + "' is empty", kExitUnusable);
  static const char kPem[] = "-----BEGIN ";
  // Only the first 4096 bytes are searched, so explanatory text may precede the PEM block as long
  // as the marker begins and ends within them.
  const std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 4096));
  // Without a marker the bytes go on as DER, unjudged; whether they are a certificate is for the
  // walker to say.
  if (head.find(kPem) == std::string::npos) return bytes;
  // The BIO reads from bytes without copying them. It is declared later and so is freed first,
  // while the vector still exists.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  // Skips blocks of other types, such as a key stored ahead of the certificate. Each read moves on
  // through the buffer, and running out of blocks ends the loop through the throw.
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      throw ToolError("certificate '" + path + "': no PEM certificate block could be read", kExitUnusable);
    }
    const bool certificate = std::strcmp(name, "CERTIFICATE") == 0 ||
                             std::strcmp(name, "X509 CERTIFICATE") == 0;
    // Both the name comparison and this copy must come before the frees below, which release the
    // buffers that name and data point to.
    std::vector<uint8_t> der(data, data + length);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (certificate) {
      if (der.empty()) throw ToolError("certificate '" + path + "': empty PEM certificate block", kExitUnusable);
      return der;
    }
  }
}

// Where and why the walker refuses a certificate: its fields are taken one
// at a time, in the walker's order, with the walker's own steps, and the
// first that fails is named with the offset of its element. The verdict is
// always ParseX509Certificate's; this only explains it.
struct Fault {
  std::string reason;
  // Counted from the first DER byte. For PEM input it is a position in the decoded block, not in
  // the file.
  uint64_t offset = 0;
};

// The class must match as well as the number, because numbers repeat across classes: context tag
// [2] and INTEGER both carry 2.
bool IsUniversal(const nvram::DerHeader& h, uint32_t tag) {
  return h.TagClass == nvram::DER_CLASS_UNIVERSAL && h.Tag == tag;
}

// Keeps pos at the start of the field being checked and moves it only once that field has passed,
// so at(pos) in a message is the offset of the failing element. The parsers' output goes into a
// local CertInfo that is thrown away; only the first failure matters. RunCert resets the block
// pool before calling this.
Fault Diagnose(const uint8_t* data, uint64_t length) {
  using nvram::DerHeader;
  auto at = [&](const uint8_t* p) { return static_cast<uint64_t>(p - data); };
  // Gives each reader its limit. The result is unsigned, so p must never be past end.
  auto left = [](const uint8_t* p, const uint8_t* end) { return static_cast<uint64_t>(end - p); };
  const char* kHeader = ": its header is malformed or its length runs past the enclosing element";
  DerHeader outer;
  if (!nvram::ReadDerHeader(data, length, &outer)) return {std::string("Certificate") + kHeader, 0};
  if (!IsUniversal(outer, nvram::DER_TAG_SEQUENCE)) return {"Certificate: not a SEQUENCE", 0};
  // The outer SEQUENCE's own length, not the input length, bounds everything below.
  const uint8_t* end = outer.Content + outer.Length;

  const uint8_t* tbs = outer.Content;
  DerHeader seq;
  if (!nvram::ReadDerHeader(tbs, left(tbs, end), &seq)) return {std::string("tbsCertificate") + kHeader, at(tbs)};
  if (!IsUniversal(seq, nvram::DER_TAG_SEQUENCE)) return {"tbsCertificate: not a SEQUENCE", at(tbs)};
  // Fields inside tbsCertificate are limited by tend; the two that follow it are limited by end.
  const uint8_t* tend = seq.Content + seq.Length;
  const uint8_t* pos = seq.Content;
  DerHeader element;
  if (!nvram::ReadDerHeader(pos, left(pos, tend), &element)) return {std::string("version or serialNumber") + kHeader, at(pos)};
  // The version is optional and defaults to 0, meaning v1. When it is absent, the element just
  // read is already the serial number.
  uint32_t version = 0;
  if (element.TagClass == nvram::DER_CLASS_CONTEXT) {
    DerHeader v;
    if (!nvram::ReadDerHeader(element.Content, element.Length, &v) || !IsUniversal(v, nvram::DER_TAG_INTEGER) ||
        v.Length != 1) {
      return {"version: not a one-octet INTEGER inside [0]", at(element.Content)};
    }
    version = v.Content[0];
    if (version > 2) return {"version: " + std::to_string(version) + " is not 0, 1 or 2 (v1 to v3)", at(v.Content)};
    // Continues after the single value octet. For A0 03 02 01 02 at offset 0, the INTEGER's header
    // is at 2 and its value at 4, so the serial number is read from 5.
    pos = v.Content + 1;
    if (!nvram::ReadDerHeader(pos, left(pos, tend), &element)) return {std::string("serialNumber") + kHeader, at(pos)};
  }
  // On either path element now holds the serial number's header: read directly when there is no
  // version, or read again after it.
  if (!IsUniversal(element, nvram::DER_TAG_INTEGER) || element.Length < 1 ||
      element.Length > nvram::kMaxSerialOctets) {
    return {"serialNumber: not an INTEGER of 1 to 20 octets", at(pos)};
  }
  pos = element.Content + element.Length;

  nvram::CertInfo info{};
  // Each parser sets this to the byte after its field. It is copied to pos only on success, which
  // keeps pos on the failing field otherwise.
  const uint8_t* next = nullptr;
  DerHeader algorithm;
  // The header is read first because ParseAlgorithmIdentifier takes it as an argument along with
  // the bytes.
  if (!nvram::ReadDerHeader(pos, left(pos, tend), &algorithm) ||
      !nvram::ParseAlgorithmIdentifier(pos, left(pos, tend), &info.TbsSignatureAlgorithm, &next, algorithm)) {
    return {"signature: not an AlgorithmIdentifier (a SEQUENCE starting with an OID)", at(pos)};
  }
  pos = next;
  if (!nvram::ParseName(pos, left(pos, tend), &info.Issuer, &next)) {
    return {"issuer: not a Name (SEQUENCE of SETs of type-value SEQUENCEs) the walker reads", at(pos)};
  }
  pos = next;
  if (!nvram::ParseValidity(pos, left(pos, tend), &info, &next)) {
    return {"validity: not two times the walker reads (UTCTime YYMMDDHHMMSSZ or GeneralizedTime)", at(pos)};
  }
  pos = next;
  if (!nvram::ParseName(pos, left(pos, tend), &info.Subject, &next)) {
    return {"subject: not a Name (SEQUENCE of SETs of type-value SEQUENCEs) the walker reads", at(pos)};
  }
  pos = next;
  if (!nvram::ParseSubjectPublicKeyInfo(pos, left(pos, tend), &info, &next)) {
    return {"subjectPublicKeyInfo: not an AlgorithmIdentifier and a BIT STRING in a SEQUENCE", at(pos)};
  }
  pos = next;
  // Optional fields are looked at only for v2 and v3. In a v1 certificate, bytes left here are
  // passed over without a message.
  if (pos != tend && version != 0) {
    if (!nvram::ReadDerHeader(pos, left(pos, tend), &element) || element.TagClass != nvram::DER_CLASS_CONTEXT) {
      return {"after subjectPublicKeyInfo: not a context-tagged field ([1], [2] or [3])", at(pos)};
    }
    // Takes [1] and then [2], each optional and in that order. With [1] followed by [3], the first
    // round consumes [1] and loads [3] into element; the second round finds no match and leaves
    // [3] for the extensions check.
    for (uint32_t unique_tag = 1; unique_tag <= 2 && pos != tend; ++unique_tag) {
      if (element.Tag != unique_tag) continue;
      pos = element.Content + element.Length;
      if (pos != tend &&
          (!nvram::ReadDerHeader(pos, left(pos, tend), &element) || element.TagClass != nvram::DER_CLASS_CONTEXT)) {
        return {"after a unique identifier: not a context-tagged field", at(pos)};
      }
    }
    // The end test matters: when a unique identifier was the last field, no new header was read
    // and element still describes the old one.
    if (pos != tend && element.Tag == 3) {
      // The encoded number is one less than the usual name, so 2 is v3.
      if (version != 2) return {"extensions: only a v3 certificate may carry them", at(pos)};
      if (!nvram::ParseExtensions(element.Content, element.Length, &info)) {
        return {"extensions: an Extension is malformed (extnID, critical TRUE only, extnValue OCTET STRING; "
                "keyUsage a BIT STRING, basicConstraints a SEQUENCE)",
                at(pos)};
      }
    }
  }
  // Jumps to the end of tbsCertificate whatever was left unread inside it, because the signature
  // fields start there.
  pos = tend;
  if (!nvram::ReadDerHeader(pos, left(pos, end), &algorithm) ||
      !nvram::ParseAlgorithmIdentifier(pos, left(pos, end), &info.SignatureAlgorithm, &next, algorithm)) {
    return {"signatureAlgorithm: not an AlgorithmIdentifier after tbsCertificate", at(pos)};
  }
  pos = next;
  DerHeader signature;
  // The first content octet of a BIT STRING is its count of unused bits. The length test has to
  // come before it is read, since an empty string has no such octet.
  if (!nvram::ReadDerHeader(pos, left(pos, end), &signature) || !IsUniversal(signature, nvram::DER_TAG_BIT_STRING) ||
      signature.Length < 1 || signature.Content[0] != 0) {
    return {"signatureValue: not a BIT STRING with 0 unused bits", at(pos)};
  }
  // Reached when every step passes by itself although the walker refused the whole, so no element
  // can be named and the offset is 0.
  return {"no single field is to blame (the block pool may be full)", 0};
}

std::string OidText(const nvram::OidArcs& oid) {
  std::string s;
  for (uint64_t i = 0; i < oid.Count; ++i) {
    if (i) s += '.';
    s += std::to_string(oid.Arcs[i]);
  }
  return s;
}

// Matches the whole dotted text. An unknown OID gives an empty string rather than null, so callers
// can build a std::string from it and fall back to the dotted form.
const char* OidName(const std::string& dotted) {
  static const struct {
    const char* oid;
    const char* name;
  } kNames[] = {
      {"1.2.840.113549.1.1.1", "rsaEncryption"},
      {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption"},
      {"1.2.840.113549.1.1.10", "rsassaPss"},
      {"1.2.840.113549.1.1.11", "sha256WithRSAEncryption"},
      {"1.2.840.113549.1.1.12", "sha384WithRSAEncryption"},
      {"1.2.840.113549.1.1.13", "sha512WithRSAEncryption"},
      {"1.2.840.10045.2.1", "ecPublicKey"},
      {"1.2.840.10045.4.3.2", "ecdsa-with-SHA256"},
      {"1.2.840.10045.4.3.3", "ecdsa-with-SHA384"},
      {"1.3.101.112", "Ed25519"},
  };
  for (const auto& n : kNames) {
    if (dotted == n.oid) return n.name;
  }
  return "";
}

const char* KindName(uint32_t kind) {
  switch (kind) {
    case nvram::CERT_NAME_DOMAIN_COMPONENT: return "DC";
    case nvram::CERT_NAME_COMMON_NAME: return "CN";
    case nvram::CERT_NAME_COUNTRY: return "C";
    case nvram::CERT_NAME_LOCALITY: return "L";
    case nvram::CERT_NAME_STATE_OR_PROVINCE: return "ST";
    case nvram::CERT_NAME_ORGANIZATION: return "O";
    case nvram::CERT_NAME_ORGANIZATIONAL_UNIT: return "OU";
    default: return "?";
  }
}

// Treats the value as seconds since 1970 in UTC, so 0 prints as 1970-01-01 00:00:00 UTC. Widening
// to time_t before the conversion keeps values above 0x7FFFFFFF from turning negative where time_t
// has 64 bits.
std::string DateText(uint32_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buffer;
}

// The separator goes between bytes only: 0A FF with ":" gives "0a:ff", and zero bytes give an
// empty string.
std::string Hex(const uint8_t* p, uint64_t n, const char* separator = "") {
  std::string s;
  char b[4];
  for (uint64_t i = 0; i < n; ++i) {
    if (i) s += separator;
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// Indexed by bit number, so the order must stay that of the X.509 KeyUsage bits.
const char* const kKeyUsageNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                      "dataEncipherment", "keyAgreement",   "keyCertSign",
                                      "cRLSign",          "encipherOnly",   "decipherOnly"};

// Lists names from the lowest bit up: 0x60 has bits 5 and 6 set and gives keyCertSign and cRLSign.
// Bits past the table appear by number, such as "bit9", so none is lost and the table is never
// read past its end.
std::vector<std::string> KeyUsageNames(uint32_t bits) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < 32; ++i) {
    if (!(bits & (1u << i))) continue;
    out.push_back(i < 9 ? kKeyUsageNames[i] : "bit" + std::to_string(i));
  }
  return out;
}

// Text goes through ValidUtf8 because the JSON library throws on invalid UTF-8 when the document
// is dumped. The hex form beside it keeps the text's bytes as they were.
nlohmann::json NameJson(const nvram::CertName& name) {
  nlohmann::json attrs = nlohmann::json::array();
  for (uint64_t i = 0; i < name.Count; ++i) {
    // The walker's text is the value octets without their 0x00 octets (a
    // BMPString of ASCII reads as ASCII); anything else need not be UTF-8.
    const std::string text = name.Entries[i].Text;
    attrs.push_back({{"type", KindName(name.Entries[i].Kind)},
                     {"value", ValidUtf8(text)},
                     {"value_hex", HexString({text.begin(), text.end()})}});
  }
  nlohmann::json j = {{"attributes", attrs}};
  // A certificate without an e-mail address gets null, which a reader can tell from an empty
  // address.
  j["email"] = name.Email ? nlohmann::json(ValidUtf8(name.Email)) : nlohmann::json(nullptr);
  return j;
}

std::string NameText(const nvram::CertName& name) {
  std::string s;
  for (uint64_t i = 0; i < name.Count; ++i) {
    if (i) s += ", ";
    s += std::string(KindName(name.Entries[i].Kind)) + "=" + DisplayBytes(name.Entries[i].Text);
  }
  // The address is kept apart from the attribute list, so it comes last here whatever its place in
  // the certificate.
  if (name.Email) s += std::string(s.empty() ? "" : ", ") + "emailAddress=" + DisplayBytes(name.Email);
  return s.empty() ? "(empty)" : s;
}

nlohmann::json AlgorithmJson(const nvram::OidArcs& oid) {
  const std::string dotted = OidText(oid);
  return {{"oid", dotted}, {"name", OidName(dotted)}};
}

std::string AlgorithmText(const nvram::OidArcs& oid) {
  const std::string dotted = OidText(oid);
  const std::string name = OidName(dotted);
  // Shows the name with the OID in brackets, or the OID alone when the table has no name for it.
  return name.empty() ? dotted : name + " (" + dotted + ")";
}

// A null info selects the rejected form, and only then is fault read.
void PrintJson(const nvram::CertInfo* info, const Fault& fault) {
  nlohmann::json j;
  j["accepted"] = info != nullptr;
  j["checks"] = "structure";  // never a signature
  if (info == nullptr) j["reason"] = fault.reason, j["offset"] = fault.offset;
  if (info != nullptr) {
    const uint32_t f = info->ExtensionFlags;
    // The certificate encodes v1 as 0, so a stored 2 is reported as 3. The text output shows both
    // numbers.
    j["version"] = info->Version + 1;
    j["serial"] = Hex(info->SerialNumber, info->SerialNumberLength);
    j["issuer"] = NameJson(info->Issuer);
    j["subject"] = NameJson(info->Subject);
    j["not_before"] = {{"seconds", info->NotBefore}, {"date", DateText(info->NotBefore)}};
    j["not_after"] = {{"seconds", info->NotAfter}, {"date", DateText(info->NotAfter)}};
    j["public_key"] = {{"algorithm", AlgorithmJson(info->PublicKeyAlgorithm)},
                       {"bytes", info->PublicKeyLength}};
    j["tbs_signature_algorithm"] = AlgorithmJson(info->TbsSignatureAlgorithm);
    j["signature"] = {{"algorithm", AlgorithmJson(info->SignatureAlgorithm)},
                      {"bytes", info->SignatureLength}};
    // These say whether each item was present, which the values below cannot: a "ca" of false may
    // come from an absent basicConstraints or from one that says so.
    j["extensions"] = {{"basic_constraints", (f & nvram::CERT_HAS_BASIC_CONSTRAINTS) != 0},
                       {"path_len", (f & nvram::CERT_HAS_PATH_LEN) != 0},
                       {"key_usage", (f & nvram::CERT_HAS_KEY_USAGE) != 0}};
    j["ca"] = info->IsCa != 0;
    // Null means no limit was given, which differs from a limit of 0.
    j["path_len_constraint"] = (f & nvram::CERT_HAS_PATH_LEN) ? nlohmann::json(info->PathLenConstraint)
                                                              : nlohmann::json(nullptr);
    j["key_usage"] = {{"bits", info->KeyUsage}, {"names", KeyUsageNames(info->KeyUsage)}};
    j["encoding_bytes"] = info->EncodingLength;
    j["tbs_bytes"] = info->TbsCertificateLength;
  }
  std::printf("%s\n", j.dump(2).c_str());
}

void PrintText(const nvram::CertInfo* info, const Fault& fault) {
  if (info == nullptr) {
    std::printf("rejected at byte offset %llu: %s\n", static_cast<unsigned long long>(fault.offset),
                fault.reason.c_str());
    std::printf("(the structure is checked as the firmware reads it; no signature is verified)\n");
    return;
  }
  const uint32_t f = info->ExtensionFlags;
  std::printf("accepted (the structure as the firmware reads it; no signature is verified)\n");
  std::printf("version        %u (v%u)\n", info->Version, info->Version + 1);
  // An empty serial prints as 0 here, while the JSON output leaves it as an empty string.
  std::printf("serial         %s\n",
              info->SerialNumberLength ? Hex(info->SerialNumber, info->SerialNumberLength, ":").c_str() : "0");
  std::printf("issuer         %s\n", NameText(info->Issuer).c_str());
  std::printf("subject        %s\n", NameText(info->Subject).c_str());
  std::printf("not before     %u (%s)\n", info->NotBefore, DateText(info->NotBefore).c_str());
  std::printf("not after      %u (%s)\n", info->NotAfter, DateText(info->NotAfter).c_str());
  std::printf("key            %s, %llu bytes\n", AlgorithmText(info->PublicKeyAlgorithm).c_str(),
              static_cast<unsigned long long>(info->PublicKeyLength));
  std::printf("tbs signature  %s\n", AlgorithmText(info->TbsSignatureAlgorithm).c_str());
  std::printf("signature      %s, %llu bytes\n", AlgorithmText(info->SignatureAlgorithm).c_str(),
              static_cast<unsigned long long>(info->SignatureLength));
  std::string ext;
  // The path length is printed only inside basicConstraints, the extension that carries it.
  if (f & nvram::CERT_HAS_BASIC_CONSTRAINTS) {
    ext += std::string("basicConstraints (cA ") + (info->IsCa ? "true" : "false");
    if (f & nvram::CERT_HAS_PATH_LEN) ext += ", pathLen " + std::to_string(info->PathLenConstraint);
    ext += ")";
  }
  if (f & nvram::CERT_HAS_KEY_USAGE) ext += std::string(ext.empty() ? "" : " ") + "keyUsage";
  // Only these two extensions are reported, hence "none seen": the certificate may still carry
  // others.
  std::printf("extensions     %s\n", ext.empty() ? "none seen" : ext.c_str());
  if (f & nvram::CERT_HAS_KEY_USAGE) {
    std::string names;
    for (const std::string& n : KeyUsageNames(info->KeyUsage)) names += (names.empty() ? "" : ", ") + n;
    std::printf("key usage      0x%04x %s\n", info->KeyUsage, names.c_str());
  }
}

// Reads the file, parses it on a freshly reset block pool, explains a refusal if there was one,
// prints, and turns the verdict into the exit status. Unusable input leaves by a ToolError
// instead.
int RunCert(const CertOptions& options) {
  std::vector<uint8_t> der = ReadCertificateFile(options.file);
  EnsureBlockPool();
  if (nvram::frame::gFrame.Pool == nullptr) throw ToolError("no block pool", kExitUnusable);
  nvram::frame::BlockPoolReset();
  const nvram::CertInfo* info = nvram::ParseX509Certificate(der.data(), der.size());
  Fault fault;
  if (info == nullptr) {
    // Clears whatever the refused parse left behind, so the diagnosis starts with as much room as
    // the walker had. This is done only on refusal, because info is still needed for printing
    // otherwise.
    nvram::frame::BlockPoolReset();
    fault = Diagnose(der.data(), der.size());
  }
  if (options.json) {
    PrintJson(info, fault);
  } else {
    PrintText(info, fault);
  }
  // Comes after printing, which is the last use of the parsed fields. The line below only tests
  // the pointer for null and does not follow it.
  nvram::frame::BlockPoolReset();
  return info != nullptr ? kExitOk : kExitRefused;
}

Registrar reg("60-cert", [](CLI::App& app) {
  // Shared ownership is needed because this function returns before the command line is parsed.
  // The callback captures the pointer by value and so keeps the options alive until it runs.
  auto options = std::make_shared<CertOptions>();
  CLI::App* cmd = app.add_subcommand(
      "cert", "check a certificate's structure (DER or PEM) with the firmware's certificate walker; "
              "signatures are not verified");
  cmd->add_option("FILE", options->file, "certificate file; - reads standard input")->required();
  cmd->add_flag("--json", options->json, "print the result as JSON");
  cmd->footer("Exit status: 0 accepted, 1 rejected, 2 unusable input.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunCert(*options); })); });
});

}  // namespace
}  // namespace nvramctl
