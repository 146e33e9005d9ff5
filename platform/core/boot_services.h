// The UEFI system table and boot services: pool and pages outside SMRAM,
// events and event groups, the boot protocol database with notifications
// (signalled events), LocateHandleBuffer, HandleProtocol and the system
// configuration table.
#pragma once

#include "platform/core/boot_memory.h"
#include "platform/core/config_tables.h"
#include "platform/core/events.h"
#include "platform/core/live.h"
#include "platform/core/protocol_db.h"
#include "uefi/tables.h"

namespace platform {

// Owns the two UEFI tables together with the protocol, event and configuration stores behind them.
// Firmware-style code calls through the function pointers, while host code can use the public
// methods directly; both work on the same state.
class BootServicesTable : public LiveInstance<BootServicesTable> {
 public:
  // The three pointers are kept, not copied from, so the memory pool and the runtime services must
  // outlive their use through this object.
  BootServicesTable(BootMemory* memory, HandleTable* handles, uefi::RuntimeServices* runtime);

  // Points at a member, so it is valid only while this object lives.
  uefi::SystemTable* system_table() { return &system_table_; }
  uefi::BootServices* boot_services() { return &boot_services_; }
  ProtocolDatabase& protocols() { return protocols_; }
  EventTable& events() { return events_; }

  // Installs and signals the events registered for the protocol.
  uefi::Status Install(uefi::Handle* handle, const uefi::Guid& guid, void* interface);
  // The InstallConfigurationTable callback ends here too, after its null check on the GUID.
  uefi::Status SetConfigurationTable(const uefi::Guid& guid, void* table) { return config_.Set(guid, table); }
  void* FindConfigurationTable(const uefi::Guid& guid) const { return config_.Find(guid); }

 private:
  // The callbacks are static because the table holds plain function pointers with the EFIAPI
  // calling convention; their signatures have to match its fields.
  static uefi::Status EFIAPI AllocatePages(uefi::AllocateType type, uefi::MemoryType, uint64_t pages,
                                           uefi::PhysicalAddress* memory);
  static uefi::Status EFIAPI FreePages(uefi::PhysicalAddress memory, uint64_t pages);
  static uefi::Status EFIAPI AllocatePool(uefi::MemoryType, uint64_t size, void** buffer);
  static uefi::Status EFIAPI FreePool(void* buffer);
  static uefi::Status EFIAPI CreateEvent(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify, void* context,
                                         uefi::Event* event);
  static uefi::Status EFIAPI CreateEventEx(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify,
                                           const void* context, const uefi::Guid* group, uefi::Event* event);
  static uefi::Status EFIAPI SignalEvent(uefi::Event event);
  static uefi::Status EFIAPI CloseEvent(uefi::Event event);
  static uefi::Status EFIAPI InstallProtocolInterface(uefi::Handle* handle, const uefi::Guid* protocol,
                                                      uefi::InterfaceType type, void* interface);
  static uefi::Status EFIAPI HandleProtocol(uefi::Handle handle, const uefi::Guid* protocol, void** interface);
  static uefi::Status EFIAPI RegisterProtocolNotify(const uefi::Guid* protocol, uefi::Event event,
                                                    void** registration);
  static uefi::Status EFIAPI InstallConfigurationTable(const uefi::Guid* guid, void* table);
  // The unnamed pointer is the search key, which is ignored: neither of the two supported searches
  // needs one.
  static uefi::Status EFIAPI LocateHandleBuffer(uefi::LocateSearchType search, const uefi::Guid* protocol, void*,
                                                uint64_t* count, uefi::Handle** buffer);
  static uefi::Status EFIAPI LocateProtocol(const uefi::Guid* protocol, void* registration, void** interface);
  static void EFIAPI CopyMem(void* destination, const void* source, uint64_t length);
  static void EFIAPI SetMem(void* buffer, uint64_t size, uint8_t value);

  // Borrowed; this class never frees it.
  BootMemory* memory_;
  // Declared before config_, which is given the addresses of two fields in here, so the table is
  // already initialized when config_ is constructed.
  uefi::SystemTable system_table_{};
  uefi::BootServices boot_services_{};
  ProtocolDatabase protocols_;
  EventTable events_;
  ConfigurationTables config_;
};

}  // namespace platform
