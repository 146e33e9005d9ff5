// nvramctl --driver: the same commands on the shipping nvram_smm.efi, loaded
// from its file for every boot, answer as the driver linked into the tool;
// a file that is no loadable image, and a command that would not use it,
// are refused before anything runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/nvramctl/tool_run.h"

namespace {

namespace fs = std::filesystem;
using nvramctl_test::Bytes;
using nvramctl_test::NvramctlTest;
using nvramctl_test::Result;
using nvramctl_test::Slurp;
using ::testing::HasSubstr;

constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* kVendor = "11111111-2222-3333-4444-555555555555";
const std::string kDriver = std::string("--driver '") + NVRAM_SMM_IMAGE + "' ";

class DriverTest : public NvramctlTest {
 protected:
  // Two copies of the default image, one for each run of a writing command.
  void CopyDefault() {
    ASSERT_EQ(Run("list").code, 0);
    fs::copy_file(dir / "cache" / "nvramctl" / "default.img", dir / "linked.img");
    fs::copy_file(dir / "cache" / "nvramctl" / "default.img", dir / "loaded.img");
  }
  std::string Image(const char* which) { return "'" + (dir / which).string() + ".img'"; }
};

TEST_F(DriverTest, CommandsAnswerAsTheLinkedInDriver) {
  CopyDefault();
  const std::string script =
      "get Timeout " + std::string(kGlobal) + "\nnext --first\nset Probe " + kVendor +
      " NV,BS,RT --data 0102\nphase exit-boot-services\nquery NV,BS,RT\nreboot\ndump\n";
  const std::string json = "{\"version\": 2, \"variables\": [{\"guid\": \"" + std::string(kVendor) +
                           "\", \"name\": \"Imported\", \"attr\": 7, \"data\": \"0102\"}]}";
  const std::string import = Write("import.json", Bytes(json.begin(), json.end()));
  // %I is the image each run works on: the file a write changes is compared too.
  const std::string cases[] = {
      "list --json",
      "list --via smm",
      std::string("get --json Timeout ") + kGlobal,
      std::string("get --raw --via smm HwErrRecSupport ") + kGlobal,
      "query --json --attrs NV,BS,RT",
      std::string("fits --json --image %I Big ") + kVendor + " --size 4000",
      std::string("set --json --image %I Probe ") + kVendor + " --attrs NV,BS,RT --data 0a0b",
      std::string("delete --image %I Lang ") + kGlobal,
      "shell --json --image %I",
      "import --json --image %I " + import,
      "setup set --json --image %I FastBoot 0",
      // The mode report after each step comes from the driver that runs.
      std::string("enroll --json --image %I --db " VECTORS_DIR "/db_create.auth --kek " VECTORS_DIR
                  "/KEK_create.auth --pk " VECTORS_DIR "/PK_create.auth"),
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    auto with = [&](const char* which) {
      std::string args = c;
      if (size_t at = args.find("%I"); at != std::string::npos) args.replace(at, 2, Image(which));
      return args;
    };
    const std::string input = c.rfind("shell", 0) == 0 ? script : "";
    Result linked = Run(with("linked"), "", input);
    Result loaded = Run(kDriver + with("loaded"), "", input);
    ASSERT_EQ(linked.code, 0) << linked.err;
    EXPECT_EQ(loaded.code, linked.code) << loaded.err;
    EXPECT_EQ(loaded.out, linked.out);
    EXPECT_EQ(loaded.err, linked.err);
    EXPECT_EQ(Slurp(dir / "loaded.img"), Slurp(dir / "linked.img"));
  }
}

TEST_F(DriverTest, NoLoadableImageIsRefusedBeforeTheCommandRuns) {
  const std::string image = Slurp(NVRAM_SMM_IMAGE);
  ASSERT_GT(image.size(), 4096u);
  const struct {
    const char* what;
    std::string file;
    const char* says;
  } cases[] = {
      {"text", Write("text.efi", Bytes{'h', 'e', 'l', 'l', 'o', '\n'}), "no DOS header"},
      {"headers only", Write("short.efi", Bytes(image.begin(), image.begin() + 512)), "not a loadable PE32+ image"},
      {"missing", "'" + (dir / "none.efi").string() + "'", "cannot open driver image"},
      // A sound image of another driver: the run is on the image given.
      {"another driver", std::string("'") + SETUP_MAP_SMM_IMAGE + "'", "serves no variables: it is not nvram_smm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // set would write the cached default image: a file that does not load
    // stops the run before the image is even read.
    Result r = Run("--driver " + c.file + " set Probe " + kVendor + " --attrs NV,BS,RT --data 01");
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    if (std::string(c.what) != "another driver") {
      EXPECT_FALSE(fs::exists(dir / "cache" / "nvramctl" / "default.img"));
    }
  }
}

TEST_F(DriverTest, CommandsThatDoNotRunTheLoadedDriverRefuseIt) {
  ASSERT_EQ(Run("list").code, 0);
  const std::string img = "'" + (dir / "cache" / "nvramctl" / "default.img").string() + "'";
  const struct {
    const char* args;
    const char* named;
  } cases[] = {
      {"dump", "'dump'"},
      {"health", "'health'"},
      {"export --json", "'export'"},
      {"diff IMG IMG", "'diff'"},
      {"setup get FastBoot", "'setup get'"},
      {"setup-map", "'setup-map'"},
      {"cert IMG", "'cert'"},
      {"explain db d719b2cb-3d3a-4596-a3bc-dad00e67656f --auth IMG", "'explain'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    std::string args = c.args;
    for (size_t at; (at = args.find("IMG")) != std::string::npos;) args.replace(at, 3, img);
    Result r = Run(kDriver + args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("--driver does not apply to " + std::string(c.named)));
  }
}

}  // namespace
