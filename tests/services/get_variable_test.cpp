/*
 * Reads variables through nvram::GetVariable and nvram::GetVariableCore from store images that
 * each test composes record by record. A test fills the fixture's images (nv, vol and the two
 * defaults stores), calls Build to put them behind the service, and only then reads. Several tests
 * repeat the same reads with and without the index, since both lookups must give the same answer.
 * The hook tests share the global gLog, which is cleared before each step so that it shows only
 * the calls of that step.
 */
#include <gmock/gmock.h>

#include "tests/services/chain_fixture.h"

namespace nvram_test {
namespace {

using ::testing::ElementsAre;
using uefi::EFI_BUFFER_TOO_SMALL;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_FOUND;
using uefi::EFI_SUCCESS;
using uefi::EFI_UNSUPPORTED;

class GetVariableTest : public ChainTest {};

TEST_F(GetVariableTest, ExactShortOrProbeSize_ReportsTheSizeAndWritesOnlyWhenItFits) {
  nv.AddVariable(u"Timeout", kGlobalGuid, {5, 0, 0, 0}, {.attributes = 0x07});
  Build();

  // The buffer is larger than the four-byte value and filled with 0xAA, so a write past the end of
  // the value shows up in data[4].
  uint8_t data[8];
  memset(data, 0xAA, sizeof(data));
  uint32_t attributes = 0;
  uint64_t size = 4;
  EXPECT_EQ(nvram::GetVariable(u"Timeout", &kGlobalGuid, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_THAT(Bytes(data, data + 5), ElementsAre(5, 0, 0, 0, 0xAA));

  // One byte short: size and attributes reported, data untouched.
  memset(data, 0xAA, sizeof(data));
  // Cleared again because the 0x07 left by the first call would otherwise satisfy the check below
  // even if this call reported nothing.
  attributes = 0;
  size = 3;
  EXPECT_EQ(nvram::GetVariable(u"Timeout", &kGlobalGuid, &attributes, &size, data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(data[0], 0xAA);

  // The usual size probe: no buffer, size 0.
  size = 0;
  EXPECT_EQ(nvram::GetVariable(u"Timeout", &kGlobalGuid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  // The probe above left 4 here. Starting from 0 again shows that a name that is not found leaves
  // the size alone.
  size = 0;
  EXPECT_EQ(nvram::GetVariable(u"Missing", &kGlobalGuid, nullptr, &size, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(size, 0u);
}

TEST_F(GetVariableTest, NullNameGuidSizeOrDataIsAnInvalidParameter) {
  nv.AddVariable(u"Timeout", kGlobalGuid, {5, 0});
  Build();
  uint8_t data[4];
  uint64_t size = sizeof(data);
  // Null data is refused only together with a non-zero size; with size 0 the same call is a probe
  // and gets EFI_BUFFER_TOO_SMALL. The null attributes pointer passed throughout is not an error.
  uint64_t nonzero = 4;
  EXPECT_EQ(nvram::GetVariable(nullptr, &kGlobalGuid, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::GetVariable(u"Timeout", nullptr, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::GetVariable(u"Timeout", &kGlobalGuid, nullptr, nullptr, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::GetVariable(u"Timeout", &kGlobalGuid, nullptr, &nonzero, nullptr), EFI_INVALID_PARAMETER);
  // A hook may call the core directly, as AnswerHook does below, so the core has to refuse these
  // arguments itself.
  EXPECT_EQ(nvram::GetVariableCore(u"Timeout", nullptr, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::GetVariableCore(u"Timeout", &kGlobalGuid, nullptr, nullptr, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::GetVariableCore(u"Timeout", &kGlobalGuid, nullptr, &nonzero, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(GetVariableTest, NewestInstanceAndDeletedHeads) {
  size_t order = nv.AddVariable(u"BootOrder", kGlobalGuid, {1, 0});
  nv.AddUpdate(order, {2, 0});
  nv.AddVariable(u"Other", kGlobalGuid, {9});
  // The record of "Other" lies between the two updates, so the newest value is not simply the
  // record next to the previous one.
  nv.AddUpdate(order, {3, 0, 1, 0});
  size_t gone = nv.AddVariable(u"Gone", kGlobalGuid, {7});
  nv.Delete(gone);
  // A torn update behind the chain is not its newest instance.
  nv.AddUpdate(order, {4, 0}, {.committed = false});
  for (bool index : {true, false}) {
    Build(0, index);
    Bytes data;
    EXPECT_EQ(Get(u"BootOrder", kGlobalGuid, &data), EFI_SUCCESS);
    EXPECT_THAT(data, ElementsAre(3, 0, 1, 0)) << "index " << index;
    EXPECT_EQ(Get(u"Gone", kGlobalGuid, &data), EFI_NOT_FOUND);
    // Name and GUID must both match; names compare case-sensitively.
    EXPECT_EQ(Get(u"BootOrder", kVendorGuid, &data), EFI_NOT_FOUND);
    EXPECT_EQ(Get(u"bootorder", kGlobalGuid, &data), EFI_NOT_FOUND);
  }
}

TEST_F(GetVariableTest, AttributesComeFromHeadStoreAndExtension) {
  store_builder::AuthFields auth;
  auth.attributes = 0x20;
  nv.AddVariable(u"Plain", kGlobalGuid, {1}, {.attributes = 0x03});
  nv.AddVariable(u"Runtime", kGlobalGuid, {1}, {.attributes = 0x07});
  nv.AddVariable(u"HwErr", kGlobalGuid, {1}, {.attributes = 0x0F});
  nv.AddVariable(u"db", kGlobalGuid, {1}, {.attributes = 0x27, .auth = auth});
  // Bit 0x01 marks a non-volatile variable, so this one, in the volatile store, is expected to
  // report 0x06 without it.
  vol.AddVariable(u"Volatile", kGlobalGuid, {1}, {.attributes = 0x06});
  Build();
  struct {
    const char16_t* name;
    uint32_t attributes;
  } cases[] = {{u"Plain", 0x03}, {u"Runtime", 0x07}, {u"HwErr", 0x0F}, {u"db", 0x27}, {u"Volatile", 0x06}};
  for (const auto& c : cases) {
    uint32_t attributes = 0;
    EXPECT_EQ(Get(c.name, kGlobalGuid, nullptr, &attributes), EFI_SUCCESS);
    // The name is narrowed character by character for the failure message, which works because the
    // names here are plain ASCII.
    EXPECT_EQ(attributes, c.attributes) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
  }
}

TEST_F(GetVariableTest, FirstStoreOfTheChainWins) {
  nv.AddVariable(u"Lang", kGlobalGuid, {'n', 'v'});
  std_defaults.AddVariable(u"Lang", kGlobalGuid, {'s', 't', 'd'});
  std_defaults.AddVariable(u"OnlyDefault", kGlobalGuid, {'d'});
  mfg_defaults.AddVariable(u"Lang", kGlobalGuid, {'m', 'f', 'g'});
  with_std = with_mfg = true;
  struct {
    uint32_t flags;
    const char* lang;
  } cases[] = {{0, "nv"},
               {nvram::STORE_TABLE_STD_DEFAULTS_FIRST, "std"},
               {nvram::STORE_TABLE_MFG_DEFAULTS, "mfg"},
               {nvram::STORE_TABLE_MFG_DEFAULTS | nvram::STORE_TABLE_STD_DEFAULTS_FIRST, "mfg"}};
  Build();  // writes the containers once
  // The rebuilds in the loop then reuse the containers already written; the "std" and "mfg"
  // answers show that those are still found.
  with_std = with_mfg = false;
  for (const auto& c : cases) {
    for (bool index : {true, false}) {
      Build(c.flags, index);
      Bytes data;
      ASSERT_EQ(Get(u"Lang", kGlobalGuid, &data), EFI_SUCCESS);
      EXPECT_EQ(std::string(data.begin(), data.end()), c.lang) << "flags " << c.flags << " index " << index;
      // Lang exists in each of the three stores, but this name only in the standard defaults. The
      // search must therefore go on when an earlier store lacks the name, with flags 0 as well.
      EXPECT_EQ(Get(u"OnlyDefault", kGlobalGuid, &data), EFI_SUCCESS);
    }
  }
}

TEST_F(GetVariableTest, DeletedValueLetsTheDefaultShowThrough) {
  size_t lang = nv.AddVariable(u"Lang", kGlobalGuid, {'n', 'v'});
  nv.Delete(lang);
  std_defaults.AddVariable(u"Lang", kGlobalGuid, {'s', 't', 'd'});
  with_std = true;
  Build();
  Bytes data;
  uint32_t attributes = 0;
  ASSERT_EQ(Get(u"Lang", kGlobalGuid, &data, &attributes), EFI_SUCCESS);
  EXPECT_EQ(std::string(data.begin(), data.end()), "std");
  EXPECT_EQ(attributes, 0x07u);  // a defaults store is non-volatile
}

TEST_F(GetVariableTest, RuntimeFilterHidesBootServiceVariables) {
  nv.AddVariable(u"BootOnly", kGlobalGuid, {1}, {.attributes = 0x03});
  size_t runtime = nv.AddVariable(u"Runtime", kGlobalGuid, {2}, {.attributes = 0x07});
  // Its newest instance is an update record, whose flags carry no runtime
  // bit: the filter must ask the head.
  nv.AddUpdate(runtime, {4});
  Build();
  // Establishes that the variable is readable at first, so that the EFI_NOT_FOUND below can only
  // come from the switch to runtime.
  ASSERT_EQ(Get(u"BootOnly", kGlobalGuid, nullptr), EFI_SUCCESS);

  // The runtime command sets AtRuntime and drops the index.
  nvram::gDriverFlags.AtRuntime = 1;
  nvram::DropNameIndex();
  EXPECT_EQ(Get(u"BootOnly", kGlobalGuid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Runtime", kGlobalGuid, nullptr), EFI_SUCCESS);
  // Hiding needs both flags: with AtRuntime 1 and the filter 0, BootOnly is visible again although
  // its 0x03 lacks the runtime bit 0x04.
  nvram::gDriverFlags.RuntimeFilterEnabled = 0;
  EXPECT_EQ(Get(u"BootOnly", kGlobalGuid, nullptr), EFI_SUCCESS);
  // The filter alone, before runtime, hides nothing.
  nvram::gDriverFlags.AtRuntime = 0;
  nvram::gDriverFlags.RuntimeFilterEnabled = 1;
  EXPECT_EQ(Get(u"BootOnly", kGlobalGuid, nullptr), EFI_SUCCESS);
}

// Hooks ------------------------------------------------------------------

struct HookLog {
  // The hooks log a number each, in call order. The two pointers are kept as passed, not as copies
  // of what they point to, so a test can check identity but must do so while the caller's
  // arguments still exist.
  std::vector<int> calls;
  const char16_t* name = nullptr;
  uint64_t* size = nullptr;
};
// Global because hooks are plain function pointers and have no context argument through which to
// reach a test's own log.
HookLog gLog;

// EFI_UNSUPPORTED means "not mine" and passes the request on to the next hook.
uefi::Status PassHook(const char16_t* name, const Guid*, uint32_t*, uint64_t* size, void*) {
  gLog.calls.push_back(1);
  gLog.name = name;
  gLog.size = size;
  return EFI_UNSUPPORTED;
}

// Answers "Hooked" itself, reading the stored "Source" through the core.
uefi::Status AnswerHook(const char16_t* name, const Guid* guid, uint32_t* attributes, uint64_t* size,
                        void* data) {
  // Logged before the name is checked, so a 2 appears even when this hook declines.
  gLog.calls.push_back(2);
  if (std::u16string(name) != u"Hooked") return EFI_UNSUPPORTED;
  // Going through GetVariable here would run the hooks again for "Source": the first two would
  // decline and NeverHook would turn the read into EFI_DEVICE_ERROR.
  return nvram::GetVariableCore(u"Source", guid, attributes, size, data);
}

// Any status but EFI_UNSUPPORTED counts as an answer, so a request that gets this far ends with
// EFI_DEVICE_ERROR even if the variable is stored.
uefi::Status NeverHook(const char16_t*, const Guid*, uint32_t*, uint64_t*, void*) {
  gLog.calls.push_back(3);
  return uefi::EFI_DEVICE_ERROR;
}

// The null entry ends the list, as SetGetVariableHooks is given no length.
constexpr nvram::GetVariableHook kTestHooks[] = {PassHook, AnswerHook, NeverHook, nullptr};

TEST_F(GetVariableTest, HooksRunInOrderAndTheFirstAnswerWins) {
  nv.AddVariable(u"Source", kGlobalGuid, {0x5A});
  Build();
  EXPECT_EQ(nvram::ActiveGetVariableHooks()[0], nullptr);  // empty until the start-up installs them
  nvram::SetGetVariableHooks(kTestHooks);
  gLog = {};

  Bytes data;
  EXPECT_EQ(Get(u"Hooked", kGlobalGuid, &data), EFI_SUCCESS);
  EXPECT_THAT(data, ElementsAre(0x5A));
  EXPECT_THAT(gLog.calls, ElementsAre(1, 2));

  // Not the hooks' business: every hook is asked, the last answers with
  // its own status.
  gLog = {};
  EXPECT_EQ(Get(u"Source", kGlobalGuid, &data), uefi::EFI_DEVICE_ERROR);
  EXPECT_THAT(gLog.calls, ElementsAre(1, 2, 3));

  // The core never runs the hooks; the argument checks come before them.
  gLog = {};
  uint64_t size = 1;
  uint8_t byte = 0;
  EXPECT_EQ(nvram::GetVariableCore(u"Source", &kGlobalGuid, nullptr, &size, &byte), EFI_SUCCESS);
  EXPECT_EQ(nvram::GetVariable(u"Source", &kGlobalGuid, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(gLog.calls.empty());

  // Hooks see the caller's own arguments.
  const char16_t* name = u"Anything";
  uefi::IgnoreResult(nvram::GetVariable(name, &kGlobalGuid, nullptr, &size, &byte),
                     "only the arguments the hook saw matter");
  EXPECT_EQ(gLog.name, name);
  EXPECT_EQ(gLog.size, &size);

  // After the reset no hook is left, so the read of "Source" that ended in EFI_DEVICE_ERROR above
  // reaches the store.
  nvram::ResetServices();
  gLog = {};
  EXPECT_EQ(Get(u"Source", kGlobalGuid, &data), EFI_SUCCESS);
  EXPECT_TRUE(gLog.calls.empty());
}

TEST_F(GetVariableTest, DamagedRecordsAreErrorsAndWriteNothing) {
  // A head whose GUID index points past the end of this small image.
  StoreImage small(0x200);
  // A GUID takes 16 bytes, so entry 200 would lie 200 * 16 = 3200 bytes into the table, while the
  // whole image has 0x200 = 512.
  small.AddVariable(u"FarGuid", kGlobalGuid, {1}, {.guidIndex = 200});
  nv = small;
  // A head whose name is not terminated inside its record.
  store_builder::RawRecord raw;
  raw.flags = 0x80 | 0x02 | 0x01;  // valid, one-byte name, runtime
  // The leading 0 is the GUID index; the name follows it and has no zero byte after 'C'.
  raw.body = {0, 'A', 'B', 'C'};
  nv.AddRaw(raw);
  Build();
  uint8_t data[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  uint64_t size = sizeof(data);
  EXPECT_EQ(nvram::GetVariable(u"FarGuid", &kGlobalGuid, nullptr, &size, data), EFI_NOT_FOUND);
  EXPECT_EQ(nvram::GetVariable(u"ABC", &kGlobalGuid, nullptr, &size, data), EFI_NOT_FOUND);
  EXPECT_EQ(data[0], 0xAA);
  // Enumeration must pass over both damaged heads too, not just the lookup by name.
  EXPECT_TRUE(Enumerate().empty());
}

}  // namespace
}  // namespace nvram_test
