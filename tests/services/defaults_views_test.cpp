// The defaults views in the chain as SetVariable meets them: a StdDefaults
// store ahead of NvStore keeps supplying the value, and with both
// containers the views keep their order across a rewrite of NvStore.
#include "tests/support/booted_stores.h"
#include "tests/support/store_builder.h"

namespace {

using booted::B;
using booted::Bytes;
using uefi::EFI_SUCCESS;
using uefi::Guid;

constexpr Guid kVendor = {0x11112222, 0x3333, 0x4444, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};
constexpr Guid kDefaults = store_builder::kDefaultsGuid;

Bytes Container(const std::u16string& name, const Bytes& value) {
  store_builder::StoreImage nested(0x100);
  nested.AddVariable(name, kVendor, value, {.attributes = 0x07});
  return nested.bytes();
}

class DefaultsViewsTest : public booted::BootedStoresTest {
 protected:
  // The value one store of the table holds for (name, kVendor).
  static std::optional<Bytes> InStore(uint32_t index, const std::u16string& name) {
    Bytes buffer(0x100);
    uint64_t size = buffer.size();
    if (nvram::GetVariableInStore(name.c_str(), &kVendor, nullptr, &size, buffer.data(),
                                  &nvram::gStore.Table.Stores[index], nullptr) != EFI_SUCCESS) {
      return std::nullopt;
    }
    buffer.resize(size);
    return buffer;
  }
};

TEST_F(DefaultsViewsTest, StdDefaultsFirstKeepsTheDefaultVisible) {
  ASSERT_EQ(Set(u"StdDefaults", kDefaults, 0x03, Container(u"Lang", B("std"))), EFI_SUCCESS);
  Boot(nvram::STORE_TABLE_STD_DEFAULTS_FIRST);
  EXPECT_EQ(Set(u"Lang", kVendor, 0x07, B("mine")), EFI_SUCCESS);
  EXPECT_EQ(Get(u"Lang", kVendor), B("std"));
  EXPECT_EQ(InStore(1, u"Lang"), B("mine"));  // written to NvStore all the same
  Boot(nvram::STORE_TABLE_STD_DEFAULTS_FIRST);
  EXPECT_EQ(Get(u"Lang", kVendor), B("std"));
}

TEST_F(DefaultsViewsTest, BothContainersKeepTheirOrderAcrossARewrite) {
  ASSERT_EQ(Set(u"StdDefaults", kDefaults, 0x03, Container(u"Lang", B("std"))), EFI_SUCCESS);
  ASSERT_EQ(Set(u"MfgDefaults", kDefaults, 0x03, Container(u"Lang", B("mfg"))), EFI_SUCCESS);
  Boot(nvram::STORE_TABLE_MFG_DEFAULTS);
  ASSERT_EQ(nvram::gStore.Table.StoreCount, 4u);  // Mfg view, NvStore, Std view, volatile
  // Updates of one large value until the store is rewritten.
  const uint64_t erasesBefore = flash_->counters().erases;
  Bytes big(0x1800, 'a');
  for (int i = 0; i < 40 && flash_->counters().erases == erasesBefore; ++i) {
    big[0] = static_cast<uint8_t>('a' + i % 26);
    ASSERT_EQ(Set(u"Big", kVendor, 0x07, big), EFI_SUCCESS);
  }
  ASSERT_GT(flash_->counters().erases, erasesBefore) << "no rewrite happened";
  EXPECT_EQ(InStore(0, u"Lang"), B("mfg"));
  EXPECT_EQ(InStore(2, u"Lang"), B("std"));
  EXPECT_EQ(Get(u"Lang", kVendor), B("mfg"));
}

}  // namespace
