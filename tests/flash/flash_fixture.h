// A flash-backed non-volatile store on the NOR model, for the flash layer's
// tests: two areas (or one), scratch slots, the store table, a status-code
// sink, and small helpers to write and read variables through the real
// record writers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "nvram/flash/reclaim.h"
#include "nvram/services/store_setup.h"
#include "platform/flash/nor_flash.h"
#include "smm_frame/frame.h"

namespace flashtest {

using namespace nvram;
using platform::NorFlash;

constexpr uint64_t kFlashBase = 0xFF000000;
constexpr Guid kVendor = {0x11112222, 0x3333, 0x4444, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};
constexpr Guid kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

struct StatusCodeSink {
  static std::vector<std::pair<uint32_t, uint32_t>>& Codes() {
    static std::vector<std::pair<uint32_t, uint32_t>> codes;
    return codes;
  }
  static uefi::Status EFIAPI Report(const uefi::SmmStatusCodeProtocol*, uint32_t type, uint32_t value,
                                    uint32_t, const uefi::Guid*, const void*) {
    Codes().push_back({type, value});
    return uefi::EFI_SUCCESS;
  }
  static const uefi::SmmStatusCodeProtocol* Protocol() {
    static const uefi::SmmStatusCodeProtocol p = {Report};
    return &p;
  }
  static size_t Count(uint32_t type, uint32_t value) {
    size_t n = 0;
    for (auto& c : Codes()) n += c.first == type && c.second == value;
    return n;
  }
};

inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
// A BootOrder value: the option numbers as little-endian 16-bit entries.
inline std::vector<uint8_t> BootOrder(std::initializer_list<uint16_t> entries) {
  std::vector<uint8_t> v;
  for (uint16_t e : entries) {
    v.push_back(static_cast<uint8_t>(e));
    v.push_back(static_cast<uint8_t>(e >> 8));
  }
  return v;
}

// Builds a complete area image (header in the given state, then records)
// in memory with the real record writer over the memory ops.
class AreaBuilder {
 public:
  explicit AreaBuilder(uint64_t size, uint8_t state = kAreaStateActive) : image_(size, 0xFF) {
    EnsureAreaHeader(image_.data(), size, true);
    image_[kFvHeaderLength + kFileStateOffset] = static_cast<uint8_t>(~state);
    store_.Base = image_.data();
    store_.Size = size;
    store_.Flags = VAR_STORE_NON_VOLATILE;
    store_.Ops = &gMemoryStoreOps;
    store_.HeaderLength = kFvHeaderLength + kFileHeaderSize;
    ResetStore(&store_);
  }
  AreaBuilder& Set(const std::u16string& name, const std::vector<uint8_t>& data,
                   uint32_t attributes = 0x07, const Guid& guid = kVendor) {
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &guid, &nameSize, &store_);
    Status s;
    if (head != nullptr) {
      s = AppendUpdateRecord(head, nameSize, attributes, data.size(), data.data(),
                             LatestInstance(head, &store_), nullptr, &store_, store_.Ops);
    } else {
      s = CreateVariableRecord(name.c_str(), &guid, attributes, data.size(), data.data(), &store_,
                               nullptr, nullptr, nullptr, 0);
    }
    EXPECT_EQ(s, uefi::EFI_SUCCESS);
    return *this;
  }
  AreaBuilder& Delete(const std::u16string& name, const Guid& guid = kVendor) {
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &guid, &nameSize, &store_);
    EXPECT_NE(head, nullptr);
    if (head != nullptr) {
      EXPECT_EQ(DeleteRecord(head, &store_), uefi::EFI_SUCCESS);
    }
    return *this;
  }
  const std::vector<uint8_t>& image() const { return image_; }

 private:
  std::vector<uint8_t> image_;
  VarStore store_{};
};

// The same area with an extended header at extOffset of extSize bytes: the
// file header and the records move up behind it (the first half of the
// area), the GUID table at the top stays where it is. Only the two header
// fields are written, so invalid values can be given too.
inline std::vector<uint8_t> WithExtHeader(const std::vector<uint8_t>& area, uint16_t extOffset,
                                          uint32_t extSize) {
  std::vector<uint8_t> out(area.size(), 0xFF);
  std::copy(area.begin(), area.begin() + kFvHeaderLength, out.begin());
  WriteLe16(out.data() + kFvExtHeaderOffsetOffset, extOffset);
  if (extOffset != 0 && extOffset + kFvExtHeaderSizeField + 4u <= 256u) {
    WriteLe32(out.data() + extOffset + kFvExtHeaderSizeField, extSize);
  }
  uint32_t d = AreaDataOffset(out.data(), out.size());
  if (d == 0) d = kFvHeaderLength;  // an invalid header: keep the rest in place
  size_t half = area.size() / 2;
  std::copy(area.begin() + kFvHeaderLength, area.begin() + half - (d - kFvHeaderLength), out.begin() + d);
  std::copy(area.begin() + half, area.end(), out.begin() + half);
  return out;
}

class FlashStoreTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kAreaSize = 0x8000;

  void SetUp() override { Reset(); }

  void Reset() {
    nv_ = nullptr;
    ResetStoreLayer();
    ResetDriverFlags();
    ResetFlashLayer();
    nvram::frame::ResetFrame();
    nvram::frame::gFrame.InSmm = 1;
    nvram::frame::gFrame.SmmStatusCode = StatusCodeSink::Protocol();
    StatusCodeSink::Codes().clear();
    scratch_.assign(3 * slot_size_, 0xA5);
    SetScratchSlots(scratch_.data(), static_cast<uint32_t>(scratch_.size()));
  }

  // A device with one or two areas; nothing loaded yet.
  void MakeDevice(bool spare = true, uint64_t areaSize = kAreaSize) {
    area_size_ = areaSize;
    spare_ = spare;
    flash_ = std::make_unique<NorFlash>(kFlashBase, (spare ? 2 : 1) * areaSize);
    image_.assign(areaSize, 0x5A);
  }
  uint64_t Area(int i) const { return kFlashBase + static_cast<uint64_t>(i) * area_size_; }
  void PutArea(int i, const std::vector<uint8_t>& area) { flash_->Poke(Area(i), area.data(), area.size()); }

  // Powers the device on (an armed cut is dropped; arm cuts after Boot) and
  // starts the stores as the driver does (StartStores: flash ops, Load, the
  // store chain; no volatile store, no name index). keepAsIs starts the
  // store kept in memory (STORE_TABLE_NV_IN_MEMORY): the flash is read and
  // never written, and the memory operations serve the store.
  Status Boot(bool keepAsIs = false, uint32_t tableFlags = 0) {
    flash_->Reboot();
    StoreSetup setup{};
    setup.Flash = flash_->Bind();
    setup.ActiveArea = Area(0);
    setup.SpareArea = spare_ ? Area(1) : 0;
    setup.AreaSize = area_size_;
    setup.NvImage = image_.data();
    setup.StoreTableFlags = tableFlags | (keepAsIs ? STORE_TABLE_NV_IN_MEMORY : 0);
    Status s = StartStores(&setup);
    if (uefi::IsError(s)) return s;
    nv_ = gStore.Table.NvStore;
    return s;
  }

  // Re-reads the store from flash into a fresh image, as after a reboot.
  Status Reboot() { return Boot(); }

  Status Set(const std::u16string& name, const std::vector<uint8_t>& data, uint32_t attributes = 0x07,
             const Guid& guid = kVendor) {
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &guid, &nameSize, nv_);
    if (head != nullptr) {
      return AppendUpdateRecord(head, nameSize, attributes, data.size(), data.data(),
                                LatestInstance(head, nv_), nullptr, nv_, nv_->Ops);
    }
    return CreateVariableRecord(name.c_str(), &guid, attributes, data.size(), data.data(), nv_,
                               nullptr, nullptr, nullptr, 0);
  }
  Status Delete(const std::u16string& name, const Guid& guid = kVendor) {
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &guid, &nameSize, nv_);
    if (head == nullptr) return uefi::EFI_NOT_FOUND;
    return DeleteRecord(head, nv_);
  }
  std::optional<std::vector<uint8_t>> Get(const std::u16string& name, const Guid& guid = kVendor,
                                          const VarStore* store = nullptr) {
    std::vector<uint8_t> buf(0x10000);
    uint64_t size = buf.size();
    uint32_t attributes = 0;
    Status s = GetVariableInStore(name.c_str(), &guid, &attributes, &size, buf.data(),
                                  store ? store : nv_, nullptr);
    if (s != uefi::EFI_SUCCESS) return std::nullopt;
    buf.resize(size);
    return buf;
  }

  // The image must never claim what the active area does not hold.
  ::testing::AssertionResult ImageMatchesActiveArea() {
    const uint8_t* active = flash_->at(gFlash.Ops.ActiveArea);
    for (uint64_t i = 0; i < area_size_; ++i) {
      if (image_[i] != active[i]) {
        return ::testing::AssertionFailure() << "image and active area differ first at offset " << i;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Live variables of the loaded store, walked with a bound so a broken
  // chain shows as a failure rather than a hang; -1 past the bound.
  int CountVariables(int bound = 1000) {
    int n = 0;
    for (uint8_t* h = FirstVariable(nv_); h != nullptr; h = NextVariable(h, nv_)) {
      if (++n > bound) return -1;
    }
    return n;
  }

  uint8_t FlashState(int i) {
    return static_cast<uint8_t>(~flash_->at(Area(i))[kFvHeaderLength + kFileStateOffset]);
  }

  uint64_t slot_size_ = 0x10000;
  std::vector<uint8_t> scratch_;
  std::unique_ptr<NorFlash> flash_;
  std::vector<uint8_t> image_;
  uint64_t area_size_ = kAreaSize;
  bool spare_ = true;
  VarStore* nv_ = nullptr;
};

}  // namespace flashtest
