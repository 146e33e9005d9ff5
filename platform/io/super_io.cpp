/*
 * Models the register file and the locked and unlocked states of the configuration ports. Port
 * accesses in configuration mode go through reg and set_reg with the current device and index, so
 * they see the same registers as direct callers.
 */
#include "platform/io/super_io.h"

namespace platform {

uint8_t& SuperIo::Cell(uint8_t device, uint8_t index) {
  if (index < global_.size()) return global_[index];
  // The first write to a device creates its bank, with all registers zero.
  return devices_[device][index];
}

uint8_t SuperIo::reg(uint8_t device, uint8_t index) const {
  if (index == kDeviceSelect) return device_;
  if (index < global_.size()) return global_[index];
  auto it = devices_.find(device);
  // Reading an unknown device gives 0 without creating a bank.
  return it == devices_.end() ? 0 : it->second[index];
}

void SuperIo::set_reg(uint8_t device, uint8_t index, uint8_t value) {
  if (index == kDeviceSelect) {
    device_ = value;
    return;
  }
  Cell(device, index) = value;
}

uint32_t SuperIo::Read(uint16_t port, uint8_t width) {
  if (!config_mode_) return FloatingValue(width);
  if (port == kIndexPort) return index_;
  return reg(device_, index_);
}

void SuperIo::Write(uint16_t port, uint8_t, uint32_t value) {
  uint8_t byte = static_cast<uint8_t>(value);
  if (!config_mode_) {
    // Only the index port listens, and only for two keys in a row.
    if (port != kIndexPort) return;
    if (byte == kUnlockKey) {
      if (++unlock_count_ == 2) {
        config_mode_ = true;
        unlock_count_ = 0;
        ++entries_;
      }
    } else {
      // Any other byte restarts the sequence, so 0x87, 0x12, 0x87 does not unlock.
      unlock_count_ = 0;
    }
    return;
  }
  if (port == kIndexPort) {
    if (byte == kLockKey) {
      config_mode_ = false;
      unlock_count_ = 0;
      ++exits_;
      return;
    }
    index_ = byte;
    return;
  }
  set_reg(device_, index_, byte);
}

}  // namespace platform
