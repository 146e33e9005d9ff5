// The SMM interfaces other drivers use: the protocol tables as installed,
// the SMM variable protocol's SetVariable, and the runtime-filter switch.
#include <gtest/gtest.h>

#include <cstring>

#include "nvram/services/store_relocation.h"
#include "tests/interfaces/comm_world.h"
#include "uefi/nvram_hand_over.h"

namespace comm_test {
namespace {

// Checks the tables that other SMM drivers look up by GUID, and the behaviour behind two of them.
// SetUp boots a world and then installs the SMM interfaces and the variable services on its
// machine, so each test starts with everything published. The first two tests compare the
// published pointers with the functions they should lead to. The last two call through them, and
// through the buffer client, to show that the write route decides whether a read-only variable can
// change and how the runtime filter switch alters what the client sees. Both depend on flags in
// gDriverFlags, which the calls change as they go.
class SmmInterfacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.Boot());
    ASSERT_EQ(nvram::InstallSmmInterfaces(&handle_), uefi::EFI_SUCCESS);
    ASSERT_EQ(nvram::InstallNvramServices(), uefi::EFI_SUCCESS);
  }
  template <typename T>
  T* Find(const Guid& guid) {
    // The cast is unchecked: T has to be the type of the table installed under guid. A null result
    // stays null, so callers assert on it before use.
    return static_cast<T*>(world_.machine().FindSmmProtocol(guid));
  }
  CommWorld world_;
  // Null on entry asks InstallSmmInterfaces to create the handle, which it stores here.
  uefi::Handle handle_ = nullptr;
};

TEST_F(SmmInterfacesTest, InstallSmmInterfaces_NullHandle_FourProtocolsOnTheOneHandleItCreates) {
  ASSERT_NE(handle_, nullptr);
  const Guid* guids[] = {&uefi::kSmmVariableServicesGuid, &uefi::kNvRelocationProtocolGuid,
                         &nvram::kCheckListServicesGuid, &nvram::kPolicyServicesGuid};
  for (const Guid* guid : guids) {
    void* found = nullptr;
    EXPECT_EQ(world_.machine().smst()->SmmHandleProtocol(handle_, guid, &found), uefi::EFI_SUCCESS);
    // The lookup by handle and the lookup by GUID alone must give the same table, so a driver that
    // knows only the GUID reaches the one on this handle.
    EXPECT_EQ(found, world_.machine().FindSmmProtocol(*guid));
  }
}

TEST_F(SmmInterfacesTest, Installed_TablesHoldTheirMembersInOrder) {
  auto* nvram_services = Find<uefi::VariableServicesProtocol>(uefi::kNvramSmmGuid);
  auto* smm_variable = Find<uefi::VariableServicesProtocol>(uefi::kSmmVariableServicesGuid);
  ASSERT_NE(nvram_services, nullptr);
  ASSERT_NE(smm_variable, nullptr);
  EXPECT_EQ(nvram_services->SetVariable, &nvram::SetVariable);
  // The two service tables differ in SetVariable but share GetVariable and QueryVariableInfo, so
  // only writes depend on which table a driver picked.
  EXPECT_EQ(smm_variable->SetVariable, &nvram::SmmVariableSetVariable);
  EXPECT_EQ(smm_variable->GetVariable, nvram_services->GetVariable);
  EXPECT_EQ(smm_variable->QueryVariableInfo, nvram_services->QueryVariableInfo);

  // Viewed as bytes because only the revision in the first eight is wanted; memcpy reads it
  // without assuming alignment.
  auto* policy = Find<uint8_t>(nvram::kPolicyServicesGuid);
  ASSERT_NE(policy, nullptr);
  uint64_t revision;
  std::memcpy(&revision, policy, sizeof(revision));
  EXPECT_EQ(revision, 0x10000u);
  auto* check_list = Find<nvram::CheckListServices>(nvram::kCheckListServicesGuid);
  ASSERT_NE(check_list, nullptr);
  EXPECT_EQ(check_list->SetVariableProperty, &nvram::SetVariableProperty);

  auto* relocation = Find<uefi::NvRelocationProtocol>(uefi::kNvRelocationProtocolGuid);
  ASSERT_NE(relocation, nullptr);
  EXPECT_EQ(relocation->MergePreservedVariables, &nvram::MergePreservedVariables);
  EXPECT_EQ(relocation->SwitchNvArea, &nvram::SwitchNvArea);

  // This table is published as a configuration table, not a protocol, so Find cannot reach it.
  auto* filter = static_cast<uefi::RuntimeFilterTable*>(
      world_.machine().FindSmmConfigurationTable(uefi::kRuntimeFilterTableGuid));
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->SetRuntimeFilter, &nvram::SetRuntimeFilter);
}

TEST_F(SmmInterfacesTest, ReadOnlyProperty_AfterReadyToLock_OnlySmmVariableServicesWrites) {
  ASSERT_EQ(CommWorld::Set(u"Frozen", kVendor, 0x07, {1}), uefi::EFI_SUCCESS);
  nvram::VariableProperty read_only{1, 1, 0, 0, 0x100};
  ASSERT_EQ(nvram::SetVariableProperty(u"Frozen", &kVendor, &read_only), uefi::EFI_SUCCESS);
  // Has to follow SetVariableProperty, because it also locks the check list that holds the
  // property.
  CommWorld::ReachReadyToLock();
  auto* nvram_services = Find<uefi::VariableServicesProtocol>(uefi::kNvramSmmGuid);
  auto* smm_variable = Find<uefi::VariableServicesProtocol>(uefi::kSmmVariableServicesGuid);
  // The variable starts as 1 and the attempts write 2 or 3, so the final value tells which write
  // took effect.
  uint8_t two = 2, three = 3;
  EXPECT_EQ(nvram_services->SetVariable(u"Frozen", &kVendor, 0x07, 1, &two), uefi::EFI_WRITE_PROTECTED);
  EXPECT_EQ(world_.client().SetVariable(u"Frozen", kVendor, 0x07, {2}), uefi::EFI_WRITE_PROTECTED);
  EXPECT_EQ(smm_variable->SetVariable(u"Frozen", &kVendor, 0x07, 1, &three), uefi::EFI_SUCCESS);
  // The flag is shared driver state, so it must read 1 once the SMM call has returned; another
  // value would carry over into later calls.
  EXPECT_EQ(nvram::gDriverFlags.CallerOutsideSmm, 1);
  Bytes stored;
  ASSERT_EQ(CommWorld::Get(u"Frozen", kVendor, &stored), uefi::EFI_SUCCESS);
  EXPECT_EQ(stored, Bytes{3});
}

TEST_F(SmmInterfacesTest, SetRuntimeFilter_InvertedValue_ShowsAndHidesBootServiceVariables) {
  // 0x03 is non-volatile plus boot-service access without the runtime bit 0x04, which is what the
  // filter hides once runtime is entered.
  ASSERT_EQ(CommWorld::Set(u"BootOnly", kVendor, 0x03, {1}), uefi::EFI_SUCCESS);
  ASSERT_EQ(world_.client().EnterRuntime(), uefi::EFI_SUCCESS);
  uint64_t size = 8;
  EXPECT_EQ(world_.client().GetVariable(u"BootOnly", kVendor, nullptr, &size, nullptr), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(nvram::SetRuntimeFilter(uefi::kTrue), uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::gDriverFlags.RuntimeFilterEnabled, 0);
  // Size is both input and output, so the capacity is set again before each call; a successful
  // read of this one-byte variable would leave 1.
  size = 8;
  EXPECT_EQ(world_.client().GetVariable(u"BootOnly", kVendor, nullptr, &size, nullptr), uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::SetRuntimeFilter(uefi::kFalse), uefi::EFI_SUCCESS);
  size = 8;
  EXPECT_EQ(world_.client().GetVariable(u"BootOnly", kVendor, nullptr, &size, nullptr), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(nvram::SetRuntimeFilter(7), uefi::EFI_SUCCESS);  // any non-zero value counts as TRUE
  // Flipping only the lowest bit of 7 would give 6 and leave the filter on; the result has to be
  // exactly 0.
  EXPECT_EQ(nvram::gDriverFlags.RuntimeFilterEnabled, 0);
}

}  // namespace
}  // namespace comm_test
