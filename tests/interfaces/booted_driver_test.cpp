// The operating system's path end to end: nvram_smm started through its real
// entry point on the board, then reached only through the communication
// buffer and the protocols the start-up published.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/client/comm_client.h"
#include "tests/startup/startup_board.h"
#include "uefi/smm_variable.h"

namespace {

using startup_board::Board;
using startup_board::Bytes;

constexpr uefi::Guid kVendor = {0x2B1D9C3E, 0x7A11, 0x4C52, {0x9E, 0x01, 0x33, 0x74, 0xA5, 0x6B, 0xC8, 0xD0}};

TEST(BootedDriver, CommBufferAndProtocols_AfterTheEntryPoint) {
  Board board;
  ASSERT_EQ(board.Boot(), uefi::EFI_SUCCESS);
  platform::CommClient client(board.machine());
  EXPECT_EQ(client.SetVariable(u"FromOs", kVendor, 0x07, {1, 2, 3}), uefi::EFI_SUCCESS);
  std::optional<Bytes> stored = board.Get(u"FromOs", kVendor);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, (Bytes{1, 2, 3}));
  uint64_t size = 8;
  Bytes read;
  EXPECT_EQ(client.GetVariable(u"FromOs", kVendor, nullptr, &size, &read), uefi::EFI_SUCCESS);
  EXPECT_EQ(read, (Bytes{1, 2, 3}));

  // The buffer's enumeration and query answer as the SMM table does, over
  // everything the start wrote too.
  std::vector<std::pair<std::u16string, uefi::Guid>> through_buffer, through_table;
  std::u16string name;
  uefi::Guid guid{};
  while (client.GetNextVariableName(&name, &guid) == uefi::EFI_SUCCESS) through_buffer.emplace_back(name, guid);
  std::vector<char16_t> table_name(256, 0);
  guid = {};
  for (;;) {
    uint64_t name_size = table_name.size() * 2;
    if (board.rt()->GetNextVariableName(&name_size, table_name.data(), &guid) != uefi::EFI_SUCCESS) break;
    through_table.emplace_back(table_name.data(), guid);
  }
  EXPECT_GT(through_table.size(), 1u);
  EXPECT_EQ(through_buffer, through_table);
  uint64_t by_buffer[3] = {0, 0, 0}, by_table[3] = {1, 1, 1};
  EXPECT_EQ(client.QueryVariableInfo(0x07, &by_buffer[0], &by_buffer[1], &by_buffer[2]), uefi::EFI_SUCCESS);
  EXPECT_EQ(board.rt()->QueryVariableInfo(0x07, &by_table[0], &by_table[1], &by_table[2]), uefi::EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint64_t>(by_buffer, by_buffer + 3), std::vector<uint64_t>(by_table, by_table + 3));

  auto* relocation =
      static_cast<uefi::NvRelocationProtocol*>(board.machine().FindSmmProtocol(uefi::kNvRelocationProtocolGuid));
  ASSERT_NE(relocation, nullptr);
  EXPECT_EQ(reinterpret_cast<const void*>(relocation->SwitchNvArea), board.driver().switch_nv_area);
  auto* smm_variable =
      static_cast<uefi::VariableServicesProtocol*>(board.machine().FindSmmProtocol(uefi::kSmmVariableServicesGuid));
  ASSERT_NE(smm_variable, nullptr);
  EXPECT_EQ(reinterpret_cast<const void*>(smm_variable->SetVariable), board.driver().smm_variable_set_variable);

  // The runtime command through the buffer: boot-service-only variables are
  // hidden from then on, until the runtime filter is switched off.
  ASSERT_EQ(board.Set(u"BootOnly", kVendor, 0x03, {9}), uefi::EFI_SUCCESS);
  EXPECT_EQ(client.EnterRuntime(), uefi::EFI_SUCCESS);
  size = 8;
  EXPECT_EQ(client.GetVariable(u"BootOnly", kVendor, nullptr, &size, nullptr), uefi::EFI_NOT_FOUND);
  auto* filter = static_cast<uefi::RuntimeFilterTable*>(
      board.machine().FindSmmConfigurationTable(uefi::kRuntimeFilterTableGuid));
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(filter->SetRuntimeFilter(uefi::kTrue), uefi::EFI_SUCCESS);
  size = 8;
  EXPECT_EQ(client.GetVariable(u"BootOnly", kVendor, nullptr, &size, nullptr), uefi::EFI_SUCCESS);
}

}  // namespace
