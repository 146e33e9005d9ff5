#include "tests/flash/flash_fixture.h"

namespace flashtest {
namespace {

using platform::FlashOp;

TEST_F(FlashStoreTest, ScratchSlotsHandOutThreeAndIgnoreForeignPointers) {
  uint8_t* a = AcquireScratch(16);
  uint8_t* b = AcquireScratch(slot_size_);
  uint8_t* c = AcquireScratch(1);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(b - a, static_cast<ptrdiff_t>(slot_size_));
  EXPECT_EQ(AcquireScratch(1), nullptr);
  ReleaseScratch(b + 1);  // not a slot start
  EXPECT_EQ(AcquireScratch(1), nullptr);
  ReleaseScratch(b);
  EXPECT_EQ(AcquireScratch(slot_size_ + 1), nullptr);
  EXPECT_EQ(AcquireScratch(8), b);
}

TEST_F(FlashStoreTest, BlockEraseRestoresHeadAndTailOnly) {
  MakeDevice();
  flash_->Fill(kFlashBase, 3 * 4096, 0x00);
  InitFlashStoreOps(&gFlash.Ops, flash_->Bind(), Area(0), Area(1));
  ASSERT_EQ(flash_->WriteEnable(), uefi::EFI_SUCCESS);
  // From offset 100 of block 0 to 200 bytes before the end of block 1.
  uint64_t start = kFlashBase + 100;
  uint64_t n = 2 * 4096 - 100 - 200;
  flash_->ResetCounters();
  ASSERT_TRUE(BlockErase(gFlash.Ops.Device, start, n));
  for (uint64_t i = 0; i < 3 * 4096; ++i) {
    uint8_t want = (i >= 100 && i < 100 + n) ? 0xFF : 0x00;
    ASSERT_EQ(flash_->cells()[i], want) << i;
  }
  EXPECT_EQ(flash_->counters().program_bytes, 300u);
  // Aligned on both ends: no scratch slot needed, even with all busy.
  AcquireScratch(1), AcquireScratch(1), AcquireScratch(1);
  EXPECT_TRUE(BlockErase(gFlash.Ops.Device, kFlashBase + 2 * 4096, 4096));
  EXPECT_FALSE(BlockErase(gFlash.Ops.Device, kFlashBase + 1, 10));
  EXPECT_EQ(flash_->cells()[1], 0x00);  // untouched: refused before any erase
  EXPECT_EQ(flash_->counters().erases, 2u);
}

TEST_F(FlashStoreTest, EraseOfErasedRangeTouchesNoFlash) {
  MakeDevice();
  ASSERT_EQ(Boot(), STORE_FORMATTED);
  flash_->ResetCounters();
  EXPECT_TRUE(nv_->Ops->Erase(nv_->Ops, image_.data() + 0x1000, 0x800));
  EXPECT_EQ(flash_->counters().erases, 0u);
  EXPECT_EQ(flash_->counters().reads, 0u);
}

// A range that holds records is erased in flash and in the image alike; the
// rest of its blocks is kept. A save read that fails stops the erase before
// it starts and gives the scratch slot back.
TEST_F(FlashStoreTest, EraseSlotErasesFlashAndImageAndKeepsTheBlockRest) {
  MakeDevice();
  AreaBuilder area(kAreaSize);
  for (char16_t c = u'a'; c <= u'z'; ++c) area.Set(std::u16string(1, c), std::vector<uint8_t>(300, 0x11));
  PutArea(0, area.image());
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  const std::vector<uint8_t> before = image_;
  const uint64_t start = 0x0F00, length = 0x0300;  // straddles blocks 0 and 1
  ASSERT_TRUE(nv_->Ops->BeginWrite(nv_->Ops, image_.data() + start, length));
  EXPECT_TRUE(nv_->Ops->Erase(nv_->Ops, image_.data() + start, length));
  for (uint64_t i = 0; i < 0x2000; ++i) {
    ASSERT_EQ(image_[i], i >= start && i < start + length ? 0xFF : before[i]) << i;
  }
  EXPECT_TRUE(ImageMatchesActiveArea());
  EXPECT_EQ(gFlash.Scratch.BusyMask, 0);

  const std::vector<uint8_t> flashBefore = flash_->Snapshot();
  flash_->ResetCounters();
  flash_->FailNth(FlashOp::Read, 1);
  EXPECT_FALSE(nv_->Ops->Erase(nv_->Ops, image_.data() + 0x1300, 0x100));
  EXPECT_EQ(flash_->counters().erases, 0u);
  EXPECT_EQ(flash_->Snapshot(), flashBefore);
  EXPECT_EQ(gFlash.Scratch.BusyMask, 0);
  EXPECT_TRUE(ImageMatchesActiveArea());
  nv_->Ops->EndWrite(nv_->Ops, image_.data(), 1);
}

TEST_F(FlashStoreTest, LoadFormatsBothErasedAreas) {
  MakeDevice();
  EXPECT_EQ(Boot(/*keepAsIs=*/true), uefi::EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(flash_->counters().programs + flash_->counters().erases, 0u);
  ASSERT_EQ(Boot(), STORE_FORMATTED);
  EXPECT_EQ(FlashState(0), kAreaStateGivenUp);
  EXPECT_EQ(FlashState(1), kAreaStateActive);
  EXPECT_EQ(gFlash.Ops.ActiveArea, Area(1));
  EXPECT_EQ(nv_->HeaderLength, kFvHeaderLength + kFileHeaderSize);
  EXPECT_TRUE(ImageMatchesActiveArea());
  // The fresh header carries the raw file header the relocation check reads.
  for (int i : {0, 1}) {
    const uint8_t* file = flash_->at(Area(i)) + kFvHeaderLength;
    EXPECT_EQ(std::memcmp(file + kFileNameOffset, &kStoreFileGuid, sizeof(kStoreFileGuid)), 0) << i;
    EXPECT_EQ(file[kFileTypeOffset], kFileTypeRaw) << i;
    EXPECT_EQ(file[kFileSizeOffset] | file[kFileSizeOffset + 1] << 8 | file[kFileSizeOffset + 2] << 16,
              static_cast<int>(kAreaSize - kFvHeaderLength)) << i;
  }
  // Usable and persistent.
  ASSERT_EQ(Set(u"A", Bytes("one")), uefi::EFI_SUCCESS);
  ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), Bytes("one"));
}

TEST_F(FlashStoreTest, LoadAdoptsAnOutsideStore) {
  MakeDevice();
  PutArea(0, AreaBuilder(kAreaSize, kAreaStateComplete).Set(u"X", Bytes("x")).image());
  ASSERT_EQ(Boot(/*keepAsIs=*/true), uefi::EFI_SUCCESS);
  EXPECT_EQ(FlashState(0), kAreaStateComplete);  // keep-as-is never writes
  ASSERT_EQ(Boot(), STORE_ADOPTED);
  EXPECT_EQ(FlashState(0), kAreaStateActive);
  EXPECT_EQ(ImageAreaState(image_.data(), kAreaSize), kAreaStateActive);
  EXPECT_EQ(Get(u"X"), Bytes("x"));
}

TEST_F(FlashStoreTest, LoadPrefersTheWaitingAreaAndDropsTheDeletedOne) {
  struct Case {
    uint8_t first, second;
    uint64_t active;  // 0 = first area, 1 = second
    Status result;
  } cases[] = {
      {kAreaStateActive, kAreaStateComplete, 1, STORE_ADOPTED},
      {kAreaStateComplete, kAreaStateActive, 0, STORE_ADOPTED},
      {kAreaStateGivenUp, kAreaStateActive, 1, uefi::EFI_SUCCESS},
      {kAreaStateActive, kAreaStateGivenUp, 0, uefi::EFI_SUCCESS},
      {kAreaStateWriting, kAreaStateGivenUp, 1, uefi::EFI_SUCCESS},
  };
  for (const Case& c : cases) {
    Reset();
    MakeDevice();
    PutArea(0, AreaBuilder(kAreaSize, c.first).Set(u"Which", Bytes("first")).image());
    PutArea(1, AreaBuilder(kAreaSize, c.second).Set(u"Which", Bytes("second")).image());
    SCOPED_TRACE(testing::Message() << int(c.first) << "/" << int(c.second));
    EXPECT_EQ(Boot(), c.result);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(static_cast<int>(c.active)));
    EXPECT_EQ(Get(u"Which"), Bytes(c.active ? "second" : "first"));
    // The choice holds at the next start: an adopted store is not given
    // back to the area it replaced (which is marked deleted).
    ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(static_cast<int>(c.active)));
    EXPECT_EQ(Get(u"Which"), Bytes(c.active ? "second" : "first"));
    if (c.result == STORE_ADOPTED) {
      EXPECT_EQ(FlashState(1 - static_cast<int>(c.active)), kAreaStateGivenUp);
    }
  }
  // A power loss between marking the replaced area and adopting: the
  // waiting store is still the one chosen.
  for (int into : {0, 1}) {
    Reset();
    MakeDevice();
    PutArea(1 - into, AreaBuilder(kAreaSize).Set(u"Which", Bytes("old")).image());
    PutArea(into, AreaBuilder(kAreaSize, kAreaStateComplete).Set(u"Which", Bytes("outside")).image());
    flash_->FailNth(FlashOp::Program, 2);  // the adoption itself
    EXPECT_EQ(Boot(), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(FlashState(1 - into), kAreaStateGivenUp);
    EXPECT_EQ(FlashState(into), kAreaStateComplete);
    flash_->ClearFailures();
    ASSERT_EQ(Boot(), STORE_ADOPTED);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(into));
    EXPECT_EQ(Get(u"Which"), Bytes("outside"));
  }
}

// An extended header can push the state byte beyond the 256-byte header
// copies Load takes (D = 376, state byte at 399). Each area must still be
// judged by its own state byte: read through the copy, the first area's
// byte would come from the second copy and the second's from bytes of the
// image that hold nothing of either area.
TEST_F(FlashStoreTest, LoadJudgesAnAreaByItsRealStateByteBeyondTheHeaderCopy) {
  auto area = [](bool big, uint8_t state, const char* value) {
    std::vector<uint8_t> a = AreaBuilder(kAreaSize, state).Set(u"Which", Bytes(value)).image();
    return big ? WithExtHeader(a, 212, 160) : a;
  };
  struct Case {
    bool firstBig, secondBig;
    uint8_t first, second;
    int active;
  } cases[] = {
      {true, false, kAreaStateActive, kAreaStateGivenUp, 0},
      {true, false, kAreaStateGivenUp, kAreaStateActive, 1},
      {false, true, kAreaStateGivenUp, kAreaStateActive, 1},
      {false, true, kAreaStateActive, kAreaStateGivenUp, 0},
      {true, true, kAreaStateGivenUp, kAreaStateActive, 1},
      {true, true, kAreaStateActive, kAreaStateWriting, 0},
      {true, true, kAreaStateWriting, kAreaStateActive, 1},
  };
  for (const Case& c : cases) {
    Reset();
    MakeDevice();
    PutArea(0, area(c.firstBig, c.first, "first"));
    PutArea(1, area(c.secondBig, c.second, "second"));
    SCOPED_TRACE(testing::Message() << c.firstBig << c.secondBig << " " << int(c.first) << "/" << int(c.second));
    ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(c.active));
    bool big = c.active == 0 ? c.firstBig : c.secondBig;
    EXPECT_EQ(nv_->HeaderLength, big ? 376u + 24 : 96u);
    EXPECT_EQ(Get(u"Which"), Bytes(c.active == 0 ? "first" : "second"));
  }
  // The byte beyond the copy cannot be read: Load fails rather than take
  // the area for empty and format over it.
  Reset();
  MakeDevice(/*spare=*/false);
  PutArea(0, area(true, kAreaStateActive, "only"));
  flash_->FailNth(FlashOp::Read, 2);
  EXPECT_EQ(Boot(), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(flash_->counters().programs + flash_->counters().erases, 0u);
}

// Verify compares the image's state with both areas' state bytes in flash;
// an outside writer's complete store (0x07) in either area reads as a
// changed medium, anything else out of step as a corrupted volume.
TEST_F(FlashStoreTest, VerifyTellsAnOutsideWriterFromDamage) {
  struct Case {
    const char* what;
    bool spare;
    int area;         // whose state byte is changed in flash; -1: the image's
    uint8_t stored;   // the new stored byte
    Status result;
  } cases[] = {
      {"in step", true, -1, 0xF0, uefi::EFI_SUCCESS},
      {"outside store in the spare", true, 0, 0xF8, uefi::EFI_MEDIA_CHANGED},
      {"outside store in the active area", true, 1, 0xF8, uefi::EFI_MEDIA_CHANGED},
      {"active area given up", true, 1, 0xE0, uefi::EFI_VOLUME_CORRUPTED},
      {"active area erased", true, 1, 0xFF, uefi::EFI_VOLUME_CORRUPTED},
      {"spare active too", true, 0, 0xF0, uefi::EFI_SUCCESS},
      {"one area, outside store", false, 0, 0xF8, uefi::EFI_MEDIA_CHANGED},
      {"one area, being written", false, 0, 0xFC, uefi::EFI_VOLUME_CORRUPTED},
      {"image state without data", true, -1, 0xFC, uefi::EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    Reset();
    MakeDevice(c.spare);
    ASSERT_EQ(Boot(), STORE_FORMATTED);
    // Formatted with two areas: the second is active, the first given up.
    uint64_t stateAt = kFvHeaderLength + kFileStateOffset;
    if (c.area >= 0) {
      flash_->Fill(Area(c.area) + stateAt, 1, c.stored);
    } else {
      image_[stateAt] = c.stored;
    }
    EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), c.result) << c.what;
  }
  // No valid header in the image, or the active area's signature unreadable.
  Reset();
  MakeDevice();
  ASSERT_EQ(Boot(), STORE_FORMATTED);
  flash_->FailNth(FlashOp::Read, 1);
  EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_VOLUME_CORRUPTED);
  // An area whose signature is gone counts as no area, whatever its state
  // byte says: the spare then does not matter, the active area does.
  const uint8_t noSignature[4] = {0, 0, 0, 0};
  flash_->Poke(Area(0) + kFvSignatureOffset, noSignature, 4);
  EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_SUCCESS);
  flash_->Poke(Area(1) + kFvSignatureOffset, noSignature, 4);
  EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_VOLUME_CORRUPTED);
  image_[kFvSignatureOffset] = 0;
  EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_INVALID_PARAMETER);
}

TEST_F(FlashStoreTest, PrepareRewriteOnOneAreaLeavesOnlyTheHeader) {
  MakeDevice(/*spare=*/false);
  PutArea(0, AreaBuilder(kAreaSize).Set(u"A", Bytes("a")).image());
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  StatusCodeSink::Codes().clear();
  EXPECT_EQ(nv_->Ops->PrepareRewrite(nv_->Ops, nv_->Base, nv_->Size), STORE_REFILL_REQUIRED);
  EXPECT_EQ(StatusCodeSink::Count(kProgressCodeType, kStoreRewriteProgressCode), 1u);
  EXPECT_TRUE(ImageMatchesActiveArea());
  for (uint64_t i = nv_->HeaderLength; i < kAreaSize; ++i) ASSERT_EQ(image_[i], 0xFF) << i;
  EXPECT_EQ(FlashState(0), kAreaStateActive);
  // At runtime the progress code stays quiet.
  gDriverFlags.AtRuntime = 1;
  StatusCodeSink::Codes().clear();
  nv_->Ops->PrepareRewrite(nv_->Ops, nv_->Base, nv_->Size);
  EXPECT_TRUE(StatusCodeSink::Codes().empty());
}

TEST_F(FlashStoreTest, FinishRewriteGivesUpTheOldAreaBeforeCompletingTheNew) {
  MakeDevice();
  PutArea(0, AreaBuilder(kAreaSize).Set(u"A", Bytes("old")).image());
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  ASSERT_EQ(nv_->Ops->PrepareRewrite(nv_->Ops, nv_->Base, nv_->Size), uefi::EFI_SUCCESS);
  EXPECT_EQ(gFlash.Ops.ActiveArea, Area(1));
  EXPECT_EQ(FlashState(1), kAreaStateWriting);
  // Power lost after the old area was marked given up: Load keeps it.
  flash_->CutPowerAt(2, platform::TornProgram::kNone, platform::TornErase::kPrefixErased);
  EXPECT_EQ(nv_->Ops->FinishRewrite(nv_->Ops, false, nv_->Base), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(FlashState(0), kAreaStateGivenUp);
  EXPECT_EQ(FlashState(1), kAreaStateWriting);
  ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
  EXPECT_EQ(gFlash.Ops.ActiveArea, Area(0));
  EXPECT_EQ(Get(u"A"), Bytes("old"));
  // A finished rewrite is not undone by a later call with failed set.
  ASSERT_EQ(nv_->Ops->PrepareRewrite(nv_->Ops, nv_->Base, nv_->Size), uefi::EFI_SUCCESS);
  ASSERT_EQ(nv_->Ops->FinishRewrite(nv_->Ops, false, nv_->Base), uefi::EFI_SUCCESS);
  EXPECT_EQ(nv_->Ops->FinishRewrite(nv_->Ops, true, nv_->Base), uefi::EFI_SUCCESS);
  EXPECT_EQ(gFlash.Ops.ActiveArea, Area(1));
  EXPECT_EQ(FlashState(1), kAreaStateActive);
  EXPECT_TRUE(ImageMatchesActiveArea());
}

// Known fault: with a spare area, a failure after the swap used to leave
// ActiveArea on the spare with the superseded store in the image.
TEST_F(FlashStoreTest, PrepareRewriteFailureAfterTheSwapRestoresTheOriginalArea) {
  struct Case {
    FlashOp op;
    uint64_t n;
  } cases[] = {{FlashOp::Erase, 1}, {FlashOp::WriteEnable, 1}, {FlashOp::Program, 1}};
  for (const Case& c : cases) {
    Reset();
    MakeDevice();
    PutArea(0, AreaBuilder(kAreaSize)
                   .Set(u"A", Bytes("old"))
                   .Set(u"A", Bytes("new"))
                   .Set(u"Dead", Bytes("d"))
                   .Delete(u"Dead")
                   .image());
    PutArea(1, AreaBuilder(kAreaSize, kAreaStateGivenUp).Set(u"A", Bytes("stale")).Set(u"Dead", Bytes("d")).image());
    ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
    flash_->FailNth(c.op, c.n);
    SCOPED_TRACE(platform::FlashOpName(c.op));
    EXPECT_EQ(nv_->Ops->PrepareRewrite(nv_->Ops, nv_->Base, nv_->Size), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(0));
    EXPECT_EQ(gFlash.Ops.SpareArea, Area(1));
    EXPECT_TRUE(ImageMatchesActiveArea());
    EXPECT_EQ(Get(u"A"), Bytes("new"));
    EXPECT_EQ(Get(u"Dead"), std::nullopt);
    EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_SUCCESS);
    // The caller's undo after a failed prepare must not swap a second time.
    EXPECT_EQ(nv_->Ops->FinishRewrite(nv_->Ops, true, nv_->Base), uefi::EFI_SUCCESS);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(0));
    EXPECT_TRUE(ImageMatchesActiveArea());
    // Nor does the next recovery bring the deleted variable back.
    flash_->ClearFailures();
    ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
    EXPECT_EQ(Get(u"A"), Bytes("new"));
    EXPECT_EQ(Get(u"Dead"), std::nullopt);
  }
}

TEST_F(FlashStoreTest, StateByteUpdateChecksItsArguments) {
  AreaBuilder area(kAreaSize, kAreaStateWriting);
  std::vector<uint8_t> img = area.image();
  uint8_t bits = 0x1C;
  uint8_t* at = nullptr;
  EXPECT_EQ(StateByteUpdate(img.data(), kAreaSize, nullptr, &at), uefi::EFI_INVALID_PARAMETER);
  ASSERT_EQ(StateByteUpdate(img.data(), kAreaSize, &bits, &at), uefi::EFI_SUCCESS);
  EXPECT_EQ(bits, 0xE0);
  EXPECT_EQ(at, img.data() + kFvHeaderLength + kFileStateOffset);
  EXPECT_EQ(*at, 0xFC);  // the image itself is left alone
  // A state byte beyond the size given is not looked at.
  EXPECT_EQ(StateByteUpdate(img.data(), kFvHeaderLength + kFileStateOffset, &bits, &at), uefi::EFI_DEVICE_ERROR);
  img[kFvSignatureOffset] = 0;
  EXPECT_EQ(StateByteUpdate(img.data(), kAreaSize, &bits, &at), uefi::EFI_DEVICE_ERROR);
}

TEST_F(FlashStoreTest, EnsureAreaHeaderRebuildsOnlyWhenAsked) {
  std::vector<uint8_t> img(kAreaSize, 0xFF);
  EXPECT_FALSE(EnsureAreaHeader(img.data(), kAreaSize, false));
  EXPECT_EQ(AreaDataOffset(img.data(), kAreaSize), 0u);
  EXPECT_FALSE(EnsureAreaHeader(img.data(), kAreaSize, true));
  EXPECT_TRUE(EnsureAreaHeader(img.data(), kAreaSize, false));
  EXPECT_EQ(ImageAreaState(img.data(), kAreaSize), kAreaStateActive);
  // FvLength that is not the area size is not a usable header.
  EXPECT_FALSE(EnsureAreaHeader(img.data(), kAreaSize * 2, false));
  // Nor is one whose file header (D = 376 here) does not fit in the area;
  // built again, it is the plain header that does.
  for (uint64_t size : {uint64_t{400}, uint64_t{399}}) {
    std::vector<uint8_t> small = WithExtHeader(AreaBuilder(kAreaSize).image(), 212, 160);
    small.resize(size);
    WriteLe64(small.data() + kFvLengthOffset, size);
    ASSERT_EQ(AreaDataOffset(small.data(), size), 376u);
    SCOPED_TRACE(size);
    EXPECT_EQ(EnsureAreaHeader(small.data(), size, true), size == 400);
    EXPECT_EQ(AreaDataOffset(small.data(), size), size == 400 ? 376u : 72u);
  }
}

// An erase that succeeds but cannot program back the saved head or tail
// of its blocks has changed flash outside the range: the image follows the
// whole touched blocks, not only the range.
TEST_F(FlashStoreTest, EraseWhoseRestoreFailsRereadsTheTouchedBlocks) {
  struct Case {
    const char* what;
    uint64_t start, length;  // image offsets
    uint64_t failProgram;    // which restore program fails
  } cases[] = {
      {"head of block 0", 96, 0x10, 1},
      {"tail of block 0", 96, 0x10, 2},
      {"head of block 1 past block 0", 0x0F00, 0x200, 1},
      {"tail of block 1, aligned head", 0x1000, 0xF80, 1},
  };
  for (const Case& c : cases) {
    Reset();
    MakeDevice();
    AreaBuilder area(kAreaSize);
    for (int i = 0; i < 40; ++i) area.Set(u"V" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                                              std::u16string(1, static_cast<char16_t>(u'0' + i / 26)),
                                          std::vector<uint8_t>(200, static_cast<uint8_t>(i)));
    PutArea(0, area.image());
    ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
    SCOPED_TRACE(c.what);
    flash_->FailNth(FlashOp::Program, c.failProgram);
    ASSERT_TRUE(nv_->Ops->BeginWrite(nv_->Ops, image_.data() + c.start, c.length));
    EXPECT_FALSE(nv_->Ops->Erase(nv_->Ops, image_.data() + c.start, c.length));
    nv_->Ops->EndWrite(nv_->Ops, image_.data() + c.start, c.length);
    EXPECT_EQ(flash_->counters().injected_faults, 1u);
    EXPECT_TRUE(ImageMatchesActiveArea());
  }
}

// A failed enable or program reports the flash error code only before the
// runtime switch; a failed block erase always does.
TEST_F(FlashStoreTest, FailedFlashStepsReportTheErrorCode) {
  struct Case {
    FlashOp op;
    bool atRuntime;
    size_t codes;
  } cases[] = {
      {FlashOp::WriteEnable, false, 1}, {FlashOp::WriteEnable, true, 0}, {FlashOp::Program, false, 1},
      {FlashOp::Program, true, 0},      {FlashOp::Erase, false, 1},      {FlashOp::Erase, true, 1},
      {FlashOp::WriteDisable, false, 0},
  };
  for (const Case& c : cases) {
    Reset();
    MakeDevice();
    PutArea(0, AreaBuilder(kAreaSize).Set(u"A", Bytes("a")).image());
    ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
    gDriverFlags.AtRuntime = c.atRuntime;
    StatusCodeSink::Codes().clear();
    flash_->FailNth(c.op, 1);
    SCOPED_TRACE(testing::Message() << platform::FlashOpName(c.op) << (c.atRuntime ? " at runtime" : ""));
    if (c.op == FlashOp::Erase) {
      EXPECT_FALSE(nv_->Ops->Erase(nv_->Ops, image_.data() + nv_->HeaderLength, 0x10));
    } else if (c.op == FlashOp::WriteDisable) {
      EXPECT_FALSE(nv_->Ops->EndWrite(nv_->Ops, image_.data(), 1));
    } else {
      EXPECT_EQ(Set(u"B", Bytes("b")), uefi::EFI_DEVICE_ERROR);
    }
    EXPECT_EQ(StatusCodeSink::Count(kFlashErrorCodeType, kFlashErrorCodeValue), c.codes);
    EXPECT_EQ(StatusCodeSink::Codes().size(), c.codes);
    EXPECT_TRUE(ImageMatchesActiveArea());
  }
}

// Every failed flash operation of an update, a delete, a rewrite, a format
// and an adoption leaves the image equal to the active area, the device
// write-disabled and the old values readable. A clean run of each step
// counts its operations of each kind; then each of them is failed in turn,
// once and from then on.
TEST_F(FlashStoreTest, EveryInjectedFailureLeavesTheImageEqualToTheActiveArea) {
  enum Step {
    kUpdate, kCreate, kDelete, kRewrite, kRewriteOneArea, kFormat, kFormatOneArea, kAdopt, kAdoptOneArea
  };
  auto prepare = [&](Step step) {
    Reset();
    MakeDevice(step != kRewriteOneArea && step != kFormatOneArea && step != kAdoptOneArea);
    if (step != kFormat && step != kFormatOneArea) {
      PutArea(0, AreaBuilder(kAreaSize).Set(u"Keep", Bytes("k1")).Set(u"Gone", Bytes("g")).Delete(u"Gone")
                     .Set(u"Var", Bytes("v1")).image());
      if (step == kAdopt || step == kAdoptOneArea) {
        // An outside writer's store with the same values waits in the spare
        // (or has replaced the only area).
        PutArea(step == kAdopt ? 1 : 0, AreaBuilder(kAreaSize, kAreaStateComplete)
                                            .Set(u"Keep", Bytes("k1"))
                                            .Set(u"Var", Bytes("v1"))
                                            .image());
      } else {
        ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
      }
    }
    flash_->ResetCounters();
  };
  auto run = [&](Step step) -> Status {
    switch (step) {
      case kUpdate: return Set(u"Var", Bytes("v2"));
      case kCreate: return Set(u"New", Bytes("n"));
      case kDelete: return Delete(u"Var");
      case kRewrite:
      case kRewriteOneArea: {
        VarStore copy{};
        Status s = BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy);
        EXPECT_EQ(s, uefi::EFI_SUCCESS);
        if (uefi::IsError(s)) return s;
        s = CommitStoreImage(nv_, &copy);
        ReleaseScratch(copy.Base);
        return s;
      }
      case kFormat:
      case kFormatOneArea:
      case kAdopt:
      case kAdoptOneArea: return Boot();
    }
    return uefi::EFI_ABORTED;
  };
  auto countOf = [](const platform::FlashCounters& c, FlashOp op) -> uint64_t {
    switch (op) {
      case FlashOp::Read: return c.reads;
      case FlashOp::Program: return c.programs;
      case FlashOp::Erase: return c.erases;
      case FlashOp::WriteEnable: return c.enables;
      case FlashOp::WriteDisable: return c.disables;
    }
    return 0;
  };
  const FlashOp kinds[] = {FlashOp::Read, FlashOp::Program, FlashOp::Erase, FlashOp::WriteEnable,
                           FlashOp::WriteDisable};
  for (Step step :
       {kUpdate, kCreate, kDelete, kRewrite, kRewriteOneArea, kFormat, kFormatOneArea, kAdopt, kAdoptOneArea}) {
    prepare(step);
    ASSERT_FALSE(uefi::IsError(run(step))) << "step " << step;
    EXPECT_FALSE(flash_->write_enabled()) << "step " << step;
    const platform::FlashCounters clean = flash_->counters();
    EXPECT_EQ(clean.device_control_calls, 0u) << "step " << step;
    EXPECT_GT(clean.programs, 0u) << "step " << step;
    for (FlashOp op : kinds) {
      // Once, and from then on (a read failing for good leaves nothing to
      // re-read the image from).
      for (bool forGood : {false, true}) {
        if (forGood && op == FlashOp::Read) continue;
        for (uint64_t n = 1; n <= countOf(clean, op); ++n) {
          prepare(step);
          flash_->FailNth(op, n, forGood);
          Status s = run(step);
          SCOPED_TRACE(testing::Message() << "step " << step << " " << platform::FlashOpName(op) << " #" << n
                                          << (forGood ? " for good" : "") << " -> " << std::hex << s);
          if (forGood) {
            ASSERT_GE(flash_->counters().injected_faults, 1u);
          } else {
            ASSERT_EQ(flash_->counters().injected_faults, 1u);
          }
          // Every path that enabled writes disables them again.
          if (op != FlashOp::WriteDisable) {
            EXPECT_FALSE(flash_->write_enabled());
          }
          // A failed read of Load leaves the image partly filled; the start-up
          // stops on it.
          bool loads = step == kFormat || step == kFormatOneArea || step == kAdopt || step == kAdoptOneArea;
          if (!(loads && op == FlashOp::Read)) {
            EXPECT_TRUE(ImageMatchesActiveArea());
          }
          // A failed format leaves the first area the active one (a failed
          // prepare is not undone a second time by the finish).
          if (step == kFormat && uefi::IsError(s)) {
            EXPECT_EQ(gFlash.Ops.ActiveArea, Area(0));
          }
          // A single area emptied in place loses what could not be written
          // back; that window is measured by the power-loss harness.
          if (step == kFormat || step == kFormatOneArea || step == kRewriteOneArea) continue;
          // Whatever failed, a reboot reads every untouched variable.
          flash_->ClearFailures();
          ASSERT_FALSE(uefi::IsError(Reboot()));
          EXPECT_EQ(Get(u"Keep"), Bytes("k1"));
          EXPECT_EQ(Get(u"Gone"), std::nullopt);
          auto v = Get(u"Var");
          if (step == kDelete) {
            EXPECT_TRUE(!v || *v == Bytes("v1"));
          } else if (step == kUpdate) {
            EXPECT_TRUE(v && (*v == Bytes("v1") || *v == Bytes("v2")));
          } else {
            EXPECT_EQ(v, Bytes("v1"));
          }
        }
      }
    }
  }
}


// ConvertPointers converts the areas, the device and the nine slots, and
// derives FlashOffset from the converted active area.
uefi::Status EFIAPI ShiftPointer(uint64_t, void** address) {
  *address = static_cast<uint8_t*>(*address) + 0x1000;
  return uefi::EFI_SUCCESS;
}

TEST_F(FlashStoreTest, ConvertPointersMovesEveryAddress) {
  uefi::RuntimeServices rt{};
  rt.ConvertPointer = ShiftPointer;
  nvram::frame::gFrame.RuntimeServices = &rt;
  for (bool spare : {true, false}) {
    FlashStoreOps ops;
    InitFlashStoreOps(&ops, NorFlash::Service(), kFlashBase, spare ? kFlashBase + kAreaSize : 0);
    const FlashStoreOps before = ops;
    ASSERT_EQ(ops.ConvertPointers(&ops, image_.data()), uefi::EFI_SUCCESS);
    EXPECT_EQ(ops.ActiveArea, kFlashBase + 0x1000);
    EXPECT_EQ(ops.SpareArea, spare ? kFlashBase + kAreaSize + 0x1000 : 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ops.Device), reinterpret_cast<uintptr_t>(before.Device) + 0x1000);
    uint64_t a[9], b[9];
    std::memcpy(a, static_cast<StoreOps*>(&ops), sizeof(a));
    std::memcpy(b, static_cast<const StoreOps*>(&before), sizeof(b));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], b[i] + 0x1000) << "slot " << i;
    EXPECT_EQ(ops.FlashOffset,
              static_cast<int64_t>(kFlashBase + 0x1000 - reinterpret_cast<uintptr_t>(image_.data())));
  }
}

// The memory variant: a rewrite keeps only the area header (when there is
// one); the other slots have nothing to do.
TEST_F(FlashStoreTest, MemoryRewriteKeepsOnlyTheAreaHeader) {
  StoreOps* ops = &gMemoryStoreOps;
  std::vector<uint8_t> img = AreaBuilder(kAreaSize).Set(u"A", Bytes("a")).image();
  const std::vector<uint8_t> before = img;
  ASSERT_EQ(ops->PrepareRewrite(ops, img.data(), img.size()), uefi::EFI_SUCCESS);
  EXPECT_EQ(StatusCodeSink::Count(kProgressCodeType, kStoreRewriteProgressCode), 1u);
  EXPECT_TRUE(std::equal(img.begin(), img.begin() + 96, before.begin()));
  EXPECT_TRUE(std::all_of(img.begin() + 96, img.end(), [](uint8_t b) { return b == 0xFF; }));
  std::vector<uint8_t> raw(0x1000, 0x00);
  gDriverFlags.AtRuntime = 1;
  ASSERT_EQ(ops->PrepareRewrite(ops, raw.data(), raw.size()), uefi::EFI_SUCCESS);
  EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(StatusCodeSink::Codes().size(), 1u);  // quiet at runtime
  uint32_t header = 7;
  EXPECT_EQ(ops->FinishRewrite(ops, true, raw.data()), uefi::EFI_SUCCESS);
  EXPECT_EQ(ops->Verify(ops, raw.data()), uefi::EFI_SUCCESS);
  EXPECT_EQ(ops->Load(ops, raw.data(), raw.size(), false, &header), uefi::EFI_SUCCESS);
  EXPECT_EQ(ops->ConvertPointers(ops, raw.data()), uefi::EFI_SUCCESS);
  EXPECT_TRUE(ops->BeginWrite(ops, raw.data(), 1) && ops->EndWrite(ops, raw.data(), 1));
}

// ---------------------------------------------------------------------------
// Hostile area images: Load gives a clear status, reads nothing outside the
// image or the device, and what it accepts can be walked.

// Offset of the first byte after the records of an area built by AreaBuilder.
uint64_t RecordsEnd(const std::vector<uint8_t>& area) {
  uint64_t at = kFvHeaderLength + kFileHeaderSize;
  while (at + 10 <= area.size() && ReadLe32(area.data() + at) == kNvarSignature) at += RecordSize(area.data() + at);
  return at;
}

using Damage = void (*)(std::vector<uint8_t>&);
void Truncate(std::vector<uint8_t>& a, uint64_t keep) { std::fill(a.begin() + keep, a.end(), 0xFF); }

TEST_F(FlashStoreTest, LoadOfDamagedAreaGivesAClearStatus) {
  constexpr Status kCorrupt = uefi::EFI_VOLUME_CORRUPTED, kInvalid = uefi::EFI_INVALID_PARAMETER;
  constexpr Status kOk = uefi::EFI_SUCCESS;
  struct Case {
    const char* what;
    Damage damage;
    Status keepAsIs;   // Load that never writes
    Status normal;     // Load that formats and adopts
    uint32_t headerLength;  // after a successful normal Load
  } cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, kOk, kOk, 96},
      {"signature", [](std::vector<uint8_t>& a) { a[kFvSignatureOffset] ^= 1; }, kCorrupt, STORE_FORMATTED, 96},
      {"header length 0", [](std::vector<uint8_t>& a) { WriteLe16(&a[kFvHeaderLengthOffset], 0); }, kCorrupt,
       STORE_FORMATTED, 96},
      {"header length 71", [](std::vector<uint8_t>& a) { WriteLe16(&a[kFvHeaderLengthOffset], 71); }, kCorrupt,
       STORE_FORMATTED, 96},
      {"header length 73", [](std::vector<uint8_t>& a) { WriteLe16(&a[kFvHeaderLengthOffset], 73); }, kCorrupt,
       STORE_FORMATTED, 96},
      {"header length ffff", [](std::vector<uint8_t>& a) { WriteLe16(&a[kFvHeaderLengthOffset], 0xFFFF); },
       kCorrupt, STORE_FORMATTED, 96},
      {"ext offset 1", [](std::vector<uint8_t>& a) { WriteLe16(&a[kFvExtHeaderOffsetOffset], 1); }, kCorrupt,
       STORE_FORMATTED, 96},
      {"ext offset 71", [](std::vector<uint8_t>& a) { WriteLe16(&a[kFvExtHeaderOffsetOffset], 71); }, kCorrupt,
       STORE_FORMATTED, 96},
      {"ext offset 213", [](std::vector<uint8_t>& a) { WriteLe16(&a[kFvExtHeaderOffsetOffset], 213); }, kCorrupt,
       STORE_FORMATTED, 96},
      {"ext offset ffff", [](std::vector<uint8_t>& a) { WriteLe16(&a[kFvExtHeaderOffsetOffset], 0xFFFF); },
       kCorrupt, STORE_FORMATTED, 96},
      {"ext size 0", [](std::vector<uint8_t>& a) { a = WithExtHeader(a, 72, 0); }, kCorrupt, STORE_FORMATTED, 96},
      {"ext size 19", [](std::vector<uint8_t>& a) { a = WithExtHeader(a, 72, 19); }, kCorrupt, STORE_FORMATTED, 96},
      {"ext size 161", [](std::vector<uint8_t>& a) { a = WithExtHeader(a, 212, 161); }, kCorrupt, STORE_FORMATTED,
       96},
      {"ext size ffffffff", [](std::vector<uint8_t>& a) { a = WithExtHeader(a, 100, 0xFFFFFFFF); }, kCorrupt,
       STORE_FORMATTED, 96},
      {"ext 72+20", [](std::vector<uint8_t>& a) { a = WithExtHeader(a, 72, 20); }, kOk, kOk, 96 + 24},
      {"ext 73+20", [](std::vector<uint8_t>& a) { a = WithExtHeader(a, 73, 20); }, kOk, kOk, 96 + 24},
      {"ext 100+20", [](std::vector<uint8_t>& a) { a = WithExtHeader(a, 100, 20); }, kOk, kOk, 120 + 24},
      {"ext 212+160", [](std::vector<uint8_t>& a) { a = WithExtHeader(a, 212, 160); }, kOk, kOk, 376 + 24},
      {"fv length - 1", [](std::vector<uint8_t>& a) { WriteLe64(&a[kFvLengthOffset], a.size() - 1); }, kInvalid,
       kInvalid, 0},
      {"fv length + block", [](std::vector<uint8_t>& a) { WriteLe64(&a[kFvLengthOffset], a.size() + 4096); },
       kInvalid, kInvalid, 0},
      {"fv length 0", [](std::vector<uint8_t>& a) { WriteLe64(&a[kFvLengthOffset], 0); }, kInvalid, kInvalid, 0},
      {"fv length max", [](std::vector<uint8_t>& a) { WriteLe64(&a[kFvLengthOffset], ~0ull); }, kInvalid, kInvalid,
       0},
      {"truncated at 0", [](std::vector<uint8_t>& a) { Truncate(a, 0); }, kCorrupt, STORE_FORMATTED, 96},
      {"truncated at 44", [](std::vector<uint8_t>& a) { Truncate(a, 44); }, kCorrupt, STORE_FORMATTED, 96},
      {"truncated before the state byte", [](std::vector<uint8_t>& a) { Truncate(a, 95); }, kCorrupt,
       STORE_FORMATTED, 96},
      {"truncated after the header", [](std::vector<uint8_t>& a) { Truncate(a, 96); }, kOk, kOk, 96},
      {"truncated inside a record", [](std::vector<uint8_t>& a) { Truncate(a, 110); }, kOk, kOk, 96},
      {"first record runs off the area", [](std::vector<uint8_t>& a) { WriteLe16(&a[96 + offsetof(NvarHeader, Size)], 0xFFFF); }, kOk, kOk,
       96},
      {"record at the end runs off the area",
       [](std::vector<uint8_t>& a) {
         uint64_t at = RecordsEnd(a);
         std::copy(a.begin() + 96, a.begin() + 106, a.begin() + at);  // a copy of the first header
         WriteLe16(&a[at + offsetof(NvarHeader, Size)], static_cast<uint16_t>(a.size() - at + 1));
       },
       kOk, kOk, 96},
      {"record of size 0 after the records",
       [](std::vector<uint8_t>& a) {
         uint64_t at = RecordsEnd(a);
         std::copy(a.begin() + 96, a.begin() + 106, a.begin() + at);
         WriteLe16(&a[at + offsetof(NvarHeader, Size)], 0);
       },
       kOk, kOk, 96},
      {"first record smaller than its header", [](std::vector<uint8_t>& a) { WriteLe16(&a[96 + offsetof(NvarHeader, Size)], 9); }, kOk, kOk,
       96},
  };
  for (bool spare : {false, true}) {
    for (const Case& c : cases) {
      for (bool keepAsIs : {true, false}) {
        Reset();
        MakeDevice(spare);
        std::vector<uint8_t> area = AreaBuilder(kAreaSize).Set(u"A", Bytes("a")).Set(u"B", Bytes("bb")).image();
        c.damage(area);
        ASSERT_EQ(area.size(), kAreaSize);
        PutArea(0, area);
        SCOPED_TRACE(testing::Message() << c.what << (spare ? ", two areas" : ", one area")
                                        << (keepAsIs ? ", keep as is" : ""));
        Status s = Boot(keepAsIs);
        EXPECT_EQ(s, keepAsIs ? c.keepAsIs : c.normal);
        EXPECT_EQ(flash_->counters().range_faults, 0u);
        if (keepAsIs) {
          EXPECT_EQ(flash_->counters().programs + flash_->counters().erases, 0u);
        }
        if (uefi::IsError(s)) continue;
        EXPECT_TRUE(ImageMatchesActiveArea());
        if (!keepAsIs) {
          EXPECT_EQ(nv_->HeaderLength, c.headerLength);
        }
        int vars = CountVariables();
        EXPECT_TRUE(vars >= 0 && vars <= 2) << vars;
        if (s == kOk && c.headerLength > 96) {
          EXPECT_EQ(Get(u"B"), Bytes("bb"));
        }
        if (keepAsIs) continue;
        // What Load accepted or made is usable and persistent; a damaged
        // tail is compacted first, as a write does.
        if (!StoreTailIsClean(nv_)) {
          VarStore copy{};
          ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), uefi::EFI_SUCCESS);
          ASSERT_EQ(CommitStoreImage(nv_, &copy), uefi::EFI_SUCCESS);
          ReleaseScratch(copy.Base);
        }
        ASSERT_EQ(Set(u"After", Bytes("x")), uefi::EFI_SUCCESS);
        ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
        EXPECT_EQ(Get(u"After"), Bytes("x"));
      }
    }
  }
}

// Too small an image for the header copies, and areas the device does not
// hold: a status, no write.
TEST_F(FlashStoreTest, LoadOfTruncatedGeometryFailsWithoutWriting) {
  MakeDevice(/*spare=*/false);
  InitFlashStoreOps(&gFlash.Ops, flash_->Bind(), Area(0), 0);
  uint32_t header = 77;
  EXPECT_EQ(gFlash.Ops.Load(&gFlash.Ops, image_.data(), 255, false, &header), uefi::EFI_OUT_OF_RESOURCES);
  InitFlashStoreOps(&gFlash.Ops, flash_->Bind(), Area(0), Area(0) + 256);
  EXPECT_EQ(gFlash.Ops.Load(&gFlash.Ops, image_.data(), 511, true, &header), uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(header, 77u);
  EXPECT_EQ(gFlash.Ops.PrepareRewrite(&gFlash.Ops, image_.data(), 64), uefi::EFI_UNSUPPORTED);
  // A valid header whose file header would end past the image: refused
  // before any flash step, nothing programmed from beyond the image.
  std::vector<uint8_t> tiny = AreaBuilder(kAreaSize).image();
  tiny.resize(80);
  WriteLe64(tiny.data() + kFvLengthOffset, tiny.size());
  flash_->ResetCounters();
  EXPECT_EQ(gFlash.Ops.PrepareRewrite(&gFlash.Ops, tiny.data(), tiny.size()), uefi::EFI_UNSUPPORTED);
  EXPECT_EQ(flash_->counters().enables + flash_->counters().programs + flash_->counters().erases, 0u);

  // An area of 256 bytes whose extended header puts the state byte (399)
  // past the area's end: no state is read from beyond the area, not even
  // where the device has a byte that reads as active.
  Reset();
  flash_ = std::make_unique<NorFlash>(kFlashBase, 4096);
  spare_ = false;
  std::vector<uint8_t> small = WithExtHeader(AreaBuilder(kAreaSize).image(), 212, 160);
  small.resize(256);
  WriteLe64(small.data() + kFvLengthOffset, small.size());
  PutArea(0, small);
  const uint8_t active = static_cast<uint8_t>(~kAreaStateActive);
  flash_->Poke(kFlashBase + 376 + kFileStateOffset, &active, 1);
  flash_->set_recording(true);
  InitFlashStoreOps(&gFlash.Ops, flash_->Bind(), kFlashBase, 0);
  EXPECT_EQ(gFlash.Ops.Load(&gFlash.Ops, image_.data(), small.size(), true, &header), uefi::EFI_VOLUME_CORRUPTED);
  for (const auto& r : flash_->log()) {
    EXPECT_LE(r.address + r.length, kFlashBase + small.size()) << platform::FlashOpName(r.op);
  }

  // The device ends halfway through the (only) area.
  Reset();
  flash_ = std::make_unique<NorFlash>(kFlashBase, kAreaSize / 2);
  spare_ = false;
  std::vector<uint8_t> whole = AreaBuilder(kAreaSize).Set(u"A", Bytes("a")).image();
  PutArea(0, std::vector<uint8_t>(whole.begin(), whole.begin() + kAreaSize / 2));
  EXPECT_TRUE(uefi::IsError(Boot()));
  // ... or halfway through the spare: usable while the first area is good,
  // a failed format when it is not.
  for (bool good : {true, false}) {
    Reset();
    flash_ = std::make_unique<NorFlash>(kFlashBase, kAreaSize + kAreaSize / 2);
    spare_ = true;
    if (good) PutArea(0, AreaBuilder(kAreaSize).Set(u"A", Bytes("a")).image());
    Status s = Boot();
    EXPECT_EQ(s, good ? uefi::EFI_SUCCESS : uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(0));
    EXPECT_TRUE(ImageMatchesActiveArea());
  }
}

// Every value of the first area's state byte, beside a given-up second area
// and beside an erased one. An invalid state is never used, and a store
// that had to be formatted keeps its state across the next Load, also when
// the header around the bad byte was intact (the format writes a fresh
// header rather than the stale state byte).
TEST_F(FlashStoreTest, LoadJudgesEveryStateByteValue) {
  enum Other { kOneArea, kErasedSpare, kGivenUpSpare };
  for (Other other : {kOneArea, kErasedSpare, kGivenUpSpare}) {
    for (int stored = 0; stored <= 0xFF; ++stored) {
      uint8_t state = static_cast<uint8_t>(~stored);
      if (state == 0) state = kAreaStateNone;
      bool valid = (state & EFI_FILE_DATA_VALID) != 0 && state < 0x20;
      Reset();
      MakeDevice(other != kOneArea);
      std::vector<uint8_t> first = AreaBuilder(kAreaSize).Set(u"Which", Bytes("first")).image();
      first[kFvHeaderLength + kFileStateOffset] = static_cast<uint8_t>(stored);
      PutArea(0, first);
      if (other == kGivenUpSpare) {
        PutArea(1, AreaBuilder(kAreaSize, kAreaStateGivenUp).Set(u"Which", Bytes("second")).image());
      }
      SCOPED_TRACE(testing::Message() << "stored 0x" << std::hex << stored << " other " << other);
      Status keepAsIs = Boot(true);
      EXPECT_EQ(flash_->counters().programs + flash_->counters().erases, 0u);
      EXPECT_EQ(keepAsIs, valid || other == kGivenUpSpare ? uefi::EFI_SUCCESS : uefi::EFI_VOLUME_CORRUPTED);
      Status s = Boot();
      if (valid) {
        EXPECT_EQ(s, state == kAreaStateComplete ? STORE_ADOPTED : uefi::EFI_SUCCESS);
        EXPECT_EQ(Get(u"Which"), Bytes("first"));
      } else if (other == kGivenUpSpare) {
        EXPECT_EQ(s, uefi::EFI_SUCCESS);
        EXPECT_EQ(Get(u"Which"), Bytes("second"));
      } else {
        ASSERT_EQ(s, STORE_FORMATTED);
        EXPECT_EQ(Get(u"Which"), std::nullopt);
      }
      ASSERT_FALSE(uefi::IsError(s));
      EXPECT_TRUE(ImageMatchesActiveArea());
      ASSERT_EQ(Set(u"After", Bytes("x")), uefi::EFI_SUCCESS);
      ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
      EXPECT_EQ(Get(u"After"), Bytes("x"));
    }
  }
}

// Every value of the second area's state byte beside an active first area.
// The second wins only as a valid store that is neither deleted nor adopted
// (a waiting one is adopted); whichever is chosen stays chosen after a write
// and a rewrite, each followed by a reboot.
TEST_F(FlashStoreTest, LoadJudgesEveryStateByteOfTheSecondArea) {
  for (int stored = 0; stored <= 0xFF; ++stored) {
    uint8_t state = static_cast<uint8_t>(~stored);
    if (state == 0) state = kAreaStateNone;
    bool valid = (state & EFI_FILE_DATA_VALID) != 0 && state < 0x20;
    bool second = valid && (state & (EFI_FILE_DELETED | EFI_FILE_MARKED_FOR_UPDATE)) == 0;
    Reset();
    MakeDevice();
    PutArea(0, AreaBuilder(kAreaSize).Set(u"Which", Bytes("first")).image());
    std::vector<uint8_t> other = AreaBuilder(kAreaSize).Set(u"Which", Bytes("second")).image();
    other[kFvHeaderLength + kFileStateOffset] = static_cast<uint8_t>(stored);
    PutArea(1, other);
    SCOPED_TRACE(testing::Message() << "second area stored 0x" << std::hex << stored);
    const char* which = second ? "second" : "first";
    Status s = Boot(true);
    EXPECT_EQ(s, uefi::EFI_SUCCESS);
    EXPECT_EQ(Get(u"Which"), Bytes(which));
    s = Boot();
    EXPECT_EQ(s, state == kAreaStateComplete ? STORE_ADOPTED : uefi::EFI_SUCCESS);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(second ? 1 : 0));
    EXPECT_EQ(Get(u"Which"), Bytes(which));
    EXPECT_TRUE(ImageMatchesActiveArea());
    ASSERT_EQ(Set(u"After", Bytes("x")), uefi::EFI_SUCCESS);
    ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
    EXPECT_EQ(Get(u"After"), Bytes("x"));
    EXPECT_EQ(Get(u"Which"), Bytes(which));
    VarStore copy{};
    ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), uefi::EFI_SUCCESS);
    ASSERT_EQ(CommitStoreImage(nv_, &copy), uefi::EFI_SUCCESS);
    ReleaseScratch(copy.Base);
    ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
    EXPECT_EQ(Get(u"After"), Bytes("x"));
    EXPECT_EQ(Get(u"Which"), Bytes(which));
  }
}

// After a rewrite the area given up is erased by the writes that follow,
// one block per verified write, header block first; the next rewrite reads
// every block of its new area back and erases only what is not blank, so a
// byte left behind (by a cut erase, a boot, anyone) is found, not assumed.
TEST_F(FlashStoreTest, SweepErasesTheGivenUpAreaAndTheRewriteChecksItBlank) {
  MakeDevice();
  ASSERT_EQ(Boot(), STORE_FORMATTED);
  ASSERT_EQ(Set(u"A", Bytes("a1")), uefi::EFI_SUCCESS);
  VarStore copy{};
  ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), uefi::EFI_SUCCESS);
  ASSERT_EQ(CommitStoreImage(nv_, &copy), uefi::EFI_SUCCESS);
  ReleaseScratch(copy.Base);
  const uint64_t retired = gFlash.Ops.SpareArea;
  const uint64_t blocks = kAreaSize / NorFlash::kBlockSize;
  // Some records of the given-up area in every block: each needs an erase.
  for (uint64_t b = 1; b < blocks; ++b) flash_->Fill(retired + b * NorFlash::kBlockSize + 8, 4, 0x00);

  // A write without a verify first (no request) erases nothing.
  uint64_t erases = flash_->counters().erases;
  ASSERT_EQ(Set(u"B", Bytes("b")), uefi::EFI_SUCCESS);
  EXPECT_EQ(flash_->counters().erases, erases);
  for (uint64_t b = 0; b < blocks; ++b) {
    SCOPED_TRACE(testing::Message() << "write " << b);
    ASSERT_EQ(VerifyAndRecoverStore(nv_), uefi::EFI_SUCCESS);
    ASSERT_EQ(Set(u"B", Bytes("b" + std::to_string(b))), uefi::EFI_SUCCESS);
    EXPECT_EQ(flash_->counters().erases, erases + b + 1);
    EXPECT_EQ(flash_->at(retired)[kFvSignatureOffset], 0xFF) << "the header block goes first";
  }
  EXPECT_TRUE(std::all_of(flash_->at(retired), flash_->at(retired) + kAreaSize, [](uint8_t c) { return c == 0xFF; }));
  ASSERT_EQ(VerifyAndRecoverStore(nv_), uefi::EFI_SUCCESS);
  ASSERT_EQ(Set(u"C", Bytes("c")), uefi::EFI_SUCCESS);
  EXPECT_EQ(flash_->counters().erases, erases + blocks) << "a blank spare costs reads only";

  // One stray byte in the blank spare: the rewrite erases that block alone.
  flash_->Fill(retired + 2 * NorFlash::kBlockSize + 100, 1, 0x7E);
  ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), uefi::EFI_SUCCESS);
  uint64_t erased = flash_->counters().erase_bytes;
  ASSERT_EQ(CommitStoreImage(nv_, &copy), uefi::EFI_SUCCESS);
  ReleaseScratch(copy.Base);
  EXPECT_EQ(flash_->counters().erase_bytes - erased, NorFlash::kBlockSize);
  EXPECT_EQ(gFlash.Ops.ActiveArea, retired);
  ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), Bytes("a1"));
  EXPECT_EQ(Get(u"C"), Bytes("c"));
}

// A complete store an outside writer left in the spare (state 0x07) is
// never erased by the sweep: the next verify adopts it.
TEST_F(FlashStoreTest, SweepLeavesAnOutsideStoreInTheSpareAlone) {
  MakeDevice();
  PutArea(0, AreaBuilder(kAreaSize).Set(u"Mine", Bytes("m")).image());
  PutArea(1, AreaBuilder(kAreaSize, kAreaStateGivenUp).Set(u"Old", Bytes("o")).image());
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  PutArea(1, AreaBuilder(kAreaSize, kAreaStateComplete).Set(u"Outside", Bytes("x")).image());
  std::vector<uint8_t> outside(flash_->at(Area(1)), flash_->at(Area(1)) + kAreaSize);
  gFlash.Ops.SweepBudget = 1;  // as a verify would grant before it saw the store
  ASSERT_EQ(Set(u"Mine", Bytes("m2")), uefi::EFI_SUCCESS);
  EXPECT_TRUE(std::equal(outside.begin(), outside.end(), flash_->at(Area(1))));
  EXPECT_EQ(VerifyAndRecoverStore(nv_), STORE_ADOPTED);
  EXPECT_EQ(Get(u"Outside"), Bytes("x"));
}

}  // namespace
}  // namespace flashtest
