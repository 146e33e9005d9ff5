// Handles and a protocol database (one for SMM, one for boot services):
// install order kept, handle lookup, and registrations that queue every
// interface installed after them for LocateProtocol by registration.
//
// What a notification does (call an SMM function, signal a boot event)
// belongs to the table that owns the database.
#pragma once

#include <deque>
#include <list>
#include <vector>

#include "uefi/tables.h"

namespace platform {

class HandleTable {
 public:
  uefi::Handle New() { return &storage_.emplace_back(0); }
  bool Known(uefi::Handle handle) const;

 private:
  std::deque<uint8_t> storage_;  // a handle is the address of one byte
};

class ProtocolDatabase {
 public:
  struct Entry {
    uefi::Handle handle;
    uefi::Guid guid;
    void* interface;
  };
  // One RegisterProtocolNotify. The SMM table fills `function`, the boot
  // table `event`.
  struct Registration {
    uefi::Guid guid;
    uefi::SmmNotifyFn function;
    uefi::Event event;
    std::deque<void*> pending;  // installs since the registration, not yet located
  };

  explicit ProtocolDatabase(HandleTable* handles) : handles_(handles) {}

  // A null *handle makes a new one. EFI_INVALID_PARAMETER for a null
  // handle pointer, an unknown handle, or the protocol already on it.
  uefi::Status Install(uefi::Handle* handle, const uefi::Guid& guid, void* interface);
  // Removes every instance; EFI_NOT_FOUND when there was none.
  uefi::Status Uninstall(const uefi::Guid& guid);
  void* FindFirst(const uefi::Guid& guid) const;
  // HandleProtocol: EFI_INVALID_PARAMETER for null arguments, EFI_UNSUPPORTED
  // when the handle lacks the protocol.
  uefi::Status HandleProtocol(uefi::Handle handle, const uefi::Guid* protocol, void** interface) const;
  // LocateProtocol: with a registration, the next interface installed since
  // it; else the first installed. EFI_NOT_FOUND when there is none.
  uefi::Status Locate(const uefi::Guid* protocol, void* registration, void** interface);
  const std::vector<Entry>& entries() const { return entries_; }

  Registration* Register(const Registration& registration);
  // EFI_NOT_FOUND when `registration` is not one of ours.
  uefi::Status Unregister(void* registration);
  void UnregisterEvent(uefi::Event event);
  // Queues the interface on every registration for `guid` and returns them,
  // taken before any is notified (a notification may change the list).
  std::vector<Registration*> Queue(const uefi::Guid& guid, void* interface);

 private:
  const Entry* FindEntry(uefi::Handle handle, const uefi::Guid& guid) const;

  HandleTable* handles_;
  std::vector<Entry> entries_;         // install order
  std::list<Registration> registrations_;  // stable addresses: the registration key
};

}  // namespace platform
