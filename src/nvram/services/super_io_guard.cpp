#include "nvram/services/super_io_guard.h"

#include "smm_frame/frame.h"

namespace nvram {

namespace {

constexpr uint8_t kSelectDevice = 0x07;
constexpr uint8_t kEnterConfig = 0x87;
constexpr uint8_t kExitConfig = 0xAA;

// Port bytes go through the SMST's CPU I/O member, like every other access
// to the platform. Without an SMST nothing happens.
void OutByte(uint16_t port, uint8_t value) {
  uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr || smst->SmmIo.Io.Write == nullptr) return;
  smst->SmmIo.Io.Write(&smst->SmmIo, uefi::SMM_IO_UINT8, port, 1, &value);
}

uint8_t InByte(uint16_t port) {
  uint8_t value = 0xFF;
  uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr || smst->SmmIo.Io.Read == nullptr) return value;
  smst->SmmIo.Io.Read(&smst->SmmIo, uefi::SMM_IO_UINT8, port, 1, &value);
  return value;
}

void SelectDevice(uint8_t device) {
  OutByte(kSuperIoIndexPort, kSelectDevice);
  OutByte(kSuperIoDataPort, device);
}

uint8_t ReadRegister(uint8_t device, uint8_t reg) {
  SelectDevice(device);
  OutByte(kSuperIoIndexPort, reg);
  return InByte(kSuperIoDataPort);
}

void WriteRegister(uint8_t device, uint8_t reg, uint8_t value) {
  SelectDevice(device);
  OutByte(kSuperIoIndexPort, reg);
  OutByte(kSuperIoDataPort, value);
}

// Every modification is a read and a write, each with its own selection.
void OrRegister(uint8_t device, uint8_t reg, uint8_t bits) {
  uint8_t v = ReadRegister(device, reg);
  WriteRegister(device, reg, static_cast<uint8_t>(v | bits));
}

void AndRegister(uint8_t device, uint8_t reg, uint8_t mask) {
  uint8_t v = ReadRegister(device, reg);
  WriteRegister(device, reg, static_cast<uint8_t>(v & mask));
}

// Probes whether the controller is already in configuration mode (a read
// of 0xFF means it is not), then enters it. Returns whether the caller must
// leave configuration mode at its end.
bool EnterConfiguration() {
  SelectDevice(0x0B);
  OutByte(kSuperIoIndexPort, kSelectDevice);
  bool wasOutside = InByte(kSuperIoDataPort) == 0xFF;
  OutByte(kSuperIoIndexPort, kEnterConfig);
  OutByte(kSuperIoIndexPort, kEnterConfig);
  return wasOutside;
}

void LeaveConfiguration(bool wasOutside) {
  if (wasOutside) OutByte(kSuperIoIndexPort, kExitConfig);
}

}  // namespace

void SuperIoGuardEnter() {
  bool leave = EnterConfiguration();
  OrRegister(0x0B, 0xE6, 0x40);
  OrRegister(0x0D, 0xF0, 0x80);
  OrRegister(0x08, 0x30, 0x01);
  AndRegister(0x08, 0xF5, 0xFD);
  WriteRegister(0x08, 0xF6, 0x00);
  AndRegister(0x08, 0xF7, 0xEF);
  AndRegister(0x08, 0xF5, 0xF7);
  ReadRegister(0x08, 0xF6);  // the controller wants the read before the write
  WriteRegister(0x08, 0xF6, 0x0F);
  LeaveConfiguration(leave);
}

void SuperIoGuardLeave() {
  for (int i = 0; i < 5; ++i) {
    OutByte(kDelayPort, 0x55);
    OutByte(kDelayPort, 0xAA);
    OutByte(kDelayPort, 0x55);
    OutByte(kDelayPort, 0xAA);
  }
  bool leave = EnterConfiguration();
  AndRegister(0x0B, 0xE6, 0xBF);
  OrRegister(0x08, 0x30, 0x01);
  WriteRegister(0x08, 0xF6, 0x00);
  AndRegister(0x08, 0xF7, 0xEF);
  AndRegister(0x08, 0x30, 0xFE);
  LeaveConfiguration(leave);
}

}  // namespace nvram
