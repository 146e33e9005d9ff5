// The SetVariable check list and the variable property records, called
// directly as SetVariable, the start-up and other SMM drivers call them.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/security/policy_fixture.h"

namespace policy_test {
namespace {

using nvram::FindVariableProperty;
using nvram::GetVariableProperty;
using nvram::PHASE_EXTERNAL;
using nvram::PHASE_INTERNAL;
using nvram::RunSetVariableChecks;
using nvram::SetVariableProperty;
using nvram::VariableProperty;
using uefi::EFI_ACCESS_DENIED;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_FOUND;
using uefi::EFI_NOT_READY;
using uefi::EFI_OUT_OF_RESOURCES;
using uefi::EFI_SUCCESS;
using uefi::EFI_WRITE_PROTECTED;
using uefi::kGlobalVariableGuid;

// Exercises the gate in front of SetVariable: property records found by name and GUID, a list of
// check functions, and the lock that ends registration and starts enforcement. A typical test
// registers records or checks, calls LockCheckList, then sends requests through Run and compares
// the status. Recorder functions log their calls in g_calls and answer from g_answers; both are
// globals, reset by SetUp. Before the lock, requests pass whatever is registered, so a test that
// expects a refusal from Run has to lock first.
constexpr uint32_t kNvBsRt = 0x07;

// The defaults restrict nothing: sizes from 0 to the largest uint64_t, and attributes 0, which the
// rule table below expects to accept a kNvBsRt write from inside SMM.
VariableProperty Record(uint16_t property = 0, uint32_t attributes = 0, uint64_t min = 0, uint64_t max = ~0ull) {
  return VariableProperty{nvram::VAR_PROPERTY_REVISION, property, attributes, min, max};
}

// Compares the whole record byte by byte, so a field added to VariableProperty is covered without
// a change here.
bool SameRecord(const VariableProperty& a, const VariableProperty& b) {
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// Check functions that record their calls and answer what a test sets.
struct CheckCall {
  int id;
  // An owned copy, while `data` below keeps only the address: tests compare that pointer and must
  // not read through it later.
  std::u16string name;
  Guid guid;
  uint32_t attributes;
  uint64_t size;
  const void* data;
};
// A check function receives no context argument, so its log and its answers have to be global.
std::vector<CheckCall> g_calls;
Status g_answers[3];

// Each N gives a separate function with its own address, and the recorded id tells which one ran.
// N must stay below 3, the size of g_answers.
template <int N>
Status EFIAPI Recorder(const char16_t* name, const Guid* guid, uint32_t attributes, uint64_t size, const void* data) {
  g_calls.push_back({N, name, *guid, attributes, size, data});
  return g_answers[N];
}

class CheckListTest : public SecurityTest {
 protected:
  // The globals outlive a test, so answers or calls left by an earlier one would leak into the
  // next without this reset.
  void SetUp() override {
    SecurityTest::SetUp();
    g_calls.clear();
    for (Status& s : g_answers) s = EFI_SUCCESS;
  }
  static Status Get(const char16_t* name, const Guid& guid, VariableProperty* out) {
    return GetVariableProperty(name, &guid, out);
  }
  static Status Run(const char16_t* name, const Guid& guid, uint32_t attributes, uint64_t size,
                    uint32_t phase = PHASE_EXTERNAL) {
    // Size 0 goes with a null pointer, as in a deletion. The literal is 10 bytes with its
    // terminator, while some cases pass much larger sizes, so a check used with those must not
    // read the data.
    return RunSetVariableChecks(name, &guid, attributes, size, size != 0 ? "data....." : nullptr, phase);
  }
};

// Property records -----------------------------------------------------------

TEST_F(CheckListTest, SetProperty_RefusesBadArgumentsAndRegistersNothing) {
  VariableProperty good = Record();
  // Only revision 1 is accepted; the tests use its two neighbours, 2 and 0.
  VariableProperty revision2 = good;
  revision2.Revision = 2;
  VariableProperty revision0 = good;
  revision0.Revision = 0;
  EXPECT_EQ(SetVariableProperty(nullptr, &kVendorA, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(u"", &kVendorA, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(u"Var", nullptr, &good), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(u"Var", &kVendorA, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(u"Var", &kVendorA, &revision2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariableProperty(u"Var", &kVendorA, &revision0), EFI_INVALID_PARAMETER);
  // Revision 2 is refused for a placeholder pattern too.
  EXPECT_EQ(SetVariableProperty(u"Boot####", &kGlobalVariableGuid, &revision2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::gCheckList.EntryCount, 0u);
  // The placeholder's own revision is still 0, so the refused record was not copied into it, not
  // even in part.
  EXPECT_EQ(FindVariableProperty(u"Boot####", &kGlobalVariableGuid, false)->Revision, 0);

  VariableProperty out;
  EXPECT_EQ(GetVariableProperty(nullptr, &kVendorA, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableProperty(u"", &kVendorA, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableProperty(u"Var", nullptr, &out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableProperty(u"Var", &kVendorA, nullptr), EFI_INVALID_PARAMETER);
  // The arguments are valid here, so the status shows that none of the refused calls above left a
  // record for this name.
  EXPECT_EQ(GetVariableProperty(u"Var", &kVendorA, &out), EFI_NOT_FOUND);
}

TEST_F(CheckListTest, SetProperty_RegistersByNameAndGuidAndOverwritesInPlace) {
  VariableProperty first = Record(nvram::VAR_PROPERTY_READ_ONLY, kNvBsRt, 1, 100);
  VariableProperty second = Record(0, 0x03, 2, 50);
  ASSERT_EQ(SetVariableProperty(u"Var", &kVendorA, &first), EFI_SUCCESS);
  ASSERT_EQ(SetVariableProperty(u"Var", &kVendorB, &second), EFI_SUCCESS);
  ASSERT_EQ(SetVariableProperty(u"Var2", &kVendorA, &second), EFI_SUCCESS);
  // Name and GUID together form the key: Var under two GUIDs and Var2 under one make three
  // entries.
  EXPECT_EQ(nvram::gCheckList.EntryCount, 3u);
  VariableProperty out{};
  ASSERT_EQ(Get(u"Var", kVendorA, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameRecord(out, first));
  ASSERT_EQ(Get(u"Var", kVendorB, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameRecord(out, second));
  // A shorter and a longer name both miss, so a match needs the full name and not a common prefix.
  EXPECT_EQ(Get(u"Va", kVendorA, &out), EFI_NOT_FOUND);
  EXPECT_EQ(Get(u"Var22", kVendorA, &out), EFI_NOT_FOUND);

  // The same name again replaces the record; no second entry.
  const VariableProperty* before = FindVariableProperty(u"Var", &kVendorA, false);
  ASSERT_EQ(SetVariableProperty(u"Var", &kVendorA, &second), EFI_SUCCESS);
  EXPECT_EQ(nvram::gCheckList.EntryCount, 3u);
  // The address is unchanged: the record is overwritten inside its entry, and a pointer obtained
  // earlier sees the new values.
  EXPECT_EQ(FindVariableProperty(u"Var", &kVendorA, false), before);
  ASSERT_EQ(Get(u"Var", kVendorA, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameRecord(out, second));

  // The entry holds its own copy of the name.
  std::u16string name = u"Copied";
  ASSERT_EQ(SetVariableProperty(name.c_str(), &kVendorA, &first), EFI_SUCCESS);
  // The caller's buffer now reads "Xopied"; an entry that had kept only the pointer would no
  // longer be found as "Copied".
  name[0] = u'X';
  EXPECT_EQ(Get(u"Copied", kVendorA, &out), EFI_SUCCESS);
}

TEST_F(CheckListTest, Builtin_UpperCaseHexWildcardOnlyForRegisteredPatterns) {
  VariableProperty out{};
  // Placeholders start all zero: a matching name has no record yet.
  EXPECT_EQ(Get(u"Boot0001", kGlobalVariableGuid, &out), EFI_NOT_FOUND);
  // FindVariableProperty returns the placeholder even while its revision is 0, whereas
  // GetVariableProperty reports it as not found. Callers of the former must check the revision
  // themselves.
  ASSERT_NE(FindVariableProperty(u"Boot0001", &kGlobalVariableGuid, true), nullptr);

  VariableProperty boot = Record(nvram::VAR_PROPERTY_READ_ONLY);
  VariableProperty hw = Record(0, 0x0F);
  ASSERT_EQ(SetVariableProperty(u"Boot####", &kGlobalVariableGuid, &boot), EFI_SUCCESS);
  ASSERT_EQ(SetVariableProperty(u"HwErrRec####", &nvram::kHardwareErrorVariableGuid, &hw), EFI_SUCCESS);
  EXPECT_EQ(nvram::gCheckList.EntryCount, 0u);  // both went into their placeholders

  struct Case {
    const char16_t* name;
    const Guid* guid;
    // Points at the local record that should come back, so one table covers both the status and
    // the contents.
    const VariableProperty* expected;  // null: EFI_NOT_FOUND
  };
  const Case cases[] = {
      {u"Boot0000", &kGlobalVariableGuid, &boot},
      {u"BootFFFF", &kGlobalVariableGuid, &boot},
      {u"Boot09AF", &kGlobalVariableGuid, &boot},
      {u"Boot####", &kGlobalVariableGuid, &boot},  // the literal pattern name
      {u"Boot00ab", &kGlobalVariableGuid, nullptr},  // lower case
      {u"Boot00aF", &kGlobalVariableGuid, nullptr},
      {u"Boot00001", &kGlobalVariableGuid, nullptr},  // too long
      {u"Boot001", &kGlobalVariableGuid, nullptr},    // too short
      {u"Boot00G1", &kGlobalVariableGuid, nullptr},
      {u"boot0001", &kGlobalVariableGuid, nullptr},
      {u"Boot0001", &kVendorA, nullptr},  // another GUID
      {u"HwErrRec0001", &nvram::kHardwareErrorVariableGuid, &hw},
      {u"HwErrRec0001", &kGlobalVariableGuid, nullptr},
      {u"Driver0001", &kGlobalVariableGuid, nullptr},  // its placeholder is still zero
  };
  // The index identifies a failing row, since several rows share a name and differ only in the
  // GUID.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Status status = Get(c.name, *c.guid, &out);
    if (c.expected == nullptr) {
      EXPECT_EQ(status, EFI_NOT_FOUND) << "case " << i;
    } else {
      EXPECT_EQ(status, EFI_SUCCESS) << "case " << i;
      EXPECT_TRUE(SameRecord(out, *c.expected)) << "case " << i;
    }
  }
  // Without the wildcard only the exact pattern name finds the placeholder.
  EXPECT_EQ(FindVariableProperty(u"Boot0001", &kGlobalVariableGuid, false), nullptr);
  EXPECT_NE(FindVariableProperty(u"Boot####", &kGlobalVariableGuid, false), nullptr);

  // A registered exact entry is found before the pattern.
  VariableProperty exact = Record(0, 0x03);
  // Registration looks for the exact name only. If it used the wildcard, this call would overwrite
  // the Boot#### placeholder, EntryCount would stay 0, and Boot0002 below would get the wrong
  // record.
  ASSERT_EQ(SetVariableProperty(u"Boot0001", &kGlobalVariableGuid, &exact), EFI_SUCCESS);
  EXPECT_EQ(nvram::gCheckList.EntryCount, 1u);
  ASSERT_EQ(Get(u"Boot0001", kGlobalVariableGuid, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameRecord(out, exact));
  ASSERT_EQ(Get(u"Boot0002", kGlobalVariableGuid, &out), EFI_SUCCESS);
  EXPECT_TRUE(SameRecord(out, boot));
}

TEST_F(CheckListTest, SetProperty_ArrayGrowsBy8AndFailuresRegisterNothing) {
  std::vector<std::u16string> names;
  // 17 entries cross two growth steps, at the 9th and at the 17th entry.
  for (int i = 0; i < 17; ++i) {
    names.push_back(u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i)));
    // MinSize serves as a tag, so the loop below can tell whether each name still leads to its own
    // record after the array has moved.
    VariableProperty r = Record(0, 0, static_cast<uint64_t>(i));
    ASSERT_EQ(SetVariableProperty(names.back().c_str(), &kVendorA, &r), EFI_SUCCESS);
    // Slots come in blocks of 8: i = 7 gives 8, i = 8 gives 16 and i = 16 gives 24.
    EXPECT_EQ(nvram::gCheckList.EntrySlots, (static_cast<uint64_t>(i) / 8 + 1) * 8);
  }
  for (int i = 0; i < 17; ++i) {
    VariableProperty out{};
    ASSERT_EQ(Get(names[i].c_str(), kVendorA, &out), EFI_SUCCESS);
    EXPECT_EQ(out.MinSize, static_cast<uint64_t>(i));
  }
  // 17 entries, 24 slots: 7 more fit. Fill them, then make the next
  // growth fail: the entry allocated for it is freed again.
  for (int i = 17; i < 24; ++i) {
    // A different prefix and the letters R to X keep these seven names apart from the earlier
    // ones; a repeated name would overwrite a record and leave a slot free.
    std::u16string name = u"More" + std::u16string(1, static_cast<char16_t>(u'A' + i));
    VariableProperty r = Record();
    ASSERT_EQ(SetVariableProperty(name.c_str(), &kVendorA, &r), EFI_SUCCESS);
  }
  // The baseline for the failure cases: a refused registration must bring the number of live
  // blocks back to this value.
  size_t live = machine().LiveSmmAllocations();
  // The array holds pointers to entries, and the next step goes from 24 to 32 slots, which is 256
  // bytes with 8-byte pointers.
  const uint64_t grown_array = 32 * sizeof(void*);
  // Only a request of exactly the array's size fails, so the entry's own allocation still succeeds
  // and the clean-up after it is exercised. This depends on an entry not having that same size.
  machine().SetSmmAllocationFailure([&](uint64_t bytes) { return bytes == grown_array; });
  VariableProperty r = Record();
  EXPECT_EQ(SetVariableProperty(u"Overflow", &kVendorA, &r), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(machine().LiveSmmAllocations(), live);
  EXPECT_EQ(nvram::gCheckList.EntryCount, 24u);
  // r is passed again as the record to register below, so a failed lookup must leave it unchanged;
  // a cleared revision would turn the later statuses into EFI_INVALID_PARAMETER.
  EXPECT_EQ(Get(u"Overflow", kVendorA, &r), EFI_NOT_FOUND);
  // The entry itself cannot be allocated.
  machine().SetSmmAllocationFailure([](uint64_t) { return true; });
  EXPECT_EQ(SetVariableProperty(u"Overflow", &kVendorA, &r), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(machine().LiveSmmAllocations(), live);
  machine().SetSmmAllocationFailure(nullptr);
  // The same request now succeeds, which shows that the two failures left the list usable.
  EXPECT_EQ(SetVariableProperty(u"Overflow", &kVendorA, &r), EFI_SUCCESS);
  EXPECT_EQ(nvram::gCheckList.EntrySlots, 32u);
  // One more block: the new entry (the grown array replaced the old one).
  EXPECT_EQ(machine().LiveSmmAllocations(), live + 1);
  // Every earlier entry is still found.
  VariableProperty out{};
  EXPECT_EQ(Get(u"VarA", kVendorA, &out), EFI_SUCCESS);
}

// Registration and the lock ---------------------------------------------------

TEST_F(CheckListTest, Lock_ClosesRegistrationAndStartsTheRules) {
  VariableProperty read_only = Record(nvram::VAR_PROPERTY_READ_ONLY);
  ASSERT_EQ(SetVariableProperty(u"Frozen", &kVendorA, &read_only), EFI_SUCCESS);
  ASSERT_EQ(nvram::AddSetVariableCheck(Recorder<0>), EFI_SUCCESS);
  EXPECT_EQ(nvram::AddSetVariableCheck(nullptr), EFI_INVALID_PARAMETER);
  // With this answer a check that runs shows in the returned status as well as in g_calls.
  g_answers[0] = uefi::EFI_SECURITY_VIOLATION;

  // Unlocked: no rule applies, no check runs.
  EXPECT_EQ(Run(u"Frozen", kVendorA, kNvBsRt, 4), EFI_SUCCESS);
  EXPECT_TRUE(g_calls.empty());

  // Locking is idempotent: the second call also reports success.
  EXPECT_EQ(nvram::LockCheckList(), EFI_SUCCESS);
  EXPECT_EQ(nvram::LockCheckList(), EFI_SUCCESS);
  EXPECT_TRUE(nvram::gDriverFlags.CheckListLocked);
  // The read-only record answers here, not the check, which would have given
  // EFI_SECURITY_VIOLATION. "Other" has no record, so its request gets as far as the check.
  EXPECT_EQ(Run(u"Frozen", kVendorA, kNvBsRt, 4), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Run(u"Other", kVendorA, kNvBsRt, 4), uefi::EFI_SECURITY_VIOLATION);

  // Registration after the lock: refused, nothing changes.
  VariableProperty open = Record();
  // Three kinds of registration are refused alike: overwriting an entry, adding a new one and
  // filling a placeholder.
  EXPECT_EQ(SetVariableProperty(u"Frozen", &kVendorA, &open), EFI_ACCESS_DENIED);
  EXPECT_EQ(SetVariableProperty(u"New", &kVendorA, &open), EFI_ACCESS_DENIED);
  EXPECT_EQ(SetVariableProperty(u"Boot####", &kGlobalVariableGuid, &open), EFI_ACCESS_DENIED);
  EXPECT_EQ(nvram::AddSetVariableCheck(Recorder<1>), EFI_ACCESS_DENIED);
  // Bad arguments still say so after the lock.
  EXPECT_EQ(SetVariableProperty(u"", &kVendorA, &open), EFI_INVALID_PARAMETER);
  // Still the one entry and the one check from before the lock.
  EXPECT_EQ(nvram::gCheckList.EntryCount, 1u);
  EXPECT_EQ(nvram::gCheckList.CheckCount, 1u);
  VariableProperty out{};
  ASSERT_EQ(Get(u"Frozen", kVendorA, &out), EFI_SUCCESS);  // lookups still work
  EXPECT_TRUE(SameRecord(out, read_only));
}

TEST_F(CheckListTest, Services_TableMembersInOrder) {
  // Callers that hold only the service table reach the same functions the other tests call
  // directly.
  EXPECT_EQ(nvram::gCheckListServices.AddSetVariableCheck, &nvram::AddSetVariableCheck);
  EXPECT_EQ(nvram::gCheckListServices.SetVariableProperty, &nvram::SetVariableProperty);
  EXPECT_EQ(nvram::gCheckListServices.GetVariableProperty, &nvram::GetVariableProperty);
}

// RunSetVariableChecks ---------------------------------------------------------

TEST_F(CheckListTest, Run_RecordRulesByPhaseAndRequest) {
  VariableProperty read_only = Record(nvram::VAR_PROPERTY_READ_ONLY);
  // Allows exactly the attributes 0x07 and sizes from 4 to 8, both ends included: the table
  // accepts 4 and 8 and refuses 3 and 9.
  VariableProperty shaped = Record(0, kNvBsRt, 4, 8);
  ASSERT_EQ(SetVariableProperty(u"ReadOnly", &kVendorA, &read_only), EFI_SUCCESS);
  ASSERT_EQ(SetVariableProperty(u"Shaped", &kVendorA, &shaped), EFI_SUCCESS);
  ASSERT_EQ(nvram::LockCheckList(), EFI_SUCCESS);

  struct Case {
    const char16_t* name;
    uint32_t attributes;
    uint64_t size;
    uint32_t phase;
    Status expected;
  };
  // The append bit decides whether size 0 is a deletion. With attributes 0x03 and size 0 the
  // request passes as a deletion; with the append bit added it is an empty append, so 0x03 is
  // compared with 0x07 and refused.
  const uint32_t append = uefi::EFI_VARIABLE_APPEND_WRITE;
  const Case cases[] = {
      {u"ReadOnly", kNvBsRt, 4, PHASE_EXTERNAL, EFI_WRITE_PROTECTED},
      {u"ReadOnly", 0, 0, PHASE_EXTERNAL, EFI_WRITE_PROTECTED},  // a deletion meets read-only
      {u"ReadOnly", kNvBsRt, 4, PHASE_INTERNAL, EFI_SUCCESS},
      {u"Shaped", kNvBsRt, 4, PHASE_EXTERNAL, EFI_SUCCESS},
      {u"Shaped", kNvBsRt, 8, PHASE_EXTERNAL, EFI_SUCCESS},
      {u"Shaped", kNvBsRt | append, 5, PHASE_EXTERNAL, EFI_SUCCESS},  // append bit is not compared
      {u"Shaped", 0x03, 4, PHASE_EXTERNAL, EFI_INVALID_PARAMETER},
      {u"Shaped", 0x03, 4, PHASE_INTERNAL, EFI_INVALID_PARAMETER},  // shape rules hold for SMM too
      {u"Shaped", kNvBsRt, 3, PHASE_EXTERNAL, EFI_INVALID_PARAMETER},
      {u"Shaped", kNvBsRt, 9, PHASE_EXTERNAL, EFI_INVALID_PARAMETER},
      {u"Shaped", 0, 0, PHASE_EXTERNAL, EFI_SUCCESS},         // deletion
      {u"Shaped", 0x03, 0, PHASE_EXTERNAL, EFI_SUCCESS},      // deletion with attributes
      {u"Shaped", 0, 5, PHASE_EXTERNAL, EFI_SUCCESS},         // no attributes: no rule
      {u"Shaped", kNvBsRt | append, 0, PHASE_EXTERNAL, EFI_SUCCESS},  // empty append: size 0 is spared
      {u"Shaped", 0x03 | append, 0, PHASE_EXTERNAL, EFI_INVALID_PARAMETER},  // ... attributes are not
      {u"Shaped", kNvBsRt, 5, PHASE_EXTERNAL, EFI_SUCCESS},
      {u"Unknown", 0x7F, 1u << 20, PHASE_EXTERNAL, EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    // std::hex stays in force on the stream, so std::dec has to come before the size to print it
    // in decimal.
    EXPECT_EQ(Run(c.name, kVendorA, c.attributes, c.size, c.phase), c.expected)
        << std::hex << c.attributes << " size " << std::dec << c.size << " phase " << c.phase;
  }

  // A record whose revision is not 1 is ignored.
  FindVariableProperty(u"ReadOnly", &kVendorA, false)->Revision = 2;
  // The revision was edited in place through the pointer from FindVariableProperty, after the
  // lock. An outside write that was refused above now passes.
  EXPECT_EQ(Run(u"ReadOnly", kVendorA, kNvBsRt, 4), EFI_SUCCESS);
  VariableProperty out{};
  EXPECT_EQ(Get(u"ReadOnly", kVendorA, &out), EFI_NOT_FOUND);
}

TEST_F(CheckListTest, Run_ChecksInOrderWithTheirArguments) {
  ASSERT_EQ(nvram::AddSetVariableCheck(Recorder<0>), EFI_SUCCESS);
  ASSERT_EQ(nvram::AddSetVariableCheck(Recorder<1>), EFI_SUCCESS);
  ASSERT_EQ(nvram::AddSetVariableCheck(Recorder<2>), EFI_SUCCESS);
  ASSERT_EQ(nvram::LockCheckList(), EFI_SUCCESS);

  const char data[] = "payload";
  // 0x47 has a bit beyond kNvBsRt, so the loop below also shows that checks receive the attributes
  // unmasked.
  EXPECT_EQ(RunSetVariableChecks(u"Var", &kVendorB, 0x47, 7, data, PHASE_EXTERNAL), EFI_SUCCESS);
  ASSERT_EQ(g_calls.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(g_calls[i].id, i);
    EXPECT_EQ(g_calls[i].name, u"Var");
    EXPECT_EQ(g_calls[i].guid, kVendorB);
    EXPECT_EQ(g_calls[i].attributes, 0x47u);
    EXPECT_EQ(g_calls[i].size, 7u);
    // Compares addresses: the check is handed the caller's buffer itself, not a copy.
    EXPECT_EQ(g_calls[i].data, data);
  }

  struct Case {
    Status answers[3];
    uint32_t phase;
    Status expected;
    // How many checks run before the walk stops: an error from the second check gives 2, and a
    // walk to the end gives 3.
    size_t calls;
  };
  const Case cases[] = {
      // The first error ends the walk.
      {{EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_ACCESS_DENIED}, PHASE_EXTERNAL, EFI_INVALID_PARAMETER, 2},
      {{EFI_WRITE_PROTECTED, EFI_SUCCESS, EFI_SUCCESS}, PHASE_EXTERNAL, EFI_WRITE_PROTECTED, 1},
      // Inside SMM a refusal to write is ignored; other errors are not.
      {{EFI_WRITE_PROTECTED, EFI_WRITE_PROTECTED, EFI_SUCCESS}, PHASE_INTERNAL, EFI_SUCCESS, 3},
      {{EFI_WRITE_PROTECTED, EFI_ACCESS_DENIED, EFI_SUCCESS}, PHASE_INTERNAL, EFI_ACCESS_DENIED, 2},
      // EFI_NOT_READY is passed up as it comes (SetVariable decides).
      {{EFI_NOT_READY, EFI_SUCCESS, EFI_SUCCESS}, PHASE_EXTERNAL, EFI_NOT_READY, 1},
      // Warnings are no errors.
      {{static_cast<Status>(1), EFI_SUCCESS, EFI_SUCCESS}, PHASE_EXTERNAL, EFI_SUCCESS, 3},
  };
  for (const Case& c : cases) {
    // The order test above and each earlier row leave calls behind, which would add to this row's
    // count.
    g_calls.clear();
    for (int i = 0; i < 3; ++i) g_answers[i] = c.answers[i];
    EXPECT_EQ(Run(u"Var", kVendorA, kNvBsRt, 1, c.phase), c.expected);
    EXPECT_EQ(g_calls.size(), c.calls);
  }

  // A read-only record answers before any check runs.
  for (Status& s : g_answers) s = EFI_SUCCESS;
  // The reset also lifts the lock; without it the registrations below would be refused with
  // EFI_ACCESS_DENIED.
  nvram::ResetCheckList();
  VariableProperty read_only = Record(nvram::VAR_PROPERTY_READ_ONLY);
  ASSERT_EQ(SetVariableProperty(u"Var", &kVendorA, &read_only), EFI_SUCCESS);
  ASSERT_EQ(nvram::AddSetVariableCheck(Recorder<0>), EFI_SUCCESS);
  ASSERT_EQ(nvram::LockCheckList(), EFI_SUCCESS);
  g_calls.clear();
  // The check would answer success, so EFI_WRITE_PROTECTED can only come from the record, and the
  // empty log confirms that the check was not reached.
  EXPECT_EQ(Run(u"Var", kVendorA, kNvBsRt, 1), EFI_WRITE_PROTECTED);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(CheckListTest, AddCheck_ArrayGrowsAndKeepsOrder) {
  for (int i = 0; i < 9; ++i) {
    // Two functions take turns so that the order can be seen. Registering the same function again
    // adds another list position, and it runs once for each.
    ASSERT_EQ(nvram::AddSetVariableCheck(i % 2 == 0 ? Recorder<0> : Recorder<1>), EFI_SUCCESS);
  }
  // The ninth check does not fit the first 8 slots, so the array grows by another 8.
  EXPECT_EQ(nvram::gCheckList.CheckSlots, 16u);
  // Taken before the lock, so the comparison below spans both locking and running.
  size_t live = machine().LiveSmmAllocations();
  ASSERT_EQ(nvram::LockCheckList(), EFI_SUCCESS);
  EXPECT_EQ(Run(u"Var", kVendorA, kNvBsRt, 1), EFI_SUCCESS);
  ASSERT_EQ(g_calls.size(), 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(g_calls[i].id, i % 2);
  EXPECT_EQ(machine().LiveSmmAllocations(), live);  // running allocates nothing

  nvram::ResetCheckList();
  // Fills the first 8 slots exactly, so the next addition has to allocate a larger array and meets
  // the forced failure.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(nvram::AddSetVariableCheck(Recorder<0>), EFI_SUCCESS);
  machine().SetSmmAllocationFailure([](uint64_t) { return true; });
  EXPECT_EQ(nvram::AddSetVariableCheck(Recorder<1>), EFI_OUT_OF_RESOURCES);
  machine().SetSmmAllocationFailure(nullptr);
  // The failed growth leaves the eight registered checks in place.
  EXPECT_EQ(nvram::gCheckList.CheckCount, 8u);
}

// ExitBootServicesReadOnlyCheck -----------------------------------------------------

TEST_F(CheckListTest, ExitBootServices_FreezesTheSixSetupVariablesForOutsideCallers) {
  struct Case {
    const char16_t* name;
    const Guid* guid;
    // True only where name and GUID both match: SetupCpuFeatures is frozen under the setup GUID
    // but not under two others, and a name one letter shorter or longer is not frozen either.
    bool frozen;
  };
  const Case cases[] = {
      {u"SetupVolatileData", &nvram::kSetupVariableGuid, true},
      {u"InitSetupVariable", &nvram::kSetupVariableGuid, true},
      {u"SetupCpuFeatures", &nvram::kSetupVariableGuid, true},
      {u"BoardInfoSetup", &nvram::kBoardInfoSetupGuid, true},
      {u"CpuSetupVolatileData", &nvram::kCpuSetupVolatileDataGuid, true},
      {u"SecureBootEnable", &nvram::kSecureBootEnableGuid, true},
      {u"SetupCpuFeatures", &kVendorA, false},
      {u"SetupCpuFeatures", &nvram::kBoardInfoSetupGuid, false},
      {u"SetupCpuFeature", &nvram::kSetupVariableGuid, false},
      {u"SetupCpuFeaturesX", &nvram::kSetupVariableGuid, false},
      {u"Setup", &nvram::kSetupVariableGuid, false},
  };
  for (const Case& c : cases) {
    // Before the flag is set, the frozen names pass as well, so the refusals below come from the
    // flag and not from the names alone.
    EXPECT_EQ(nvram::ExitBootServicesReadOnlyCheck(c.name, c.guid, kNvBsRt, 1, "x"), EFI_SUCCESS);
  }
  // Set by hand, so the check is tested without the event itself; it applies to the direct calls
  // and to those through the list.
  nvram::gDriverFlags.ExitBootServicesSeen = 1;
  for (const Case& c : cases) {
    EXPECT_EQ(nvram::ExitBootServicesReadOnlyCheck(c.name, c.guid, kNvBsRt, 1, "x"),
              c.frozen ? EFI_WRITE_PROTECTED : EFI_SUCCESS);
    // Deletions are writes too.
    EXPECT_EQ(nvram::ExitBootServicesReadOnlyCheck(c.name, c.guid, 0, 0, nullptr),
              c.frozen ? EFI_WRITE_PROTECTED : EFI_SUCCESS);
  }

  // Through the list: outside callers are refused, SMM callers are not.
  ASSERT_EQ(nvram::AddSetVariableCheck(nvram::ExitBootServicesReadOnlyCheck), EFI_SUCCESS);
  // Needed for the first expectation below: an unlocked list would let the outside write through.
  ASSERT_EQ(nvram::LockCheckList(), EFI_SUCCESS);
  EXPECT_EQ(Run(u"SetupCpuFeatures", nvram::kSetupVariableGuid, kNvBsRt, 1, PHASE_EXTERNAL), EFI_WRITE_PROTECTED);
  // The check has no phase argument and answers EFI_WRITE_PROTECTED here too; RunSetVariableChecks
  // drops that status for callers inside SMM.
  EXPECT_EQ(Run(u"SetupCpuFeatures", nvram::kSetupVariableGuid, kNvBsRt, 1, PHASE_INTERNAL), EFI_SUCCESS);
  EXPECT_EQ(Run(u"SetupCpuFeatures", kVendorA, kNvBsRt, 1, PHASE_EXTERNAL), EFI_SUCCESS);
}

// The list as the start-up assembles it, with the policy engine's check --------------

TEST_F(CheckListTest, WithPolicyEngine_PoliciesApplyOnlyAfterTheLock) {
  StartEngine();
  // Has to come before LockCheckList, which closes the list to further checks.
  ASSERT_EQ(nvram::AddSetVariableCheck(nvram::ExitBootServicesReadOnlyCheck), EFI_SUCCESS);
  ASSERT_EQ(nvram::LockVariableNow(u"Locked", &kVendorA), EFI_SUCCESS);
  platform::PolicySpec sized = Named(kVendorA, u"Sized");
  // The limit is inclusive: below, 4 bytes pass and 5 are refused.
  sized.max_size = 4;
  ASSERT_EQ(Add(sized), EFI_SUCCESS);
  // This policy depends on the store: writes pass while the variable does not exist and are
  // refused once it does.
  platform::PolicySpec create = Named(kVendorA, u"Once", nvram::POLICY_LOCK_ON_CREATE);
  ASSERT_EQ(Add(create), EFI_SUCCESS);

  // Before ready-to-lock nothing is enforced.
  EXPECT_EQ(Run(u"Locked", kVendorA, kNvBsRt, 1), EFI_SUCCESS);
  EXPECT_EQ(Run(u"Sized", kVendorA, kNvBsRt, 5), EFI_SUCCESS);

  // Ready-to-lock locks both.
  ASSERT_EQ(nvram::LockPolicies(), EFI_SUCCESS);
  ASSERT_EQ(nvram::LockCheckList(), EFI_SUCCESS);
  EXPECT_EQ(Run(u"Locked", kVendorA, kNvBsRt, 1), EFI_WRITE_PROTECTED);
  // The refusal to write is waived inside SMM, as it is for the other checks.
  EXPECT_EQ(Run(u"Locked", kVendorA, kNvBsRt, 1, PHASE_INTERNAL), EFI_SUCCESS);
  EXPECT_EQ(Run(u"Sized", kVendorA, kNvBsRt, 5), EFI_INVALID_PARAMETER);
  // A size violation is reported as EFI_INVALID_PARAMETER, which is not waived, so SMM callers
  // have to respect the limit too.
  EXPECT_EQ(Run(u"Sized", kVendorA, kNvBsRt, 5, PHASE_INTERNAL), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Run(u"Sized", kVendorA, kNvBsRt, 4), EFI_SUCCESS);
  EXPECT_EQ(Run(u"Once", kVendorA, kNvBsRt, 4), EFI_SUCCESS);
  // Creates the variable directly in the test's store, so the identical request before and after
  // gets two different answers.
  vars().Set(u"Once", kVendorA, {1});
  EXPECT_EQ(Run(u"Once", kVendorA, kNvBsRt, 4), EFI_WRITE_PROTECTED);
}

}  // namespace
}  // namespace policy_test
