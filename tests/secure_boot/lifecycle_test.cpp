// The whole mode lifecycle with payloads made by sign-efi-sig-list: setup
// mode, PK enrollment, key database changes signed by the right and the
// wrong keys, PK update and deletion, custom mode through the platform's
// configuration, and the audit and deployed states, with a reboot after the
// steps that change persisted state. After every step all mode variables
// are compared with the table.
#include <functional>

#include "tests/secure_boot/modes_table.h"
#include "tests/secure_boot/secure_boot_board.h"

namespace sb_test {
namespace {

struct Step {
  const char* what;
  std::function<Status(SecureBootBoard&)> act;
  Status status;
  Modes after;
  bool reboot;          // then compare afterReboot
  Modes afterReboot;
};

Status Auth(SecureBootBoard& b, const std::u16string& name, const Guid& guid, const std::string& file,
            uint32_t attributes = kAuth) {
  return b.SetAuth(name, guid, file, attributes);
}

void RunSteps(SecureBootBoard& b, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(s.act(b), s.status);
    EXPECT_EQ(ReadModes(), s.after);
    if (s.reboot) {
      b.Reboot();
      EXPECT_EQ(ReadModes(), s.afterReboot);
    }
  }
}

//                       SetupMode SecureBoot Audit Deployed VendorKeys DeploymentModeNv VendorKeysNv PK state
constexpr Modes kSetup     = {1, 0, 0, 0, 1, 1, -1, 0, 1};
constexpr Modes kEnrolled  = {0, 0, 0, 0, 1, 0, -1, 1, 0};   // before the reboot: SecureBoot is the boot's
constexpr Modes kUser      = {0, 1, 0, 0, 1, 0, -1, 1, 0};
constexpr Modes kDeleted   = {1, 1, 0, 0, 1, 1, -1, 0, 1};   // SecureBoot changes at the next boot
constexpr Modes kCustomPk  = {0, 0, 0, 0, 1, 0, -1, 1, 0};
constexpr Modes kNotVendor = {0, 0, 0, 0, 0, 0, 0, 1, 0};
constexpr Modes kUserOwn   = {0, 1, 0, 0, 0, 0, 0, 1, 0};

TEST(SecureBootLifecycle, SetupUserKeyChangesDeletionAndCustomMode) {
  SecureBootBoard b;
  b.Factory();
  EXPECT_EQ(ReadModes(), kSetup);
  RunSteps(b, {
      {"PK enrolled in setup mode", [](auto& b) { return Auth(b, u"PK", kGlobal, "PK_create.auth"); },
       EFI_SUCCESS, kEnrolled, true, kUser},
      {"KEK signed by an unrelated key", [](auto& b) { return Auth(b, u"KEK", kGlobal, "KEK_by_other.auth"); },
       EFI_SECURITY_VIOLATION, kUser, false, {}},
      {"KEK signed by PK", [](auto& b) { return Auth(b, u"KEK", kGlobal, "KEK_create.auth"); }, EFI_SUCCESS,
       kUser, false, {}},
      {"db signed by an unrelated key", [](auto& b) { return Auth(b, u"db", kDb, "db_by_other.auth"); },
       EFI_SECURITY_VIOLATION, kUser, false, {}},
      {"db signed by KEK", [](auto& b) { return Auth(b, u"db", kDb, "db_create.auth"); }, EFI_SUCCESS, kUser,
       false, {}},
      {"dbx signed by an unrelated key", [](auto& b) { return Auth(b, u"dbx", kDb, "dbx_by_other.auth"); },
       EFI_SECURITY_VIOLATION, kUser, false, {}},
      {"dbx signed by KEK", [](auto& b) { return Auth(b, u"dbx", kDb, "dbx_create.auth"); }, EFI_SUCCESS, kUser,
       true, kUser},
      {"db append signed by KEK", [](auto& b) { return Auth(b, u"db", kDb, "db_append.auth", kAuthAppend); },
       EFI_SUCCESS, kUser, false, {}},
      {"PK deletion signed by an unrelated key",
       [](auto& b) { return Auth(b, u"PK", kGlobal, "PK_delete_by_other.auth"); }, EFI_SECURITY_VIOLATION, kUser,
       false, {}},
      {"PK replaced, signed by the old PK", [](auto& b) { return Auth(b, u"PK", kGlobal, "PK_update.auth"); },
       EFI_SUCCESS, kUser, true, kUser},
      {"PK deletion signed by the replaced PK", [](auto& b) { return Auth(b, u"PK", kGlobal, "PK_delete.auth"); },
       EFI_SECURITY_VIOLATION, kUser, false, {}},
      {"PK deletion signed by the new PK",
       [](auto& b) { return Auth(b, u"PK", kGlobal, "PK_delete_by_PK2.auth"); }, EFI_SUCCESS, kDeleted, true,
       kSetup},
      {"custom mode selected and PK enrolled in setup mode: the vendor keys stay",
       [](auto& b) {
         b.OpenSystemAccess();
         b.SelectCustomMode(1);
         return Auth(b, u"PK", kGlobal, "PK_create.auth");
       },
       EFI_SUCCESS, kCustomPk, false, {}},
      {"custom mode in user mode: an unsigned-by-KEK dbx is taken and the keys are no longer the vendor's",
       [](auto& b) { return Auth(b, u"dbx", kDb, "dbx_by_other.auth"); }, EFI_SUCCESS, kNotVendor, true,
       kUserOwn},
      {"after the reboot \"SystemAccess\" is gone: custom mode is off again",
       [](auto& b) { return Auth(b, u"KEK", kGlobal, "KEK_by_other.auth"); }, EFI_SECURITY_VIOLATION, kUserOwn,
       false, {}},
  });
  // The start loaded the flag from "VendorKeysNv", not its initial value.
  EXPECT_EQ(nvram::gSecureBoot.VendorKeysState, 0);
}

// From each starting state, PK changes move the state only between user and
// setup mode; in audit and deployed mode the key change is stored but the
// request reports EFI_INVALID_PARAMETER and the state stays, also after a
// reboot.
struct Transition {
  uint8_t start;
  std::vector<std::string> payloads;  // PK writes in order; the last one's result is checked
  Status status;
  int pk, state, setupMode;
};

TEST(SecureBootLifecycle, DeploymentStateTransitionsAllowedAndRefused) {
  const Transition rows[] = {
      {1, {"PK_create.auth"}, EFI_SUCCESS, 1, 0, 0},
      {1, {"PK_create.auth", "PK_delete.auth"}, EFI_SUCCESS, 0, 1, 1},
      {2, {"PK_create.auth"}, EFI_INVALID_PARAMETER, 1, 2, 1},
      {2, {"PK_create.auth", "PK_delete.auth"}, EFI_SUCCESS, 0, 2, 1},
      {3, {"PK_create.auth"}, EFI_SUCCESS, 1, 3, 0},
      {3, {"PK_create.auth", "PK_delete.auth"}, EFI_INVALID_PARAMETER, 0, 3, 0},
  };
  for (const Transition& t : rows) {
    SCOPED_TRACE(::testing::Message() << "start " << int{t.start} << ", " << t.payloads.size() << " PK writes");
    SecureBootBoard::Options o;
    o.factoryState = t.start;
    SecureBootBoard b(o);
    b.Factory();
    Status last = EFI_SUCCESS;
    for (const std::string& p : t.payloads) last = b.SetAuth(u"PK", kGlobal, p);
    EXPECT_EQ(last, t.status);
    for (int boot = 0; boot < 2; ++boot) {
      Modes m = ReadModes();
      EXPECT_EQ(m.Pk, t.pk);
      EXPECT_EQ(m.State, t.state);
      EXPECT_EQ(m.DeploymentModeNv, t.state);
      EXPECT_EQ(m.SetupMode, t.setupMode);
      b.Reboot();
    }
  }
}

// Custom mode reaches the authenticated-write step: a descriptor alone
// (its time no newer than the stored one, its signature over other bytes)
// deletes an existing KEK only while the configuration selects the mode.
TEST(SecureBootLifecycle, CustomModeDeletesAKeyWithoutSignatureOrNewerTime) {
  SecureBootBoard b;
  b.Factory();
  ASSERT_EQ(b.SetAuth(u"PK", kGlobal, "PK_create.auth"), EFI_SUCCESS);
  ASSERT_EQ(b.SetAuth(u"KEK", kGlobal, "KEK_create.auth"), EFI_SUCCESS);
  const vectors::Auth a = vectors::ReadAuth("KEK_create.auth");
  const Bytes descriptorOnly(a.whole.begin(), a.whole.end() - static_cast<std::ptrdiff_t>(a.payload.size()));
  b.OpenSystemAccess();
  EXPECT_EQ(b.Set(u"KEK", kGlobal, kAuth, descriptorOnly), EFI_SECURITY_VIOLATION);
  b.SelectCustomMode(1);
  // Only a bare descriptor skips the timestamp: the replayed write with its
  // payload is still refused.
  EXPECT_EQ(b.SetAuth(u"KEK", kGlobal, "KEK_create.auth"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(b.Set(u"KEK", kGlobal, kAuth, descriptorOnly), EFI_SUCCESS);
  EXPECT_FALSE(b.Get(u"KEK", kGlobal).has_value());
  // The key change was made in custom mode from user mode.
  EXPECT_EQ(ReadModes(), kNotVendor);
}

TEST(SecureBootLifecycle, WithoutTheConfigurationAtStartAuthenticatedWritesAreUnsupported) {
  SecureBootBoard::Options o;
  o.setupVariable = false;
  SecureBootBoard b(o);
  b.Factory();
  EXPECT_EQ(b.SetAuth(u"PK", kGlobal, "PK_create.auth"), EFI_UNSUPPORTED);
  EXPECT_EQ(ReadModes(), kSetup);
}

}  // namespace
}  // namespace sb_test

namespace sb_test {
namespace {

// The start-up hands the services its constant lists in this order.
TEST(SecureBootHookLists, StartUpInstallsEveryHookAtItsPosition) {
  SecureBootBoard b;
  b.Factory();
  const nvram::GetVariableHook get[] = {nvram::SecureBootEnableGetHook, nvram::SettingOverrideGetHook,
                                        nvram::BoardItemControlGetHook, nvram::SavedSetupStateGetHook, nullptr};
  const nvram::SetVariableHook before[] = {nvram::SecureBootEnableSetHook, nvram::SecureBootSetupSetHook,
                                           nvram::SecureBootKeySetHook, nvram::ModeVariableSetHook,
                                           nvram::BootFlowSetHook, nullptr};
  for (size_t i = 0; i < std::size(get); ++i) EXPECT_EQ(nvram::ActiveGetVariableHooks()[i], get[i]) << i;
  for (size_t i = 0; i < std::size(before); ++i) EXPECT_EQ(nvram::ActiveSetVariableHooks()[i], before[i]) << i;
  EXPECT_EQ(nvram::ActiveSetVariableAfterHooks()[0], nvram::SettingSyncSetHook);
  EXPECT_EQ(nvram::ActiveSetVariableAfterHooks()[1], nullptr);
}

}  // namespace
}  // namespace sb_test
