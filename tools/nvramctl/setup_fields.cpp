#include "tools/nvramctl/setup_fields.h"

#include <cstring>

#include "platform/core/machine.h"
#include "setup_map/setup_field_map.h"
#include "tools/nvramctl/command.h"
#include "tools/nvramctl/offline_store.h"

namespace nvramctl {

static_assert(kSetupVariables[0].type == setup_map::SETUP_MAP_SETUP);
static_assert(kSetupVariables[1].type == setup_map::SETUP_MAP_SA_SETUP);

// Boots setup_map_smm on a fresh platform and reads the tables of `types`
// through its protocol, as another SMM driver would. A type the driver does
// not know is an error.
std::vector<FieldTable> ReadTablesFromDriver(const std::vector<unsigned>& types) {
  // One boot per run: the driver's frame is as at image load.
  platform::Machine machine;
  uefi::Status status = machine.StartDriver(setup_map::SetupMapEntryPoint);
  if (status != uefi::EFI_SUCCESS)
    throw ToolError("setup_map_smm did not start (" + StatusText(status) + ")", kExitUnusable);
  void* interface = nullptr;
  status = machine.smst()->SmmLocateProtocol(&setup_map::kSetupFieldMapProtocolGuid, nullptr,
                                             &interface);
  if (uefi::IsError(status) || interface == nullptr)
    throw ToolError("setup_map_smm installed no field map protocol (" + StatusText(status) + ")",
                    kExitUnusable);
  auto* protocol = static_cast<const setup_map::SetupFieldMapProtocol*>(interface);

  std::vector<FieldTable> tables;
  for (unsigned type : types) {
    // An unknown type leaves both outputs as they were: that is how the
    // driver says it has no such table.
    uint16_t count = 0;
    const setup_map::SetupFieldEntry* rows = nullptr;
    protocol->GetSetupFieldMap(static_cast<uint8_t>(type), &count, &rows);
    if (rows == nullptr)
      throw ToolError("setup_map_smm has no table of type " + std::to_string(type) +
                          " (types 0 to " + std::to_string(setup_map::SETUP_MAP_TYPE_COUNT - 1) +
                          ")",
                      kExitUnusable);
    FieldTable table{type, {}};
    table.rows.reserve(count);
    for (uint16_t i = 0; i < count; ++i) {
      const auto& r = rows[i];
      table.rows.push_back({std::string(r.Name, strnlen(r.Name, sizeof r.Name)), r.Offset, r.Size});
    }
    tables.push_back(std::move(table));
  }
  return tables;
}

}  // namespace nvramctl
