/*
 * Keeps boot-services events as owned records and runs their notify functions directly. Create
 * files a record, Signal fires one event or passes its group to SignalGroup, and Close destroys
 * the record, after which the handle no longer resolves.
 */
#include "platform/core/events.h"

#include <algorithm>
#include <vector>

#include "uefi/protocols.h"

namespace platform {

EventTable::Record* EventTable::Find(uefi::Event event) {
  auto it = events_.find(event);
  return it == events_.end() ? nullptr : it->second.get();
}

void EventTable::Fire(uefi::Event event) {
  Record* e = Find(event);
  if (e != nullptr && e->notify != nullptr) e->notify(event, e->context);
}

size_t EventTable::SignalGroup(const uefi::Guid& group) {
  // Handles are collected first because a notify function may create or close events, which would
  // upset a walk over the map. Fire looks each handle up again, so a member closed by an earlier
  // callback is skipped.
  std::vector<uefi::Event> members;
  for (auto& [event, rec] : events_) {
    if (rec->has_group && rec->group == group) members.push_back(event);
  }
  // Higher TPL first, as a real core dispatches; creation order within one.
  std::stable_sort(members.begin(), members.end(),
                   [this](uefi::Event a, uefi::Event b) { return Find(a)->tpl > Find(b)->tpl; });
  for (uefi::Event e : members) Fire(e);
  return members.size();
}

void EventTable::Signal(uefi::Event event) {
  Record* e = Find(event);
  if (e == nullptr) return;
  if (e->has_group) {
    // The group is a reference into the record, but SignalGroup reads it only before firing, so a
    // callback may close this event.
    SignalGroup(e->group);
  } else {
    Fire(event);
  }
}

uefi::Status EventTable::Create(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify, const void* context,
                                const uefi::Guid* group, uefi::Event* event) {
  if (event == nullptr) return uefi::EFI_INVALID_PARAMETER;
  if ((type & uefi::EVT_NOTIFY_SIGNAL) != 0 && notify == nullptr) return uefi::EFI_INVALID_PARAMETER;
  auto rec = std::make_unique<Record>();
  rec->type = type;
  rec->tpl = tpl;
  rec->notify = notify;
  rec->context = const_cast<void*>(context);
  rec->has_group = false;
  // A group passed in takes precedence over the one implied by type.
  if (group != nullptr) {
    rec->has_group = true;
    rec->group = *group;
  } else if (type == kEvtSignalExitBootServices) {
    rec->has_group = true;
    rec->group = uefi::kEventGroupExitBootServicesGuid;
  }
  // The record's address is the event: unique while it is open.
  uefi::Event handle = rec.get();
  events_.emplace(handle, std::move(rec));
  *event = handle;
  return uefi::EFI_SUCCESS;
}

uefi::Status EventTable::Close(uefi::Event event) {
  auto it = events_.find(event);
  if (it == events_.end()) return uefi::EFI_INVALID_PARAMETER;
  events_.erase(it);
  return uefi::EFI_SUCCESS;
}

}  // namespace platform

