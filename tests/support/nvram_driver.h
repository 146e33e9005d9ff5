// The nvram_smm driver the machine-level cases run against: linked into the
// test program (nvram_linked_driver.cpp), or the shipping image loaded from
// its .efi file (nvram_loaded_driver.cpp). The same case sources build into
// both programs; they reach the driver's entry point and state only
// through this struct.
//
// The state pointers lead into the driver's own globals. The loaded image is
// built for LLP64, so only structs that hold nothing but pointers and
// fixed-width integers (the same layout in both builds) are handed out, and
// the loaded implementation checks each one's size against the image's map.
#pragma once

#include <functional>

#include "nvram/flash/flash_ops.h"
#include "nvram/interfaces/interfaces.h"
#include "nvram/security/policy.h"
#include "nvram/startup/startup.h"
#include "nvram/store/driver_flags.h"
#include "nvram/store/var_store.h"
#include "platform/core/machine.h"
#include "smm_frame/frame.h"

namespace nvram_test {

struct DriverUnderTest {
  platform::EntryPointFn entry;
  // Back to the state at image load, in place (the entry point and the
  // pointers below stay valid): the reset a power cycle runs.
  std::function<void()> reset;

  nvram::StoreLayerState* store;
  nvram::FlashLayerState* flash;
  nvram::DriverFlags* flags;
  nvram::PolicyEngineState* policy;
  nvram::InterfacesState* interfaces;
  nvram::frame::FrameState* frame;
  const nvram::FlashRegion* region;  // the flash region the start-up found

  // Functions the published tables must hold.
  const void* switch_nv_area;
  const void* smm_variable_set_variable;
};

// The driver as at image load: its state reset (linked), or the image
// mapped afresh from its file (loaded; the one before is unmapped, so the
// machine that ran it must be gone).
DriverUnderTest ResetDriver();

// True in the program that runs the loaded image.
bool DriverIsLoaded();

}  // namespace nvram_test
