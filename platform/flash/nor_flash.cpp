/*
 * Keeps the flash contents in a byte vector, applies the rules of a NOR part to requests on it
 * and, for a file-backed device, copies each change out to the file. Requests arrive either
 * directly on a NorFlash or through free functions that forward to the one bound device in
 * g_bound. A program or erase passes a fixed row of gates: power, range and write permission, then
 * the mutation count and log, then an armed power cut, then an injected failure, and only then the
 * cells. That order decides which counters and fault rules a refused request advances. WriteEnable
 * has to succeed before the first program or erase, and again after each Reboot.
 */
#include "platform/flash/nor_flash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Not owned. Bind sets it and the destructor clears it, so the forwarding functions answer
// EFI_NOT_READY instead of reaching a destroyed device.
NorFlash* g_bound = nullptr;

uefi::Status EFIAPI ServiceRead(uint64_t address, uint64_t count, void* buffer) {
  return g_bound ? g_bound->Read(address, count, buffer) : uefi::EFI_NOT_READY;
}
uefi::Status EFIAPI ServiceErase(uint64_t address, uint64_t count) {
  return g_bound ? g_bound->Erase(address, count) : uefi::EFI_NOT_READY;
}
uefi::Status EFIAPI ServiceWrite(uint64_t address, uint64_t count, const void* buffer) {
  return g_bound ? g_bound->Program(address, count, buffer) : uefi::EFI_NOT_READY;
}
// Counted only: the driver is never supposed to call the fourth member.
void EFIAPI ServiceDeviceControl() {
  if (g_bound != nullptr) g_bound->NoteDeviceControl();
}
uefi::Status EFIAPI ServiceWriteEnable() { return g_bound ? g_bound->WriteEnable() : uefi::EFI_NOT_READY; }
uefi::Status EFIAPI ServiceWriteDisable() { return g_bound ? g_bound->WriteDisable() : uefi::EFI_NOT_READY; }

// One table serves every device: binding another changes g_bound alone, so a table pointer a
// driver already holds stays valid. The entries are positional and must follow the member order of
// uefi::FlashService.
uefi::FlashService g_service = {ServiceRead,        ServiceErase,       ServiceWrite,
                                ServiceDeviceControl, ServiceWriteEnable, ServiceWriteDisable};

uefi::Status EFIAPI GetFlashService(uefi::FlashService** service) {
  if (service == nullptr) return uefi::EFI_INVALID_PARAMETER;
  // With no device bound, *service is left untouched.
  if (g_bound == nullptr) return uefi::EFI_NOT_FOUND;
  *service = &g_service;
  return uefi::EFI_SUCCESS;
}

uefi::FlashServiceProtocol g_protocol = {GetFlashService};

// The enumerator values, 0 to 4, are the indexes into rules_[5]; a new FlashOp needs a larger
// array.
constexpr size_t Index(FlashOp op) { return static_cast<size_t>(op); }

// The first byte of a program that would set a bit of its cell, or length.
uint64_t FirstSetBit(const uint8_t* cells, const uint8_t* want, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) {
    // A bit wanted as 1 over a cell bit of 0 is the forbidden case: cell 0xF7 and want 0x0F leave
    // 0x08, so that index is returned.
    if ((want[i] & ~cells[i]) != 0) return i;
  }
  return length;
}

}  // namespace

const char* FlashOpName(FlashOp op) {
  switch (op) {
    case FlashOp::Read: return "read";
    case FlashOp::Program: return "program";
    case FlashOp::Erase: return "erase";
    case FlashOp::WriteEnable: return "write-enable";
    case FlashOp::WriteDisable: return "write-disable";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "?";
}

const char* TornProgramName(TornProgram t) {
  switch (t) {
    case TornProgram::kNone: return "none";
    case TornProgram::kOneByte: return "one-byte";
    case TornProgram::kHalf: return "half";
    case TornProgram::kAllButOne: return "all-but-one";
    case TornProgram::kRandomBits: return "random-bits";
  }
  return "?";
}

const char* TornEraseName(TornErase t) {
  switch (t) {
    case TornErase::kPrefixErased: return "prefix-erased";
    case TornErase::kRandomBytes: return "random-bytes";
    case TornErase::kUntouched: return "untouched";
  }
  return "?";
}

// The cycle count rounds up so that a short last block gets its own entry: 5000 bytes give (5000 +
// 4095) / 4096 = 2 blocks.
NorFlash::NorFlash(uint64_t base, uint64_t size)
    : base_(base), cells_(size, 0xFF), erase_cycles_((size + kBlockSize - 1) / kBlockSize, 0) {}

std::unique_ptr<NorFlash> NorFlash::OpenFile(const std::string& path, uint64_t base, bool read_only,
                                             std::string* error) {
  int fd = ::open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
  if (fd < 0) {
    if (error) *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || st.st_size % kBlockSize != 0) {
    if (error) *error = path + ": size is not a non-zero multiple of 4096 bytes";
    ::close(fd);
    return nullptr;
  }
  auto flash = std::make_unique<NorFlash>(base, static_cast<uint64_t>(st.st_size));
  uint64_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from done until the image is
  // full. A return of 0 means the file ended before the size fstat gave, and counts as a failure.
  while (done < flash->cells_.size()) {
    ssize_t got = ::pread(fd, flash->cells_.data() + done, flash->cells_.size() - done,
                          static_cast<off_t>(done));
    if (got <= 0) {
      if (error) *error = "cannot read " + path;
      ::close(fd);
      return nullptr;
    }
    done += static_cast<uint64_t>(got);
  }
  // The device takes over the descriptor only here. Until then fd_ is -1 and the destructor leaves
  // the file alone, which is why the error paths above close it themselves.
  flash->fd_ = fd;
  flash->read_only_ = read_only;
  return flash;
}

NorFlash::~NorFlash() {
  if (g_bound == this) g_bound = nullptr;
  if (fd_ >= 0) ::close(fd_);
}

// Works whatever the power, write-enable or read-only state, and may set bits. The caller must
// keep the range inside the device, since InRange is not consulted.
void NorFlash::Poke(uint64_t flash_address, const void* data, uint64_t length) {
  std::memcpy(cells_.data() + (flash_address - base_), data, length);
  WriteThrough(flash_address - base_, length);
}

void NorFlash::Fill(uint64_t flash_address, uint64_t length, uint8_t value) {
  std::memset(cells_.data() + (flash_address - base_), value, length);
  WriteThrough(flash_address - base_, length);
}

void NorFlash::Restore(const std::vector<uint8_t>& cells) {
  // A shorter image replaces only the start of the device and a longer one is cut off at its end;
  // the device size never changes.
  std::copy_n(cells.begin(), std::min(cells.size(), cells_.size()), cells_.begin());
  WriteThrough(0, cells_.size());
}

void NorFlash::WriteThrough(uint64_t offset, uint64_t length) {
  // On a read-only device Poke, Fill and Restore therefore change the memory image alone.
  if (fd_ < 0 || read_only_ || length == 0) return;
  uint64_t done = 0;
  while (done < length) {
    ssize_t put = ::pwrite(fd_, cells_.data() + offset + done, length - done,
                           static_cast<off_t>(offset + done));
    if (put <= 0) return;  // the in-memory cells stay authoritative
    done += static_cast<uint64_t>(put);
  }
}

bool NorFlash::InRange(uint64_t address, uint64_t length) const {
  if (address < base_) return false;
  uint64_t offset = address - base_;
  // Comparing length with the room left avoids address + length, which could wrap. With base
  // 0x1000 and size 0x1000, address 0x1FFF leaves 1 byte, so length 2 is refused. Length 0 exactly
  // at the end is accepted.
  return offset <= cells_.size() && length <= cells_.size() - offset;
}

void NorFlash::FailNth(FlashOp op, uint64_t n, bool from_then_on) {
  FailRule& r = rules_[Index(op)];
  // Starting from a blank rule restarts the count, so n counts from this call; n = 0 just removes
  // the rule.
  r = FailRule{};
  if (n == 0) return;
  r.armed = true;
  r.n = n;
  r.from_then_on = from_then_on;
}

void NorFlash::ClearFailures() {
  for (FailRule& r : rules_) r = FailRule{};
}

bool NorFlash::TakeInjectedFailure(FlashOp op) {
  FailRule& r = rules_[Index(op)];
  if (!r.armed) return false;
  ++r.seen;
  // With n = 2 the second operation fails and the third passes, unless from_then_on is set. Only
  // operations that got past the earlier checks arrive here and advance seen.
  bool fail = r.seen == r.n || (r.from_then_on && r.seen > r.n);
  if (fail) ++counters_.injected_faults;
  return fail;
}

void NorFlash::CutPowerAt(uint64_t n, TornProgram program, TornErase erase, uint64_t seed) {
  cut_countdown_ = n;
  last_cut_ = CutRecord{};
  cut_program_ = program;
  cut_erase_ = erase;
  // Seeding here, not when the cut fires, ties the torn bytes to this call's seed, whatever
  // earlier cuts drew.
  rng_.seed(seed);
}

void NorFlash::CancelPowerCut() { cut_countdown_ = 0; }

bool NorFlash::TakePowerCut(FlashOp op, uint64_t address, uint64_t length) {
  if (cut_countdown_ == 0) return false;
  // A countdown of 3 goes 2, 1, 0, and the third mutation is cut. Zero also means unarmed, so a
  // cut fires once.
  if (--cut_countdown_ != 0) return false;
  powered_ = false;
  // mutations_ already includes this operation, so the record holds its 1-based number.
  // cells_changed starts at 0 and is filled in by the caller once the cells are torn.
  last_cut_ = CutRecord{true, op, mutations_, address, length, 0};
  return true;
}

void NorFlash::Reboot() {
  powered_ = true;
  write_enabled_ = false;
  cut_countdown_ = 0;
}

// mutations_ and the log are left alone, so a difference of mutations() taken across a reset still
// holds.
void NorFlash::ResetCounters() {
  counters_ = FlashCounters{};
  std::fill(erase_cycles_.begin(), erase_cycles_.end(), 0);
}

void NorFlash::Record(FlashOp op, uint64_t address, uint64_t length) {
  if (recording_) log_.push_back({op, address, length});
}

uint64_t NorFlash::ProgramTimeNs(uint64_t address, uint64_t length) {
  // A program is issued one page at a time: every page it touches is its
  // own command. A whole page takes the page-program time; a shorter piece
  // its first byte and each further byte, never more than a whole page.
  uint64_t total = 0;
  while (length > 0) {
    // Pages are aligned to the flash address. From 0xF0, 288 bytes split into 16, 256 and 16:
    // 67,500 + 700,000 + 67,500 = 835,000 ns.
    uint64_t in_page = kPageSize - (address % kPageSize);
    uint64_t chunk = std::min(in_page, length);
    total += chunk == kPageSize
                 ? kPageProgramNs
                 : std::min(kPageProgramNs, kFirstByteProgramNs + kNextByteProgramNs * (chunk - 1));
    address += chunk;
    length -= chunk;
  }
  return total;
}

uefi::Status NorFlash::Read(uint64_t address, uint64_t length, void* buffer) {
  if (!powered_) return uefi::EFI_DEVICE_ERROR;
  if (buffer == nullptr && length != 0) return uefi::EFI_INVALID_PARAMETER;
  if (!InRange(address, length)) {
    ++counters_.range_faults;
    return uefi::EFI_INVALID_PARAMETER;
  }
  // A failed read is neither logged nor counted in reads, and the buffer is left as it was.
  if (TakeInjectedFailure(FlashOp::Read)) return uefi::EFI_DEVICE_ERROR;
  Record(FlashOp::Read, address, length);
  if (length != 0) std::memcpy(buffer, cells_.data() + (address - base_), length);
  ++counters_.reads;
  counters_.read_bytes += length;
  counters_.time_ns += length * kReadByteNs;
  return uefi::EFI_SUCCESS;
}

// Program and erase refuse in the same order and count the same faults.
uefi::Status NorFlash::CheckWritable(uint64_t address, uint64_t length) {
  // The first refusal wins: an out-of-range request on a write-disabled device adds to
  // range_faults only.
  if (!InRange(address, length)) {
    ++counters_.range_faults;
    return uefi::EFI_INVALID_PARAMETER;
  }
  if (read_only_) {
    ++counters_.read_only_faults;
    return uefi::EFI_WRITE_PROTECTED;
  }
  if (!write_enabled_) {
    ++counters_.disabled_faults;
    return uefi::EFI_WRITE_PROTECTED;
  }
  return uefi::EFI_SUCCESS;
}

uefi::Status NorFlash::Program(uint64_t address, uint64_t length, const void* source) {
  if (!powered_) return uefi::EFI_DEVICE_ERROR;
  if (source == nullptr && length != 0) return uefi::EFI_INVALID_PARAMETER;
  if (uefi::Status s = CheckWritable(address, length); s != uefi::EFI_SUCCESS) return s;
  if (length == 0) return uefi::EFI_SUCCESS;
  // Counted before the set-bit check, the cut and the injected failure, because TakePowerCut
  // numbers the operation by this value.
  ++mutations_;
  Record(FlashOp::Program, address, length);
  uint8_t* cells = cells_.data() + (address - base_);
  const uint8_t* src = static_cast<const uint8_t*>(source);
  // Copy the source first: it may alias the caller's image of these cells.
  std::vector<uint8_t> want(src, src + length);
  uint64_t bad = FirstSetBit(cells, want.data(), length);
  if (bad < length && !allow_set_bit_requests_) {
    // Checked before a power cut is applied: the request is wrong whether
    // or not the power then fails.
    std::fprintf(stderr,
                 "NorFlash: a program of %llu bytes at 0x%llx asks to set bits: cell 0x%llx holds "
                 "0x%02x, the program wants 0x%02x. Programming can only clear bits; the caller "
                 "must program erased (or partly programmed) cells only.\n",
                 static_cast<unsigned long long>(length), static_cast<unsigned long long>(address),
                 static_cast<unsigned long long>(address + bad), cells[bad], want[bad]);
    std::fflush(stderr);
    std::abort();
  }
  // Taken ahead of the injected failure, so a cut program does not advance a FailNth rule.
  if (TakePowerCut(FlashOp::Program, address, length)) {
    uint64_t applied = 0;
    switch (cut_program_) {
      case TornProgram::kNone: applied = 0; break;
      case TornProgram::kOneByte: applied = 1; break;
      // Rounds down: a one-byte program cut by kHalf changes nothing, just as with kAllButOne.
      case TornProgram::kHalf: applied = length / 2; break;
      case TornProgram::kAllButOne: applied = length - 1; break;
      case TornProgram::kRandomBits: applied = 0; break;
    }
    const std::vector<uint8_t> before(cells, cells + length);
    // Cells only ever lose bits, also when torn.
    for (uint64_t i = 0; i < applied; ++i) cells[i] &= want[i];
    if (cut_program_ == TornProgram::kRandomBits) {
      for (uint64_t i = 0; i < length; ++i) {
        // Only bits going from 1 to 0 are candidates. Cell 0xFF and want 0xF0 give clear 0x0F; a
        // draw ending in 0x35 picks 0x05, leaving 0xFA. One draw is used per byte even when clear
        // is 0, so the replay stays in step.
        uint8_t clear = static_cast<uint8_t>(cells[i] & ~want[i]);
        uint8_t subset = static_cast<uint8_t>(clear & static_cast<uint8_t>(rng_()));
        cells[i] = static_cast<uint8_t>(cells[i] & ~subset);
      }
    }
    for (uint64_t i = 0; i < length; ++i) last_cut_.cells_changed += cells[i] != before[i];
    WriteThrough(address - base_, length);
    return uefi::EFI_DEVICE_ERROR;
  }
  if (TakeInjectedFailure(FlashOp::Program)) return uefi::EFI_DEVICE_ERROR;
  // Only reachable with allow_set_bit_requests_ on, as the process has otherwise stopped above.
  if (bad < length) {
    ++counters_.set_bit_faults;
    return uefi::EFI_DEVICE_ERROR;
  }
  // No wanted bit is missing from its cell by now, so a plain copy gives the same bytes as an AND.
  std::memcpy(cells, want.data(), length);
  WriteThrough(address - base_, length);
  ++counters_.programs;
  counters_.program_bytes += length;
  counters_.time_ns += ProgramTimeNs(address, length);
  return uefi::EFI_SUCCESS;
}

uefi::Status NorFlash::Erase(uint64_t address, uint64_t length) {
  if (!powered_) return uefi::EFI_DEVICE_ERROR;
  if (uefi::Status s = CheckWritable(address, length); s != uefi::EFI_SUCCESS) return s;
  if (length == 0) return uefi::EFI_SUCCESS;
  ++mutations_;
  Record(FlashOp::Erase, address, length);
  uint64_t first = (address - base_) / kBlockSize;
  // Any block touched is erased whole. Offset 0x1800 with length 0x1000 ends at 0x27FF, so first
  // is 1, last is 2, and 8192 bytes from 0x1000 go. The - 1 relies on length 0 having returned
  // already.
  uint64_t last = (address - base_ + length - 1) / kBlockSize;
  uint64_t start = first * kBlockSize;
  // A device whose size is not a whole number of blocks ends in a short one.
  uint64_t bytes = std::min((last - first + 1) * kBlockSize, cells_.size() - start);
  if (TakePowerCut(FlashOp::Erase, address, length)) {
    // Copied before tearing so that cells_changed counts real differences: a block already at 0xFF
    // counts none under kPrefixErased.
    const std::vector<uint8_t> before(cells_.begin() + start, cells_.begin() + start + bytes);
    switch (cut_erase_) {
      case TornErase::kPrefixErased: std::memset(cells_.data() + start, 0xFF, bytes / 2); break;
      case TornErase::kRandomBytes:
        for (uint64_t i = 0; i < bytes; ++i) cells_[start + i] = static_cast<uint8_t>(rng_());
        break;
      case TornErase::kUntouched: break;
    }
    for (uint64_t i = 0; i < bytes; ++i) last_cut_.cells_changed += cells_[start + i] != before[i];
    WriteThrough(start, bytes);
    return uefi::EFI_DEVICE_ERROR;
  }
  if (TakeInjectedFailure(FlashOp::Erase)) return uefi::EFI_DEVICE_ERROR;
  std::memset(cells_.data() + start, 0xFF, bytes);
  WriteThrough(start, bytes);
  // Wear is counted for completed erases only; a cut or injected failure returns before this.
  for (uint64_t b = first; b <= last; ++b) ++erase_cycles_[b];
  ++counters_.erases;
  counters_.erase_bytes += bytes;
  // Time goes by blocks, so a short last block costs a full block erase although erase_bytes
  // counts just its real bytes.
  counters_.time_ns += (last - first + 1) * kBlockEraseNs;
  return uefi::EFI_SUCCESS;
}

uefi::Status NorFlash::WriteEnable() {
  if (!powered_) return uefi::EFI_DEVICE_ERROR;
  // Refused before the injection rule, so a read-only device never advances a FailNth count for
  // WriteEnable.
  if (read_only_) {
    ++counters_.read_only_faults;
    return uefi::EFI_WRITE_PROTECTED;
  }
  if (TakeInjectedFailure(FlashOp::WriteEnable)) return uefi::EFI_DEVICE_ERROR;
  Record(FlashOp::WriteEnable, 0, 0);
  // Stays set across any number of programs and erases, until WriteDisable succeeds or Reboot
  // clears it.
  write_enabled_ = true;
  ++counters_.enables;
  return uefi::EFI_SUCCESS;
}

uefi::Status NorFlash::WriteDisable() {
  if (!powered_) return uefi::EFI_DEVICE_ERROR;
  // An injected failure leaves the write-enable state as it was, so later programs are still
  // accepted.
  if (TakeInjectedFailure(FlashOp::WriteDisable)) return uefi::EFI_DEVICE_ERROR;
  Record(FlashOp::WriteDisable, 0, 0);
  write_enabled_ = false;
  ++counters_.disables;
  return uefi::EFI_SUCCESS;
}

uefi::FlashService* NorFlash::Bind() {
  // Replaces any device bound before without touching it. The caller keeps ownership, and
  // destroying a device that is no longer bound leaves the new binding in place.
  g_bound = this;
  return &g_service;
}

NorFlash* NorFlash::bound() { return g_bound; }
uefi::FlashServiceProtocol* NorFlash::Protocol() { return &g_protocol; }
uefi::FlashService* NorFlash::Service() { return &g_service; }

}  // namespace platform
