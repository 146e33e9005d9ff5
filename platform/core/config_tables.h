// A configuration table (the system table's or the SMST's), kept in step
// with the count and pointer fields of the table that publishes it.
#pragma once

#include <vector>

#include "uefi/tables.h"

namespace platform {

class ConfigurationTables {
 public:
  ConfigurationTables(uint64_t* count, uefi::ConfigurationTable** table) : count_(count), table_(table) {}

  // A null table removes the entry (EFI_NOT_FOUND when there is none).
  uefi::Status Set(const uefi::Guid& guid, void* table);
  void* Find(const uefi::Guid& guid) const;

 private:
  uint64_t* count_;
  uefi::ConfigurationTable** table_;
  std::vector<uefi::ConfigurationTable> entries_;
};

}  // namespace platform
