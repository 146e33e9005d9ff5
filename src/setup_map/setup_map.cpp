// setup_map_smm: publishes the setup field tables as an SMM protocol.
#include "setup_map/setup_field_map.h"

#include "smm_frame/frame.h"

namespace setup_map {
namespace {

// Indexed by type; every entry is an address constant, so the array is
// constant-initialised like the tables themselves.
constinit const SetupFieldTable* const kTables[SETUP_MAP_TYPE_COUNT] = {
    &kSetupFieldTable0, &kSetupFieldTable1, &kSetupFieldTable2,
    &kSetupFieldTable3, &kSetupFieldTable4,
};

constinit const SetupFieldMapProtocol kProtocol = {GetSetupFieldMap};

}  // namespace

Status EFIAPI GetSetupFieldMap(uint8_t type, uint16_t* count, const SetupFieldEntry** table) {
  if (type < SETUP_MAP_TYPE_COUNT) {
    *count = kTables[type]->Count;
    *table = kTables[type]->Rows;
  }
  return uefi::EFI_SUCCESS;
}

Status EFIAPI SetupMapEntryPoint(uefi::Handle image_handle, uefi::SystemTable* system_table) {
  frame::ConstructFrame(image_handle, system_table);
  bool in_smm = false;
  Status status = frame::InitializeFrame(image_handle, system_table, &in_smm);
  if (status == uefi::EFI_SUCCESS && in_smm) {
    // A new handle each time; the result does not decide the driver's start,
    // as consumers that do not find the protocol simply go without the map.
    uefi::Handle handle = nullptr;
    // The interface is read-only data; the slot is typed void* by the PI API.
    uefi::IgnoreResult(frame::gFrame.Smst->SmmInstallProtocolInterface(
                           &handle, &kSetupFieldMapProtocolGuid, uefi::EFI_NATIVE_INTERFACE,
                           const_cast<SetupFieldMapProtocol*>(&kProtocol)),
                       "consumers that do not find the map go without it");
  }
  if (uefi::IsError(status)) frame::ReleaseSmramMap();
  return status;
}

}  // namespace setup_map
