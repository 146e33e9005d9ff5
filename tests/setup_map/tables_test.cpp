// The five tables as another SMM driver receives them through the protocol:
// their shape, the rows whose names and places are known, and the rules
// every row keeps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "tests/setup_map/driver_fixture.h"

namespace setup_map_test {
namespace {

// One booted driver serves the whole suite: SetUpTestSuite boots it and locates the protocol once,
// and the tests then read the tables through protocol_. They share both pointers, so a test must
// leave the driver as it found it.
class SetupFieldTablesTest : public ::testing::Test {
 protected:
  // Fatal assertions made here would not keep the tests from running, so the boot result is left
  // for SetUp to check.
  static void SetUpTestSuite() {
    driver_ = new BootedSetupMap();
    protocol_ = driver_->Locate();
  }
  static void TearDownTestSuite() {
    delete driver_;
    driver_ = nullptr;
  }
  // Runs before each test, so a failed boot or a missing protocol stops the test here, before its
  // body reads rows through a null protocol_.
  void SetUp() override {
    ASSERT_EQ(driver_->status(), uefi::EFI_SUCCESS);
    ASSERT_NE(protocol_, nullptr);
  }

  // Scans the rows of one table in order and returns the first whose name matches in full, or
  // null. The pointer outlives the loop, so Rows has to give a view of the driver's own table;
  // with a copy it would dangle.
  static const SetupFieldEntry* Find(uint8_t type, const std::string& name) {
    for (const SetupFieldEntry& row : Rows(protocol_, type))
      if (name == row.Name) return &row;
    return nullptr;
  }

  static BootedSetupMap* driver_;
  static const SetupFieldMapProtocol* protocol_;
};
BootedSetupMap* SetupFieldTablesTest::driver_ = nullptr;
const SetupFieldMapProtocol* SetupFieldTablesTest::protocol_ = nullptr;

// What one table must look like. structure_size is the number of bytes its rows cover together,
// which is also where the last row ends.
struct Shape {
  uint8_t type;
  uint16_t rows;
  uint64_t structure_size;
  const char* first;
};
// Row count and size check each other. Type 2 has 53 rows over 55 bytes; with sizes of 1, 2, 4 or
// 8 the two extra bytes can come only from two 2-byte rows.
constexpr Shape kShapes[] = {
    {0, 2435, 3354, "Numlock"},         {1, 734, 962, "CpuSetupRevision"},
    {2, 53, 55, "MeSetupRevision"},     {3, 1279, 1434, "SaSetupRevision"},
    {4, 1746, 2061, "PchSetupRevision"},
};

// Every table: its row count, first row, structure size, and the layout
// rules (packed in field order, sizes 1/2/4/8, names unique, well-formed and
// NUL-padded to the end of the 48 bytes).
TEST_F(SetupFieldTablesTest, EachTableHasItsShapeAndKeepsTheRowRules) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE("type " + std::to_string(shape.type));
    auto rows = Rows(protocol_, shape.type);
    // Fatal, because rows[0] and rows.back() below need a table that is not empty.
    ASSERT_EQ(rows.size(), shape.rows);
    EXPECT_STREQ(rows[0].Name, shape.first);
    // The offset at which the coming row has to start; it begins at 0, so the first row must too.
    uint64_t next = 0;
    uint64_t total = 0;
    std::set<std::string> names;
    for (const SetupFieldEntry& row : rows) {
      // The bounded length keeps the scan inside the 48 bytes even when a name fills them with no
      // terminator. Such a name gives length 48 and fails the next check, whose message prints the
      // offset because the name could not be printed as a string.
      size_t length = strnlen(row.Name, sizeof row.Name);
      ASSERT_LT(length, sizeof row.Name) << "name not terminated at offset " << row.Offset;
      ASSERT_GT(length, 0u);
      for (size_t i = length; i < sizeof row.Name; ++i)
        ASSERT_EQ(row.Name[i], 0) << row.Name << ": padding not NUL";
      for (size_t i = 0; i < length; ++i) {
        char c = row.Name[i];
        // isalnum is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        ASSERT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '[' || c == ']')
            << row.Name;
      }
      EXPECT_TRUE(names.insert(row.Name).second) << "duplicate " << row.Name;
      // Equality forbids gaps as well as overlaps. FbDelayTime in type 0 sits at 12 with size 2,
      // so the row after it must start at 14.
      ASSERT_EQ(row.Offset, next) << row.Name;
      ASSERT_TRUE(row.Size == 1 || row.Size == 2 || row.Size == 4 || row.Size == 8) << row.Name;
      next = row.Offset + row.Size;
      total += row.Size;
    }
    EXPECT_EQ(rows.back().Offset + rows.back().Size, shape.structure_size);
    EXPECT_EQ(total, shape.structure_size);
  }
}

// One expected row, looked up by type and name. Several entries are the last row of their table
// and so tie in with kShapes: PCIEWifiUSBBTPresent at 3353 with size 1 ends at 3354, the structure
// size of type 0.
struct KnownRow {
  uint8_t type;
  const char* name;
  uint64_t offset;
  uint64_t size;
};

// The rows whose names and places are known on the target platform.
constexpr KnownRow kKnownRows[] = {
    {0, "Numlock", 0, 1},
    {0, "FastBoot", 2, 1},
    {0, "FbDelayTime", 12, 2},
    {0, "AcpiDebugAddress", 87, 4},
    {0, "SdevXhciFirmwareHashDevice1[0]", 2226, 8},
    {0, "DiscreteTbtPlatformConfigurationSupport", 2812, 1},
    {0, "SriovSupport", 3198, 1},
    {0, "ExpansionCardText", 3248, 1},
    {0, "M2_2Switch", 3259, 1},
    {0, "M2_3Switch", 3260, 1},
    {0, "M2_4Switch", 3261, 1},
    {0, "M2_5Switch", 3262, 1},
    {0, "MutipleSwitch1", 3263, 1},
    {0, "PCIEWifiUSBBTPresent", 3353, 1},
    {1, "CpuSetupRevision", 0, 1},
    {1, "CpuRatio", 2, 1},
    {1, "PowerLimit1", 24, 4},
    {1, "Reserved6[43]", 961, 1},
    {2, "MeSetupRevision", 0, 1},
    {2, "WatchDogTimerOs", 33, 2},
    {2, "CseDataResilience", 54, 1},
    {3, "SaSetupRevision", 0, 1},
    {3, "MemoryVoltage", 4, 2},
    {3, "VmdEnable", 250, 1},
    {3, "VmdPort[0]", 251, 1},
    {3, "VmdPcieStorageMapping", 1001, 1},
    {3, "IbeccErrInjAddress", 1064, 8},
    {3, "Reserved[255]", 1433, 1},
    {4, "PchSetupRevision", 0, 1},
    {4, "RootPortDid", 3, 2},
    {4, "ThcActiveLtr[0]", 1942, 4},
    {4, "PchHdAudioFeatureV3[11]", 2060, 1},
};

TEST_F(SetupFieldTablesTest, KnownRowsSitAtTheirOffsetsWithTheirSizes) {
  for (const KnownRow& k : kKnownRows) {
    const SetupFieldEntry* row = Find(k.type, k.name);
    // Fatal, since the row is dereferenced next. The type is cast to int because a uint8_t would
    // be streamed as a character.
    ASSERT_NE(row, nullptr) << "type " << int(k.type) << " has no " << k.name;
    EXPECT_EQ(row->Offset, k.offset) << k.name;
    EXPECT_EQ(row->Size, k.size) << k.name;
  }
  EXPECT_STREQ(Rows(protocol_, 2).back().Name, "CseDataResilience");
  EXPECT_STREQ(Rows(protocol_, 0).back().Name, "PCIEWifiUSBBTPresent");
}

// The three arrays lie back to back: 251 + 31 = 282 and 282 + 31 = 313, so the last element,
// VmdPortFunc[30], is at 343.
TEST_F(SetupFieldTablesTest, VmdArraysHaveThirtyOneOneByteElements) {
  const struct {
    const char* name;
    uint64_t first;
  } arrays[] = {{"VmdPort", 251}, {"VmdPortDev", 282}, {"VmdPortFunc", 313}};
  for (const auto& a : arrays) {
    for (int i = 0; i < 31; ++i) {
      std::string name = std::string(a.name) + "[" + std::to_string(i) + "]";
      const SetupFieldEntry* row = Find(3, name);
      ASSERT_NE(row, nullptr) << name;
      EXPECT_EQ(row->Offset, a.first + i) << name;
      EXPECT_EQ(row->Size, 1u) << name;
    }
    // Index 31 would be a 32nd element; its absence fixes the upper bound.
    EXPECT_EQ(Find(3, std::string(a.name) + "[31]"), nullptr) << a.name;
    EXPECT_EQ(Find(3, a.name), nullptr) << "no row for the array as a whole";
  }
}

// The value overrides address "Setup" and "SaSetup" by (offset, size): each
// such field must be whole rows of the table, starting and ending on row
// boundaries, including the one whose name is not known.
TEST_F(SetupFieldTablesTest, OverrideBindingsCoverWholeRows) {
  const struct {
    uint8_t type;
    uint64_t offset, size;
  } bindings[] = {{3, 250, 1},   {3, 1001, 1},  {3, 251, 31},  {3, 282, 31},  {3, 313, 31},
                  {0, 3248, 1},  {0, 3198, 1},  {0, 3259, 1},  {0, 3260, 1},  {0, 3261, 1},
                  {0, 3262, 1},  {0, 3263, 1},  {0, 3265, 1},  {0, 2812, 1}};
  for (const auto& b : bindings) {
    // The two edges may come from different rows. For offset 251 and size 31, the row at 251 gives
    // the start and the one-byte row at 281 gives the end, 282. As the rows are packed, both edges
    // on row boundaries mean that whole rows lie between them.
    bool starts = false, ends = false;
    for (const SetupFieldEntry& row : Rows(protocol_, b.type)) {
      starts |= row.Offset == b.offset;
      ends |= row.Offset + row.Size == b.offset + b.size;
    }
    EXPECT_TRUE(starts && ends) << "type " << int(b.type) << " offset " << b.offset;
  }
}

// Rows are constant data of the image: they must lie in a read-only mapping.
TEST_F(SetupFieldTablesTest, TablesAreReadOnlyData) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  for (uint8_t type = 0; type < 5; ++type) {
    auto rows = Rows(protocol_, type);
    uintptr_t first = reinterpret_cast<uintptr_t>(rows.data());
    // Address of the last byte, not one past it, so a table that ends exactly at the end of its
    // mapping still counts as inside.
    uintptr_t last = reinterpret_cast<uintptr_t>(rows.data() + rows.size()) - 1;
    bool found = false;
    // The previous pass read to end of file and left the stream in a failed state; without the
    // clear, the seek would fail and later types would see no lines.
    maps.clear();
    maps.seekg(0);
    while (std::getline(maps, line)) {
      uintptr_t lo, hi;
      char perms[5] = {};
      if (sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
      // Both ends must fall in the same mapping, whose upper bound is exclusive.
      if (first >= lo && last < hi) {
        found = true;
        EXPECT_EQ(perms[1], '-') << "type " << int(type) << " rows writable: " << line;
      }
    }
    // Without this a table that matched no mapping would pass with its permissions unchecked.
    EXPECT_TRUE(found) << "type " << int(type);
  }
}

}  // namespace
}  // namespace setup_map_test
