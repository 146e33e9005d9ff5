// How the authenticated-write code finds what it needs: the CryptoService
// protocol, stored key variables through the store chain, and the key class
// of a variable name.
#include "nvram/security/auth.h"
#include "nvram/store/var_store.h"
#include "smm_frame/frame.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace nvram {

// Gives the authenticated-write code its lookups: the crypto service, a stored variable's
// attributes and data, and the class that decides which keys may sign a name. A successful locate
// stores the service pointer in the shared state, either directly while arming or later from the
// protocol notification. Variable lookups go through the store chain and hand back pointers into
// the store, so no buffer has to be freed. The PK test is built on that lookup, while custom mode
// is answered by a callback that a higher layer registers.
AuthState gAuth;

// Zeroing also drops the service pointer, so the service must be located again before the next
// authenticated write. The custom mode source is kept.
void ResetAuth() { uefi::ZeroMem(&gAuth, sizeof(gAuth)); }

Status LocateCryptoService() {
  uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr || smst->SmmLocateProtocol == nullptr) return uefi::EFI_NOT_FOUND;
  void* interface = nullptr;
  const Status status = smst->SmmLocateProtocol(&uefi::kCryptoServiceGuid, nullptr, &interface);
  if (uefi::IsError(status) || interface == nullptr) {
    // A success status with a null interface becomes EFI_NOT_FOUND, so the stored pointer is
    // replaced only by a non-null one.
    return uefi::IsError(status) ? status : uefi::EFI_NOT_FOUND;
  }
  gAuth.Crypto = static_cast<const uefi::CryptoService*>(interface);
  return uefi::EFI_SUCCESS;
}

Status EFIAPI OnCryptoServiceInstalled(const uefi::Guid*, void*, uefi::Handle) {
  uefi::IgnoreResult(LocateCryptoService(),
                     "a notification has no one to report to; without the service writes answer EFI_UNSUPPORTED");
  return uefi::EFI_SUCCESS;
}

Status ArmCryptoServiceLocate() {
  // Try first: a notification fires only for later installations and would miss a service that is
  // already there.
  if (LocateCryptoService() == uefi::EFI_SUCCESS) return uefi::EFI_SUCCESS;
  uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr || smst->SmmRegisterProtocolNotify == nullptr) return uefi::EFI_NOT_FOUND;
  void* registration = nullptr;
  return smst->SmmRegisterProtocolNotify(&uefi::kCryptoServiceGuid, &OnCryptoServiceInstalled,
                                         &registration);
}

namespace {

// Exact comparison: same length, same 16-bit characters.
bool SameName(const Char16* a, const Char16* b) {
  uint64_t i = 0;
  while (a[i] != 0 && a[i] == b[i]) ++i;
  // The loop stops at the first difference or at the end of a, so neither string is read past its
  // terminator. "PK" against "PKX" stops at index 2, where 0 and 'X' differ.
  return a[i] == b[i];
}

bool IsUpperHexDigit(Char16 c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }

}  // namespace

bool IsPkVariable(const Char16* name, const Guid* vendorGuid) {
  return uefi::GuidEqual(*vendorGuid, uefi::kGlobalVariableGuid) && SameName(name, u"PK");
}

bool IsKekVariable(const Char16* name, const Guid* vendorGuid) {
  return uefi::GuidEqual(*vendorGuid, uefi::kGlobalVariableGuid) && SameName(name, u"KEK");
}

bool IsRecoveryVariable(const Char16* name, const Guid* vendorGuid) {
  if (uefi::GuidEqual(*vendorGuid, uefi::kGlobalVariableGuid) &&
      SameName(name, u"OsRecoveryOrder")) {
    return true;
  }
  // "OsRecovery" and exactly four upper-case hexadecimal digits, any GUID.
  static constexpr Char16 kPrefix[] = u"OsRecovery";
  uint64_t i = 0;
  for (; kPrefix[i] != 0; ++i) {
    if (name[i] != kPrefix[i]) return false;
  }
  for (uint64_t k = 0; k < 4; ++k, ++i) {
    // A short name fails here on its terminator, before anything behind it is read:
    // "OsRecovery001" stops at k = 3.
    if (!IsUpperHexDigit(name[i])) return false;
  }
  return name[i] == 0;
}

KeyClass ClassifyKey(const Char16* name, const Guid* vendorGuid) {
  // The GUID alone decides this class; the name is not looked at.
  if (uefi::GuidEqual(*vendorGuid, kImageSecurityDatabaseGuid)) return KEY_CLASS_IMAGE_DB;
  if (IsPkVariable(name, vendorGuid)) return KEY_CLASS_PK;
  if (IsKekVariable(name, vendorGuid)) return KEY_CLASS_KEK;
  if (IsRecoveryVariable(name, vendorGuid)) return KEY_CLASS_RECOVERY;
  return KEY_CLASS_PRIVATE;
}

Status FindVariableData(const Char16* name, const Guid* vendorGuid, uint32_t* attributes,
                        const uint8_t** dataPointer, uint64_t* dataSize) {
  if (dataPointer == nullptr || dataSize == nullptr) return uefi::EFI_INVALID_PARAMETER;
  if (name == nullptr || vendorGuid == nullptr) return uefi::EFI_NOT_FOUND;
  uint64_t nameSize = 0;
  uint8_t* head = nullptr;
  uint8_t* newest = nullptr;
  VarStore* store = nullptr;
  if (!FindVariable(name, vendorGuid, &nameSize, &head, &newest, &store, nullptr, nullptr,
                    nullptr)) {
    return uefi::EFI_NOT_FOUND;
  }
  uint32_t found = 0;
  // Attributes are read from the head record, the data below from the newest one.
  if (RecordAttributes(head, store, &found) != uefi::EFI_SUCCESS) return uefi::EFI_NOT_FOUND;
  // Filled before the data is located, because PkEnrolled relies on the attributes even when
  // EFI_ABORTED follows.
  if (attributes != nullptr) *attributes = found;
  uint64_t size = 0;
  const uint8_t* bytes = RecordData(newest, nameSize, &size, store);
  if (bytes == nullptr) return uefi::EFI_ABORTED;
  *dataPointer = bytes;
  *dataSize = size;
  return uefi::EFI_SUCCESS;
}

bool PkEnrolled() {
  uint32_t attributes = 0;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  const Status status =
      FindVariableData(u"PK", &uefi::kGlobalVariableGuid, &attributes, &data, &size);
  // A PK record whose data cannot be read still counts as enrolled, so that
  // a damaged PK makes writes fail their signature check instead of going
  // unchecked.
  if (status != uefi::EFI_SUCCESS && status != uefi::EFI_ABORTED) return false;
  // Either authentication bit is enough; a PK stored with neither does not count as enrolled.
  return (attributes & (uefi::EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                        uefi::EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != 0;
}

namespace {
constinit SecureBootCustomModeSource gCustomModeSource = nullptr;
}  // namespace

bool SecureBootCustomMode() { return gCustomModeSource != nullptr && gCustomModeSource(); }

void SetSecureBootCustomModeSource(SecureBootCustomModeSource source) { gCustomModeSource = source; }

}  // namespace nvram
