// The RTC/CMOS RAM behind index port 0x70 and data port 0x71. With 128
// bytes, bit 7 of the index is the NMI mask (kept, not part of the index);
// with 256 bytes the whole index byte addresses the RAM.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/io/port_bus.h"

namespace platform {

class Cmos : public PortDevice {
 public:
  static constexpr uint16_t kIndexPort = 0x70;
  static constexpr uint16_t kDataPort = 0x71;

  explicit Cmos(uint32_t bytes = 128);

  uint32_t Read(uint16_t port, uint8_t width) override;
  void Write(uint16_t port, uint8_t width, uint32_t value) override;

  uint32_t size() const { return static_cast<uint32_t>(ram_.size()); }
  uint8_t byte(uint8_t index) const { return ram_[index % ram_.size()]; }
  void set_byte(uint8_t index, uint8_t value) { ram_[index % ram_.size()] = value; }
  bool nmi_masked() const { return nmi_masked_; }

 private:
  std::vector<uint8_t> ram_;
  uint8_t index_ = 0;
  bool nmi_masked_ = false;
};

}  // namespace platform
