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

class BootedSetupMap {
 public:
  explicit BootedSetupMap(const platform::Machine::Options& options = {})
      : machine_(std::make_unique<platform::Machine>(options)) {
    setup_map::frame::ResetFrame();
    status_ = machine_->StartDriver(setup_map::SetupMapEntryPoint);
  }

  platform::Machine& machine() { return *machine_; }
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
