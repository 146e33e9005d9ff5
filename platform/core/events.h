// Boot-services events and event groups.
//
// An event created with a group (CreateEventEx, or the old
// EVT_SIGNAL_EXIT_BOOT_SERVICES type) joins it; signalling any member
// signals the whole group, higher TPL first and creation order within one.
#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include "uefi/tables.h"

namespace platform {

// EVT_SIGNAL_EXIT_BOOT_SERVICES: the old way to join the exit-boot-services group.
constexpr uint32_t kEvtSignalExitBootServices = 0x00000201;

class EventTable {
 public:
  // EFI_INVALID_PARAMETER for a null event pointer, or a notify-signal
  // event without a function.
  uefi::Status Create(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify, const void* context,
                      const uefi::Guid* group, uefi::Event* event);
  // EFI_INVALID_PARAMETER for an event that is not open.
  uefi::Status Close(uefi::Event event);
  bool Open(uefi::Event event) const { return events_.count(event) != 0; }
  // Signals the event, or its whole group.
  void Signal(uefi::Event event);
  // Returns the number notified.
  size_t SignalGroup(const uefi::Guid& group);
  size_t open() const { return events_.size(); }

 private:
  struct Record {
    uint32_t type;
    uefi::Tpl tpl;
    uefi::EventNotify notify;
    void* context;
    bool has_group;
    uefi::Guid group;
  };
  Record* Find(uefi::Event event);
  void Fire(uefi::Event event);

  std::map<uefi::Event, std::unique_ptr<Record>> events_;
};

}  // namespace platform
