// nvramctl explain: why the driver would accept or refuse a signed write.
//
// nvram_smm boots on an in-memory copy of the image. The request checks, the
// authentication steps of the write (nvram/security/auth_steps.h) and the
// Secure Boot state are then asked one at a time, on copies of the payload
// and of the stored authentication state, so that each reason comes from the
// step that decides it. Last, the write itself runs on the copy, so the status
// shown is exactly the one the write returns; nothing reaches the file.
//
// Only the firmware linked into the tool can be asked step by step. A driver
// loaded from a file (--driver PATH.efi) shows nothing but its protocols, so
// main.cpp refuses that option for explain rather than explain one build
// while another would run.
#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvram/board/board_hooks.h"
#include "nvram/secure_boot/secure_boot.h"
#include "nvram/security/auth_steps.h"
#include "nvram/services/name_rules.h"
#include "nvram/services/set_variable.h"
#include "nvram/store/var_store.h"
#include "platform/client/comm_client.h"
#include "platform/crypto/crypto_service.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/firmware_session.h"
#include "tools/nvramctl/secure_boot_modes.h"

namespace nvramctl {
namespace {

using uefi::Status;

// Collects the reasons for one signed write and then lets the real write decide. RunExplain parses
// its arguments, boots the session, reads the modes and the stored record through LookUp, and asks
// the steps in turn, each answer going into an Account as a text with a status. The trial
// SetVariable comes last because it can change the store that the questions read. Its status is
// matched against the Account to find the deciding reason, and a reason is added when none
// matches. A refused step does not end the run, though an unreadable descriptor skips the steps
// that need its fields.
struct ExplainOptions {
  ImageOptions image;
  std::string name, guid, auth;
  std::optional<std::string> attrs;
  bool json = false;
  std::string via = "comm";
};

// The current value as the store update finds it: the writable instance when
// there is one, else the visible one (a default).
struct StoredView {
  // Can be true while data is null: the record was found but its value could not be read.
  // RunExplain then words the attributes as those of a stored variable, but treats the write as
  // creating one.
  bool exists = false;
  uint32_t attributes = 0;
  const uint8_t* data = nullptr;  // null: the authentication step sees no stored value
  uint64_t size = 0;
  // Authentication state of the same record. RunExplain hands copies of it to the steps and keeps
  // this one unchanged for its comparisons and texts.
  nvram::AuthInfo auth{};
};

// Returns a default StoredView, with exists false, when the variable is not found or its name
// cannot be located in the record. The data pointer is whatever RecordData returned and not a
// copy, so it is meant for use before the trial write.
StoredView LookUp(const std::u16string& name, const uefi::Guid& guid) {
  StoredView v;
  uint64_t nameSize = 0;
  uint8_t *head = nullptr, *newest = nullptr, *writableHead = nullptr, *writableNewest = nullptr;
  nvram::VarStore *store = nullptr, *writableStore = nullptr;
  if (!nvram::FindVariable(name.c_str(), &guid, &nameSize, &head, &newest, &store, &writableHead, &writableNewest,
                           &writableStore)) {
    return v;
  }
  // Head and store are chosen as a pair: a record pointer from one store must not be read with the
  // layout of another.
  const bool writable = writableHead != nullptr && writableStore != nullptr;
  uint8_t* h = writable ? writableHead : head;
  nvram::VarStore* s = writable ? writableStore : store;
  nvram::RecordName located{};
  // The located name size is needed below to find the value, so a record without it is treated as
  // not existing.
  if (h == nullptr || s == nullptr || !nvram::RecordNameLocate(h, s, &located)) return v;
  v.exists = true;
  if (nvram::RecordAttributes(h, s, &v.attributes) != uefi::EFI_SUCCESS) v.attributes = 0;
  nvram::ReadAuthInfo(h, s, &v.auth);
  v.data = nvram::RecordData(h, located.Size, &v.size, s);
  // Keeps pointer and size in agreement, so that no step is given a length without bytes.
  if (v.data == nullptr) v.size = 0;
  return v;
}

// Reads the first seven bytes of an EFI_TIME, the year as two little-endian bytes: E8 07 gives
// 2024. The fields are not checked, so an invalid time is shown as it stands in the file.
std::string TimeText(const uint8_t* t) {
  char text[40];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", unsigned(t[0] | t[1] << 8), t[2], t[3], t[4],
                t[5], t[6]);
  return text;
}

// Reads the count as seconds since 1970 in UTC, so 86400 gives 1970-01-02 00:00:00. The layout
// matches TimeText, which lets the two times be compared by eye within one sentence. A count that
// cannot be converted is shown as a bare number of seconds.
std::string SecondsText(uint64_t seconds) {
  const std::time_t at = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[40];
  if (gmtime_r(&at, &tm) == nullptr || std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &tm) == 0) {
    return std::to_string(seconds) + " s";
  }
  return text;
}

// width is the least number of digits, filled with zeros: 0x27 with width 2 gives 0x27, and 0xEF1
// with width 4 gives 0x0EF1.
std::string Hex(uint64_t value, int width) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

// Zero gets a word of its own, since no attribute name would apply; it reads as none (0x00).
std::string AttributesText(uint32_t attributes) {
  return (attributes == 0 ? std::string("none") : AttributeNames(attributes)) + " (" + Hex(attributes, 2) + ")";
}

// The attributes as --attrs takes them: NV,BS,RT,AT.
std::string AttributeList(uint32_t attributes) {
  // AttributeNames separates with a bar, which a shell would take as a pipe, while this text is
  // offered for pasting after --attrs.
  std::string names = AttributeNames(attributes);
  for (char& c : names) {
    if (c == '|') c = ',';
  }
  return names;
}

// The subject of the certificate that signed the PKCS#7 bytes, for the
// reader only (the firmware's crypto service decides): empty when it cannot
// be read. Read as the platform's crypto service reads it.
std::string SignerSubject(const uint8_t* data, uint64_t size) {
  platform::Pkcs7Ptr p7 = platform::ParsePkcs7(data, size);
  // The signers call below works only on signed data; other PKCS#7 content yields no subject.
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return "";
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7.get(), nullptr, 0);
  if (signers == nullptr) return "";
  std::string subject;
  if (sk_X509_num(signers) > 0) {
    // The memory BIO owns the printed text, so it is copied into subject before the BIO goes out
    // of scope. Clearing ASN1_STRFLGS_ESC_MSB leaves bytes above 0x7F unescaped, so that names in
    // UTF-8 stay legible.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (bio && X509_NAME_print_ex(bio.get(), X509_get_subject_name(sk_X509_value(signers, 0)), 0,
                                  XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
      char* text = nullptr;
      long n = BIO_get_mem_data(bio.get(), &text);
      if (n > 0) subject.assign(text, static_cast<size_t>(n));
    }
  }
  // Frees the stack alone. The certificates in it belong to p7, so sk_X509_pop_free here would
  // release them twice.
  sk_X509_free(signers);
  // Shown on one line: control characters as for names.
  return DisplayBytes(subject);
}

// States the requirement before the signature is looked at, so it names the keys that may sign and
// not the one that did. KeysOfClass gives the same keys in short form, and a change to one has to
// be made in both.
std::string KeyClassText(nvram::KeyClass keyClass) {
  switch (keyClass) {
    case nvram::KEY_CLASS_PK: return "PK, the platform key: it must be signed by the enrolled PK";
    case nvram::KEY_CLASS_KEK: return "KEK: it must be signed by the enrolled PK";
    case nvram::KEY_CLASS_IMAGE_DB:
      return "an image security database (the db owner's class): it must be signed by a certificate in KEK or "
             "by the PK";
    case nvram::KEY_CLASS_RECOVERY:
      return "a recovery variable: it must be signed by a certificate in dbr or KEK, or by the PK";
    case nvram::KEY_CLASS_PRIVATE:
      return "a private authenticated variable: it must be signed by the key that created it";
  }
  return "unknown";
}

// Completes the sentence about a signer that does not verify. Its cases have to name the same keys
// as KeyClassText, or the output contradicts itself.
std::string KeysOfClass(nvram::KeyClass keyClass) {
  switch (keyClass) {
    case nvram::KEY_CLASS_PK:
    case nvram::KEY_CLASS_KEK: return "the PK";
    case nvram::KEY_CLASS_IMAGE_DB: return "KEK or the PK";
    case nvram::KEY_CLASS_RECOVERY: return "dbr, KEK or the PK";
    case nvram::KEY_CLASS_PRIVATE: return "the key stored with the variable";
  }
  return "no key";
}

// Words the key that VerifyTimeBasedSigner reported. stored matters only for SIGNER_KEY_OWN, where
// the key is either compared with the one on record or becomes the record's key. SIGNER_KEY_NONE
// after a successful check claims no more than that the signature verifies.
std::string SignerKeyText(nvram::SignerKey key, bool stored) {
  switch (key) {
    case nvram::SIGNER_KEY_PK: return "chains to the enrolled PK";
    case nvram::SIGNER_KEY_KEK: return "chains to a certificate in KEK";
    case nvram::SIGNER_KEY_DBR: return "chains to a certificate in dbr";
    case nvram::SIGNER_KEY_OWN:
      return stored ? "is the key stored with the variable" : "becomes the variable's key (it is created)";
    case nvram::SIGNER_KEY_NONE: break;
  }
  return "verifies";
}

// What the reasons say, and which one decides.
struct Account {
  // Parallel to statuses: Add appends to both, so one index serves for a reason and its status.
  std::vector<std::string> reasons;
  std::vector<Status> statuses;  // per reason: EFI_SUCCESS, or the step's refusal
  // Statements that merely inform are added with EFI_SUCCESS, which keeps First from choosing them
  // as the cause of a refusal.
  void Add(Status status, std::string text) {
    reasons.push_back(std::move(text));
    statuses.push_back(status);
  }
  // The first reason whose step refused with `status`; reasons.size() when none.
  size_t First(Status status) const {
    // With the statuses success, success, EFI_SECURITY_VIOLATION, a search for the last returns 2.
    // Callers pass an error only; a search for EFI_SUCCESS would return the first informing
    // sentence.
    for (size_t i = 0; i < reasons.size(); ++i) {
      if (statuses[i] == status) return i;
    }
    return reasons.size();
  }
};

// The descriptor as the bytes lay it out, against what the descriptor step
// takes; the step's status says whether it is taken.
std::string DescriptorText(const std::vector<uint8_t>& bytes, Status read, const nvram::TimeDescriptor& d) {
  // On success the text comes from the parsed descriptor, on refusal from the raw bytes, because d
  // is not to be relied on then. For example, a DescriptorSize of 1216 in a 1300-byte file is
  // shown as a certificate of 1200 bytes and 84 bytes of payload.
  const uint64_t size = bytes.size();
  if (read == uefi::EFI_SUCCESS) {
    return "descriptor: a 16-byte EFI_TIME and a WIN_CERTIFICATE_UEFI_GUID of " + std::to_string(d.DescriptorSize - 16) +
           " bytes (type 0x0EF1, PKCS#7) holding " + std::to_string(d.CertSize) + " bytes of signature, then " +
           std::to_string(size - d.DescriptorSize) + " bytes of payload";
  }
  // Has to precede the raw reads below, which need these bytes to exist, and the size - 16 in the
  // text, which would wrap for a shorter file.
  if (size < nvram::kAuth2MinSize) {
    return "descriptor refused: " + std::to_string(size) +
           " bytes are fewer than the 40 of an EFI_TIME and a WIN_CERTIFICATE_UEFI_GUID header";
  }
  const uint32_t dwLength = nvram::ReadLe32(bytes.data() + nvram::kAuth2LengthOffset);
  const uint16_t type = nvram::ReadLe16(bytes.data() + nvram::kAuth2CertTypeFieldOffset);
  uefi::Guid certType{};
  std::memcpy(&certType, bytes.data() + nvram::kAuth2CertTypeGuidOffset, sizeof(certType));
  return "descriptor refused: dwLength " + std::to_string(dwLength) + " (it must lie between 24 and " +
         std::to_string(size - 16) + ", the data after the EFI_TIME), wCertificateType " + Hex(type, 4) +
         " (0x0EF1 wanted), CertType " + GuidText(certType) + " (the PKCS#7 type " +
         GuidText(nvram::kCertTypePkcs7Guid) + " wanted)";
}

// Takes the modes as read before the trial write, so the sentence describes the state the write
// met and not the one it left.
std::string ModeSentence(const nvram::SecureBootModes& m) {
  std::string text = "mode: " + DeploymentName(m.DeploymentState) + " mode, " +
                     (m.PkEnrolled ? "a PK is enrolled" : "no PK is enrolled") +
                     (m.CustomMode ? ", custom mode on (key variables change without signatures)" : ", custom mode off");
  // A negative value stands for a variable that is not stored.
  if (m.DeploymentModeNv < 0) text += " (no DeploymentModeNv stored)";
  return text;
}

// The deciding reason in the paragraph's lead, which names the status already.
std::string WithoutStatus(const std::string& reason, Status status) {
  // Cuts the status from the end of a reason, so that the lead does not name it twice: a text
  // ending in (EFI_SECURITY_VIOLATION) loses that bracket. The timestamp and descriptor reasons
  // carry no such ending and come back unchanged.
  const std::string suffix = " (" + StatusText(status) + ")";
  if (reason.size() > suffix.size() && reason.compare(reason.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return reason.substr(0, reason.size() - suffix.size());
  }
  return reason;
}

// The two bits that make a variable authenticated, 0x10 and 0x20; RunExplain uses them to see
// whether request and stored record share a kind of authentication.
constexpr uint32_t kAuthBits =
    uefi::EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | uefi::EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// The largest value the store update takes.
constexpr uint64_t kMaxValueBytes = 0xFFFF;

// Works in three stages: gather the account on copies, run the write, then pick the reason that
// matches its status. Bad arguments or an unusable file throw before the boot; a refusal by the
// driver is an ordinary result and sets only the exit code.
int RunExplain(const ExplainOptions& options) {
  const std::u16string name = Ucs2FromUtf8(options.name);
  const uefi::Guid guid = ParseGuidText(options.guid);
  // Every class signs with NV|BS|RT|AT, as sign-efi-sig-list does without -a.
  const uint32_t attributes = ParseAttributeList(options.attrs.value_or("NV,BS,RT,AT"));
  const std::vector<uint8_t> data = ReadInput(options.auth, "auth file");
  // An empty file is still a buffer of no bytes, as set passes it.
  static const uint8_t kNoBytes[1] = {0};
  const uint8_t* buffer = data.empty() ? kNoBytes : data.data();
  const Via via = ParseVia(options.via);
  // Checked before the session starts, so that an argument error costs no boot.
  if (name.empty()) throw ToolError("NAME is empty", kExitUnusable);

  FirmwareSession session(options.image, -1, {}, /*keep_in_memory=*/true);
  const char16_t* n = name.c_str();
  Account a;

  // Read before the trial write, and kept: the fallback reasons further down need the deployment
  // state the write started from.
  const nvram::SecureBootModes modes = ReadModes();
  a.Add(uefi::EFI_SUCCESS, ModeSentence(modes));
  const nvram::KeyClass keyClass = nvram::ClassifyKey(n, &guid);
  const StoredView stored = LookUp(name, guid);
  // The key class matters only where a time-based signature is asked for.
  if (((attributes | stored.auth.Attributes) & uefi::EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    a.Add(uefi::EFI_SUCCESS, "key: " + KeyClassText(keyClass));
  }
  a.Add(uefi::EFI_SUCCESS, "attributes: " + AttributesText(attributes) +
                               (stored.exists ? ", the stored variable has " + AttributesText(stored.attributes)
                                              : ", the variable does not exist yet"));

  // A refusal here is noted without ending the account, so the later steps still report and a
  // second mistake shows in the same run.
  const Status valid = nvram::ValidateSetVariable(n, &guid, attributes, data.size(), buffer);
  if (uefi::IsError(valid)) {
    // Tells a write from a deletion: without BS, or with no data and no append, the call deletes,
    // and the name rules are then not offered as the reason.
    const bool isWrite = (attributes & uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 &&
                         ((attributes & uefi::EFI_VARIABLE_APPEND_WRITE) != 0 || !data.empty());
    // Append says how to write and is not an attribute a variable keeps, so it is masked out
    // before the rules are asked.
    const bool named = isWrite && !nvram::NameRulesAllow(n, &guid, attributes & ~uefi::EFI_VARIABLE_APPEND_WRITE);
    a.Add(valid, std::string(named ? "the UEFI name rules give this variable other attributes (PK, KEK and the "
                                     "key databases are written with NV|BS|RT|AT)"
                                   : "the request checks refuse this name, attribute set and size") +
                     " (" + StatusText(valid) + ")");
  }

  // The authentication steps, in the write's order, on copies.
  std::vector<uint8_t> work = data;
  // work and info are scratch copies, since the steps take them by pointer and may change them.
  // info is carried from one step to the next, as the later ones build on what the earlier ones
  // set.
  nvram::AuthInfo info = stored.auth;
  nvram::AuthRoute route = nvram::AUTH_ROUTE_NONE;
  uint32_t flags = 0;
  const Status routed = nvram::RouteAuthenticatedWrite(attributes, &info, work.data(), work.size(), &route, &flags);
  bool nothingNew = false;
  // The status alone does not tell the cause, so it is inferred from the request and the stored
  // attributes. The count-based bit is tested first because it explains the refusal whatever else
  // applies.
  if (uefi::IsError(routed)) {
    std::string why;
    if (attributes & uefi::EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) {
      why = "count-based authentication (0x10) is taken only to delete a variable stored with it";
    } else if (routed == uefi::EFI_UNSUPPORTED) {
      why = "the driver has not located its crypto service: the image holds no readable 7-byte SecureBootSetup, "
            "so its start never looked for it";
    } else if (attributes != 0 && (stored.auth.Attributes & attributes & kAuthBits) == 0 &&
               (stored.auth.Attributes & kAuthBits) != 0) {
      why = "the stored variable is authenticated and the request lacks its attribute (AT)";
    } else {
      why = "no descriptor: an authenticated variable is never changed or deleted without one";
    }
    a.Add(routed, why + " (" + StatusText(routed) + ")");
  } else if (route == nvram::AUTH_ROUTE_NONE) {
    a.Add(uefi::EFI_SUCCESS,
          "neither the request nor the stored variable is authenticated: no descriptor or signature is checked, and "
          "the whole file is the value");
  } else if (route == nvram::AUTH_ROUTE_COUNT_BASED) {
    uint8_t* p = work.data();
    uint64_t size = work.size();
    uint32_t attrs = attributes;
    // This route has no separate steps to ask, so the whole authentication step runs on the
    // scratch copies. attrs, p and size are locals because the call takes them by pointer.
    const Status s = nvram::ProcessAuthenticatedWrite(n, &guid, &attrs, &p, &size, stored.data, stored.size, &info);
    a.Add(uefi::IsError(s) ? s : uefi::EFI_SUCCESS,
          "the stored variable is count-based: only its deletion with a 560-byte descriptor, a larger "
          "MonotonicCount and the same public key is taken (" + StatusText(s) + ")");
  } else {
    nvram::TimeDescriptor d{};
    // The steps below all need the fields of d, so a descriptor that cannot be read ends this part
    // of the account.
    const Status read = nvram::ReadTimeDescriptor(work.data(), work.size(), &d);
    a.Add(read, DescriptorText(work, read, d));
    if (read == uefi::EFI_SUCCESS) {
      // Goes by the value and not by stored.exists, because the authentication steps judge by the
      // stored data they are handed.
      const bool isStored = stored.data != nullptr;
      // Taken from flags, which the routing step filled in, so that the steps below see the same
      // set as each other.
      const bool append = (flags & uefi::EFI_VARIABLE_APPEND_WRITE) != 0;
      const bool custom = nvram::SecureBootCustomMode();
      const bool quiet = nvram::IsQuietDelete(custom, isStored, work.size(), d);
      // Saved before ApplyTimestampRules can change info.AuthStamp. The payload step later
      // compares the two to learn whether the time advanced.
      const uint64_t oldTime = isStored ? info.AuthStamp : 0;
      const std::string when = TimeText(d.TimeStamp);
      if (quiet) {
        a.Add(uefi::EFI_SUCCESS,
              "timestamp and signature: custom mode deletes an existing variable with a bare descriptor, "
              "without either");
      } else {
        const Status t = nvram::ApplyTimestampRules(d.TimeStamp, append, isStored, &info);
        std::string text = "timestamp " + when;
        // The step gives only a status, so the cause is found by elimination: a time that does not
        // convert, then one that is not newer, and what remains is put down to the fields that
        // must be 0.
        if (t != uefi::EFI_SUCCESS) {
          uint64_t seconds = 0;
          if (nvram::EfiTimeToSeconds(d.TimeStamp, &seconds) != uefi::EFI_SUCCESS) {
            // The comparison is strict, so a time equal to the stored one gets the text for a
            // stale payload as well. The stored copy is used because info has been through the
            // step already.
            text += ": not a valid time (only an all-zero time counts as 0)";
          } else if (isStored && !(stored.auth.AuthStamp < seconds)) {
            text += " is not newer than the stored " + SecondsText(stored.auth.AuthStamp) +
                    ": a replayed or stale payload";
          } else {
            text += ": Pad1, Nanosecond, TimeZone, Daylight and Pad2 must be 0";
          }
        } else if (append) {
          // An append may carry an older time than the variable has; the record then keeps its
          // own, which the payload step sees as a time that did not advance.
          text += isStored ? ", an append: the stored " + SecondsText(oldTime) + " stays when it is later"
                           : ", an append creating the variable";
        } else {
          text += isStored ? " is newer than the stored " + SecondsText(oldTime) : " (the variable is new: any time)";
        }
        a.Add(t, text);
      }
      bool verify = false;
      // Decides whether a signature is needed at all. It is asked even after a refused timestamp,
      // so that the signer is reported as well.
      const Status decide = nvram::DecideSignerCheck(keyClass, flags, custom, quiet, &verify);
      uint8_t* body = work.data() + d.DescriptorSize;
      uint64_t bodySize = work.size() - d.DescriptorSize;
      // Used for wording only; an unreadable subject leaves the sentence with an unnamed signer
      // and changes no decision.
      const std::string subject = SignerSubject(d.CertData, d.CertSize);
      const std::string signer = subject.empty() ? "the signer" : "the signer (" + subject + ")";
      if (decide != uefi::EFI_SUCCESS) {
        a.Add(decide, "a key variable is non-volatile: the attributes must include NV (" + StatusText(decide) + ")");
      } else if (!verify && !quiet) {
        a.Add(uefi::EFI_SUCCESS, std::string("signature not checked: ") +
                                     (custom ? "custom mode is on" : "no PK is enrolled") +
                                     "; the payload must still be valid signature lists");
      } else if (verify) {
        // Receives the key that matched, so the sentence can say which of the permitted keys
        // signed.
        nvram::SignerKey by = nvram::SIGNER_KEY_NONE;
        const Status s = nvram::VerifyTimeBasedSigner(n, &guid, flags, keyClass, d, body, bodySize, isStored, &info,
                                                      &by);
        if (s == uefi::EFI_SUCCESS) {
          a.Add(s, signer + " " + SignerKeyText(by, isStored));
        } else if (s == uefi::EFI_UNSUPPORTED) {
          a.Add(s, "the signature's digest algorithm is none of SHA-256, SHA-384 and SHA-512 (" + StatusText(s) + ")");
        } else {
          // A payload signed for an append (or not) covers the other
          // attribute set: the same check with it tells the two apart.
          nvram::AuthInfo other = info;
          // Flipping the append bit turns 0x27 into 0x67 and back. If the signature verifies with
          // the other set, the file is sound and the request has the wrong --attrs, which the text
          // then spells out.
          const uint32_t otherFlags = flags ^ uefi::EFI_VARIABLE_APPEND_WRITE;
          nvram::SignerKey otherBy = nvram::SIGNER_KEY_NONE;
          const bool otherAttributes =
              nvram::VerifyTimeBasedSigner(n, &guid, otherFlags, keyClass, d, body, bodySize, isStored, &other,
                                           &otherBy) == uefi::EFI_SUCCESS;
          a.Add(s, otherAttributes ? "the signature covers the attributes " + AttributesText(otherFlags) +
                                         ", not these: give --attrs " + AttributeList(otherFlags) + " (" +
                                         StatusText(s) + ")"
                                   : signer + " does not verify under " + KeysOfClass(keyClass) +
                                         ", or the signature does not cover this name, GUID, attribute set, "
                                         "timestamp and payload (" + StatusText(s) + ")");
        }
      }
      uint64_t lists = 0;
      // Recovery and private variables are left out because their content is not counted as
      // signature lists here.
      const bool keyPayload = bodySize != 0 && keyClass != nvram::KEY_CLASS_RECOVERY &&
                              keyClass != nvram::KEY_CLASS_PRIVATE;
      if (keyPayload) {
        // For the count in the text only; the payload step below decides.
        uefi::IgnoreResult(nvram::ValidateSignatureLists(body, bodySize, &lists), "the payload step decides");
      }
      // bodySize goes in by pointer and can come back smaller, so the sizes in the text below are
      // computed again from work.
      const Status p = nvram::CheckTimeBasedPayload(keyClass, append, body, &bodySize, stored.data, stored.size,
                                                    oldTime != info.AuthStamp);
      std::string text = "payload: " + std::to_string(work.size() - d.DescriptorSize) + " bytes";
      if (keyPayload) text += ", " + std::to_string(lists) + " signature list" + (lists == 1 ? "" : "s");
      // Has to be tested before IsError, because EFI_ALREADY_STARTED is an error code although the
      // write reports success for it. It is recorded as success, so that it cannot be picked as
      // the cause of a refusal.
      if (p == uefi::EFI_ALREADY_STARTED) {
        nothingNew = true;
        text += "; the append adds no signature that is not stored and does not advance the time: the write "
                "reports EFI_SUCCESS and stores nothing";
        a.Add(uefi::EFI_SUCCESS, text);
      } else if (uefi::IsError(p)) {
        // The first two texts name rules that belong to PK alone; the general one is left for
        // payloads that break neither.
        if (keyClass == nvram::KEY_CLASS_PK && append) {
          text += "; PK is never appended to";
        } else if (keyClass == nvram::KEY_CLASS_PK && lists > 1) {
          text += "; PK holds exactly one signature list";
        } else {
          text += "; not valid signature lists (a type, size or header the key databases do not take, or an "
                  "X.509 certificate the firmware's parser refuses)";
        }
        a.Add(p, text + " (" + StatusText(p) + ")");
      } else {
        // The step has reduced the payload to nothing although the file carried some, so each
        // signature was a duplicate. A file that ends with its descriptor is a different case and
        // gets the deletion text, unless it is an append.
        if (bodySize == 0 && work.size() != d.DescriptorSize) text += " (all of it already stored: only the time advances)";
        if (work.size() == d.DescriptorSize && !append) text += ": a deletion";
        a.Add(p, text);
      }
    }
  }

  // The write's own authentication step on fresh copies: the account above
  // must agree with it.
  std::vector<uint8_t> again = data;
  // Starts again from the stored state, since info has been changed by the steps above and would
  // give a different answer, for instance on the timestamp.
  nvram::AuthInfo againInfo = stored.auth;
  uint8_t* againData = again.data();
  // On return this is the size after authentication, which the fallback below uses to tell a write
  // from a deletion.
  uint64_t againSize = again.size();
  uint32_t againAttributes = attributes;
  const Status auth = nvram::ProcessAuthenticatedWrite(n, &guid, &againAttributes, &againData, &againSize,
                                                       stored.data, stored.size, &againInfo);

  // The write itself, on the copy, as set --auth makes it.
  Status status;
  if (via == Via::kSmm) {
    // Uses buffer and not data.data(), which may be null for an empty file.
    status = session.rt()->SetVariable(n, &guid, attributes, data.size(), buffer);
  } else {
    platform::CommClient client(session.machine());
    status = client.SetVariable(name, guid, attributes, data);
  }

  // The value reasons.size() means that no reason decides. It stays so for an accepted write, and
  // the printing loop then leaves nothing out.
  size_t decider = a.reasons.size();  // the reason that decides a refusal
  if (status != uefi::EFI_SUCCESS) {
    // A step's refusal counts only when its status equals the one the write returned. The request
    // checks come first because the write makes them before it authenticates.
    if (uefi::IsError(valid) && status == valid) {
      decider = a.First(valid);
    } else if (uefi::IsError(auth) && status == auth) {
      decider = a.First(auth);
    }
    // Reached when neither step's status matches, or when the account holds no reason with the
    // matching status. One more reason is then added, so decider is a valid index for every
    // refusal.
    if (decider == a.reasons.size()) {
      std::string later;
      // The authentication step lets it through (or is not what answers):
      // what comes before or after it in the write decides.
      const bool isWrite = (attributes & uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS) != 0 &&
                           ((attributes & uefi::EFI_VARIABLE_APPEND_WRITE) != 0 || againSize != 0);
      const uint32_t state = modes.DeploymentState;
      // The order runs from the particular to the general: the two special variables, the PK in a
      // fixed deployment state, the size limit, a deletion, and last a text that names no cause.
      if (nvram::IsGuardedModeVariable(n, &guid)) {
        later = "a Secure Boot mode variable: once it exists only the firmware itself writes it";
      } else if (name == u"SecureBootSetup" && uefi::GuidEqual(guid, nvram::kSecureBootSetupGuid)) {
        later = "the setup's Secure Boot configuration: only the board's setup writes it (7 bytes, while the "
                "board lets it)";
      } else if (keyClass == nvram::KEY_CLASS_PK && !uefi::IsError(auth) &&
                 (state == nvram::DEPLOYMENT_AUDIT || state == nvram::DEPLOYMENT_DEPLOYED)) {
        later = "the PK change would be stored, but the deployment state does not change from " +
                DeploymentName(state) + " mode";
      } else if (data.size() > kMaxValueBytes) {
        later = "a variable holds at most 65,535 bytes: the store update refuses the value before it is "
                "authenticated";
      } else if (!isWrite) {
        later = "without BS (or without data after the descriptor) the call is a deletion";
      } else {
        later = "the store update answers so";
      }
      a.Add(status, later + " (" + StatusText(status) + ")");
      decider = a.reasons.size() - 1;
    }
  }
  const bool accept = status == uefi::EFI_SUCCESS;
  if (options.json) {
    // The reasons stay in the order asked, with the deciding one unmarked among them; the text
    // form below moves it to the front.
    nlohmann::ordered_json doc = {{"accept", accept}, {"status", StatusText(status)}, {"reasons", a.reasons}};
    std::printf("%s\n", doc.dump().c_str());
  } else {
    // The conditional reads reasons[decider] only for a refusal, where the block above has made
    // sure that the index exists.
    std::string text = accept ? "Accepted (EFI_SUCCESS)" + std::string(nothingNew ? ", but nothing is stored" : "")
                              : "Refused with " + StatusText(status) + ": " +
                                    WithoutStatus(a.reasons[decider], status);
    text += ".";
    for (size_t i = 0; i < a.reasons.size(); ++i) {
      // The deciding reason already stands in the lead sentence.
      if (i == decider) continue;
      std::string sentence = a.reasons[i];
      // The cast is needed because toupper is undefined for a negative char.
      sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
      text += " " + sentence + ".";
    }
    std::printf("%s\n", text.c_str());
  }
  return accept ? kExitOk : kExitRefused;
}

Registrar reg("37-explain", [](CLI::App& app) {
  // Held by shared pointer, since the option bindings and the callback outlive this function; the
  // callback's copy keeps the object alive until the command has run.
  auto options = std::make_shared<ExplainOptions>();
  CLI::App* cmd = app.add_subcommand("explain", "say why the driver would accept or refuse a signed write");
  AddImageOptions(cmd, &options->image);
  AddAreaSizeOption(cmd, &options->image);
  cmd->add_option("NAME", options->name, "variable name")->required();
  cmd->add_option("GUID", options->guid, "vendor GUID")->required();
  cmd->add_option("--auth", options->auth, "the .auth file, as sign-efi-sig-list writes it")->required();
  // Left unset when not given, and RunExplain then puts in the default, so an explicit empty
  // string stays distinct from no option.
  cmd->add_option("--attrs", options->attrs, "attributes as for set (default NV,BS,RT,AT)");
  cmd->add_flag("--json", options->json, "print {\"accept\": true|false, \"status\": \"EFI_...\", \"reasons\": [...]}");
  cmd->add_option("--via", options->via, "the path of the trial write: comm (the default) or smm, as for set");
  cmd->footer("nvram_smm boots on a copy of the image in memory; the image is never written. The request "
              "checks, the steps of the authenticated write (descriptor, timestamp, choice of key, signer, "
              "payload) and the Secure Boot state are asked one by one, then the write itself runs on the copy: "
              "the status shown is the one set --auth would get. The reasons give the mode, the key class and "
              "the key that must have signed, whether the signer chains to it, the timestamp against the "
              "stored one, the attributes and the descriptor layout. Exit status: 0 the driver would accept, 1 "
              "it would refuse, 2 bad arguments, file or image.");
  cmd->callback([options]() { SetExitCode(RunCommand([&] { return RunExplain(*options); })); });
});

}  // namespace
}  // namespace nvramctl
