// The settings overlay: reads lay the provider's values over setup fields,
// successful writes hand them on; a provider absent, failing or answering
// the wrong size; the binding table against the setup field map.
#include <string>

#include "setup_map/setup_field_map.h"
#include "tests/secure_boot/secure_boot_board.h"

namespace sb_test {
namespace {

using platform::SettingsProvider;

constexpr size_t kSetupSize = 3354;    // the setup field map's structure sizes
constexpr size_t kSaSetupSize = 1434;

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }

class SettingOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    b_.Factory();
    ASSERT_EQ(b_.Set(u"Setup", nvram::kSetupVariableGuid, kNvBsRt, Filled(kSetupSize, 0x11)), EFI_SUCCESS);
    ASSERT_EQ(b_.Set(u"SaSetup", nvram::kSaSetupGuid, kNvBsRt, Filled(kSaSetupSize, 0x22)), EFI_SUCCESS);
    b_.settings().ClearCalls();
  }
  SettingsProvider& provider() { return b_.settings(); }
  std::optional<Bytes> ReadSetup(uint32_t* attributes = nullptr) {
    return b_.Get(u"Setup", nvram::kSetupVariableGuid, attributes);
  }

  SecureBootBoard b_;
};

TEST_F(SettingOverrides, ReadLaysProviderValuesOverTheStoredSetup) {
  provider().Set(0x8000000100007006, {0xA8});  // row 8: byte 3248
  provider().Set(0x8000000000007011, {0xB1});  // row 10: byte 3259
  uint32_t attributes = 0;
  Bytes expected = Filled(kSetupSize, 0x11);
  expected[3248] = 0xA8;
  expected[3259] = 0xB1;
  EXPECT_EQ(ReadSetup(&attributes), expected);
  EXPECT_EQ(attributes, kNvBsRt);
  // Each "Setup" binding was asked once, in table order, with its record.
  std::vector<uint64_t> asked;
  for (const auto& c : provider().calls()) {
    EXPECT_FALSE(c.set);
    asked.push_back(c.binding.SettingId);
    EXPECT_TRUE(uefi::GuidEqual(c.binding.VendorGuid, nvram::kSetupVariableGuid));
    EXPECT_EQ(std::u16string(c.binding.VariableName), u"Setup");
  }
  EXPECT_EQ(asked, (std::vector<uint64_t>{0x8000000100007006, 0x8000000100007007, 0x8000000000007011,
                                         0x8000000000007012, 0x8000000000007013, 0x8000000000007014,
                                         0x8000000000007019, 0x8000000000007017, 0x8000000000007018}));
}

TEST_F(SettingOverrides, ProviderStatesOnReadAndWrite) {
  struct Row {
    const char* what;
    bool installed;
    SettingsProvider::Fault fault;
    bool applied;     // the read shows the provider's value
    size_t setCalls;  // SetSetting calls after a "Setup" write
  } rows[] = {
      {"present", true, SettingsProvider::Fault::kNone, true, 9},
      {"absent", false, SettingsProvider::Fault::kNone, false, 0},
      {"failing", true, SettingsProvider::Fault::kFailing, false, 9},
      {"wrong size", true, SettingsProvider::Fault::kWrongSize, false, 9},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    provider().SetFault(SettingsProvider::Fault::kNone);
    if (r.installed) {
      ASSERT_EQ(provider().Install(b_.machine()), EFI_SUCCESS);
    } else {
      ASSERT_EQ(provider().Remove(b_.machine()), EFI_SUCCESS);
    }
    provider().Set(0x8000000000007018, {0x5A});  // row 16: byte 2812
    provider().SetFault(r.fault);
    provider().ClearCalls();
    Bytes stored = Filled(kSetupSize, 0x11);
    Bytes read = stored;
    if (r.applied) read[2812] = 0x5A;
    EXPECT_EQ(ReadSetup(), read);

    provider().ClearCalls();
    Bytes written = Filled(kSetupSize, 0x33);
    EXPECT_EQ(b_.Set(u"Setup", nvram::kSetupVariableGuid, kNvBsRt, written), EFI_SUCCESS);
    size_t sets = 0;
    for (const auto& c : provider().calls()) sets += c.set ? 1 : 0;
    EXPECT_EQ(sets, r.setCalls);
    provider().SetFault(SettingsProvider::Fault::kNone);
    // Put the stored value back for the next row.
    ASSERT_EQ(b_.Set(u"Setup", nvram::kSetupVariableGuid, kNvBsRt, stored), EFI_SUCCESS);
  }
}

TEST_F(SettingOverrides, ValueOfTheWrongSizeOrBeyondTheStoredDataIsIgnored) {
  provider().Set(0x8000000000007003, Filled(30, 0x77));  // row 5: 31 bytes at 251
  provider().Set(0x8000000000007001, {0x99});            // row 3: byte 250
  Bytes expected = Filled(kSaSetupSize, 0x22);
  expected[250] = 0x99;
  EXPECT_EQ(b_.Get(u"SaSetup", nvram::kSaSetupGuid), expected);

  // A "SaSetup" of 281 bytes holds no whole row 5: neither applied on read
  // nor handed on after a write.
  provider().ClearCalls();
  ASSERT_EQ(b_.Set(u"SaSetup", nvram::kSaSetupGuid, kNvBsRt, Filled(281, 0x44)), EFI_SUCCESS);
  std::vector<uint64_t> handedOn;
  for (const auto& c : provider().calls()) handedOn.push_back(c.binding.SettingId);
  EXPECT_EQ(handedOn, (std::vector<uint64_t>{0x8000000000007001}));  // row 3 only; row 4 lies beyond too
  provider().Set(0x8000000000007003, Filled(31, 0x77));
  provider().Set(0x8000000000007001, {0x99});
  Bytes shorter = Filled(281, 0x44);
  shorter[250] = 0x99;
  EXPECT_EQ(b_.Get(u"SaSetup", nvram::kSaSetupGuid), shorter);
}

TEST_F(SettingOverrides, SizeQueryAndSmallBufferAreTheCoresAnswer) {
  provider().Set(0x8000000100007006, {0xA8});
  uint64_t size = 0;
  EXPECT_EQ(b_.board().rt()->GetVariable(u"Setup", &nvram::kSetupVariableGuid, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, kSetupSize);
  Bytes small(100, 0xEE);
  size = small.size();
  EXPECT_EQ(b_.board().rt()->GetVariable(u"Setup", &nvram::kSetupVariableGuid, nullptr, &size, small.data()),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, kSetupSize);
  EXPECT_EQ(small, Bytes(100, 0xEE));
}

TEST_F(SettingOverrides, WriteHandsOnRowsInOrderOnlyAfterSuccessAndAsksBackAfterARefusal) {
  // A failed write (a volatile "Setup" where the stored one is non-volatile)
  // leaves the provider untouched.
  EXPECT_EQ(b_.Set(u"Setup", nvram::kSetupVariableGuid, kBsRt, Filled(kSetupSize, 0x33)), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(provider().calls().empty());

  provider().Refuse(0x8000000000007013);  // row 12: byte 3261
  Bytes written = Filled(kSetupSize, 0x33);
  for (size_t i = 0; i < written.size(); ++i) written[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(b_.Set(u"Setup", nvram::kSetupVariableGuid, kNvBsRt, written), EFI_SUCCESS);
  struct Expected {
    bool set;
    uint64_t id;
    uint64_t offset;
  };
  const std::vector<Expected> expected = {
      {true, 0x8000000100007006, 3248}, {true, 0x8000000100007007, 3198}, {true, 0x8000000000007011, 3259},
      {true, 0x8000000000007012, 3260}, {true, 0x8000000000007013, 3261}, {false, 0x8000000000007013, 0},
      {true, 0x8000000000007014, 3262}, {true, 0x8000000000007019, 3263}, {true, 0x8000000000007017, 3265},
      {true, 0x8000000000007018, 2812},
  };
  const auto& calls = provider().calls();
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].set, expected[i].set);
    EXPECT_EQ(calls[i].binding.SettingId, expected[i].id);
    if (expected[i].set) {
      EXPECT_EQ(calls[i].value, Bytes{written[expected[i].offset]});
    }
  }
  // The stored data keeps the written value even where the provider refused.
  Bytes stored(kSetupSize);
  uint64_t size = stored.size();
  ASSERT_EQ(nvram::GetVariableCore(u"Setup", &nvram::kSetupVariableGuid, nullptr, &size, stored.data()), EFI_SUCCESS);
  EXPECT_EQ(stored, written);
  // while a read shows the value the provider kept (from the set-up's write).
  EXPECT_EQ((*ReadSetup())[3261], 0x11);
}

// Every binding that names a setup field sits exactly where the setup field
// map puts that field (arrays: element by element from [0]).
TEST(SettingBindings, AgreeWithTheSetupFieldMap) {
  struct Named {
    uint32_t row;  // 1-based, as the table is read
    uint8_t type;
    const char* field;
  } named[] = {
      {3, setup_map::SETUP_MAP_SA_SETUP, "VmdEnable"},
      {4, setup_map::SETUP_MAP_SA_SETUP, "VmdPcieStorageMapping"},
      {5, setup_map::SETUP_MAP_SA_SETUP, "VmdPort"},
      {6, setup_map::SETUP_MAP_SA_SETUP, "VmdPortDev"},
      {7, setup_map::SETUP_MAP_SA_SETUP, "VmdPortFunc"},
      {8, setup_map::SETUP_MAP_SETUP, "ExpansionCardText"},
      {9, setup_map::SETUP_MAP_SETUP, "SriovSupport"},
      {10, setup_map::SETUP_MAP_SETUP, "M2_2Switch"},
      {11, setup_map::SETUP_MAP_SETUP, "M2_3Switch"},
      {12, setup_map::SETUP_MAP_SETUP, "M2_4Switch"},
      {13, setup_map::SETUP_MAP_SETUP, "M2_5Switch"},
      {14, setup_map::SETUP_MAP_SETUP, "MutipleSwitch1"},
      {16, setup_map::SETUP_MAP_SETUP, "DiscreteTbtPlatformConfigurationSupport"},
  };
  auto find = [](uint8_t type, const std::string& name) -> const setup_map::SetupFieldEntry* {
    uint16_t count = 0;
    const setup_map::SetupFieldEntry* table = nullptr;
    EXPECT_EQ(setup_map::GetSetupFieldMap(type, &count, &table), EFI_SUCCESS);
    for (uint16_t i = 0; i < count; ++i) {
      if (name == table[i].Name) return &table[i];
    }
    return nullptr;
  };
  for (const Named& n : named) {
    const uefi::SettingBinding& b = nvram::kSettingBindings[n.row - 1];
    SCOPED_TRACE(n.field);
    EXPECT_EQ(std::u16string(b.VariableName), n.type == setup_map::SETUP_MAP_SETUP ? u"Setup" : u"SaSetup");
    if (b.FieldSize == 1) {
      const setup_map::SetupFieldEntry* row = find(n.type, n.field);
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->Offset, b.FieldOffset);
      EXPECT_EQ(row->Size, 1u);
      continue;
    }
    for (uint64_t i = 0; i < b.FieldSize; ++i) {
      const setup_map::SetupFieldEntry* row = find(n.type, std::string(n.field) + "[" + std::to_string(i) + "]");
      ASSERT_NE(row, nullptr) << i;
      EXPECT_EQ(row->Offset, b.FieldOffset + i);
      EXPECT_EQ(row->Size, 1u);
    }
    // The array ends there.
    EXPECT_EQ(find(n.type, std::string(n.field) + "[" + std::to_string(b.FieldSize) + "]"), nullptr);
  }
}

}  // namespace
}  // namespace sb_test
