// The driver linked into the test program: its frame reset between boots.
#include "tests/setup_map/driver_fixture.h"

namespace setup_map_test {

DriverUnderTest ResetDriver() {
  setup_map::frame::ResetFrame();
  return {setup_map::SetupMapEntryPoint, setup_map::GetSetupFieldMap, &setup_map::frame::gFrame};
}

}  // namespace setup_map_test
