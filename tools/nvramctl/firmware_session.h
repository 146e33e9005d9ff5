// nvram_smm started on a simulated machine over an image file that is the
// flash, through its entry point as the SMM core starts it: the flash
// attached with its service, the boot-time half of the variable service,
// the hand-over HOB, the crypto service. The services are called through
// the SMM runtime-services table, so they answer as on the board. Every
// program and erase goes through the flash device model into the file, a
// power cut included.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/boot/boot_nvram.h"
#include "platform/boot/flash_attachment.h"
#include "platform/core/machine.h"
#include "platform/crypto/crypto_service.h"
#include "platform/flash/nor_flash.h"
#include "tools/nvramctl/inspect.h"

namespace platform::pe {
class LoadedImage;
}

namespace nvramctl {

// The nvram_smm image every FirmwareSession of this run boots instead of
// the code linked into the tool (--driver): read and loaded once here, so a
// file that is no loadable PE32+ image is refused before any command runs,
// and loaded again from the same bytes at every power-on. Throws ToolError
// (exit 2).
void UseDriverImage(const std::string& path);
// The --driver path, or "" for the linked-in driver.
const std::string& DriverImagePath();

// How a cut operation is left: the flash model's modes for a program and
// for an erase (the cut may land on either).
struct TearMode {
  platform::TornProgram program = platform::TornProgram::kNone;
  platform::TornErase erase = platform::TornErase::kPrefixErased;
};
// "MODE" or "PROGRAM_MODE,ERASE_MODE" from none, one-byte, half,
// all-but-one, random-bits (programs) and prefix-erased, random-bytes,
// untouched (erases). Throws ToolError.
TearMode ParseTearMode(const std::string& text);
std::string TearModeText(const TearMode& mode);

// NV,BS,RT,HR,AT,AP or a hex number, comma-separated, OR-ed together; ""
// is 0. Throws ToolError.
uint32_t ParseAttributeList(const std::string& text);
// Even-length hex (spaces and colons between bytes allowed). Throws ToolError.
std::vector<uint8_t> ParseHexData(const std::string& text);

// How a command reaches the booted driver: through the communication buffer
// and the software SMI, as the operating system does (the phases, the write
// filter and the runtime rules apply), or through the SMM runtime-services
// table, as another SMM driver calls it.
enum class Via : uint8_t { kComm, kSmm };
// "comm" or "smm". Throws ToolError.
Via ParseVia(const std::string& text);

class FirmwareSession {
 public:
  // Opens the image for writing (throws ToolError) and boots; with
  // cut_after >= 0 a cut is armed before the start, so that it counts the
  // start's own programs and erases (see ArmCut). With keep_in_memory the
  // image is opened for reading and the driver starts on a copy of the
  // flash in memory: nothing the start or a call writes reaches the file.
  explicit FirmwareSession(const ImageOptions& options, int64_t cut_after = -1, const TearMode& mode = {},
                           bool keep_in_memory = false);
  // The same over an image already opened for reading (OpenImage), for a
  // command that checks it before the boot; always keep_in_memory. With
  // `tolerate_failed_start` an entry point that fails leaves started()
  // false instead of throwing.
  FirmwareSession(std::unique_ptr<OfflineStore> opened, const ImageOptions& options,
                  bool tolerate_failed_start = false);
  ~FirmwareSession();
  FirmwareSession(const FirmwareSession&) = delete;
  FirmwareSession& operator=(const FirmwareSession&) = delete;

  // A power cycle: the machine and every layer of the driver start again
  // from their load state, the flash keeps its cells, the stores start
  // again (a recovery after a cut happens here). A cut armed and not yet
  // reached still counts and may cut the start itself; the services then
  // have no stores (started() false) until the next power cycle. Throws
  // ToolError when the image can no longer be started otherwise.
  void Reboot();

  // The driver's entry point succeeded on the last power-on.
  bool started() const { return entry_status_ == uefi::EFI_SUCCESS; }
  uefi::Status entry_status() const { return entry_status_; }
  // What the start found: STORE_FORMATTED when no area of the flash was
  // valid before it and it started, else its entry-point status.
  uefi::Status start_status() const { return start_status_; }
  // The SMM runtime-services table the driver fills (every slot
  // EFI_UNSUPPORTED when it did not start).
  uefi::RuntimeServices* rt() { return machine_->smm_runtime_services(); }

  // Arms a power cut after `after` more programs and erases (0: the next
  // one is cut), across reboots. Replaces an armed cut.
  void ArmCut(uint64_t after, const TearMode& mode);
  void CancelCut();
  // The armed cut fired; the device is dead until Reboot().
  bool power_cut() const;
  bool cut_armed() const;

  // Programs and erases so far (the flash_ops figure is a difference).
  uint64_t flash_ops() const;

  // The boot phases: ready-to-lock and exit-boot-services through the
  // machine's events; runtime as the runtime command sets it.
  void ReadyToLock();
  void ExitBootServices();
  void EnterRuntime();

  OfflineStore& store() { return *store_; }
  const OfflineStore& store() const { return *store_; }
  // Powers the machine off for good and hands the image back (the driver's
  // state is gone; the session is left with nothing to run).
  std::unique_ptr<OfflineStore> ReleaseStore();
  // The boot-time half: its non-volatile image is the mirror of the
  // driver's store, also when the driver keeps that store in memory.
  platform::BootTimeNvram& boot() { return *boot_; }
  const platform::BootTimeNvram& boot() const { return *boot_; }
  platform::Machine& machine() { return *machine_; }
  const std::string& path() const { return store_->source().path; }

  // The flash as the driver has left it so far: the file's device, or the
  // in-memory copy. Read from here, not from the driver's state, so that a
  // loaded image answers the same as the linked-in code.
  const platform::NorFlash& flash() const { return *device_; }
  // Index into store().areas() of the area the firmware would load from
  // the flash as it is now.
  size_t ActiveArea() const;
  uint32_t store_table_flags() const { return flags_; }

 private:
  void Open(bool keep_in_memory, int64_t cut_after, const TearMode& mode);
  void Build();
  void Boot();
  bool AnyAreaValid() const;

  ImageOptions options_;
  uint32_t flags_ = 0;
  bool tolerate_failed_start_ = false;
  std::unique_ptr<OfflineStore> store_;
  std::unique_ptr<platform::NorFlash> copy_;  // keep_in_memory: the flash the driver runs on
  platform::NorFlash* device_ = nullptr;      // the file's device or the copy
  std::unique_ptr<platform::Machine> machine_;
  std::unique_ptr<platform::FlashAttachment> attachment_;
  std::unique_ptr<platform::BootTimeNvram> boot_;
  std::unique_ptr<platform::CryptoService> crypto_;
  std::unique_ptr<platform::pe::LoadedImage> image_;    // --driver: the image of this power-on
  std::unique_ptr<platform::pe::LoadedImage> retired_;  // and of the one before
  uefi::Status entry_status_ = uefi::EFI_NOT_STARTED;
  uefi::Status start_status_ = uefi::EFI_NOT_STARTED;
  bool armed_ = false;
  uint64_t cut_target_ = 0;  // mutations() count of the operation to cut
  TearMode cut_mode_;
};

}  // namespace nvramctl
