// The x86 I/O port space as the SMM core's SmmIo sees it: devices claim port
// ranges, every access is recorded in order, and unclaimed ports read as
// all ones and ignore writes, like a floating bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  // width is 1, 2 or 4 bytes; the value holds the low `width` bytes.
  virtual uint32_t Read(uint16_t port, uint8_t width) = 0;
  virtual void Write(uint16_t port, uint8_t width, uint32_t value) = 0;
};

struct PortAccess {
  uint16_t port;
  uint8_t width;  // bytes
  bool write;
  uint32_t value;  // written, or read back
  bool operator==(const PortAccess&) const = default;
};

class PortBus {
 public:
  // The device answers ports [first, last]; a later claim of the same port
  // wins. The device must outlive its claim.
  void Attach(PortDevice* device, uint16_t first, uint16_t last);
  void Detach(PortDevice* device);

  uint32_t Read(uint16_t port, uint8_t width);
  void Write(uint16_t port, uint8_t width, uint32_t value);

  const std::vector<PortAccess>& log() const { return log_; }
  void ClearLog() { log_.clear(); }
  // Only the accesses to ports [first, last], in order.
  std::vector<PortAccess> LogFor(uint16_t first, uint16_t last) const;

 private:
  struct Claim {
    PortDevice* device;
    uint16_t first;
    uint16_t last;
  };
  PortDevice* Find(uint16_t port) const;

  std::vector<Claim> claims_;
  std::vector<PortAccess> log_;
};

// Port 0xED: the classic I/O delay port. Writes are taken and counted
// (the bus log holds the values); reads float.
class DelayPort : public PortDevice {
 public:
  static constexpr uint16_t kPort = 0xED;
  uint32_t Read(uint16_t, uint8_t width) override;
  void Write(uint16_t, uint8_t, uint32_t) override { ++writes_; }
  size_t writes() const { return writes_; }

 private:
  size_t writes_ = 0;
};

// Value of all ones in the low `width` bytes.
inline uint32_t FloatingValue(uint8_t width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

}  // namespace platform
