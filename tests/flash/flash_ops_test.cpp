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
  ASSERT_TRUE(BlockErase(gFlash.Ops.device, start, n));
  for (uint64_t i = 0; i < 3 * 4096; ++i) {
    uint8_t want = (i >= 100 && i < 100 + n) ? 0xFF : 0x00;
    ASSERT_EQ(flash_->cells()[i], want) << i;
  }
  EXPECT_EQ(flash_->counters().program_bytes, 300u);
  // Aligned on both ends: no scratch slot needed, even with all busy.
  AcquireScratch(1), AcquireScratch(1), AcquireScratch(1);
  EXPECT_TRUE(BlockErase(gFlash.Ops.device, kFlashBase + 2 * 4096, 4096));
  EXPECT_FALSE(BlockErase(gFlash.Ops.device, kFlashBase + 1, 10));
  EXPECT_EQ(flash_->cells()[2 * 4096 + 4096], 0x00);  // untouched: refused before any erase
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

TEST_F(FlashStoreTest, LoadFormatsBothErasedAreas) {
  MakeDevice();
  EXPECT_EQ(Boot(/*keepAsIs=*/true), uefi::EFI_VOLUME_CORRUPTED);
  EXPECT_EQ(flash_->counters().programs + flash_->counters().erases, 0u);
  ASSERT_EQ(Boot(), STORE_FORMATTED);
  EXPECT_EQ(FlashState(0), kAreaStateGivenUp);
  EXPECT_EQ(FlashState(1), kAreaStateActive);
  EXPECT_EQ(gFlash.Ops.activeArea, Area(1));
  EXPECT_EQ(nv_->HeaderLength, kFvHeaderLength + kFileHeaderSize);
  EXPECT_TRUE(ImageMatchesActiveArea());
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
    EXPECT_EQ(Boot(), c.result) << int(c.first) << "/" << int(c.second);
    EXPECT_EQ(gFlash.Ops.activeArea, Area(static_cast<int>(c.active)));
    EXPECT_EQ(Get(u"Which"), Bytes(c.active ? "second" : "first"));
  }
}

// An extended header can push the state byte beyond the 256-byte header
// copies Load takes; the area must still be judged by its own state byte.
TEST_F(FlashStoreTest, LoadJudgesAnAreaByItsRealStateByteBeyondTheHeaderCopy) {
  auto bigHeaderArea = [](uint8_t state, const char* value) {
    AreaBuilder normal(kAreaSize, state);
    normal.Set(u"Which", Bytes(value));
    std::vector<uint8_t> area(kAreaSize, 0xFF);
    const std::vector<uint8_t>& src = normal.image();
    std::copy(src.begin(), src.begin() + kFvHeaderLength, area.begin());
    WriteLe16(area.data() + kFvExtHeaderOffsetOffset, 212);
    WriteLe32(area.data() + 212 + kFvExtHeaderSizeField, 160);  // D = 376
    uint32_t d = 376;
    // Move the file header and the records behind the bigger header.
    uint64_t body = kFvHeaderLength;
    std::copy(src.begin() + body, src.end() - (d - body), area.begin() + d);
    EXPECT_EQ(AreaDataOffset(area.data(), kAreaSize), d);
    EXPECT_EQ(ImageAreaState(area.data(), kAreaSize), state);
    return area;
  };
  for (bool bigFirstActive : {true, false}) {
    Reset();
    MakeDevice();
    PutArea(0, bigHeaderArea(bigFirstActive ? kAreaStateActive : kAreaStateGivenUp, "big"));
    PutArea(1, AreaBuilder(kAreaSize, bigFirstActive ? kAreaStateGivenUp : kAreaStateActive)
                   .Set(u"Which", Bytes("small"))
                   .image());
    ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
    EXPECT_EQ(gFlash.Ops.activeArea, Area(bigFirstActive ? 0 : 1));
    EXPECT_EQ(nv_->HeaderLength, bigFirstActive ? 376u + 24 : 96u);
  }
}

TEST_F(FlashStoreTest, VerifySeesAnOutsideWriter) {
  MakeDevice();
  ASSERT_EQ(Boot(), STORE_FORMATTED);
  EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_SUCCESS);
  // Someone writes a complete store into the spare area.
  PutArea(0, AreaBuilder(kAreaSize, kAreaStateComplete).image());
  EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_MEDIA_CHANGED);
  // ... or into the active one.
  PutArea(0, AreaBuilder(kAreaSize, kAreaStateGivenUp).image());
  PutArea(1, AreaBuilder(kAreaSize, kAreaStateComplete).image());
  EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_MEDIA_CHANGED);
  // A damaged active area.
  PutArea(1, std::vector<uint8_t>(kAreaSize, 0xFF));
  EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_VOLUME_CORRUPTED);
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
  EXPECT_EQ(gFlash.Ops.activeArea, Area(1));
  EXPECT_EQ(FlashState(1), kAreaStateWriting);
  // Power lost after the old area was marked given up: Load keeps it.
  flash_->CutPowerAt(2, platform::TornProgram::kNone, platform::TornErase::kPrefixErased);
  EXPECT_EQ(nv_->Ops->FinishRewrite(nv_->Ops, false, nv_->Base), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(FlashState(0), kAreaStateGivenUp);
  EXPECT_EQ(FlashState(1), kAreaStateWriting);
  ASSERT_EQ(Reboot(), uefi::EFI_SUCCESS);
  EXPECT_EQ(gFlash.Ops.activeArea, Area(0));
  EXPECT_EQ(Get(u"A"), Bytes("old"));
}

// Known fault: with a spare area, a failure after the swap used to leave
// activeArea on the spare with the superseded store in the image.
TEST_F(FlashStoreTest, PrepareRewriteFailureAfterTheSwapRestoresTheOriginalArea) {
  struct Case {
    FlashOp op;
    uint64_t n;
  } cases[] = {{FlashOp::Erase, 1}, {FlashOp::WriteEnable, 1}, {FlashOp::Program, 1}};
  for (const Case& c : cases) {
    Reset();
    MakeDevice();
    PutArea(0, AreaBuilder(kAreaSize).Set(u"A", Bytes("old")).Set(u"A", Bytes("new")).image());
    PutArea(1, AreaBuilder(kAreaSize, kAreaStateGivenUp).Set(u"A", Bytes("stale")).image());
    ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
    flash_->FailNth(c.op, c.n);
    EXPECT_EQ(nv_->Ops->PrepareRewrite(nv_->Ops, nv_->Base, nv_->Size), uefi::EFI_DEVICE_ERROR)
        << platform::FlashOpName(c.op);
    EXPECT_EQ(gFlash.Ops.activeArea, Area(0));
    EXPECT_EQ(gFlash.Ops.spareArea, Area(1));
    EXPECT_TRUE(ImageMatchesActiveArea());
    EXPECT_EQ(Get(u"A"), Bytes("new"));
    EXPECT_EQ(nv_->Ops->Verify(nv_->Ops, nv_->Base), uefi::EFI_SUCCESS);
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
}

TEST_F(FlashStoreTest, FailedFlashStepsReportTheErrorCode) {
  MakeDevice();
  PutArea(0, AreaBuilder(kAreaSize).Set(u"A", Bytes("a")).image());
  ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
  flash_->FailNth(FlashOp::Program, 1);
  EXPECT_EQ(Set(u"B", Bytes("b")), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(StatusCodeSink::Count(kFlashErrorCodeType, kFlashErrorCodeValue), 1u);
  EXPECT_TRUE(ImageMatchesActiveArea());
  // After the runtime switch a failed program is quiet, a failed erase is not.
  gDriverFlags.AtRuntime = 1;
  StatusCodeSink::Codes().clear();
  flash_->FailNth(FlashOp::Program, 1);
  EXPECT_EQ(Set(u"B", Bytes("b")), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(StatusCodeSink::Codes().size(), 0u);
  flash_->FailNth(FlashOp::Erase, 1);
  EXPECT_FALSE(nv_->Ops->Erase(nv_->Ops, image_.data() + nv_->HeaderLength, 0x10));
  EXPECT_EQ(StatusCodeSink::Count(kFlashErrorCodeType, kFlashErrorCodeValue), 1u);
  EXPECT_TRUE(ImageMatchesActiveArea());
}

// Every single failed flash operation of an update, a delete and a rewrite
// leaves the image equal to the active area and the old values readable.
TEST_F(FlashStoreTest, EveryInjectedFailureLeavesTheImageEqualToTheActiveArea) {
  enum Step { kUpdate, kCreate, kDelete, kRewrite, kRewriteOneArea, kFormat };
  int checked = 0;
  for (Step step : {kUpdate, kCreate, kDelete, kRewrite, kRewriteOneArea, kFormat}) {
    for (FlashOp op : {FlashOp::Read, FlashOp::Program, FlashOp::Erase, FlashOp::WriteEnable,
                       FlashOp::WriteDisable}) {
      for (uint64_t n = 1; n <= 40; ++n) {
        Reset();
        MakeDevice(step != kRewriteOneArea);
        if (step != kFormat) {
          PutArea(0, AreaBuilder(kAreaSize).Set(u"Keep", Bytes("k1")).Set(u"Gone", Bytes("g")).Delete(u"Gone")
                         .Set(u"Var", Bytes("v1")).image());
          ASSERT_EQ(Boot(), uefi::EFI_SUCCESS);
        }
        flash_->FailNth(op, n);
        Status s = uefi::EFI_SUCCESS;
        switch (step) {
          case kUpdate: s = Set(u"Var", Bytes("v2")); break;
          case kCreate: s = Set(u"New", Bytes("n")); break;
          case kDelete: s = Delete(u"Var"); break;
          case kRewrite:
          case kRewriteOneArea: {
            VarStore copy{};
            ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), uefi::EFI_SUCCESS);
            s = CommitStoreImage(nv_, &copy);
            ReleaseScratch(copy.Base);
            break;
          }
          case kFormat: s = Boot(); break;
        }
        if (flash_->counters().injected_faults == 0) break;  // past the last operation
        ++checked;
        SCOPED_TRACE(testing::Message() << "step " << step << " " << platform::FlashOpName(op) << " #" << n
                                        << " -> " << std::hex << s);
        if (!(step == kFormat && op == FlashOp::Read)) {
          EXPECT_TRUE(ImageMatchesActiveArea());
        }
        // A single area emptied in place loses what could not be written
        // back; that window is measured by the power-loss harness.
        if (step == kFormat || step == kRewriteOneArea) continue;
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
  EXPECT_GT(checked, 60);
}

}  // namespace
}  // namespace flashtest
