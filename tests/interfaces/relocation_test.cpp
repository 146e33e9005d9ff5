// Store relocation through NvRelocationProtocol: the region and area checks
// of an area switch (every refusal leaves the driver as it was, also after
// the memory for a larger store was taken), a switch that grows the store, a
// load that fails after the switch and the write that recovers from it, and
// the merge of preserved variables into a caller's image.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nvram/services/store_relocation.h"
#include "nvram/store/area.h"
#include "tests/interfaces/comm_world.h"

namespace comm_test {
namespace {

using nvram::gFlash;
using nvram::gStore;

constexpr uint64_t kArea = 0x8000;

// What "the driver as it was" covers: the flash addresses, the store image
// and its geometry, the scratch slots, the SMRAM allocations and the flash.
struct DriverSnapshot {
  uint64_t active, spare;
  uint8_t* base;
  uint64_t size;
  Bytes image;
  uint8_t* scratch;
  uint32_t scratch_size;
  size_t live;
  Bytes flash;
  static DriverSnapshot Take(CommWorld& w) {
    nvram::VarStore* nv = gStore.Table.NvStore;
    return {gFlash.Ops.ActiveArea, gFlash.Ops.SpareArea, nv->Base, nv->Size, Bytes(nv->Base, nv->Base + nv->Size),
            gFlash.Scratch.Base, gFlash.Scratch.TotalSize, w.machine().LiveSmmAllocations(), w.flash().Snapshot()};
  }
  bool operator==(const DriverSnapshot& o) const {
    return active == o.active && spare == o.spare && base == o.base && size == o.size && image == o.image &&
           scratch == o.scratch && scratch_size == o.scratch_size && live == o.live && flash == o.flash;
  }
};

class RelocationTest : public ::testing::Test {
 protected:
  // Six area slots: the store in 0/1, room for new areas in 2..5.
  void SetUp() override {
    ASSERT_TRUE(world_.Boot());
    nvram::SetFlashRegion(CommWorld::kFlashBase, 6 * kArea);
    ASSERT_EQ(CommWorld::Set(u"ConIn", kGlobal, 0x07, {0xC1}), uefi::EFI_SUCCESS);  // preserved
  }
  void TearDown() override { nvram::ResetRelocation(); }

  // A complete store written by "the updater" at area slot `to`: a copy of
  // the current active area, grown to `size` bytes when asked (the file and
  // volume lengths follow), taken before the variables named in later writes.
  void WriteStoreAt(int to, uint64_t size = kArea) {
    Bytes area(world_.flash().at(gFlash.Ops.ActiveArea), world_.flash().at(gFlash.Ops.ActiveArea) + kArea);
    area.resize(size, 0xFF);
    if (size != kArea) {
      std::memcpy(area.data() + nvram::kFvLengthOffset, &size, 8);
      uint32_t d = nvram::AreaDataOffset(area.data(), kArea);
      uint64_t file = size - d;
      area[d + nvram::kFileSizeOffset] = uint8_t(file);
      area[d + nvram::kFileSizeOffset + 1] = uint8_t(file >> 8);
      area[d + nvram::kFileSizeOffset + 2] = uint8_t(file >> 16);
      // The volume header checksum covers FvLength: recompute it.
      uint16_t header_length;
      std::memcpy(&header_length, area.data() + 48, 2);
      uint16_t sum = 0;
      area[50] = area[51] = 0;
      for (uint32_t i = 0; i < header_length; i += 2) sum = uint16_t(sum + (area[i] | (area[i + 1] << 8)));
      uint16_t checksum = uint16_t(0x10000 - sum);
      std::memcpy(area.data() + 50, &checksum, 2);
      // The file header checksum covers its size too.
      uint8_t s = 0;
      area[d + 16] = 0;
      area[d + 17] = 0;
      uint8_t state = area[d + nvram::kFileStateOffset];
      area[d + nvram::kFileStateOffset] = 0;
      for (uint32_t i = 0; i < nvram::kFileHeaderSize; ++i) s = uint8_t(s + area[d + i]);
      area[d + 16] = uint8_t(0x100 - s);
      area[d + nvram::kFileStateOffset] = state;
      area[d + 17] = 0xAA;  // data checksum unused
    }
    world_.flash().Poke(world_.Area(to), area.data(), area.size());
  }

  CommWorld world_{true, kArea, 6, true};
};

TEST_F(RelocationTest, SwitchNvArea_Refusals_LeaveTheDriverAsItWas) {
  WriteStoreAt(2);
  struct Row {
    std::string what;
    std::function<void(CommWorld&)> prepare;
    uint64_t active, spare, size;
    Status expect;
  };
  const uint64_t a2 = world_.Area(2), a3 = world_.Area(3);
  const std::vector<Row> rows = {
      {"size 0", nullptr, a2, a3, 0, uefi::EFI_INVALID_PARAMETER},
      {"no flash region", [](CommWorld&) { nvram::SetFlashRegion(0, 0); }, a2, a3, kArea,
       uefi::EFI_SECURITY_VIOLATION},
      {"spare not erased", [](CommWorld& w) { w.flash().Fill(w.Area(3) + 0x100, 1, 0x7F); }, a2, a3, kArea,
       uefi::EFI_SECURITY_VIOLATION},
      {"active area holds no store", nullptr, world_.Area(4), a3, kArea, uefi::EFI_SECURITY_VIOLATION},
      {"active area wraps", nullptr, ~uint64_t{0} - 0xFFF, a3, kArea, uefi::EFI_SECURITY_VIOLATION},
      {"spare wraps", nullptr, a2, ~uint64_t{0} - 0xFFF, kArea, uefi::EFI_SECURITY_VIOLATION},
      {"active below the region", nullptr, CommWorld::kFlashBase - kArea, a3, kArea, uefi::EFI_SECURITY_VIOLATION},
      {"active past the region's end", nullptr, world_.Area(5) + 1, a3, kArea, uefi::EFI_SECURITY_VIOLATION},
      {"spare outside the region", nullptr, a2, world_.Area(6), kArea, uefi::EFI_SECURITY_VIOLATION},
      // The larger image and scratch are taken before the checks refuse.
      {"growing, spare not erased", [](CommWorld& w) { w.flash().Fill(w.Area(4), 1, 0x00); }, a2, world_.Area(4),
       2 * kArea, uefi::EFI_SECURITY_VIOLATION},
      {"growing, no store at the active area", nullptr, world_.Area(4), 0, 2 * kArea, uefi::EFI_SECURITY_VIOLATION},
      {"growing, no pages for the image",
       [](CommWorld& w) { w.machine().SetSmmAllocationFailure([](uint64_t b) { return b >= 2 * kArea; }); }, a2, 0,
       2 * kArea, uefi::EFI_UNSUPPORTED},
      {"growing, no pages for the scratch",
       [](CommWorld& w) { w.machine().SetSmmAllocationFailure([](uint64_t b) { return b >= 9 * kArea; }); }, a2, 0,
       3 * kArea, uefi::EFI_UNSUPPORTED},
      {"growing with larger scratch, no store at the active area", nullptr, world_.Area(3), 0, 3 * kArea,
       uefi::EFI_SECURITY_VIOLATION},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.prepare) row.prepare(world_);
    DriverSnapshot before = DriverSnapshot::Take(world_);
    EXPECT_EQ(nvram::gNvRelocationProtocol.SwitchNvArea(&nvram::gNvRelocationProtocol, row.active, row.spare,
                                                         row.size),
              row.expect);
    world_.machine().SetSmmAllocationFailure(nullptr);
    EXPECT_TRUE(DriverSnapshot::Take(world_) == before);
    EXPECT_EQ(world_.machine().AllocatorFaults(), 0u);
    nvram::SetFlashRegion(CommWorld::kFlashBase, 6 * kArea);
    world_.flash().Fill(world_.Area(3), kArea, 0xFF);
    world_.flash().Fill(world_.Area(4), kArea, 0xFF);
  }
}

TEST_F(RelocationTest, SwitchNvArea_SameSize_AdoptsNewStoreAndCarriesPreserved) {
  WriteStoreAt(2);  // holds ConIn 0xC1, not what follows
  ASSERT_EQ(CommWorld::Set(u"ConIn", kGlobal, 0x07, {0xC2}), uefi::EFI_SUCCESS);
  ASSERT_EQ(CommWorld::Set(u"Plain", kVendor, 0x07, {1}), uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::SwitchNvArea(nullptr, world_.Area(2), world_.Area(3), kArea), uefi::EFI_SUCCESS);
  EXPECT_EQ(gFlash.Ops.ActiveArea, world_.Area(2));
  EXPECT_EQ(gFlash.Ops.SpareArea, world_.Area(3));
  Bytes value;
  // The preserved variable is carried only when the new store lacks it; it
  // has ConIn, so its own value stays. The unpreserved one is gone.
  ASSERT_EQ(CommWorld::Get(u"ConIn", kGlobal, &value), uefi::EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{0xC1});
  EXPECT_EQ(CommWorld::Get(u"Plain", kVendor, nullptr), uefi::EFI_NOT_FOUND);
  // Writes go to the new areas.
  ASSERT_EQ(CommWorld::Set(u"After", kVendor, 0x07, {2}), uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::VerifyAndRecoverStore(gStore.Table.NvStore), uefi::EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(world_.flash().at(gFlash.Ops.ActiveArea), gStore.Table.NvStore->Base, kArea), 0);
}

TEST_F(RelocationTest, SwitchNvArea_ImageGrows_StoreAndScratchFollow) {
  WriteStoreAt(2, 3 * kArea);
  ASSERT_EQ(CommWorld::Set(u"ConOut", kGlobal, 0x07, {0xD1}), uefi::EFI_SUCCESS);  // preserved, not in the new store
  size_t live = world_.machine().LiveSmmAllocations();
  EXPECT_EQ(nvram::SwitchNvArea(nullptr, world_.Area(2), 0, 3 * kArea), uefi::EFI_SUCCESS);
  EXPECT_EQ(gStore.Table.NvStore->Size, 3 * kArea);
  EXPECT_EQ(gFlash.Scratch.TotalSize, 9 * kArea);
  EXPECT_EQ(world_.machine().LiveSmmAllocations(), live);  // old image and scratch freed, new ones kept
  EXPECT_EQ(world_.machine().AllocatorFaults(), 0u);
  Bytes value;
  ASSERT_EQ(CommWorld::Get(u"ConOut", kGlobal, &value), uefi::EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{0xD1});
  ASSERT_EQ(CommWorld::Get(u"ConIn", kGlobal, &value), uefi::EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{0xC1});
  ASSERT_EQ(CommWorld::Set(u"Big", kVendor, 0x07, Bytes(0x6000, 3)), uefi::EFI_SUCCESS);  // needs the larger store
}

TEST_F(RelocationTest, SwitchNvArea_LoadFailsAfterSwitch_OldVariablesStayAndNextWriteRecovers) {
  WriteStoreAt(2);
  ASSERT_EQ(CommWorld::Set(u"Kept", kVendor, 0x07, {7}), uefi::EFI_SUCCESS);
  // The two checks read; the load's reads fail.
  world_.flash().FailNth(platform::FlashOp::Read, 3, true);
  EXPECT_TRUE(uefi::IsError(nvram::SwitchNvArea(nullptr, world_.Area(2), world_.Area(3), kArea)));
  world_.flash().ClearFailures();
  EXPECT_EQ(gFlash.Ops.ActiveArea, world_.Area(2));  // the areas stay switched
  Bytes value;
  ASSERT_EQ(CommWorld::Get(u"Kept", kVendor, &value), uefi::EFI_SUCCESS);  // old variables in memory
  EXPECT_EQ(value, Bytes{7});
  // The next write finds the image out of step with the new areas, reloads
  // from them and writes there.
  EXPECT_EQ(CommWorld::Set(u"Next", kVendor, 0x07, {8}), uefi::EFI_SUCCESS);
  EXPECT_EQ(nvram::VerifyAndRecoverStore(gStore.Table.NvStore), uefi::EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(world_.flash().at(gFlash.Ops.ActiveArea), gStore.Table.NvStore->Base, kArea), 0);
  ASSERT_EQ(CommWorld::Get(u"Next", kVendor, &value), uefi::EFI_SUCCESS);
  ASSERT_EQ(CommWorld::Get(u"ConIn", kGlobal, &value), uefi::EFI_SUCCESS);
}

TEST_F(RelocationTest, MergePreservedVariables_IntoCallerImage) {
  ASSERT_EQ(CommWorld::Set(u"BootOrder", kGlobal, 0x07, {0x01, 0x00}), uefi::EFI_SUCCESS);
  nvram::VarStore* nv = gStore.Table.NvStore;
  Bytes image(nv->Base, nv->Base + nv->Size);  // holds ConIn and BootOrder 0001
  ASSERT_EQ(CommWorld::Set(u"BootOrder", kGlobal, 0x07, {0x02, 0x00}), uefi::EFI_SUCCESS);
  ASSERT_EQ(CommWorld::Set(u"Boot0002", kGlobal, 0x07, Bytes(8, 2)), uefi::EFI_SUCCESS);
  ASSERT_EQ(CommWorld::Set(u"ConOut", kGlobal, 0x07, {0xD1}), uefi::EFI_SUCCESS);
  ASSERT_EQ(CommWorld::Set(u"Plain", kVendor, 0x07, {1}), uefi::EFI_SUCCESS);

  EXPECT_EQ(nvram::MergePreservedVariables(nullptr, nullptr, kArea, 0), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(nvram::MergePreservedVariables(nullptr, image.data(), 0, 0), uefi::EFI_INVALID_PARAMETER);
  Bytes larger(kArea + 0x1000, 0xFF);
  EXPECT_EQ(nvram::MergePreservedVariables(nullptr, larger.data(), larger.size(), 1), uefi::EFI_BAD_BUFFER_SIZE);
  Bytes blank(kArea, 0xFF);
  EXPECT_EQ(nvram::MergePreservedVariables(nullptr, blank.data(), blank.size(), 0), uefi::EFI_VOLUME_CORRUPTED);
  Bytes short_fv = image;
  uint64_t wrong = kArea - 0x1000;
  std::memcpy(short_fv.data() + nvram::kFvLengthOffset, &wrong, 8);
  EXPECT_EQ(nvram::MergePreservedVariables(nullptr, short_fv.data(), short_fv.size(), 0),
            uefi::EFI_VOLUME_CORRUPTED);

  // With commit the merged image becomes the store: BootOrder keeps the
  // image's own value (and the boot option it names is not carried), the
  // missing protected ConOut is added, the unprotected Plain is gone.
  EXPECT_FALSE(uefi::IsError(nvram::MergePreservedVariables(nullptr, image.data(), image.size(), 1)));
  Bytes value;
  ASSERT_EQ(CommWorld::Get(u"BootOrder", kGlobal, &value), uefi::EFI_SUCCESS);
  EXPECT_EQ(value, (Bytes{0x01, 0x00}));
  ASSERT_EQ(CommWorld::Get(u"ConOut", kGlobal, &value), uefi::EFI_SUCCESS);
  EXPECT_EQ(value, Bytes{0xD1});
  EXPECT_EQ(CommWorld::Get(u"Plain", kVendor, nullptr), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(nvram::VerifyAndRecoverStore(gStore.Table.NvStore), uefi::EFI_SUCCESS);
}

}  // namespace
}  // namespace comm_test
