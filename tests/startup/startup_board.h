// A board that starts nvram_smm the way the SMM core does: a Machine with a
// two-area NOR flash attached, the boot-time half of the variable service,
// the start-up HOBs, and the driver registered with its entry point and its
// reset. Tests change the description, then Boot(); Reboot() power-cycles
// over the same flash. The driver is the one under test (linked in or the
// loaded image, see tests/support/nvram_driver.h): cases read its state
// through driver().
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nvram/store/store.h"
#include "platform/boot/boot_nvram.h"
#include "platform/boot/flash_attachment.h"
#include "platform/core/machine.h"
#include "platform/flash/nor_flash.h"
#include "platform/hob/variable_hobs.h"
#include "tests/support/nvram_driver.h"

namespace startup_board {

using Bytes = std::vector<uint8_t>;
using uefi::Guid;
using uefi::Status;

inline constexpr uint64_t kFlashBase = 0xFF800000;
inline constexpr uint64_t kAreaSize = 0x10000;
// The flash store's header: area header (72 bytes) and the raw file header.
inline constexpr uint32_t kFlashHeaderLength = 0x60;

inline platform::PreMemoryHobs TwoAreas() {
  platform::PreMemoryHobs hobs;
  hobs.hand_over = platform::HandOverHob{kFlashBase, kFlashBase + kAreaSize, static_cast<uint32_t>(kAreaSize), 0};
  return hobs;
}

struct Description {
  platform::Machine::Options machine{};
  platform::FlashAttachment::Options attachment{};
  platform::BootTimeNvram::Options boot{.nv_size = kAreaSize, .nv_header_length = kFlashHeaderLength};
  platform::PreMemoryHobs hobs = TwoAreas();
  uint64_t flash_bytes = 2 * kAreaSize;
};

class Board {
 public:
  explicit Board(const Description& d = {}) : description_(d), driver_(nvram_test::ResetDriver()) {
    flash_ = std::make_unique<platform::NorFlash>(kFlashBase, d.flash_bytes);
    Build();
  }
  ~Board() {
    driver_.reset();
    boot_.reset();
    attachment_.reset();
    machine_.reset();
  }

  // Machine, flash attachment, boot-time half and HOBs from the
  // description (a new machine over the same flash).
  void Build() {
    driver_.reset();
    boot_.reset();
    attachment_.reset();
    machine_.reset();
    flash_->Reboot();
    machine_ = std::make_unique<platform::Machine>(description_.machine);
    attachment_ = std::make_unique<platform::FlashAttachment>(*machine_, *flash_, description_.attachment);
    boot_ = std::make_unique<platform::BootTimeNvram>(*machine_, description_.boot);
    if (description_.boot.nv_size <= flash_->size()) boot_->LoadNvFromFlash(*flash_, kFlashBase);
    machine_->hobs().Clear();
    platform::AddHobs(machine_->hobs(), description_.hobs);
    machine_->PublishHobList();
    machine_->AddDriver("nvram_smm", driver_.entry, driver_.reset);
  }

  Status Boot() { return machine_->BootDrivers().at(0).status; }
  // Power cycle: SMRAM and the boot-time half lost, flash kept.
  void Reboot() {
    flash_->Reboot();
    machine_->Reboot();
  }

  // Through the SMM runtime-services table, as another SMM driver calls.
  Status Set(const std::u16string& name, const Guid& guid, uint32_t attributes, const Bytes& data) {
    return rt()->SetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  std::optional<Bytes> Get(const std::u16string& name, const Guid& guid, uint32_t* attributes = nullptr,
                           Status* status = nullptr) {
    Bytes buffer(0x10000);
    uint64_t size = buffer.size();
    Status s = rt()->GetVariable(name.c_str(), &guid, attributes, &size, buffer.data());
    if (status != nullptr) *status = s;
    if (s != uefi::EFI_SUCCESS) return std::nullopt;
    buffer.resize(size);
    return buffer;
  }

  uefi::RuntimeServices* rt() { return machine_->smm_runtime_services(); }
  platform::Machine& machine() { return *machine_; }
  platform::NorFlash& flash() { return *flash_; }
  platform::BootTimeNvram& boot() { return *boot_; }
  Description& description() { return description_; }
  const nvram_test::DriverUnderTest& driver() const { return driver_; }

 private:
  Description description_;
  nvram_test::DriverUnderTest driver_;
  std::unique_ptr<platform::NorFlash> flash_;
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::FlashAttachment> attachment_;
  std::unique_ptr<platform::BootTimeNvram> boot_;
};

}  // namespace startup_board
