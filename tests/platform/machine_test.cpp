// The simulated SMM core and boot services, through the tables the drivers see.
#include "platform/core/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "uefi/boot_phases.h"

namespace {

using platform::Machine;
using platform::PortAccess;
using uefi::Guid;
using uefi::Status;

// A fresh machine holds nothing under these two GUIDs. Tests install protocols, tables, HOBs and
// SMI handlers under them, and use the second one to show that an entry under the first is not
// mistaken for it.
constexpr Guid kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kGuidB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {8, 7, 6, 5, 4, 3, 2, 1}};

// Turns a pointer into a number, so that alignment, distance and the addresses stored in firmware
// structures can be checked with plain integer arithmetic, even for pointers into different
// blocks.
uint64_t Addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// gtest builds a new fixture for each test, so each one starts on a freshly powered machine. Since
// a second Machine cannot exist beside the first, a test that needs its own Options uses plain
// TEST instead of this fixture.
class MachineTest : public ::testing::Test {
 protected:
  uefi::SmmSystemTable2* smst() { return machine_.smst(); }
  uefi::BootServices* bs() { return machine_.boot_services(); }

  Machine machine_;
};

// Lifetime -------------------------------------------------------------------

TEST(MachineLifetime, OneAtATime_RebootIsANewMachine) {
  // Holds only while no other test in the process has left a machine alive.
  EXPECT_EQ(Machine::Current(), nullptr);
  {
    Machine first;
    EXPECT_EQ(Machine::Current(), &first);
    // The refused constructor must not disturb the registered machine, which is why Current() is
    // compared with the first one again afterwards.
    EXPECT_THROW(Machine second, std::logic_error);
    EXPECT_EQ(Machine::Current(), &first);
  }
  // The destructor gives up the slot; without that, the machine built next would be refused like
  // the second one above.
  EXPECT_EQ(Machine::Current(), nullptr);
  Machine again;
  EXPECT_EQ(Machine::Current(), &again);
}

// An entry point is a plain function pointer with no context argument, so what it received has to
// be left in globals for the test to read.
uefi::Handle g_entry_image;
uefi::SystemTable* g_entry_table;
// Returns a status other than success, so the test can tell that StartDriver hands back the
// driver's own result and not a fixed EFI_SUCCESS.
Status EFIAPI TestEntry(uefi::Handle image, uefi::SystemTable* table) {
  g_entry_image = image;
  g_entry_table = table;
  return uefi::EFI_ALREADY_STARTED;
}

// Without a second argument the machine supplies a non-null image handle itself; a handle given by
// the caller reaches the driver unchanged.
TEST_F(MachineTest, StartDriver_PassesImageHandleAndSystemTable) {
  EXPECT_EQ(machine_.StartDriver(&TestEntry), uefi::EFI_ALREADY_STARTED);
  EXPECT_NE(g_entry_image, nullptr);
  EXPECT_EQ(g_entry_table, machine_.system_table());
  uefi::Handle mine = machine_.NewHandle();
  machine_.StartDriver(&TestEntry, mine);
  EXPECT_EQ(g_entry_image, mine);
  EXPECT_EQ(machine_.system_table()->BootServices, bs());
  EXPECT_EQ(machine_.system_table()->RuntimeServices, machine_.runtime_services());
}

// SMRAM allocators ---------------------------------------------------------------

TEST_F(MachineTest, SmmPool_AllocatesInSmramAndCountsLiveBlocks) {
  // Taken as a baseline, so the later checks count just the blocks this test adds and releases.
  size_t live = machine_.LiveSmmAllocations();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 100, &a), uefi::EFI_SUCCESS);
  ASSERT_EQ(smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 100, &b), uefi::EFI_SUCCESS);
  EXPECT_TRUE(machine_.InSmram(a));
  EXPECT_TRUE(machine_.OverlapsSmram(b, 100));
  EXPECT_EQ(Addr(a) % 16, 0u);
  // The allocator may place the second block on either side of the first, so the larger address is
  // picked before subtracting; the other order would wrap to a huge unsigned number and pass even
  // for overlapping blocks.
  EXPECT_GE(Addr(b) > Addr(a) ? Addr(b) - Addr(a) : Addr(a) - Addr(b), 100u);
  // Fills both blocks to their full size. In an address sanitizer build this also shows that the
  // whole requested range is open for writing.
  std::memset(a, 1, 100);
  std::memset(b, 2, 100);
  EXPECT_EQ(machine_.LiveSmmAllocations(), live + 2);
  EXPECT_EQ(smst()->SmmFreePool(a), uefi::EFI_SUCCESS);
  EXPECT_EQ(smst()->SmmFreePool(b), uefi::EFI_SUCCESS);
  EXPECT_EQ(machine_.LiveSmmAllocations(), live);
  EXPECT_EQ(machine_.AllocatorFaults(), 0u);
  // Boot-services memory types are not SMRAM pool types.
  EXPECT_EQ(smst()->SmmAllocatePool(uefi::EfiBootServicesData, 8, &a), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 8, nullptr), uefi::EFI_INVALID_PARAMETER);
}

// A free has to name the exact start of a live block, use the call that matches how it was
// allocated and, for pages, give the same page count. Anything else is refused, leaves the block
// allocated and raises the fault counter by one.
TEST_F(MachineTest, SmmFrees_RefuseDoubleForeignAndMismatchedFrees) {
  void* pool = nullptr;
  ASSERT_EQ(smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 64, &pool), uefi::EFI_SUCCESS);
  uefi::PhysicalAddress pages = 0;
  ASSERT_EQ(smst()->SmmAllocatePages(uefi::AllocateAnyPages, uefi::EfiRuntimeServicesData, 2, &pages),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(pages % 4096, 0u);
  EXPECT_TRUE(machine_.InSmram(reinterpret_cast<void*>(pages)));
  size_t live = machine_.LiveSmmAllocations();

  struct Case {
    const char* what;
    Status status;
    // The call is stored and made later inside the loop, so the fault counter can be checked right
    // after each one. The lambdas capture pool and pages by reference and therefore must run while
    // those locals live.
    std::function<Status()> call;
  };
  uint8_t outside = 0;
  // The page calls tell two errors apart: an address inside SMRAM with a live block but the wrong
  // kind or count gives EFI_INVALID_PARAMETER, while an address where no run starts gives
  // EFI_NOT_FOUND. The pool call answers EFI_INVALID_PARAMETER in all three of its cases.
  std::vector<Case> cases = {
      {"pool: interior address", uefi::EFI_INVALID_PARAMETER,
       [&] { return smst()->SmmFreePool(static_cast<uint8_t*>(pool) + 8); }},
      {"pool: never allocated, outside SMRAM", uefi::EFI_INVALID_PARAMETER,
       [&] { return smst()->SmmFreePool(&outside); }},
      {"pool: a page run", uefi::EFI_INVALID_PARAMETER,
       [&] { return smst()->SmmFreePool(reinterpret_cast<void*>(pages)); }},
      {"pages: a pool block", uefi::EFI_INVALID_PARAMETER, [&] { return smst()->SmmFreePages(Addr(pool), 1); }},
      {"pages: wrong count", uefi::EFI_INVALID_PARAMETER, [&] { return smst()->SmmFreePages(pages, 1); }},
      {"pages: never allocated", uefi::EFI_NOT_FOUND, [&] { return smst()->SmmFreePages(pages + 4096 * 64, 1); }},
  };
  size_t faults = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), c.status) << c.what;
    // The expected count is raised before the comparison, so it runs from 1 to 6 over the six
    // cases, and a case that logged no fault or two would show up under its own name.
    EXPECT_EQ(machine_.AllocatorFaults(), ++faults) << c.what;
  }
  EXPECT_EQ(machine_.LiveSmmAllocations(), live);  // nothing was released

  // The correct frees still work after six refused ones, which shows that the refusals left the
  // allocator's records intact.
  EXPECT_EQ(smst()->SmmFreePool(pool), uefi::EFI_SUCCESS);
  EXPECT_EQ(smst()->SmmFreePages(pages, 2), uefi::EFI_SUCCESS);
  EXPECT_EQ(smst()->SmmFreePool(pool), uefi::EFI_INVALID_PARAMETER);  // double
  EXPECT_EQ(smst()->SmmFreePages(pages, 2), uefi::EFI_NOT_FOUND);     // double
  // Six faults from the table plus the two double frees make eight; the log holds one entry for
  // each.
  EXPECT_EQ(machine_.AllocatorFaults(), faults + 2);
  EXPECT_EQ(machine_.LiveSmmAllocations(), live - 2);
  EXPECT_EQ(machine_.allocator_fault_log().size(), faults + 2);
}

TEST_F(MachineTest, SmmPages_FreedSpaceCoalescesForALargerRun) {
  // Fill SMRAM with 1-page runs, free them all, then take it in one run.
  uint64_t total = machine_.smram_bytes() / 4096;
  std::vector<uefi::PhysicalAddress> runs;
  uefi::PhysicalAddress p = 0;
  while (smst()->SmmAllocatePages(uefi::AllocateAnyPages, uefi::EfiRuntimeServicesData, 1, &p) ==
         uefi::EFI_SUCCESS) {
    runs.push_back(p);
  }
  // Equal only if nothing in SMRAM is in use on a fresh machine. A change that makes the machine
  // keep an SMRAM block of its own would break this count and the full-size run below.
  EXPECT_EQ(runs.size(), total);
  EXPECT_EQ(smst()->SmmAllocatePages(uefi::AllocateAnyPages, uefi::EfiRuntimeServicesData, 1, &p),
            uefi::EFI_OUT_OF_RESOURCES);
  // Freeing the even pages first leaves holes with no free neighbour. The odd pages then each fall
  // next to space that is already free, so merging has to work towards lower and higher addresses
  // alike.
  for (size_t i = 0; i < runs.size(); i += 2) ASSERT_EQ(smst()->SmmFreePages(runs[i], 1), uefi::EFI_SUCCESS);
  for (size_t i = 1; i < runs.size(); i += 2) ASSERT_EQ(smst()->SmmFreePages(runs[i], 1), uefi::EFI_SUCCESS);
  // Succeeds only if the single pages have become one block again; a free list still cut into
  // pages would have enough space in total but no run this long.
  EXPECT_EQ(smst()->SmmAllocatePages(uefi::AllocateAnyPages, uefi::EfiRuntimeServicesData, total, &p),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(p, Addr(machine_.smram_base()));
  // Zero pages is a bad argument, reported as such even though SMRAM is full at this point.
  // Refused allocations are not allocator faults, so the counter below stays at zero.
  EXPECT_EQ(smst()->SmmAllocatePages(uefi::AllocateAnyPages, uefi::EfiRuntimeServicesData, 0, &p),
            uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine_.AllocatorFaults(), 0u);
}

TEST_F(MachineTest, SmmPool_SizesBeyondSmram_AreRefusedNotWrapped) {
  // A size computed from caller input can land near 2^64; rounding it up and
  // adding the red zone must not wrap into a small block.
  size_t live = machine_.LiveSmmAllocations();
  // The values probe different steps of the size arithmetic. 0xFFFFFFFFFFFFFFF0 is already a
  // multiple of 16, so rounding leaves it alone and what is added afterwards wraps;
  // 0xFFFFFFFFFFFFFFE0 plus 32 is exactly 2^64, which becomes 0. A request for smram_bytes() does
  // not wrap, but leaves no room for the red zone and is refused as well.
  const uint64_t sizes[] = {~uint64_t{0}, 0xFFFFFFFFFFFFFFF0, 0xFFFFFFFFFFFFFFE1, 0xFFFFFFFFFFFFFFE0,
                            uint64_t{1} << 63, machine_.smram_bytes(), machine_.smram_bytes() + 1};
  for (uint64_t size : sizes) {
    void* p = nullptr;
    EXPECT_EQ(smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, size, &p), uefi::EFI_OUT_OF_RESOURCES)
        << std::hex << size;
    // A refused request leaves the caller with a null pointer, not with the address of some
    // smaller block.
    EXPECT_EQ(p, nullptr) << std::hex << size;
  }
  EXPECT_EQ(machine_.LiveSmmAllocations(), live);
  // SMRAM is whole afterwards: one run of all its pages still fits.
  uefi::PhysicalAddress run = 0;
  EXPECT_EQ(smst()->SmmAllocatePages(uefi::AllocateAnyPages, uefi::EfiRuntimeServicesData,
                                     machine_.smram_bytes() / 4096, &run),
            uefi::EFI_SUCCESS);
}

// The hook is asked with a byte count for both allocators, so one page and a pool block of 4096
// bytes look alike to it. It gets the size as requested: 4095 rounded up to 16 would be 4096 and
// be refused, yet it passes.
TEST_F(MachineTest, SmmAllocationFailure_HookRefusesChosenSizes) {
  machine_.SetSmmAllocationFailure([](uint64_t bytes) { return bytes == 4096; });
  void* p = nullptr;
  uefi::PhysicalAddress pages = 0;
  EXPECT_EQ(smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 4096, &p), uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst()->SmmAllocatePages(uefi::AllocateAnyPages, uefi::EfiRuntimeServicesData, 1, &pages),
            uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 4095, &p), uefi::EFI_SUCCESS);
  EXPECT_EQ(smst()->SmmFreePool(p), uefi::EFI_SUCCESS);
}

// Boot memory has its own live counter, while bad frees on this side raise the same fault counter
// that the SMRAM allocators use.
TEST_F(MachineTest, BootPool_IsOutsideSmramAndRefusesBadFrees) {
  void* p = nullptr;
  ASSERT_EQ(bs()->AllocatePool(uefi::EfiBootServicesData, 32, &p), uefi::EFI_SUCCESS);
  EXPECT_FALSE(machine_.OverlapsSmram(p, 32));
  EXPECT_EQ(machine_.LiveBootAllocations(), 1u);
  EXPECT_EQ(bs()->FreePool(p), uefi::EFI_SUCCESS);
  EXPECT_EQ(bs()->FreePool(p), uefi::EFI_INVALID_PARAMETER);
  // An SMRAM address is foreign to the boot pool, so it is refused like the double free before it;
  // together they make the two faults expected below.
  EXPECT_EQ(bs()->FreePool(machine_.smram_base()), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(machine_.AllocatorFaults(), 2u);
  EXPECT_EQ(machine_.LiveBootAllocations(), 0u);

  uefi::PhysicalAddress pages = 0;
  ASSERT_EQ(bs()->AllocatePages(uefi::AllocateAnyPages, uefi::EfiBootServicesData, 3, &pages), uefi::EFI_SUCCESS);
  EXPECT_EQ(pages % 4096, 0u);
  // A run cannot be given back in part. The refusal keeps all three pages allocated, so the free
  // with the right count still succeeds.
  EXPECT_EQ(bs()->FreePages(pages, 2), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->FreePages(pages, 3), uefi::EFI_SUCCESS);
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(MachineTest, SmramOutsideAllocations_IsPoisonedForTheSanitizer) {
  void* p = nullptr;
  ASSERT_EQ(smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 24, &p), uefi::EFI_SUCCESS);
  // Volatile keeps the compiler from dropping stores whose result is not read, since the sanitizer
  // can report only a store that really happens.
  volatile uint8_t* bytes = static_cast<uint8_t*>(p);
  bytes[23] = 1;
  // Byte 24 is the first one past the request, so the poison has to begin right at the requested
  // size. EXPECT_DEATH runs the store in a child process, which leaves this process and its block
  // untouched for the next steps.
  EXPECT_DEATH(bytes[24] = 1, "use-after-poison");
  smst()->SmmFreePool(p);
  // After the free even the first byte is poisoned again, so a stale pointer into SMRAM is caught
  // at its first use.
  EXPECT_DEATH(bytes[0] = 1, "use-after-poison");
}
#endif

// Outside memory and the buffer check ----------------------------------------------

TEST_F(MachineTest, OutsideMemory_LiesDirectlyAgainstSmram) {
  // Outside memory, SMRAM and outside memory form one unbroken range. Buffers that start outside
  // and run over either edge of SMRAM are therefore real memory, and the buffer check can be tried
  // one byte to each side of an edge.
  EXPECT_EQ(machine_.below_smram() + machine_.outside_bytes(), machine_.smram_base());
  EXPECT_EQ(machine_.above_smram(), machine_.smram_end());
  // Fills both areas up to the byte that touches SMRAM, so the neighbouring memory must be
  // writable over its whole length, also under the sanitizer.
  std::memset(machine_.below_smram(), 0x11, machine_.outside_bytes());
  std::memset(machine_.above_smram(), 0x22, machine_.outside_bytes());
  EXPECT_FALSE(machine_.OverlapsSmram(machine_.below_smram(), machine_.outside_bytes()));
  EXPECT_FALSE(machine_.OverlapsSmram(machine_.above_smram(), machine_.outside_bytes()));
}

// Drives the check through the protocol, as a handler would find it. A range counts as start up to
// but not including start plus size, and is refused if any byte of it lies in SMRAM.
TEST_F(MachineTest, BufferCheck_RefusesAnyOverlapAndWrap) {
  void* located = nullptr;
  ASSERT_EQ(smst()->SmmLocateProtocol(&uefi::kBufferCheckServiceGuid, nullptr, &located), uefi::EFI_SUCCESS);
  auto* check = static_cast<uefi::BufferCheckService*>(located);
  uint8_t* base = machine_.smram_base();
  uint8_t* end = machine_.smram_end();
  uint8_t* below = base - 64;
  struct Case {
    const char* what;
    const void* buffer;
    uint64_t size;
    Status status;
  };
  // With below at base - 64, size 64 ends just before SMRAM and passes, while 65 takes in its
  // first byte. 0xFFFFFFFFFFFFFFF0 plus 0x10 ends exactly at the top of the address space and
  // passes; plus 0x20 wraps and is a bad parameter, not an overlap. A null buffer is refused at
  // any size, and an empty one is still judged by its address.
  const Case cases[] = {
      {"wholly below, touching", below, 64, uefi::EFI_SUCCESS},
      {"one byte into the start", below, 65, uefi::EFI_ACCESS_DENIED},
      {"wholly above, touching", end, 64, uefi::EFI_SUCCESS},
      {"one byte before the end", end - 1, 64, uefi::EFI_ACCESS_DENIED},
      {"inside", base + 4096, 16, uefi::EFI_ACCESS_DENIED},
      {"covering all of SMRAM", below, 64 + machine_.smram_bytes() + 64, uefi::EFI_ACCESS_DENIED},
      {"null", nullptr, 16, uefi::EFI_INVALID_PARAMETER},
      {"null, size 0", nullptr, 0, uefi::EFI_INVALID_PARAMETER},
      {"wraps the address space", reinterpret_cast<void*>(0xFFFFFFFFFFFFFFF0ull), 0x20, uefi::EFI_INVALID_PARAMETER},
      {"ends at the last byte", reinterpret_cast<void*>(0xFFFFFFFFFFFFFFF0ull), 0x10, uefi::EFI_SUCCESS},
      {"size 0 outside", below, 0, uefi::EFI_SUCCESS},
      {"size 0 at SMRAM start", base, 0, uefi::EFI_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check->CheckBuffer(c.buffer, c.size), c.status) << c.what;
  }
  // Refused buffers are counted too, so the counter tells how often a driver asked, whatever the
  // answer was.
  EXPECT_EQ(machine_.buffer_checks(), std::size(cases));

  machine_.RemoveBufferCheck();
  EXPECT_EQ(smst()->SmmLocateProtocol(&uefi::kBufferCheckServiceGuid, nullptr, &located), uefi::EFI_NOT_FOUND);
  // The pointer still held the service from the first lookup; a failed lookup sets it to null, so
  // a caller that ignores the status does not go on with the old one.
  EXPECT_EQ(located, nullptr);
}

// SMM access, Base2 and the tables ------------------------------------------------------

TEST_F(MachineTest, Access2_SizeProbeThenMapCoveringSmram) {
  void* located = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&uefi::kSmmAccess2ProtocolGuid, nullptr, &located), uefi::EFI_SUCCESS);
  auto* access = static_cast<uefi::SmmAccess2Protocol*>(located);
  uint64_t size = 0;
  // A null map with size 0 is the usual first call: it fails, but writes the number of bytes
  // needed, here two descriptors.
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), uefi::EFI_BUFFER_TOO_SMALL);
  ASSERT_EQ(size, 2 * sizeof(uefi::SmramDescriptor));
  std::vector<uefi::SmramDescriptor> map(2);
  // One byte short of two descriptors is refused as well, and the required size is written back
  // over the short one, so a caller can retry with it.
  uint64_t small = size - 1;
  EXPECT_EQ(access->GetCapabilities(access, &small, map.data()), uefi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, size);
  ASSERT_EQ(access->GetCapabilities(access, &size, map.data()), uefi::EFI_SUCCESS);
  // The two descriptors adjoin: the first starts at the base, the second starts where the first
  // ends, and it ends at the end of SMRAM. Code that looks at the first entry alone would miss
  // part of the range.
  EXPECT_EQ(map[0].CpuStart, Addr(machine_.smram_base()));
  EXPECT_EQ(map[0].CpuStart + map[0].PhysicalSize, map[1].CpuStart);
  EXPECT_EQ(map[1].CpuStart + map[1].PhysicalSize, Addr(machine_.smram_end()));
  EXPECT_EQ(access->GetCapabilities(access, nullptr, map.data()), uefi::EFI_INVALID_PARAMETER);
}

TEST_F(MachineTest, Base2_AnswersConfiguredInSmmAndCanBeRemoved) {
  void* located = nullptr;
  ASSERT_EQ(bs()->LocateProtocol(&uefi::kSmmBase2ProtocolGuid, nullptr, &located), uefi::EFI_SUCCESS);
  auto* base2 = static_cast<uefi::SmmBase2Protocol*>(located);
  uefi::Boolean in = 0;
  EXPECT_EQ(base2->InSmm(base2, &in), uefi::EFI_SUCCESS);
  EXPECT_EQ(in, uefi::kTrue);
  // The answer is a setting of the machine and not derived from what is running, so a test can
  // show a driver either side of the SMM check through the same protocol.
  machine_.SetInSmm(false);
  EXPECT_EQ(base2->InSmm(base2, &in), uefi::EFI_SUCCESS);
  EXPECT_EQ(in, uefi::kFalse);
  uefi::SmmSystemTable2* table = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &table), uefi::EFI_SUCCESS);
  EXPECT_EQ(table, smst());
  // Makes the call fail while the protocol stays installed, which is a different path for a driver
  // than not finding the protocol at all.
  machine_.SetGetSmstLocationStatus(uefi::EFI_UNSUPPORTED);
  EXPECT_EQ(base2->GetSmstLocation(base2, &table), uefi::EFI_UNSUPPORTED);

  machine_.RemoveSmmBase2();
  // The lookup fails only until InstallSmmBase2 puts the protocol back, so its absence can be
  // limited to one part of a boot.
  EXPECT_EQ(bs()->LocateProtocol(&uefi::kSmmBase2ProtocolGuid, nullptr, &located), uefi::EFI_NOT_FOUND);
  machine_.InstallSmmBase2();
  EXPECT_EQ(bs()->LocateProtocol(&uefi::kSmmBase2ProtocolGuid, nullptr, &located), uefi::EFI_SUCCESS);
}

TEST_F(MachineTest, RuntimeTables_IdentityConvertPointerAndSettableGetVariable) {
  uefi::RuntimeServices* smm_rt = machine_.smm_runtime_services();
  ASSERT_NE(smm_rt, nullptr);
  EXPECT_EQ(machine_.FindSmmConfigurationTable(uefi::kSmmRuntimeServicesTableGuid), smm_rt);
  int x = 0;
  void* p = &x;
  // The address comes back unchanged, so pointers converted by a driver stay usable in the test
  // process.
  EXPECT_EQ(smm_rt->ConvertPointer(0, &p), uefi::EFI_SUCCESS);
  EXPECT_EQ(p, &x);
  // The two tables start with different answers: the SMM one has no variable support until a
  // driver fills the slot, while the boot one works but knows no such variable.
  EXPECT_EQ(smm_rt->GetVariable(u"X", &kGuidA, nullptr, nullptr, nullptr), uefi::EFI_UNSUPPORTED);

  uefi::RuntimeServices* rt = machine_.runtime_services();
  uint64_t size = 0;
  EXPECT_EQ(rt->GetVariable(u"NvramMailBox", &kGuidA, nullptr, &size, nullptr), uefi::EFI_NOT_FOUND);
  machine_.SetBootGetVariable([](const char16_t* name, const Guid*, uint32_t*, uint64_t* data_size, void*) {
    *data_size = std::u16string(name).size();
    return uefi::EFI_BUFFER_TOO_SMALL;
  });
  EXPECT_EQ(rt->GetVariable(u"NvramMailBox", &kGuidA, nullptr, &size, nullptr), uefi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 12u);
}

// These choices are made when the machine is built, so the test constructs its own. With the
// pieces switched off both configuration tables have zero entries, which also means that the
// machine adds no further table on its own.
TEST(MachineOptions, OptionalPiecesCanBeAbsent) {
  Machine::Options options;
  options.smm_runtime_services = false;
  options.smm_status_code = false;
  options.runtime_status_code = false;
  options.buffer_check = false;
  options.smm_base2 = false;
  options.smm_access2 = false;
  options.dxe_services = false;
  options.hob_list = false;
  Machine machine(options);
  EXPECT_EQ(machine.smm_runtime_services(), nullptr);
  EXPECT_EQ(machine.smst()->NumberOfTableEntries, 0u);
  EXPECT_EQ(machine.system_table()->NumberOfTableEntries, 0u);
  EXPECT_EQ(machine.FindSmmProtocol(uefi::kSmmStatusCodeProtocolGuid), nullptr);
  EXPECT_EQ(machine.FindSmmProtocol(uefi::kBufferCheckServiceGuid), nullptr);
  EXPECT_EQ(machine.FindBootProtocol(uefi::kStatusCodeRuntimeProtocolGuid), nullptr);
  EXPECT_EQ(machine.FindBootProtocol(uefi::kSmmBase2ProtocolGuid), nullptr);
  EXPECT_EQ(machine.FindBootProtocol(uefi::kSmmAccess2ProtocolGuid), nullptr);
}

TEST_F(MachineTest, DxeServices_MemorySpaceByRangeOrHandler) {
  auto* dxe = static_cast<uefi::DxeServices*>(machine_.FindSystemConfigurationTable(uefi::kDxeServicesTableGuid));
  ASSERT_EQ(dxe, machine_.dxe_services());
  uefi::GcdMemorySpaceDescriptor d{};
  // No range has been added yet, so even a plausible flash address is unknown.
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(0xFF000000, &d), uefi::EFI_NOT_FOUND);
  uefi::GcdMemorySpaceDescriptor flash{};
  flash.BaseAddress = 0xFF000000;
  flash.Length = 0x1000000;
  flash.GcdMemoryType = 3;
  machine_.AddMemorySpace(flash);
  // The query lies inside the range from 0xFF000000 up to 0x100000000. The descriptor returned is
  // that of the whole range and does not start at the address asked for.
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(0xFFFF0000, &d), uefi::EFI_SUCCESS);
  EXPECT_EQ(d.BaseAddress, 0xFF000000u);
  EXPECT_EQ(d.Length, 0x1000000u);
  // The handler takes over from the list: the same address that was just found now returns the
  // handler's error.
  machine_.SetMemorySpaceHandler([](uint64_t, uefi::GcdMemorySpaceDescriptor*) { return uefi::EFI_DEVICE_ERROR; });
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(0xFFFF0000, &d), uefi::EFI_DEVICE_ERROR);
}

// The data pointer decides what an install does: a new GUID adds an entry, a known one with a
// pointer replaces it, and a null pointer removes it. The entry count tells adding from replacing,
// since a lookup alone would not notice a duplicate.
TEST_F(MachineTest, ConfigurationTables_AddReplaceRemove) {
  int one = 1, two = 2;
  uint64_t base_count = machine_.system_table()->NumberOfTableEntries;
  EXPECT_EQ(bs()->InstallConfigurationTable(&kGuidA, &one), uefi::EFI_SUCCESS);
  EXPECT_EQ(machine_.system_table()->NumberOfTableEntries, base_count + 1);
  EXPECT_EQ(bs()->InstallConfigurationTable(&kGuidA, &two), uefi::EFI_SUCCESS);
  EXPECT_EQ(machine_.system_table()->NumberOfTableEntries, base_count + 1);
  EXPECT_EQ(machine_.FindSystemConfigurationTable(kGuidA), &two);
  EXPECT_EQ(bs()->InstallConfigurationTable(&kGuidA, nullptr), uefi::EFI_SUCCESS);
  // The entry is already gone, so a second removal has nothing to act on and says so.
  EXPECT_EQ(bs()->InstallConfigurationTable(&kGuidA, nullptr), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(machine_.system_table()->NumberOfTableEntries, base_count);

  uint64_t smm_count = smst()->NumberOfTableEntries;
  EXPECT_EQ(smst()->SmmInstallConfigurationTable(smst(), &kGuidB, &one, 8), uefi::EFI_SUCCESS);
  ASSERT_EQ(smst()->NumberOfTableEntries, smm_count + 1);
  // A new entry goes behind the existing ones, so the old count is its index.
  EXPECT_EQ(smst()->SmmConfigurationTable[smm_count].VendorGuid, kGuidB);
  EXPECT_EQ(smst()->SmmConfigurationTable[smm_count].VendorTable, &one);
}

// HOBs ----------------------------------------------------------------------------------

TEST_F(MachineTest, HobList_HandoffThenGuidHobsThenEnd) {
  // Five bytes do not fill a multiple of 8, so the padding of the HOB that follows becomes visible
  // in its length.
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  machine_.hobs().AddGuidHob(kGuidA, data, sizeof(data));
  machine_.PublishHobList();
  auto* list = static_cast<const uint8_t*>(machine_.FindSystemConfigurationTable(uefi::kHobListGuid));
  ASSERT_EQ(list, machine_.hob_list());
  EXPECT_EQ(Addr(list) % 8, 0u);
  // Headers are copied out of the byte list into local structs, which avoids reading them through
  // a cast pointer. The checks walk the list by fixed offsets: handoff at 0, GUID HOB at 56, end
  // marker at 88.
  uefi::HobGenericHeader h;
  std::memcpy(&h, list, 8);
  EXPECT_EQ(h.HobType, uefi::EFI_HOB_TYPE_HANDOFF);
  ASSERT_EQ(h.HobLength, 56);
  uefi::HobGuidType g;
  std::memcpy(&g, list + 56, sizeof(g));
  EXPECT_EQ(g.Header.HobType, uefi::EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(g.Header.HobLength, 32);  // 24 + 5, padded to 8
  EXPECT_EQ(g.Name, kGuidA);
  EXPECT_EQ(std::memcmp(list + 56 + 24, data, 5), 0);
  // 56 bytes of handoff plus 32 of padded GUID HOB give offset 88. An unpadded length of 29 would
  // put the end marker at 85, off the 8-byte grid.
  std::memcpy(&h, list + 56 + 32, 8);
  EXPECT_EQ(h.HobType, uefi::EFI_HOB_TYPE_END_OF_HOB_LIST);
  uint64_t end_of_list;
  std::memcpy(&end_of_list, list + 48, 8);
  // The handoff HOB stores this address at offset 48. It points at the end marker itself, not past
  // it, and has to move whenever a HOB is added.
  EXPECT_EQ(end_of_list, Addr(list) + 56 + 32);
}

// Protocol database and notifications ------------------------------------------------------

std::vector<std::pair<void*, uefi::Handle>> g_notified;
// Keeps the interface and handle of each notification in a global list, since the callback has no
// context argument. Tests that register it clear the list first, because it outlives the machine.
Status EFIAPI RecordNotify(const Guid*, void* interface, uefi::Handle handle) {
  g_notified.emplace_back(interface, handle);
  return uefi::EFI_SUCCESS;
}

TEST_F(MachineTest, SmmProtocols_InstallHandleLocateAndNotifyLaterInstallsOnly) {
  g_notified.clear();
  int early = 0, late = 0, second = 0;
  // A null handle asks the install for a new one, which is written back; a handle that is already
  // set adds the protocol to it instead.
  uefi::Handle h1 = nullptr;
  ASSERT_EQ(smst()->SmmInstallProtocolInterface(&h1, &kGuidA, uefi::EFI_NATIVE_INTERFACE, &early), uefi::EFI_SUCCESS);
  ASSERT_NE(h1, nullptr);

  void* registration = nullptr;
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&kGuidA, &RecordNotify, &registration), uefi::EFI_SUCCESS);
  EXPECT_TRUE(g_notified.empty());  // an earlier install does not notify

  uefi::Handle h2 = nullptr;
  ASSERT_EQ(smst()->SmmInstallProtocolInterface(&h2, &kGuidA, uefi::EFI_NATIVE_INTERFACE, &late), uefi::EFI_SUCCESS);
  // Both installs use the same GUID, yet each null handle gets a handle of its own, so one
  // protocol can have several instances.
  EXPECT_NE(h2, h1);
  ASSERT_EQ(g_notified.size(), 1u);
  EXPECT_EQ(g_notified[0].first, &late);
  EXPECT_EQ(g_notified[0].second, h2);

  // A second protocol on an existing handle; the same one twice is refused.
  EXPECT_EQ(smst()->SmmInstallProtocolInterface(&h1, &kGuidB, uefi::EFI_NATIVE_INTERFACE, &second), uefi::EFI_SUCCESS);
  EXPECT_EQ(smst()->SmmInstallProtocolInterface(&h1, &kGuidB, uefi::EFI_NATIVE_INTERFACE, &second),
            uefi::EFI_INVALID_PARAMETER);
  int stranger = 0;
  // The address of a local was not handed out by the machine, so it is refused rather than adopted
  // as a new handle.
  uefi::Handle bogus = &stranger;
  EXPECT_EQ(smst()->SmmInstallProtocolInterface(&bogus, &kGuidB, uefi::EFI_NATIVE_INTERFACE, &second),
            uefi::EFI_INVALID_PARAMETER);
  void* found = nullptr;
  EXPECT_EQ(smst()->SmmHandleProtocol(h1, &kGuidB, &found), uefi::EFI_SUCCESS);
  EXPECT_EQ(found, &second);
  // The handle is valid but lacks this protocol, hence EFI_UNSUPPORTED; the protocol itself exists
  // on the other handle.
  EXPECT_EQ(smst()->SmmHandleProtocol(h2, &kGuidB, &found), uefi::EFI_UNSUPPORTED);

  // Plain locate gives the first instance; with the registration, each new one once.
  EXPECT_EQ(smst()->SmmLocateProtocol(&kGuidA, nullptr, &found), uefi::EFI_SUCCESS);
  EXPECT_EQ(found, &early);
  // The registration works as a cursor over instances installed after it was made. It skips the
  // early one, gives the late one once and then reports EFI_NOT_FOUND, so a driver can loop until
  // that status.
  EXPECT_EQ(smst()->SmmLocateProtocol(&kGuidA, registration, &found), uefi::EFI_SUCCESS);
  EXPECT_EQ(found, &late);
  EXPECT_EQ(smst()->SmmLocateProtocol(&kGuidA, registration, &found), uefi::EFI_NOT_FOUND);

  // A null function removes the registration.
  EXPECT_EQ(smst()->SmmRegisterProtocolNotify(&kGuidA, nullptr, &registration), uefi::EFI_SUCCESS);
  machine_.InstallSmmProtocol(kGuidA, &second);
  // Still the single notification from the late install: the install just made came after the
  // removal and reached no callback.
  EXPECT_EQ(g_notified.size(), 1u);
  EXPECT_EQ(smst()->SmmRegisterProtocolNotify(&kGuidA, nullptr, &registration), uefi::EFI_NOT_FOUND);
}

int g_ebs_calls;
// Counts the call in the global and, if a context was given, in the caller's own counter too. The
// second count shows that the context pointer of one particular event is the one passed on.
void EFIAPI CountEvent(uefi::Event, void* context) {
  ++g_ebs_calls;
  if (context != nullptr) ++*static_cast<int*>(context);
}

// The three events differ in how they relate to exit boot services: the first names the group by
// GUID, the second joins it through its event type, and the third belongs to no group. The running
// count separates them: 2 after the phase signal, 4 after signalling one member, 5 after the plain
// event alone.
TEST_F(MachineTest, Events_ExitBootServicesGroupAndSignals) {
  g_ebs_calls = 0;
  int context = 0;
  uefi::Event ex = nullptr, legacy = nullptr, plain = nullptr;
  ASSERT_EQ(bs()->CreateEventEx(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, &CountEvent, &context,
                                &uefi::kEventGroupExitBootServicesGuid, &ex),
            uefi::EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(platform::kEvtSignalExitBootServices, uefi::TPL_CALLBACK, &CountEvent, nullptr, &legacy),
            uefi::EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEvent(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, &CountEvent, nullptr, &plain),
            uefi::EFI_SUCCESS);
  machine_.SignalExitBootServices();
  EXPECT_EQ(g_ebs_calls, 2);
  // Both members ran, but just the first was created with this context.
  EXPECT_EQ(context, 1);
  // Signalling one member signals the group.
  EXPECT_EQ(bs()->SignalEvent(legacy), uefi::EFI_SUCCESS);
  EXPECT_EQ(g_ebs_calls, 4);
  EXPECT_EQ(bs()->SignalEvent(plain), uefi::EFI_SUCCESS);
  EXPECT_EQ(g_ebs_calls, 5);
  EXPECT_EQ(bs()->CloseEvent(ex), uefi::EFI_SUCCESS);
  // A closed event is no longer a valid one, for closing again or for signalling.
  EXPECT_EQ(bs()->CloseEvent(ex), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs()->SignalEvent(ex), uefi::EFI_INVALID_PARAMETER);
  machine_.SignalExitBootServices();
  // With the first member closed, the group has one left, so the count rises by one and not by
  // two.
  EXPECT_EQ(g_ebs_calls, 6);
  // The legacy and the plain event remain. Closing is what takes an event off this count; having
  // been signalled does not.
  EXPECT_EQ(machine_.OpenEvents(), 2u);
  EXPECT_EQ(bs()->CreateEvent(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, nullptr, nullptr, &plain),
            uefi::EFI_INVALID_PARAMETER);
}

// On the SMM side this phase is announced by installing a protocol, so a driver hears of it
// through an ordinary protocol notification instead of an event.
TEST_F(MachineTest, SmmExitBootServices_FiresSmmNotifications) {
  g_notified.clear();
  void* registration = nullptr;
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&uefi::kSmmExitBootServicesProtocolGuid, &RecordNotify, &registration),
            uefi::EFI_SUCCESS);
  machine_.InstallSmmExitBootServices();
  EXPECT_EQ(g_notified.size(), 1u);
}

// Boot-side notifications signal an event, which carries no interface or handle. The callback
// therefore learns only that something was installed, and the registration is needed to find out
// what.
TEST_F(MachineTest, BootProtocols_NotifyEventLocateByRegistrationAndHandleBuffer) {
  g_ebs_calls = 0;
  uefi::Event event = nullptr;
  ASSERT_EQ(bs()->CreateEvent(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, &CountEvent, nullptr, &event),
            uefi::EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs()->RegisterProtocolNotify(&kGuidA, event, &registration), uefi::EFI_SUCCESS);
  void* found = nullptr;
  // Nothing has been installed since the registration, so the cursor starts out empty.
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, registration, &found), uefi::EFI_NOT_FOUND);

  int a1 = 0, a2 = 0;
  uefi::Handle h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs()->InstallProtocolInterface(&h1, &kGuidA, uefi::EFI_NATIVE_INTERFACE, &a1), uefi::EFI_SUCCESS);
  ASSERT_EQ(bs()->InstallProtocolInterface(&h2, &kGuidA, uefi::EFI_NATIVE_INTERFACE, &a2), uefi::EFI_SUCCESS);
  EXPECT_EQ(g_ebs_calls, 2);
  // Both installs happened before this first lookup, and they are still delivered one by one,
  // oldest first. A driver that reads once per signal or loops until EFI_NOT_FOUND sees both.
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, registration, &found), uefi::EFI_SUCCESS);
  EXPECT_EQ(found, &a1);
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, registration, &found), uefi::EFI_SUCCESS);
  EXPECT_EQ(found, &a2);
  EXPECT_EQ(bs()->LocateProtocol(&kGuidA, registration, &found), uefi::EFI_NOT_FOUND);

  uint64_t count = 0;
  uefi::Handle* handles = nullptr;
  // The array comes from the boot pool and belongs to the caller. The live count goes to 1 here
  // and back to 0 once the array is freed, which is how a driver that forgets the free would be
  // noticed.
  ASSERT_EQ(bs()->LocateHandleBuffer(uefi::ByProtocol, &kGuidA, nullptr, &count, &handles), uefi::EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  // Handles are listed in the order in which they were installed.
  EXPECT_EQ(handles[0], h1);
  EXPECT_EQ(handles[1], h2);
  EXPECT_EQ(bs()->HandleProtocol(handles[1], &kGuidA, &found), uefi::EFI_SUCCESS);
  EXPECT_EQ(found, &a2);
  EXPECT_EQ(machine_.LiveBootAllocations(), 1u);
  EXPECT_EQ(bs()->FreePool(handles), uefi::EFI_SUCCESS);
  EXPECT_EQ(machine_.LiveBootAllocations(), 0u);
  EXPECT_EQ(bs()->LocateHandleBuffer(uefi::ByProtocol, &kGuidB, nullptr, &count, &handles), uefi::EFI_NOT_FOUND);
}

// SMI dispatch ---------------------------------------------------------------------------

struct SmiCall {
  // Tells the two handlers apart in the shared call list.
  int who;
  void* buffer;
  // The size as the handler found it on entry, copied before the handler may change it.
  uint64_t size;
};
std::vector<SmiCall> g_smi_calls;
// Records its input first and then shrinks the size to 4, so the next handler in line shows
// whether it is given the original size or the changed one.
Status EFIAPI HandlerOne(uefi::Handle, const void*, void* buffer, uint64_t* size) {
  g_smi_calls.push_back({1, buffer, *size});
  *size = 4;
  return uefi::EFI_SUCCESS;
}
// Leaves the size alone and fails, which makes its status distinguishable from that of the first
// handler.
Status EFIAPI HandlerTwo(uefi::Handle, const void*, void* buffer, uint64_t* size) {
  g_smi_calls.push_back({2, buffer, *size});
  return uefi::EFI_ACCESS_DENIED;
}

// The machine passes one buffer and one size through the handlers in registration order, and the
// caller gets the size back as they left it. The handler under the second GUID is there to show
// that it is not called.
TEST_F(MachineTest, RaiseSmi_CallsHandlersOfThatGuidInOrderOnTheCallersBuffer) {
  g_smi_calls.clear();
  uefi::Handle d1 = nullptr, d2 = nullptr, d3 = nullptr;
  ASSERT_EQ(smst()->SmiHandlerRegister(&HandlerOne, &kGuidA, &d1), uefi::EFI_SUCCESS);
  ASSERT_EQ(smst()->SmiHandlerRegister(&HandlerTwo, &kGuidA, &d2), uefi::EFI_SUCCESS);
  ASSERT_EQ(smst()->SmiHandlerRegister(&HandlerOne, &kGuidB, &d3), uefi::EFI_SUCCESS);
  EXPECT_EQ(machine_.SmiHandlerCount(kGuidA), 2u);

  // Memory outside SMRAM, where a real caller's communication buffer would lie.
  uint8_t* buffer = machine_.below_smram();
  uint64_t size = 24;
  // The first handler succeeded, so this result shows that a later status replaces an earlier one
  // and is not merged with it.
  EXPECT_EQ(machine_.RaiseSmi(kGuidA, buffer, &size), uefi::EFI_ACCESS_DENIED);  // the last handler's
  ASSERT_EQ(g_smi_calls.size(), 2u);
  EXPECT_EQ(g_smi_calls[0].who, 1);
  EXPECT_EQ(g_smi_calls[0].buffer, buffer);
  EXPECT_EQ(g_smi_calls[0].size, 24u);
  EXPECT_EQ(g_smi_calls[1].who, 2);
  EXPECT_EQ(g_smi_calls[1].size, 4u);  // the size the first handler left
  EXPECT_EQ(size, 4u);

  EXPECT_EQ(smst()->SmiHandlerUnRegister(d2), uefi::EFI_SUCCESS);
  EXPECT_EQ(smst()->SmiHandlerUnRegister(d2), uefi::EFI_INVALID_PARAMETER);
  g_smi_calls.clear();
  // With the failing handler gone, the first one is now the last, and its success becomes the
  // result.
  EXPECT_EQ(machine_.RaiseSmi(kGuidA, buffer, &size), uefi::EFI_SUCCESS);
  EXPECT_EQ(g_smi_calls.size(), 1u);
  // Differs from the registered GUID in a single field, so a match on part of the GUID would
  // wrongly find a handler here.
  Guid none = kGuidA;
  none.Data2 = 0;
  EXPECT_EQ(machine_.RaiseSmi(none, buffer, &size), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(smst()->SmiHandlerRegister(nullptr, &kGuidA, &d1), uefi::EFI_INVALID_PARAMETER);
}

// Call hook ---------------------------------------------------------------------------------

TEST_F(MachineTest, CallHook_RunsAtEveryPlatformCallWithoutReentry) {
  std::vector<std::string> calls;
  // The buffer lies outside SMRAM, as memory that something else could change while a handler is
  // at work.
  uint8_t* caller_buffer = machine_.above_smram();
  caller_buffer[0] = 'A';
  // The hook runs inside the platform call that triggered it, so a test can change state between
  // two steps of a driver. It captures locals by reference and must not outlive this test body.
  machine_.SetCallHook([&](const char* call) {
    calls.push_back(call);
    if (std::string(call) == "SmmAllocatePool") caller_buffer[0] = 'B';  // "while the handler runs"
    void* p = nullptr;
    smst()->SmmLocateProtocol(&kGuidA, nullptr, &p);  // the hook's own call is not hooked
  });
  void* p = nullptr;
  smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 8, &p);
  smst()->SmmFreePool(p);
  bs()->LocateProtocol(&kGuidA, nullptr, &p);
  // Calls to SMM services and to boot services arrive in one sequence. The lookup made by the hook
  // itself is missing from it; if it were hooked too, the hook would call itself without end.
  EXPECT_EQ(calls, (std::vector<std::string>{"SmmAllocatePool", "SmmFreePool", "LocateProtocol"}));
  EXPECT_EQ(caller_buffer[0], 'B');
  // Three hooked calls each ran the hook once, and each run made one lookup.
  EXPECT_EQ(machine_.CallCount("SmmLocateProtocol"), 3u);  // counted, though not hooked
  // The machine is a fixture member and lives longer than the locals the hook refers to, so the
  // hook is taken out before they go.
  machine_.SetCallHook(nullptr);
}

// Status codes and port I/O ------------------------------------------------------------------

TEST_F(MachineTest, StatusCodeSinks_RecordInOrderWithSource) {
  auto* smm = static_cast<uefi::SmmStatusCodeProtocol*>(machine_.FindSmmProtocol(uefi::kSmmStatusCodeProtocolGuid));
  auto* rt = static_cast<uefi::StatusCodeRuntimeProtocol*>(machine_.FindBootProtocol(uefi::kStatusCodeRuntimeProtocolGuid));
  ASSERT_NE(smm, nullptr);
  ASSERT_NE(rt, nullptr);
  // The content does not matter; the record is checked just for whether a data pointer was given.
  const uint8_t data[4] = {};
  // The reports alternate between the SMM and the runtime protocol, so the shared list proves the
  // order across both. The last two each pass one optional pointer, the caller id or the data, so
  // that the two flags cannot be mixed up.
  smm->ReportStatusCode(smm, 1, 0x10, 3, nullptr, nullptr);
  rt->ReportStatusCode(2, 0x20, 4, nullptr, nullptr);
  smm->ReportStatusCode(smm, 1, 0x11, 0, &kGuidA, nullptr);
  rt->ReportStatusCode(2, 0x21, 0, nullptr, data);
  const auto& codes = machine_.status_codes();
  ASSERT_EQ(codes.size(), 4u);
  EXPECT_EQ(codes[0].source, platform::StatusCodeRecord::Source::kSmm);
  EXPECT_EQ(codes[0].value, 0x10u);
  EXPECT_EQ(codes[0].instance, 3u);
  EXPECT_FALSE(codes[0].has_caller_id || codes[0].has_data);
  EXPECT_EQ(codes[1].source, platform::StatusCodeRecord::Source::kRuntime);
  EXPECT_EQ(codes[1].type, 2u);
  EXPECT_FALSE(codes[1].has_caller_id || codes[1].has_data);
  EXPECT_TRUE(codes[2].has_caller_id);
  EXPECT_FALSE(codes[2].has_data);
  EXPECT_FALSE(codes[3].has_caller_id);
  EXPECT_TRUE(codes[3].has_data);
  machine_.ClearStatusCodes();
  EXPECT_TRUE(machine_.status_codes().empty());
}

TEST_F(MachineTest, SmmIo_ReachesThePortBusAndRecords) {
  // Taken by reference because the calls expect the address of the structure they belong to, as
  // their first argument.
  const uefi::SmmCpuIo2& io = smst()->SmmIo;
  uint8_t key[2] = {0x87, 0x87};
  // Two single-byte writes of 0x87 to the index port are the unlock sequence of the Super I/O, so
  // its mode shows that the SMM path drives the same devices as the bus.
  EXPECT_EQ(io.Io.Write(&io, uefi::SMM_IO_UINT8, 0x2E, 1, &key[0]), uefi::EFI_SUCCESS);
  EXPECT_EQ(io.Io.Write(&io, uefi::SMM_IO_UINT8, 0x2E, 1, &key[1]), uefi::EFI_SUCCESS);
  EXPECT_TRUE(machine_.super_io().in_config_mode());
  uint8_t v = 0x78;
  io.Io.Write(&io, uefi::SMM_IO_UINT8, 0x70, 1, &v);
  // The byte is set after the index was written; the data port looks it up at the time of the
  // read.
  machine_.cmos().set_byte(0x78, 0x04);
  uint8_t got = 0;
  EXPECT_EQ(io.Io.Read(&io, uefi::SMM_IO_UINT8, 0x71, 1, &got), uefi::EFI_SUCCESS);
  EXPECT_EQ(got, 0x04);
  uint16_t wide = 0;
  EXPECT_EQ(io.Io.Read(&io, uefi::SMM_IO_UINT16, 0x80, 1, &wide), uefi::EFI_SUCCESS);
  EXPECT_EQ(wide, 0xFFFF);
  // Holds the four port accesses of the drivers' path in order with the wide read last. Setting
  // the CMOS byte directly went past the bus and is not in it.
  std::vector<PortAccess> want = {
      {0x2E, 1, true, 0x87}, {0x2E, 1, true, 0x87}, {0x70, 1, true, 0x78}, {0x71, 1, false, 0x04}, {0x80, 2, false, 0xFFFF}};
  EXPECT_EQ(machine_.ports().log(), want);

  uint64_t q = 0;
  // Each refused call has one thing wrong: an 8-byte width, a port above 0xFFFF, or a null buffer.
  // Memory access through the same structure is not offered at all and has its own status.
  EXPECT_EQ(io.Io.Read(&io, uefi::SMM_IO_UINT64, 0x80, 1, &q), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Read(&io, uefi::SMM_IO_UINT8, 0x10000, 1, &got), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Io.Read(&io, uefi::SMM_IO_UINT8, 0x80, 1, nullptr), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(io.Mem.Read(&io, uefi::SMM_IO_UINT8, 0x1000, 1, &got), uefi::EFI_UNSUPPORTED);
  // The refused calls never reached the bus, so the log has not grown.
  EXPECT_EQ(machine_.ports().log().size(), want.size());

  for (int i = 0; i < 4; ++i) {
    uint8_t d = i % 2 ? 0xAA : 0x55;
    io.Io.Write(&io, uefi::SMM_IO_UINT8, 0xED, 1, &d);
  }
  EXPECT_EQ(machine_.delay_port().writes(), 4u);
}

// Power cycle, phases, driver dispatch -------------------------------------------------------

int g_resets;
// Answers success where a fresh table says EFI_UNSUPPORTED, so a slot that survived the power
// cycle would be recognised by its result.
Status EFIAPI AnswerGetVariable(const uefi::Char16*, const Guid*, uint32_t*, uint64_t*, void*) {
  return uefi::EFI_SUCCESS;
}
// Gets at the simulation through Machine::Current(), as an entry point has no other way to name
// it. The block is kept on purpose, so that one live allocation is there to be lost at the reboot.
Status EFIAPI FillSmmRuntimeSlot(uefi::Handle, uefi::SystemTable*) {
  // What a variable driver does at its start: take SMRAM and fill the table.
  void* p = nullptr;
  Machine::Current()->smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 64, &p);
  Machine::Current()->smm_runtime_services()->GetVariable = &AnswerGetVariable;
  return uefi::EFI_SUCCESS;
}

TEST_F(MachineTest, Reboot_LosesVolatileStateKeepsBoardAndRunsHooks) {
  // The reset callback only counts. The counter is cleared after the registration and reads 1
  // after BootDrivers, so the reset belongs to dispatching the driver.
  machine_.AddDriver("filler", &FillSmmRuntimeSlot, [] { ++g_resets; });
  g_resets = 0;
  auto booted = machine_.BootDrivers();
  ASSERT_EQ(booted.size(), 1u);
  EXPECT_EQ(booted[0].name, "filler");
  EXPECT_EQ(booted[0].status, uefi::EFI_SUCCESS);
  EXPECT_EQ(g_resets, 1);
  EXPECT_EQ(machine_.LiveSmmAllocations(), 1u);

  int marker = 0;
  // From here the test fills the machine with state of two kinds: protocols, events and SMM tables
  // that live in memory, and HOBs, memory ranges and CMOS bytes that belong to the board.
  machine_.InstallSmmProtocol(kGuidA, &marker);
  uefi::Event event = nullptr;
  bs()->CreateEvent(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, &CountEvent, nullptr, &event);
  smst()->SmmInstallConfigurationTable(smst(), &kGuidB, &marker, 8);
  const uint8_t data[3] = {7, 8, 9};
  machine_.hobs().AddGuidHob(kGuidB, data, sizeof(data));
  machine_.PublishHobList();
  uefi::GcdMemorySpaceDescriptor flash{};
  flash.BaseAddress = 0xFF000000;
  flash.Length = 0x10000;
  machine_.AddMemorySpace(flash);
  machine_.cmos().set_byte(0x40, 0x5A);
  int hook_runs = 0;
  // Adding the hook does not run it; its first run comes with the next power-on. The value
  // returned is needed to remove it later.
  size_t hook = machine_.AddPowerOnHook([&](Machine& m) {
    ++hook_runs;
    m.InstallSmmProtocol(kGuidB, &marker);  // a board protocol put back at every power-on
  });

  machine_.Reboot();
  EXPECT_EQ(machine_.boots(), 2u);
  // BootDrivers has not been called again, so the second reset comes from Reboot itself.
  EXPECT_EQ(g_resets, 2);  // the driver's image state went with the memory
  EXPECT_EQ(hook_runs, 1);
  EXPECT_EQ(machine_.LiveSmmAllocations(), 0u);
  EXPECT_EQ(machine_.FindSmmProtocol(kGuidA), nullptr);
  EXPECT_EQ(machine_.FindSmmProtocol(kGuidB), &marker);
  EXPECT_EQ(machine_.OpenEvents(), 0u);
  EXPECT_EQ(machine_.FindSmmConfigurationTable(kGuidB), nullptr);
  // Call counts start over with each boot, so numbers taken before and after a reboot cannot be
  // compared.
  EXPECT_EQ(machine_.CallCount("SmmAllocatePool"), 0u);
  // The table is fetched again after the reboot, and the slot the driver filled is back at its
  // default answer.
  EXPECT_EQ(machine_.smm_runtime_services()->GetVariable(u"X", &kGuidA, nullptr, nullptr, nullptr),
            uefi::EFI_UNSUPPORTED);
  // Board state comes back: platform protocols, tables, HOBs, ranges, CMOS.
  EXPECT_NE(machine_.FindSmmProtocol(uefi::kBufferCheckServiceGuid), nullptr);
  EXPECT_NE(machine_.FindSystemConfigurationTable(uefi::kDxeServicesTableGuid), nullptr);
  // The list is there without a new PublishHobList call, and the first HOB behind the 56-byte
  // handoff is the one added before the reboot.
  auto* list = static_cast<const uint8_t*>(machine_.FindSystemConfigurationTable(uefi::kHobListGuid));
  ASSERT_NE(list, nullptr);
  uefi::HobGuidType g;
  std::memcpy(&g, list + 56, sizeof(g));
  EXPECT_EQ(g.Name, kGuidB);
  uefi::GcdMemorySpaceDescriptor d{};
  EXPECT_EQ(machine_.dxe_services()->GetMemorySpaceDescriptor(0xFF000010, &d), uefi::EFI_SUCCESS);
  // CMOS keeps its contents over a power cycle, unlike SMRAM.
  EXPECT_EQ(machine_.cmos().byte(0x40), 0x5A);

  machine_.RemovePowerOnHook(hook);
  machine_.Reboot();
  EXPECT_EQ(hook_runs, 1);
  // The protocol was present after the first reboot just because the hook installed it; without
  // the hook nothing puts it back.
  EXPECT_EQ(machine_.FindSmmProtocol(kGuidB), nullptr);
}

std::vector<std::string> g_phase_log;
// This callback and the next two write to one shared log, so events that arrive by SMM
// notification and by boot event can be compared in a single order.
Status EFIAPI LogReadyToLock(const Guid*, void*, uefi::Handle) {
  g_phase_log.push_back("smm-ready-to-lock");
  return uefi::EFI_SUCCESS;
}
Status EFIAPI LogSmmExitBootServices(const Guid*, void*, uefi::Handle) {
  g_phase_log.push_back("smm-exit-boot-services");
  return uefi::EFI_SUCCESS;
}
void EFIAPI LogExitBootServices(uefi::Event, void*) { g_phase_log.push_back("exit-boot-services"); }

// A listener is registered for each of the three events before any phase change. The value
// AdvanceTo returns is the number of events fired on the way to the target phase.
TEST_F(MachineTest, AdvanceTo_FiresEachPhaseEventOnceInOrder) {
  g_phase_log.clear();
  void* r1 = nullptr;
  void* r2 = nullptr;
  uefi::Event event = nullptr;
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&uefi::kSmmReadyToLockProtocolGuid, &LogReadyToLock, &r1),
            uefi::EFI_SUCCESS);
  ASSERT_EQ(smst()->SmmRegisterProtocolNotify(&uefi::kSmmExitBootServicesProtocolGuid, &LogSmmExitBootServices, &r2),
            uefi::EFI_SUCCESS);
  ASSERT_EQ(bs()->CreateEventEx(uefi::EVT_NOTIFY_SIGNAL, uefi::TPL_CALLBACK, &LogExitBootServices, nullptr,
                                &uefi::kEventGroupExitBootServicesGuid, &event),
            uefi::EFI_SUCCESS);
  EXPECT_EQ(machine_.phase(), Machine::Phase::kDxe);

  // Straight to exit boot services: ready-to-lock still comes first.
  EXPECT_EQ(machine_.AdvanceTo(Machine::Phase::kExitBootServices), 3u);
  EXPECT_EQ(g_phase_log,
            (std::vector<std::string>{"smm-ready-to-lock", "exit-boot-services", "smm-exit-boot-services"}));
  // Asking for the phase already reached, or for an earlier one, fires nothing and does not move
  // the machine back.
  EXPECT_EQ(machine_.AdvanceTo(Machine::Phase::kExitBootServices), 0u);
  EXPECT_EQ(machine_.AdvanceTo(Machine::Phase::kReadyToLock), 0u);
  EXPECT_EQ(g_phase_log.size(), 3u);

  // A power cycle starts the phases again.
  machine_.Reboot();
  EXPECT_EQ(machine_.phase(), Machine::Phase::kDxe);
  // The result counts the event even with no listener left: the registrations went with the
  // reboot, so the log stays at three entries.
  EXPECT_EQ(machine_.AdvanceTo(Machine::Phase::kReadyToLock), 1u);
  EXPECT_EQ(machine_.phase(), Machine::Phase::kReadyToLock);
  EXPECT_EQ(g_phase_log.size(), 3u);  // nothing registered on the new boot
}

// The Super I/O is unlocked here before any key was written, which lets a driver's guard be tried
// on a chip that firmware left open. The CMOS size is likewise fixed at construction.
TEST(MachineSuperIo, StartStateFollowsOptions) {
  Machine::Options options;
  options.super_io_in_config_mode = true;
  options.cmos_bytes = 256;
  Machine machine(options);
  EXPECT_TRUE(machine.super_io().in_config_mode());
  EXPECT_EQ(machine.cmos().size(), 256u);
}

}  // namespace
