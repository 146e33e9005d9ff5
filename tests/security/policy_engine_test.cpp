// The policy engine called directly, as other SMM drivers and the start-up
// call it.
#include <gtest/gtest.h>

#include "tests/security/policy_fixture.h"

namespace policy_test {
namespace {

using nvram::POLICY_LOCK_NONE;
using nvram::POLICY_LOCK_NOW;
using nvram::POLICY_LOCK_ON_CREATE;
using nvram::POLICY_LOCK_ON_STATE;
using uefi::EFI_ABORTED;
using uefi::EFI_ACCESS_DENIED;
using uefi::EFI_ALREADY_STARTED;
using uefi::EFI_BUFFER_TOO_SMALL;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_READY;
using uefi::EFI_OUT_OF_RESOURCES;
using uefi::EFI_SUCCESS;
using uefi::EFI_WRITE_PROTECTED;

// Attributes for the ordinary one-byte writes below. They are non-zero and go with a size of 1, so
// the check treats such a call as a write and not as a deletion.
constexpr uint32_t kNvBsRt = uefi::EFI_VARIABLE_NON_VOLATILE | uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS |
                             uefi::EFI_VARIABLE_RUNTIME_ACCESS;

using PolicyEngineTest = SecurityTest;

// CheckPolicyEntry ---------------------------------------------------------

struct EntryCase {
  // Printed when the expectation fails, because the loop reports a bad case and goes on to the
  // next one.
  const char* what;
  std::vector<uint8_t> bytes;
  bool valid;
};

// Serialises a named entry for kVendorA with the helper's defaults in the other fields, so a case
// built from it differs from its neighbours in the name alone.
std::vector<uint8_t> WithName(std::u16string name) { return Named(kVendorA, std::move(name)).Build(); }

// Runs without the fixture, because the structural check needs nothing but the bytes. The refused
// cases mostly take an entry that passes and break one rule in it, keeping the other fields
// consistent so that no second rule can cause the refusal.
TEST(CheckPolicyEntry, AcceptsOnlyConsistentEntries) {
  std::vector<EntryCase> cases;
  cases.push_back({"named", WithName(u"Boot0001"), true});
  cases.push_back({"nameless", Nameless(kVendorA).Build(), true});
  cases.push_back({"empty name", WithName(u""), true});
  // The limit fits the uint8_t strength that FindMatchingPolicy reports, where each wildcard
  // counts one: 255 is the largest count it can hold, and 256 would not fit.
  cases.push_back({"255 wildcards", WithName(std::u16string(255, u'#')), true});
  cases.push_back({"256 wildcards", WithName(std::u16string(256, u'#')), false});
  platform::PolicySpec state = Named(kVendorA, u"Var", POLICY_LOCK_ON_STATE);
  state.state_namespace = kVendorB;
  state.state_name = u"State";
  cases.push_back({"lock on state", state.Build(), true});
  // The state fields stay set on the same spec, so this entry still carries its state name and
  // lacks just the variable name.
  state.has_name = false;
  cases.push_back({"lock on state, nameless", state.Build(), true});

  // Takes the bytes by value and returns the changed copy, so base and st stay intact for the
  // cases that follow.
  auto edit = [](std::vector<uint8_t> b, auto change) {
    change(b);
    return b;
  };
  // The name starts at byte 44: V at 44, a at 46, r at 48 and the NUL at 50, which makes 52 bytes.
  // The offsets edited below rest on this layout.
  std::vector<uint8_t> base = WithName(u"Var");  // 44 + 8 bytes
  // Size and NameOffset are both lowered to 43, so they still agree as in a nameless entry and the
  // minimum size is what refuses it.
  cases.push_back({"size 43", edit(Nameless(kVendorA).Build(), [](auto& b) { Put16(b, 4, 43); Put16(b, 6, 43); }), false});
  cases.push_back({"version 0x20000", edit(base, [](auto& b) { Put32(b, 0, 0x20000); }), false});
  cases.push_back({"max size 0", edit(base, [](auto& b) { Put32(b, 28, 0); }), false});
  cases.push_back({"lock type 4", edit(base, [](auto& b) { b[40] = 4; }), false});
  // Offset 46 is even, lies inside the entry and leaves the terminated string "ar", so this case
  // fails just because the name does not start right after the 44-byte header.
  cases.push_back({"name offset 46", edit(base, [](auto& b) { Put16(b, 6, 46); }), false});
  // NameOffset 60 points beyond the 52 bytes that Size declares.
  cases.push_back({"name offset past size", edit(base, [](auto& b) { Put16(b, 6, 60); }), false});
  // Byte 50 is the low half of the terminator, so the last character becomes x and the name runs
  // to the end of the entry unterminated.
  cases.push_back({"name without NUL", edit(base, [](auto& b) { b[50] = 'x'; }), false});
  // Clearing the a leaves "V" followed by an early NUL, while the final NUL at 50 stays. A name
  // has to fill its space exactly, so ending correctly is not enough.
  cases.push_back({"NUL before the end", edit(base, [](auto& b) { b[46] = 0; b[47] = 0; }), false});
  // The buffer grows together with Size, from 52 to 53 bytes, so the two agree. What is wrong is
  // the name area of 9 bytes, which is no whole number of 16-bit characters.
  cases.push_back({"odd size", edit(base, [](auto& b) { b.push_back(0); Put16(b, 4, 53); }), false});
  // A lock-on-state entry whose NameOffset is not just after the state name.
  std::vector<uint8_t> st = [&] {
    // The state fields take 18 bytes after the header, so the state name S starts at 62 and the
    // variable name at 66, where NameOffset must point.
    platform::PolicySpec s = Named(kVendorA, u"Var", POLICY_LOCK_ON_STATE);
    s.state_name = u"S";
    return s.Build();
  }();
  // 44 would be right for the other lock types, but here it points at the start of the state
  // fields instead of at 66.
  cases.push_back({"state name offset mismatch", edit(st, [](auto& b) { Put16(b, 6, 44); }), false});
  // The loop hits the terminators at 64 and 72, so a search for the end of the state name finds
  // none and has to stop at the end of the entry.
  cases.push_back({"state name without NUL", edit(st, [](auto& b) {
                     // "S\0" at 62, name "Var\0" at 66; kill every NUL from 62 on.
                     for (size_t i = 62; i < b.size(); i += 2) { if (b[i] == 0 && b[i + 1] == 0) b[i] = 'z'; }
                   }), false});
  // Lock-on-state without room for any state name.
  cases.push_back({"state type, 44 bytes", edit(Nameless(kVendorA).Build(), [](auto& b) { b[40] = POLICY_LOCK_ON_STATE; }), false});

  for (const EntryCase& c : cases) EXPECT_EQ(Check(c.bytes), c.valid) << c.what;
  EXPECT_FALSE(nvram::CheckPolicyEntry(nullptr));
}

// Start and state -------------------------------------------------------------

TEST_F(PolicyEngineTest, BeforeStart_EveryOperationIsNotReady) {
  // Set to the opposite of the expected answer, so the test shows that the call really writes it.
  // This query succeeds before the start, unlike the operations below.
  uefi::Boolean enabled = uefi::kTrue;
  EXPECT_EQ(nvram::PoliciesEnabled(&enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, uefi::kFalse);
  EXPECT_EQ(Add(Named(kVendorA, u"X")), EFI_NOT_READY);
  uint32_t size = 0;
  // The same arguments succeed on a started engine with an empty table, so the status here comes
  // from the missing start and not from the null buffer.
  EXPECT_EQ(nvram::DumpPolicies(nullptr, &size), EFI_NOT_READY);
  EXPECT_EQ(nvram::LockPolicies(), EFI_NOT_READY);
  EXPECT_EQ(nvram::DisablePolicies(), EFI_NOT_READY);
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"X", &kVendorA, 0, 0, nullptr), EFI_NOT_READY);
  EXPECT_EQ(nvram::LockVariableNow(u"X", &kVendorA), EFI_NOT_READY);
}

TEST_F(PolicyEngineTest, Start_RegistersCheckAndHandlerOnce) {
  // Zero before the start shows that the handler counted afterwards comes from StartPolicyEngine
  // and not from the fixture.
  EXPECT_EQ(machine().SmiHandlerCount(nvram::kVariablePolicySmiGuid), 0u);
  StartEngine();
  EXPECT_EQ(machine().SmiHandlerCount(nvram::kVariablePolicySmiGuid), 1u);
  ASSERT_EQ(nvram::gCheckList.CheckCount, 1u);
  EXPECT_EQ(nvram::gCheckList.Checks[0], &nvram::PolicySetVariableCheck);
  uefi::Boolean enabled = uefi::kFalse;
  EXPECT_EQ(nvram::PoliciesEnabled(&enabled), EFI_SUCCESS);
  EXPECT_EQ(enabled, uefi::kTrue);
  EXPECT_EQ(nvram::PoliciesEnabled(nullptr), EFI_INVALID_PARAMETER);

  // A repeated start must register nothing more, or the same check would stand in the list twice.
  // The two counts after it confirm this.
  EXPECT_EQ(nvram::StartPolicyEngine(nvram::GetVariable, BufferCheck()), EFI_ALREADY_STARTED);
  EXPECT_EQ(machine().SmiHandlerCount(nvram::kVariablePolicySmiGuid), 1u);
  EXPECT_EQ(nvram::gCheckList.CheckCount, 1u);
}

TEST_F(PolicyEngineTest, Start_WithoutPoolLeavesEngineNotReady) {
  // The callback decides whether an allocation fails, and returning true refuses whatever size is
  // asked for.
  machine().SetSmmAllocationFailure([](uint64_t) { return true; });
  EXPECT_EQ(nvram::StartPolicyEngine(nvram::GetVariable, BufferCheck()), EFI_OUT_OF_RESOURCES);
  // A started engine would answer EFI_SUCCESS to a first lock, so EFI_NOT_READY shows that the
  // failed start left no half-ready engine behind.
  EXPECT_EQ(nvram::LockPolicies(), EFI_NOT_READY);
  EXPECT_EQ(machine().SmiHandlerCount(nvram::kVariablePolicySmiGuid), 0u);
}

TEST_F(PolicyEngineTest, LockAndDisable) {
  StartEngine();
  // Disabling is refused on a started engine even before the lock, so the same status after the
  // lock is no effect of locking.
  EXPECT_EQ(nvram::DisablePolicies(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(nvram::LockPolicies(), EFI_SUCCESS);
  // Locking is no idempotent call: the first one succeeds and a repeat is refused, so a caller can
  // tell that the table was already locked.
  EXPECT_EQ(nvram::LockPolicies(), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Add(Named(kVendorA, u"X")), EFI_WRITE_PROTECTED);
  EXPECT_EQ(nvram::LockVariableNow(u"X", &kVendorA), EFI_WRITE_PROTECTED);
  EXPECT_EQ(nvram::DisablePolicies(), EFI_WRITE_PROTECTED);
  // The refused add and the refused LockVariableNow above must not have left an entry behind.
  EXPECT_EQ(nvram::gPolicyEngine.Count, 0u);
}

TEST_F(PolicyEngineTest, Services_TableHoldsRevisionAndMembers) {
  uint64_t first = 0;
  // Copies the first 8 bytes instead of naming a member, which pins the revision to the very start
  // of the table and to a width of 64 bits.
  std::memcpy(&first, &nvram::gPolicyServices, sizeof(first));
  EXPECT_EQ(first, 0x10000u);
  EXPECT_EQ(nvram::gPolicyServices.AddPolicy, &nvram::AddPolicy);
  EXPECT_EQ(nvram::gPolicyServices.DumpPolicies, &nvram::DumpPolicies);
  EXPECT_EQ(nvram::gPolicyServices.LockPolicies, &nvram::LockPolicies);
  EXPECT_EQ(nvram::gPolicyServices.DisablePolicies, &nvram::DisablePolicies);
  EXPECT_EQ(nvram::gPolicyServices.PoliciesEnabled, &nvram::PoliciesEnabled);
}

// AddPolicy --------------------------------------------------------------------

TEST_F(PolicyEngineTest, AddPolicy_RefusesBadEntriesAndDuplicates) {
  StartEngine();
  std::vector<uint8_t> bad = WithName(u"X");
  Put32(bad, 28, 0);  // MaxSize 0
  EXPECT_EQ(Add(bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::AddPolicy(nullptr), EFI_INVALID_PARAMETER);

  // What counts as a duplicate is the namespace together with the name. The next line differs in
  // lock type and is still refused, while another namespace or a pattern is accepted.
  EXPECT_EQ(Add(Named(kVendorA, u"Boot0001")), EFI_SUCCESS);
  EXPECT_EQ(Add(Named(kVendorA, u"Boot0001", POLICY_LOCK_NOW)), EFI_ALREADY_STARTED);
  EXPECT_EQ(Add(Named(kVendorB, u"Boot0001")), EFI_SUCCESS);      // other namespace
  EXPECT_EQ(Add(Named(kVendorA, u"Boot####")), EFI_SUCCESS);      // a pattern is another name
  EXPECT_EQ(Add(Named(kVendorA, u"Boot####")), EFI_ALREADY_STARTED);  // the same pattern twice
  EXPECT_EQ(Add(Nameless(kVendorA)), EFI_SUCCESS);
  EXPECT_EQ(Add(Nameless(kVendorA)), EFI_ALREADY_STARTED);
  // An entry for the empty name meets the nameless entry's duplicate test.
  EXPECT_EQ(Add(Named(kVendorA, u"")), EFI_SUCCESS);
  // Repeats the nameless-then-empty order in a second namespace. Both fit this way round, in
  // contrast to the reverse order tested below.
  EXPECT_EQ(Add(Nameless(kVendorB)), EFI_SUCCESS);
  EXPECT_EQ(Add(Named(kVendorB, u"")), EFI_SUCCESS);
  // The other way round, the nameless entry is tested as the empty name and
  // meets the empty-name entry at strength 0.
  const Guid kVendorC = {0xC0C0C0C0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(Add(Named(kVendorC, u"")), EFI_SUCCESS);
  EXPECT_EQ(Add(Nameless(kVendorC)), EFI_ALREADY_STARTED);
  // Two named entries, one pattern, the nameless and empty pair for kVendorA, the same pair for
  // kVendorB and the empty name for kVendorC make 8. Refused entries do not count.
  EXPECT_EQ(nvram::gPolicyEngine.Count, 8u);
}

TEST_F(PolicyEngineTest, AddPolicy_GrowsIn4KiBStepsAndKeepsOrder) {
  StartEngine();
  // 1,000-byte entries: name of 477 characters.
  std::vector<std::vector<uint8_t>> added;
  // The size follows from 44 header bytes plus 478 characters of 2 bytes each, the NUL included.
  // Nine of these cross the 4 KiB limit twice.
  for (int i = 0; i < 9; ++i) {
    std::u16string name(477, u'a');
    // A different first letter in each round keeps the names distinct, as a repeated name would be
    // refused as a duplicate.
    name[0] = static_cast<char16_t>(u'A' + i);
    added.push_back(Named(kVendorA, name).Build());
    ASSERT_EQ(added.back().size(), 1000u);
    ASSERT_EQ(Add(added.back()), EFI_SUCCESS);
    uint32_t used = 1000u * (i + 1);
    EXPECT_EQ(nvram::gPolicyEngine.Used, used);
    // Rounds the used bytes up to whole 4,096-byte steps: 4,000 used gives 4,096, 5,000 gives
    // 8,192 and 9,000 gives 12,288.
    EXPECT_EQ(nvram::gPolicyEngine.Allocated, (used + 4095) / 4096 * 4096);
  }
  EXPECT_EQ(nvram::gPolicyEngine.Count, 9u);
  // Exactly the used size, so the dump has to succeed without any spare room.
  std::vector<uint8_t> table(9000);
  uint32_t size = 9000;
  ASSERT_EQ(nvram::DumpPolicies(table.data(), &size), EFI_SUCCESS);
  // Each entry must sit at its own multiple of 1,000, byte for byte, which shows that growing the
  // table kept both contents and order.
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(std::equal(added[i].begin(), added[i].end(), table.begin() + 1000 * i)) << i;
  }
}

TEST_F(PolicyEngineTest, AddPolicy_OutOfPoolLeavesTableUnchanged) {
  StartEngine();
  ASSERT_EQ(Add(Named(kVendorA, u"A")), EFI_SUCCESS);  // first 4 KiB block
  // Taken after the first add, so the table's block is already counted and later comparisons show
  // whether a block was leaked or lost.
  size_t live = machine().LiveSmmAllocations();
  machine().SetSmmAllocationFailure([](uint64_t) { return true; });
  // Fits the block: no allocation needed.
  EXPECT_EQ(Add(Named(kVendorA, u"B")), EFI_SUCCESS);
  // The entry needs 44 + 2 * 2,101 = 4,246 bytes, more than a whole 4 KiB block, so adding it
  // forces the table to grow.
  std::u16string big(2100, u'c');
  EXPECT_EQ(Add(Named(kVendorA, big)), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(nvram::gPolicyEngine.Count, 2u);
  EXPECT_EQ(nvram::gPolicyEngine.Allocated, 4096u);
  EXPECT_EQ(machine().LiveSmmAllocations(), live);
  // Lifts the failure and repeats the same add, which shows that the pool alone stood in its way.
  // Two 48-byte entries plus 4,246 bytes make 4,342, hence two blocks of 4 KiB.
  machine().SetSmmAllocationFailure(nullptr);
  EXPECT_EQ(Add(Named(kVendorA, big)), EFI_SUCCESS);
  EXPECT_EQ(nvram::gPolicyEngine.Allocated, 8192u);
  EXPECT_EQ(machine().LiveSmmAllocations(), live);  // the old block was freed
}

// DumpPolicies ---------------------------------------------------------------------

TEST_F(PolicyEngineTest, DumpPolicies_SizeProtocol) {
  StartEngine();
  uint32_t size = 0;
  EXPECT_EQ(nvram::DumpPolicies(nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::DumpPolicies(nullptr, &size), EFI_SUCCESS);  // empty table
  EXPECT_EQ(size, 0u);
  std::vector<uint8_t> entry = Named(kVendorA, u"Var").Build();
  ASSERT_EQ(Add(entry), EFI_SUCCESS);
  size = 4;
  // Once the table holds data, a null buffer with a non-zero size is a bad argument and not a size
  // query. The next call relies on size still being below the 52 bytes needed.
  EXPECT_EQ(nvram::DumpPolicies(nullptr, &size), EFI_INVALID_PARAMETER);
  uint8_t small[4];
  EXPECT_EQ(nvram::DumpPolicies(small, &size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, entry.size());
  // Ten bytes too many, filled with a marker. The call must lower size to the bytes really written
  // and leave the last byte of the buffer alone.
  std::vector<uint8_t> out(entry.size() + 10, 0xCC);
  size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(nvram::DumpPolicies(out.data(), &size), EFI_SUCCESS);
  EXPECT_EQ(size, entry.size());
  EXPECT_TRUE(std::equal(entry.begin(), entry.end(), out.begin()));
  EXPECT_EQ(out.back(), 0xCC);
}

// FindMatchingPolicy ------------------------------------------------------------------

TEST_F(PolicyEngineTest, FindMatchingPolicy_ExactBeatsPatternBeatsNamespace) {
  StartEngine();
  // Each policy gets its own maximum size, which serves below to tell which one was found.
  platform::PolicySpec pattern = Named(kVendorA, u"Boot####");
  pattern.max_size = 100;
  platform::PolicySpec exact = Named(kVendorA, u"Boot0001");
  exact.max_size = 200;
  platform::PolicySpec wide = Nameless(kVendorA);
  wide.max_size = 300;
  // Added from the widest to the most exact, so a search that took the first match in table order
  // would return the wrong policy.
  ASSERT_EQ(Add(wide), EFI_SUCCESS);
  ASSERT_EQ(Add(pattern), EFI_SUCCESS);
  ASSERT_EQ(Add(exact), EFI_SUCCESS);

  struct Case {
    const char16_t* name;
    uint32_t max_size;  // identifies the winner; 0 = no match
    uint8_t strength;
  };
  // Strength counts the wildcards used, with 0 for an exact name and 255 for the nameless policy.
  // A # takes one hex digit of either case, so Boot00aF matches the pattern. The G, the extra
  // digit and the missing digits make the last three names fall back to the nameless policy.
  const Case cases[] = {
      {u"Boot0001", 200, 0}, {u"Boot0002", 100, 4}, {u"Boot00aF", 100, 4},
      {u"Boot000G", 300, 255}, {u"Boot00001", 300, 255}, {u"Boot", 300, 255},
  };
  for (const Case& c : cases) {
    // Neither 0, 4 nor 255, so a strength that was not written would show up.
    uint8_t strength = 7;
    const nvram::VariablePolicyEntry* found = nvram::FindMatchingPolicy(c.name, &kVendorA, &strength);
    ASSERT_NE(found, nullptr);
    uint32_t max_size;
    // MaxSize lies at byte 28. Copying it avoids a misaligned read, since entries follow one
    // another in the table without regard to 4-byte alignment.
    std::memcpy(&max_size, reinterpret_cast<const uint8_t*>(found) + 28, 4);
    EXPECT_EQ(max_size, c.max_size);
    EXPECT_EQ(strength, c.strength);
  }
  uint8_t strength = 7;
  EXPECT_EQ(nvram::FindMatchingPolicy(u"Boot0001", &kVendorB, &strength), nullptr);
  // Strength 0 also stands for an exact match, so a caller has to test the returned pointer before
  // it reads anything into the strength.
  EXPECT_EQ(strength, 0);
}

TEST_F(PolicyEngineTest, FindMatchingPolicy_EqualStrengthEarlierWins) {
  StartEngine();
  // A# and #1 each match A1 with one wildcard, since A is a hex digit too. Their strengths tie at
  // 1, which leaves the order of adding to decide.
  platform::PolicySpec first = Named(kVendorA, u"A#");
  first.max_size = 1;
  platform::PolicySpec second = Named(kVendorA, u"#1");
  second.max_size = 2;
  ASSERT_EQ(Add(first), EFI_SUCCESS);
  ASSERT_EQ(Add(second), EFI_SUCCESS);
  // The strength output is optional, and null is accepted here.
  const nvram::VariablePolicyEntry* found = nvram::FindMatchingPolicy(u"A1", &kVendorA, nullptr);
  ASSERT_NE(found, nullptr);
  uint32_t max_size;
  std::memcpy(&max_size, reinterpret_cast<const uint8_t*>(found) + 28, 4);
  EXPECT_EQ(max_size, 1u);
}

// PolicySetVariableCheck ----------------------------------------------------------------

TEST_F(PolicyEngineTest, Check_SizeAndAttributeRulesSpareDeletions) {
  StartEngine();
  platform::PolicySpec spec = Named(kVendorA, u"Var");
  spec.min_size = 4;
  spec.max_size = 8;
  spec.required_attributes = uefi::EFI_VARIABLE_NON_VOLATILE;
  spec.forbidden_attributes = uefi::EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Add(spec), EFI_SUCCESS);
  // Holds the required bit and lacks the forbidden one, so rows that use it unchanged are decided
  // by size alone.
  const uint32_t ok = uefi::EFI_VARIABLE_NON_VOLATILE | uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS;
  struct Case {
    uint32_t attributes;
    uint64_t size;
    Status expected;
  };
  // Both size limits are inclusive: 4 and 8 pass, 3 and 9 fail. Size 0 without the append bit is a
  // deletion and skips the size and attribute rules, even with the forbidden bit set.
  const Case cases[] = {
      {ok, 4, EFI_SUCCESS},
      {ok, 8, EFI_SUCCESS},
      {ok, 3, EFI_INVALID_PARAMETER},
      {ok, 9, EFI_INVALID_PARAMETER},
      {uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS, 4, EFI_INVALID_PARAMETER},
      {ok | uefi::EFI_VARIABLE_RUNTIME_ACCESS, 4, EFI_INVALID_PARAMETER},
      {0, 0, EFI_SUCCESS},                                      // deletion
      {uefi::EFI_VARIABLE_RUNTIME_ACCESS, 0, EFI_SUCCESS},       // deletion
      {ok | uefi::EFI_VARIABLE_APPEND_WRITE, 0, EFI_INVALID_PARAMETER},  // empty append is no deletion
  };
  for (const Case& c : cases) {
    // The data pointer is null although some sizes are not zero, so these rules must decide from
    // size and attributes without reading the payload.
    EXPECT_EQ(nvram::PolicySetVariableCheck(u"Var", &kVendorA, c.attributes, c.size, nullptr), c.expected)
        << std::hex << c.attributes << " size " << c.size;
  }
  // No policy: anything goes.
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Other", &kVendorA, 0x7F, 1u << 20, nullptr), EFI_SUCCESS);
}

// The lock types read the store chain (lock-on-create through the driver's
// GetVariable): a change of the stores changes the verdict.
TEST_F(PolicyEngineTest, Check_LockTypesReadTheStoreChain) {
  StartEngine();
  ASSERT_EQ(Add(Named(kVendorA, u"Now", POLICY_LOCK_NOW)), EFI_SUCCESS);
  ASSERT_EQ(Add(Named(kVendorA, u"Create", POLICY_LOCK_ON_CREATE)), EFI_SUCCESS);
  ASSERT_EQ(Add(Named(kVendorA, u"Free", POLICY_LOCK_NONE)), EFI_SUCCESS);
  platform::PolicySpec state = Named(kVendorA, u"Stated", POLICY_LOCK_ON_STATE);
  state.state_namespace = kVendorB;
  state.state_name = u"Gate";
  state.state_value = 0x5A;
  ASSERT_EQ(Add(state), EFI_SUCCESS);

  // A one-byte write with ordinary attributes, so what differs between calls is the policy and the
  // content of the stores.
  auto check = [](const char16_t* name) {
    return nvram::PolicySetVariableCheck(name, &kVendorA, kNvBsRt, 1, "x");
  };
  EXPECT_EQ(check(u"Now"), EFI_WRITE_PROTECTED);
  // A deletion of the same variable. It escapes the size and attribute rules, but not the lock.
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Now", &kVendorA, 0, 0, nullptr), EFI_WRITE_PROTECTED);
  EXPECT_EQ(check(u"Free"), EFI_SUCCESS);

  EXPECT_EQ(check(u"Create"), EFI_SUCCESS);  // does not exist yet
  // Existence is what matters to lock-on-create, whatever the length of the data.
  vars().Set(u"Create", kVendorA, {1, 2, 3});
  EXPECT_EQ(check(u"Create"), EFI_WRITE_PROTECTED);
  vars().Remove(u"Create", kVendorA);
  // The non-volatile copy is gone by now, so the lock can come just from the volatile one.
  vars().Set(u"Create", kVendorA, {1}, /*in_volatile=*/true);
  EXPECT_EQ(check(u"Create"), EFI_WRITE_PROTECTED);  // any store of the chain
  vars().Set(u"Create", kVendorB, {1});
  vars().Remove(u"Create", kVendorA);
  EXPECT_EQ(check(u"Create"), EFI_SUCCESS);  // another namespace's variable

  struct StateCase {
    const char* what;
    const Guid* guid;
    std::vector<uint8_t> value;  // empty: no state variable
    Status expected;
  };
  const StateCase states[] = {
      {"no state variable", &kVendorB, {}, EFI_SUCCESS},
      {"locking value", &kVendorB, {0x5A}, EFI_WRITE_PROTECTED},
      {"other value", &kVendorB, {0x5B}, EFI_SUCCESS},
      {"2 bytes: too small counts as unlocked", &kVendorB, {0x5A, 0x00}, EFI_SUCCESS},
      {"state name in another namespace", &kVendorA, {0x5A}, EFI_SUCCESS},
  };
  for (const StateCase& c : states) {
    // Removes the state variable of the previous row. The policies live in the engine and not in
    // the stores, so the Stated entry stays in force.
    vars().Clear();
    if (!c.value.empty()) vars().Set(u"Gate", *c.guid, c.value);
    EXPECT_EQ(check(u"Stated"), c.expected) << c.what;
  }
}

// A state variable that reads with no data has no first byte to compare, not
// even against a locking value of 0.
TEST_F(PolicyEngineTest, Check_EmptyStateVariableDoesNotLock) {
  StartEngine();
  platform::PolicySpec state = Named(kVendorA, u"Stated", POLICY_LOCK_ON_STATE);
  state.state_namespace = kVendorB;
  state.state_name = u"Gate";
  // Zero is the risky choice here, because a cleared byte that was never read from the variable
  // would compare equal to it.
  state.state_value = 0;
  ASSERT_EQ(Add(state), EFI_SUCCESS);
  vars().Set(u"Gate", kVendorB, {});
  // Confirms the premise first: the read succeeds and reports 0 bytes. Success alone therefore
  // proves no data, and the check has to look at the returned size as well.
  uint64_t size = 1;
  uint8_t byte = 0xEE;
  ASSERT_EQ(nvram::GetVariable(u"Gate", &kVendorB, nullptr, &size, &byte), EFI_SUCCESS);
  ASSERT_EQ(size, 0u);
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Stated", &kVendorA, kNvBsRt, 1, "x"), EFI_SUCCESS);
  // One real zero byte in the same variable does lock, so the result above came from the missing
  // data and not from the value.
  vars().Set(u"Gate", kVendorB, {0});
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Stated", &kVendorA, kNvBsRt, 1, "x"), EFI_WRITE_PROTECTED);
}

TEST_F(PolicyEngineTest, Check_UnreadableStateVariableAborts) {
  // The getter handed over at the start serves lock-on-create. The state variable is read from the
  // stores directly, so the test has to damage the store to make that read fail.
  StartEngine(FailingGetVariable);
  platform::PolicySpec state = Named(kVendorA, u"Stated", POLICY_LOCK_ON_STATE);
  state.state_namespace = kVendorB;
  state.state_name = u"Gate";
  ASSERT_EQ(Add(state), EFI_SUCCESS);
  ASSERT_EQ(Add(Named(kVendorA, u"Create", POLICY_LOCK_ON_CREATE)), EFI_SUCCESS);
  // The state record's chain ends on a head with a shorter name, so its data
  // cannot be located.
  vars().SetNvExtra([](store_builder::StoreImage& nv) {
    const size_t gate = nv.AddVariable(u"Gate", kVendorB, {0x5A});
    const size_t other = nv.AddVariable(u"B", kVendorB, {});
    // The link is relative to the record that holds it, hence the distance from gate to other and
    // not a position in the store.
    nv.SetNext(gate, static_cast<uint32_t>(other - gate));
  });
  // A state that cannot be read is an error that stops the write. It is not treated like a missing
  // state variable, which would let the write through.
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Stated", &kVendorA, kNvBsRt, 1, "x"), EFI_ABORTED);
  // Lock-on-create knows only "exists" (EFI_BUFFER_TOO_SMALL) or not.
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Create", &kVendorA, kNvBsRt, 1, "x"), EFI_SUCCESS);
}

// The state variable has no runtime access, so after the runtime command the
// public GetVariable hides it; the lock must hold all the same.
TEST_F(PolicyEngineTest, Check_LockOnStateHoldsAtRuntime) {
  StartEngine();
  platform::PolicySpec state = Named(kVendorA, u"Stated", POLICY_LOCK_ON_STATE);
  state.state_namespace = kVendorB;
  state.state_name = u"Gate";
  state.state_value = 0x5A;
  ASSERT_EQ(Add(state), EFI_SUCCESS);
  vars().SetWith(u"Gate", kVendorB, {0x5A},
                 uefi::EFI_VARIABLE_NON_VOLATILE | uefi::EFI_VARIABLE_BOOTSERVICE_ACCESS);
  // Shows that the lock works before the switch, so the second check tests the change to runtime
  // alone.
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Stated", &kVendorA, kNvBsRt, 1, "x"), EFI_WRITE_PROTECTED);

  // Sets the driver's flag directly in place of the runtime command.
  nvram::gDriverFlags.AtRuntime = 1;
  uint8_t byte = 0;
  uint64_t size = 1;
  // Confirms that the variable is now hidden. A check that used this call would take the state for
  // missing and drop the lock.
  ASSERT_EQ(nvram::GetVariable(u"Gate", &kVendorB, nullptr, &size, &byte), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Stated", &kVendorA, kNvBsRt, 1, "x"), EFI_WRITE_PROTECTED);
}

// MakeLockNowPolicy / LockVariableNow ---------------------------------------------------------

TEST_F(PolicyEngineTest, MakeLockNowPolicy_BuildsAValidEntry) {
  StartEngine();
  nvram::VariablePolicyEntry* entry = nullptr;
  EXPECT_EQ(nvram::MakeLockNowPolicy(&kVendorA, u"Var", nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(nvram::MakeLockNowPolicy(&kVendorA, u"Var", &entry), EFI_SUCCESS);
  // The test's own builder gives the reference bytes. Size is compared first, so that memcmp stays
  // inside both buffers.
  std::vector<uint8_t> expected = Named(kVendorA, u"Var", POLICY_LOCK_NOW).Build();
  ASSERT_EQ(entry->Size, expected.size());
  EXPECT_EQ(0, std::memcmp(entry, expected.data(), expected.size()));
  // The caller owns the built entry and has to free it.
  nvram::frame::FreePool(entry);

  // A null name gives a nameless entry, recognisable by NameOffset being equal to Size, with both
  // at 44.
  ASSERT_EQ(nvram::MakeLockNowPolicy(&kVendorA, nullptr, &entry), EFI_SUCCESS);
  EXPECT_EQ(entry->Size, 44);
  EXPECT_EQ(entry->NameOffset, 44);
  EXPECT_TRUE(nvram::CheckPolicyEntry(entry));
  nvram::frame::FreePool(entry);

  // 32,746 characters + NUL = 65,494 bytes + 44 = 65,538: too big.
  std::u16string huge(32746, u'n');
  EXPECT_EQ(nvram::MakeLockNowPolicy(&kVendorA, huge.c_str(), &entry), EFI_BUFFER_TOO_SMALL);
  // One byte above 65,535, the most that the 16-bit Size field can hold. An unchecked sum would
  // wrap to 0.
  huge.resize(32745);  // 65,536 bytes
  EXPECT_EQ(nvram::MakeLockNowPolicy(&kVendorA, huge.c_str(), &entry), EFI_BUFFER_TOO_SMALL);
  // Sizes are even, so this is the largest entry that fits the field.
  huge.resize(32744);  // 65,534 bytes
  ASSERT_EQ(nvram::MakeLockNowPolicy(&kVendorA, huge.c_str(), &entry), EFI_SUCCESS);
  EXPECT_EQ(entry->Size, 65534);
  nvram::frame::FreePool(entry);
}

TEST_F(PolicyEngineTest, LockVariableNow_IdempotentAndRefusesConflicts) {
  StartEngine();
  // Taken before the first add, so the table's first block is still missing from this count.
  size_t live = machine().LiveSmmAllocations();
  EXPECT_EQ(nvram::LockVariableNow(nullptr, &kVendorA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::LockVariableNow(u"", &kVendorA), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::LockVariableNow(u"Var", nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(nvram::LockVariableNow(u"Var", &kVendorA), EFI_SUCCESS);
  // The second call finds an exact lock-now policy, reports success and adds nothing, so the count
  // stays at 1.
  EXPECT_EQ(nvram::LockVariableNow(u"Var", &kVendorA), EFI_SUCCESS);
  EXPECT_EQ(nvram::gPolicyEngine.Count, 1u);
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Var", &kVendorA, kNvBsRt, 1, "x"), EFI_WRITE_PROTECTED);

  ASSERT_EQ(Add(Named(kVendorA, u"Open", POLICY_LOCK_NONE)), EFI_SUCCESS);
  // An exact policy that does not lock is neither replaced nor tightened, and the caller learns
  // that the variable is not locked.
  EXPECT_EQ(nvram::LockVariableNow(u"Open", &kVendorA), EFI_ACCESS_DENIED);
  // A pattern is no exact policy: the variable gets its own entry.
  ASSERT_EQ(Add(Named(kVendorB, u"Key####", POLICY_LOCK_NONE)), EFI_SUCCESS);
  EXPECT_EQ(nvram::LockVariableNow(u"Key0001", &kVendorB), EFI_SUCCESS);
  // Var, Open, the Key#### pattern and the new exact entry for Key0001.
  EXPECT_EQ(nvram::gPolicyEngine.Count, 4u);
  // The exact entry outranks the pattern for Key0001, while Key0002 still falls under the pattern
  // alone and stays writable.
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Key0001", &kVendorB, kNvBsRt, 1, "x"), EFI_WRITE_PROTECTED);
  EXPECT_EQ(nvram::PolicySetVariableCheck(u"Key0002", &kVendorB, kNvBsRt, 1, "x"), EFI_SUCCESS);
  // Only the first table block stays allocated; every built entry was freed.
  EXPECT_EQ(machine().LiveSmmAllocations(), live + 1);
}

}  // namespace
}  // namespace policy_test
