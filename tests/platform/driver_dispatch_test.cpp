// Drivers dispatched by the machine through their entry points, once per boot.
#include <gtest/gtest.h>

#include "platform/core/machine.h"
#include "setup_map/setup_field_map.h"
#include "smm_frame/frame.h"

namespace {

using platform::Machine;

// A real driver dispatched by the machine, once per boot: its reset runs
// first, so the second boot starts from a clean image as the first did.
TEST(DriverDispatch, RegisteredDriverBootsThroughItsEntryPointEveryBoot) {
  Machine machine;
  machine.AddDriver("setup_map_smm", &setup_map::SetupMapEntryPoint, [] { setup_map::frame::ResetFrame(); });
  for (int boot = 0; boot < 2; ++boot) {
    if (boot != 0) machine.Reboot();
    auto results = machine.BootDrivers();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].status, uefi::EFI_SUCCESS) << "boot " << boot;
    EXPECT_NE(machine.FindSmmProtocol(setup_map::kSetupFieldMapProtocolGuid), nullptr);
    EXPECT_EQ(setup_map::frame::gFrame.Smst, machine.smst());
  }
  setup_map::frame::ResetFrame();
}

}  // namespace
