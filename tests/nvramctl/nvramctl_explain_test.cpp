// nvramctl explain: for each payload, the status it says the write would get
// is the status `set --auth` then gets on the same image, the reasons name
// the step that decides, and the image is never written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "tests/nvramctl/secure_boot_image.h"
#include "tests/nvramctl/tool_run.h"

namespace {

namespace fs = std::filesystem;
using nvramctl_test::Bytes;
using nvramctl_test::kDbGuidText;
using nvramctl_test::kGlobalGuidText;
using nvramctl_test::NvramctlTest;
using nvramctl_test::Result;
using nvramctl_test::Slurp;
using nvramctl_test::Vector;
using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr const char* kOwner = "8e0b6a1c-3b3a-4c70-9d2f-5a6b7c8d9e01";

class ExplainTest : public NvramctlTest {
 protected:
  void SetUp() override {
    NvramctlTest::SetUp();
    Write("setup.img", nvramctl_test::SetupModeImage());
    // User mode: PK, KEK and db enrolled (db with its first timestamp).
    fs::copy_file(dir / "setup.img", dir / "user.img");
    Result r = Run("enroll --image " + Quoted("user.img") + " --pk " + Vector("PK_create.auth") + " --kek " +
                   Vector("KEK_create.auth") + " --db " + Vector("db_create.auth"));
    ASSERT_EQ(r.code, 0) << r.err;
    r = Run("set --image " + Quoted("user.img") + " MyVar " + kOwner + " --attrs NV,BS,RT,AT --auth " +
            Vector("MyVar_create.auth"));
    ASSERT_EQ(r.code, 0) << r.err;
    // Descriptors the descriptor step refuses: a certificate type other than
    // 0x0EF1, and a dwLength past the end of the data.
    const std::string file = Slurp(VECTORS_DIR "/KEK_update.auth");
    Bytes kek(file.begin(), file.end());
    ASSERT_GT(kek.size(), 40u);
    Bytes badType = kek;
    badType[22] = 0xF0;
    Write("bad_type.auth", badType);
    Bytes longCert = kek;
    longCert[19] = 0x7F;
    Write("long_cert.auth", longCert);
    Bytes big = kek;
    big.resize(0x11000, 0x00);
    Write("big.auth", big);
  }
  std::string Quoted(const std::string& name) { return "'" + (dir / name).string() + "'"; }
};

// The table: each payload on the state it is tried in, the status both
// commands must give, and a word of the reason that decides.
TEST_F(ExplainTest, StatusEqualsWhatTheWriteThenGets) {
  struct Case {
    const char* what;
    const char* image;  // setup.img or user.img
    std::string name, guid, file, attrs;
    const char* status;
    const char* reason;  // in the reasons (for a refusal: the deciding one)
  } cases[] = {
      {"setup mode: KEK is not checked", "setup.img", "KEK", kGlobalGuidText, Vector("KEK_create.auth"), "",
       "EFI_SUCCESS", "signature not checked: no PK is enrolled"},
      {"setup mode: even an unrelated signer", "setup.img", "db", kDbGuidText, Vector("db_by_other.auth"), "",
       "EFI_SUCCESS", "signature not checked"},
      {"setup mode: PK holds one list", "setup.img", "PK", kGlobalGuidText, Vector("PK_two_lists.auth"), "",
       "EFI_INVALID_PARAMETER", "PK holds exactly one signature list"},
      {"key variable without NV", "setup.img", "db", kDbGuidText, Vector("db_create.auth"), "BS,RT,AT",
       "EFI_INVALID_PARAMETER", "must include NV"},
      {"right key", "user.img", "KEK", kGlobalGuidText, Vector("KEK_update.auth"), "", "EFI_SUCCESS",
       "chains to the enrolled PK"},
      {"db signed by KEK", "user.img", "db", kDbGuidText, Vector("db_update.auth"), "", "EFI_SUCCESS",
       "chains to a certificate in KEK"},
      {"wrong key", "user.img", "KEK", kGlobalGuidText, Vector("KEK_by_other.auth"), "", "EFI_SECURITY_VIOLATION",
       "CN = Unrelated signer) does not verify under the PK"},
      {"append payload written without AP", "user.img", "db", kDbGuidText, Vector("db_append.auth"), "",
       "EFI_SECURITY_VIOLATION", "the signature covers the attributes NV|BS|RT|AT|AP (0x67), not these"},
      {"stale timestamp", "user.img", "db", kDbGuidText, Vector("db_create.auth"), "", "EFI_SECURITY_VIOLATION",
       "is not newer than the stored 2024-01-01 00:00:00"},
      {"key database without AT", "user.img", "db", kDbGuidText, Vector("db_update.auth"), "NV,BS,RT",
       "EFI_INVALID_PARAMETER", "the UEFI name rules give this variable other attributes"},
      {"authenticated variable written without AT", "user.img", "MyVar", kOwner, Vector("MyVar_update.auth"),
       "NV,BS,RT", "EFI_SECURITY_VIOLATION", "lacks its attribute"},
      {"bad certificate type", "user.img", "KEK", kGlobalGuidText, Quoted("bad_type.auth"), "",
       "EFI_SECURITY_VIOLATION", "wCertificateType 0x0EF0"},
      {"dwLength past the data", "user.img", "KEK", kGlobalGuidText, Quoted("long_cert.auth"), "",
       "EFI_SECURITY_VIOLATION", "descriptor refused: dwLength"},
      {"value above 64 KiB", "user.img", "KEK", kGlobalGuidText, Quoted("big.auth"), "", "EFI_OUT_OF_RESOURCES",
       "at most 65,535 bytes"},
      {"append with nothing new", "user.img", "db", kDbGuidText, Vector("db_append_dup.auth"), "NV,BS,RT,AT,AP",
       "EFI_SUCCESS", "stores nothing"},
      {"append to PK", "user.img", "PK", kGlobalGuidText, Vector("PK_append.auth"), "NV,BS,RT,AT,AP",
       "EFI_INVALID_PARAMETER", "PK is never appended to"},
      {"private variable, new", "setup.img", "MyVar", kOwner, Vector("MyVar_create.auth"), "", "EFI_SUCCESS",
       "becomes the variable's key"},
      {"private variable, its own signer", "user.img", "MyVar", kOwner, Vector("MyVar_update.auth"), "",
       "EFI_SUCCESS", "is the key stored with the variable"},
      {"private variable, another signer", "user.img", "MyVar", kOwner, Vector("MyVar_update_other.auth"), "",
       "EFI_SECURITY_VIOLATION", "does not verify under the key stored with the variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::copy_file(dir / c.image, dir / "case.img", fs::copy_options::overwrite_existing);
    const std::string before = Slurp(dir / "case.img");
    const std::string attrs = *c.attrs.c_str() != '\0' ? " --attrs " + c.attrs : "";
    Result e = Run("explain --json --image " + Quoted("case.img") + " " + c.name + " " + c.guid + " --auth " + c.file +
                   attrs);
    Json doc = Json::parse(e.out);
    EXPECT_EQ(doc["status"], c.status) << doc.dump(1);
    EXPECT_EQ(doc["accept"], std::string(c.status) == "EFI_SUCCESS");
    EXPECT_EQ(e.code, std::string(c.status) == "EFI_SUCCESS" ? 0 : 1) << e.err;
    EXPECT_THAT(doc["reasons"].dump(), HasSubstr(c.reason)) << doc.dump(1);
    EXPECT_EQ(Slurp(dir / "case.img"), before) << "explain wrote the image";

    Result s = Run("set --json --image " + Quoted("case.img") + " " + c.name + " " + c.guid + " --attrs " +
                   (*c.attrs.c_str() != '\0' ? c.attrs : std::string("NV,BS,RT,AT")) + " --auth " + c.file);
    EXPECT_EQ(Json::parse(s.out)["status"], doc["status"]) << s.err;
  }
}

// The paragraph leads with the verdict and the deciding reason, then gives
// the mode, the key class, the attributes, the descriptor, the timestamp
// and the signer; with --via smm the trial write takes the other path and
// comes to the same.
TEST_F(ExplainTest, TextIsOneParagraphLeadingWithTheDecidingReason) {
  Result r = Run("explain --image " + Quoted("user.img") + " KEK " + kGlobalGuidText + " --auth " +
                 Vector("KEK_by_other.auth"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_THAT(r.out, ::testing::StartsWith("Refused with EFI_SECURITY_VIOLATION: the signer (C = US, O = Elsewhere, "
                                           "CN = Unrelated signer) does not verify under the PK"));
  for (const char* part : {"Mode: user mode, a PK is enrolled, custom mode off.", "Key: KEK: it must be signed by the enrolled PK.",
                           "Attributes: NV|BS|RT|AT (0x27), the stored variable has NV|BS|RT|AT (0x27).",
                           "Descriptor: a 16-byte EFI_TIME", "Timestamp 2024-02-01 00:00:00 is newer than the stored "
                           "2024-01-01 00:00:00."}) {
    EXPECT_THAT(r.out, HasSubstr(part));
  }
  r = Run("explain --via smm --image " + Quoted("user.img") + " KEK " + kGlobalGuidText + " --auth " +
          Vector("KEK_update.auth"));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("Accepted (EFI_SUCCESS)."));
}

// What comes after the authentication step decides too: a PK write in audit
// mode is stored but refused by the deployment state, and the explanation
// says so with the write's own status. An image whose driver never located
// the crypto service says why every signed write is EFI_UNSUPPORTED.
TEST_F(ExplainTest, LaterStepsAndAMissingCryptoServiceAreNamed) {
  store_builder::StoreImage audit = store_builder::StoreImage::FlashArea(0x10000);
  audit.AddVariable(u"SecureBootSetup", nvramctl_test::kSecureBootSetupGuid, {1, 0, 1, 1, 4, 4, 4}, {.attributes = 0x07});
  audit.AddVariable(u"DeploymentModeNv", nvramctl_test::kDeploymentModeNvGuid, {2}, {.attributes = 0x07});
  Bytes part = audit.bytes();
  part.resize(0x20000, 0xFF);
  Write("audit.img", part);
  Bytes bare = store_builder::StoreImage::FlashArea(0x10000).bytes();
  bare.resize(0x20000, 0xFF);
  Write("bare.img", bare);
  struct Case {
    const char* image;
    const char* status;
    const char* reason;
  } cases[] = {
      {"audit.img", "EFI_INVALID_PARAMETER", "the deployment state does not change from audit mode"},
      {"bare.img", "EFI_UNSUPPORTED", "has not located its crypto service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    Result e = Run("explain --json --image " + Quoted(c.image) + " PK " + kGlobalGuidText + " --auth " +
                   Vector("PK_create.auth"));
    EXPECT_EQ(e.code, 1) << e.err;
    Json doc = Json::parse(e.out);
    EXPECT_EQ(doc["status"], c.status);
    EXPECT_THAT(doc["reasons"].dump(), HasSubstr(c.reason)) << doc.dump(1);
    // The paragraph leads with that reason and does not repeat it.
    Result t = Run("explain --image " + Quoted(c.image) + " PK " + kGlobalGuidText + " --auth " +
                   Vector("PK_create.auth"));
    EXPECT_THAT(t.out, ::testing::StartsWith(std::string("Refused with ") + c.status + ": "));
    size_t at = t.out.find(c.reason);
    EXPECT_NE(at, std::string::npos) << t.out;
    EXPECT_EQ(t.out.find(c.reason, at + 1), std::string::npos) << t.out;
    Result s = Run("set --json --image " + Quoted(c.image) + " PK " + kGlobalGuidText + " --attrs NV,BS,RT,AT --auth " +
                   Vector("PK_create.auth"));
    EXPECT_EQ(Json::parse(s.out)["status"], c.status);
  }
}

TEST_F(ExplainTest, UsageErrorsExitTwo) {
  const std::string image = " --image " + Quoted("user.img");
  struct Case {
    std::string args, message;
  } cases[] = {
      {"explain" + image + " KEK " + kGlobalGuidText, "--auth is required"},
      {"explain" + image + " KEK not-a-guid --auth " + Vector("KEK_update.auth"), "GUID"},
      {"explain" + image + " KEK " + kGlobalGuidText + " --auth " + Quoted("none.auth"), "cannot open auth file"},
      {"explain" + image + " KEK " + kGlobalGuidText + " --auth " + Vector("KEK_update.auth") + " --attrs NV,XX",
       "bad attribute 'XX'"},
      {"explain" + image + " '' " + kGlobalGuidText + " --auth " + Vector("KEK_update.auth"), "NAME is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

}  // namespace
