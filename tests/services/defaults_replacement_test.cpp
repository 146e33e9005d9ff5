// Replacing a defaults container through the public SetVariable: a new value
// may only re-state the defaults that exist. Every refusal leaves the whole
// flash byte-identical; every acceptance stores the new value.
#include <functional>

#include "nvram/services/defaults.h"
#include "tests/support/booted_stores.h"
#include "tests/support/store_builder.h"

namespace {

using booted::B;
using booted::Bytes;
using uefi::EFI_ACCESS_DENIED;
using uefi::EFI_SUCCESS;
using uefi::Guid;
using uefi::Status;

constexpr Guid kVendor = {0x11112222, 0x3333, 0x4444, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};
constexpr Guid kGlobal = store_builder::kGlobalGuid;
constexpr Guid kDefaults = store_builder::kDefaultsGuid;

struct Var {
  std::u16string name;
  Guid guid;
  Bytes value;
  uint32_t attributes = 0x07;
};

// A container value: a header-less store of `size` bytes holding vars.
Bytes Container(const std::vector<Var>& vars, size_t size = 0x200) {
  store_builder::StoreImage nested(size);
  for (const Var& v : vars) nested.AddVariable(v.name, v.guid, v.value, {.attributes = v.attributes});
  return nested.bytes();
}

const Bytes kLang = B("en-US");

std::vector<Var> Current() {
  return {{u"PlatformLang", kGlobal, kLang},
          {u"A", kVendor, B("aaaa")},
          {u"Locked", kVendor, B("lock")},
          {u"Volatile", kVendor, B("v"), 0x06}};
}

// The same variables with changes applied.
std::vector<Var> With(std::function<void(std::vector<Var>&)> change) {
  std::vector<Var> v = Current();
  change(v);
  return v;
}

class DefaultsReplacementTest : public booted::BootedStoresTest {
 protected:
  // StdDefaults (and MfgDefaults) in the store, "Locked" under a lock-now
  // policy, ready-to-lock passed: writes from here on are external.
  void Arrange(const Bytes& stdValue, const Bytes* mfgValue = nullptr) {
    EraseFlash();
    Boot();
    ASSERT_EQ(Set(u"StdDefaults", kDefaults, 0x03, stdValue), EFI_SUCCESS);
    if (mfgValue != nullptr) {
      ASSERT_EQ(Set(u"MfgDefaults", kDefaults, 0x03, *mfgValue), EFI_SUCCESS);
    }
    Boot();
    ASSERT_EQ(nvram::LockVariableNow(u"Locked", &kVendor), EFI_SUCCESS);
    ASSERT_EQ(nvram::OnSmmReadyToLock(), EFI_SUCCESS);
  }
};

TEST_F(DefaultsReplacementTest, OnlyRestatingTheDefaultsIsAccepted) {
  auto grow = [](Var& v, size_t n) { v.value.insert(v.value.end(), n, '!'); };
  struct Case {
    const char* what;
    Bytes replacement;
    Status expected;
  } cases[] = {
      {"identical", Container(Current()), EFI_SUCCESS},
      {"new values, same sizes",
       Container(With([](auto& v) { v[1].value = B("bbbb"); v[0].value = B("de-DE"); })), EFI_SUCCESS},
      {"a variable left out", Container(With([](auto& v) { v.erase(v.begin() + 1); })), EFI_SUCCESS},
      {"every variable left out", Container({}), EFI_SUCCESS},
      {"PlatformLang and the container grow by 4",
       Container(With([&](auto& v) { grow(v[0], 4); }), 0x204), EFI_SUCCESS},
      {"PlatformLang shrinks with the container",
       Container(With([](auto& v) { v[0].value.resize(1); }), 0x1FC), EFI_SUCCESS},
      {"a variable added", Container(With([](auto& v) { v.push_back({u"New", kVendor, B("n")}); })),
       EFI_ACCESS_DENIED},
      {"a variable resized", Container(With([&](auto& v) { grow(v[1], 1); })), EFI_ACCESS_DENIED},
      {"A and the container grow by 4", Container(With([&](auto& v) { grow(v[1], 4); }), 0x204),
       EFI_ACCESS_DENIED},
      {"PlatformLang grows, the container does not", Container(With([&](auto& v) { grow(v[0], 4); })),
       EFI_ACCESS_DENIED},
      {"PlatformLang grows by 4, the container by 8", Container(With([&](auto& v) { grow(v[0], 4); }), 0x208),
       EFI_ACCESS_DENIED},
      {"PlatformLang under another GUID grows",
       Container(With([&](auto& v) { v[0].guid = kVendor; grow(v[0], 4); }), 0x204), EFI_ACCESS_DENIED},
      {"re-attributed", Container(With([](auto& v) { v[1].attributes = 0x03; })), EFI_ACCESS_DENIED},
      {"locked variable changed", Container(With([](auto& v) { v[2].value = B("LOCK"); })), EFI_ACCESS_DENIED},
      {"the container grows", Container(Current(), 0x210), EFI_ACCESS_DENIED},
      {"the container shrinks", Container(Current(), 0x1F0), EFI_ACCESS_DENIED},
      {"five bytes", Bytes(5, 0x00), EFI_ACCESS_DENIED},
      {"one byte", Bytes(1, 0xFF), EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arrange(Container(Current()));
    const Bytes before = Flash();
    EXPECT_EQ(Set(u"StdDefaults", kDefaults, 0x03, c.replacement), c.expected);
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(Get(u"StdDefaults", kDefaults), c.replacement);
    } else {
      EXPECT_EQ(Flash(), before);
    }
    EXPECT_EQ(nvram::gFlash.Scratch.BusyMask, 0);
  }
}

// A current value larger than the whole new container: shrinking
// PlatformLang by exactly the container's loss is allowed, and the check
// needs room for the current value, not just for the new container.
TEST_F(DefaultsReplacementTest, ShrinkingPlatformLangBelowTheNewContainerSize) {
  Arrange(Container({{u"PlatformLang", kGlobal, Bytes(0xC0, 'x')}}, 0x100));
  Bytes smaller = Container({{u"PlatformLang", kGlobal, Bytes(0x08, 'y')}}, 0x48);
  EXPECT_EQ(Set(u"StdDefaults", kDefaults, 0x03, smaller), EFI_SUCCESS);
  EXPECT_EQ(Get(u"StdDefaults", kDefaults), smaller);
}

// Each variable of the new value must pass SetVariable's own checks: a
// default whose name and attributes the rules refuse cannot be re-stated.
TEST_F(DefaultsReplacementTest, VariablesSetVariableRefusesAreRefused) {
  std::vector<Var> current = Current();
  current.push_back({u"Boot0001", kGlobal, B("boot"), 0x03});  // Boot#### needs runtime access
  Arrange(Container(current));
  const Bytes before = Flash();
  EXPECT_EQ(Set(u"StdDefaults", kDefaults, 0x03, Container(current)), EFI_ACCESS_DENIED);
  EXPECT_EQ(Flash(), before);
}

// An append adds bytes behind the container's GUID table: repeating the
// container's own bytes would pass a size check on the appended part alone
// and double the container, whose old records would then resolve their GUIDs
// through the appended table. Appends to a container are refused.
TEST_F(DefaultsReplacementTest, AppendToAContainerIsRefused) {
  const Bytes current = Container(Current());
  Arrange(current);
  const Bytes before = Flash();
  EXPECT_EQ(Set(u"StdDefaults", kDefaults, 0x03 | uefi::EFI_VARIABLE_APPEND_WRITE, current), EFI_ACCESS_DENIED);
  EXPECT_EQ(Flash(), before);
  EXPECT_EQ(Get(u"StdDefaults", kDefaults), current);
}

// Each container is judged against itself.
TEST_F(DefaultsReplacementTest, MfgDefaultsIsJudgedAgainstMfgDefaults) {
  Bytes mfg = Container({{u"M", kVendor, B("mmmm")}});
  Arrange(Container(Current()), &mfg);
  const Bytes before = Flash();
  EXPECT_EQ(Set(u"MfgDefaults", kDefaults, 0x03, Container(Current())), EFI_ACCESS_DENIED);
  EXPECT_EQ(Flash(), before);
  Bytes restated = Container({{u"M", kVendor, B("MMMM")}});
  EXPECT_EQ(Set(u"MfgDefaults", kDefaults, 0x03, restated), EFI_SUCCESS);
  EXPECT_EQ(Get(u"MfgDefaults", kDefaults), restated);
}

TEST_F(DefaultsReplacementTest, ValidateDefaultsReplacement_MissingContainerNullDataOrNoScratch_IsRefused) {
  Arrange(Container(Current()));
  Bytes value = Container(Current());
  EXPECT_EQ(nvram::ValidateDefaultsReplacement(u"MfgDefaults", value.size(), value.data()), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(nvram::ValidateDefaultsReplacement(u"StdDefaults", value.size(), value.data()), EFI_SUCCESS);
  EXPECT_EQ(nvram::ValidateDefaultsReplacement(u"StdDefaults", 4, nullptr), uefi::EFI_INVALID_PARAMETER);
  // Three slots are needed; with one taken there is no room.
  uint8_t* taken = nvram::AcquireScratch(1);
  EXPECT_EQ(nvram::ValidateDefaultsReplacement(u"StdDefaults", value.size(), value.data()),
            uefi::EFI_OUT_OF_RESOURCES);
  nvram::ReleaseScratch(taken);
  EXPECT_EQ(nvram::gFlash.Scratch.BusyMask, 0);
}

}  // namespace
