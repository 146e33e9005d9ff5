// The communication-buffer handler against hostile callers: every size
// boundary of every command, buffers around SMRAM, a caller that changes
// the buffer between the handler's reads, and the write filter; plus the
// commands' ordinary paths through the platform's client.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/interfaces/comm_cases.h"
#include "tests/interfaces/comm_world.h"

namespace comm_test {
namespace {

// Drives the communication-buffer handler on a booted test machine and compares its replies with
// direct calls into the variable service. The fixture tests boot one world and go through its
// client, whose calls place a command in a buffer and raise it. The size, placement, filter and
// pool cases are shared templates that receive only the world's type. The double-fetch tests write
// raw command bytes below SMRAM, install a hook that runs on the handler's reads of caller memory,
// raise the command and then inspect status, store or recorded reads. That hook is global, so it
// is removed as soon as the raise returns.
class CommHandlerTest : public ::testing::Test {
 protected:
  // Boot creates the client as its last step, so client() would dereference an empty pointer after
  // a failed boot. The fatal assert in SetUp makes gtest skip the test body in that case.
  void SetUp() override { ASSERT_TRUE(world_.Boot()); }
  CommClient& client() { return world_.client(); }
  // False turns off the poisoning of unallocated SMRAM, so a case given this world may read the
  // whole of SMRAM.
  CommWorld world_{false};
};

// ---------------------------------------------------------------------------
// Ordinary paths

TEST_F(CommHandlerTest, SetGetQueryEnumerate_ThroughBuffer_MatchDirectCalls) {
  Bytes value(100, 0x5C);
  EXPECT_EQ(client().SetVariable(u"Alpha", kVendor, 0x07, value), uefi::EFI_SUCCESS);
  EXPECT_EQ(client().SetVariable(u"Beta", kVendor, 0x07, {1, 2, 3}), uefi::EFI_SUCCESS);

  Bytes direct;
  ASSERT_EQ(CommWorld::Get(u"Alpha", kVendor, &direct), uefi::EFI_SUCCESS);
  EXPECT_EQ(direct, value);

  uint32_t attributes = 0;
  // Size goes in as the capacity and comes back as the length: 200 offered, 100 stored, 100
  // returned.
  uint64_t size = 200;
  Bytes read;
  EXPECT_EQ(client().GetVariable(u"Alpha", kVendor, &attributes, &size, &read), uefi::EFI_SUCCESS);
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(read, value);

  // DataSize 0: the size needed comes back, the data area is not touched.
  size = 0;
  EXPECT_EQ(client().GetVariable(u"Alpha", kVendor, &attributes, &size, nullptr), uefi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 100u);

  // An empty name starts the enumeration. Each successful call overwrites name and guid with the
  // variable found, and the next call continues from that pair, so neither may be changed inside
  // the loop.
  std::u16string name;
  Guid guid{};
  std::vector<std::u16string> names;
  Status status;
  while ((status = client().GetNextVariableName(&name, &guid)) == uefi::EFI_SUCCESS) names.push_back(name);
  // The loop stops on any status but success, so this check tells the end of the list from a
  // failure halfway.
  EXPECT_EQ(status, uefi::EFI_NOT_FOUND);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"Beta"}));

  // A Name area too small for "Alpha": the size needed comes back.
  name.clear();
  uint64_t needed = 0;
  // Alpha takes five characters plus the NUL, six UTF-16 units or 12 bytes, so a 4-byte area
  // cannot hold it. The cleared name restarts the search at the first variable.
  EXPECT_EQ(client().GetNextVariableName(&name, &guid, 4, &needed), uefi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, 12u);

  // The two arrays start with different values, so a result that neither call wrote cannot compare
  // equal.
  uint64_t max[3] = {0, 0, 0}, direct_max[3] = {1, 1, 1};
  EXPECT_EQ(client().QueryVariableInfo(0x07, &max[0], &max[1], &max[2]), uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::QueryVariableInfo(0x07, &direct_max[0], &direct_max[1], &direct_max[2]), uefi::EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint64_t>(max, max + 3), std::vector<uint64_t>(direct_max, direct_max + 3));

  // Delete through the buffer.
  EXPECT_EQ(client().SetVariable(u"Beta", kVendor, 0, {}), uefi::EFI_SUCCESS);
  EXPECT_EQ(CommWorld::Get(u"Beta", kVendor, nullptr), uefi::EFI_NOT_FOUND);
}

TEST_F(CommHandlerTest, BufferFourBytesPastAlignment_CommandTakenFromAlignedStart) {
  BufferFourBytesPastAlignmentCommandTakenFromAlignedStart(world_);
}

TEST_F(CommHandlerTest, Phases_RuntimeDropsIndexAndFilterRepeatsRefused) {
  PhasesRuntimeDropsIndexAndFilterRepeatsRefused(world_);
}

TEST_F(CommHandlerTest, LockAndProperties_BeforeAndAfterReadyToLock) {
  LockAndPropertiesBeforeAndAfterReadyToLock(world_);
}

// ---------------------------------------------------------------------------
// Size boundaries, placement, the write filter and the pool copies
// (tests/interfaces/comm_cases.h; the booted driver runs them too, and the
// three ordinary paths above).

TEST(CommSizeBoundaries, EveryCommand_EveryBoundary) { EveryCommandEveryBoundary<CommWorld>(); }

TEST(CommPlacement, BuffersTouchingSmram_RefusedWithNothingWritten) {
  BuffersTouchingSmramRefusedWithNothingWritten<CommWorld>();
}

TEST(CommWriteFilter, OnlyCounterSuccessorsAndUnprotectedNamesPassWhileOn) {
  OnlyCounterSuccessorsAndUnprotectedNamesPassWhileOn<CommWorld>();
}

TEST(CommPoolCopies, EveryCommand_ReleasesItsPoolCopies) { EveryCommandReleasesItsPoolCopies<CommWorld>(); }

// ---------------------------------------------------------------------------
// Double fetch: the caller changes its buffer right after one of the
// handler's reads; the handler acts on what it copied.

struct Mutator {
  int after_read;  // 1 = size cell, 2 = command word, 3 = fixed part, 4 = name, 5 = data
  std::function<void()> change;
  int reads = 0;
  // Static because the hook is a plain function pointer; the Mutator arrives through context and
  // must outlive the hook's installation.
  static void Hook(void* context, uint64_t, uint64_t) {
    auto* self = static_cast<Mutator*>(context);
    // Counting before comparing makes the numbering start at 1, and the equality test lets the
    // change run only once.
    if (++self->reads == self->after_read) self->change();
  }
};

TEST(CommDoubleFetch, BufferChangedBetweenReads_HandlerUsesItsCopies) {
  const Bytes value{0x11, 0x22, 0x33, 0x44, 0x55};
  struct Row {
    std::string what;
    int after_read;
    // The size lives in a cell of its own outside the buffer, so a row gets both pointers and
    // changes one of the two.
    std::function<void(uint8_t* buffer, uint64_t* cell)> change;
  };
  const std::vector<Row> rows = {
      {"after the size read: size cell grows", 1, [](uint8_t*, uint64_t* cell) { *cell = 0x100000; }},
      {"after the command read: command becomes GetVariable", 2,
       [](uint8_t* b, uint64_t*) {
         uint64_t get = uefi::VAR_COMM_GET_VARIABLE;
         std::memcpy(b, &get, 8);
       }},
      {"after the fixed-part copy: sizes, attributes and GUID change", 3,
       [](uint8_t* b, uint64_t*) {
         // This is 2^64 - 8. If the handler added such a size from the buffer to the 48-byte fixed
         // part, the sum would wrap to 40 and look small enough to pass a bounds check.
         uint64_t huge = ~uint64_t{0} - 7;
         std::memcpy(b + 32, &huge, 8);
         std::memcpy(b + 40, &huge, 8);
         // Attributes of zero would turn the write into a delete if they were fetched again.
         b[24] = 0x00;
         b[8] ^= 0xFF;
       }},
      {"after the name copy: name loses its NUL and changes", 4,
       [](uint8_t* b, uint64_t*) { std::memset(b + 48, 'Z', 12); }},
      {"after the data copy: data changes", 5, [](uint8_t* b, uint64_t*) { std::memset(b + 60, 0xEE, 5); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a new world, so a Fetch variable stored by an earlier row cannot satisfy the
    // checks below.
    CommWorld world;
    ASSERT_TRUE(world.Boot());
    Bytes command = CommClient::VariableCommand(uefi::VAR_COMM_SET_VARIABLE, kVendor, 0x07, u"Fetch", value);
    // Fixed part 48, name 12 (five characters and the NUL), data 5: 65 bytes. The rows hard-code
    // offsets 48 and 60, so a change in layout has to stop the test here.
    ASSERT_EQ(command.size(), 48u + 12u + 5u);
    uint8_t* at = world.machine().below_smram();
    std::memcpy(at, command.data(), command.size());
    uint64_t cell = command.size();
    Mutator mutator{row.after_read, [&] { row.change(at, &cell); }};
    nvram::frame::SetCallerReadHook(Mutator::Hook, &mutator);
    world.client().Raise(at, &cell);
    // Removed before the mutator goes out of scope and before later calls could add to its count.
    nvram::frame::SetCallerReadHook(nullptr, nullptr);
    // Fewer than five reads would mean the last row's change never ran and proved nothing; more
    // would mean something was fetched again.
    EXPECT_EQ(mutator.reads, 5);
    EXPECT_EQ(world.client().StatusField(at), uefi::EFI_SUCCESS);
    Bytes stored;
    uint32_t attributes = 0;
    // Looking up the original name and vendor also shows that neither was taken from the changed
    // buffer.
    ASSERT_EQ(CommWorld::Get(u"Fetch", kVendor, &stored, &attributes), uefi::EFI_SUCCESS);
    EXPECT_EQ(stored, value);
    EXPECT_EQ(attributes, 0x07u);
  }
}

// Each caller byte is read at most once, for every command.
TEST(CommDoubleFetch, EveryCommand_EachCallerByteReadAtMostOnce) {
  struct Range {
    uint64_t start, bytes;
  };
  struct Recorder {
    std::vector<Range> reads;
    static void Hook(void* context, uint64_t address, uint64_t bytes) {
      static_cast<Recorder*>(context)->reads.push_back({address, bytes});
    }
  };
  uefi::CommPropertyRecord record{1, 0, 0, 0, 0x100};
  Bytes qvi = CommClient::HeaderCommand(uefi::VAR_COMM_QUERY_VARIABLE_INFO, 40);
  // For this command the attributes directly follow the 8-byte command word, while in SetVariable
  // they start at byte 24.
  qvi[8] = 0x07;
  // All commands run in one world in this order, so each meets the state left by those before it:
  // Var is already locked and runtime entered when setprop runs.
  const std::vector<std::pair<std::string, Bytes>> commands = {
      {"get", CommClient::VariableCommand(uefi::VAR_COMM_GET_VARIABLE, kVendor, 0, u"Var", Bytes(16))},
      {"next", CommClient::NameCommand(uefi::VAR_COMM_GET_NEXT_VARIABLE_NAME, kVendor, u"", 64)},
      {"set", CommClient::VariableCommand(uefi::VAR_COMM_SET_VARIABLE, kVendor, 0x07, u"Var", Bytes(9, 3))},
      {"query", qvi},
      {"lock", CommClient::NameCommand(uefi::VAR_COMM_LOCK_VARIABLE, kVendor, u"Var")},
      {"runtime", CommClient::HeaderCommand(uefi::VAR_COMM_ENTER_RUNTIME, 8)},
      {"filter", CommClient::HeaderCommand(uefi::VAR_COMM_ENABLE_WRITE_FILTER, 8)},
      {"setprop", CommClient::PropertyCommand(uefi::VAR_COMM_SET_VARIABLE_PROPERTY, kVendor, u"Var", record)},
      {"getprop", CommClient::PropertyCommand(uefi::VAR_COMM_GET_VARIABLE_PROPERTY, kVendor, u"Var", record)},
  };
  CommWorld world;
  ASSERT_TRUE(world.Boot());
  // Get and next run before set, so without this variable they would find nothing and fail the
  // status check.
  ASSERT_EQ(CommWorld::Set(u"Var", kVendor, 0x07, {5}), uefi::EFI_SUCCESS);
  for (const auto& [what, bytes] : commands) {
    SCOPED_TRACE(what);
    uint8_t* at = world.machine().below_smram();
    std::memcpy(at, bytes.data(), bytes.size());
    uint64_t cell = bytes.size();
    Recorder recorder;
    nvram::frame::SetCallerReadHook(Recorder::Hook, &recorder);
    world.client().Raise(at, &cell);
    nvram::frame::SetCallerReadHook(nullptr, nullptr);
    // A refused command may stop before its later reads, which would make the read counts below
    // meaningless.
    EXPECT_FALSE(uefi::IsError(world.client().StatusField(at))) << std::hex << world.client().StatusField(at);
    // Counting per byte also catches partial overlaps: reads of bytes 0-7 and 4-11 would leave
    // bytes 4 to 7 at two.
    std::vector<int> seen(bytes.size(), 0);
    int cell_reads = 0;
    for (const Range& r : recorder.reads) {
      // The size cell is a local outside the buffer, so it is sorted out before the range checks.
      if (r.start == reinterpret_cast<uint64_t>(&cell)) {
        ++cell_reads;
        continue;
      }
      uint64_t base = reinterpret_cast<uint64_t>(at);
      // These asserts return from the test before an outside address could index past seen, and
      // they fail any read beyond the size the caller stated.
      ASSERT_GE(r.start, base);
      ASSERT_LE(r.start + r.bytes, base + bytes.size());
      for (uint64_t i = 0; i < r.bytes; ++i) ++seen[r.start - base + i];
    }
    // The cell must be read exactly once, whereas buffer bytes may also stay unread, hence the
    // looser limit below.
    EXPECT_EQ(cell_reads, 1);
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_LE(seen[i], 1) << "byte " << i;
  }
}

}  // namespace
}  // namespace comm_test
