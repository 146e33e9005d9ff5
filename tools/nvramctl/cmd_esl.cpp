// nvramctl esl: would the firmware take this EFI_SIGNATURE_LIST payload in a
// db/dbx/KEK/PK write? The verdict comes from the firmware's own
// ValidateSignatureLists; the per-list report says which field it refuses.
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nvram/cert/x509.h"
#include "nvram/security/auth.h"
#include "nvram/security/auth_format.h"
#include "smm_frame/frame.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/inspect.h"

namespace nvramctl {
namespace {

// Judges a signature-list file twice and reports both results together. RunEsl reads the file and
// sets up the block pool, Examine fills a Report, and PrintJson or PrintText renders it; the exit
// code follows Report.status alone. Within Examine, FindDescriptor finds a leading descriptor,
// ValidateSignatureLists gives the status for the bytes after it, and a second walk over the same
// bytes collects a ListReport per list, with ListProblem putting a refusal into words. That walk
// explains the status and never sets it, so its checks have to follow the firmware's.
struct EslOptions {
  std::string file;
  // Only PK changes the verdict, through its one-list rule; the other names are just repeated in
  // the output.
  std::string variable = "db";
  bool json = false;
};

// An empty result is more than a missing label: ListProblem reads it as a refusal, and Examine
// then ends its walk. A type the firmware takes needs a row here, or its list is shown as refused
// beneath an accepted status.
const char* TypeName(const uefi::Guid& type) {
  static const struct {
    const uefi::Guid* guid;
    const char* name;
  } kTypes[] = {
      {&nvram::kCertX509Sha256Guid, "EFI_CERT_X509_SHA256"},
      {&nvram::kCertX509Sha384Guid, "EFI_CERT_X509_SHA384"},
      {&nvram::kCertX509Sha512Guid, "EFI_CERT_X509_SHA512"},
      {&nvram::kCertSha256Guid, "EFI_CERT_SHA256"},
      {&nvram::kCertX509Guid, "EFI_CERT_X509"},
      {&uefi::kCertRsa2048Guid, "EFI_CERT_RSA2048"},
      {&nvram::kCertRsa2048Sha256Guid, "EFI_CERT_RSA2048_SHA256"},
      {&nvram::kCertRsa2048Sha1Guid, "EFI_CERT_RSA2048_SHA1"},
      {&nvram::kCertExternalManagementGuid, "EFI_CERT_EXTERNAL_MANAGEMENT"},
  };
  for (const auto& t : kTypes) {
    if (uefi::GuidEqual(type, *t.guid)) return t.name;
  }
  return "";
}

// Works byte by byte, so p needs no alignment and the host's byte order does not matter: 4C 00 00
// 00 gives 76. The caller must have four readable bytes at p.
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// One list as its header states it, filled even when the sizes make no sense so that they can be
// shown. offset counts from the start of the file, descriptor included, not from the start of the
// payload.
struct ListReport {
  uint64_t offset = 0;
  std::string type;     // GUID text
  std::string typeName; // empty when not an accepted type
  uint32_t listSize = 0, headerSize = 0, signatureSize = 0;
  // Stays 0 when the header sizes do not allow a count, and then no certificate is looked at
  // either.
  uint64_t signatures = 0;
  bool certificateChecked = false;
  bool certificateAccepted = false;
  std::string subject;  // first CN of an accepted certificate
  std::string problem;  // why the firmware refuses this list; empty when it takes it
};

// An EFI_VARIABLE_AUTHENTICATION_2 descriptor ahead of the lists, as an
// efitools .auth file has it.
struct AuthDescriptor {
  // While this is false, payload_offset stays 0 and Examine takes the whole file as the payload.
  bool present = false;
  std::string time;         // the EFI_TIME as text
  uint32_t length = 0;      // dwLength: the WIN_CERTIFICATE_UEFI_GUID header and the signature
  uint64_t payload_offset = 0;
};

struct Report {
  AuthDescriptor auth;
  // Starts as the firmware's answer; Examine replaces it for a signed delete and for a PK payload
  // with several lists.
  uefi::Status status = uefi::EFI_SUCCESS;
  // The firmware's own count, whereas entries comes from the walk here and also keeps the list
  // that is refused.
  uint64_t lists = 0;
  std::vector<ListReport> entries;
  uint64_t tailOffset = 0, tailBytes = 0;  // bytes after the last list, left as they are
  std::string verdict;                     // the refusal in words; empty when accepted
  bool deletes = false;                    // an .auth file with no list: a signed delete
};

// Why one list is refused, judged on the list alone the way the firmware
// judges it inside a payload.
std::string ListProblem(const ListReport* r) {
  // The order of the tests matters: the range test precedes the subtraction of 28 and the owner
  // test precedes the modulo, so the arithmetic below can neither wrap nor divide by zero.
  if (r->typeName.empty()) return "signature type is not one the firmware accepts";
  if (r->listSize < nvram::kMinPayloadListSize || r->listSize > nvram::kMaxSignaturePayload) {
    return "SignatureListSize " + std::to_string(r->listSize) + " is outside 45..196608";
  }
  if (r->headerSize != 0) {
    return "SignatureHeaderSize is " + std::to_string(r->headerSize) + ", must be 0";
  }
  if (r->signatureSize < nvram::kSignatureOwnerBytes) {
    return "SignatureSize " + std::to_string(r->signatureSize) +
           " cannot hold the 16-byte owner GUID";
  }
  // The header size is known to be 0 here, so only the 28 fixed bytes come off. A 76-byte list
  // with 48-byte signatures leaves 48 % 48 = 0 and passes; a 77-byte one leaves 1 and is refused.
  if ((r->listSize - nvram::kSigListHeaderBytes) % r->signatureSize != 0) {
    return "the list ends inside a signature (size " + std::to_string(r->listSize) +
           " - 28 is not a multiple of " + std::to_string(r->signatureSize) + ")";
  }
  // Both flags are needed, since a list whose certificate was not looked at, such as one of
  // hashes, must not count as rejected.
  if (r->certificateChecked && !r->certificateAccepted) {
    return "the first certificate is rejected by the certificate walker";
  }
  return "";
}

// A descriptor is recognised by its certificate header: revision 0x0200,
// type WIN_CERT_TYPE_EFI_GUID and the PKCS#7 certificate type, with a
// dwLength that ends inside the file. A signature list starts with its type
// GUID instead, whose bytes 16..40 are its sizes.
AuthDescriptor FindDescriptor(const std::vector<uint8_t>& bytes) {
  AuthDescriptor d;
  // Makes the fixed offsets read below valid and keeps the size subtraction in the length test
  // from wrapping.
  if (bytes.size() < nvram::kAuth2MinSize) return d;
  const uint8_t* p = bytes.data();
  uint32_t length = Le32(p + nvram::kAuth2LengthOffset);
  constexpr uint32_t kRevisionOffset = nvram::kAuth2LengthOffset + 4;  // wRevision follows dwLength
  uint16_t revision = static_cast<uint16_t>(p[kRevisionOffset] | p[kRevisionOffset + 1] << 8);
  uint16_t type = static_cast<uint16_t>(p[nvram::kAuth2CertTypeFieldOffset] | p[nvram::kAuth2CertTypeFieldOffset + 1] << 8);
  uefi::Guid cert_type;
  std::memcpy(&cert_type, p + nvram::kAuth2CertTypeGuidOffset, sizeof(cert_type));
  // The upper bound on length is what lets Examine slice the file at payload_offset. A length that
  // reaches exactly to the end passes and leaves an empty payload. A mismatch is not an error: the
  // file is then read as bare lists.
  if (revision != 0x0200 || type != nvram::WIN_CERT_TYPE_EFI_GUID ||
      !uefi::GuidEqual(cert_type, nvram::kCertTypePkcs7Guid) || length < nvram::kWinCertificateUefiGuidHeader ||
      length > bytes.size() - nvram::kAuth2LengthOffset) {
    return d;
  }
  char time[48];
  // The year is two little-endian bytes, so E8 07 prints as 2024. The fields are not
  // range-checked; at their largest they need 25 characters, which the buffer holds.
  std::snprintf(time, sizeof(time), "%04u-%02u-%02u %02u:%02u:%02u", p[0] | p[1] << 8, p[2], p[3], p[4], p[5], p[6]);
  d.present = true;
  d.time = time;
  d.length = length;
  // dwLength counts from its own field, which follows the 16-byte time: a length of 1200 puts the
  // lists at offset 1216.
  d.payload_offset = nvram::kAuth2LengthOffset + uint64_t{length};
  return d;
}

Report Examine(const std::vector<uint8_t>& file, const EslOptions& options) {
  Report report;
  report.auth = FindDescriptor(file);
  // An .auth file: the lists after the descriptor are what a write checks
  // once the signature has been verified (which this command does not do).
  const std::vector<uint8_t> payload(file.begin() + static_cast<std::ptrdiff_t>(report.auth.payload_offset), file.end());
  // The validator is not told the variable, which is why the one-list rule for PK is applied
  // separately at the end.
  report.status = nvram::ValidateSignatureLists(payload.data(), payload.size(), &report.lists);
  // Describe every list the walk reaches, stopping where the firmware stops.
  uint64_t offset = 0;
  while (offset < payload.size()) {
    const uint8_t* list = payload.data() + offset;
    const uint64_t remaining = payload.size() - offset;
    // The header test has to come first, as it makes the size field at byte 16 readable. With one
    // 76-byte list in an 86-byte payload, the second round finds 10 bytes, fewer than a header,
    // and records them as a tail at payload offset 76.
    if (remaining < nvram::kSigListHeaderBytes || remaining < Le32(list + 16)) {
      report.tailOffset = report.auth.payload_offset + offset;
      report.tailBytes = remaining;
      break;
    }
    ListReport r;
    r.offset = report.auth.payload_offset + offset;
    uefi::Guid type;
    std::memcpy(&type, list, sizeof(type));
    char text[37];
    uefi::GuidToText(type, text);
    r.type = text;
    r.typeName = TypeName(type);
    r.listSize = Le32(list + 16);
    r.headerSize = Le32(list + 20);
    r.signatureSize = Le32(list + 24);
    // The sum is done in 64 bits because a header size of 0xFFFFFFF0 plus 28 would wrap to 12 in
    // 32 bits and pass. The owner test also rules out a division by zero. A 76-byte list with no
    // header and 48-byte signatures counts (76 - 28) / 48 = 1.
    if (r.signatureSize >= nvram::kSignatureOwnerBytes && r.listSize >= 28 + uint64_t{r.headerSize}) {
      r.signatures = (r.listSize - 28 - r.headerSize) / r.signatureSize;
    }
    // A count above 0 means the first signature lies inside the list, and the list is already
    // known to fit the payload, so the certificate's bytes exist. They start 28 + 16 = 44 bytes
    // into the list.
    if (uefi::GuidEqual(type, nvram::kCertX509Guid) && r.signatures > 0 && r.headerSize == 0) {
      r.certificateChecked = true;
      nvram::frame::BlockPoolReset();
      const nvram::CertInfo* info = nvram::ParseX509Certificate(
          list + 28 + nvram::kSignatureOwnerBytes, r.signatureSize - nvram::kSignatureOwnerBytes);
      r.certificateAccepted = info != nullptr;
      for (uint64_t i = 0; info != nullptr && i < info->Subject.Count; ++i) {
        if (info->Subject.Entries[i].Kind == nvram::CERT_NAME_COMMON_NAME) {
          r.subject = info->Subject.Entries[i].Text;
          break;
        }
      }
      // The subject has been copied into r by now; info must not be used after this reset.
      nvram::frame::BlockPoolReset();
    }
    r.problem = ListProblem(&r);
    const bool stop = !r.problem.empty();
    report.entries.push_back(r);
    // A size of 0 would leave offset where it is and repeat the same list for ever.
    if (stop || r.listSize == 0) break;
    offset += r.listSize;
  }

  // Tested before the status, so whatever the validator says about zero bytes does not count. An
  // empty payload implies a descriptor, because RunEsl turns away an empty file.
  if (report.auth.present && payload.empty()) {
    // A signed empty payload is how a delete of the variable is written.
    report.status = uefi::EFI_SUCCESS;
    report.verdict.clear();
    report.deletes = true;
  } else if (report.status == uefi::EFI_SECURITY_VIOLATION) {
    if (payload.size() > nvram::kMaxSignaturePayload) {
      report.verdict = "the payload is larger than 196608 bytes";
    } else {
      report.verdict = "the first list does not fit in the payload";
    }
  } else if (report.status != uefi::EFI_SUCCESS) {
    // The walk stops at its first problem, so the last entry is the refused list and its index is
    // entries.size() - 1. When the walk found no problem of its own, the verdict stays general
    // instead of blaming a list.
    if (report.entries.empty() || report.entries.back().problem.empty()) {
      report.verdict = "a signature list is malformed";
    } else {
      report.verdict = "list " + std::to_string(report.entries.size() - 1) + ": " +
                       report.entries.back().problem;
    }
  } else if (options.variable == "PK" && report.lists > 1) {
    // The validator has accepted the lists, so the status is replaced here to make the exit code
    // and the output show a refusal.
    report.status = uefi::EFI_INVALID_PARAMETER;
    report.verdict = "PK takes exactly one signature list, this payload has " +
                     std::to_string(report.lists);
  }
  return report;
}

void PrintJson(const Report& report, const EslOptions& options) {
  nlohmann::json lists = nlohmann::json::array();
  for (const ListReport& r : report.entries) {
    nlohmann::json j = {{"offset", r.offset},
                        {"type", r.type},
                        {"type_name", r.typeName.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.typeName)},
                        {"list_size", r.listSize},
                        {"header_size", r.headerSize},
                        {"signature_size", r.signatureSize},
                        {"signatures", r.signatures}};
    if (r.certificateChecked) {
      // A common name can hold bytes that are not UTF-8, on which dump would throw. ValidUtf8
      // makes the text printable, and the hex form next to it keeps the exact bytes.
      j["certificate"] = {{"accepted", r.certificateAccepted},
                          {"subject_cn", r.subject.empty() ? nlohmann::json(nullptr) : nlohmann::json(ValidUtf8(r.subject))}};
      if (!r.subject.empty()) j["certificate"]["subject_cn_hex"] = HexString({r.subject.begin(), r.subject.end()});
    }
    j["problem"] = r.problem.empty() ? nlohmann::json(nullptr) : nlohmann::json(r.problem);
    lists.push_back(j);
  }
  const char* status = uefi::StatusName(report.status);
  nlohmann::json auth = nullptr;
  if (report.auth.present) {
    auth = {{"time", report.auth.time},
            {"certificate_bytes", report.auth.length},
            {"payload_offset", report.auth.payload_offset},
            {"signature_checked", false}};
  }
  nlohmann::json out = {{"variable", options.variable},
                        {"auth_descriptor", auth},
                        {"deletes", report.deletes},
                        {"accepted", report.status == uefi::EFI_SUCCESS},
                        {"status", status != nullptr ? status : "?"},
                        {"lists_counted", report.lists},
                        {"lists", lists}};
  out["reason"] = report.verdict.empty() ? nlohmann::json(nullptr) : nlohmann::json(report.verdict);
  // Only an accepted payload has a tail the write leaves alone; on a refusal
  // those bytes are the list that does not fit.
  if (report.tailBytes != 0 && report.status == uefi::EFI_SUCCESS) {
    out["ignored_tail"] = {{"offset", report.tailOffset}, {"bytes", report.tailBytes}};
  }
  std::printf("%s\n", out.dump(2).c_str());
}

void PrintText(const Report& report, const EslOptions& options) {
  if (report.auth.present) {
    std::printf("this is an .auth file: an authentication descriptor (time %s, %u-byte PKCS#7 certificate) "
                "and the signature lists from offset %llu; the signature is not checked here\n",
                report.auth.time.c_str(), report.auth.length,
                static_cast<unsigned long long>(report.auth.payload_offset));
  }
  for (size_t i = 0; i < report.entries.size(); ++i) {
    const ListReport& r = report.entries[i];
    std::printf("list %zu at %llu: %s, %u bytes, header %u, %llu x %u-byte signature%s\n", i,
                static_cast<unsigned long long>(r.offset),
                r.typeName.empty() ? r.type.c_str() : r.typeName.c_str(), r.listSize, r.headerSize,
                static_cast<unsigned long long>(r.signatures), r.signatureSize,
                r.signatures == 1 ? "" : "s");
    if (r.certificateChecked) {
      std::printf("  first certificate %s%s%s\n", r.certificateAccepted ? "accepted" : "rejected",
                  r.subject.empty() ? "" : ", CN=", DisplayBytes(r.subject).c_str());
    }
    if (!r.problem.empty()) std::printf("  refused: %s\n", r.problem.c_str());
  }
  if (report.tailBytes != 0 && report.status == uefi::EFI_SUCCESS) {
    std::printf("%llu trailing bytes at %llu are not a list; a write keeps them unchecked\n",
                static_cast<unsigned long long>(report.tailBytes),
                static_cast<unsigned long long>(report.tailOffset));
  }
  // Comes before the test for success, because a delete also carries EFI_SUCCESS and would
  // otherwise be reported as an accepted payload.
  if (report.deletes) {
    std::printf("no signature list after the descriptor: a write of this file deletes %s\n",
                options.variable.c_str());
  } else if (report.status == uefi::EFI_SUCCESS) {
    std::printf("accepted for %s: %llu list%s\n", options.variable.c_str(),
                static_cast<unsigned long long>(report.lists), report.lists == 1 ? "" : "s");
  } else {
    const char* status = uefi::StatusName(report.status);
    std::printf("refused for %s (%s): %s\n", options.variable.c_str(), status ? status : "?",
                report.verdict.c_str());
  }
}

int RunEsl(const EslOptions& options) {
  const std::vector<uint8_t> payload = ReadInput(options.file, "signature list");
  if (payload.empty()) throw ToolError("signature list '" + options.file + "' is empty", kExitUnusable);
  EnsureBlockPool();
  // Examine resets the pool around its certificate parses, so a missing pool has to end the run
  // before that.
  if (nvram::frame::gFrame.Pool == nullptr) throw ToolError("no block pool", kExitUnusable);
  const Report report = Examine(payload, options);
  if (options.json) {
    PrintJson(report, options);
  } else {
    PrintText(report, options);
  }
  return report.status == uefi::EFI_SUCCESS ? kExitOk : kExitRefused;
}

Registrar reg("61-esl", [](CLI::App& app) {
  // Shared ownership, because the callback runs while the command line is parsed, after this
  // function has returned, and the options bound below write into the same object.
  auto options = std::make_shared<EslOptions>();
  CLI::App* cmd = app.add_subcommand(
      "esl", "check an EFI_SIGNATURE_LIST file the way a db/dbx/KEK/PK write checks it");
  cmd->add_option("FILE", options->file,
                  "signature-list file (the payload), or an .auth file (descriptor and payload: the lists "
                  "after the descriptor are checked, its signature is not); - reads standard input")
      ->required();
  cmd->add_option("--var", options->variable, "variable the payload is meant for")
      ->check(CLI::IsMember({"db", "dbx", "dbt", "dbr", "KEK", "PK"}))
      ->capture_default_str();
  cmd->add_flag("--json", options->json, "print the result as JSON");
  cmd->footer("Exit status: 0 accepted, 1 refused, 2 unusable input.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunEsl(*options); })); });
});

}  // namespace
}  // namespace nvramctl
