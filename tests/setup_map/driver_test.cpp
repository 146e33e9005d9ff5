// setup_map_smm booted through its entry point: when it installs its
// protocol, what it returns, what it leaves allocated, and the contract of
// GetSetupFieldMap as a caller sees it.
#include <gtest/gtest.h>

#include <string>

#include "tests/setup_map/driver_fixture.h"

namespace setup_map_test {
namespace {

using platform::Machine;

TEST(SetupMapEntryPointTest, InSmm_InstallsTheProtocolAndKeepsOnlyTheSmramMap) {
  BootedSetupMap driver;
  EXPECT_EQ(driver.status(), uefi::EFI_SUCCESS);
  const SetupFieldMapProtocol* protocol = driver.Locate();
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol->GetSetupFieldMap, driver.driver().get_setup_field_map);
  EXPECT_EQ(Rows(protocol, 2).size(), 53u);
  EXPECT_EQ(driver.machine().CallCount("SmmInstallProtocolInterface"), 1u);
  // The copy of the SMRAM map is the one allocation this driver keeps.
  EXPECT_EQ(driver.machine().LiveSmmAllocations(), 1u);
  EXPECT_EQ(driver.machine().AllocatorFaults(), 0u);
  // The driver's own frame ran initialisation to its end.
  const auto& frame = *driver.driver().frame;
  EXPECT_EQ(frame.InSmm, 1);
  EXPECT_EQ(frame.Smst, driver.machine().smst());
  EXPECT_EQ(frame.SmmRuntimeServices, driver.machine().smm_runtime_services());
  EXPECT_NE(frame.SmmStatusCode, nullptr);
  EXPECT_EQ(frame.SmramMapCount, driver.machine().smram_map().size());
}

// What the driver hands SmmInstallProtocolInterface, recorded by a stand-in
// that then refuses the installation.
struct InstallCall {
  int calls = 0;
  bool handle_was_null = false;
  uefi::Guid guid{};
  uefi::InterfaceType type{};
  void* interface = nullptr;
};
InstallCall gInstall;

uefi::Status EFIAPI RefusingInstall(uefi::Handle* handle, const uefi::Guid* guid,
                                    uefi::InterfaceType type, void* interface) {
  ++gInstall.calls;
  gInstall.handle_was_null = handle != nullptr && *handle == nullptr;
  gInstall.guid = *guid;
  gInstall.type = type;
  gInstall.interface = interface;
  return uefi::EFI_OUT_OF_RESOURCES;
}

TEST(SetupMapEntryPointTest, InstallOnANewHandle_ItsFailureStillStartsTheDriver) {
  Machine machine;
  machine.smst()->SmmInstallProtocolInterface = RefusingInstall;
  gInstall = {};
  DriverUnderTest driver = ResetDriver();
  EXPECT_EQ(machine.StartDriver(driver.entry), uefi::EFI_SUCCESS);
  ASSERT_EQ(gInstall.calls, 1);
  EXPECT_TRUE(gInstall.handle_was_null) << "the protocol goes on a new handle";
  EXPECT_EQ(gInstall.guid, setup_map::kSetupFieldMapProtocolGuid);
  EXPECT_EQ(gInstall.type, uefi::EFI_NATIVE_INTERFACE);
  ASSERT_NE(gInstall.interface, nullptr);
  EXPECT_EQ(static_cast<const SetupFieldMapProtocol*>(gInstall.interface)->GetSetupFieldMap,
            driver.get_setup_field_map);
  // A successful start keeps the SMRAM map copy.
  EXPECT_EQ(machine.LiveSmmAllocations(), 1u);
}

TEST(SetupMapEntryPointTest, NotInSmm_InstallsNothingAndSucceeds) {
  Machine::Options options;
  options.in_smm = false;
  BootedSetupMap driver(options);
  EXPECT_EQ(driver.status(), uefi::EFI_SUCCESS);
  EXPECT_EQ(driver.Locate(), nullptr);
  EXPECT_EQ(driver.machine().FindSmmProtocol(setup_map::kSetupFieldMapProtocolGuid), nullptr);
  EXPECT_EQ(driver.machine().CallCount("SmmInstallProtocolInterface"), 0u);
}

TEST(SetupMapEntryPointTest, NoBase2AtAll_ReturnsTheLocateStatus) {
  Machine::Options options;
  options.smm_base2 = false;
  BootedSetupMap driver(options);
  EXPECT_EQ(driver.status(), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(driver.machine().FindSmmProtocol(setup_map::kSetupFieldMapProtocolGuid), nullptr);
  EXPECT_EQ(driver.machine().LiveSmmAllocations(), 0u);
}

// A Base2 locate that fails with a status of its own: that status, not a
// stand-in for "not found", is what the entry point returns.
decltype(uefi::BootServices::LocateProtocol) gPlatformLocate = nullptr;

uefi::Status EFIAPI LocateWithBase2Failing(const uefi::Guid* guid, void* registration,
                                           void** interface) {
  if (*guid == uefi::kSmmBase2ProtocolGuid) return uefi::EFI_DEVICE_ERROR;
  return gPlatformLocate(guid, registration, interface);
}

TEST(SetupMapEntryPointTest, Base2LocateFails_ReturnsThatStatus) {
  Machine machine;
  gPlatformLocate = machine.boot_services()->LocateProtocol;
  machine.boot_services()->LocateProtocol = LocateWithBase2Failing;
  EXPECT_EQ(machine.StartDriver(ResetDriver().entry), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(machine.FindSmmProtocol(setup_map::kSetupFieldMapProtocolGuid), nullptr);
  EXPECT_EQ(machine.CallCount("SmmInstallProtocolInterface"), 0u);
  EXPECT_EQ(machine.LiveSmmAllocations(), 0u);
}

// Failures of initialisation after the constructor has copied the SMRAM map:
// the status is returned, nothing is installed and the copy is freed.
struct LateFailure {
  const char* what;
  void (*inject)(Machine&);
  uefi::Status expected;
};

void PrintTo(const LateFailure& c, std::ostream* os) { *os << c.what; }

class SetupMapLateFailureTest : public ::testing::TestWithParam<LateFailure> {};

TEST_P(SetupMapLateFailureTest, ReturnsItsStatusInstallsNothingAndFreesTheMap) {
  const LateFailure& c = GetParam();
  Machine machine;
  // The constructor's one pool allocation is the map copy; the next
  // LocateProtocol is initialisation's look for Base2, where the fault goes.
  bool injected = false;
  machine.SetCallHook([&machine, &c, &injected](const char* call) {
    if (!injected && std::string(call) == "LocateProtocol" &&
        machine.CallCount("SmmAllocatePool") == 1) {
      injected = true;
      c.inject(machine);
    }
  });
  uefi::Status status = machine.StartDriver(ResetDriver().entry);
  EXPECT_EQ(status, c.expected);
  EXPECT_TRUE(injected) << "the constructor did not copy the map";
  EXPECT_EQ(machine.CallCount("SmmFreePool"), 1u);
  EXPECT_EQ(machine.FindSmmProtocol(setup_map::kSetupFieldMapProtocolGuid), nullptr);
  EXPECT_EQ(machine.LiveSmmAllocations(), 0u) << "the SMRAM map copy was not freed";
  EXPECT_EQ(machine.AllocatorFaults(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetupMapLateFailureTest,
    ::testing::Values(
        LateFailure{"Base2Gone", [](Machine& m) { m.RemoveSmmBase2(); }, uefi::EFI_NOT_FOUND},
        LateFailure{"GetSmstLocationFails",
                    [](Machine& m) { m.SetGetSmstLocationStatus(uefi::EFI_DEVICE_ERROR); },
                    uefi::EFI_DEVICE_ERROR}),
    [](const auto& info) { return std::string(info.param.what); });

class GetSetupFieldMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(driver_.status(), uefi::EFI_SUCCESS);
    protocol_ = driver_.Locate();
    ASSERT_NE(protocol_, nullptr);
  }
  BootedSetupMap driver_;
  const SetupFieldMapProtocol* protocol_ = nullptr;
};

const SetupFieldEntry* const kSentinelTable = reinterpret_cast<const SetupFieldEntry*>(0x5A5A5A5A);
constexpr uint16_t kSentinelCount = 0xA5A5;

TEST_F(GetSetupFieldMapTest, EveryTypeAboveFour_SucceedsAndLeavesBothOutputs) {
  for (int type = 5; type <= 0xFF; ++type) {
    uint16_t count = kSentinelCount;
    const SetupFieldEntry* table = kSentinelTable;
    EXPECT_EQ(protocol_->GetSetupFieldMap(static_cast<uint8_t>(type), &count, &table),
              uefi::EFI_SUCCESS);
    EXPECT_EQ(count, kSentinelCount) << type;
    EXPECT_EQ(table, kSentinelTable) << type;
  }
}

TEST_F(GetSetupFieldMapTest, RepeatedCallsHandOutTheSameTable) {
  for (uint8_t type = 0; type < 5; ++type) {
    uint16_t count = 0;
    const SetupFieldEntry* table = nullptr;
    EXPECT_EQ(protocol_->GetSetupFieldMap(type, &count, &table), uefi::EFI_SUCCESS);
    auto again = Rows(protocol_, type);
    EXPECT_EQ(table, again.data());
    EXPECT_EQ(count, again.size());
  }
}

#if defined(__x86_64__)
// A caller that passes the type in a full register with junk above the low
// byte, as a UINTN-minded caller may: call through the Microsoft x64
// convention by hand (type in RCX, Count in RDX, Table in R8, 32 bytes of
// shadow space, 16-byte aligned stack).
uefi::Status CallWithWideType(setup_map::GetSetupFieldMapFn fn, uint64_t rcx, uint16_t* count,
                              const SetupFieldEntry** table) {
  uint64_t rax;
  uint64_t rdx = reinterpret_cast<uint64_t>(count);
  register uint64_t r8 asm("r8") = reinterpret_cast<uint64_t>(table);
  asm volatile(
      "mov %%rsp, %%r12\n\t"
      "sub $128, %%rsp\n\t"  // keep clear of this function's red zone
      "and $-16, %%rsp\n\t"
      "sub $32, %%rsp\n\t"
      "call *%[fn]\n\t"
      "mov %%r12, %%rsp\n\t"
      : "=a"(rax), "+c"(rcx), "+d"(rdx), "+r"(r8)
      : [fn] "r"(fn)
      : "r9", "r10", "r11", "r12", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "memory",
        "cc");
  return rax;
}

TEST_F(GetSetupFieldMapTest, OnlyTheLowEightBitsOfTheTypeCount) {
  for (uint64_t junk : {0x100ull, 0xFFFFFF00ull, 0xDEADBEEF00ull, 0xFFFFFFFFFFFFFF00ull}) {
    for (uint64_t type = 0; type < 8; ++type) {
      SCOPED_TRACE("register value " + std::to_string(junk | type));
      uint16_t count = kSentinelCount;
      const SetupFieldEntry* table = kSentinelTable;
      EXPECT_EQ(CallWithWideType(protocol_->GetSetupFieldMap, junk | type, &count, &table),
                uefi::EFI_SUCCESS);
      if (type < 5) {
        auto expected = Rows(protocol_, static_cast<uint8_t>(type));
        EXPECT_EQ(table, expected.data());
        EXPECT_EQ(count, expected.size());
      } else {
        EXPECT_EQ(table, kSentinelTable);
        EXPECT_EQ(count, kSentinelCount);
      }
    }
  }
}
#endif

}  // namespace
}  // namespace setup_map_test
