// The setup field map: five constant tables giving the name, byte offset and
// size of every field of the platform's setup structures, handed out to other
// SMM drivers through SetupFieldMapProtocol.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/tables.h"

namespace setup_map {

using uefi::Status;

constexpr uint32_t SETUP_FIELD_NAME_SIZE = 48;  // NUL-terminated, NUL-padded
constexpr uint32_t SETUP_FIELD_NAME_MAX = SETUP_FIELD_NAME_SIZE - 1;

// One table row; consumers index the table by this exact 64-byte stride.
struct SetupFieldEntry {
  char Name[SETUP_FIELD_NAME_SIZE];
  uint64_t Offset;  // byte offset of the field inside the structure
  uint64_t Size;    // 1, 2, 4 or 8
};
static_assert(sizeof(SetupFieldEntry) == 64);
static_assert(offsetof(SetupFieldEntry, Name) == 0);
static_assert(offsetof(SetupFieldEntry, Offset) == 48);
static_assert(offsetof(SetupFieldEntry, Size) == 56);

// The structure a table describes, by the protocol's type number.
enum SetupFieldMapType : uint8_t {
  SETUP_MAP_SETUP = 0,      // "Setup"
  SETUP_MAP_CPU_SETUP = 1,
  SETUP_MAP_ME_SETUP = 2,
  SETUP_MAP_SA_SETUP = 3,   // "SaSetup"
  SETUP_MAP_PCH_SETUP = 4,
};
constexpr uint8_t SETUP_MAP_TYPE_COUNT = 5;

// {3B423276-EAC6-49A5-BCAE-65CCCA4EA07C}
inline constexpr uefi::Guid kSetupFieldMapProtocolGuid = {
    0x3B423276, 0xEAC6, 0x49A5, {0xBC, 0xAE, 0x65, 0xCC, 0xCA, 0x4E, 0xA0, 0x7C}};

// Type 0-4: *count = rows, *table = first row. Any other type leaves both
// untouched. Only the low eight bits of type count. Always EFI_SUCCESS; the
// pointers are not tested.
using GetSetupFieldMapFn = Status(EFIAPI*)(uint8_t type, uint16_t* count,
                                           const SetupFieldEntry** table);

struct SetupFieldMapProtocol {
  GetSetupFieldMapFn GetSetupFieldMap;
};
static_assert(sizeof(SetupFieldMapProtocol) == 8);

// One generated table (tools/setup_map_gen, from src/setup_map/defs).
struct SetupFieldTable {
  const SetupFieldEntry* Rows;
  uint16_t Count;
};

extern const SetupFieldTable kSetupFieldTable0;
extern const SetupFieldTable kSetupFieldTable1;
extern const SetupFieldTable kSetupFieldTable2;
extern const SetupFieldTable kSetupFieldTable3;
extern const SetupFieldTable kSetupFieldTable4;

[[nodiscard]] Status EFIAPI GetSetupFieldMap(uint8_t type, uint16_t* count, const SetupFieldEntry** table);

// The image entry point, called once by the SMM core.
[[nodiscard]] Status EFIAPI SetupMapEntryPoint(uefi::Handle image_handle, uefi::SystemTable* system_table);

}  // namespace setup_map
