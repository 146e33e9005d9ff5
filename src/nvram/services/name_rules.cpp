/*
 * Decides whether a write may use a given name, GUID and attribute set. NameRulesAllow picks the
 * rule by GUID first: global names go through an exact table and then the numbered patterns, image
 * security names through a short list, and the hardware error rule is reached only for other
 * GUIDs. It keeps no state and changes nothing, so calls can come in any order.
 */
#include "nvram/services/name_rules.h"

#include "nvram/security/auth_format.h"
#include "nvram/security/check_list.h"
#include "uefi/protocols.h"

namespace nvram {
namespace {

// Attribute sums: 1 is non-volatile, 2 boot-service access, 4 runtime access and 0x20 time-based
// authentication, so 0x27 is 0x07 plus 0x20.
constexpr uint32_t kBsRt = 0x06;
constexpr uint32_t kNvBsRt = 0x07;
constexpr uint32_t kNvBsRtTimeAuth = 0x27;

struct NameRule {
  const Char16* Name;
  uint32_t Attributes;
};

constexpr NameRule kGlobalNames[] = {
    {u"LangCodes", kBsRt},          {u"Lang", kNvBsRt},
    {u"Timeout", kNvBsRt},          {u"PlatformLangCodes", kBsRt},
    {u"PlatformLang", kNvBsRt},     {u"ConIn", kNvBsRt},
    {u"ConOut", kNvBsRt},           {u"ErrOut", kNvBsRt},
    {u"ConInDev", kBsRt},           {u"ConOutDev", kBsRt},
    {u"ErrOutDev", kBsRt},          {u"BootOrder", kNvBsRt},
    {u"BootNext", kNvBsRt},         {u"BootCurrent", kBsRt},
    {u"BootOptionSupport", kBsRt},  {u"DriverOrder", kNvBsRt},
    {u"SysPrepOrder", kNvBsRt},     {u"HwErrRecSupport", kNvBsRt},
    {u"OsIndicationsSupported", kBsRt}, {u"OsIndications", kNvBsRt},
    {u"VendorKeys", kBsRt},         {u"SetupMode", kBsRt},
    {u"KEK", kNvBsRtTimeAuth},      {u"PK", kNvBsRtTimeAuth},
    {u"SignatureSupport", kBsRt},   {u"SecureBoot", kBsRt},
    {u"KEKDefault", kBsRt},         {u"PKDefault", kBsRt},
    {u"dbDefault", kBsRt},          {u"dbxDefault", kBsRt},
    {u"dbtDefault", kBsRt},         {u"dbrDefault", kBsRt},
    {u"OsRecoveryOrder", kNvBsRtTimeAuth}, {u"AuditMode", kBsRt},
    {u"DeployedMode", kBsRt},
};
static_assert(sizeof(kGlobalNames) / sizeof(kGlobalNames[0]) == 35);

// Numbered globals, in the order they are tried: the prefix, then four
// hexadecimal digits.
constexpr NameRule kGlobalPatterns[] = {
    {u"Boot", kNvBsRt}, {u"Driver", kNvBsRt}, {u"Key", kNvBsRt},
    {u"SysPrep", kNvBsRt}, {u"PlatformRecovery", kBsRt},
};

constexpr const Char16* kImageSecurityNames[] = {u"db", u"dbx", u"dbt", u"dbr"};

constexpr uint64_t kDigits = 4;

// Exact compare; stops at the first difference, so a very long name costs
// no more than the table name.
bool NamesEqual(const Char16* a, const Char16* b) {
  uint64_t i = 0;
  for (; a[i] != 0 && a[i] == b[i]; ++i) {
  }
  // Equal only if both names ended together: for "db" against "dbx" the loop stops at index 2,
  // where 0 differs from 'x'.
  return a[i] == b[i];
}

bool IsHexDigit(Char16 c) {
  return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f');
}

// prefix, then exactly four hex digits, then the end of the name.
bool MatchesNumbered(const Char16* name, const Char16* prefix) {
  uint64_t i = 0;
  for (; prefix[i] != 0; ++i) {
    if (name[i] != prefix[i]) return false;
  }
  // A terminator is not a hex digit, so a short name such as "Boot00" fails at its end and nothing
  // behind it is read.
  for (uint64_t d = 0; d < kDigits; ++d) {
    if (!IsHexDigit(name[i + d])) return false;
  }
  return name[i + kDigits] == 0;
}

bool GlobalNameAllowed(const Char16* name, uint32_t attributes) {
  for (const NameRule& rule : kGlobalNames) {
    // The first name match settles the answer, and the attributes must be equal, not merely
    // contain the rule's bits. "Boot0001" with 0x07 passes the pattern loop below; with 0x06 it is
    // refused.
    if (NamesEqual(name, rule.Name)) return rule.Attributes == attributes;
  }
  for (const NameRule& rule : kGlobalPatterns) {
    if (MatchesNumbered(name, rule.Name)) return rule.Attributes == attributes;
  }
  return false;
}

}  // namespace

bool IsHardwareErrorRecordName(const Char16* name) {
  return name != nullptr && MatchesNumbered(name, u"HwErrRec");
}

bool NameRulesAllow(const Char16* name, const Guid* guid, uint32_t attributes) {
  if (name == nullptr || guid == nullptr) return false;
  if (uefi::GuidEqual(*guid, uefi::kGlobalVariableGuid)) return GlobalNameAllowed(name, attributes);
  if (uefi::GuidEqual(*guid, kImageSecurityDatabaseGuid)) {
    for (const Char16* allowed : kImageSecurityNames) {
      if (NamesEqual(name, allowed)) return attributes == kNvBsRtTimeAuth;
    }
    return false;
  }
  // The attribute bit triggers this rule, not the GUID: without the bit, a name under the hardware
  // error GUID falls through and passes.
  if (attributes & uefi::EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
    return uefi::GuidEqual(*guid, kHardwareErrorVariableGuid) && IsHardwareErrorRecordName(name);
  }
  return true;
}

}  // namespace nvram
