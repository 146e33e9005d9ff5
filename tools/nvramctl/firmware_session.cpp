#include "tools/nvramctl/firmware_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "nvram/flash/flash_ops.h"
#include "nvram/startup/startup.h"
#include "nvram/store/area.h"
#include "platform/boot/boot_secure_boot.h"
#include "platform/client/comm_client.h"
#include "platform/hob/variable_hobs.h"
#include "platform/pe/pe_loader.h"
#include "tools/nvramctl/command.h"

namespace nvramctl {

namespace {

using platform::TornErase;
using platform::TornProgram;

constexpr TornProgram kProgramModes[] = {TornProgram::kNone, TornProgram::kOneByte, TornProgram::kHalf,
                                         TornProgram::kAllButOne, TornProgram::kRandomBits};
constexpr TornErase kEraseModes[] = {TornErase::kPrefixErased, TornErase::kRandomBytes, TornErase::kUntouched};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    words.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return words;
}

// --driver: the file's bytes, read once, and the image the machine runs
// now (one session at a time: the driver's state is one per process).
std::string gDriverPath;
std::vector<uint8_t> gDriverBytes;
const platform::pe::LoadedImage* gBootImage = nullptr;

std::unique_ptr<platform::pe::LoadedImage> LoadDriverImage() {
  std::string error;
  std::unique_ptr<platform::pe::LoadedImage> image = platform::pe::LoadedImage::Load(gDriverBytes, &error);
  if (image == nullptr) {
    throw ToolError("driver image '" + gDriverPath + "' is not a loadable PE32+ image: " + error, kExitUnusable);
  }
  return image;
}

// The machine dispatches drivers by entry function; the loaded image's entry
// moves with every load, so the machine calls this one.
uefi::Status EFIAPI LoadedDriverEntry(uefi::Handle image_handle, uefi::SystemTable* system_table) {
  return gBootImage->entry()(image_handle, system_table);
}

}  // namespace

void UseDriverImage(const std::string& path) {
  gDriverPath = path;
  gDriverBytes = ReadInput(path, "driver image");
  LoadDriverImage();  // refused here, before the command starts
}

const std::string& DriverImagePath() { return gDriverPath; }

Via ParseVia(const std::string& text) {
  if (text == "comm") return Via::kComm;
  if (text == "smm") return Via::kSmm;
  throw ToolError("bad --via value '" + text + "' (want comm or smm)", kExitUnusable);
}

TearMode ParseTearMode(const std::string& text) {
  TearMode mode;
  bool program = false, erase = false;
  for (const std::string& word : SplitCommas(text)) {
    bool known = false;
    for (TornProgram p : kProgramModes) {
      if (word == platform::TornProgramName(p) && !program) mode.program = p, program = known = true;
    }
    for (TornErase e : kEraseModes) {
      if (word == platform::TornEraseName(e) && !erase) mode.erase = e, erase = known = true;
    }
    if (!known) {
      throw ToolError("bad --tear value '" + text +
                          "' (want a program mode none, one-byte, half, all-but-one, random-bits and/or an erase "
                          "mode prefix-erased, random-bytes, untouched, comma-separated)",
                      kExitUnusable);
    }
  }
  return mode;
}

std::string TearModeText(const TearMode& mode) {
  return std::string(platform::TornProgramName(mode.program)) + "," + platform::TornEraseName(mode.erase);
}

uint32_t ParseAttributeList(const std::string& text) {
  static const struct {
    const char* name;
    uint32_t bit;
  } kNames[] = {{"nv", 0x01}, {"bs", 0x02}, {"rt", 0x04}, {"hr", 0x08}, {"at", 0x20}, {"ap", 0x40}};
  uint32_t attributes = 0;
  if (text.empty()) return 0;
  for (const std::string& raw : SplitCommas(text)) {
    std::string word = Lower(raw);
    bool named = false;
    for (const auto& n : kNames) {
      if (word == n.name) attributes |= n.bit, named = true;
    }
    if (named) continue;
    std::string digits = word.rfind("0x", 0) == 0 ? word.substr(2) : word;
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
      throw ToolError("bad attribute '" + raw + "' in '" + text +
                          "' (want NV, BS, RT, HR, AT, AP or a hex number, comma-separated)",
                      kExitUnusable);
    }
    attributes |= static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
  }
  return attributes;
}

std::vector<uint8_t> ParseHexData(const std::string& text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if ((c == ' ' || c == ':') && high < 0) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                        : -1;
    if (v < 0) {
      throw ToolError("bad hex data: '" + DisplayBytes(std::string(1, c)) +
                          "' is no hex digit (want bytes as pairs of hex digits)",
                      kExitUnusable);
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw ToolError("bad hex data: an odd number of hex digits", kExitUnusable);
  return out;
}

FirmwareSession::FirmwareSession(const ImageOptions& options, int64_t cut_after, const TearMode& mode,
                                 bool keep_in_memory)
    : options_(options) {
  flags_ = StoreFlags(options);
  store_ = std::make_unique<OfflineStore>(options.image, ParseAreaSize(options.area_size),
                                          keep_in_memory ? Access::kRead : Access::kWrite);
  Open(keep_in_memory, cut_after, mode);
}

FirmwareSession::FirmwareSession(std::unique_ptr<OfflineStore> opened, const ImageOptions& options,
                                 bool tolerate_failed_start)
    : options_(options), tolerate_failed_start_(tolerate_failed_start), store_(std::move(opened)) {
  flags_ = StoreFlags(options);
  Open(/*keep_in_memory=*/true, -1, {});
}

void FirmwareSession::Open(bool keep_in_memory, int64_t cut_after, const TearMode& mode) {
  if (store_->device() == nullptr || !store_->flash_area()) {
    throw ToolError("image '" + path() + "' is no flash image: the driver starts on flash areas only",
                    kExitUnusable);
  }
  device_ = store_->device();
  if (keep_in_memory) {
    // The driver starts on a copy of the part, as it would on the board
    // (its start writes), and the file stays as it is.
    copy_ = std::make_unique<platform::NorFlash>(device_->base(), device_->size());
    copy_->Poke(device_->base(), device_->cells().data(), device_->size());
    copy_->allow_set_bit_requests(true);
    device_ = copy_.get();
  }
  // The driver formats an area that is not valid. A blank part is what a
  // user starts from; a file holding something else is more likely the
  // wrong file than a store to wipe.
  const auto& bytes = store_->file_bytes();
  if (!AnyAreaValid() && !std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; })) {
    throw ToolError("image '" + path() +
                        "' holds no valid area and is not erased: the firmware would format it over "
                        "(EFI_VOLUME_CORRUPTED); erase it first to start a new store",
                    kExitUnusable);
  }
  if (cut_after >= 0) {
    // Boot arms it once the power is on.
    armed_ = true;
    cut_target_ = device_->mutations() + static_cast<uint64_t>(cut_after) + 1;
    cut_mode_ = mode;
  }
  Build();
  Boot();
}

FirmwareSession::~FirmwareSession() {
  // The driver's state points into the machine and the boot-time half.
  nvram::ResetNvramSmm();
  boot_.reset();
  attachment_.reset();
  machine_.reset();
  gBootImage = nullptr;
  image_.reset();
  retired_.reset();
  copy_.reset();
  store_.reset();
}

std::unique_ptr<OfflineStore> FirmwareSession::ReleaseStore() {
  nvram::ResetNvramSmm();
  boot_.reset();
  attachment_.reset();
  machine_.reset();
  gBootImage = nullptr;
  image_.reset();
  retired_.reset();
  return std::move(store_);
}

size_t FirmwareSession::ActiveArea() const {
  const auto& areas = store_->areas();
  if (areas.size() < 2) return 0;
  const uint8_t* cells = device_->cells().data();
  const uint64_t size = store_->area_size();
  bool second_valid = false;
  const bool first = nvram::PreferFirstArea(nvram::ImageAreaState(cells + areas[0].file_offset, size),
                                            nvram::ImageAreaState(cells + areas[1].file_offset, size),
                                            &second_valid);
  return first || !second_valid ? 0 : 1;
}

bool FirmwareSession::AnyAreaValid() const {
  const platform::NorFlash* device = device_;
  for (const AreaInfo& a : store_->areas()) {
    if (nvram::AreaStateValid(nvram::ImageAreaState(device->cells().data() + a.file_offset, store_->area_size()))) {
      return true;
    }
  }
  return false;
}

void FirmwareSession::Build() {
  platform::Machine::Options machine_options;
  // The driver takes its image, three scratch slots and its volatile store
  // from SMRAM: room for a large area besides its pool.
  const uint64_t area = store_->area_size();
  machine_options.smram_bytes = std::max<uint64_t>(16ull << 20, ((8 * area + (8ull << 20)) + 0xFFF) & ~0xFFFull);
  machine_ = std::make_unique<platform::Machine>(machine_options);
  platform::NorFlash* device = device_;
  attachment_ = std::make_unique<platform::FlashAttachment>(*machine_, *device);
  platform::BootTimeNvram::Options boot;
  boot.nv_size = area;
  // The header the driver's store has (a blank part is formatted with the
  // FV header and the file header).
  boot.nv_header_length = store_->header_length() != 0 ? store_->header_length()
                                                       : nvram::kFvHeaderLength + nvram::kFileHeaderSize;
  boot_ = std::make_unique<platform::BootTimeNvram>(*machine_, boot);
  // The boot-time half reads the mapped part: the area that holds the
  // store, chosen as Load chooses (a given-up area is still "valid", and
  // handing that one over showed the store before the last rewrite to a
  // driver that keeps its store in memory).
  boot_->LoadNvFromFlash(*device, device->base() + store_->areas()[ActiveArea()].file_offset);
  crypto_ = std::make_unique<platform::CryptoService>();
  auto install_crypto = [this](platform::Machine& m) {
    if (uefi::IsError(platform::InstallCryptoService(m.smst(), crypto_.get()))) {
      throw ToolError("internal error: the crypto service cannot be installed", kExitUnusable);
    }
  };
  install_crypto(*machine_);
  machine_->AddPowerOnHook(install_crypto);
  platform::PreMemoryHobs hobs;
  const auto& areas = store_->areas();
  hobs.hand_over = platform::HandOverHob{device->base() + areas[0].file_offset,
                                         areas.size() == 2 ? device->base() + areas[1].file_offset : 0,
                                         static_cast<uint32_t>(area), flags_};
  machine_->hobs().Clear();
  platform::AddHobs(machine_->hobs(), hobs);
  machine_->PublishHobList();
  if (gDriverPath.empty()) {
    machine_->AddDriver("nvram_smm", nvram::NvramSmmEntryPoint, nvram::ResetNvramSmm);
  } else {
    // Load time is every power-on: the image's data comes back as the file
    // has it, as the linked-in driver's state does through its reset.
    machine_->AddDriver("nvram_smm", LoadedDriverEntry, [this] {
      // The image of the last power-on is kept until the next: nothing of
      // the machine being powered off may point into freed code.
      gBootImage = nullptr;
      retired_ = std::move(image_);
      image_ = LoadDriverImage();
      gBootImage = image_.get();
    });
  }
}

void FirmwareSession::Boot() {
  platform::NorFlash* device = device_;
  const bool formatted = !AnyAreaValid();
  // A cut armed and not yet reached counts on through the power cycle, so
  // that it can land in the start-up's own recovery.
  if (armed_ && device->mutations() < cut_target_) {
    device->CutPowerAt(cut_target_ - device->mutations(), cut_mode_.program, cut_mode_.erase, cut_target_);
  } else {
    armed_ = false;
  }
  entry_status_ = machine_->BootDrivers().at(0).status;
  start_status_ = entry_status_ == uefi::EFI_SUCCESS && formatted ? nvram::STORE_FORMATTED : entry_status_;
  // A start cut short by the power leaves the services unstarted until the
  // next power cycle, as on the board.
  if (!started() && !power_cut() && !tolerate_failed_start_) {
    throw ToolError("image '" + path() + "' cannot be started (" + StatusText(entry_status_) + ")", kExitUnusable);
  }
  // Any PE32+ driver loads and may start: only nvram_smm fills the SMM
  // runtime-services table, whose slots answer EFI_UNSUPPORTED until then.
  if (!gDriverPath.empty() && started()) {
    uint64_t maximum = 0, remaining = 0, largest = 0;
    if (rt()->QueryVariableInfo(uefi::EFI_VARIABLE_NON_VOLATILE | uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS, &maximum,
                                &remaining, &largest) == uefi::EFI_UNSUPPORTED) {
      throw ToolError("driver image '" + gDriverPath + "' started but serves no variables: it is not nvram_smm",
                      kExitUnusable);
    }
  }  // The boot-time Secure Boot driver runs next on the board: the mode
  // variables are there before any command calls, as an operating system
  // finds them.
  if (started()) platform::CreateBootTimeModeVariables(rt());
}

void FirmwareSession::Reboot() {
  // SMRAM and the boot-time half are lost, the flash keeps its cells.
  machine_->Reboot();
  Boot();
}

void FirmwareSession::ArmCut(uint64_t after, const TearMode& mode) {
  cut_target_ = device_->mutations() + after + 1;
  cut_mode_ = mode;
  device_->CutPowerAt(after + 1, mode.program, mode.erase, /*seed=*/cut_target_);
  armed_ = true;
}

void FirmwareSession::CancelCut() {
  device_->CancelPowerCut();
  armed_ = false;
}

bool FirmwareSession::power_cut() const { return !device_->powered(); }
bool FirmwareSession::cut_armed() const { return armed_ && device_->power_cut_armed(); }

uint64_t FirmwareSession::flash_ops() const { return device_->mutations(); }

void FirmwareSession::ReadyToLock() { machine_->AdvanceTo(platform::Machine::Phase::kReadyToLock); }

void FirmwareSession::ExitBootServices() { machine_->AdvanceTo(platform::Machine::Phase::kExitBootServices); }

void FirmwareSession::EnterRuntime() {
  platform::CommClient client(*machine_);
  (void)client.EnterRuntime();
}

}  // namespace nvramctl
