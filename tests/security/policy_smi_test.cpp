// The policy engine through its 'VCPC' SMI handler, spoken to the way the
// operating system's side does: messages in ordinary memory, an SMI, the
// answer read back from the buffer.
//
// The cases build into two kinds of program. By default the engine is
// started directly on a machine whose frame is constructed (SecurityTest of
// policy_fixture.h). With POLICY_SMI_ON_BOOTED_DRIVER the same cases run on
// the whole driver started through its entry point on the start-up board,
// linked in or loaded from its image; there the table already holds the
// policies the start registered, so the cases count and compare relative to
// the table a case starts from.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <string>

#include "tests/security/policy_fixture.h"
#ifdef POLICY_SMI_ON_BOOTED_DRIVER
#include "platform/client/comm_client.h"
#include "tests/startup/startup_board.h"
#endif

namespace policy_test {
namespace {

using nvram::POLICY_COMMAND_DISABLE;
using nvram::POLICY_COMMAND_DUMP;
using nvram::POLICY_COMMAND_IS_ENABLED;
using nvram::POLICY_COMMAND_LOCK;
using nvram::POLICY_COMMAND_REGISTER;
using platform::PolicyClient;
using platform::PolicyReply;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_SUCCESS;
using uefi::EFI_TIMEOUT;
using uefi::EFI_UNSUPPORTED;
using uefi::EFI_WRITE_PROTECTED;

constexpr size_t kMax = nvram::POLICY_MESSAGE_MAX_SIZE;

#ifdef POLICY_SMI_ON_BOOTED_DRIVER

// The driver started through its entry point (no ready-to-lock yet).
class SecurityTest : public ::testing::Test {
 public:
  void SetUp() override {
    board_ = std::make_unique<startup_board::Board>();
    ASSERT_EQ(board_->Boot(), EFI_SUCCESS);
  }
  void TearDown() override { board_.reset(); }
  platform::Machine& machine() { return board_->machine(); }
  startup_board::Board& board() { return *board_; }

 private:
  std::unique_ptr<startup_board::Board> board_;
};

// The started driver's engine asks this buffer check from now on.
void StartWith(SecurityTest& t, const uefi::BufferCheckService* check) {
  t.board().driver().policy->BufferCheck = check;
}
const nvram::DriverFlags& Flags(SecurityTest& t) { return *t.board().driver().flags; }

#else

// The engine started as the start-up starts it, with this buffer check.
void StartWith(SecurityTest&, const uefi::BufferCheckService* check) {
  ASSERT_EQ(nvram::StartPolicyEngine(nvram::GetVariable, check), EFI_SUCCESS);
}
const nvram::DriverFlags& Flags(SecurityTest&) { return nvram::gDriverFlags; }

#endif

class PolicySmiTest : public SecurityTest {
 protected:
  void SetUp() override {
    SecurityTest::SetUp();
#ifdef POLICY_SMI_ON_BOOTED_DRIVER
    // The start located the policy services and registered the handler.
    services_ = static_cast<const nvram::PolicyServices*>(machine().FindSmmProtocol(nvram::kPolicyServicesGuid));
    ASSERT_NE(services_, nullptr);
    engine_ = board().driver().policy;
    comm_ = std::make_unique<platform::CommClient>(machine(), machine().below_smram() + 0x80000, 0x40000);
#else
    StartEngine();
    services_ = &nvram::gPolicyServices;
    engine_ = &nvram::gPolicyEngine;
#endif
    client_ = std::make_unique<PolicyClient>(machine());
    uint32_t size = 0;
    Status sized = services_->DumpPolicies(nullptr, &size);
    ASSERT_TRUE(sized == EFI_SUCCESS || sized == uefi::EFI_BUFFER_TOO_SMALL) << sized;
    start_table_.resize(size);
    if (size != 0) {
      ASSERT_EQ(services_->DumpPolicies(start_table_.data(), &size), EFI_SUCCESS);
    }
    start_count_ = engine_->Count;
  }
  PolicyClient& client() { return *client_; }
  const nvram::PolicyEngineState& engine() const { return *engine_; }
  const nvram::PolicyServices& services() const { return *services_; }
  // The policies in the table when the case started, their bytes and count.
  const std::vector<uint8_t>& start_table() const { return start_table_; }
  uint32_t start_count() const { return start_count_; }
  std::vector<uint8_t> StartTableAnd(const std::vector<uint8_t>& more) const {
    std::vector<uint8_t> all = start_table_;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  // What the policies answer for a one-byte write of NV|BS: the engine's
  // own check, or a SetVariable through the communication buffer. Before
  // ready-to-lock the driver takes every write as the firmware's own and
  // does not ask its checks; ready-to-lock would lock the policies too, so
  // for this one write only the two flags it sets for SetVariable are set
  // (as the communication-buffer world's ReachReadyToLock does).
  Status WriteCheck(const std::u16string& name, const Guid& guid) {
#ifdef POLICY_SMI_ON_BOOTED_DRIVER
    nvram::DriverFlags* flags = board().driver().flags;
    const nvram::DriverFlags was = *flags;
    flags->ReadyToLockReached = 1;
    flags->CheckListLocked = 1;
    Status status = comm_->SetVariable(name, guid, 3, {'x'});
    flags->ReadyToLockReached = was.ReadyToLockReached;
    flags->CheckListLocked = was.CheckListLocked;
    return status;
#else
    return nvram::PolicySetVariableCheck(name.c_str(), &guid, 3, 1, "x");
#endif
  }
  // A variable the engine reads (a lock-on-state's state).
  void SetState(const std::u16string& name, const Guid& guid, std::vector<uint8_t> data) {
#ifdef POLICY_SMI_ON_BOOTED_DRIVER
    ASSERT_EQ(comm_->SetVariable(name, guid, 0x07, data), EFI_SUCCESS);
#else
    vars().Set(name, guid, std::move(data));
#endif
  }
  // Adds a policy through the services, as another SMM driver does.
  Status AddThroughServices(const platform::PolicySpec& spec) {
    std::vector<uint8_t> bytes = spec.Build();
    std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    return services_->AddPolicy(reinterpret_cast<const nvram::VariablePolicyEntry*>(aligned.data()));
  }

  // Bytes of the outside memory around the client's buffer.
  std::vector<uint8_t> Bytes(const uint8_t* at, size_t n) const { return {at, at + n}; }

  // An entry of exactly `size` bytes (even, at least 46) with a unique name.
  static std::vector<uint8_t> EntryOfSize(size_t size, char16_t tag) {
    std::u16string name((size - 44) / 2 - 1, u'x');
    name[0] = tag;
    std::vector<uint8_t> bytes = Named(kVendorA, name).Build();
    EXPECT_EQ(bytes.size(), size);
    return bytes;
  }

  // Fills the table through SMIs with entries of the given sizes.
  std::vector<uint8_t> Populate(const std::vector<size_t>& sizes) {
    std::vector<uint8_t> table;
    char16_t tag = u'A';
    for (size_t size : sizes) {
      std::vector<uint8_t> entry = EntryOfSize(size, tag++);
      EXPECT_EQ(client().Register(entry).result, EFI_SUCCESS);
      table.insert(table.end(), entry.begin(), entry.end());
    }
    return table;
  }
  // Entries of 1,000 bytes after the start's table, to `total` bytes in all
  // (the last entry takes the rest).
  std::vector<uint8_t> PopulateTo(size_t total) {
    size_t rest = total - start_table_.size();
    std::vector<size_t> sizes;
    while (rest >= 1000 + 46) {
      sizes.push_back(1000);
      rest -= 1000;
    }
    sizes.push_back(rest);
    return Populate(sizes);
  }
  // Registers entries until the table's allocation is full, so that the
  // next registration grows it; the entries registered.
  std::vector<uint8_t> FillTheAllocation() {
    std::vector<uint8_t> added;
    char16_t tag = u'a';
    while (engine().Allocated != engine().Used) {
      size_t room = engine().Allocated - engine().Used;
      std::vector<uint8_t> entry = EntryOfSize(room >= 46 ? room : 46, tag++);
      EXPECT_EQ(client().Register(entry).result, EFI_SUCCESS);
      added.insert(added.end(), entry.begin(), entry.end());
    }
    return added;
  }

 private:
  std::unique_ptr<PolicyClient> client_;
  const nvram::PolicyServices* services_ = nullptr;
  const nvram::PolicyEngineState* engine_ = nullptr;
  std::vector<uint8_t> start_table_;
  uint32_t start_count_ = 0;
#ifdef POLICY_SMI_ON_BOOTED_DRIVER
  std::unique_ptr<platform::CommClient> comm_;
#endif
};

// The five commands ----------------------------------------------------------

TEST_F(PolicySmiTest, Commands_AnswerInResult) {
  bool enabled = false;
  PolicyReply reply = client().IsEnabled(&enabled);
  EXPECT_EQ(reply.smi, EFI_SUCCESS);
  EXPECT_EQ(reply.result, EFI_SUCCESS);
  EXPECT_TRUE(enabled);

  EXPECT_EQ(client().Disable().result, EFI_WRITE_PROTECTED);

  platform::PolicySpec spec = Named(kVendorA, u"Locked", nvram::POLICY_LOCK_NOW);
  EXPECT_EQ(client().Register(spec).result, EFI_SUCCESS);
  EXPECT_EQ(client().Register(spec).result, uefi::EFI_ALREADY_STARTED);
  EXPECT_EQ(WriteCheck(u"Locked", kVendorA), EFI_WRITE_PROTECTED);

  EXPECT_EQ(client().Lock().result, EFI_SUCCESS);
  EXPECT_EQ(client().Lock().result, EFI_WRITE_PROTECTED);
  EXPECT_EQ(client().Register(Named(kVendorA, u"Late")).result, EFI_WRITE_PROTECTED);
  EXPECT_EQ(client().Disable().result, EFI_WRITE_PROTECTED);
  EXPECT_EQ(engine().Count, start_count() + 1);
}

TEST_F(PolicySmiTest, Register_RefusesMalformedEntries) {
  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
    size_t message_size;  // 0: 20 + entry size (at least 64)
  };
  std::vector<uint8_t> base = Named(kVendorA, u"VarName").Build();  // 44 + 16 = 60 bytes
  auto edit = [&](auto change) {
    std::vector<uint8_t> b = base;
    change(b);
    return b;
  };
  std::vector<Case> cases = {
      {"size 43", edit([](auto& b) { Put16(b, 4, 43); }), 0},
      {"version 0x20000", edit([](auto& b) { Put32(b, 0, 0x20000); }), 0},
      {"max size 0", edit([](auto& b) { Put32(b, 28, 0); }), 0},
      {"lock type 4", edit([](auto& b) { b[40] = 4; }), 0},
      {"name offset 46", edit([](auto& b) { Put16(b, 6, 46); }), 0},
      {"name without NUL", edit([](auto& b) { b[58] = 'z'; }), 0},
      {"size past the message", edit([](auto& b) { Put16(b, 4, 100); }), 80},
      {"size 0xFFFF", edit([](auto& b) { Put16(b, 4, 0xFFFF); }), kMax},
      {"256 wildcards", Named(kVendorA, std::u16string(256, u'#')).Build(), 0},
      {"entry ends after message", base, 64},  // 60-byte entry, room for 44
      {"state name without NUL", [] {
         platform::PolicySpec s = Named(kVendorA, u"V", nvram::POLICY_LOCK_ON_STATE);
         s.state_name = u"Gate";
         std::vector<uint8_t> b = s.Build();  // "Gate\0" at 62, "V\0" at 72
         for (size_t i = 62; i < b.size(); i += 2) {
           if (b[i] == 0 && b[i + 1] == 0) b[i] = 'q';
         }
         return b;
       }(), 0},
  };
  for (const Case& c : cases) {
    size_t size = c.message_size != 0 ? c.message_size : std::max<size_t>(64, 20 + c.entry.size());
    std::vector<uint8_t> message = PolicyClient::Message(POLICY_COMMAND_REGISTER, std::max(size, 20 + c.entry.size()));
    std::copy(c.entry.begin(), c.entry.end(), message.begin() + 20);
    std::fill(client().buffer(), client().buffer() + kMax + 64, 0xEE);
    PolicyReply reply = client().SendRaw(message, size);
    EXPECT_EQ(reply.smi, EFI_SUCCESS) << c.what;
    EXPECT_EQ(reply.result, EFI_INVALID_PARAMETER) << c.what;
    // Only Result changed, in the message and around it.
    std::vector<uint8_t> expected = message;
    std::memcpy(&expected[12], &reply.result, 8);
    expected.resize(kMax + 64, 0xEE);
    EXPECT_EQ(Bytes(client().buffer(), kMax + 64), expected) << c.what;
  }
  EXPECT_EQ(engine().Count, start_count());
  EXPECT_EQ(engine().Used, start_table().size());
  // 255 wildcards are fine.
  EXPECT_EQ(client().Register(Named(kVendorA, std::u16string(255, u'#'))).result, EFI_SUCCESS);
}

// The SMRAM copy keeps the bytes of earlier, longer messages past the end of
// a short one. An entry whose Size runs past its message must be refused even
// when those stale bytes would complete it.
TEST_F(PolicySmiTest, Register_SizePastTheMessageIgnoresStaleCopyBytes) {
  std::vector<uint8_t> entry = Named(kVendorA, u"StaleTail").Build();  // 64 bytes
  ASSERT_EQ(entry.size(), 64u);
  std::vector<uint8_t> longer = PolicyClient::Message(99, 20 + entry.size());
  std::copy(entry.begin(), entry.end(), longer.begin() + 20);
  ASSERT_EQ(client().SendRaw(longer, longer.size()).result, EFI_UNSUPPORTED);

  std::vector<uint8_t> cut = PolicyClient::Message(POLICY_COMMAND_REGISTER, 64);
  std::copy(entry.begin(), entry.begin() + 44, cut.begin() + 20);
  EXPECT_EQ(client().SendRaw(cut, cut.size()).result, EFI_INVALID_PARAMETER);
  EXPECT_EQ(engine().Count, start_count());
}

TEST_F(PolicySmiTest, Register_StateEntryRoundTrips) {
  platform::PolicySpec spec = Named(kVendorA, u"Guarded", nvram::POLICY_LOCK_ON_STATE);
  spec.state_namespace = kVendorB;
  spec.state_name = u"Gate";
  spec.state_value = 1;
  ASSERT_EQ(client().Register(spec).result, EFI_SUCCESS);
  std::vector<uint8_t> table;
  ASSERT_EQ(client().DumpAll(&table), EFI_SUCCESS);
  EXPECT_EQ(table, StartTableAnd(spec.Build()));
  SetState(u"Gate", kVendorB, {1});
  EXPECT_EQ(WriteCheck(u"Guarded", kVendorA), EFI_WRITE_PROTECTED);
}

// Dump paging ------------------------------------------------------------------------

// The driver's start registers policies of its own, so only the engine on
// its own has an empty table.
#ifndef POLICY_SMI_ON_BOOTED_DRIVER
TEST_F(PolicySmiTest, Dump_EmptyTable) {
  platform::PolicyDumpReply page0 = client().Dump(0);
  EXPECT_EQ(page0.result, EFI_SUCCESS);
  EXPECT_EQ(page0.total_size, 0u);
  EXPECT_EQ(page0.has_more, 0);
  EXPECT_EQ(client().Dump(1).result, EFI_TIMEOUT);
}
#endif

TEST_F(PolicySmiTest, Dump_20000ByteTableInTwoPages) {
  std::vector<uint8_t> table = StartTableAnd(PopulateTo(20000));
  ASSERT_EQ(table.size(), 20000u);

  platform::PolicyDumpReply page0 = client().Dump(0);
  EXPECT_EQ(page0.result, EFI_SUCCESS);
  EXPECT_EQ(page0.total_size, 20000u);
  EXPECT_EQ(page0.page_size, 0u);
  EXPECT_EQ(page0.has_more, 1);

  platform::PolicyDumpReply page1 = client().Dump(1);
  EXPECT_EQ(page1.result, EFI_SUCCESS);
  EXPECT_EQ(page1.total_size, 20000u);
  EXPECT_EQ(page1.page_size, 16327u);
  EXPECT_EQ(page1.has_more, 1);
  EXPECT_TRUE(std::equal(page1.data.begin(), page1.data.end(), table.begin()));

  platform::PolicyDumpReply page2 = client().Dump(2);
  EXPECT_EQ(page2.result, EFI_SUCCESS);
  EXPECT_EQ(page2.page_size, 3673u);
  EXPECT_EQ(page2.has_more, 0);
  EXPECT_TRUE(std::equal(page2.data.begin(), page2.data.end(), table.begin() + 16327));

  platform::PolicyDumpReply page3 = client().Dump(3);
  EXPECT_EQ(page3.result, EFI_TIMEOUT);
  EXPECT_EQ(page3.total_size, 0u);
  EXPECT_EQ(page3.page_size, 0u);
  EXPECT_EQ(page3.has_more, 0);
}

TEST_F(PolicySmiTest, Dump_ExactMultipleOfThePageSize) {
  std::vector<uint8_t> table = StartTableAnd(PopulateTo(32654));
  ASSERT_EQ(table.size(), 32654u);
  EXPECT_EQ(client().Dump(0).total_size, 32654u);
  EXPECT_EQ(client().Dump(1).page_size, 16327u);
  platform::PolicyDumpReply page2 = client().Dump(2);
  EXPECT_EQ(page2.page_size, 16327u);
  EXPECT_EQ(page2.has_more, 0);
  EXPECT_TRUE(std::equal(page2.data.begin(), page2.data.end(), table.begin() + 16327));
  EXPECT_EQ(client().Dump(3).result, EFI_TIMEOUT);
}

TEST_F(PolicySmiTest, Dump_PagesOutOfOrderAndBeyondTheEnd) {
  PopulateTo(20000);
  ASSERT_EQ(client().Dump(0).result, EFI_SUCCESS);
  platform::PolicyDumpReply beyond = client().Dump(3);
  EXPECT_EQ(beyond.result, EFI_INVALID_PARAMETER);
  EXPECT_EQ(beyond.page_size, 0u);
  // The snapshot survives a bad page number; pages come in any order until
  // the last one ends the dump.
  platform::PolicyDumpReply page2 = client().Dump(2);
  EXPECT_EQ(page2.result, EFI_SUCCESS);
  EXPECT_EQ(page2.has_more, 0);
  EXPECT_EQ(client().Dump(1).result, EFI_TIMEOUT);
}

TEST_F(PolicySmiTest, Dump_InterruptedByAnotherCommandTimesOut) {
  PopulateTo(20000);
  const uint32_t interrupters[] = {POLICY_COMMAND_IS_ENABLED, POLICY_COMMAND_DISABLE, POLICY_COMMAND_LOCK,
                                   POLICY_COMMAND_REGISTER, 77};
  for (uint32_t command : interrupters) {
    ASSERT_EQ(client().Dump(0).result, EFI_SUCCESS);
    ASSERT_EQ(client().Dump(1).result, EFI_SUCCESS);
    client().SendRaw(PolicyClient::Message(command, 64), 64);
    platform::PolicyDumpReply page = client().Dump(2);
    EXPECT_EQ(page.result, EFI_TIMEOUT) << command;
    EXPECT_EQ(page.total_size, 0u);
    EXPECT_EQ(page.has_more, 0);
  }
  // A message that is not 'VCPC' at all does not end the dump.
  ASSERT_EQ(client().Dump(0).result, EFI_SUCCESS);
  std::vector<uint8_t> junk = PolicyClient::Message(POLICY_COMMAND_LOCK, 20);
  junk[0] = 'X';
  EXPECT_EQ(client().SendRaw(junk, 20).result, EFI_INVALID_PARAMETER);
  EXPECT_EQ(client().Dump(1).result, EFI_SUCCESS);
}

TEST_F(PolicySmiTest, Dump_SnapshotIgnoresLaterRegistrationsAndIsFreed) {
  size_t live = machine().LiveSmmAllocations();
  std::vector<uint8_t> table = StartTableAnd(PopulateTo(20000));
  size_t with_table = machine().LiveSmmAllocations();
  ASSERT_EQ(client().Dump(0).result, EFI_SUCCESS);
  EXPECT_EQ(machine().LiveSmmAllocations(), with_table + 1);
  // Page 0 again replaces the snapshot.
  ASSERT_EQ(client().Dump(0).result, EFI_SUCCESS);
  EXPECT_EQ(machine().LiveSmmAllocations(), with_table + 1);
  // A registration is another command: the paging restarts from page 0.
  ASSERT_EQ(client().Register(Named(kVendorB, u"New")).result, EFI_SUCCESS);
  EXPECT_EQ(machine().LiveSmmAllocations(), with_table);
  std::vector<uint8_t> all;
  ASSERT_EQ(client().DumpAll(&all), EFI_SUCCESS);
  EXPECT_EQ(all.size(), table.size() + Named(kVendorB, u"New").Build().size());
  EXPECT_EQ(machine().LiveSmmAllocations(), with_table);
  (void)live;
}

// Another SMM driver may add a policy between two pages without a 'VCPC'
// message: the pages still come from the table as it was at page 0.
TEST_F(PolicySmiTest, Dump_PagesComeFromTheSnapshot) {
  std::vector<uint8_t> table = StartTableAnd(PopulateTo(20000));
  ASSERT_EQ(client().Dump(0).total_size, 20000u);
  ASSERT_EQ(AddThroughServices(Named(kVendorB, u"AddedMeanwhile")), EFI_SUCCESS);
  platform::PolicyDumpReply page1 = client().Dump(1);
  EXPECT_EQ(page1.total_size, 20000u);
  platform::PolicyDumpReply page2 = client().Dump(2);
  EXPECT_EQ(page2.result, EFI_SUCCESS);
  EXPECT_EQ(page2.total_size, 20000u);
  EXPECT_EQ(page2.page_size, 3673u);
  EXPECT_EQ(page2.has_more, 0);
  std::vector<uint8_t> pages = page1.data;
  pages.insert(pages.end(), page2.data.begin(), page2.data.end());
  EXPECT_EQ(pages, table);
}

TEST_F(PolicySmiTest, Dump_SnapshotOutOfPool) {
  PopulateTo(20000);
  size_t live = machine().LiveSmmAllocations();
  machine().SetSmmAllocationFailure([](uint64_t bytes) { return bytes == 20000; });
  platform::PolicyDumpReply page0 = client().Dump(0);
  machine().SetSmmAllocationFailure(nullptr);
  EXPECT_EQ(page0.result, uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(page0.total_size, 0u);
  EXPECT_EQ(page0.has_more, 0);
  EXPECT_EQ(machine().LiveSmmAllocations(), live);
  EXPECT_EQ(client().Dump(1).result, EFI_TIMEOUT);
}

// Hostile envelopes: the handler refuses and touches nothing ------------------------------

TEST_F(PolicySmiTest, Envelope_RefusedBuffersStayByteIdentical) {
  uint8_t* base = machine().smram_base();
  uint8_t* end = machine().smram_end();
  uint8_t* below = machine().below_smram();
  struct Case {
    const char* what;
    uint8_t* at;
    uint64_t size;
    // The outside bytes of the buffer (the part in SMRAM is not ours).
    uint8_t* outside;
    size_t outside_bytes;
  };
  const Case cases[] = {
      {"size 0", below, 0, below, kMax + 1},
      {"size 19", below, 19, below, kMax + 1},
      {"size 16,385", below, kMax + 1, below, kMax + 1},
      {"size 2^64-1", below, ~0ull, below, kMax + 1},
      {"last byte is SMRAM's first", base - 19, 20, base - 19, 19},
      {"first byte is SMRAM's last", end - 1, 20, end, 19},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> message = PolicyClient::Message(POLICY_COMMAND_LOCK, c.outside_bytes);
    std::fill(message.begin() + std::min<size_t>(20, message.size()), message.end(), 0x5A);
    std::memcpy(c.outside, message.data(), c.outside_bytes);
    uint64_t size = c.size;
    EXPECT_EQ(client().Raise(c.at, &size), EFI_INVALID_PARAMETER) << c.what;
    EXPECT_EQ(Bytes(c.outside, c.outside_bytes), message) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
  }
  EXPECT_FALSE(Flags(*this).PoliciesLocked);
}

TEST_F(PolicySmiTest, Envelope_NullBufferOrSize) {
  uint64_t size = 20;
  EXPECT_EQ(client().Raise(nullptr, &size), EFI_INVALID_PARAMETER);
  std::vector<uint8_t> message = PolicyClient::Message(POLICY_COMMAND_LOCK, 20);
  std::copy(message.begin(), message.end(), client().buffer());
  EXPECT_EQ(client().Raise(client().buffer(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bytes(client().buffer(), 20), message);
  EXPECT_FALSE(Flags(*this).PoliciesLocked);
}

TEST_F(PolicySmiTest, Envelope_BufferInsideSmram) {
  void* inside = nullptr;
  ASSERT_EQ(machine().smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 64, &inside), EFI_SUCCESS);
  std::vector<uint8_t> message = PolicyClient::Message(POLICY_COMMAND_LOCK, 64);
  std::memcpy(inside, message.data(), 64);
  uint64_t size = 64;
  EXPECT_EQ(client().Raise(inside, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(inside), 64), message);
  EXPECT_FALSE(Flags(*this).PoliciesLocked);
  machine().smst()->SmmFreePool(inside);
}

// A platform whose buffer check accepts anything still cannot make the
// handler write into SMRAM: the driver checks its own SMRAM map too.
Status EFIAPI AcceptEverything(const void*, uint64_t) { return EFI_SUCCESS; }
const uefi::BufferCheckService kAcceptEverything = {AcceptEverything};

TEST_F(SecurityTest, Envelope_WeakBufferCheckStillKeepsSmramOut) {
  StartWith(*this, &kAcceptEverything);
  PolicyClient client(machine());
  void* inside = nullptr;
  ASSERT_EQ(machine().smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 64, &inside), EFI_SUCCESS);
  std::vector<uint8_t> message = PolicyClient::Message(POLICY_COMMAND_LOCK, 64);
  std::memcpy(inside, message.data(), 64);
  uint64_t size = 64;
  EXPECT_EQ(client.Raise(inside, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(0, std::memcmp(inside, message.data(), 64));
  EXPECT_FALSE(Flags(*this).PoliciesLocked);
  // One byte across the start of SMRAM.
  uint8_t* across = machine().smram_base() - 19;
  std::memcpy(across, message.data(), 19);
  size = 20;
  EXPECT_EQ(client.Raise(across, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(0, std::memcmp(across, message.data(), 19));
  // One byte across the end: its first byte is SMRAM's last.
  std::vector<uint8_t> tail(message.begin() + 1, message.begin() + 20);
  std::memcpy(machine().smram_end(), tail.data(), tail.size());
  size = 20;
  EXPECT_EQ(client.Raise(machine().smram_end() - 1, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(0, std::memcmp(machine().smram_end(), tail.data(), tail.size()));
  EXPECT_FALSE(Flags(*this).PoliciesLocked);
  machine().smst()->SmmFreePool(inside);
  // Right against either end is wholly outside and passes.
  std::vector<uint8_t> query = PolicyClient::Message(nvram::POLICY_COMMAND_IS_ENABLED, 21);
  std::fill(query.begin() + 12, query.begin() + 20, 0xFF);  // a Result the handler must overwrite
  for (uint8_t* at : {machine().smram_base() - 21, machine().smram_end()}) {
    PolicyReply reply = client.SendRaw(query, 21, at);
    EXPECT_EQ(reply.smi, EFI_SUCCESS);
    EXPECT_EQ(reply.result, EFI_SUCCESS);
  }
  EXPECT_EQ(client.Lock().result, EFI_SUCCESS);
}

TEST_F(SecurityTest, Envelope_NoBufferCheckServiceRefusesEverything) {
  StartWith(*this, nullptr);
  PolicyClient client(machine());
  std::vector<uint8_t> message = PolicyClient::Message(POLICY_COMMAND_LOCK, 20);
  std::copy(message.begin(), message.end(), client.buffer());
  uint64_t size = 20;
  EXPECT_EQ(client.Raise(client.buffer(), &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(std::vector<uint8_t>(client.buffer(), client.buffer() + 20), message);
  EXPECT_FALSE(Flags(*this).PoliciesLocked);
}

TEST_F(PolicySmiTest, Envelope_SmallestAndLargestSizesAccepted) {
  // 20 bytes right against SMRAM's start, 16,384 right after its end: both
  // wholly outside. Nothing past either end is read or written (the
  // sanitizer build poisons free SMRAM).
  std::vector<uint8_t> lock = PolicyClient::Message(POLICY_COMMAND_IS_ENABLED, 20);
  uint8_t* at = machine().smram_base() - 20;
  PolicyReply reply = client().SendRaw(lock, 20, at);
  EXPECT_EQ(reply.smi, EFI_SUCCESS);
  EXPECT_EQ(reply.result, EFI_INVALID_PARAMETER);  // is-enabled needs 21 bytes

  std::vector<uint8_t> big = PolicyClient::Message(POLICY_COMMAND_LOCK, kMax);
  std::fill(big.begin() + 20, big.end(), 0xA5);
  reply = client().SendRaw(big, kMax, machine().smram_end());
  EXPECT_EQ(reply.smi, EFI_SUCCESS);
  EXPECT_EQ(reply.result, EFI_SUCCESS);
  // Only Result changed.
  std::vector<uint8_t> after = Bytes(machine().smram_end(), kMax);
  std::fill(after.begin() + 12, after.begin() + 20, 0);
  EXPECT_EQ(after, big);
}

// Nothing outside the message is read: each message ends right against a
// page the process may not touch (or starts right after one), so a read
// past either end faults the test.
class GuardedMessage {
 public:
  GuardedMessage() {
    map_ = static_cast<uint8_t*>(mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(map_, MAP_FAILED);
    mprotect(map_, kPage, PROT_NONE);
    mprotect(map_ + kBytes - kPage, kPage, PROT_NONE);
  }
  ~GuardedMessage() { munmap(map_, kBytes); }
  uint8_t* EndingAtGuard(size_t size) const { return map_ + kBytes - kPage - size; }
  uint8_t* StartingAfterGuard() const { return map_ + kPage; }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kBytes = 7 * kPage;  // guard, 5 pages, guard
  uint8_t* map_;
};

TEST_F(PolicySmiTest, Bounds_HostileMessagesAgainstGuardPages) {
  GuardedMessage guarded;
  PopulateTo(20000);
  std::vector<uint8_t> entry = Named(kVendorA, u"Guarded").Build();
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    Status expected;
  };
  auto register_message = [&](size_t size, auto change) {
    std::vector<uint8_t> m = PolicyClient::Message(POLICY_COMMAND_REGISTER, size);
    std::copy(entry.begin(), entry.begin() + std::min(entry.size(), size - 20), m.begin() + 20);
    change(m);
    return m;
  };
  std::vector<Case> cases = {
      {"disable", PolicyClient::Message(POLICY_COMMAND_DISABLE, 20), EFI_WRITE_PROTECTED},
      {"is-enabled", PolicyClient::Message(POLICY_COMMAND_IS_ENABLED, 21), EFI_SUCCESS},
      {"is-enabled, 20 bytes", PolicyClient::Message(POLICY_COMMAND_IS_ENABLED, 20), EFI_INVALID_PARAMETER},
      {"unknown command", PolicyClient::Message(9, 20), EFI_UNSUPPORTED},
      {"register, Size past the end", register_message(64, [](auto& m) { Put16(m, 24, 60); }), EFI_INVALID_PARAMETER},
      {"register, name runs to the end", register_message(20 + entry.size(), [&](auto& m) {
         m[m.size() - 2] = 'z';  // the NUL becomes a character
       }), EFI_INVALID_PARAMETER},
      {"register, Size 0xFFFF", register_message(64, [](auto& m) { Put16(m, 24, 0xFFFF); }), EFI_INVALID_PARAMETER},
      {"register, exact fit", register_message(20 + entry.size(), [](auto&) {}), EFI_SUCCESS},
      {"dump page 0", PolicyClient::Message(POLICY_COMMAND_DUMP, nvram::POLICY_DUMP_MIN_SIZE), EFI_SUCCESS},
      {"dump page 1, smallest message", [] {
         std::vector<uint8_t> m = PolicyClient::Message(POLICY_COMMAND_DUMP, nvram::POLICY_DUMP_MIN_SIZE);
         Put32(m, 20, 1);
         return m;
       }(), EFI_SUCCESS},
      {"dump, 16,359 bytes", PolicyClient::Message(POLICY_COMMAND_DUMP, nvram::POLICY_DUMP_MIN_SIZE - 1),
       EFI_INVALID_PARAMETER},
      {"lock", PolicyClient::Message(POLICY_COMMAND_LOCK, 20), EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    uint8_t* at = guarded.EndingAtGuard(c.message.size());
    PolicyReply reply = client().SendRaw(c.message, c.message.size(), at);
    EXPECT_EQ(reply.smi, EFI_SUCCESS) << c.what;
    EXPECT_EQ(reply.result, c.expected) << c.what;
  }
  // Refused envelopes right after the lower guard: 19 bytes, and the
  // largest size one past the limit.
  uint8_t* low = guarded.StartingAfterGuard();
  std::vector<uint8_t> lock = PolicyClient::Message(POLICY_COMMAND_LOCK, 19);
  EXPECT_EQ(client().SendRaw(lock, 19, low).smi, EFI_INVALID_PARAMETER);
  EXPECT_EQ(client().SendRaw(lock, kMax + 1, low).smi, EFI_INVALID_PARAMETER);
}

// Header and length faults: answered in Result, nothing else changes ---------------------------

TEST_F(PolicySmiTest, Header_FaultsChangeOnlyResult) {
  struct Case {
    const char* what;
    uint32_t command;
    size_t size;
    Status expected;
    int signature_byte;  // index of a byte to spoil in the header, or -1
  };
  const Case cases[] = {
      {"wrong signature", POLICY_COMMAND_LOCK, 20, EFI_INVALID_PARAMETER, 3},
      {"wrong revision", POLICY_COMMAND_LOCK, 20, EFI_INVALID_PARAMETER, 4},
      {"command 0", 0, 64, EFI_UNSUPPORTED, -1},
      {"command 6", 6, 64, EFI_UNSUPPORTED, -1},
      {"command 0xFFFFFFFF", 0xFFFFFFFF, 64, EFI_UNSUPPORTED, -1},
      {"is-enabled, 20 bytes", POLICY_COMMAND_IS_ENABLED, 20, EFI_INVALID_PARAMETER, -1},
      {"register, 63 bytes", POLICY_COMMAND_REGISTER, 63, EFI_INVALID_PARAMETER, -1},
      {"dump, 16,359 bytes", POLICY_COMMAND_DUMP, 16359, EFI_INVALID_PARAMETER, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> message = PolicyClient::Message(c.command, c.size);
    if (c.command == POLICY_COMMAND_REGISTER) {
      // As much of a valid entry as the short message holds.
      std::vector<uint8_t> entry = Nameless(kVendorA).Build();
      std::copy(entry.begin(), entry.begin() + std::min(entry.size(), c.size - 20), message.begin() + 20);
    }
    if (c.signature_byte >= 0) message[c.signature_byte] ^= 0x01;
    // Guard bytes after the message show nothing beyond it is written.
    std::fill(client().buffer(), client().buffer() + c.size + 64, 0xEE);
    PolicyReply reply = client().SendRaw(message, c.size);
    EXPECT_EQ(reply.smi, EFI_SUCCESS) << c.what;
    EXPECT_EQ(reply.result, c.expected) << c.what;
    std::vector<uint8_t> after = Bytes(client().buffer(), c.size + 64);
    std::vector<uint8_t> expected = message;
    std::memcpy(&expected[12], &c.expected, 8);
    expected.resize(c.size + 64, 0xEE);
    EXPECT_EQ(after, expected) << c.what;
  }
  EXPECT_FALSE(Flags(*this).PoliciesLocked);
  EXPECT_EQ(engine().Count, start_count());
}

// The handler reads only its SMRAM copy -----------------------------------------------------------

TEST_F(PolicySmiTest, Copy_CallerChangingTheBufferMidRequestChangesNothing) {
  // The first registration grows the table: the handler allocates pool
  // after its copy. At that moment the "caller" rewrites its buffer: another
  // name, a Size running past the message, another command, a larger size.
  std::vector<uint8_t> entry = Named(kVendorA, u"Original", nvram::POLICY_LOCK_NOW).Build();
  std::vector<uint8_t> message = PolicyClient::Message(POLICY_COMMAND_REGISTER, 20 + entry.size());
  std::copy(entry.begin(), entry.end(), message.begin() + 20);
  const std::vector<uint8_t> filler = FillTheAllocation();
  uint8_t* buffer = client().buffer();
  std::memcpy(buffer, message.data(), message.size());
  uint64_t size = message.size();
  int rewrites = 0;
  machine().SetCallHook([&](const char* call) {
    if (std::string(call) != "SmmAllocatePool") return;
    ++rewrites;
    const char16_t other[] = u"Replaced";
    std::memcpy(buffer + 20 + 44, other, sizeof(other) - 2);
    buffer[20 + 4] = 0xFF;  // Size
    buffer[20 + 5] = 0x3F;
    buffer[8] = POLICY_COMMAND_LOCK;
    size = kMax + 1;
  });
  EXPECT_EQ(client().Raise(buffer, &size), EFI_SUCCESS);
  machine().SetCallHook(nullptr);
  ASSERT_EQ(rewrites, 1);
  uint64_t result;
  std::memcpy(&result, buffer + 12, 8);
  EXPECT_EQ(result, EFI_SUCCESS);
  EXPECT_FALSE(Flags(*this).PoliciesLocked);
  std::vector<uint8_t> expected = StartTableAnd(filler);
  expected.insert(expected.end(), entry.begin(), entry.end());
  std::vector<uint8_t> table(expected.size());
  uint32_t table_size = static_cast<uint32_t>(table.size());
  ASSERT_EQ(services().DumpPolicies(table.data(), &table_size), EFI_SUCCESS);
  EXPECT_EQ(table, expected);
  EXPECT_EQ(WriteCheck(u"Original", kVendorA), EFI_WRITE_PROTECTED);
  EXPECT_EQ(WriteCheck(u"Replaced", kVendorA), EFI_SUCCESS);
}

TEST_F(PolicySmiTest, Copy_DumpPageRequestReadOnceFromTheCopy) {
  PopulateTo(20000);
  // Page 0 allocates the snapshot; the caller then asks for page 5 instead.
  std::vector<uint8_t> message = PolicyClient::Message(POLICY_COMMAND_DUMP, kMax);
  uint8_t* buffer = client().buffer();
  std::memcpy(buffer, message.data(), message.size());
  machine().SetCallHook([&](const char* call) {
    if (std::string(call) == "SmmAllocatePool") buffer[20] = 5;
  });
  uint64_t size = kMax;
  EXPECT_EQ(client().Raise(buffer, &size), EFI_SUCCESS);
  machine().SetCallHook(nullptr);
  uint64_t result;
  std::memcpy(&result, buffer + 12, 8);
  EXPECT_EQ(result, EFI_SUCCESS);
  uint32_t total;
  std::memcpy(&total, buffer + 24, 4);
  EXPECT_EQ(total, 20000u);
  EXPECT_EQ(buffer[32], 1);  // HasMore: page 0 was served
}

}  // namespace
}  // namespace policy_test
