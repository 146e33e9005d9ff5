// QueryVariableInfo over built store images: the attribute rules and the
// choice of store, the three figures for empty, fragmented and nearly full
// stores, and the scratch-slot failures (outputs untouched, no slot kept).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "nvram/flash/flash_ops.h"
#include "nvram/services/query_variable_info.h"
#include "tests/support/store_fixture.h"

namespace {

using namespace nvram;
using store_builder::Bytes;
using store_builder::StoreImage;
using store_builder::U16;

constexpr Guid kVendorA = {0x2C7F0A51, 0x6E1D, 0x4B0F, {0x9A, 0x31, 0x0D, 0x55, 0x74, 0xC2, 0x18, 0x3E}};
constexpr Guid kVendorB = {0x7D03E6B2, 0x1F44, 0x4C8A, {0x83, 0x5E, 0x61, 0x0B, 0xA9, 0x27, 0xD4, 0x90}};
constexpr uint64_t kSentinel = 0xDEADBEEFCAFEF00Dull;
constexpr uint64_t kSlotSize = 0x20000;

struct Answer {
  Status status;
  uint64_t storage = kSentinel, remaining = kSentinel, largest = kSentinel;
};

class QueryVariableInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStoreLayer();
    ResetFlashLayer();
    scratch_.assign(3 * kSlotSize, 0xA5);
    SetScratchSlots(scratch_.data(), static_cast<uint32_t>(scratch_.size()));
  }
  void TearDown() override {
    ResetStoreLayer();
    ResetFlashLayer();
  }

  // Enters the images as NvStore and VolatileStore (either may be null).
  void Install(StoreImage* nv, StoreImage* vol) {
    StoreTable& t = gStore.Table;
    if (nv != nullptr) {
      t.Stores[t.StoreCount] = store_builder::Describe(*nv, VAR_STORE_NON_VOLATILE);
      t.NvStore = &t.Stores[t.StoreCount++];
    }
    if (vol != nullptr) {
      t.Stores[t.StoreCount] = store_builder::Describe(*vol, 0);
      t.VolatileStore = &t.Stores[t.StoreCount++];
    }
  }

  static Answer Query(uint32_t attributes) {
    Answer a;
    a.status = QueryVariableInfo(attributes, &a.storage, &a.remaining, &a.largest);
    return a;
  }

  static void ExpectUntouched(const Answer& a) {
    EXPECT_EQ(a.storage, kSentinel);
    EXPECT_EQ(a.remaining, kSentinel);
    EXPECT_EQ(a.largest, kSentinel);
  }

  std::vector<uint8_t> scratch_;
};

TEST_F(QueryVariableInfoTest, AttributesChooseTheStoreOrAreRefused) {
  StoreImage nv = StoreImage::FlashArea(0x8000);
  StoreImage vol(0x4000);
  Install(&nv, &vol);
  constexpr uint64_t kNv = 0x8000, kVol = 0x4000, kRefused = 0;
  struct Case {
    uint32_t attributes;
    uint64_t store;
  } cases[] = {
      {0x00, kRefused},       {0x01, kRefused},       // nothing; non-volatile alone
      {0x80, kRefused},       {0x83, kRefused},       // bits at or above 0x80
      {0x103, kRefused},      {0x80000003, kRefused},
      {0x04, kRefused},       {0x05, kRefused},       // runtime without boot-service access
      {0x0D, kRefused},       {0x45, kRefused},
      {0x03, kNv},            {0x07, kNv},            {0x0B, kNv},  // hardware error: NvStore
      {0x41, kNv},            {0x27, kNv},            {0x7F, kNv},
      {0x02, kVol},           {0x06, kVol},           {0x08, kVol}, // only the NV bit decides
      {0x46, kVol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "attributes 0x" << std::hex << c.attributes);
    Answer a = Query(c.attributes);
    if (c.store == kRefused) {
      EXPECT_EQ(a.status, uefi::EFI_INVALID_PARAMETER);
      ExpectUntouched(a);
    } else {
      EXPECT_EQ(a.status, uefi::EFI_SUCCESS);
      EXPECT_EQ(a.storage, c.store);
    }
  }
}

TEST_F(QueryVariableInfoTest, AnyNullOutputIsRefusedAndNothingWritten) {
  StoreImage vol(0x4000);
  Install(nullptr, &vol);
  for (int missing = 0; missing < 3; ++missing) {
    uint64_t out[3] = {kSentinel, kSentinel, kSentinel};
    uint64_t* p[3] = {&out[0], &out[1], &out[2]};
    p[missing] = nullptr;
    EXPECT_EQ(QueryVariableInfo(0x07, p[0], p[1], p[2]), uefi::EFI_INVALID_PARAMETER);
    for (uint64_t v : out) EXPECT_EQ(v, kSentinel);
  }
}

TEST_F(QueryVariableInfoTest, EmptyStoresReportSizeLessHeaderAndOneGuidEntry) {
  StoreImage vol(0x10000);                           // header length 0
  StoreImage nv = StoreImage::FlashArea(0x10000);    // 96-byte area header
  ASSERT_EQ(nv.header_length(), 96u);
  Install(&nv, &vol);

  Answer v = Query(0x07 & ~0x01u);
  ASSERT_EQ(v.status, uefi::EFI_SUCCESS);
  EXPECT_EQ(v.storage, 65536u);
  EXPECT_EQ(v.remaining, 65520u);
  EXPECT_EQ(v.largest, 65494u);

  Answer n = Query(0x07);
  ASSERT_EQ(n.status, uefi::EFI_SUCCESS);
  EXPECT_EQ(n.storage, 65536u);
  EXPECT_EQ(n.remaining, 65424u);
  EXPECT_EQ(n.largest, 65398u);
}

TEST_F(QueryVariableInfoTest, CountsTheSpaceAReclaimWouldWinBack) {
  // 8 KiB of live values behind 40 KiB of deleted variables and superseded
  // updates. The deleted ones use their own GUID, which a compaction drops
  // from the GUID table as well.
  StoreImage nv = StoreImage::FlashArea(0x10000);
  uint64_t liveBytes = 0;
  size_t gone = 0;
  std::vector<size_t> heads;
  for (int i = 0; i < 32; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "Live%02d", i);
    heads.push_back(nv.AddVariable(U16(name), kVendorA, Bytes(240, 0x10)));
    // Compacted: header, GUID index, one-byte name with terminator, value.
    liveBytes += 10 + 1 + 7 + 240;
  }
  while (nv.cursor() - nv.header_length() < 40 * 1024 + 8 * 1024) {
    char name[16];
    std::snprintf(name, sizeof(name), "Gone%03zu", gone++);
    nv.AddVariable(U16(name), kVendorB, Bytes(200, 0x20), {.deleted = true});
    nv.AddUpdate(heads[gone % heads.size()], Bytes(240, static_cast<uint8_t>(gone)));
  }
  StoreImage vol(0x1000);
  Install(&nv, &vol);
  const Bytes before = nv.bytes();
  const uint64_t freeBefore = gStore.Table.NvStore->Free - gStore.Table.NvStore->Base;

  Answer a = Query(0x03);
  ASSERT_EQ(a.status, uefi::EFI_SUCCESS);
  EXPECT_EQ(a.storage, 0x10000u);
  EXPECT_EQ(a.remaining, 0x10000u - 96 - liveBytes - 16 * (1 + 1));
  EXPECT_EQ(a.largest, a.remaining - 26);
  // Far more than the space behind the last record.
  EXPECT_GT(a.remaining, 0x10000u - freeBefore + 40 * 1024 - 1024);
  // The store is only read, and no scratch slot stays taken.
  EXPECT_EQ(nv.bytes(), before);
  EXPECT_EQ(gStore.Table.NvStore->Free - gStore.Table.NvStore->Base, freeBefore);
  EXPECT_EQ(gFlash.Scratch.BusyMask, 0);
}

TEST_F(QueryVariableInfoTest, LargestVariableLeavesRoomForTheRecordOverhead) {
  // One variable "A" (13 bytes of header, index and name) fills a 4 KiB
  // volatile store up to `left` bytes before the GUID-table reserve.
  struct Case {
    uint64_t left, largest;
  } cases[] = {{10, 0}, {26, 0}, {27, 1}, {1000, 974}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "left " << c.left);
    ResetStoreLayer();
    StoreImage vol(0x1000);
    vol.AddVariable(u"A", kVendorA, Bytes(0x1000 - 32 - c.left - 13, 0x33));
    Install(nullptr, &vol);
    Answer a = Query(0x06);
    ASSERT_EQ(a.status, uefi::EFI_SUCCESS);
    EXPECT_EQ(a.storage, 0x1000u);
    EXPECT_EQ(a.remaining, c.left);
    EXPECT_EQ(a.largest, c.largest);
  }
  // A store larger than a record can describe: the record size field caps it.
  ResetStoreLayer();
  StoreImage big(0x20000);
  Install(nullptr, &big);
  Answer a = Query(0x02);
  ASSERT_EQ(a.status, uefi::EFI_SUCCESS);
  EXPECT_EQ(a.remaining, 0x20000u - 16);
  EXPECT_EQ(a.largest, 0xFFFFu - 26);
}

TEST_F(QueryVariableInfoTest, ScratchShortageFailsWithoutOutputsOrLeakedSlots) {
  StoreImage vol(0x4000);
  vol.AddVariable(u"Value", kVendorA, Bytes(64, 0x44));
  Install(nullptr, &vol);
  // All busy: no copy. One free: the copy is taken, its value buffer is not,
  // and the copy must be given back.
  for (uint8_t busy : {uint8_t{0x7}, uint8_t{0x3}, uint8_t{0x6}}) {
    SCOPED_TRACE(::testing::Message() << "busy mask " << int{busy});
    gFlash.Scratch.BusyMask = busy;
    Answer a = Query(0x07 & ~0x01u);
    EXPECT_EQ(a.status, uefi::EFI_OUT_OF_RESOURCES);
    ExpectUntouched(a);
    EXPECT_EQ(gFlash.Scratch.BusyMask, busy);
  }
  // Slots smaller than the store, or none at all.
  gFlash.Scratch.BusyMask = 0;
  SetScratchSlots(scratch_.data(), 3 * 0x1000);
  EXPECT_EQ(Query(0x06).status, uefi::EFI_OUT_OF_RESOURCES);
  SetScratchSlots(nullptr, 0);
  Answer a = Query(0x06);
  EXPECT_EQ(a.status, uefi::EFI_OUT_OF_RESOURCES);
  ExpectUntouched(a);
}

TEST_F(QueryVariableInfoTest, StoreNotSetUpIsNotReady) {
  StoreImage vol(0x4000);
  Install(nullptr, &vol);
  Answer a = Query(0x07);
  EXPECT_EQ(a.status, uefi::EFI_NOT_READY);
  ExpectUntouched(a);
}

}  // namespace
