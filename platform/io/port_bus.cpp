/*
 * Routes port accesses to the device that claims the port and records them in one log. Values are
 * cut to the access width on the way in and out, so the log and the devices agree on them.
 */
#include "platform/io/port_bus.h"

#include <algorithm>

namespace platform {

void PortBus::Attach(PortDevice* device, uint16_t first, uint16_t last) {
  claims_.push_back({device, first, last});
}

void PortBus::Detach(PortDevice* device) {
  // Drops all claims of the device at once; an older claim hidden beneath them answers again.
  claims_.erase(std::remove_if(claims_.begin(), claims_.end(),
                               [device](const Claim& c) { return c.device == device; }),
                claims_.end());
}

PortDevice* PortBus::Find(uint16_t port) const {
  // Searching from the newest claim lets a later one override an earlier one.
  for (auto it = claims_.rbegin(); it != claims_.rend(); ++it) {
    if (port >= it->first && port <= it->last) return it->device;
  }
  return nullptr;
}

uint32_t PortBus::Read(uint16_t port, uint8_t width) {
  PortDevice* device = Find(port);
  uint32_t value = device != nullptr ? device->Read(port, width) & FloatingValue(width) : FloatingValue(width);
  log_.push_back({port, width, false, value});
  return value;
}

void PortBus::Write(uint16_t port, uint8_t width, uint32_t value) {
  value &= FloatingValue(width);
  // Logged before the device acts, whereas a read has to be logged afterwards, once its value is
  // known.
  log_.push_back({port, width, true, value});
  if (PortDevice* device = Find(port)) device->Write(port, width, value);
}

std::vector<PortAccess> PortBus::LogFor(uint16_t first, uint16_t last) const {
  std::vector<PortAccess> out;
  for (const PortAccess& a : log_) {
    if (a.port >= first && a.port <= last) out.push_back(a);
  }
  return out;
}

uint32_t DelayPort::Read(uint16_t, uint8_t width) { return FloatingValue(width); }

}  // namespace platform
