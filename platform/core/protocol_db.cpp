/*
 * Keeps a flat, install-ordered list of (handle, GUID, interface) entries and a separate list of
 * registrations. Install checks handles against the shared HandleTable and adds an entry, but it
 * queues nothing. The owner must call Queue afterwards, as SmmCore::Install does, before Locate by
 * registration can return the new interface. Lookups are linear scans, so the oldest matching
 * entry wins.
 */
#include "platform/core/protocol_db.h"

#include <algorithm>

namespace platform {

using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_FOUND;
using uefi::EFI_SUCCESS;

// Compares addresses without dereferencing the handle, so any value may be passed in. Growing a
// deque at its end does not move its elements, which keeps earlier handles valid.
bool HandleTable::Known(uefi::Handle handle) const {
  for (const uint8_t& h : storage_) {
    if (&h == handle) return true;
  }
  return false;
}

const ProtocolDatabase::Entry* ProtocolDatabase::FindEntry(uefi::Handle handle, const uefi::Guid& guid) const {
  for (const Entry& e : entries_) {
    if (e.handle == handle && e.guid == guid) return &e;
  }
  return nullptr;
}

uefi::Status ProtocolDatabase::Install(uefi::Handle* handle, const uefi::Guid& guid, void* interface) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  // A handle made here has no entries yet, so only a handle passed in needs the known and
  // duplicate checks.
  if (*handle == nullptr) {
    *handle = handles_->New();
  } else if (!handles_->Known(*handle)) {
    return EFI_INVALID_PARAMETER;
  } else if (FindEntry(*handle, guid) != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  entries_.push_back({*handle, guid, interface});
  return EFI_SUCCESS;
}

// Works by GUID across all handles. The handles themselves stay known, and interfaces already
// queued on registrations stay queued.
uefi::Status ProtocolDatabase::Uninstall(const uefi::Guid& guid) {
  auto before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.guid == guid; }),
                 entries_.end());
  return entries_.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

void* ProtocolDatabase::FindFirst(const uefi::Guid& guid) const {
  for (const Entry& e : entries_) {
    if (e.guid == guid) return e.interface;
  }
  return nullptr;
}

uefi::Status ProtocolDatabase::HandleProtocol(uefi::Handle handle, const uefi::Guid* protocol,
                                              void** interface) const {
  if (handle == nullptr || protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  const Entry* e = FindEntry(handle, *protocol);
  if (e == nullptr) return uefi::EFI_UNSUPPORTED;
  *interface = e->interface;
  return EFI_SUCCESS;
}

uefi::Status ProtocolDatabase::Locate(const uefi::Guid* protocol, void* registration, void** interface) {
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  // With a registration the protocol argument is ignored and may be null. Each success takes one
  // interface off the queue: after installs A and B, calls give A, B, then EFI_NOT_FOUND.
  if (registration != nullptr) {
    for (Registration& r : registrations_) {
      if (&r != registration) continue;
      if (r.pending.empty()) return EFI_NOT_FOUND;
      *interface = r.pending.front();
      r.pending.pop_front();
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  for (const Entry& e : entries_) {
    if (e.guid == *protocol) {
      *interface = e.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

ProtocolDatabase::Registration* ProtocolDatabase::Register(const Registration& registration) {
  registrations_.push_back(registration);
  return &registrations_.back();
}

uefi::Status ProtocolDatabase::Unregister(void* registration) {
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if (&*it == registration) {
      registrations_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void ProtocolDatabase::UnregisterEvent(uefi::Event event) {
  registrations_.remove_if([event](const Registration& r) { return r.event == event; });
}

std::vector<ProtocolDatabase::Registration*> ProtocolDatabase::Queue(const uefi::Guid& guid, void* interface) {
  std::vector<Registration*> targets;
  for (Registration& r : registrations_) {
    if (r.guid == guid) targets.push_back(&r);
  }
  // Queuing comes before the caller notifies anyone, so a callback can already locate the
  // interface through its own registration.
  for (Registration* r : targets) r->pending.push_back(interface);
  return targets;
}

}  // namespace platform
