/*
 * Tests a simulated NOR flash part through its public calls, comparing returned status, raw cells
 * and counters after each step. Most tests build their own device in memory, switch writing on,
 * run programs and erases, and then look at the cells directly, which works even while the
 * simulated power is off. Faults come from two sources: rules that fail the nth call of one
 * operation, and a power cut that tears a chosen program or erase and holds until Reboot. The last
 * tests reach the device through its service table or back it with a real file.
 */
#include "platform/flash/nor_flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using platform::FlashOp;
using platform::NorFlash;
using platform::TornErase;
using platform::TornProgram;

// Device calls take absolute addresses from this base, while cells() is indexed from 0: kBase + 10
// is cell 10.
constexpr uint64_t kBase = 0xFF800000;

// Takes an offset, not a device address, and checks no bounds: off + n must stay within the device
// size. The result is a copy, so later operations do not alter it.
std::vector<uint8_t> Bytes(const NorFlash& f, uint64_t off, uint64_t n) {
  return {f.cells().begin() + off, f.cells().begin() + off + n};
}

// By default a request to set a bit stops the process: no test can pass
// while its code asks the part for something it cannot do.
TEST(NorFlashDeathTest, ProgramThatWouldSetABitStopsTheProcess) {
  NorFlash f(kBase, 8192);
  ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
  uint8_t a = 0xF0;
  ASSERT_EQ(f.Program(kBase + 10, 1, &a), uefi::EFI_SUCCESS);
  // The first byte is legal, since cell 9 is still 0xFF. The second is not: 0xF8 over 0xF0 needs
  // bit 3 to go from 0 to 1, so the message names the second byte's address.
  uint8_t b[2] = {0x00, 0xF8};
  EXPECT_DEATH(f.Program(kBase + 9, 2, b),
               "asks to set bits: cell 0xff80000a holds 0xf0, the program wants 0xf8");
  // Also when a power cut would have torn that program.
  f.CutPowerAt(1, TornProgram::kHalf, TornErase::kUntouched);
  // A death test runs its statement in a child process, so the parent's device is still enabled
  // and its cut still armed here.
  EXPECT_DEATH(f.Program(kBase + 9, 2, b), "asks to set bits");
}

TEST(NorFlash, ProgramOnlyClearsBitsAndRefusesToSetOne) {
  NorFlash f(kBase, 8192);
  // With this on, such a request returns an error and is counted instead of ending the process, so
  // the test can go on to inspect the cells.
  f.allow_set_bit_requests(true);
  ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
  uint8_t a[2] = {0xF0, 0x0F};
  ASSERT_EQ(f.Program(kBase + 10, 2, a), uefi::EFI_SUCCESS);
  EXPECT_EQ(Bytes(f, 10, 2), (std::vector<uint8_t>{0xF0, 0x0F}));
  // 0xF0 -> 0xF8 would set bit 3: refused whole, counted, cells unchanged.
  uint8_t b[2] = {0xF8, 0x0F};
  EXPECT_EQ(f.Program(kBase + 10, 2, b), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(f.counters().set_bit_faults, 1u);
  EXPECT_EQ(Bytes(f, 10, 2), (std::vector<uint8_t>{0xF0, 0x0F}));
  // Clearing more bits of an already programmed byte is fine.
  uint8_t c[1] = {0x00};
  EXPECT_EQ(f.Program(kBase + 10, 1, c), uefi::EFI_SUCCESS);
  // The refused program is in neither total: two programs succeeded, with 2 + 1 bytes.
  EXPECT_EQ(f.counters().programs, 2u);
  EXPECT_EQ(f.counters().program_bytes, 3u);
}

TEST(NorFlash, EraseCoversEveryTouchedBlockWhole) {
  NorFlash f(kBase, 4 * 4096);
  f.Fill(kBase, 4 * 4096, 0x00);
  ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
  // 100 bytes straddling the boundary of blocks 1 and 2.
  ASSERT_EQ(f.Erase(kBase + 2 * 4096 - 50, 100), uefi::EFI_SUCCESS);
  for (uint64_t i = 0; i < 4 * 4096; ++i) {
    // The request covers offsets 8142 to 8241. The first lies in block 1 and the last in block 2,
    // so both are erased whole, 4096 to 12287.
    uint8_t want = (i >= 4096 && i < 3 * 4096) ? 0xFF : 0x00;
    ASSERT_EQ(f.cells()[i], want) << i;
  }
  // Bytes, cycles and time follow the blocks erased, not the 100 bytes asked for.
  EXPECT_EQ(f.counters().erase_bytes, 2 * 4096u);
  EXPECT_EQ(f.erase_cycles(), (std::vector<uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(f.counters().time_ns, 2 * NorFlash::kBlockEraseNs);
}

// One enable lasts until WriteDisable or Reboot; a program does not use it up, so other tests
// enable once and then issue several operations.
TEST(NorFlash, ProgramAndEraseNeedWriteEnable) {
  NorFlash f(kBase, 4096);
  uint8_t z = 0;
  EXPECT_EQ(f.Program(kBase, 1, &z), uefi::EFI_WRITE_PROTECTED);
  EXPECT_EQ(f.Erase(kBase, 4096), uefi::EFI_WRITE_PROTECTED);
  ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.Program(kBase, 1, &z), uefi::EFI_SUCCESS);
  ASSERT_EQ(f.WriteDisable(), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.Erase(kBase, 4096), uefi::EFI_WRITE_PROTECTED);
  EXPECT_EQ(f.counters().disabled_faults, 3u);
  // The byte programmed while enabled is still there, so the refused erase did not touch it.
  EXPECT_EQ(f.cells()[0], 0x00);
}

TEST(NorFlash, OutOfRangeIsRefused) {
  NorFlash f(kBase, 4096);
  uint8_t buf[8];
  EXPECT_EQ(f.Read(kBase - 1, 2, buf), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.Read(kBase + 4090, 8, buf), uefi::EFI_INVALID_PARAMETER);
  // Address plus length wraps round to 1 in 64 bits, so a check on the end address alone would let
  // this through.
  EXPECT_EQ(f.Read(UINT64_MAX, 2, buf), uefi::EFI_INVALID_PARAMETER);
  // 4088 + 8 is exactly 4096: a read may end on the last byte.
  EXPECT_EQ(f.Read(kBase + 4088, 8, buf), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.counters().range_faults, 3u);
}

TEST(NorFlash, CountsOperationsAndModelsTime) {
  NorFlash f(kBase, 8192);
  std::vector<uint8_t> buf(300, 0);
  ASSERT_EQ(f.Read(kBase, 300, buf.data()), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.counters().time_ns, 300 * NorFlash::kReadByteNs);
  EXPECT_EQ(f.counters().reads, 1u);
  EXPECT_EQ(f.counters().read_bytes, 300u);
  // This clears the modelled time as well as the counts, but not the write enable: the 300-byte
  // program below runs without a new one.
  f.ResetCounters();
  ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.counters().enables, 1u);
  // 1 byte: first-byte time. 300 bytes from offset 0: one full page and a
  // 44-byte second page.
  ASSERT_EQ(f.Program(kBase + 4096, 1, buf.data()), uefi::EFI_SUCCESS);
  // The enable came after the reset, so this equality also shows that it adds no time.
  EXPECT_EQ(f.counters().time_ns, NorFlash::kFirstByteProgramNs);
  f.ResetCounters();
  ASSERT_EQ(f.Program(kBase, 300, buf.data()), uefi::EFI_SUCCESS);
  // The whole page costs the stated page-program time.
  EXPECT_EQ(f.counters().time_ns,
            NorFlash::kPageProgramNs + NorFlash::kFirstByteProgramNs + 43 * NorFlash::kNextByteProgramNs);
  // Splitting at the 256-byte page affects only the time. The 44 bytes left over cost one first
  // byte and 43 next bytes, yet the call counts as one program.
  EXPECT_EQ(f.counters().programs, 1u);
  EXPECT_EQ(f.counters().program_bytes, 300u);
  EXPECT_EQ(f.counters().reads, 0u);
  ASSERT_EQ(f.WriteDisable(), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.counters().disables, 1u);
}

TEST(NorFlash, FailNthOnceOrFromThenOn) {
  NorFlash f(kBase, 4096);
  uint8_t buf[4];
  // Counting starts when the rule is set, not when the device is made. A rule without from_then_on
  // fails one call and is then spent.
  f.FailNth(FlashOp::Read, 2);
  EXPECT_EQ(f.Read(kBase, 4, buf), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.Read(kBase, 4, buf), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Read(kBase, 4, buf), uefi::EFI_SUCCESS);

  ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
  f.FailNth(FlashOp::Program, 2, /*from_then_on=*/true);
  uint8_t v = 0xAA;
  EXPECT_EQ(f.Program(kBase, 1, &v), uefi::EFI_SUCCESS);
  v = 0x00;
  EXPECT_EQ(f.Program(kBase, 1, &v), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(f.Program(kBase + 1, 1, &v), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(f.cells()[0], 0xAA);
  EXPECT_EQ(f.cells()[1], 0xFF);
  // The device was enabled earlier, and this failed call does not undo that: the erase below
  // reports the injected error rather than write protection.
  f.FailNth(FlashOp::WriteEnable, 1);
  EXPECT_EQ(f.WriteEnable(), uefi::EFI_DEVICE_ERROR);
  // A failed erase leaves its blocks as they were.
  f.FailNth(FlashOp::Erase, 1);
  EXPECT_EQ(f.Erase(kBase, 4096), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(f.cells()[0], 0xAA);
  EXPECT_EQ(f.counters().erases, 0u);
  // One read, two programs, one enable and one erase.
  EXPECT_EQ(f.counters().injected_faults, 5u);
  // The program rule runs from its second call on, so without this the next program would fail
  // too.
  f.ClearFailures();
  EXPECT_EQ(f.Program(kBase + 1, 1, &v), uefi::EFI_SUCCESS);
}

// One row per tearing mode. In these modes the bytes that get through are a prefix of the request,
// so kHalf applies the first 2 of 4.
struct TornProgramCase {
  TornProgram mode;
  std::vector<uint8_t> expect;  // cells after the cut, from 0xFF, target 0x00 x4
};

TEST(NorFlash, PowerCutDuringProgramLeavesItTorn) {
  const TornProgramCase cases[] = {
      {TornProgram::kNone, {0xFF, 0xFF, 0xFF, 0xFF}},
      {TornProgram::kOneByte, {0x00, 0xFF, 0xFF, 0xFF}},
      {TornProgram::kHalf, {0x00, 0x00, 0xFF, 0xFF}},
      {TornProgram::kAllButOne, {0x00, 0x00, 0x00, 0xFF}},
  };
  for (const auto& c : cases) {
    NorFlash f(kBase, 4096);
    ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
    uint8_t first = 0x7F;
    // The first program is mutation 1 and completes; the second is torn. The erase mode has no
    // effect here because the cut lands on a program.
    f.CutPowerAt(2, c.mode, TornErase::kPrefixErased);
    ASSERT_EQ(f.Program(kBase + 100, 1, &first), uefi::EFI_SUCCESS);
    uint8_t zeros[4] = {0, 0, 0, 0};
    EXPECT_EQ(f.Program(kBase, 4, zeros), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(Bytes(f, 0, 4), c.expect) << platform::TornProgramName(c.mode);
    EXPECT_FALSE(f.powered());
    uint8_t buf[1];
    // Everything after the cut fails until the reboot.
    EXPECT_EQ(f.Read(kBase, 1, buf), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(f.WriteEnable(), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(f.WriteDisable(), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(f.Program(kBase + 200, 1, zeros), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(f.cells()[200], 0xFF);
    EXPECT_EQ(f.Erase(kBase, 4096), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(f.cells()[0], c.expect[0]);
    EXPECT_EQ(f.counters().erases, 0u);
    f.Reboot();
    EXPECT_TRUE(f.powered());
    // A reboot loses the write enable, so code that resumes after a cut must enable again.
    EXPECT_FALSE(f.write_enabled());
    EXPECT_EQ(f.Read(kBase, 1, buf), uefi::EFI_SUCCESS);
    // The torn program counts as a mutation, but the program and erase tried without power do not.
    // Reboot keeps the count.
    EXPECT_EQ(f.mutations(), 2u);
  }
}

TEST(NorFlash, PowerCutRandomBitsAppliesOnlyWantedClears) {
  NorFlash f(kBase, 4096);
  std::vector<uint8_t> start(64), want(64);
  for (int i = 0; i < 64; ++i) {
    // The high nibble is always F and the low one varies. Masking with 0x5A can only clear bits,
    // as 0xF5 becomes 0x50, so the program is legal for each byte.
    start[i] = static_cast<uint8_t>(0xF0 | i);
    want[i] = static_cast<uint8_t>(start[i] & 0x5A);
  }
  // Poke sets cells directly and works before writing is enabled.
  f.Poke(kBase, start.data(), 64);
  ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
  f.CutPowerAt(1, TornProgram::kRandomBits, TornErase::kPrefixErased, 7);
  EXPECT_EQ(f.Program(kBase, 64, want.data()), uefi::EFI_DEVICE_ERROR);
  bool some_applied = false, some_left = false;
  for (int i = 0; i < 64; ++i) {
    uint8_t got = f.cells()[i];
    // Every bit is either as before or as wanted: a subset of the clears.
    EXPECT_EQ(got & ~start[i], 0);
    // Together the two checks bound each byte: no bit that start lacked, and none missing that
    // want keeps.
    EXPECT_EQ(want[i] & ~got, 0);
    if (got != start[i]) some_applied = true;
    if (got != want[i]) some_left = true;
  }
  // These rule out the trivial results that would also pass the subset checks: nothing applied, or
  // the whole program applied.
  EXPECT_TRUE(some_applied);
  EXPECT_TRUE(some_left);
}

TEST(NorFlash, PowerCutDuringEraseLeavesBlocksPartlyErased) {
  for (TornErase mode : {TornErase::kPrefixErased, TornErase::kRandomBytes, TornErase::kUntouched}) {
    NorFlash f(kBase, 3 * 4096);
    f.Fill(kBase, 3 * 4096, 0x11);
    ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
    f.CutPowerAt(1, TornProgram::kNone, mode, 3);
    EXPECT_EQ(f.Erase(kBase + 4096, 4096), uefi::EFI_DEVICE_ERROR);
    // An erase that was cut short does not count as a cycle.
    EXPECT_EQ(f.erase_cycles()[1], 0u);
    EXPECT_EQ(f.cells()[4095], 0x11);  // neighbours untouched
    EXPECT_EQ(f.cells()[8192], 0x11);
    if (mode == TornErase::kPrefixErased) {
      EXPECT_EQ(f.cells()[4096], 0xFF);
      // The erased prefix is half the block, 2048 bytes, so its last byte is at 4096 + 2047.
      EXPECT_EQ(f.cells()[4096 + 2047], 0xFF);
      EXPECT_EQ(f.cells()[4096 + 2048], 0x11);
    } else if (mode == TornErase::kUntouched) {
      EXPECT_EQ(f.last_cut().cells_changed, 0u);
      EXPECT_EQ(f.cells()[4096], 0x11);
    } else {
      int same = 0;
      for (int i = 0; i < 4096; ++i) same += f.cells()[4096 + i] == 0x11;
      // The block is scrambled, not half kept. Evenly spread random bytes would match 0x11 about
      // 16 times in 4096, while keeping half the block would give about 2048.
      EXPECT_LT(same, 100);
    }
  }
}

// What a power-loss runner relies on: the cut count covers programs and
// erases together, refused ones included, and matches the log; the cut is
// reported; the same seed tears the same way; Reboot keeps failure rules.
TEST(NorFlash, PowerCutIsCountedLoggedAndReplayable) {
  // Runs the same operations with whatever cut is given. Results go unchecked because they depend
  // on the cut. The two programmed areas and the erase lie in different blocks, so no step
  // disturbs another's cells.
  auto run = [](const platform::PowerCut& cut, NorFlash& f) {
    f.set_recording(true);
    f.allow_set_bit_requests(true);
    EXPECT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
    uint8_t buf[64];
    std::fill(std::begin(buf), std::end(buf), 0x00);
    f.CutPowerAt(cut);
    uint8_t in[4];
    f.Read(kBase, 4, in);                  // reads are not counted
    f.Program(kBase, 0, buf);              // nor empty programs
    f.Program(kBase + 8192, 64, buf);      // 1
    uint8_t ff = 0xFF;
    f.Program(kBase + 8192, 1, &ff);       // 2: refused, would set bits
    f.Erase(kBase + 4096, 10);             // 3
    f.Program(kBase + 100, 64, buf);       // 4
  };
  NorFlash clean(kBase, 3 * 4096);
  run({}, clean);
  EXPECT_EQ(clean.mutations(), 4u);
  std::vector<FlashOp> kinds;
  // The log also holds operations that change nothing, so only programs and erases are kept for
  // comparison with the mutation count.
  for (const auto& r : clean.log()) {
    if (r.op == FlashOp::Program || r.op == FlashOp::Erase) kinds.push_back(r.op);
  }
  EXPECT_EQ(kinds, (std::vector<FlashOp>{FlashOp::Program, FlashOp::Program, FlashOp::Erase, FlashOp::Program}));
  EXPECT_EQ(clean.counters().set_bit_faults, 1u);

  // Mutation 4 is the last program, so the three before it finish normally and only its 64 bytes
  // at offset 100 are torn.
  platform::PowerCut cut{4, TornProgram::kRandomBits, TornErase::kRandomBytes, 42};
  NorFlash a(kBase, 3 * 4096), b(kBase, 3 * 4096);
  run(cut, a);
  run(cut, b);
  EXPECT_EQ(a.cells(), b.cells());
  EXPECT_TRUE(a.last_cut().happened);
  EXPECT_EQ(a.last_cut().op, FlashOp::Program);
  EXPECT_EQ(a.last_cut().mutation, 4u);
  EXPECT_EQ(a.last_cut().address, kBase + 100);
  EXPECT_GT(a.last_cut().cells_changed, 0u);
  cut.seed = 43;
  NorFlash c(kBase, 3 * 4096);
  run(cut, c);
  // The steps before the cut are the same in both runs, so the difference comes from the torn
  // program.
  EXPECT_NE(a.cells(), c.cells());

  a.FailNth(FlashOp::Read, 1);
  a.Reboot();
  EXPECT_TRUE(a.last_cut().happened);
  uint8_t v;
  EXPECT_EQ(a.Read(kBase, 1, &v), uefi::EFI_DEVICE_ERROR);  // the rule survived
  EXPECT_EQ(a.Read(kBase, 1, &v), uefi::EFI_SUCCESS);
  a.CutPowerAt(1, TornProgram::kNone, TornErase::kUntouched);
  EXPECT_FALSE(a.last_cut().happened);  // a new cut forgets the old report

  // Reboot drops a cut that has not fired yet.
  NorFlash d(kBase, 4096);
  ASSERT_EQ(d.WriteEnable(), uefi::EFI_SUCCESS);
  d.CutPowerAt(2, TornProgram::kNone, TornErase::kUntouched);
  uint8_t zero = 0;
  // This uses up mutation 1. Had the cut stayed armed, the program after the reboot would have
  // been torn.
  ASSERT_EQ(d.Program(kBase, 1, &zero), uefi::EFI_SUCCESS);
  d.Reboot();
  EXPECT_FALSE(d.power_cut_armed());
  ASSERT_EQ(d.WriteEnable(), uefi::EFI_SUCCESS);
  EXPECT_EQ(d.Program(kBase + 1, 1, &zero), uefi::EFI_SUCCESS);
  EXPECT_TRUE(d.powered());
}

// A device that ends in a partial block erases only what it has.
TEST(NorFlash, EraseOfAShortLastBlockStaysInside) {
  NorFlash f(kBase, 4096 + 256);
  f.Fill(kBase, 4096 + 256, 0x00);
  ASSERT_EQ(f.WriteEnable(), uefi::EFI_SUCCESS);
  ASSERT_EQ(f.Erase(kBase + 4096, 256), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.cells()[4095], 0x00);
  EXPECT_EQ(f.cells()[4096 + 255], 0xFF);
  // The count is clipped to the 256 bytes that exist, not rounded up to a block.
  EXPECT_EQ(f.counters().erase_bytes, 256u);
}

TEST(NorFlash, ServiceTableDispatchesToTheBoundDevice) {
  NorFlash f(kBase, 4096);
  uefi::FlashService* service = nullptr;
  // The table is shared by all devices and reaches the bound one, so binding must come before the
  // lookup.
  f.Bind();
  ASSERT_EQ(NorFlash::Protocol()->GetFlashService(&service), uefi::EFI_SUCCESS);
  ASSERT_NE(service, nullptr);
  uint8_t v = 0x12, back = 0;
  EXPECT_EQ(service->FlashWrite(kBase, 1, &v), uefi::EFI_WRITE_PROTECTED);
  EXPECT_EQ(service->FlashWriteEnable(), uefi::EFI_SUCCESS);
  EXPECT_EQ(service->FlashWrite(kBase, 1, &v), uefi::EFI_SUCCESS);
  EXPECT_EQ(service->FlashRead(kBase, 1, &back), uefi::EFI_SUCCESS);
  EXPECT_EQ(back, 0x12);
  // A length of 1 still erases the whole block, taking cell 0 from 0x12 back to 0xFF.
  EXPECT_EQ(service->FlashErase(kBase, 1), uefi::EFI_SUCCESS);
  EXPECT_EQ(service->FlashWriteDisable(), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.cells()[0], 0xFF);
  // The fourth member does nothing but leave a trace.
  service->DeviceControl();
  EXPECT_EQ(f.counters().device_control_calls, 1u);
}

TEST(NorFlash, ServiceWithoutDeviceIsNotFound) {
  uefi::FlashService* service = nullptr;
  { NorFlash f(kBase, 4096); f.Bind(); }
  // The bound device was destroyed at the end of the inner scope. Its binding must end with it, or
  // the table would lead to a dead object.
  EXPECT_EQ(NorFlash::Protocol()->GetFlashService(&service), uefi::EFI_NOT_FOUND);
}

class NorFlashFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // One file per test and process: ctest runs these cases side by side.
    path_ = ::testing::TempDir() + "nor_flash_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
            std::to_string(::getpid()) + ".bin";
    std::vector<uint8_t> img(8192, 0xFF);
    img[5] = 0x42;
    // The temporary stream is closed at the end of this statement, so the image is complete on
    // disk before a test opens it.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<char*>(img.data()), img.size());
  }
  void TearDown() override { std::remove(path_.c_str()); }
  // Reads through a separate stream, so it shows what has reached the file, not what the device
  // holds in memory.
  std::vector<uint8_t> FileBytes() {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::string path_;
};

TEST_F(NorFlashFile, WritesThroughToTheFile) {
  std::string error;
  auto f = NorFlash::OpenFile(path_, kBase, false, &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->size(), 8192u);
  EXPECT_EQ(f->cells()[5], 0x42);
  ASSERT_EQ(f->WriteEnable(), uefi::EFI_SUCCESS);
  // 0x42 to 0x02 only clears bit 6, so no erase is needed first.
  uint8_t v = 0x02;
  ASSERT_EQ(f->Program(kBase + 5, 1, &v), uefi::EFI_SUCCESS);
  ASSERT_EQ(f->Erase(kBase + 4096, 1), uefi::EFI_SUCCESS);
  // The device is still open here, so the write reached the file without waiting for a close. The
  // erase was in the other block and leaves this byte alone.
  EXPECT_EQ(FileBytes()[5], 0x02);
}

TEST_F(NorFlashFile, ReadOnlyNeverWrites) {
  std::string error;
  auto f = NorFlash::OpenFile(path_, kBase, true, &error);
  ASSERT_TRUE(f) << error;
  EXPECT_EQ(f->WriteEnable(), uefi::EFI_WRITE_PROTECTED);
  uint8_t v = 0;
  EXPECT_EQ(f->Program(kBase + 5, 1, &v), uefi::EFI_WRITE_PROTECTED);
  EXPECT_EQ(f->Erase(kBase, 4096), uefi::EFI_WRITE_PROTECTED);
  // Each refusal is counted, so a caller can tell that a write was tried.
  EXPECT_EQ(f->counters().read_only_faults, 3u);
  // Read-only refusals are not mutations, unlike refused requests to set bits, which do advance
  // the power-cut count.
  EXPECT_EQ(f->mutations(), 0u);
  EXPECT_EQ(FileBytes()[5], 0x42);
  EXPECT_EQ(FileBytes()[0], 0xFF);
}

TEST_F(NorFlashFile, RefusesBadFiles) {
  std::string error;
  EXPECT_FALSE(NorFlash::OpenFile(path_ + ".missing", kBase, true, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  // Opening for output truncates the image first, leaving a 3-byte file, whose rejection message
  // must mention 4096.
  std::ofstream(path_, std::ios::binary).write("abc", 3);
  EXPECT_FALSE(NorFlash::OpenFile(path_, kBase, true, &error));
  EXPECT_NE(error.find("4096"), std::string::npos);
}

}  // namespace
