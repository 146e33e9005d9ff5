// Which variables survive when a store is replaced or emptied: the fixed
// lists, the predicates over them, and the follow-up step that carries the
// boot order with its boot options.
#include "nvram/flash/reclaim.h"
#include "nvram/store/store_internal.h"
#include "text/format.h"

namespace nvram {

using namespace uefi;  // status codes

namespace {

using uefi::IsError;

constexpr Guid kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr Char16 kBootOrderName[] = u"BootOrder";
// Room for 50 two-byte option numbers. BootOptionCarrier offers exactly this much to its read
// callback, and when that read returns an error it carries nothing.
constexpr uint64_t kBootOrderBufferSize = 100;

// Neither pointer is checked, so callers must pass non-null, NUL-terminated names. The first
// difference ends the loop, so it never runs past the shorter name: "PK" against "PKDefault" stops
// at the third character, NUL against 'D'.
bool NamesEqual(const Char16* a, const Char16* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

struct ListedVariable {
  const Char16* Name;  // u"*" matches every name under the GUID
  Guid Vendor;
};

constexpr ListedVariable kProtectedVariableList[] = {
    {u"KEK", kGlobalVariableGuid},
    {u"PK", kGlobalVariableGuid},
    {u"*", {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}}},
    {u"SecureBootSetup", {0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}}},
    {u"*", {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}}},
    {u"ConIn", kGlobalVariableGuid},
    {u"ConOut", kGlobalVariableGuid},
    {u"MemoryOverwriteRequestControl",
     {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}}},
    {u"MemoryOverwriteRequestControlLock",
     {0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}}},
    {u"*", {0x2FE2CBFC, 0xB9AA, 0x4A93, {0xAB, 0x5B, 0x40, 0x17, 0x3B, 0x58, 0x1C, 0x42}}},
    {u"TlsCaCertificate", {0xFD2340D0, 0x3DAB, 0x4349, {0xA6, 0xC7, 0x3B, 0x4F, 0x12, 0xB4, 0x8E, 0xAE}}},
    {u"DeploymentModeNv", {0x97E8965F, 0xC761, 0x4F48, {0xB6, 0xE4, 0x9F, 0xFA, 0x9C, 0xB2, 0xA2, 0xD6}}},
    {u"VendorKeysNv", {0x550E42E1, 0xB6FA, 0x4E99, {0xBB, 0xD9, 0x1A, 0x90, 0x1F, 0x00, 0x1D, 0x7A}}},
    {u"TolvSecureVerifyKey",
     {0xE9ED4E6B, 0x279B, 0x4FBF, {0x82, 0xE6, 0xBD, 0xFC, 0xCA, 0xC5, 0x4F, 0xF9}}},
    {u"SaveKORVELSetup", {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}}},
};

// Must stay equal to the GUID of the second "*" entry above, or InProtectedListNot77FA stops
// leaving that entry out.
constexpr Guid k77FAGuid = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};

constexpr ListedVariable kPreMemoryVariableList[] = {
    {u"*", {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}}},
};

// N is deduced from the array, so a list can grow without a count to update. Entry order does not
// affect the result.
template <size_t N>
bool ListMatches(const ListedVariable (&list)[N], const Char16* name, const Guid* guid) {
  if (name == nullptr || guid == nullptr) return false;
  for (const ListedVariable& e : list) {
    if (!uefi::GuidBytesEqual(&e.Vendor, guid)) continue;
    // Only the exact one-character name "*" is a wildcard; a longer name that starts with '*' is
    // compared literally.
    if ((e.Name[0] == u'*' && e.Name[1] == 0) || NamesEqual(e.Name, name)) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Predicates and lists

bool InProtectedList(const void*, const Char16* name, const Guid* guid) {
  return ListMatches(kProtectedVariableList, name, guid);
}

// The GUID is tested for null here because it is compared before ListMatches runs; a null name is
// left to ListMatches.
bool InProtectedListNot77FA(const void*, const Char16* name, const Guid* guid) {
  return guid != nullptr && !uefi::GuidBytesEqual(guid, &k77FAGuid) &&
         ListMatches(kProtectedVariableList, name, guid);
}

bool IsPreMemoryVariable(const void*, const Char16* name, const Guid* guid) {
  return ListMatches(kPreMemoryVariableList, name, guid);
}

bool IsDefaultsVariable(const Char16* name, const Guid* guid) {
  if (name == nullptr || guid == nullptr || !uefi::GuidBytesEqual(guid, &kDefaultsGuid)) return false;
  return NamesEqual(name, kStdDefaultsName) || NamesEqual(name, kMfgDefaultsName);
}

bool IsDefaultsRelated(const void*, const Char16* name, const Guid* guid) {
  if (IsDefaultsVariable(name, guid)) return true;
  if (name == nullptr || guid == nullptr) return false;
  const StoreTable& t = gStore.Table;
  // The second bound keeps the index below kMaxStores even if StoreCount is larger.
  for (uint32_t i = 0; i < t.StoreCount && i < kMaxStores; ++i) {
    const VarStore* s = &t.Stores[i];
    if ((s->Flags & VAR_STORE_READ_ONLY) == 0) continue;
    uint64_t nameSize = 0;
    if (FindVariableInStore(name, guid, &nameSize, s) != nullptr) return true;
  }
  return false;
}

// A null list accepts every variable, while a list holding just its terminator accepts none. The
// first predicate that returns true ends the walk.
bool PredicateListAccepts(const VariablePredicate* list, const void* context, const Char16* name,
                          const Guid* guid) {
  if (list == nullptr) return true;
  for (const VariablePredicate* p = list; *p != nullptr; ++p) {
    if ((*p)(context, name, guid)) return true;
  }
  return false;
}

// CommWriteFilter consults this list too, so a change here also changes which writes it refuses.
// IsDefaultsRelated stands last because it alone searches the stores.
const VariablePredicate ProtectedVariablePredicates[] = {InProtectedListNot77FA,
                                                         IsPreMemoryVariable, IsDefaultsRelated,
                                                         nullptr};
// Uses the full list, so names under k77FAGuid match here though the first predicate above passes
// over them.
const VariablePredicate PreservedVariablePredicates[] = {InProtectedList, nullptr};
const FollowUpStep BootOptionCarrierList[] = {BootOptionCarrier, nullptr};

Status BootOptionCarrier(CopyPairRead read, CopyPairCopy copy) {
  uint8_t order[kBootOrderBufferSize];
  uint64_t size = sizeof(order);
  if (IsError(read(kBootOrderName, &kGlobalVariableGuid, nullptr, &size, order))) return EFI_SUCCESS;
  Status s = copy(kBootOrderName, &kGlobalVariableGuid);
  // EFI_ALREADY_STARTED does not end the step, so the boot options are still carried.
  if (IsError(s) && s != EFI_ALREADY_STARTED) return s;
  // An odd trailing byte is ignored: size 5 handles offsets 0 and 2.
  for (uint64_t i = 0; i + 2 <= size; i += 2) {
    // "Boot", four hex digits and the NUL: bytes 0A 00 read as 0x000A and give "Boot000A".
    Char16 option[9];
    uint32_t number = ReadLe16(order + i);
    if (FormatWideString(option, sizeof(option), u"Boot%04X", number) != 8) {
      return EFI_OUT_OF_RESOURCES;
    }
    s = copy(option, &kGlobalVariableGuid);
    // An order entry whose option does not exist is skipped. Any other error ends the loop, and
    // the copies already made are not undone here.
    if (IsError(s) && s != EFI_NOT_FOUND && s != EFI_ALREADY_STARTED) return s;
  }
  return EFI_SUCCESS;
}

}  // namespace nvram
