// Puts a NOR flash device on the board: binds it to the flash service,
// installs the service's protocol in SMM, and describes the device's range
// to GetMemorySpaceDescriptor as memory-mapped I/O. After each reboot the
// device powers back on (cells kept, write-disabled) and the protocol is
// installed again.
#pragma once

#include <cstddef>

#include "platform/core/machine.h"
#include "platform/flash/nor_flash.h"

namespace platform {

class FlashAttachment {
 public:
  struct Options {
    bool install_service = true;  // false: no flash service on this board
    bool describe_region = true;  // false: GetMemorySpaceDescriptor does not know the range
  };

  FlashAttachment(Machine& machine, NorFlash& flash) : FlashAttachment(machine, flash, Options{}) {}
  FlashAttachment(Machine& machine, NorFlash& flash, const Options& options);
  ~FlashAttachment();
  FlashAttachment(const FlashAttachment&) = delete;
  FlashAttachment& operator=(const FlashAttachment&) = delete;

  NorFlash& flash() { return flash_; }
  // The descriptor GetMemorySpaceDescriptor answers for the device.
  uefi::GcdMemorySpaceDescriptor region() const;

 private:
  void Install();

  Machine& machine_;
  NorFlash& flash_;
  Options options_;
  size_t hook_ = 0;
};

}  // namespace platform
