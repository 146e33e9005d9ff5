// nvramctl setup-map and nvramctl setup get, run as a user runs them: the
// tool boots setup_map_smm for its tables and reads setup variables from
// store images written here with the store builder.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "tests/setup_map/driver_fixture.h"
#include "tests/support/store_builder.h"

namespace setup_map_test {
namespace {

namespace fs = std::filesystem;
using store_builder::Bytes;
using store_builder::StoreImage;

// Checks the tool from outside: commands run in a child process, while the expected rows come from
// the driver booted inside the test program. Store images are built in memory, written to a
// per-test directory and passed by path, and the tool's JSON, text, error messages and exit codes
// are compared with what was put in. This GUID and the next belong to the variables that the tool
// finds without --var and --guid for types 0 and 3. The refusal cases repeat this one as text, so
// the two spellings must agree.
constexpr uefi::Guid kSetupGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
constexpr uefi::Guid kSaSetupGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
// Any vendor GUID: the tool takes whatever --guid names.
constexpr uefi::Guid kMeGuid = {0x0BADF00D, 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};

// The two streams are kept apart so that a refusal can be required to leave stdout empty while its
// message is on stderr.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};

class NvramctlSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nvramctl_setup_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Arguments reach the shell unquoted. A name such as VmdPortDev[30] is therefore a file name
  // pattern, which sh hands on unchanged when no file matches it.
  RunResult Run(const std::string& args) {
    // stderr goes to a file, so only one pipe has to be drained and the tool cannot block on a
    // second, full one. Each run overwrites the file.
    fs::path err = dir_ / "stderr.txt";
    // HOME points into the scratch directory: nothing may land in the
    // user's cache, whatever a command does.
    std::string cmd = "HOME=" + dir_.string() + " XDG_CACHE_HOME= " + NVRAMCTL_PATH + " " + args +
                      " 2>" + err.string();
    FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose waits for the command to end, so the error file is complete when it is read below.
    int status = pclose(pipe);
    std::ifstream in(err);
    std::stringstream e;
    e << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, e.str()};
  }

  // The default name is the same for every image, so a test that needs two at once has to name
  // them; a second write replaces the first.
  std::string WriteImage(const StoreImage& image, const std::string& name = "store.img") {
    return WriteBytes(image.bytes(), name);
  }
  std::string WriteBytes(const Bytes& bytes, const std::string& name) {
    fs::path p = dir_ / name;
    // Binary mode keeps the bytes as they are, and the temporary stream is closed at the end of
    // the statement, before the tool opens the file.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }

  fs::path dir_;
};

// The tables as the driver itself hands them out, for comparison.
class DriverTables {
 public:
  // Locate needs the booted driver, which holds because driver_ is declared before protocol_ and
  // members are initialised in that order. Keep one instance alive at a time: booting another
  // resets the driver, and in the program that loads the .efi image it unmaps the image that the
  // first still points into.
  DriverTables() : protocol_(driver_.Locate()) {}
  std::span<const SetupFieldEntry> rows(uint8_t type) { return Rows(protocol_, type); }

 private:
  BootedSetupMap driver_;
  const SetupFieldMapProtocol* protocol_;
};

// A missing name is recorded as a failure that does not stop the test, and the first row is
// returned just to have a valid reference. The table must therefore not be empty.
const SetupFieldEntry& RowNamed(std::span<const SetupFieldEntry> rows, const std::string& name) {
  for (const SetupFieldEntry& r : rows)
    if (name == r.Name) return r;
  ADD_FAILURE() << "no row " << name;
  return rows[0];
}

// Writes the low byte first: 0xBEEF with size 2 at offset 12 puts EF at 12 and BE at 13. The size
// may be at most 8, the width of the value, and the range has to lie inside the data, as nothing
// here checks it.
void PutLe(Bytes& data, uint64_t offset, uint64_t size, uint64_t value) {
  for (uint64_t i = 0; i < size; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST_F(NvramctlSetupTest, SetupMapJson_AllFiveTablesRowForRowAsTheDriverHandsThemOut) {
  RunResult r = Run("setup-map --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["tables"].size(), 5u);
  DriverTables driver;
  for (uint8_t type = 0; type < 5; ++type) {
    SCOPED_TRACE("type " + std::to_string(type));
    // The table is fetched by position and its type checked afterwards, so the tables must also be
    // listed in type order.
    const nlohmann::json& table = doc["tables"][type];
    EXPECT_EQ(table["type"], type);
    auto expected = driver.rows(type);
    // Stops on unequal lengths, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(table["rows"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const nlohmann::json& row = table["rows"][i];
      ASSERT_EQ(row["name"], expected[i].Name) << i;
      ASSERT_EQ(row["offset"], expected[i].Offset) << i;
      ASSERT_EQ(row["size"], expected[i].Size) << i;
    }
  }
}

TEST_F(NvramctlSetupTest, SetupMapOneType_TextAndJsonHoldOnlyThatTable) {
  RunResult text = Run("setup-map --type 2");
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // rfind with position 0 can only match at the very start, so this is a prefix test. The last row
  // sits at 54 with size 1, which gives the 55 bytes.
  EXPECT_EQ(text.out.rfind("type 2: 53 rows, 55 bytes\n", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("      54    1  CseDataResilience\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("type 0"), std::string::npos);

  RunResult json = Run("setup-map --type 3 --json");
  ASSERT_EQ(json.exit_code, 0) << json.err;
  nlohmann::json doc = nlohmann::json::parse(json.out);
  // With one type asked for, its table is at index 0 of the array, not at index 3.
  ASSERT_EQ(doc["tables"].size(), 1u);
  EXPECT_EQ(doc["tables"][0]["type"], 3);
  EXPECT_EQ(doc["tables"][0]["rows"].size(), 1279u);
  const nlohmann::json& rows = doc["tables"][0]["rows"];
  // Finds VmdEnable by name and then needs a row after it: 250 + 1 = 251 is where the first
  // VmdPort element must begin.
  size_t vmd = 0;
  while (vmd < rows.size() && rows[vmd]["name"] != "VmdEnable") ++vmd;
  ASSERT_LT(vmd + 1, rows.size());
  // Comparing whole objects also fails on an extra or missing key.
  EXPECT_EQ(rows[vmd], (nlohmann::json{{"name", "VmdEnable"}, {"offset", 250}, {"size", 1}}));
  EXPECT_EQ(rows[vmd + 1], (nlohmann::json{{"name", "VmdPort[0]"}, {"offset", 251}, {"size", 1}}))
      << "rows are listed in field order";
}

TEST_F(NvramctlSetupTest, SetupMapUnknownType_IsAnErrorNamingTheType) {
  RunResult r = Run("setup-map --type 5");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no table of type 5"), std::string::npos) << r.err;
}

// A store with a full "Setup" and "SaSetup" whose known fields hold
// distinct values, and one more structure under a name of its own.
class SetupGetTest : public NvramctlSetupTest {
 protected:
  void SetUp() override {
    // The base has to run first, since it creates the directory that WriteImage uses below.
    NvramctlSetupTest::SetUp();
    DriverTables driver;
    Bytes setup(3354, 0);
    // Positions come from the driver's rows, while the reading test spells out its expected
    // offsets as numbers, so the tool's answer is checked against a second source.
    PutLe(setup, RowNamed(driver.rows(0), "FbDelayTime").Offset, 2, 0xBEEF);
    PutLe(setup, RowNamed(driver.rows(0), "PCIEWifiUSBBTPresent").Offset, 1, 0x7F);
    Bytes sa(1434, 0);
    // All eight bytes differ, so a wrong byte order or a read of the wrong width changes the
    // result.
    PutLe(sa, RowNamed(driver.rows(3), "IbeccErrInjAddress").Offset, 8, 0x8877665544332211ull);
    PutLe(sa, RowNamed(driver.rows(3), "VmdPortDev[30]").Offset, 1, 0x1E);
    Bytes me(55, 0);
    PutLe(me, RowNamed(driver.rows(2), "WatchDogTimerOs").Offset, 2, 0x0102);

    StoreImage image(0x4000);
    image.AddVariable(u"Setup", kSetupGuid, setup);
    image.AddVariable(u"SaSetup", kSaSetupGuid, sa);
    image.AddVariable(u"MeSetup", kMeGuid, me);
    // One byte less than the 55 that type 2 needs, for the refusal at that boundary.
    image.AddVariable(u"Short", kSetupGuid, Bytes(54, 0));
    image_ = WriteImage(image);
  }
  std::string image_;
};

TEST_F(SetupGetTest, ReadsFieldsOfEachStructureAsLittleEndianIntegers) {
  struct Case {
    std::string args;
    std::string field;
    uint64_t offset, size, value;
  };
  // Without --type the tool uses type 0, as the first and last cases show. Type 2 is read here
  // with its variable named through --var and --guid. Numlock covers offset 0 and a value of zero,
  // which must still be printed.
  const Case cases[] = {
      {"FbDelayTime", "FbDelayTime", 12, 2, 0xBEEF},
      {"PCIEWifiUSBBTPresent --type 0", "PCIEWifiUSBBTPresent", 3353, 1, 0x7F},
      {"IbeccErrInjAddress --type 3", "IbeccErrInjAddress", 1064, 8, 0x8877665544332211ull},
      {"VmdPortDev[30] --type 3", "VmdPortDev[30]", 312, 1, 0x1E},
      {"WatchDogTimerOs --type 2 --var MeSetup --guid 0badf00d-1234-4567-89ab-cdef01234567",
       "WatchDogTimerOs", 33, 2, 0x0102},
      {"Numlock", "Numlock", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult json = Run("setup get --image " + image_ + " " + c.args + " --json");
    ASSERT_EQ(json.exit_code, 0) << json.err;
    nlohmann::json doc = nlohmann::json::parse(json.out);
    // The hex string is exact where a JSON number past 2^53 is not.
    char hex[32];
    // The width is two digits per byte, so leading zeros are kept: 0x1E of size 1 gives 0x1e, and
    // zero of size 1 gives 0x00.
    std::snprintf(hex, sizeof hex, "0x%0*llx", static_cast<int>(c.size * 2),
                  static_cast<unsigned long long>(c.value));
    EXPECT_EQ(doc, (nlohmann::json{{"field", c.field}, {"offset", c.offset}, {"size", c.size},
                                   {"value", c.value}, {"value_hex", hex}}));

    // The same query without --json: FbDelayTime has to show "value 48879 (0xbeef)".
    RunResult text = Run("setup get --image " + image_ + " " + c.args);
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("value " + std::to_string(c.value) + " (" + hex + ")"), std::string::npos)
        << text.out;
  }
}

// The embedded default image holds whole setup structures, so every field
// can be tried on it without an image of one's own.
TEST_F(NvramctlSetupTest, SetupGet_EveryFieldOfTheEmbeddedImage) {
  DriverTables driver;
  // These two types can be read without naming a variable. From each table the first and the last
  // row are tried; the last lies at the end, so a structure cut short would show there.
  for (unsigned type : {0u, 3u}) {
    const auto& rows = driver.rows(type);
    for (const auto* row : {&rows.front(), &rows.back()}) {
      SCOPED_TRACE(row->Name);
      RunResult r = Run("setup get --type " + std::to_string(type) + " " + row->Name);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
  RunResult r = Run("setup get FastBoot --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["value"], 1) << "the newest instance of Setup";
}

TEST_F(SetupGetTest, RefusalsNameWhatIsMissingAndPrintNothing) {
  struct Case {
    std::string args;
    int exit_code;
    std::string message;
  };
  // The exit codes split the refusals: 1 when a field or variable of that name does not exist, 2
  // when the arguments do not fit together, the type is unknown or the variable is too short.
  const Case cases[] = {
      {"NoSuchField", 1, "no field 'NoSuchField' in the setup field table of type 0"},
      {"VmdPort[31] --type 3", 1, "no field 'VmdPort[31]'"},
      {"VmdPort --type 3", 1, "no field 'VmdPort'"},  // no row for an array as a whole
      // The table of type 2 describes 55 bytes; "Short" holds 54, so even
      // its first field is refused rather than read from a wrong structure.
      {"MeSetupRevision --type 2 --var Short --guid ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", 2,
       "holds 54 bytes, fewer than the 55 bytes of the type 2 structure"},
      {"MeSetupRevision --type 2 --var Absent --guid ec87d643-eba4-4bb5-a1e5-3f3e36b20da9", 1,
       "variable Absent ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 not found (EFI_NOT_FOUND)"},
      {"CpuRatio --type 1", 2, "type 1 has no fixed variable: name it with --var NAME --guid GUID"},
      {"CpuRatio --type 1 --var CpuSetup", 2, "--var and --guid go together"},
      {"FastBoot --type 7", 2, "no table of type 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    RunResult r = Run("setup get --image " + image_ + " " + c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A script that captures stdout must not receive a partial answer along with the error.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(NvramctlSetupTest, SetupGet_SetupShorterThanItsStructureIsRefused) {
  // A "Setup" written by an older layout: the field asked for lies inside
  // the data, but the data is not the structure the table describes.
  StoreImage image(0x2000);
  // 3353 is one byte short of the 3354 needed. The filler is not zero, so a tool that read the
  // field anyway would print a plausible value.
  image.AddVariable(u"Setup", kSetupGuid, Bytes(3353, 0x11));
  std::string path = WriteImage(image);
  RunResult r = Run("setup get --image " + path + " FastBoot");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("holds 3353 bytes, fewer than the 3354 bytes of the type 0 structure"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(NvramctlSetupTest, SetupGet_ReadsFromAFlashAreaImageAndItsNewestValue) {
  DriverTables driver;
  uint64_t fast_boot = RowNamed(driver.rows(0), "FastBoot").Offset;
  Bytes setup(3354, 0);
  StoreImage area = StoreImage::FlashArea(0x4000);
  // The first instance holds FastBoot as 0. Its returned position is passed to AddUpdate, which
  // adds the instance with 1, so a result of 0 would mean that the superseded one was read.
  size_t head = area.AddVariable(u"Setup", kSetupGuid, setup);
  setup[fast_boot] = 1;
  area.AddUpdate(head, setup);
  std::string path = WriteImage(area, "area.img");
  RunResult r = Run("setup get --image " + path + " FastBoot --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["value"], 1);
}

// Two flash areas: the one a rewrite gave up holds an older "Setup", the
// active one the current. --area-size names the geometry as it does for
// list, get and dump.
TEST_F(NvramctlSetupTest, SetupGet_AreaSizeOptionNamesTheFlashGeometry) {
  DriverTables driver;
  uint64_t fast_boot = RowNamed(driver.rows(0), "FastBoot").Offset;
  Bytes setup(3354, 0);
  StoreImage given_up = StoreImage::FlashArea(0x2000, {.state = 0x1F});
  // The two areas hold different values, 1 here and 2 in the active one, so the printed number
  // tells which area was read.
  setup[fast_boot] = 1;
  given_up.AddVariable(u"Setup", kSetupGuid, setup);
  StoreImage active = StoreImage::FlashArea(0x2000, {.state = 0x0F});
  setup[fast_boot] = 2;
  active.AddVariable(u"Setup", kSetupGuid, setup);
  // The area given up comes first in the file, so taking whichever area is found first would yield
  // 1.
  Bytes both = given_up.bytes();
  both.insert(both.end(), active.bytes().begin(), active.bytes().end());
  std::string path = WriteBytes(both, "two_areas.img");

  RunResult r = Run("setup get --image " + path + " FastBoot --area-size 0x2000 --json");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["value"], 2) << "the active area is read";

  // The same file measured with areas half as large: 0x4000 bytes would be four areas of 0x1000,
  // and the tool accepts one or two. The message gives the size in decimal.
  r = Run("setup get --image " + path + " FastBoot --area-size 0x1000");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("neither one nor two areas of 4096 bytes"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // A value that is not a number has to be refused with the option's name, not taken as zero or
  // ignored.
  r = Run("setup get --image " + path + " FastBoot --area-size banana");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--area-size"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace setup_map_test
