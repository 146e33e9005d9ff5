/*
 * A write to the index port chooses the cell that later data-port accesses use, until the index is
 * written again.
 */
#include "platform/io/cmos.h"

#include <stdexcept>

namespace platform {

Cmos::Cmos(uint32_t bytes) : ram_(bytes) {
  // These sizes keep index_ inside the RAM: 7 bits reach 127, 8 bits reach 255.
  if (bytes != 128 && bytes != 256) throw std::invalid_argument("CMOS size must be 128 or 256 bytes");
}

uint32_t Cmos::Read(uint16_t port, uint8_t width) {
  // The index register is write-only on the real part.
  if (port == kIndexPort) return FloatingValue(width);
  return ram_[index_];
}

void Cmos::Write(uint16_t port, uint8_t, uint32_t value) {
  uint8_t byte = static_cast<uint8_t>(value);
  if (port == kIndexPort) {
    if (ram_.size() == 128) {
      // Writing 0x8F sets the mask and selects cell 0x0F.
      nmi_masked_ = (byte & 0x80) != 0;
      index_ = byte & 0x7F;
    } else {
      index_ = byte;
    }
    return;
  }
  ram_[index_] = byte;
}

}  // namespace platform
