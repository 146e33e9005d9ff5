// A Super I/O controller on the configuration ports 0x2E (index) and 0x2F
// (data).
//
// Outside configuration mode the data port floats (reads 0xFF, writes are
// dropped) and the index port only watches for the unlock key 0x87, 0x87.
// In configuration mode the index port selects a register and 0xAA written
// to it leaves the mode. Register 0x07 selects the logical device; registers
// 0x00-0x2F are global, 0x30-0xFF belong to the selected logical device.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "platform/io/port_bus.h"

namespace platform {

class SuperIo : public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x2E;
  static constexpr uint16_t kDataPort = 0x2F;
  static constexpr uint8_t kUnlockKey = 0x87;
  static constexpr uint8_t kLockKey = 0xAA;
  static constexpr uint8_t kDeviceSelect = 0x07;

  explicit SuperIo(bool in_config_mode = false) : config_mode_(in_config_mode) {}

  uint32_t Read(uint16_t port, uint8_t width) override;
  void Write(uint16_t port, uint8_t width, uint32_t value) override;

  bool in_config_mode() const { return config_mode_; }
  void set_config_mode(bool on) {
    config_mode_ = on;
    unlock_count_ = 0;
  }
  uint8_t selected_device() const { return device_; }
  void select_device(uint8_t device) { device_ = device; }
  // Registers 0x00-0x2F are global whatever the device; 0x07 reads the
  // selected device.
  uint8_t reg(uint8_t device, uint8_t index) const;
  void set_reg(uint8_t device, uint8_t index, uint8_t value);
  // Times configuration mode was entered and left through the ports.
  size_t entries() const { return entries_; }
  size_t exits() const { return exits_; }

 private:
  uint8_t& Cell(uint8_t device, uint8_t index);

  bool config_mode_;
  int unlock_count_ = 0;
  uint8_t index_ = 0;
  uint8_t device_ = 0;
  size_t entries_ = 0;
  size_t exits_ = 0;
  std::array<uint8_t, 0x30> global_{};
  std::map<uint8_t, std::array<uint8_t, 0x100>> devices_;
};

}  // namespace platform
