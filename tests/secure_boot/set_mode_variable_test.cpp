// SetModeVariable changes bytes in place only in the volatile store: a
// one-byte mode variable found in a flash-backed (non-volatile) store is left
// to the store update, so that store's image keeps matching its flash.
#include "nvram/secure_boot/secure_boot.h"
#include "nvram/services/set_variable.h"
#include "tests/security/auth_env.h"

namespace {

TEST(SetModeVariable, NonVolatileCopyIsNotPatchedInPlace) {
  auth_test::World world;
  world.Plant(u"SetupMode", uefi::kGlobalVariableGuid, 0x07, {1}, nvram::AuthInfo{});
  const std::vector<uint8_t> before(world.Nv()->Base, world.Nv()->Base + world.Nv()->Size);
  // The update refuses a volatile write over a non-volatile variable.
  EXPECT_EQ(nvram::SetModeVariable(u"SetupMode", 0), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::vector<uint8_t>(world.Nv()->Base, world.Nv()->Base + world.Nv()->Size), before);
  EXPECT_EQ(world.Read(u"SetupMode", uefi::kGlobalVariableGuid).data, std::vector<uint8_t>{1});
  nvram::ResetSetVariable();
}

}  // namespace
