// The Super I/O guard against the controller model behind the SMST's SmmIo:
// the port accesses of each function, in order, with the values read back,
// for a controller found locked and one found already in configuration mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nvram/services/super_io_guard.h"
#include "platform/core/machine.h"
#include "smm_frame/frame.h"

namespace {

using platform::Machine;
using platform::PortAccess;

constexpr uint16_t kIndex = 0x2E;
constexpr uint16_t kData = 0x2F;
constexpr uint16_t kDelay = 0xED;

// The expected bus traffic, written in the controller's own terms.
struct Expected {
  std::vector<PortAccess> v;

  void Out(uint16_t port, uint8_t value) { v.push_back({port, 1, true, value}); }
  void In(uint16_t port, uint8_t value) { v.push_back({port, 1, false, value}); }
  void Select(uint8_t device) {
    Out(kIndex, 0x07);
    Out(kData, device);
  }
  void Load(uint8_t device, uint8_t reg, uint8_t value) {
    Select(device);
    Out(kIndex, reg);
    In(kData, value);
  }
  void Store(uint8_t device, uint8_t reg, uint8_t value) {
    Select(device);
    Out(kIndex, reg);
    Out(kData, value);
  }
  // A read-modify-write: each half selects the device again.
  void Modify(uint8_t device, uint8_t reg, uint8_t before, uint8_t after) {
    Load(device, reg, before);
    Store(device, reg, after);
  }
  // The probe reads the device-select register: 0xFF while the data port
  // floats (locked), the selected device in configuration mode.
  void ProbeAndEnter(bool alreadyInConfig) {
    Select(0x0B);
    Out(kIndex, 0x07);
    In(kData, alreadyInConfig ? 0x0B : 0xFF);
    Out(kIndex, 0x87);
    Out(kIndex, 0x87);
  }
  void ExitIfLocked(bool alreadyInConfig) {
    if (!alreadyInConfig) Out(kIndex, 0xAA);
  }
  void Delay() {
    for (int i = 0; i < 5; ++i) {
      for (uint8_t b : {0x55, 0xAA, 0x55, 0xAA}) Out(kDelay, b);
    }
  }
};

std::string Describe(const std::vector<PortAccess>& log) {
  std::string s;
  char buf[64];
  for (size_t i = 0; i < log.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%3zu %s %02X %02X\n", i, log[i].write ? "out" : "in ",
                  log[i].port, log[i].value);
    s += buf;
  }
  return s;
}

class SuperIoGuardTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Machine::Options o;
    o.super_io_in_config_mode = GetParam();
    machine_ = std::make_unique<Machine>(o);
    nvram::frame::ResetFrame();
    nvram::frame::gFrame.Smst = machine_->smst();
    // Distinct starting values, so every OR and AND shows in the read-back.
    auto& sio = machine_->super_io();
    sio.set_reg(0x0B, 0xE6, 0x81);
    sio.set_reg(0x0D, 0xF0, 0x12);
    sio.set_reg(0x08, 0x30, 0x00);
    sio.set_reg(0x08, 0xF5, 0xFF);
    sio.set_reg(0x08, 0xF6, 0x5A);
    sio.set_reg(0x08, 0xF7, 0xFF);
    sio.select_device(0x02);
    machine_->ports().ClearLog();
  }
  void TearDown() override { nvram::frame::ResetFrame(); }

  bool InConfig() const { return GetParam(); }
  uint8_t Reg(uint8_t device, uint8_t reg) { return machine_->super_io().reg(device, reg); }

  ::testing::AssertionResult LogIs(const Expected& e) {
    const auto& log = machine_->ports().log();
    if (log == e.v) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "bus log:\n"
                                         << Describe(log) << "expected:\n"
                                         << Describe(e.v);
  }

  std::unique_ptr<Machine> machine_;
};

TEST_P(SuperIoGuardTest, EnterProgramsTheRegistersInOrder) {
  nvram::SuperIoGuardEnter();

  Expected e;
  e.ProbeAndEnter(InConfig());
  e.Modify(0x0B, 0xE6, 0x81, 0xC1);
  e.Modify(0x0D, 0xF0, 0x12, 0x92);
  e.Modify(0x08, 0x30, 0x00, 0x01);
  e.Modify(0x08, 0xF5, 0xFF, 0xFD);
  e.Store(0x08, 0xF6, 0x00);
  e.Modify(0x08, 0xF7, 0xFF, 0xEF);
  e.Modify(0x08, 0xF5, 0xFD, 0xF5);
  e.Load(0x08, 0xF6, 0x00);
  e.Store(0x08, 0xF6, 0x0F);
  e.ExitIfLocked(InConfig());
  EXPECT_TRUE(LogIs(e));

  // Every byte crossed the seam as one SmmIo call.
  EXPECT_EQ(machine_->CallCount("SmmIo.Io.Write") + machine_->CallCount("SmmIo.Io.Read"),
            machine_->ports().log().size());
  // The controller is left in the mode it was found in.
  EXPECT_EQ(machine_->super_io().in_config_mode(), InConfig());
  EXPECT_EQ(machine_->super_io().exits(), InConfig() ? 0u : 1u);
}

TEST_P(SuperIoGuardTest, LeaveUndoesWhatEnterSetExceptDevice0D) {
  nvram::SuperIoGuardEnter();
  machine_->ports().ClearLog();
  nvram::SuperIoGuardLeave();

  Expected e;
  e.Delay();
  e.ProbeAndEnter(InConfig());
  e.Modify(0x0B, 0xE6, 0xC1, 0x81);
  e.Modify(0x08, 0x30, 0x01, 0x01);
  e.Store(0x08, 0xF6, 0x00);
  e.Modify(0x08, 0xF7, 0xEF, 0xEF);
  e.Modify(0x08, 0x30, 0x01, 0x00);
  e.ExitIfLocked(InConfig());
  EXPECT_TRUE(LogIs(e));

  EXPECT_EQ(Reg(0x0B, 0xE6), 0x81);  // bit 6 back
  EXPECT_EQ(Reg(0x0D, 0xF0), 0x92);  // bit 7 stays set
  EXPECT_EQ(Reg(0x08, 0x30), 0x00);  // deactivated
  EXPECT_EQ(Reg(0x08, 0xF5), 0xF5);
  EXPECT_EQ(Reg(0x08, 0xF6), 0x00);
  EXPECT_EQ(Reg(0x08, 0xF7), 0xEF);
  EXPECT_EQ(machine_->delay_port().writes(), 20u);
  EXPECT_EQ(machine_->super_io().in_config_mode(), InConfig());
  EXPECT_EQ(machine_->super_io().exits(), InConfig() ? 0u : 2u);
}

TEST_P(SuperIoGuardTest, LeaveAloneOnAControllerNeverEntered) {
  // Leave does not rely on Enter having run: it makes its own way in and out.
  nvram::SuperIoGuardLeave();
  EXPECT_EQ(Reg(0x0B, 0xE6), 0x81);
  EXPECT_EQ(Reg(0x08, 0x30), 0x00);
  EXPECT_EQ(Reg(0x08, 0xF6), 0x00);
  EXPECT_EQ(Reg(0x08, 0xF7), 0xEF);
  EXPECT_EQ(Reg(0x0D, 0xF0), 0x12);
  EXPECT_EQ(machine_->super_io().in_config_mode(), InConfig());
}

INSTANTIATE_TEST_SUITE_P(StartState, SuperIoGuardTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AlreadyInConfigMode" : "Locked"; });

TEST(SuperIoGuardNoIo, WithoutAnSmstNothingIsTouched) {
  Machine machine;
  nvram::frame::ResetFrame();
  nvram::SuperIoGuardEnter();
  nvram::SuperIoGuardLeave();
  EXPECT_TRUE(machine.ports().log().empty());
}

}  // namespace
