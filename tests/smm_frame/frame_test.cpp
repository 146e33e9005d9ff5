// The SMM services layer on the simulated SMM core, as the nvram driver's
// copy of it.
#include "smm_frame/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/core/machine.h"

namespace {

namespace frame = nvram::frame;
using platform::Machine;
using uefi::Guid;

// Two unlike GUIDs, so that a lookup for one can be shown to pass over the other.
constexpr Guid kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// Addresses as integers, for range checks, alignment and differences.
uint64_t Addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// A booted frame: constructor steps and initialisation run as a driver's
// entry point runs them.
class FrameTest : public ::testing::Test {
 protected:
  // Takes the machine options by value so that a derived fixture can start from a different
  // platform.
  explicit FrameTest(Machine::Options options = {}) : machine_(options) {}

  // frame::gFrame is one global shared by all tests in the process. It is reset before the test to
  // start from a known state, and again in TearDown, while machine_ still exists, so that no
  // pointers into a dead machine are left behind.
  void SetUp() override { frame::ResetFrame(); }
  void TearDown() override { frame::ResetFrame(); }

  // Runs the two start-up steps in their order, ConstructFrame and then InitializeFrame, and
  // returns the status of the second. Tests that need a different platform must change machine_
  // before calling this, as the lookups happen here.
  uefi::Status Boot() {
    frame::ConstructFrame(image_, machine_.system_table());
    bool in_smm = false;
    uefi::Status s = frame::InitializeFrame(image_, machine_.system_table(), &in_smm);
    in_smm_ = in_smm;
    return s;
  }

  Machine machine_;
  // Initialised from machine_, so it has to be declared after it.
  uefi::Handle image_ = machine_.NewHandle();
  bool in_smm_ = false;
};

// Start-up ------------------------------------------------------------------

TEST_F(FrameTest, Boot_InSmm_TakesSmstSmramMapRuntimeTableAndStatusCode) {
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  EXPECT_TRUE(in_smm_);
  EXPECT_EQ(frame::gFrame.InSmm, 1);
  EXPECT_EQ(frame::gFrame.SystemTable, machine_.system_table());
  EXPECT_EQ(frame::gFrame.BootServices, machine_.boot_services());
  EXPECT_EQ(frame::gFrame.RuntimeServices, machine_.runtime_services());
  EXPECT_EQ(frame::gFrame.Smst, machine_.smst());
  EXPECT_EQ(frame::gFrame.SmmRuntimeServices, machine_.smm_runtime_services());
  EXPECT_NE(frame::gFrame.SmmStatusCode, nullptr);
  // Fatal, because the loop below indexes both maps by this count.
  ASSERT_EQ(frame::gFrame.SmramMapCount, machine_.smram_map().size());
  // The frame keeps its own copy of the map, and that copy must itself lie in SMRAM.
  EXPECT_TRUE(machine_.InSmram(frame::gFrame.SmramMap));
  for (size_t i = 0; i < machine_.smram_map().size(); ++i) {
    EXPECT_EQ(frame::gFrame.SmramMap[i].CpuStart, machine_.smram_map()[i].CpuStart);
    EXPECT_EQ(frame::gFrame.SmramMap[i].PhysicalSize, machine_.smram_map()[i].PhysicalSize);
  }
}

// Being loaded outside SMM is a normal outcome: the status is success, and the SMM-only pointers
// stay null. Callers therefore have to look at the flag as well as the status.
TEST_F(FrameTest, Boot_NotInSmm_SucceedsWithoutSmmState) {
  machine_.SetInSmm(false);
  EXPECT_EQ(Boot(), uefi::EFI_SUCCESS);
  EXPECT_FALSE(in_smm_);
  EXPECT_EQ(frame::gFrame.InSmm, 0);
  EXPECT_EQ(frame::gFrame.SmmRuntimeServices, nullptr);
  EXPECT_EQ(frame::gFrame.SmmStatusCode, nullptr);
}

TEST_F(FrameTest, Boot_Base2Missing_ReturnsLocateStatusAndHasNoSmst) {
  machine_.RemoveSmmBase2();
  EXPECT_EQ(Boot(), uefi::EFI_NOT_FOUND);
  EXPECT_FALSE(in_smm_);
  EXPECT_EQ(frame::gFrame.Smst, nullptr);
  // No SMST, no pool: the map copy is not made either.
  EXPECT_EQ(frame::gFrame.SmramMap, nullptr);
  EXPECT_EQ(frame::gFrame.SmramMapCount, 0u);
}

// The failure is switched on between the two steps, so that InitializeFrame is the one to meet it.
// in_smm starts out true to show that the error path writes false and does not leave the caller's
// value standing.
TEST_F(FrameTest, Boot_GetSmstLocationFails_ReturnsItsStatus) {
  frame::ConstructFrame(image_, machine_.system_table());
  machine_.SetGetSmstLocationStatus(uefi::EFI_DEVICE_ERROR);
  bool in_smm = true;
  EXPECT_EQ(frame::InitializeFrame(image_, machine_.system_table(), &in_smm), uefi::EFI_DEVICE_ERROR);
  EXPECT_FALSE(in_smm);
  EXPECT_EQ(frame::gFrame.InSmm, 0);
}

// A missing SmmAccess2 protocol does not fail the boot. With an empty map IsInSmram answers false
// even for the real SMRAM base, and FreePool, which chooses by the map, then sends blocks to boot
// services.
TEST_F(FrameTest, Boot_Access2Missing_LeavesMapEmpty) {
  machine_.UninstallBootProtocol(uefi::kSmmAccess2ProtocolGuid);
  EXPECT_EQ(Boot(), uefi::EFI_SUCCESS);
  EXPECT_EQ(frame::gFrame.SmramMap, nullptr);
  EXPECT_FALSE(frame::IsInSmram(Addr(machine_.smram_base())));
}

TEST_F(FrameTest, ReleaseSmramMap_FreesTheCopyInSmram) {
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  size_t live = machine_.LiveSmmAllocations();
  frame::ReleaseSmramMap();
  // Exactly one block goes, the map copy. Pointer and count are cleared along with it, which is
  // what makes the second call below harmless.
  EXPECT_EQ(machine_.LiveSmmAllocations(), live - 1);
  EXPECT_EQ(machine_.AllocatorFaults(), 0u);
  EXPECT_EQ(frame::gFrame.SmramMap, nullptr);
  EXPECT_EQ(frame::gFrame.SmramMapCount, 0u);
  frame::ReleaseSmramMap();  // nothing left to free
  EXPECT_EQ(machine_.AllocatorFaults(), 0u);
}

// Allocation ------------------------------------------------------------------

class BootedFrameTest : public FrameTest {
 protected:
  // The base SetUp comes first: its reset would wipe out a frame that had already been booted.
  void SetUp() override {
    FrameTest::SetUp();
    ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  }
};

// Allocates one block from each allocator and frees both through the same function. The call
// counters are compared with their values before the frees, so calls made during boot do not
// matter.
TEST_F(BootedFrameTest, FreePool_RoutesBySmramMap) {
  void* smram = frame::AllocatePool(64);
  ASSERT_NE(smram, nullptr);
  EXPECT_TRUE(machine_.InSmram(smram));
  void* boot = nullptr;
  ASSERT_EQ(machine_.boot_services()->AllocatePool(uefi::EfiBootServicesData, 64, &boot), uefi::EFI_SUCCESS);

  size_t smm_frees = machine_.CallCount("SmmFreePool");
  size_t boot_frees = machine_.CallCount("FreePool");
  frame::FreePool(smram);
  EXPECT_EQ(machine_.CallCount("SmmFreePool"), smm_frees + 1);
  EXPECT_EQ(machine_.CallCount("FreePool"), boot_frees);
  frame::FreePool(boot);
  EXPECT_EQ(machine_.CallCount("SmmFreePool"), smm_frees + 1);
  EXPECT_EQ(machine_.CallCount("FreePool"), boot_frees + 1);
  EXPECT_EQ(machine_.AllocatorFaults(), 0u);
  EXPECT_EQ(machine_.LiveBootAllocations(), 0u);
}

TEST_F(BootedFrameTest, FreePool_WithoutMapEntry_GoesToBootServices) {
  // The map is the only thing that tells SMRAM apart: with it gone an SMRAM
  // block is handed to boot services, which refuse it.
  void* smram = frame::AllocatePool(64);
  ASSERT_NE(smram, nullptr);
  uint64_t count = frame::gFrame.SmramMapCount;
  // Only the count is cleared; the map pointer stays. The count is put back after the first free
  // so that the second one finds the block in the map again and really releases it.
  frame::gFrame.SmramMapCount = 0;
  frame::FreePool(smram);
  frame::gFrame.SmramMapCount = count;
  EXPECT_EQ(machine_.AllocatorFaults(), 1u);
  frame::FreePool(smram);
  // Still 1: the first free was refused and left the block allocated, so this one is no double
  // free.
  EXPECT_EQ(machine_.AllocatorFaults(), 1u);
}

// Follows one block through a copy, a growth and a shrink. ReallocatePool takes the old size, the
// new size and the old block, copies the smaller of the two sizes and frees the old block, so copy
// and grown must not be used after they are passed in.
TEST_F(BootedFrameTest, AllocateCopyAndReallocate_CopyZeroFillAndRelease) {
  size_t live = machine_.LiveSmmAllocations();
  const char text[] = "0123456789";
  auto* copy = static_cast<char*>(frame::AllocateCopy(sizeof(text), text));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, text);
  EXPECT_NE(frame::AllocateCopy(0, nullptr), nullptr);  // size 0 copies nothing

  auto* grown = static_cast<uint8_t*>(frame::ReallocatePool(sizeof(text), 32, copy));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(std::memcmp(grown, text, sizeof(text)), 0);
  // The text takes 11 bytes with its terminator, so bytes 11 to 31 of the new block are the added
  // tail and must read as zero.
  for (size_t i = sizeof(text); i < 32; ++i) EXPECT_EQ(grown[i], 0) << i;
  auto* shrunk = static_cast<uint8_t*>(frame::ReallocatePool(32, 4, grown));
  ASSERT_NE(shrunk, nullptr);
  // Going from 32 to 4 copies just 4 bytes, with no terminator, hence memcmp and not a string
  // comparison.
  EXPECT_EQ(std::memcmp(shrunk, "0123", 4), 0);
  // Without an old block it is a zeroing allocation.
  auto* fresh = static_cast<uint8_t*>(frame::ReallocatePool(0, 16, nullptr));
  ASSERT_NE(fresh, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(fresh[i], 0);

  EXPECT_EQ(machine_.LiveSmmAllocations(), live + 3);  // size-0 copy, shrunk, fresh
  EXPECT_EQ(machine_.AllocatorFaults(), 0u);
}

// When the new block cannot be had, the old one is neither freed nor changed and still belongs to
// the caller. Code that overwrites its only pointer with the null result would lose the block.
TEST_F(BootedFrameTest, ReallocatePool_AllocationFails_KeepsOld) {
  void* old = frame::AllocateCopy(4, "abc");
  ASSERT_NE(old, nullptr);
  size_t live = machine_.LiveSmmAllocations();
  // Refuses requests of any size until it is removed, so the pool and page paths below fail too.
  machine_.SetSmmAllocationFailure([](uint64_t) { return true; });
  EXPECT_EQ(frame::ReallocatePool(4, 64, old), nullptr);
  EXPECT_EQ(frame::AllocatePool(1), nullptr);
  EXPECT_EQ(frame::AllocatePages(1), nullptr);
  machine_.SetSmmAllocationFailure(nullptr);
  EXPECT_EQ(machine_.LiveSmmAllocations(), live);
  EXPECT_STREQ(static_cast<char*>(old), "abc");
}

TEST_F(BootedFrameTest, AllocatePages_RoundsUpToWholePages) {
  struct Case {
    uint64_t size;
    uint64_t pages;
  };
  // The cases sit on both sides of a page boundary: 4096 bytes take one page, 4097 take two.
  for (Case c : {Case{1, 1}, Case{4096, 1}, Case{4097, 2}, Case{3 * 4096, 3}}) {
    void* p = frame::AllocatePages(c.size);
    ASSERT_NE(p, nullptr) << c.size;
    EXPECT_EQ(Addr(p) % 4096, 0u);
    EXPECT_TRUE(frame::IsInSmram(Addr(p)));
    // The platform refuses a free with another page count.
    EXPECT_EQ(machine_.smst()->SmmFreePages(Addr(p), c.pages), uefi::EFI_SUCCESS) << c.size;
  }
  // Adding 4095 to round up would wrap this size to 4094, which is zero pages; the request has to
  // fail instead.
  EXPECT_EQ(frame::AllocatePages(~0ull), nullptr);
  EXPECT_EQ(machine_.AllocatorFaults(), 0u);
}

TEST_F(BootedFrameTest, IsInSmram_HalfOpenRangesOfEveryEntry) {
  uint64_t base = Addr(machine_.smram_base());
  uint64_t end = Addr(machine_.smram_end());
  EXPECT_TRUE(frame::IsInSmram(base));
  EXPECT_TRUE(frame::IsInSmram(end - 1));
  // The byte below the base and the end address itself are outside, the last byte before the end
  // is inside.
  EXPECT_FALSE(frame::IsInSmram(base - 1));
  EXPECT_FALSE(frame::IsInSmram(end));
  // The boundary between the two map entries is SMRAM on both sides.
  uint64_t split = machine_.smram_map()[1].CpuStart;
  EXPECT_TRUE(frame::IsInSmram(split - 1));
  EXPECT_TRUE(frame::IsInSmram(split));

  // An entry that ends at the top of the address space does not wrap.
  uefi::SmramDescriptor top{0xFFFFFFFFFFFFF000ull, 0xFFFFFFFFFFFFF000ull, 0x1000, 0};
  // The real map is set aside while the frame points at the local descriptor. It must be put back
  // before the test ends, because top goes out of scope then.
  uefi::SmramDescriptor* saved = frame::gFrame.SmramMap;
  uint64_t saved_count = frame::gFrame.SmramMapCount;
  frame::gFrame.SmramMap = &top;
  frame::gFrame.SmramMapCount = 1;
  // The base plus 0x1000 is 2^64, which wraps to 0, so comparing an address with that end would
  // reject the whole range. The distance from the base, 0xFFF here, is still below 0x1000.
  EXPECT_TRUE(frame::IsInSmram(0xFFFFFFFFFFFFFFFFull));
  EXPECT_FALSE(frame::IsInSmram(0));
  EXPECT_FALSE(frame::IsInSmram(0xFFFFFFFFFFFFEFFFull));
  // The map pointer is still set; the count alone decides that there are no entries to look at.
  frame::gFrame.SmramMapCount = 0;
  EXPECT_FALSE(frame::IsInSmram(0xFFFFFFFFFFFFF000ull));
  frame::gFrame.SmramMap = saved;
  frame::gFrame.SmramMapCount = saved_count;
}

// Tables and HOBs ---------------------------------------------------------------

TEST_F(BootedFrameTest, ConfigurationTables_FoundOrNotFoundWithNull) {
  int table = 0;
  machine_.SetSystemConfigurationTable(kGuidA, &table);
  machine_.SetSmmConfigurationTable(kGuidB, &table);
  void* found = nullptr;
  EXPECT_EQ(frame::GetSystemConfigurationTable(kGuidA, &found), uefi::EFI_SUCCESS);
  EXPECT_EQ(found, &table);
  // Filled in beforehand so that the null below proves the failed lookup cleared the output.
  found = &table;
  EXPECT_EQ(frame::GetSystemConfigurationTable(kGuidB, &found), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(frame::GetSystemConfigurationTable(kGuidA, nullptr), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(frame::GetSmmConfigurationTable(kGuidB), &table);
  EXPECT_EQ(frame::GetSmmConfigurationTable(kGuidA), nullptr);
  // The SMM runtime services are themselves an entry of the SMM configuration table.
  EXPECT_EQ(frame::GetSmmConfigurationTable(uefi::kSmmRuntimeServicesTableGuid), machine_.smm_runtime_services());
}

TEST_F(BootedFrameTest, GetHobList_IsCachedAfterFirstSuccess) {
  void* first = frame::GetHobList();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, machine_.hob_list());
  int other = 0;
  // The table entry now points elsewhere, yet the second call returns the first pointer. Whatever
  // needs a different list must publish it before the first GetHobList.
  machine_.SetSystemConfigurationTable(uefi::kHobListGuid, &other);
  EXPECT_EQ(frame::GetHobList(), first);
}

// Needs a machine without a HOB list, so it stands apart from the fixture and does both resets
// itself. ConstructFrame alone is enough here, as the lookup goes through the system table.
TEST(FrameHobList, GetHobList_AbsentGivesNull) {
  Machine::Options options;
  options.hob_list = false;
  Machine machine(options);
  frame::ResetFrame();
  frame::ConstructFrame(machine.NewHandle(), machine.system_table());
  EXPECT_EQ(frame::GetHobList(), nullptr);
  frame::ResetFrame();
}

// NextGuidHob uses its pointer as input and output: the search begins after the HOB passed in, and
// a match moves the pointer there. Passing each result back in therefore walks through all
// matches.
TEST_F(BootedFrameTest, NextGuidHob_FindsEachMatchInTurnThenLeavesHobAlone) {
  uint32_t one = 1, two = 2, three = 3;
  machine_.hobs().AddGuidHob(kGuidA, &one, sizeof(one));
  machine_.hobs().AddGuidHob(kGuidB, &two, sizeof(two));
  machine_.hobs().AddGuidHob(kGuidA, &three, sizeof(three));
  // Published before GetHobList is called in this test, since that call keeps the list it finds.
  machine_.PublishHobList();
  void* const head = frame::GetHobList();
  ASSERT_NE(head, nullptr);

  // Reads the payload that follows the GUID header. The bytes are copied out, so the HOB's
  // alignment does not matter.
  auto data = [](void* hob) {
    uint32_t v;
    std::memcpy(&v, static_cast<uint8_t*>(hob) + sizeof(uefi::HobGuidType), 4);
    return v;
  };
  void* hob = head;
  ASSERT_EQ(frame::NextGuidHob(kGuidA, &hob), uefi::EFI_SUCCESS);
  EXPECT_EQ(data(hob), 1u);
  ASSERT_EQ(frame::NextGuidHob(kGuidA, &hob), uefi::EFI_SUCCESS);
  // The second match is 3, not 2: the HOB between them carries the other GUID.
  EXPECT_EQ(data(hob), 3u);
  void* last = hob;
  EXPECT_EQ(frame::NextGuidHob(kGuidA, &hob), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(hob, last);

  Guid missing = kGuidA;
  // Differs from kGuidA in a single bit of the first field, so a comparison that skips that field
  // would find a match.
  missing.Data1 ^= 1;
  hob = head;
  EXPECT_EQ(frame::NextGuidHob(missing, &hob), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(hob, head);
  EXPECT_EQ(frame::NextGuidHob(kGuidA, nullptr), uefi::EFI_INVALID_PARAMETER);
  void* null_hob = nullptr;
  EXPECT_EQ(frame::NextGuidHob(kGuidA, &null_hob), uefi::EFI_INVALID_PARAMETER);
}

TEST_F(BootedFrameTest, NextGuidHob_HostileLengths_EndTheWalk) {
  // A GUID-typed HOB too short to hold a name is stepped over, unread; a
  // zero-length HOB ends the walk instead of looping on itself.
  uint32_t value = 7;
  machine_.hobs().AddRawHob(uefi::EFI_HOB_TYPE_GUID_EXTENSION, nullptr, 0);
  machine_.hobs().AddGuidHob(kGuidA, &value, sizeof(value));
  machine_.hobs().AddRawHob(uefi::EFI_HOB_TYPE_CPU, nullptr, 0);
  machine_.PublishHobList();
  // Takes the list straight from the machine, so a list remembered by GetHobList plays no part.
  void* hob = const_cast<void*>(machine_.hob_list());
  ASSERT_EQ(frame::NextGuidHob(kGuidA, &hob), uefi::EFI_SUCCESS);

  // Patch the CPU HOB after the match to length 0.
  auto* bytes = static_cast<uint8_t*>(hob);
  // The matched HOB's own length leads to the header after it. The type is checked before anything
  // is written there.
  auto* cpu = reinterpret_cast<uefi::HobGenericHeader*>(bytes + reinterpret_cast<uefi::HobGenericHeader*>(bytes)->HobLength);
  ASSERT_EQ(cpu->HobType, uefi::EFI_HOB_TYPE_CPU);
  cpu->HobLength = 0;
  void* start = hob;
  EXPECT_EQ(frame::NextGuidHob(kGuidA, &hob), uefi::EFI_NOT_FOUND);
  // A failed search leaves the pointer on the HOB where it started, also when a bad length cut the
  // walk short.
  EXPECT_EQ(hob, start);
}

TEST_F(BootedFrameTest, NextGuidHob_LengthOffTheEightByteRule_IsFollowedAsGiven) {
  // A 9-byte HOB puts every header after it at an odd address; the walk
  // steps by the length it reads and never binds a struct there (the
  // undefined-behaviour sanitizer checks that).
  const uint8_t odd = 0;
  uint32_t value = 9;
  machine_.hobs().AddRawHob(uefi::EFI_HOB_TYPE_CPU, &odd, 1);
  machine_.hobs().AddRawHob(uefi::EFI_HOB_TYPE_FV, nullptr, 0);
  machine_.hobs().AddGuidHob(kGuidB, &value, sizeof(value));
  machine_.PublishHobList();
  void* const head = const_cast<void*>(machine_.hob_list());
  void* hob = head;
  ASSERT_EQ(frame::NextGuidHob(kGuidB, &hob), uefi::EFI_SUCCESS);
  // The first added HOB starts 56 bytes into the list. The CPU HOB takes an 8-byte header and 1
  // byte of data, the FV HOB a bare header of 8, so the match is at 73, which is 1 past a multiple
  // of 8.
  EXPECT_EQ(Addr(hob) - Addr(head), 56u + 9 + 8);
  EXPECT_EQ(Addr(hob) % 8, 1u);
  uint32_t found = 0;
  std::memcpy(&found, static_cast<uint8_t*>(hob) + sizeof(uefi::HobGuidType), sizeof(found));
  EXPECT_EQ(found, value);
  EXPECT_EQ(frame::NextGuidHob(kGuidB, &hob), uefi::EFI_NOT_FOUND);
}

// Status codes --------------------------------------------------------------------

TEST_F(BootedFrameTest, ReportStatusCode_InSmm_GoesToSmmProtocolWithInstanceZero) {
  EXPECT_EQ(frame::ReportStatusCode(uefi::EFI_PROGRESS_CODE, 0x03108001), uefi::EFI_SUCCESS);
  EXPECT_EQ(frame::ReportStatusCode(uefi::EFI_ERROR_CODE, 0x00051008), uefi::EFI_SUCCESS);
  const auto& codes = machine_.status_codes();
  // Fatal, because the records are indexed next. They are kept in the order of the reports.
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].source, platform::StatusCodeRecord::Source::kSmm);
  EXPECT_EQ(codes[0].type, uefi::EFI_PROGRESS_CODE);
  EXPECT_EQ(codes[0].value, 0x03108001u);
  EXPECT_EQ(codes[1].type, uefi::EFI_ERROR_CODE);
  EXPECT_EQ(codes[1].value, 0x00051008u);
  for (const auto& c : codes) {
    // The caller passes just type and value; the frame fills in instance 0 and gives neither a
    // caller id nor extra data.
    EXPECT_EQ(c.instance, 0u);
    EXPECT_FALSE(c.has_caller_id);
    EXPECT_FALSE(c.has_data);
  }
}

TEST_F(FrameTest, ReportStatusCode_InSmmWithoutProtocol_NotFoundAndNeverLookedForAgain) {
  // Removed before Boot, which is when the SMM protocol is looked up.
  machine_.RemoveSmmStatusCode();
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  size_t locates = machine_.CallCount("SmmLocateProtocol");
  EXPECT_EQ(frame::ReportStatusCode(uefi::EFI_ERROR_CODE, 1), uefi::EFI_NOT_FOUND);
  // Installing the protocol now has no effect: in SMM the result of the boot-time lookup is final,
  // and the unchanged locate count confirms that no report searches again.
  machine_.InstallSmmStatusCode();
  EXPECT_EQ(frame::ReportStatusCode(uefi::EFI_ERROR_CODE, 2), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(machine_.CallCount("SmmLocateProtocol"), locates);
  EXPECT_TRUE(machine_.status_codes().empty());
  // No fallback to the boot-time protocol either.
  EXPECT_EQ(machine_.CallCount("StatusCodeRuntime.ReportStatusCode"), 0u);
}

TEST_F(FrameTest, ReportStatusCode_OutsideSmm_LocatesRuntimeProtocolOnce) {
  machine_.SetInSmm(false);
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  // Counted after Boot, so the one extra call below belongs to the first report. The second report
  // uses the pointer which that one stored.
  size_t locates = machine_.CallCount("LocateProtocol");
  EXPECT_EQ(frame::ReportStatusCode(uefi::EFI_PROGRESS_CODE, 5), uefi::EFI_SUCCESS);
  EXPECT_EQ(frame::ReportStatusCode(uefi::EFI_PROGRESS_CODE, 6), uefi::EFI_SUCCESS);
  EXPECT_EQ(machine_.CallCount("LocateProtocol"), locates + 1);
  const auto& codes = machine_.status_codes();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(codes[0].source, platform::StatusCodeRecord::Source::kRuntime);
  EXPECT_EQ(codes[0].value, 5u);
  EXPECT_EQ(codes[1].value, 6u);
  for (const auto& c : codes) {
    EXPECT_EQ(c.type, uefi::EFI_PROGRESS_CODE);
    EXPECT_EQ(c.instance, 0u);
    EXPECT_FALSE(c.has_caller_id);
    EXPECT_FALSE(c.has_data);
  }
}

// Outside SMM a failed lookup is handed back to the caller but not remembered, unlike the SMM
// case, where a protocol that appears after boot goes unnoticed.
TEST_F(FrameTest, ReportStatusCode_OutsideSmmWithoutProtocol_ReturnsLocateError) {
  machine_.SetInSmm(false);
  machine_.RemoveRuntimeStatusCode();
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  EXPECT_EQ(frame::ReportStatusCode(uefi::EFI_PROGRESS_CODE, 5), uefi::EFI_NOT_FOUND);
  // Not located yet, so the next report looks again and finds it.
  machine_.InstallRuntimeStatusCode();
  EXPECT_EQ(frame::ReportStatusCode(uefi::EFI_PROGRESS_CODE, 6), uefi::EFI_SUCCESS);
  ASSERT_EQ(machine_.status_codes().size(), 1u);
  EXPECT_EQ(machine_.status_codes()[0].value, 6u);
}

// Block pool ------------------------------------------------------------------------

class BlockPoolTest : public BootedFrameTest {
 protected:
  // CreateBlockPool reports its result through gFrame.Pool, so the pointer is checked here before
  // the tests read the header through it.
  void SetUp() override {
    BootedFrameTest::SetUp();
    frame::CreateBlockPool();
    ASSERT_NE(frame::gFrame.Pool, nullptr);
  }
  frame::BlockPool* pool() { return frame::gFrame.Pool; }
  // Units a request took: where the next carved block starts.
  uint64_t UnitsTaken(uint64_t size) {
    // Starts from an empty pool, so that the two blocks are carved next to each other and their
    // distance is the first one's size. A size of 129 puts the second block 256 bytes on, giving 2
    // units. The result 0 means that one of the two requests was refused.
    frame::BlockPoolReset();
    void* a = frame::BlockPoolAllocate(size);
    void* b = frame::BlockPoolAllocate(1);
    if (a == nullptr || b == nullptr) return 0;
    return (Addr(b) - Addr(a)) / frame::kBlockUnit;
  }
};

// The 40-byte header sits at the start of the 65536-byte buffer and the data follows it. Block
// descriptors live at the other end, with DescriptorEnd 16 bytes below the top. A null Current
// marks a pool that has not been used yet.
TEST_F(BlockPoolTest, Create_HeaderDescribesTheBuffer) {
  uint64_t base = Addr(pool());
  EXPECT_EQ(pool()->DataBase, base + 40);
  EXPECT_EQ(pool()->DataSize, 65536u - 40);
  EXPECT_EQ(pool()->Current, nullptr);
  EXPECT_EQ(Addr(pool()->DescriptorEnd), base + 65536 - 16);
  EXPECT_TRUE(machine_.InSmram(pool()));
  // The first use resets the pool: the first block starts at DataBase.
  EXPECT_EQ(Addr(frame::BlockPoolAllocate(1)), pool()->DataBase);
}

TEST_F(BlockPoolTest, Allocate_SizesInWholeUnits) {
  struct Case {
    uint64_t size;
    uint64_t units;  // 0: refused
  };
  // A block holds at most 255 units of 128 bytes, 32640 in all. One byte more would need 256
  // units, and rounding up the largest size would wrap round to a tiny one.
  for (Case c : {Case{1, 1}, Case{128, 1}, Case{129, 2}, Case{256, 2}, Case{32640, 255}, Case{32641, 0},
                 Case{~0ull, 0}}) {
    if (c.units == 0) {
      // An empty pool has 65496 bytes of data space, so a refusal of 32641 comes from the limit
      // per block and not from lack of room.
      frame::BlockPoolReset();
      EXPECT_EQ(frame::BlockPoolAllocate(c.size), nullptr) << c.size;
    } else {
      EXPECT_EQ(UnitsTaken(c.size), c.units) << c.size;
    }
  }
}

// A block of zero units would start where the next one does, giving two callers the same address.
// The request is refused and must not move the carving position either, as the last line checks.
TEST_F(BlockPoolTest, Allocate_SizeZero_IsRefusedAndHandsNothingOutTwice) {
  frame::BlockPoolReset();
  EXPECT_EQ(frame::BlockPoolAllocate(0), nullptr);
  void* a = frame::BlockPoolAllocate(1);
  void* b = frame::BlockPoolAllocate(1);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(frame::BlockPoolAllocate(0), nullptr);
  EXPECT_EQ(frame::BlockPoolAllocate(1), static_cast<uint8_t*>(b) + 128);
}

TEST_F(BlockPoolTest, FreedBlock_ReusedWholeForSmallerRequestNotForLarger) {
  frame::BlockPoolReset();
  auto* four = static_cast<uint8_t*>(frame::BlockPoolAllocate(4 * 128));
  auto* after = static_cast<uint8_t*>(frame::BlockPoolAllocate(128));
  ASSERT_NE(four, nullptr);
  ASSERT_EQ(after, four + 4 * 128);
  // Filled with a pattern so that the zeros read below can only come from the free.
  std::memset(four, 0x5A, 4 * 128);
  frame::BlockPoolFree(four);

  // A freed block is handed out again undivided: the request for 2 units gets the block of 4,
  // whose last 2 units stay part of it.
  auto* two = static_cast<uint8_t*>(frame::BlockPoolAllocate(2 * 128));
  EXPECT_EQ(two, four);
  for (int i = 0; i < 4 * 128; ++i) ASSERT_EQ(two[i], 0) << i;  // zeroed on free, whole block

  frame::BlockPoolFree(two);
  // The free block has 4 units and cannot hold 5, so new space is taken and the free block is left
  // for the next request that fits.
  auto* five = static_cast<uint8_t*>(frame::BlockPoolAllocate(5 * 128));
  EXPECT_EQ(five, after + 128);  // carved after the newest block
  EXPECT_EQ(frame::BlockPoolAllocate(4 * 128), four);  // the freed one still fits 4
}

TEST_F(BlockPoolTest, Allocate_FillsToTheDescriptorsAndNoFurther) {
  frame::BlockPoolReset();
  // Two 255-unit blocks and their two descriptors leave 184 bytes: one more
  // unit with its descriptor fits, a second does not.
  ASSERT_NE(frame::BlockPoolAllocate(32640), nullptr);
  ASSERT_NE(frame::BlockPoolAllocate(32640), nullptr);
  void* small = frame::BlockPoolAllocate(1);
  ASSERT_NE(small, nullptr);
  // Current is the newest descriptor. Blocks are carved upwards from DataBase and descriptors are
  // added downwards from the top, so a block's end must not pass Current or its user would
  // overwrite the bookkeeping.
  EXPECT_LE(Addr(small) + 128, Addr(pool()->Current));
  EXPECT_EQ(frame::BlockPoolAllocate(1), nullptr);
  EXPECT_EQ(frame::BlockPoolAllocate(32640), nullptr);

  // The reset gives back all the space at once, and carving starts again at DataBase.
  frame::BlockPoolReset();
  EXPECT_EQ(Addr(frame::BlockPoolAllocate(32640)), pool()->DataBase);
}

TEST_F(BlockPoolTest, Free_UnknownAddressIgnoredAndResetClearsEverything) {
  frame::BlockPoolReset();
  auto* a = static_cast<uint8_t*>(frame::BlockPoolAllocate(100));
  ASSERT_NE(a, nullptr);
  a[0] = 0x77;
  // A block is recognised by its start address alone. An address inside it matches nothing, and
  // the content stays, where a real free would have zeroed it.
  frame::BlockPoolFree(a + 1);
  frame::BlockPoolFree(nullptr);
  EXPECT_EQ(a[0], 0x77);
  EXPECT_NE(frame::BlockPoolAllocate(100), a);  // still in use
  // Any block handed out earlier is void after this: its bytes are zeroed and its address goes to
  // the next request, as the two checks below show.
  frame::BlockPoolReset();
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(frame::BlockPoolAllocate(100), a);
  EXPECT_EQ(machine_.AllocatorFaults(), 0u);
}

// Fails just the allocation with the pool's own size. The pool pointer then stays null, and the
// block functions have to accept that: allocation returns null, while free and reset do nothing.
TEST_F(BootedFrameTest, BlockPool_AbsentWhenItsAllocationFails) {
  machine_.SetSmmAllocationFailure([](uint64_t bytes) { return bytes == frame::kBlockPoolBytes; });
  frame::CreateBlockPool();
  machine_.SetSmmAllocationFailure(nullptr);
  EXPECT_EQ(frame::gFrame.Pool, nullptr);
  EXPECT_EQ(frame::BlockPoolAllocate(1), nullptr);
  frame::BlockPoolFree(nullptr);
  frame::BlockPoolReset();
}

TEST_F(BootedFrameTest, BlockPool_FreeBeforeFirstUseResetsFirst) {
  frame::CreateBlockPool();
  ASSERT_NE(frame::gFrame.Pool, nullptr);
  // The address belongs to no block, so the reset is the whole effect of the call. It shows in
  // Current, which goes from null to DescriptorEnd, the state of an empty pool.
  frame::BlockPoolFree(machine_.smram_base());
  EXPECT_EQ(frame::gFrame.Pool->Current, frame::gFrame.Pool->DescriptorEnd);
}

}  // namespace
