// A model of the board's SPI NOR flash part, and the flash service the
// variable driver reaches it through.
//
// It keeps the rules of the real part: programming only clears bits, erase
// works on whole 4 KiB blocks, programs and erases need write-enable.
//
// A program that asks to set a bit is a fault of the caller, never of the
// part: a real part would silently leave the AND of the old and the new
// bytes, a corrupted record that reports success. So the model does not
// just refuse it: it stops the process with a message that names the
// request (address, cell, wanted byte), and every test whose code makes
// such a request fails, whether anybody reads the counters or not. Only a
// test of the model itself, which makes such requests on purpose, calls
// allow_set_bit_requests(true); they are then refused whole
// (EFI_DEVICE_ERROR, cells unchanged) and counted in set_bit_faults. It counts every
// operation and byte, keeps a modeled device time, and injects faults: a
// failing Nth operation, or a power cut during the Nth program or erase that
// leaves that operation torn and the device dead until Reboot().
//
// Power cuts, for a power-loss runner:
//
//   1. Run the scenario once on a clean device and take K = mutations()
//      after minus before: programs and erases together, each that reached
//      the cells' rules (also one refused for setting a bit or failed by
//      FailNth); requests refused as write-disabled, read-only or out of
//      range, zero-length ones and reads do not count. With
//      set_recording(true), log() holds exactly these K in order, so it
//      tells which of them was a program and which an erase.
//   2. For each n in 1..K: Restore() the cells, Reboot(), then
//      CutPowerAt({n, program mode, erase mode, seed}). The nth mutation
//      from that call is the one cut: if it is a program it is left as the
//      TornProgram mode says, if an erase as the TornErase mode says (both
//      modes are given because the runner may not know which kind n is).
//      The cut operation returns EFI_DEVICE_ERROR, and so does every later
//      operation of any kind (reads, enable, disable included) until
//      Reboot(). last_cut() tells what was cut and where.
//   3. Reboot() is power coming back: cells as the cut left them, write
//      disabled, no cut armed. FailNth rules and counters are kept, so a
//      runner clears them itself. A second cut (depth 2) is armed after
//      the Reboot() and counts from there.
//
// The random modes draw from a generator seeded by the seed given, so a
// (n, mode, seed) triple replays the same torn bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "uefi/flash_service.h"
#include "uefi/status.h"

namespace platform {

enum class FlashOp : uint8_t { Read, Program, Erase, WriteEnable, WriteDisable };
const char* FlashOpName(FlashOp op);

// How a program cut by a power loss is left.
enum class TornProgram : uint8_t {
  kNone,        // nothing of it reached the cells
  kOneByte,     // the first byte only
  kHalf,        // the first half of its bytes
  kAllButOne,   // every byte but the last
  kRandomBits,  // a random subset of its 1->0 bit changes
};
// How an erase cut by a power loss is left (over the blocks it covers).
enum class TornErase : uint8_t {
  kPrefixErased,  // the first half reads 0xFF, the rest as before
  kRandomBytes,   // every byte of the blocks random
  kUntouched,     // the power died before the erase began: nothing changed
};
const char* TornProgramName(TornProgram t);
const char* TornEraseName(TornErase t);

struct FlashCounters {
  uint64_t reads = 0, read_bytes = 0;
  uint64_t programs = 0, program_bytes = 0;  // successful programs
  uint64_t erases = 0, erase_bytes = 0;      // successful erases; bytes = whole blocks
  uint64_t enables = 0, disables = 0;
  uint64_t set_bit_faults = 0;   // set-bit requests refused (allow_set_bit_requests only)
  uint64_t disabled_faults = 0;  // programs/erases refused while write-disabled
  uint64_t read_only_faults = 0; // enables, programs and erases refused by a read-only device
  uint64_t injected_faults = 0;  // operations failed by FailNth
  uint64_t range_faults = 0;     // operations outside the device
  uint64_t device_control_calls = 0;
  uint64_t time_ns = 0;          // modeled device time
};

// A power cut to arm: the nth program or erase from now (1-based; 0 arms
// nothing) and how it is left.
struct PowerCut {
  uint64_t at = 0;
  TornProgram program = TornProgram::kNone;
  TornErase erase = TornErase::kPrefixErased;
  uint64_t seed = 1;
};

// What the cut armed by the last CutPowerAt hit (happened stays false until
// it fires).
struct CutRecord {
  bool happened = false;
  FlashOp op = FlashOp::Program;  // Program or Erase
  uint64_t mutation = 0;          // its number in mutations()
  uint64_t address = 0;           // as requested
  uint64_t length = 0;
  uint64_t cells_changed = 0;     // bytes the torn operation did change
};

struct FlashOpRecord {
  FlashOp op;
  uint64_t address;
  uint64_t length;
};

class NorFlash {
 public:
  static constexpr uint64_t kBlockSize = 4096;
  static constexpr uint64_t kPageSize = 256;
  // Typical figures of a 3.3 V serial NOR part (quad I/O, 104 MHz class):
  // page program 0.7 ms for a full 256-byte page, with a short program
  // costing 30 us for its first byte and 2.5 us for each further byte;
  // 45 ms per 4 KiB sector erase; reads at about 50 MB/s (20 ns a byte).
  static constexpr uint64_t kPageProgramNs = 700'000;
  static constexpr uint64_t kFirstByteProgramNs = 30'000;
  static constexpr uint64_t kNextByteProgramNs = 2'500;
  static constexpr uint64_t kBlockEraseNs = 45'000'000;
  static constexpr uint64_t kReadByteNs = 20;

  // Memory-backed device of `size` bytes (a multiple of 4 KiB), all erased,
  // mapped at flash address `base`.
  NorFlash(uint64_t base, uint64_t size);
  // File-backed device: the file's bytes are the flash (its size must be a
  // non-zero multiple of 4 KiB); every change is written through. In
  // read-only mode nothing is ever written to the file: write-enable,
  // programs and erases fail with EFI_WRITE_PROTECTED. Null on failure with
  // *error set.
  static std::unique_ptr<NorFlash> OpenFile(const std::string& path, uint64_t base, bool read_only,
                                            std::string* error);
  ~NorFlash();
  NorFlash(const NorFlash&) = delete;
  NorFlash& operator=(const NorFlash&) = delete;

  uint64_t base() const { return base_; }
  uint64_t size() const { return cells_.size(); }
  bool read_only() const { return read_only_; }

  // Raw access for test set-up and checks: not counted, no rules, no faults.
  const std::vector<uint8_t>& cells() const { return cells_; }
  const uint8_t* at(uint64_t flash_address) const { return cells_.data() + (flash_address - base_); }
  void Poke(uint64_t flash_address, const void* data, uint64_t length);
  void Fill(uint64_t flash_address, uint64_t length, uint8_t value);
  std::vector<uint8_t> Snapshot() const { return cells_; }
  void Restore(const std::vector<uint8_t>& cells);

  // The device operations, with the rules, counting, timing and faults.
  uefi::Status Read(uint64_t address, uint64_t length, void* buffer);
  uefi::Status Program(uint64_t address, uint64_t length, const void* source);
  uefi::Status Erase(uint64_t address, uint64_t length);
  uefi::Status WriteEnable();
  uefi::Status WriteDisable();
  bool write_enabled() const { return write_enabled_; }

  // Fault injection. FailNth: the nth operation of `op` from now (1-based)
  // fails with EFI_DEVICE_ERROR and changes nothing; with from_then_on every
  // later one fails too. One rule per kind of operation.
  void FailNth(FlashOp op, uint64_t n, bool from_then_on = false);
  void ClearFailures();
  // The nth program or erase from now (1-based, both kinds counted together)
  // is cut by a power loss and left torn as given; it and every later
  // operation fail until Reboot(). `seed` drives the random variants. A
  // new call replaces an armed cut; n = 0 arms nothing.
  void CutPowerAt(uint64_t n, TornProgram program, TornErase erase, uint64_t seed = 1);
  void CutPowerAt(const PowerCut& cut) { CutPowerAt(cut.at, cut.program, cut.erase, cut.seed); }
  void CancelPowerCut();
  bool powered() const { return powered_; }
  bool power_cut_armed() const { return cut_countdown_ != 0; }
  const CutRecord& last_cut() const { return last_cut_; }
  // Power back on: write-disabled, no cut armed. The cells are as left;
  // failure rules, counters and last_cut() are kept.
  void Reboot();

  // Off (the default): a program that would set a bit stops the process.
  // On: it is refused and counted (tests of the model's own rules).
  void allow_set_bit_requests(bool on) { allow_set_bit_requests_ = on; }

  // Programs and erases attempted so far (the power-cut count).
  uint64_t mutations() const { return mutations_; }
  const FlashCounters& counters() const { return counters_; }
  void ResetCounters();
  // Erases each 4 KiB block has had.
  const std::vector<uint32_t>& erase_cycles() const { return erase_cycles_; }

  // Optional log: every program and erase that mutations() counts (also
  // those then cut, failed by injection or refused for setting a bit), and
  // every read, enable and disable the device carried out.
  void set_recording(bool on) { recording_ = on; }
  const std::vector<FlashOpRecord>& log() const { return log_; }
  void ClearLog() { log_.clear(); }

  // Makes this device the one behind the flash service and returns the
  // service table. One device is bound at a time; the destructor unbinds.
  uefi::FlashService* Bind();
  static NorFlash* bound();
  // The protocol installed under kFlashServiceProtocolGuid.
  static uefi::FlashServiceProtocol* Protocol();
  static uefi::FlashService* Service();
  // The service's fourth member lands here; the driver must never call it.
  void NoteDeviceControl() { ++counters_.device_control_calls; }

 private:
  struct FailRule {
    bool armed = false;
    uint64_t n = 0;
    uint64_t seen = 0;
    bool from_then_on = false;
  };

  bool InRange(uint64_t address, uint64_t length) const;
  uefi::Status CheckWritable(uint64_t address, uint64_t length);
  bool TakeInjectedFailure(FlashOp op);
  bool TakePowerCut(FlashOp op, uint64_t address, uint64_t length);
  void Record(FlashOp op, uint64_t address, uint64_t length);
  void WriteThrough(uint64_t offset, uint64_t length);
  static uint64_t ProgramTimeNs(uint64_t address, uint64_t length);

  uint64_t base_;
  std::vector<uint8_t> cells_;
  std::vector<uint32_t> erase_cycles_;
  int fd_ = -1;
  bool read_only_ = false;
  bool write_enabled_ = false;
  bool powered_ = true;
  bool allow_set_bit_requests_ = false;
  FailRule rules_[5];
  uint64_t cut_countdown_ = 0;
  TornProgram cut_program_ = TornProgram::kNone;
  TornErase cut_erase_ = TornErase::kPrefixErased;
  std::mt19937_64 rng_{1};
  uint64_t mutations_ = 0;
  CutRecord last_cut_;
  FlashCounters counters_;
  bool recording_ = false;
  std::vector<FlashOpRecord> log_;
};

}  // namespace platform
