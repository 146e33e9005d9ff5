/*
 * Connects a NorFlash to a Machine at construction and again after each reboot, through a power-on
 * hook that the destructor removes. Machine and flash are held by reference and must outlive the
 * attachment.
 */
#include "platform/boot/flash_attachment.h"

#include "uefi/dxe_services.h"

namespace platform {

FlashAttachment::FlashAttachment(Machine& machine, NorFlash& flash, const Options& options)
    : machine_(machine), flash_(flash), options_(options) {
  // The range is board state the Machine keeps over reboots: described once.
  if (options_.describe_region) machine_.AddMemorySpace(region());
  Install();
  // The device is restarted before it is bound and its protocol installed, so SMM code finds it in
  // its power-on state.
  hook_ = machine_.AddPowerOnHook([this](Machine&) {
    flash_.Reboot();
    Install();
  });
}

FlashAttachment::~FlashAttachment() { machine_.RemovePowerOnHook(hook_); }

uefi::GcdMemorySpaceDescriptor FlashAttachment::region() const {
  uefi::GcdMemorySpaceDescriptor d{};
  d.BaseAddress = flash_.base();
  d.Length = flash_.size();
  d.Capabilities = uefi::EFI_MEMORY_UC | uefi::EFI_MEMORY_RUNTIME;
  d.Attributes = uefi::EFI_MEMORY_UC | uefi::EFI_MEMORY_RUNTIME;
  d.GcdMemoryType = uefi::EfiGcdMemoryTypeMemoryMappedIo;
  return d;
}

void FlashAttachment::Install() {
  flash_.Bind();
  if (options_.install_service) machine_.InstallSmmProtocol(uefi::kFlashServiceProtocolGuid, NorFlash::Protocol());
}

}  // namespace platform
