// Boots setup_map_smm on a fresh platform and finds its protocol the way
// another SMM driver would: SmmLocateProtocol through the SMST.
#pragma once

#include <memory>
#include <span>

#include "platform/core/machine.h"
#include "setup_map/setup_field_map.h"
#include "smm_frame/frame.h"

namespace setup_map_test {

using setup_map::SetupFieldEntry;
using setup_map::SetupFieldMapProtocol;

// The driver the cases run against: linked into the test program
// (linked_driver.cpp), or the shipping image loaded from its .efi file
// (loaded_driver.cpp). The same cases build into both programs.
struct DriverUnderTest {
  platform::EntryPointFn entry;
  setup_map::GetSetupFieldMapFn get_setup_field_map;
  const setup_map::frame::FrameState* frame;  // the driver's own handles
};

// Returns the driver as at image load: its frame reset, or a freshly
// loaded image (the one before is unmapped).
DriverUnderTest ResetDriver();

class BootedSetupMap {
 public:
  explicit BootedSetupMap(const platform::Machine::Options& options = {})
      : machine_(std::make_unique<platform::Machine>(options)), driver_(ResetDriver()) {
    status_ = machine_->StartDriver(driver_.entry);
  }

  platform::Machine& machine() { return *machine_; }
  const DriverUnderTest& driver() const { return driver_; }
  uefi::Status status() const { return status_; }

  // Null when the driver installed nothing.
  const SetupFieldMapProtocol* Locate() {
    void* interface = nullptr;
    uefi::Status s = machine_->smst()->SmmLocateProtocol(&setup_map::kSetupFieldMapProtocolGuid,
                                                         nullptr, &interface);
    if (uefi::IsError(s)) return nullptr;
    return static_cast<const SetupFieldMapProtocol*>(interface);
  }

 private:
  std::unique_ptr<platform::Machine> machine_;
  DriverUnderTest driver_;
  uefi::Status status_;
};

// The rows one table type hands out through the protocol.
inline std::span<const SetupFieldEntry> Rows(const SetupFieldMapProtocol* protocol, uint8_t type) {
  uint16_t count = 0;
  const SetupFieldEntry* table = nullptr;
  protocol->GetSetupFieldMap(type, &count, &table);
  return {table, count};
}

}  // namespace setup_map_test
