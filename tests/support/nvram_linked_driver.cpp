// nvram_smm linked into the test program: its globals reset between boots.
#include "nvram/services/store_relocation.h"
#include "tests/support/nvram_driver.h"

namespace nvram_test {

DriverUnderTest ResetDriver() {
  nvram::ResetNvramSmm();
  return {nvram::NvramSmmEntryPoint,
          nvram::ResetNvramSmm,
          &nvram::gStore,
          &nvram::gFlash,
          &nvram::gDriverFlags,
          &nvram::gPolicyEngine,
          &nvram::gInterfaces,
          &nvram::frame::gFrame,
          nvram::ActiveFlashRegion(),
          reinterpret_cast<const void*>(&nvram::SwitchNvArea),
          reinterpret_cast<const void*>(&nvram::SmmVariableSetVariable)};
}

bool DriverIsLoaded() { return false; }

}  // namespace nvram_test
