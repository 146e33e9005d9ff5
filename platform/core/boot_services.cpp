/*
 * Fills the UEFI system table and boot services table with static callbacks and carries out their
 * calls on one live BootServicesTable. Each callback records its name in CallTrace before checking
 * arguments, so refused calls are traced too, then finds the object through Get(). Memory calls go
 * to BootMemory, event calls to the event table and protocol calls to the protocol database.
 * Install joins the last two: a new interface signals the events registered for its GUID.
 */
#include "platform/core/boot_services.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/core/call_trace.h"

namespace platform {

using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_SUCCESS;
using uefi::Guid;
using uefi::Handle;
using uefi::Status;

BootServicesTable::BootServicesTable(BootMemory* memory, HandleTable* handles, uefi::RuntimeServices* runtime)
    : memory_(memory),
      protocols_(handles),
      config_(&system_table_.NumberOfTableEntries, &system_table_.ConfigurationTable) {
  // The callbacks receive no object pointer, so the instance has to be claimed before anyone calls
  // through the table.
  Claim(this);
  boot_services_.Hdr = {0x56524553544f4f42ull, 0x00020046, sizeof(uefi::BootServices), 0, 0};
  // A service that is not assigned here keeps the value its empty initializer gave it, so a new
  // callback needs a line here as well as its declaration.
  boot_services_.AllocatePages = &AllocatePages;
  boot_services_.FreePages = &FreePages;
  boot_services_.AllocatePool = &AllocatePool;
  boot_services_.FreePool = &FreePool;
  boot_services_.CreateEvent = &CreateEvent;
  boot_services_.SignalEvent = &SignalEvent;
  boot_services_.CloseEvent = &CloseEvent;
  boot_services_.InstallProtocolInterface = &InstallProtocolInterface;
  boot_services_.HandleProtocol = &HandleProtocol;
  boot_services_.RegisterProtocolNotify = &RegisterProtocolNotify;
  boot_services_.InstallConfigurationTable = &InstallConfigurationTable;
  boot_services_.LocateHandleBuffer = &LocateHandleBuffer;
  boot_services_.LocateProtocol = &LocateProtocol;
  boot_services_.CopyMem = &CopyMem;
  boot_services_.SetMem = &SetMem;
  boot_services_.CreateEventEx = &CreateEventEx;

  system_table_.Hdr = {0x5453595320494249ull, 0x00020046, sizeof(uefi::SystemTable), 0, 0};
  system_table_.FirmwareVendor = kFirmwareVendor;
  system_table_.FirmwareRevision = 0x00010000;
  system_table_.RuntimeServices = runtime;
  // The system table now points into this same object, which therefore has to stay at one address
  // for as long as the table is in use.
  system_table_.BootServices = &boot_services_;
}

// A failed install signals nothing. InstallProtocolInterface comes through here too, so both
// routes notify alike.
Status BootServicesTable::Install(Handle* handle, const Guid& guid, void* interface) {
  Status s = protocols_.Install(handle, guid, interface);
  if (s != EFI_SUCCESS) return s;
  // The events are copied out before the first Signal, because a notification may call
  // RegisterProtocolNotify or CloseEvent and change the registrations that Queue's pointers refer
  // to.
  std::vector<uefi::Event> targets;
  for (ProtocolDatabase::Registration* r : protocols_.Queue(guid, interface)) targets.push_back(r->event);
  for (uefi::Event e : targets) events_.Signal(e);
  return s;
}

Status EFIAPI BootServicesTable::AllocatePages(uefi::AllocateType type, uefi::MemoryType, uint64_t pages,
                                               uefi::PhysicalAddress* memory) {
  CallTrace::Enter("AllocatePages");
  if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
  if (type == uefi::AllocateAddress) return uefi::EFI_UNSUPPORTED;
  // The cap of 2^20 pages, 4 GiB at 4096 bytes each, is tested before the multiplication below, so
  // pages * kPage cannot overflow.
  if (pages > (1ull << 20)) return uefi::EFI_OUT_OF_RESOURCES;
  void* p = nullptr;
  Status s = Get().memory_->Take(pages * kPage, kPage, true, &p);
  // The caller's address is written only on success.
  if (s == EFI_SUCCESS) *memory = Addr(p);
  return s;
}

Status EFIAPI BootServicesTable::FreePages(uefi::PhysicalAddress memory, uint64_t pages) {
  CallTrace::Enter("FreePages");
  // The true flag makes Release demand a page block with exactly this page count; part of an
  // allocation cannot be freed.
  return Get().memory_->Release(memory, true, pages);
}

Status EFIAPI BootServicesTable::AllocatePool(uefi::MemoryType, uint64_t size, void** buffer) {
  CallTrace::Enter("AllocatePool");
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Exactly 4 GiB still passes. A size of 0 is accepted as well, and Take reserves one alignment
  // unit for it.
  if (size > (1ull << 32)) return uefi::EFI_OUT_OF_RESOURCES;
  return Get().memory_->Take(size, kPoolAlign, false, buffer);
}

Status EFIAPI BootServicesTable::FreePool(void* buffer) {
  CallTrace::Enter("FreePool");
  // Unlike the C library's free, a null buffer is refused: Take never records a null address, so
  // Release notes a fault and returns EFI_INVALID_PARAMETER.
  return Get().memory_->Release(Addr(buffer), false, 0);
}

Status EFIAPI BootServicesTable::CreateEvent(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify, void* context,
                                             uefi::Event* event) {
  CallTrace::Enter("CreateEvent");
  // An ordinary event is one with a null group; CreateEventEx takes the same path with the
  // caller's group.
  return Get().events_.Create(type, tpl, notify, context, nullptr, event);
}

Status EFIAPI BootServicesTable::CreateEventEx(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify,
                                               const void* context, const Guid* group, uefi::Event* event) {
  CallTrace::Enter("CreateEventEx");
  return Get().events_.Create(type, tpl, notify, context, group, event);
}

Status EFIAPI BootServicesTable::SignalEvent(uefi::Event event) {
  CallTrace::Enter("SignalEvent");
  EventTable& events = Get().events_;
  if (!events.Open(event)) return EFI_INVALID_PARAMETER;
  events.Signal(event);
  return EFI_SUCCESS;
}

// Closing an event also drops the protocol registrations that signal it.
Status EFIAPI BootServicesTable::CloseEvent(uefi::Event event) {
  CallTrace::Enter("CloseEvent");
  BootServicesTable& boot = Get();
  if (!boot.events_.Open(event)) return EFI_INVALID_PARAMETER;
  // Done before Close, so that no registration is left through which a later Install could signal
  // the closed event.
  boot.protocols_.UnregisterEvent(event);
  return boot.events_.Close(event);
}

Status EFIAPI BootServicesTable::InstallProtocolInterface(Handle* handle, const Guid* protocol,
                                                          uefi::InterfaceType type, void* interface) {
  CallTrace::Enter("InstallProtocolInterface");
  if (protocol == nullptr || type != uefi::EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // Only native interfaces get this far.
  return Get().Install(handle, *protocol, interface);
}

Status EFIAPI BootServicesTable::HandleProtocol(Handle handle, const Guid* protocol, void** interface) {
  CallTrace::Enter("HandleProtocol");
  return Get().protocols_.HandleProtocol(handle, protocol, interface);
}

Status EFIAPI BootServicesTable::RegisterProtocolNotify(const Guid* protocol, uefi::Event event,
                                                        void** registration) {
  CallTrace::Enter("RegisterProtocolNotify");
  BootServicesTable& boot = Get();
  if (protocol == nullptr || registration == nullptr || !boot.events_.Open(event)) return EFI_INVALID_PARAMETER;
  *registration = boot.protocols_.Register({*protocol, nullptr, event, {}});
  return EFI_SUCCESS;
}

Status EFIAPI BootServicesTable::InstallConfigurationTable(const Guid* guid, void* table) {
  CallTrace::Enter("InstallConfigurationTable");
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return Get().SetConfigurationTable(*guid, table);
}

// Collects matching handles in database order, each once, and returns them in a pool block that
// the caller releases with FreePool. The outputs are cleared only after the search type and
// protocol are accepted, so a refused search leaves them untouched.
Status EFIAPI BootServicesTable::LocateHandleBuffer(uefi::LocateSearchType search, const Guid* protocol, void*,
                                                    uint64_t* count, Handle** buffer) {
  CallTrace::Enter("LocateHandleBuffer");
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  BootServicesTable& boot = Get();
  std::vector<Handle> found;
  const auto& entries = boot.protocols_.entries();
  if (search == uefi::ByProtocol) {
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto& e : entries) {
      // The database has an entry per handle and protocol, so handles already found are skipped.
      if (e.guid == *protocol && std::find(found.begin(), found.end(), e.handle) == found.end()) {
        found.push_back(e.handle);
      }
    }
  } else if (search == uefi::AllHandles) {
    for (const auto& e : entries) {
      // A handle carrying three protocols has three entries but is listed once.
      if (std::find(found.begin(), found.end(), e.handle) == found.end()) found.push_back(e.handle);
    }
  } else {
    return uefi::EFI_UNSUPPORTED;
  }
  *count = 0;
  *buffer = nullptr;
  if (found.empty()) return uefi::EFI_NOT_FOUND;
  void* p = nullptr;
  // Pool, not pages, so FreePool accepts the block; two handles of 8 bytes take 16 bytes.
  if (Status s = boot.memory_->Take(found.size() * sizeof(Handle), kPoolAlign, false, &p); s != EFI_SUCCESS) {
    return s;
  }
  std::memcpy(p, found.data(), found.size() * sizeof(Handle));
  *count = found.size();
  *buffer = static_cast<Handle*>(p);
  return EFI_SUCCESS;
}

Status EFIAPI BootServicesTable::LocateProtocol(const Guid* protocol, void* registration, void** interface) {
  CallTrace::Enter("LocateProtocol");
  return Get().protocols_.Locate(protocol, registration, interface);
}

void EFIAPI BootServicesTable::CopyMem(void* destination, const void* source, uint64_t length) {
  CallTrace::Enter("CopyMem");
  // memmove, so overlapping ranges copy correctly.
  std::memmove(destination, source, length);
}

void EFIAPI BootServicesTable::SetMem(void* buffer, uint64_t size, uint8_t value) {
  CallTrace::Enter("SetMem");
  // Size and value come in the opposite order to memset's, hence the swap.
  std::memset(buffer, value, size);
}

}  // namespace platform
