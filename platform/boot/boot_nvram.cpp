/*
 * Plays the boot-time side of the variable service for a Machine. PowerOn builds the store images,
 * their descriptors, the context block and the mailbox, linked by raw host addresses, and installs
 * a GetVariable callback that hands out the mailbox. HandOverDone, reached through the address in
 * the mailbox, ends that service until the next power-on. The constructor runs PowerOn once and
 * hooks it to later reboots, so the Machine must outlive this object.
 */
#include "platform/boot/boot_nvram.h"

#include <cstring>
#include <stdexcept>

namespace platform {

namespace {

// How the boot-time driver keeps the mailbox: a volatile, boot-time variable.
constexpr uint32_t kMailboxAttributes = 0x02;

std::unique_ptr<uint8_t[]> Filled(uint64_t size, uint8_t value) {
  std::unique_ptr<uint8_t[]> p(new uint8_t[size]);
  std::memset(p.get(), value, size);
  return p;
}

// An empty store over the image: no records, no GUIDs.
void Describe(nvram::VarStore* store, uint8_t* image, uint64_t size, uint32_t header_length, uint8_t flags) {
  *store = {};
  store->Base = image;
  store->Size = size;
  // The last 16 bytes, room for one GUID: an image of 0x30000 bytes puts GuidTop at offset
  // 0x2FFF0.
  store->GuidTop = image + size - 16;
  store->First = image + header_length;
  store->Free = image + header_length;
  store->Flags = flags;
  store->HeaderLength = header_length;
}

bool SameName(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

}  // namespace

BootTimeNvram::BootTimeNvram(Machine& machine, const Options& options) : machine_(machine), options_(options) {
  // Describe subtracts 16 from each image size and GetVariable subtracts the record size from
  // mailbox_size. These are unsigned, so smaller values would wrap into wild pointers or a huge
  // memset.
  if (options_.nv_size < 16 + options_.nv_header_length || options_.volatile_size < 16 ||
      options_.mailbox_size < sizeof(uefi::MailboxRecord)) {
    throw std::invalid_argument("boot-time images too small for a store, or a mailbox below 32 bytes");
  }
  // HandOverDone is static and takes no context, so it finds its object through Get().
  Claim(this);
  PowerOn();
  hook_ = machine_.AddPowerOnHook([this](Machine&) { PowerOn(); });
}

// Both callbacks capture this, so they are withdrawn before the members go away.
BootTimeNvram::~BootTimeNvram() {
  machine_.RemovePowerOnHook(hook_);
  machine_.SetBootGetVariable({});
}

// Replaces every allocation, so pointers and references taken from the accessors before a reboot
// dangle afterwards, and changes made through them are lost.
void BootTimeNvram::PowerOn() {
  context_ = Filled(uefi::kContextMinimumSize, 0);
  nv_store_ = std::make_unique<nvram::VarStore>();
  volatile_store_ = std::make_unique<nvram::VarStore>();
  nv_image_ = Filled(options_.nv_size, 0xFF);
  volatile_image_ = Filled(options_.volatile_size, 0xFF);
  shared_flags_ = Filled(uefi::kSharedFlagsBytes, 0);
  // Has to follow the erase fill above, which would otherwise wipe the copied flash. On the first
  // power-on no flash has been set and the image stays erased.
  if (nv_flash_ != nullptr) LoadNvFromFlash(*nv_flash_, nv_flash_address_);
  Describe(nv_store_.get(), nv_image_.get(), options_.nv_size, options_.nv_header_length,
           nvram::VAR_STORE_NON_VOLATILE);
  Describe(volatile_store_.get(), volatile_image_.get(), options_.volatile_size, 0, 0);

  uint64_t nv = reinterpret_cast<uint64_t>(nv_store_.get());
  uint64_t vol = reinterpret_cast<uint64_t>(volatile_store_.get());
  std::memcpy(context_.get() + uefi::kContextNvStoreOffset, &nv, sizeof(nv));
  std::memcpy(context_.get() + uefi::kContextVolatileStoreOffset, &vol, sizeof(vol));

  mailbox_ = {};
  mailbox_.Context = reinterpret_cast<uint64_t>(context_.get());
  mailbox_.HandOverDone = reinterpret_cast<uint64_t>(&HandOverDone);
  mailbox_.SharedFlags = reinterpret_cast<uint64_t>(shared_flags_.get());
  mailbox_.MergeRequested = options_.merge_requested ? 1 : 0;
  serving_ = options_.serve_mailbox;
  hand_over_calls_ = 0;
  machine_.SetBootGetVariable([this](const char16_t* name, const uefi::Guid* guid, uint32_t* attributes,
                                     uint64_t* size, void* data) {
    return GetVariable(name, guid, attributes, size, data);
  });
}

void BootTimeNvram::LoadNvFromFlash(const NorFlash& flash, uint64_t address) {
  // The order keeps the unsigned subtractions from wrapping. For a 0x100000-byte flash, offset
  // 0xE0000 leaves 0x20000 bytes, too few for an image of 0x30000, and throws.
  if (address < flash.base() || address - flash.base() > flash.size() ||
      flash.size() - (address - flash.base()) < options_.nv_size) {
    throw std::out_of_range("the non-volatile image does not fit in the flash at that address");
  }
  nv_flash_ = &flash;
  nv_flash_address_ = address;
  std::memcpy(nv_image_.get(), flash.at(address), options_.nv_size);
}

// UEFI GetVariable for the one variable this side serves.
uefi::Status BootTimeNvram::GetVariable(const char16_t* name, const uefi::Guid* guid, uint32_t* attributes,
                                        uint64_t* size, void* data) const {
  if (name == nullptr || guid == nullptr || size == nullptr) return uefi::EFI_INVALID_PARAMETER;
  if (!serving_ || *guid != uefi::kNvramSmmGuid || !SameName(name, uefi::kNvramMailBoxName)) {
    return uefi::EFI_NOT_FOUND;
  }
  // Checked before data, so a caller can pass size 0 and a null buffer to learn the size needed.
  if (*size < options_.mailbox_size) {
    *size = options_.mailbox_size;
    return uefi::EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return uefi::EFI_INVALID_PARAMETER;
  auto* out = static_cast<uint8_t*>(data);
  std::memcpy(out, &mailbox_, sizeof(mailbox_));
  std::memset(out + sizeof(mailbox_), 0, options_.mailbox_size - sizeof(mailbox_));
  *size = options_.mailbox_size;
  if (attributes != nullptr) *attributes = kMailboxAttributes;
  return uefi::EFI_SUCCESS;
}

uefi::Status EFIAPI BootTimeNvram::HandOverDone() {
  BootTimeNvram& boot = Get();
  // Counts each call, including one made after serving has stopped, so a test can notice a
  // repeated hand-over.
  ++boot.hand_over_calls_;
  // The SMM half owns the variables from here; its copy of the mailbox is gone.
  boot.serving_ = false;
  return boot.options_.hand_over_status;
}

}  // namespace platform
