// The port bus and the devices on it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/io/cmos.h"
#include "platform/io/port_bus.h"
#include "platform/io/super_io.h"

namespace {

using platform::Cmos;
using platform::DelayPort;
using platform::PortAccess;
using platform::PortBus;
using platform::SuperIo;

// Port 0xED is the one port with a device here, so the reads of 0x80 show a floating bus: all
// ones, cut to the access width. Reads and writes land in a single log.
TEST(PortBus, RecordsEveryAccessInOrderAndFloatsUnclaimedPorts) {
  PortBus bus;
  DelayPort delay;
  bus.Attach(&delay, DelayPort::kPort, DelayPort::kPort);
  EXPECT_EQ(bus.Read(0x80, 1), 0xFFu);
  EXPECT_EQ(bus.Read(0x80, 2), 0xFFFFu);
  EXPECT_EQ(bus.Read(0x80, 4), 0xFFFFFFFFu);
  bus.Write(0xED, 1, 0x155);  // masked to the width
  bus.Write(0x80, 2, 0x1234);
  EXPECT_EQ(delay.writes(), 1u);
  // Fields are port, width in bytes, write flag and value. The write of 0x155 with width 1 is
  // logged as 0x55, the value after masking.
  std::vector<PortAccess> want = {
      {0x80, 1, false, 0xFF}, {0x80, 2, false, 0xFFFF}, {0x80, 4, false, 0xFFFFFFFF},
      {0xED, 1, true, 0x55},  {0x80, 2, true, 0x1234},
  };
  EXPECT_EQ(bus.log(), want);
  EXPECT_EQ(bus.LogFor(0xED, 0xED).size(), 1u);
  bus.ClearLog();
  EXPECT_TRUE(bus.log().empty());
}

class SuperIoTest : public ::testing::Test {
 protected:
  // Both members are built before this body runs, so the bus is given the address of a finished
  // device.
  SuperIoTest() { bus_.Attach(&sio_, SuperIo::kIndexPort, SuperIo::kDataPort); }
  void Out(uint16_t port, uint8_t v) { bus_.Write(port, 1, v); }
  uint8_t In(uint16_t port) { return static_cast<uint8_t>(bus_.Read(port, 1)); }
  // Register 0x07 selects the logical device, so it must be written before the wanted index; the
  // final index write decides what the data port returns.
  uint8_t ReadReg(uint8_t device, uint8_t reg) {
    Out(0x2E, 0x07);
    Out(0x2F, device);
    Out(0x2E, reg);
    return In(0x2F);
  }
  void WriteReg(uint8_t device, uint8_t reg, uint8_t v) {
    Out(0x2E, 0x07);
    Out(0x2F, device);
    Out(0x2E, reg);
    Out(0x2F, v);
  }
  // The probe the Super I/O guard starts with.
  uint8_t Probe() { return ReadReg(0x0B, 0x07); }

  PortBus bus_;
  SuperIo sio_;
};

TEST_F(SuperIoTest, Locked_DataPortFloatsAndIgnoresWrites) {
  EXPECT_EQ(Probe(), 0xFF);
  WriteReg(0x08, 0xF6, 0x0F);
  // Asks the device directly, because a read over the bus would float to 0xFF whatever the
  // register held.
  EXPECT_EQ(sio_.reg(0x08, 0xF6), 0);
  EXPECT_FALSE(sio_.in_config_mode());
}

// The 0x87 after the stray 0x07 counts as the first key of a new pair, so one more is needed to
// unlock.
TEST_F(SuperIoTest, UnlockNeedsTwoKeysInARowAndAaLocks) {
  Out(0x2E, 0x87);
  Out(0x2E, 0x07);  // breaks the sequence
  Out(0x2E, 0x87);
  EXPECT_FALSE(sio_.in_config_mode());
  Out(0x2E, 0x87);
  EXPECT_TRUE(sio_.in_config_mode());
  EXPECT_EQ(Probe(), 0x0B);
  // Keys written while unlocked are plain index writes.
  Out(0x2E, 0x87);
  Out(0x2E, 0x87);
  EXPECT_TRUE(sio_.in_config_mode());
  Out(0x2E, 0xAA);
  EXPECT_FALSE(sio_.in_config_mode());
  EXPECT_EQ(Probe(), 0xFF);
  EXPECT_EQ(sio_.entries(), 1u);
  EXPECT_EQ(sio_.exits(), 1u);
}

TEST_F(SuperIoTest, RegistersArePerLogicalDeviceAboveTheGlobalOnes) {
  sio_.set_config_mode(true);
  WriteReg(0x08, 0xF6, 0x0F);
  WriteReg(0x0B, 0xF6, 0x22);
  WriteReg(0x08, 0x20, 0x55);  // global: the same for every device
  EXPECT_EQ(ReadReg(0x08, 0xF6), 0x0F);
  EXPECT_EQ(ReadReg(0x0B, 0xF6), 0x22);
  EXPECT_EQ(ReadReg(0x0D, 0x20), 0x55);
  EXPECT_EQ(sio_.reg(0x08, 0xF6), 0x0F);
  // Still the device that the last ReadReg selected.
  EXPECT_EQ(sio_.selected_device(), 0x0D);
  sio_.set_reg(0x0D, 0xF0, 0x80);
  EXPECT_EQ(ReadReg(0x0D, 0xF0), 0x80);
}

TEST(SuperIoStart, AlreadyInConfigurationMode_ProbeReadsTheDevice) {
  PortBus bus;
  SuperIo sio(true);
  bus.Attach(&sio, 0x2E, 0x2F);
  bus.Write(0x2E, 1, 0x07);
  bus.Write(0x2F, 1, 0x0B);
  bus.Write(0x2E, 1, 0x07);
  EXPECT_EQ(bus.Read(0x2F, 1), 0x0Bu);
}

// 0x80 | 0x10 is 0x90: bit 7 sets the NMI mask and the low seven bits pick byte 0x10.
TEST(CmosTest, IndexThenData_NmiBitIsNotPartOfTheIndex) {
  PortBus bus;
  Cmos cmos;
  bus.Attach(&cmos, 0x70, 0x71);
  cmos.set_byte(0x78, 0x04);
  bus.Write(0x70, 1, 0x78);
  EXPECT_EQ(bus.Read(0x71, 1), 0x04u);
  bus.Write(0x70, 1, 0x80 | 0x10);
  bus.Write(0x71, 1, 0xA5);
  EXPECT_TRUE(cmos.nmi_masked());
  EXPECT_EQ(cmos.byte(0x10), 0xA5);
  EXPECT_EQ(cmos.size(), 128u);
  EXPECT_EQ(bus.Read(0x70, 1), 0xFFu);  // write-only index
}

TEST(CmosTest, TwoHundredFiftySixBytes_UseTheWholeIndex) {
  PortBus bus;
  Cmos cmos(256);
  bus.Attach(&cmos, 0x70, 0x71);
  bus.Write(0x70, 1, 0xF8);
  bus.Write(0x71, 1, 0x3C);
  EXPECT_EQ(cmos.byte(0xF8), 0x3C);
  // 0xF8 without bit 7 is 0x78, so a write landing here would mean the index had been cut to seven
  // bits.
  EXPECT_EQ(cmos.byte(0x78), 0);
  EXPECT_THROW(Cmos(100), std::invalid_argument);
}

}  // namespace
