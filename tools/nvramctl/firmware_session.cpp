#include "tools/nvramctl/firmware_session.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "nvram/flash/flash_ops.h"
#include "nvram/security/auth.h"
#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "smm_frame/frame.h"
#include "tools/nvramctl/command.h"

namespace nvramctl {

namespace {

using platform::TornErase;
using platform::TornProgram;

constexpr TornProgram kProgramModes[] = {TornProgram::kNone, TornProgram::kOneByte, TornProgram::kHalf,
                                         TornProgram::kAllButOne, TornProgram::kRandomBits};
constexpr TornErase kEraseModes[] = {TornErase::kPrefixErased, TornErase::kRandomBytes, TornErase::kUntouched};

// The driver's exit-boot-services notification sets this flag; until the
// start-up registers its own, the session does it the same way.
uefi::Status EFIAPI ExitBootServicesNotify(const uefi::Guid*, void*, uefi::Handle) {
  nvram::gDriverFlags.ExitBootServicesSeen = 1;
  return uefi::EFI_SUCCESS;
}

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

}  // namespace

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

FirmwareSession::FirmwareSession(const ImageOptions& options, int64_t cut_after, const TearMode& mode)
    : options_(options) {
  flags_ = StoreFlags(options);
  store_ = std::make_unique<OfflineStore>(options.image, ParseAreaSize(options.area_size), Access::kWrite);
  // Load formats an area that is not valid. A blank part is what a user
  // starts from; a file holding something else is more likely the wrong
  // file than a store to wipe.
  const auto& areas = store_->areas();
  bool any_valid = std::any_of(areas.begin(), areas.end(),
                               [](const AreaInfo& a) { return nvram::AreaStateValid(a.state); });
  const auto& bytes = store_->file_bytes();
  if (!any_valid && !std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; })) {
    throw ToolError("image '" + path() +
                        "' holds no valid area and is not erased: the firmware would format it over "
                        "(EFI_VOLUME_CORRUPTED); erase it first to start a new store",
                    kExitUnusable);
  }
  index_pool_.assign(nvram::kNameIndexPoolSize, 0);
  if (cut_after >= 0) {
    // Boot arms it once the power is on.
    armed_ = true;
    cut_target_ = store_->device()->mutations() + static_cast<uint64_t>(cut_after) + 1;
    cut_mode_ = mode;
  }
  Boot();
}

FirmwareSession::~FirmwareSession() {
  // The driver's state points into the machine and the store's buffers.
  ResetLayers();
  store_.reset();
  machine_.reset();
}

void FirmwareSession::ResetLayers() {
  nvram::ResetMorLock();
  nvram::ResetSetVariable();
  nvram::ResetPolicyEngine();
  nvram::ResetCheckList();
  nvram::ResetServices();
  nvram::ResetAuth();
  nvram::DropNameIndex();
  nvram::ResetStoreLayer();
  nvram::ResetFlashLayer();
  nvram::ResetDriverFlags();
  nvram::frame::ResetFrame();
}

void FirmwareSession::Boot() {
  ResetLayers();
  crypto_.reset();
  machine_.reset();
  platform::Machine::Options machine_options;
  // SMRAM holds the driver's own pool only; the stores live in the tool.
  machine_options.smram_bytes = 4ull << 20;
  machine_ = std::make_unique<platform::Machine>(machine_options);
  platform::NorFlash* device = store_->device();
  device->Reboot();
  // A cut armed and not yet reached counts on through the power cycle, so
  // that it can land in the start-up's own recovery.
  if (armed_ && device->mutations() < cut_target_) {
    device->CutPowerAt(cut_target_ - device->mutations(), cut_mode_.program, cut_mode_.erase, cut_target_);
  } else {
    armed_ = false;
  }
  nvram::frame::ConstructFrame(machine_->NewHandle(), machine_->system_table());
  nvram::frame::CreateBlockPool();
  crypto_ = std::make_unique<platform::CryptoService>();
  platform::InstallCryptoService(machine_->smst(), crypto_.get());
  if (uefi::IsError(nvram::LocateCryptoService())) {
    throw ToolError("internal error: the crypto service cannot be located", kExitUnusable);
  }
  void* registration = nullptr;
  uefi::SmmSystemTable2* smst = machine_->smst();
  smst->SmmRegisterProtocolNotify(&nvram::kSmmReadyToLockProtocolGuid, &nvram::SmmReadyToLockNotify,
                                  &registration);
  smst->SmmRegisterProtocolNotify(&uefi::kSmmExitBootServicesProtocolGuid, &ExitBootServicesNotify,
                                  &registration);

  // Not strict: whatever the image holds, the firmware decides; only an
  // image it cannot start at all is refused.
  store_->BuildChain(flags_, /*strict=*/false, &index_pool_);
  if (nvram::gStore.Table.NvStore == nullptr) {
    // A start cut short by the power leaves the services without stores
    // until the next power cycle, as on the board.
    if (power_cut()) return;
    throw ToolError("image '" + path() + "' cannot be started (" + StatusText(store_->start_status()) + ")",
                    kExitUnusable);
  }
  uefi::Status policy = nvram::StartPolicyEngine(nvram::GetVariable, nullptr);
  if (uefi::IsError(policy)) {
    throw ToolError("the policy engine does not start (" + StatusText(policy) + ")", kExitUnusable);
  }
}

void FirmwareSession::Reboot() { Boot(); }

bool FirmwareSession::started() const { return nvram::gStore.Table.NvStore != nullptr; }

void FirmwareSession::ArmCut(uint64_t after, const TearMode& mode) {
  cut_target_ = store_->device()->mutations() + after + 1;
  cut_mode_ = mode;
  store_->device()->CutPowerAt(after + 1, mode.program, mode.erase, /*seed=*/cut_target_);
  armed_ = true;
}

void FirmwareSession::CancelCut() {
  store_->device()->CancelPowerCut();
  armed_ = false;
}

bool FirmwareSession::power_cut() const { return !store_->device()->powered(); }
bool FirmwareSession::cut_armed() const { return armed_ && store_->device()->power_cut_armed(); }

uint64_t FirmwareSession::flash_ops() const { return store_->device()->mutations(); }

void FirmwareSession::ReadyToLock() { machine_->AdvanceTo(platform::Machine::Phase::kReadyToLock); }

void FirmwareSession::ExitBootServices() { machine_->AdvanceTo(platform::Machine::Phase::kExitBootServices); }

void FirmwareSession::EnterRuntime() {
  // What the communication buffer's runtime command does.
  nvram::gDriverFlags.AtRuntime = 1;
  nvram::DropNameIndex();
}

}  // namespace nvramctl
