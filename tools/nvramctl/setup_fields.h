// The setup field tables as setup_map_smm hands them out, for the commands
// that read or write setup options by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nvramctl {

struct FieldRow {
  std::string name;
  uint64_t offset;
  uint64_t size;
};

struct FieldTable {
  unsigned type;
  std::vector<FieldRow> rows;
  uint64_t structure_size() const {
    return rows.empty() ? 0 : rows.back().offset + rows.back().size;
  }
};

// Boots setup_map_smm on a fresh platform and reads the tables of `types`
// through its protocol, as another SMM driver would. A type the driver does
// not know is an error (ToolError).
std::vector<FieldTable> ReadTablesFromDriver(const std::vector<unsigned>& types);

// The variables whose layout a table describes, where it is fixed.
struct SetupVariable {
  unsigned type;
  const char* name;
  const char* guid;
};
inline constexpr SetupVariable kSetupVariables[] = {
    {0, "Setup", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
    {3, "SaSetup", "72C5E28C-7783-43A1-8767-FAD73FCCAFA4"},
};

}  // namespace nvramctl
