// The board around the SMM drivers: the boot-time half of the variable
// service, the HOBs the variable driver reads at start, the flash service,
// and a reboot over the same flash.
#include "platform/boot/boot_nvram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/boot/flash_attachment.h"
#include "platform/hob/variable_hobs.h"
#include "smm_frame/frame.h"
#include "uefi/dxe_services.h"

namespace {

namespace frame = nvram::frame;
using platform::BootTimeNvram;
using platform::Machine;
using platform::NorFlash;
using uefi::Guid;
using uefi::Status;

constexpr Guid kVendor = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint64_t kFlashBase = 0xFFC00000;
// Size of one flash area. The tests with two areas place the second directly behind the first, at
// 0xFFC10000, and the flash then ends at 0xFFC20000.
constexpr uint64_t kAreaSize = 0x10000;

uint64_t Addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Copies the value out instead of casting the pointer, because fields in HOB data need not be
// aligned for T. T must be trivially copyable.
template <class T>
T Read(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Asks for the mailbox by its proper name and GUID. `size` goes in as the buffer size and comes
// back as the needed or written size, so callers set it again before a read whose outcome must not
// depend on it. The attributes pointer may be null, and most callers leave it so.
Status ReadMailbox(Machine& machine, uefi::MailboxRecord* record, uint64_t* size, uint32_t* attributes = nullptr) {
  return machine.runtime_services()->GetVariable(uefi::kNvramMailBoxName, &uefi::kNvramSmmGuid, attributes, size,
                                                 record);
}

// Boot-time half ---------------------------------------------------------------

TEST(BootTimeNvram, Mailbox_ServedByBootGetVariableUntilHandOverDone) {
  Machine machine;
  BootTimeNvram boot(machine);
  uefi::RuntimeServices* rt = machine.runtime_services();
  uefi::MailboxRecord record{};
  uint64_t size = 0;

  // The UEFI size and pointer rules, then the one good read.
  EXPECT_EQ(ReadMailbox(machine, &record, &size), uefi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 32u);
  // With a sufficient size, the null buffer is the only thing left to refuse in the next call.
  size = 32;
  EXPECT_EQ(ReadMailbox(machine, nullptr, &size), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadMailbox(machine, &record, nullptr), uefi::EFI_INVALID_PARAMETER);
  // Right name with a foreign GUID, then the right GUID with a name one letter short. Both parts
  // must match, and a comparison that stops at the end of the shorter name would fail the second
  // check.
  EXPECT_EQ(rt->GetVariable(u"NvramMailBox", &kVendor, nullptr, &size, &record), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(rt->GetVariable(u"NvramMailBo", &uefi::kNvramSmmGuid, nullptr, &size, &record), uefi::EFI_NOT_FOUND);
  uint32_t attributes = 0;
  // The buffer is larger than the record, so the 32 that comes back shows that the size written is
  // reported, not the size offered.
  size = 64;
  ASSERT_EQ(ReadMailbox(machine, &record, &size, &attributes), uefi::EFI_SUCCESS);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(attributes, 0x02u);  // volatile, boot-service access
  EXPECT_EQ(record.Context, Addr(boot.context()));
  EXPECT_EQ(record.SharedFlags, Addr(boot.shared_flags()));
  EXPECT_EQ(record.MergeRequested, 0);

  // The completion function is called through the mailbox's address, as
  // the SMM half calls it; the mailbox is gone from then on.
  auto done = reinterpret_cast<uefi::HandOverDoneFn>(record.HandOverDone);
  EXPECT_EQ(done(), uefi::EFI_SUCCESS);
  EXPECT_EQ(boot.hand_over_calls(), 1u);
  EXPECT_FALSE(boot.mailbox_served());
  // The size is valid again, so the refusal can only mean that the mailbox is gone.
  size = 32;
  EXPECT_EQ(ReadMailbox(machine, &record, &size), uefi::EFI_NOT_FOUND);
}

// Each boot-time half lives in its own block, so it is destroyed before the next step. The read
// between the two blocks shows that nothing is served once the object is gone.
TEST(BootTimeNvram, Options_MissingLongMergedAndFailingHandOver) {
  Machine machine;
  uefi::MailboxRecord record{};
  uint64_t size = 32;
  {
    BootTimeNvram boot(machine, {.serve_mailbox = false});
    EXPECT_EQ(ReadMailbox(machine, &record, &size), uefi::EFI_NOT_FOUND);
  }
  // Without a boot-time half the machine serves nothing.
  EXPECT_EQ(ReadMailbox(machine, &record, &size), uefi::EFI_NOT_FOUND);
  {
    // The mailbox is one byte longer than the 32-byte record, to show that the reported size
    // follows the option and not the record type.
    BootTimeNvram boot(machine, {.merge_requested = true, .mailbox_size = 33,
                                 .hand_over_status = uefi::EFI_DEVICE_ERROR});
    EXPECT_EQ(ReadMailbox(machine, &record, &size), uefi::EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 33u);
    uint8_t bytes[40];
    // The fill marks what the call writes: bytes 0 to 32 are overwritten, byte 32 with zero, and
    // byte 33 must still be 0xEE.
    std::memset(bytes, 0xEE, sizeof(bytes));
    size = sizeof(bytes);
    ASSERT_EQ(machine.runtime_services()->GetVariable(uefi::kNvramMailBoxName, &uefi::kNvramSmmGuid, nullptr, &size,
                                                      bytes),
              uefi::EFI_SUCCESS);
    EXPECT_EQ(size, 33u);
    EXPECT_EQ(bytes[0x18], 1);     // MergeRequested
    EXPECT_EQ(bytes[32], 0);       // the byte past the record
    EXPECT_EQ(bytes[33], 0xEE);    // untouched
    // The completion function takes no object, so the call reaches whichever half is alive. Here
    // it returns the status set in the options.
    EXPECT_EQ(BootTimeNvram::HandOverDone(), uefi::EFI_DEVICE_ERROR);
  }
}

TEST(BootTimeNvram, Context_PointsAtDescriptorsOfItsOwnImagesOutsideSmram) {
  Machine machine;
  BootTimeNvram boot(machine, {.nv_size = kAreaSize, .nv_header_length = 0x78});
  const uint8_t* context = boot.context();
  // The context holds the two descriptor addresses as plain 64-bit values, at 0x2E0 for the
  // non-volatile store and at 0x2E8 for the volatile one.
  auto* nv = reinterpret_cast<const nvram::VarStore*>(Read<uint64_t>(context + 0x2E0));
  auto* vol = reinterpret_cast<const nvram::VarStore*>(Read<uint64_t>(context + 0x2E8));
  ASSERT_EQ(nv, &boot.nv_store());
  ASSERT_EQ(vol, &boot.volatile_store());

  EXPECT_EQ(nv->Base, boot.nv_image());
  EXPECT_EQ(nv->Size, kAreaSize);
  EXPECT_EQ(nv->HeaderLength, 0x78u);
  EXPECT_EQ(nv->First, nv->Base + 0x78);
  // An empty store: the next free byte is the first record position, Base + 0x78. The GUID table
  // begins at the other end, with its top 16 bytes below the end at Base + 0xFFF0 and a count of
  // 0.
  EXPECT_EQ(nv->Free, nv->First);
  EXPECT_EQ(nv->GuidTop, nv->Base + kAreaSize - 16);
  EXPECT_EQ(nv->GuidCount, 0);
  EXPECT_EQ(nv->Flags, nvram::VAR_STORE_NON_VOLATILE);
  EXPECT_EQ(vol->Base, boot.volatile_image());
  // No volatile size was given in the options, so this is the default, and index 0xFFFF below is
  // the last byte of that image.
  EXPECT_EQ(vol->Size, 0x10000u);
  EXPECT_EQ(vol->HeaderLength, 0u);
  EXPECT_EQ(vol->Flags, 0);
  EXPECT_EQ(boot.nv_image()[0], 0xFF);
  EXPECT_EQ(boot.volatile_image()[0xFFFF], 0xFF);
  EXPECT_EQ(boot.shared_flags()[0], 0);
  EXPECT_EQ(boot.shared_flags()[1], 0);

  struct Piece {
    const char* what;
    const void* at;
    uint64_t size;
  } pieces[] = {
      {"context", context, uefi::kContextMinimumSize},
      {"nv descriptor", nv, sizeof(nvram::VarStore)},
      {"volatile descriptor", vol, sizeof(nvram::VarStore)},
      {"nv image", nv->Base, nv->Size},
      {"volatile image", vol->Base, vol->Size},
      {"shared flags", boot.shared_flags(), 2},
  };
  // The whole extent of each piece is tested, not just its start, so a buffer that begins outside
  // SMRAM and runs into it would also fail.
  for (const Piece& p : pieces) EXPECT_FALSE(machine.OverlapsSmram(p.at, p.size)) << p.what;
}

// HOBs -------------------------------------------------------------------------

class HobWalk : public ::testing::Test {
 protected:
  // GetHobList takes no argument and works from the global frame, so the frame must point at this
  // test's machine before any walk. The reset first drops what an earlier test left there.
  void SetUp() override {
    frame::ResetFrame();
    frame::gFrame.SystemTable = machine_.system_table();
  }
  // The frame is global and outlives machine_, which is destroyed after TearDown. The reset keeps
  // the system table pointer from dangling into the next test.
  void TearDown() override { frame::ResetFrame(); }

  // The data of every GUID HOB named `name`, found by the firmware's walk.
  std::vector<const uint8_t*> Find(const Guid& name) {
    std::vector<const uint8_t*> found;
    void* hob = frame::GetHobList();
    // NextGuidHob takes `hob` as input and output: it leaves it on the match, and the next round
    // goes on from there. The result holds pointers into the HOB list itself, just past the GUID
    // HOB header.
    while (hob != nullptr && frame::NextGuidHob(name, &hob) == uefi::EFI_SUCCESS) {
      found.push_back(static_cast<const uint8_t*>(hob) + sizeof(uefi::HobGuidType));
    }
    return found;
  }

  Machine machine_;
};

TEST_F(HobWalk, Description_EveryHobFoundWithItsLayout) {
  platform::PreMemoryHobs d;
  d.hand_over = platform::HandOverHob{kFlashBase, kFlashBase + kAreaSize, 0x8000, 0x0C};
  d.early_variables.push_back({kVendor, u"Ab", {0x10, 0x20}, {}});
  d.early_variables.push_back({kVendor, u"Ab", {0x30}, {}});
  d.authenticated_store = std::vector<platform::PreMemoryVariable>{{kVendor, u"A", 0x27, {1, 2, 3}}};
  d.plain_store = std::vector<platform::PreMemoryVariable>{
      {kVendor, u"P", 0x07, {9}},
      {kVendor, u"Q", 0x03, {8, 7}, 0x3E},
      {kVendor, u"R", 0x07, {}, 0x3F, 0x55AA, 0xFFFFFFFF, {}},
  };
  platform::AddHobs(machine_.hobs(), d);
  machine_.PublishHobList();

  auto hand_over = Find(uefi::kNvramHandOverHobGuid);
  ASSERT_EQ(hand_over.size(), 1u);
  EXPECT_EQ(Read<uint64_t>(hand_over[0] + 0), kFlashBase);
  EXPECT_EQ(Read<uint64_t>(hand_over[0] + 8), kFlashBase + kAreaSize);
  EXPECT_EQ(Read<uint32_t>(hand_over[0] + 16), 0x8000u);
  EXPECT_EQ(Read<uint32_t>(hand_over[0] + 24), 0x0Cu);

  // Both early entries are there, duplicates included: dropping one is the
  // reader's business.
  auto early = Find(uefi::kEarlyVariableHobGuid);
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(Read<uint16_t>(early[0]), 6 + 2);  // "Ab\0" in UCS-2, then the value
  // An early entry is a 2-byte length, the GUID at 2, and the name at 18 with the value directly
  // behind it. The length leaves out itself and the GUID.
  EXPECT_EQ(std::memcmp(early[0] + 2, &kVendor, 16), 0);
  const uint8_t name_and_value[] = {'A', 0, 'b', 0, 0, 0, 0x10, 0x20};
  EXPECT_EQ(std::memcmp(early[0] + 18, name_and_value, sizeof(name_and_value)), 0);
  EXPECT_EQ(Read<uint16_t>(early[1]), 6 + 1);

  auto auth = Find(uefi::kAuthVariableStoreHobGuid);
  ASSERT_EQ(auth.size(), 1u);
  const uint8_t* a = auth[0] + 28;
  // The store size counts a 28-byte store header, a 60-byte record header, "A" with its terminator
  // and three value bytes, 95 in all. The end is not rounded up.
  EXPECT_EQ(Read<uint32_t>(auth[0] + 16), 28u + 60 + 4 + 3);
  EXPECT_EQ(Read<uint16_t>(a + 0), 0x55AA);
  // The description gave neither state nor start marker for this variable, so 0x3F here and 0x55AA
  // above are the defaults.
  EXPECT_EQ(a[2], 0x3F);
  EXPECT_EQ(Read<uint32_t>(a + 4), 0x27u);
  EXPECT_EQ(Read<uint32_t>(a + 36), 4u);
  EXPECT_EQ(Read<uint32_t>(a + 40), 3u);
  EXPECT_EQ(std::memcmp(a + 44, &kVendor, 16), 0);
  EXPECT_EQ(Read<uint16_t>(a + 60), u'A');
  EXPECT_EQ(a[64], 1);

  auto plain = Find(uefi::kVariableStoreHobGuid);
  ASSERT_EQ(plain.size(), 1u);
  const uint8_t* p = plain[0] + 28;
  // The plain record header is 32 bytes where the authenticated one is 60, so the sizes move to 8
  // and 12, the GUID to 16, the name to 32 and, for this name, the value to 36.
  EXPECT_EQ(Read<uint32_t>(p + 8), 4u);
  EXPECT_EQ(Read<uint32_t>(p + 12), 1u);
  EXPECT_EQ(std::memcmp(p + 16, &kVendor, 16), 0);
  EXPECT_EQ(p[32 + 4], 9);
  const uint8_t* q = p + 40;  // 32 + 4 + 1, rounded up to 4
  EXPECT_EQ(Read<uint16_t>(q), 0x55AA);
  EXPECT_EQ(q[2], 0x3E);
  const uint8_t* r = q + 40;  // 32 + 4 + 2, rounded up to 4
  EXPECT_EQ(Read<uint32_t>(r + 8), 0xFFFFFFFFu);  // the hostile name size, as asked
  // The store size comes from the bytes laid out, not from the name size R claims: 28 + 40 + 40 +
  // 36 = 144. R really has a 32-byte header and 4 bytes of name.
  EXPECT_EQ(Read<uint32_t>(plain[0] + 16), static_cast<uint32_t>(r + 32 + 4 - plain[0]));
}

TEST_F(HobWalk, StoreSizeOverrideAndLengthOverride_WrittenAsGiven) {
  platform::AddVariableStoreHob(machine_.hobs(), platform::VariableStoreLayout::kPlain, {}, 0x10000);
  // The true length would be 5, four bytes of name and one of value. The override is written
  // uncorrected, so tests can hand a reader a length that runs past its HOB.
  platform::AddEarlyVariableHob(machine_.hobs(), {kVendor, u"X", {1}, 0xFFFF});
  machine_.PublishHobList();
  auto plain = Find(uefi::kVariableStoreHobGuid);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(Read<uint32_t>(plain[0] + 16), 0x10000u);
  auto early = Find(uefi::kEarlyVariableHobGuid);
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(Read<uint16_t>(early[0]), 0xFFFF);
  EXPECT_TRUE(Find(uefi::kNvramHandOverHobGuid).empty());
}

// Flash service and memory space ---------------------------------------------------

TEST(FlashAttachment, ServiceLocatedInSmmAndRegionDescribedAsMappedIo) {
  Machine machine;
  NorFlash flash(kFlashBase, 2 * kAreaSize);
  platform::FlashAttachment attached(machine, flash);

  void* interface = nullptr;
  ASSERT_EQ(machine.smst()->SmmLocateProtocol(&uefi::kFlashServiceProtocolGuid, nullptr, &interface),
            uefi::EFI_SUCCESS);
  uefi::FlashService* service = nullptr;
  ASSERT_EQ(static_cast<uefi::FlashServiceProtocol*>(interface)->GetFlashService(&service), uefi::EFI_SUCCESS);
  const uint8_t bytes[2] = {0x12, 0x34};
  // The bytes are placed in the flash directly and read back through the located service, which
  // proves that the protocol serves this flash and takes absolute addresses.
  flash.Poke(kFlashBase + kAreaSize, bytes, 2);
  uint8_t got[2] = {};
  ASSERT_EQ(service->FlashRead(kFlashBase + kAreaSize, 2, got), uefi::EFI_SUCCESS);
  EXPECT_EQ(got[1], 0x34);

  // Both areas lie in the one region the flash-region query answers.
  uefi::DxeServices* dxe = machine.dxe_services();
  uefi::GcdMemorySpaceDescriptor d{};
  for (uint64_t at : {kFlashBase, kFlashBase + kAreaSize, kFlashBase + 2 * kAreaSize - 1}) {
    ASSERT_EQ(dxe->GetMemorySpaceDescriptor(at, &d), uefi::EFI_SUCCESS) << std::hex << at;
    EXPECT_EQ(d.BaseAddress, kFlashBase);
    EXPECT_EQ(d.Length, 2 * kAreaSize);
    EXPECT_EQ(d.GcdMemoryType, uefi::EfiGcdMemoryTypeMemoryMappedIo);
  }
  // The end is exclusive: 0xFFC1FFFF is still in the region, 0xFFC20000 is not, and neither is the
  // byte before the base.
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(kFlashBase + 2 * kAreaSize, &d), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(dxe->GetMemorySpaceDescriptor(kFlashBase - 1, &d), uefi::EFI_NOT_FOUND);
}

TEST(FlashAttachment, WithoutService_NothingToLocate) {
  Machine machine;
  NorFlash flash(kFlashBase, kAreaSize);
  platform::FlashAttachment attached(machine, flash, {.install_service = false, .describe_region = false});
  void* interface = nullptr;
  EXPECT_EQ(machine.smst()->SmmLocateProtocol(&uefi::kFlashServiceProtocolGuid, nullptr, &interface),
            uefi::EFI_NOT_FOUND);
  uefi::GcdMemorySpaceDescriptor d{};
  EXPECT_EQ(machine.dxe_services()->GetMemorySpaceDescriptor(kFlashBase, &d), uefi::EFI_NOT_FOUND);
}

// Reboot ---------------------------------------------------------------------------

TEST(BoardReboot, FlashKept_BootTimeStateAndSmmStateLost) {
  Machine machine;
  NorFlash flash(kFlashBase, 2 * kAreaSize);
  platform::FlashAttachment attached(machine, flash);
  platform::AddHandOverHob(machine.hobs(), {kFlashBase, kFlashBase + kAreaSize, kAreaSize, 0});
  machine.PublishHobList();
  BootTimeNvram boot(machine, {.nv_size = kAreaSize});
  // The flash is still blank, so the image starts as 0xFF. After the reboot the same image must
  // show the byte programmed below, without a second call here.
  boot.LoadNvFromFlash(flash, kFlashBase);
  EXPECT_EQ(boot.nv_image()[0], 0xFF);

  // This boot: a program through the service, the boot-time images and
  // flags changed, the hand-over done.
  uefi::FlashService* service = nullptr;
  NorFlash::Protocol()->GetFlashService(&service);
  ASSERT_EQ(service->FlashWriteEnable(), uefi::EFI_SUCCESS);
  // 0x5A only clears bits of the erased 0xFF, so NOR flash can take it without an erase.
  const uint8_t byte = 0x5A;
  ASSERT_EQ(service->FlashWrite(kFlashBase, 1, &byte), uefi::EFI_SUCCESS);
  // The volatile byte and the flag get values that differ from their start values of 0xFF and 0,
  // so a reboot that failed to reset them would be seen.
  boot.volatile_image()[0] = 0x00;
  boot.shared_flags()[1] = uefi::SHARED_FLAGS_NV_MIRRORED | uefi::SHARED_FLAGS_VOLATILE_MIRRORED;
  EXPECT_EQ(BootTimeNvram::HandOverDone(), uefi::EFI_SUCCESS);
  void* smm_block = nullptr;
  // This block is not freed, so the count of 0 after the reboot shows that the reboot dropped it.
  machine.smst()->SmmAllocatePool(uefi::EfiRuntimeServicesData, 32, &smm_block);

  machine.Reboot();

  // Flash kept, powered back write-disabled, the service installed again.
  EXPECT_EQ(*flash.at(kFlashBase), 0x5A);
  // Writing was enabled above and not disabled again, so only the reboot can have cleared it.
  EXPECT_FALSE(flash.write_enabled());
  EXPECT_EQ(NorFlash::bound(), &flash);
  EXPECT_NE(machine.FindSmmProtocol(uefi::kFlashServiceProtocolGuid), nullptr);
  // The boot-time driver read the flash again; its volatile state is new.
  EXPECT_EQ(boot.nv_image()[0], 0x5A);
  EXPECT_EQ(boot.volatile_image()[0], 0xFF);
  EXPECT_EQ(boot.shared_flags()[1], 0);
  EXPECT_EQ(boot.hand_over_calls(), 0u);
  EXPECT_EQ(machine.LiveSmmAllocations(), 0u);
  uefi::MailboxRecord record{};
  uint64_t size = 32;
  ASSERT_EQ(ReadMailbox(machine, &record, &size), uefi::EFI_SUCCESS);
  EXPECT_EQ(record.Context, Addr(boot.context()));
  // The pre-memory phase left the same HOBs.
  frame::ResetFrame();
  // This test does not use the HobWalk fixture, so it sets up the frame itself and resets it at
  // the end, before the machine goes away.
  frame::gFrame.SystemTable = machine.system_table();
  void* hob = frame::GetHobList();
  EXPECT_EQ(frame::NextGuidHob(uefi::kNvramHandOverHobGuid, &hob), uefi::EFI_SUCCESS);
  frame::ResetFrame();
}

}  // namespace
