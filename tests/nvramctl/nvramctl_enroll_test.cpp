// nvramctl enroll as a platform owner runs it: signed key databases made by
// sign-efi-sig-list written through the booted driver in the order the mode
// rules need, the mode variables after each step, and a refused step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/nvramctl/secure_boot_image.h"
#include "tests/nvramctl/tool_run.h"

namespace {

namespace fs = std::filesystem;
using nvramctl_test::kDbGuidText;
using nvramctl_test::kGlobalGuidText;
using nvramctl_test::NvramctlTest;
using nvramctl_test::Result;
using nvramctl_test::Vector;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// The modes object of a step. The boot-time side creates the one-byte mode
// variables at each boot from the stored state; of them the driver changes
// only SetupMode (and VendorKeys) when the PK changes, so SecureBoot follows
// at the next boot.
Json Modes(const std::string& mode, bool pk, int setupMode, int secureBoot) {
  return {{"SetupMode", setupMode}, {"SecureBoot", secureBoot}, {"AuditMode", 0}, {"DeployedMode", 0},
          {"VendorKeys", 1},        {"mode", mode},             {"pk_enrolled", pk}, {"custom_mode", false}};
}

class EnrollTest : public NvramctlTest {
 protected:
  std::string SetupImage(const std::string& file = "sb.img") { return Write(file, nvramctl_test::SetupModeImage()); }
  std::string Value(const std::string& image, const std::string& name, const std::string& guid) {
    Result r = Run("get --raw --image " + image + " " + name + " " + guid);
    return r.code == 0 ? r.out : "<exit " + std::to_string(r.code) + ">";
  }
};

// A new board in setup mode: the files are given PK first, and written db,
// dbx, KEK, PK; nothing is checked until PK is in, and the PK moves the
// driver to user mode, setting "SetupMode" to 0. Both call paths agree, and
// the keys are on the flash afterwards.
TEST_F(EnrollTest, SetupModeEnrollmentWritesInOrderAndEndsInUserMode) {
  struct Row {
    const char* variable;
    Json modes;
  } want[] = {
      {"db", Modes("setup", false, 1, 0)},
      {"dbx", Modes("setup", false, 1, 0)},
      {"KEK", Modes("setup", false, 1, 0)},
      {"PK", Modes("user", true, 0, 0)},
  };
  for (const char* via : {"", " --via smm"}) {
    SCOPED_TRACE(via);
    std::string image = SetupImage();
    Result r = Run("enroll --json --image " + image + via + " --pk " + Vector("PK_create.auth") + " --kek " +
                   Vector("KEK_create.auth") + " --dbx " + Vector("dbx_create.auth") + " --db " +
                   Vector("db_create.auth"));
    ASSERT_EQ(r.code, 0) << r.err;
    Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["start"], Modes("setup", false, 1, 0));
    ASSERT_EQ(doc["steps"].size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
      SCOPED_TRACE(want[i].variable);
      EXPECT_EQ(doc["steps"][i]["variable"], want[i].variable);
      EXPECT_EQ(doc["steps"][i]["status"], "EFI_SUCCESS");
      EXPECT_EQ(doc["steps"][i]["modes"], want[i].modes);
      EXPECT_GT(doc["steps"][i]["flash_ops"].get<int>(), 0);
    }
    EXPECT_EQ(doc["status"], "EFI_SUCCESS");
    EXPECT_TRUE(doc["refused"].is_null());
    // The signature lists, without their descriptors, are what is stored.
    EXPECT_EQ(Value(image, "PK", kGlobalGuidText), nvramctl_test::Slurp(VECTORS_DIR "/PK.esl"));
    EXPECT_EQ(Value(image, "db", kDbGuidText), nvramctl_test::Slurp(VECTORS_DIR "/db.esl"));
  }
}

// In user mode every key write is checked. The first refused step ends the
// run with its name and status; the step after it in the order (here KEK,
// which comes after db) is not tried, so the stored KEK stays.
TEST_F(EnrollTest, RefusedStepExitsOneNamingItAndStopsTheRun) {
  std::string image = SetupImage();
  ASSERT_EQ(Run("enroll --image " + image + " --pk " + Vector("PK_create.auth") + " --kek " +
                Vector("KEK_create.auth"))
                .code,
            0);

  Result r = Run("enroll --json --image " + image + " --kek " + Vector("KEK_update.auth") + " --db " +
                 Vector("db_by_other.auth"));
  EXPECT_EQ(r.code, 1);
  Json doc = Json::parse(r.out);
  // A new boot: the driver is in user mode from the stored state, and
  // Secure Boot is on.
  EXPECT_EQ(doc["start"], Modes("user", true, 0, 1));
  ASSERT_EQ(doc["steps"].size(), 1u);
  EXPECT_EQ(doc["steps"][0]["variable"], "db");
  EXPECT_EQ(doc["steps"][0]["status"], "EFI_SECURITY_VIOLATION");
  EXPECT_EQ(doc["status"], "EFI_SECURITY_VIOLATION");
  EXPECT_EQ(doc["refused"], "db");
  EXPECT_THAT(r.err, HasSubstr("enroll step db"));
  EXPECT_THAT(r.err, HasSubstr("refused (EFI_SECURITY_VIOLATION)"));
  EXPECT_EQ(Value(image, "KEK", kGlobalGuidText), nvramctl_test::Slurp(VECTORS_DIR "/KEK.esl"));
  EXPECT_EQ(Value(image, "db", kDbGuidText), "<exit 1>");

  // The same refusal in text: one line per step, the error on standard error.
  r = Run("enroll --image " + image + " --kek " + Vector("KEK_by_other.auth"));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("KEK: EFI_SECURITY_VIOLATION; SetupMode 0, SecureBoot 1"));
  EXPECT_THAT(r.err, HasSubstr("nvramctl: error: enroll step KEK"));
}

// The default image carries the setup's Secure Boot configuration, so the
// driver booted on it verifies signatures: the whole set goes in, and a key
// signed by an unrelated signer is refused afterwards.
TEST_F(EnrollTest, DefaultImageTakesTheKeysAndThenChecksThem) {
  Result r = Run("enroll --pk " + Vector("PK_create.auth") + " --kek " + Vector("KEK_create.auth") + " --db " +
                 Vector("db_create.auth") + " --dbx " + Vector("dbx_create.auth"));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nPK: EFI_SUCCESS; "));
  EXPECT_THAT(r.out, HasSubstr("PK enrolled"));
  const std::string cached = "'" + (dir / "cache" / "nvramctl" / "default.img").string() + "'";
  r = Run("enroll --image " + cached + " --db " + Vector("db_by_other.auth"));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("enroll step db"));
  EXPECT_EQ(Run("enroll --image " + cached + " --db " + Vector("db_update.auth")).code, 0);
}

// Usage errors exit 2 before anything is written.
TEST_F(EnrollTest, UsageErrorsExitTwoAndLeaveTheImage) {
  std::string image = SetupImage();
  const std::string before = nvramctl_test::Slurp(dir / "sb.img");
  const std::string store = Write("store.img", store_builder::StoreImage(0x4000).bytes());
  struct Case {
    std::string args, message;
  } cases[] = {
      {"enroll --image " + image, "give at least one of --pk, --kek, --db and --dbx"},
      {"enroll --image " + image + " --pk " + Vector("PK_create.auth") + " --db '" + (dir / "none.auth").string() + "'",
       "cannot open db auth file"},
      {"enroll --image " + image + " --pk " + Vector("PK_create.auth") + " --via bios", "bad --via value"},
      {"enroll --image " + store + " --pk " + Vector("PK_create.auth"), "is no flash image"},
      {"enroll --image " + image + " --pk", "--pk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_EQ(nvramctl_test::Slurp(dir / "sb.img"), before);
}

}  // namespace
