/*
 * Keeps one entry per GUID in a vector and publishes its size and address through the owner's
 * fields. Set rewrites both each time, since adding an entry may move the storage.
 */
#include "platform/core/config_tables.h"

namespace platform {

uefi::Status ConfigurationTables::Set(const uefi::Guid& guid, void* table) {
  uefi::Status status = uefi::EFI_SUCCESS;
  bool found = false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->VendorGuid != guid) continue;
    found = true;
    if (table == nullptr) {
      // Erasing invalidates the iterator, so the break below must follow.
      entries_.erase(it);
    } else {
      it->VendorTable = table;
    }
    break;
  }
  if (!found) {
    if (table == nullptr) {
      status = uefi::EFI_NOT_FOUND;
    } else {
      entries_.push_back({guid, table});
    }
  }
  *count_ = entries_.size();
  *table_ = entries_.empty() ? nullptr : entries_.data();
  return status;
}

void* ConfigurationTables::Find(const uefi::Guid& guid) const {
  for (const auto& t : entries_) {
    if (t.VendorGuid == guid) return t.VendorTable;
  }
  return nullptr;
}

}  // namespace platform
