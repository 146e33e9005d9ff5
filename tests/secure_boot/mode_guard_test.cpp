// The guarded mode variables refused for writes from outside in every phase
// while the driver's own paths still change them; the "SecureBootEnable"
// alias; the "SecureBootSetup" guard with its CMOS signal; the platform's
// notification that ends the custom mode; the vendor-keys flag when its
// variable cannot be written.
#include "nvram/security/policy.h"
#include "nvram/store/driver_flags.h"
#include "tests/secure_boot/modes_table.h"
#include "tests/secure_boot/secure_boot_board.h"

namespace sb_test {
namespace {

struct Guarded {
  std::u16string name;
  Guid guid;
  uint32_t attributes;  // what the name rules allow
};

std::vector<Guarded> GuardedVariables() {
  std::vector<Guarded> v;
  for (const char16_t* n : {u"SetupMode", u"SecureBoot", u"AuditMode", u"DeployedMode", u"VendorKeys",
                            u"SignatureSupport", u"dbDefault", u"dbxDefault", u"dbtDefault", u"dbrDefault",
                            u"PKDefault", u"KEKDefault"}) {
    v.push_back({n, kGlobal, kBsRt});
  }
  v.push_back({u"DeploymentModeNv", nvram::kDeploymentModeNvGuid, kNvBsRt});
  v.push_back({u"VendorKeysNv", nvram::kVendorKeysNvGuid, kNvBs});
  return v;
}

// The stored value, read past the runtime filter.
std::optional<Bytes> Stored(const std::u16string& name, const Guid& guid) {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  if (nvram::FindVariableData(name.c_str(), &guid, nullptr, &data, &size) != EFI_SUCCESS) return std::nullopt;
  return Bytes(data, data + size);
}

enum class Phase { kDxe, kReadyToLock, kExitBootServices, kRuntime };

void Enter(SecureBootBoard& b, Phase p) {
  if (p >= Phase::kReadyToLock) b.machine().AdvanceTo(Machine::Phase::kReadyToLock);
  if (p >= Phase::kExitBootServices) b.machine().AdvanceTo(Machine::Phase::kExitBootServices);
  // The runtime command of the communication buffer sets the flag.
  if (p == Phase::kRuntime) nvram::gDriverFlags.AtRuntime = 1;
}

TEST(ModeVariableGuard, RefusedFromOutsideInEveryPhaseWhileTheDriversOwnPathsWrite) {
  for (Phase phase : {Phase::kDxe, Phase::kReadyToLock, Phase::kExitBootServices, Phase::kRuntime}) {
    SCOPED_TRACE(::testing::Message() << "phase " << static_cast<int>(phase));
    SecureBootBoard b;
    b.Factory();
    // The boot-time side creates what it has not yet: the first creation
    // goes through.
    for (const Guarded& g : GuardedVariables()) {
      if (!b.Get(g.name, g.guid)) {
        EXPECT_EQ(b.Set(g.name, g.guid, g.attributes, {1}), EFI_SUCCESS);
      }
    }
    Enter(b, phase);
    for (const Guarded& g : GuardedVariables()) {
      SCOPED_TRACE(std::string(g.name.begin(), g.name.end()));
      const std::optional<Bytes> before = Stored(g.name, g.guid);
      ASSERT_TRUE(before.has_value());
      // At runtime a write without NV, or without RT while the runtime
      // filter is on, fails validation before any hook.
      const bool invalidAtRuntime =
          phase == Phase::kRuntime && (g.attributes & (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS)) !=
                                          (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS);
      const Status refused = invalidAtRuntime ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
      EXPECT_EQ(b.Set(g.name, g.guid, g.attributes, {static_cast<uint8_t>((*before)[0] ^ 1)}), refused);
      EXPECT_EQ(b.Set(g.name, g.guid, g.attributes, {0, 0}), refused);
      EXPECT_EQ(b.Set(g.name, g.guid, 0, {}), EFI_WRITE_PROTECTED);
      EXPECT_EQ(Stored(g.name, g.guid), before);
    }
    // The driver's own writes: in place for the volatile one-byte
    // variables, through the store update for the persisted state.
    EXPECT_EQ(nvram::SetModeVariable(u"SetupMode", 0), EFI_SUCCESS);
    EXPECT_EQ(Stored(u"SetupMode", kGlobal), Bytes{0});
    EXPECT_EQ(nvram::WriteDeploymentState(nvram::DEPLOYMENT_USER), EFI_SUCCESS);
    EXPECT_EQ(Stored(u"DeploymentModeNv", nvram::kDeploymentModeNvGuid), Bytes{0});
    EXPECT_EQ(nvram::gSecureBoot.DeploymentState, nvram::DEPLOYMENT_USER);
  }
}

TEST(ModeVariableGuard, InPlaceUpdateTouchesNoFlashAndAMissingOneIsCreated) {
  SecureBootBoard b;
  b.Factory();
  const uint64_t programs = b.flash().counters().programs;
  EXPECT_EQ(nvram::SetModeVariable(u"SetupMode", 0), EFI_SUCCESS);
  EXPECT_EQ(b.flash().counters().programs, programs);
  // Absent: created volatile with BS|RT.
  uint32_t attributes = 0;
  EXPECT_FALSE(b.Get(u"SignatureSupport", kGlobal).has_value());
  EXPECT_EQ(nvram::SetModeVariable(u"SignatureSupport", 1), EFI_SUCCESS);
  EXPECT_EQ(b.Get(u"SignatureSupport", kGlobal, &attributes), Bytes{1});
  EXPECT_EQ(attributes, kBsRt);
}

TEST(ModeVariableGuard, SetupLockedNotificationEndsCreationCustomModeAndSetupWrites) {
  SecureBootBoard b;
  b.Factory();
  b.OpenSystemAccess();
  b.SelectCustomMode(1);
  EXPECT_TRUE(nvram::SecureBootCustomMode());
  int marker = 0;
  ASSERT_EQ(b.machine().InstallSmmProtocol(nvram::kSecureBootSetupLockedProtocolGuid, &marker), EFI_SUCCESS);
  EXPECT_FALSE(nvram::SecureBootCustomMode());
  EXPECT_EQ(b.Set(u"SignatureSupport", kGlobal, kBsRt, {1}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(b.Set(u"SecureBootSetup", nvram::kSecureBootSetupGuid, kNvBsRt, kSetupDefault), EFI_WRITE_PROTECTED);
  // Only the board's CMOS signal still lets the configuration change.
  b.machine().cmos().set_byte(0x78, 0x04);
  EXPECT_EQ(b.Set(u"SecureBootSetup", nvram::kSecureBootSetupGuid, kNvBsRt, kSetupDefault), EFI_SUCCESS);
  // The cache is no longer refreshed.
  EXPECT_EQ(nvram::gSecureBoot.SecureBootSetupCache[1], 1);

  // Installed before the start: the custom mode is off from the start.
  b.board().Reboot();
  ASSERT_EQ(b.machine().InstallSmmProtocol(nvram::kSecureBootSetupLockedProtocolGuid, &marker), EFI_SUCCESS);
  ASSERT_EQ(b.board().Boot(), EFI_SUCCESS);
  EXPECT_EQ(nvram::gSecureBoot.SecureBootSetupActive, 0);
}

TEST(SecureBootEnable, ReadsAnswerSecureBootWritesSetTheConfigurationByte) {
  SecureBootBoard b;
  b.Factory();
  ASSERT_EQ(nvram::SetModeVariable(u"SecureBoot", 1), EFI_SUCCESS);
  uint32_t attributes = 0;
  uint64_t size = 1;
  uint8_t value = 0xEE;
  EXPECT_EQ(b.board().rt()->GetVariable(u"SecureBootEnable", &nvram::kSecureBootEnableGuid, &attributes, &size, &value),
            EFI_SUCCESS);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(attributes, kBsRt);
  uint8_t two[2] = {};
  size = 2;
  EXPECT_EQ(b.board().rt()->GetVariable(u"SecureBootEnable", &nvram::kSecureBootEnableGuid, nullptr, &size, two),
            EFI_NOT_FOUND);

  // Writes: bit 0 of the value into byte 0, the rest and the attributes kept.
  b.OpenSystemAccess();
  std::optional<Bytes> before = b.Get(u"SecureBootSetup", nvram::kSecureBootSetupGuid);
  ASSERT_TRUE(before);
  for (uint8_t v : {uint8_t{0xFE}, uint8_t{1}, uint8_t{0}}) {
    EXPECT_EQ(b.Set(u"SecureBootEnable", nvram::kSecureBootEnableGuid, kNvBsRt, {v}), EFI_SUCCESS);
    Bytes expected = *before;
    expected[0] = v & 1;
    EXPECT_EQ(b.Get(u"SecureBootSetup", nvram::kSecureBootSetupGuid, &attributes), expected);
    EXPECT_EQ(attributes, kNvBsRt);
  }
  EXPECT_FALSE(b.Get(u"SecureBootEnable", nvram::kSecureBootEnableGuid).has_value());
}

// The alias writes the configuration, so the configuration's guard applies:
// without it any caller could switch Secure Boot off for the next boot.
TEST(SecureBootEnable, AliasWriteIsGuardedLikeTheConfigurationItself) {
  SecureBootBoard b;
  b.Factory();
  const std::optional<Bytes> before = b.Get(u"SecureBootSetup", nvram::kSecureBootSetupGuid);
  b.machine().AdvanceTo(Machine::Phase::kReadyToLock);
  EXPECT_EQ(b.Set(u"SecureBootEnable", nvram::kSecureBootEnableGuid, kNvBsRt, {0}), EFI_WRITE_PROTECTED);
  EXPECT_EQ(b.Get(u"SecureBootSetup", nvram::kSecureBootSetupGuid), before);
  b.machine().cmos().set_byte(0x78, 0x04);
  EXPECT_EQ(b.Set(u"SecureBootEnable", nvram::kSecureBootEnableGuid, kNvBsRt, {0}), EFI_SUCCESS);
  EXPECT_EQ((*b.Get(u"SecureBootSetup", nvram::kSecureBootSetupGuid))[0], 0);
}

TEST(SecureBootSetupGuard, SizeAccessAndCmosSignal) {
  struct Row {
    bool access;
    uint8_t cmos;
    size_t size;
    Status status;
  } rows[] = {
      {false, 0x00, 7, EFI_WRITE_PROTECTED}, {true, 0x00, 7, EFI_SUCCESS},  {true, 0x00, 8, EFI_WRITE_PROTECTED},
      {true, 0x00, 6, EFI_WRITE_PROTECTED},  {false, 0x04, 8, EFI_SUCCESS}, {false, 0xFB, 7, EFI_WRITE_PROTECTED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << "access " << r.access << " cmos " << int{r.cmos} << " size " << r.size);
    SecureBootBoard b;
    b.Factory();
    if (r.access) b.OpenSystemAccess();
    b.machine().cmos().set_byte(0x78, r.cmos);
    b.machine().ports().ClearLog();
    EXPECT_EQ(b.Set(u"SecureBootSetup", nvram::kSecureBootSetupGuid, kNvBsRt, Bytes(r.size, 1)), r.status);
    // The register is read through the SMST's port I/O.
    const auto cmos = b.machine().ports().LogFor(0x70, 0x71);
    ASSERT_GE(cmos.size(), 2u);
    EXPECT_EQ(cmos[0], (platform::PortAccess{0x70, 1, true, 0x78}));
    EXPECT_EQ(cmos[1].port, 0x71);
    EXPECT_FALSE(cmos[1].write);
  }
}

// The flag follows its variable: when "VendorKeysNv" cannot be written the
// key change stays stored, the error is returned, and the flag and
// "VendorKeys" still say vendor keys, so the next change tries again.
TEST(VendorKeys, FlagClearedOnlyWhenItsVariableIsWritten) {
  SecureBootBoard b;
  b.Factory();
  ASSERT_EQ(b.SetAuth(u"PK", kGlobal, "PK_create.auth"), EFI_SUCCESS);
  b.OpenSystemAccess();
  b.SelectCustomMode(1);
  ASSERT_EQ(nvram::LockVariableNow(u"VendorKeysNv", &nvram::kVendorKeysNvGuid), EFI_SUCCESS);
  b.machine().AdvanceTo(Machine::Phase::kReadyToLock);
  EXPECT_TRUE(uefi::IsError(b.SetAuth(u"db", kDb, "db_create.auth")));
  EXPECT_TRUE(b.Get(u"db", kDb).has_value());
  EXPECT_EQ(nvram::gSecureBoot.VendorKeysState, 1);
  EXPECT_EQ(b.Get(u"VendorKeys", kGlobal), Bytes{1});
  EXPECT_FALSE(b.Get(u"VendorKeysNv", nvram::kVendorKeysNvGuid).has_value());
}

// A PK change whose "DeploymentModeNv" write fails stays stored; the error
// is returned and the driver stays in setup mode with "SetupMode" 1, so its
// state never runs ahead of the flash. The next start finishes the change.
TEST(DeploymentState, FailedStateWriteKeepsTheStateAndTheNextStartFinishesIt) {
  SecureBootBoard b;
  b.Factory();
  ASSERT_EQ(nvram::LockVariableNow(u"DeploymentModeNv", &nvram::kDeploymentModeNvGuid), EFI_SUCCESS);
  b.machine().AdvanceTo(Machine::Phase::kReadyToLock);
  EXPECT_EQ(b.SetAuth(u"PK", kGlobal, "PK_create.auth"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(nvram::gSecureBoot.DeploymentState, nvram::DEPLOYMENT_SETUP);
  EXPECT_EQ(ReadModes(), (Modes{1, 0, 0, 0, 1, 1, -1, 1, 1}));
  b.Reboot();
  EXPECT_EQ(ReadModes(), (Modes{0, 1, 0, 0, 1, 0, -1, 1, 0}));
}

}  // namespace
}  // namespace sb_test
