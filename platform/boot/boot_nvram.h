// The boot-time (non-SMM) half of the variable service, as far as the SMM
// half relies on it: its own non-volatile and volatile store images with
// their VarStore descriptors, the context block that points at them, the
// shared flag bytes, the completion function, and the 32-byte
// "NvramMailBox" that its boot-time GetVariable serves until the hand-over
// is done.
//
//   platform::BootTimeNvram boot(machine, {.nv_size = area, .nv_header_length = header});
//   boot.LoadNvFromFlash(flash, active_area);   // as it reads the mapped flash
//   ... boot nvram_smm ...
//   EXPECT_EQ(boot.hand_over_calls(), 1u);
//
// Every piece lives in its own exact-size host allocation outside SMRAM, so
// the sanitizer sees any read past one. A test may point any mailbox field
// or descriptor elsewhere (into SMRAM, say) through the mutable accessors.
// Records the SMM half should find in an image are the test's to write; it
// then sets the descriptor's Free and GuidCount to match.
//
// On a reboot of its Machine everything here is lost and built again:
// erased images (the non-volatile one re-read from flash when
// LoadNvFromFlash was used), cleared flags, a fresh mailbox.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nvram/store/var_store.h"
#include "platform/core/live.h"
#include "platform/core/machine.h"
#include "platform/flash/nor_flash.h"
#include "uefi/nvram_hand_over.h"

namespace platform {

class BootTimeNvram : public LiveInstance<BootTimeNvram> {
 public:
  struct Options {
    uint64_t nv_size = 0x30000;        // the SMM half takes an image over only at its own store's size
    uint32_t nv_header_length = 0;     // must match the SMM store's for mirroring
    uint64_t volatile_size = 0x10000;
    bool merge_requested = false;
    bool serve_mailbox = true;         // false: GetVariable answers EFI_NOT_FOUND for it
    uint64_t mailbox_size = sizeof(uefi::MailboxRecord);  // above 32: zero bytes follow the record
    uefi::Status hand_over_status = uefi::EFI_SUCCESS;     // what HandOverDone answers
  };

  explicit BootTimeNvram(Machine& machine) : BootTimeNvram(machine, Options{}) {}
  BootTimeNvram(Machine& machine, const Options& options);
  ~BootTimeNvram();

  // The record as served (mutable: a test may point fields anywhere).
  uefi::MailboxRecord& mailbox() { return mailbox_; }
  bool mailbox_served() const { return serving_; }
  void DeleteMailbox() { serving_ = false; }

  uint8_t* context() { return context_.get(); }
  nvram::VarStore& nv_store() { return *nv_store_; }
  nvram::VarStore& volatile_store() { return *volatile_store_; }
  uint8_t* nv_image() { return nv_image_.get(); }
  uint8_t* volatile_image() { return volatile_image_.get(); }
  uint64_t nv_size() const { return options_.nv_size; }
  uint64_t volatile_size() const { return options_.volatile_size; }
  uint8_t* shared_flags() { return shared_flags_.get(); }
  // What the boot-time driver does when it takes its copies back in hand.
  void ClearMirroredBits() { shared_flags_[1] = 0; }

  // Copies nv_size bytes of the mapped flash at `address` into the
  // non-volatile image (no device operation: the boot-time driver reads the
  // mapped part), now and after every reboot.
  void LoadNvFromFlash(const NorFlash& flash, uint64_t address);

  // The completion function whose address the mailbox carries. Answers
  // Options::hand_over_status; the mailbox is no longer served after it.
  static uefi::Status EFIAPI HandOverDone();
  size_t hand_over_calls() const { return hand_over_calls_; }

 private:
  void PowerOn();
  uefi::Status GetVariable(const char16_t* name, const uefi::Guid* guid, uint32_t* attributes, uint64_t* size,
                           void* data) const;

  Machine& machine_;
  Options options_;
  const NorFlash* nv_flash_ = nullptr;
  uint64_t nv_flash_address_ = 0;
  size_t hook_ = 0;

  std::unique_ptr<uint8_t[]> context_;
  std::unique_ptr<nvram::VarStore> nv_store_;
  std::unique_ptr<nvram::VarStore> volatile_store_;
  std::unique_ptr<uint8_t[]> nv_image_;
  std::unique_ptr<uint8_t[]> volatile_image_;
  std::unique_ptr<uint8_t[]> shared_flags_;
  uefi::MailboxRecord mailbox_{};
  bool serving_ = false;
  size_t hand_over_calls_ = 0;
};

}  // namespace platform
