// The world of tests/interfaces/comm_cases.h over the driver started through
// its entry point on the start-up board (linked in or the loaded image):
// the operating system's path end to end. Set/Get beside the buffer go
// through the SMM runtime-services table.
#pragma once

#include <memory>
#include <string>

#include "platform/client/comm_client.h"
#include "tests/interfaces/comm_guids.h"
#include "tests/startup/startup_board.h"

namespace comm_test {

class BootedCommWorld {
 public:
  // poison: keep the platform's ASan poisoning of unallocated SMRAM (cases
  // that compare the whole of SMRAM turn it off).
  explicit BootedCommWorld(bool poison = true) {
    startup_board::Description d;
    d.machine.poison_free_smram = poison;
    board_ = std::make_unique<startup_board::Board>(d);
  }

  // A power cycle over the same flash; false when the start failed.
  bool Boot() {
    client_.reset();
    if (booted_) board_->Reboot();
    booted_ = true;
    if (board_->Boot() != uefi::EFI_SUCCESS) return false;
    client_ = std::make_unique<platform::CommClient>(board_->machine());
    return true;
  }

  platform::Machine& machine() { return board_->machine(); }
  platform::CommClient& client() { return *client_; }
  startup_board::Board& board() { return *board_; }
  nvram::StoreLayerState* store() { return board_->driver().store; }
  nvram::InterfacesState* interfaces() { return board_->driver().interfaces; }
  nvram::DriverFlags* flags() { return board_->driver().flags; }

  // The platform's ready-to-lock event, which the driver handles itself.
  void ReachReadyToLock() { board_->machine().AdvanceTo(platform::Machine::Phase::kReadyToLock); }

  uefi::Status Set(const std::u16string& name, const uefi::Guid& guid, uint32_t attributes, const Bytes& data) {
    return board_->Set(name, guid, attributes, data);
  }
  uefi::Status Get(const std::u16string& name, const uefi::Guid& guid, Bytes* data, uint32_t* attributes = nullptr) {
    uefi::Status status = uefi::EFI_SUCCESS;
    std::optional<Bytes> value = board_->Get(name, guid, attributes, &status);
    if (value && data != nullptr) *data = *value;
    return status;
  }

  Bytes Smram() const { return Bytes(board_->machine().smram_base(), board_->machine().smram_end()); }

 private:
  std::unique_ptr<startup_board::Board> board_;
  std::unique_ptr<platform::CommClient> client_;
  bool booted_ = false;
};

}  // namespace comm_test
