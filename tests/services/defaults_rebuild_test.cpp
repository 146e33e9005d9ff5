// Rebuilding the non-volatile store against its defaults, from its own
// containers or from the built-in defaults of the firmware volume, as the
// start-up runs it: on a loaded flash descriptor before the stores are
// registered.
#include <memory>

#include "nvram/services/defaults.h"
#include "platform/core/machine.h"
#include "platform/fv/firmware_volume.h"
#include "tests/flash/flash_fixture.h"
#include "tests/support/store_builder.h"

namespace flashtest {
namespace {

using platform::FirmwareVolume;
using uefi::EFI_SUCCESS;

constexpr Guid kDefaults = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
constexpr uint32_t kRebuildProgress = 0x03108002;

struct Var {
  std::u16string name;
  Guid guid;
  std::string value;
};

// A header-less store image holding the variables.
std::vector<uint8_t> Nested(const std::vector<Var>& vars, size_t size = 0x400) {
  store_builder::StoreImage nested(size);
  for (const Var& v : vars) nested.AddVariable(v.name, v.guid, Bytes(v.value), {.attributes = 0x07});
  return nested.bytes();
}

// Built-in defaults: a header-less image holding the containers.
std::vector<uint8_t> Builtin(const std::vector<Var>& stdVars, const std::vector<Var>& mfgVars = {}) {
  store_builder::StoreImage image(0x1000);
  auto container = [](const std::vector<Var>& vars) {
    store_builder::StoreImage nested(0x400);
    for (const Var& v : vars) nested.AddVariable(v.name, v.guid, Bytes(v.value), {.attributes = 0x07});
    return nested;
  };
  if (!stdVars.empty()) image.AddDefaults(u"StdDefaults", container(stdVars));
  if (!mfgVars.empty()) image.AddDefaults(u"MfgDefaults", container(mfgVars));
  return image.bytes();
}

std::vector<uint8_t> BootOrder(std::initializer_list<uint16_t> entries) {
  std::vector<uint8_t> v;
  for (uint16_t e : entries) {
    v.push_back(static_cast<uint8_t>(e));
    v.push_back(static_cast<uint8_t>(e >> 8));
  }
  return v;
}

class DefaultsRebuildTest : public FlashStoreTest {
 protected:
  void SetUp() override {
    FlashStoreTest::SetUp();
    machine_ = std::make_unique<platform::Machine>();
    nvram::frame::gFrame.BootServices = machine_->boot_services();
    MakeDevice();
  }
  void TearDown() override {
    nvram::frame::ResetFrame();
    machine_.reset();
  }

  // The start-up's view of the store at the rebuild: loaded from flash,
  // reset but not yet scanned or registered.
  VarStore Loaded() {
    flash_->Reboot();
    ResetStoreLayer();
    gFlash.Scratch.BusyMask = 0;
    InitFlashStoreOps(&gFlash.Ops, flash_->Bind(), Area(0), Area(1));
    VarStore d{};
    d.Base = image_.data();
    d.Size = area_size_;
    d.Flags = VAR_STORE_NON_VOLATILE;
    d.Ops = &gFlash.Ops;
    EXPECT_EQ(gFlash.Ops.Load(&gFlash.Ops, image_.data(), area_size_, false, &d.HeaderLength), EFI_SUCCESS);
    ResetStore(&d);
    return d;
  }

  // Runs the rebuild, then checks that nothing stays allocated or taken.
  Status Rebuild(bool useBuiltin, uint32_t mode = 3) {
    VarStore d = Loaded();
    size_t bootLive = machine_->LiveBootAllocations();
    StatusCodeSink::Codes().clear();
    Status s = RebuildDefaults(&d, useBuiltin, mode);
    EXPECT_EQ(machine_->LiveBootAllocations(), bootLive);  // the image and the handle buffer are freed
    EXPECT_EQ(machine_->AllocatorFaults(), 0u);
    EXPECT_EQ(gFlash.Scratch.BusyMask, 0);
    EXPECT_EQ(StatusCodeSink::Count(uefi::EFI_PROGRESS_CODE, kRebuildProgress), 1u);
    return s;
  }

  // After a reboot: the value as the chain shows it (defaults views in).
  // A boot may adopt the rebuilt area a cut left unconfirmed (STORE_ADOPTED);
  // the values read afterwards say whether anything was lost.
  std::optional<std::vector<uint8_t>> Visible(const std::u16string& name, const Guid& guid = kVendor) {
    const Status booted = Boot();
    EXPECT_TRUE(booted == EFI_SUCCESS || booted == nvram::STORE_ADOPTED) << booted;
    std::vector<uint8_t> buf(0x1000);
    uint64_t size = buf.size();
    uint8_t* head = nullptr;
    VarStore* store = nullptr;
    if (!FindVariable(name.c_str(), &guid, nullptr, &head, nullptr, &store, nullptr, nullptr, nullptr)) {
      return std::nullopt;
    }
    if (GetVariableInStore(name.c_str(), &guid, nullptr, &size, buf.data(), store, nullptr) != EFI_SUCCESS) {
      return std::nullopt;
    }
    buf.resize(size);
    return buf;
  }

  // A volume serving the built-in defaults, installed into the machine.
  FirmwareVolume& Volume(const std::vector<uint8_t>& section) {
    volumes_.push_back(std::make_unique<FirmwareVolume>());
    FirmwareVolume& fv = *volumes_.back();
    fv.SetRawSection(platform::kBuiltinDefaultsFileGuid, section);
    EXPECT_EQ(fv.Install(*machine_), EFI_SUCCESS);
    return fv;
  }

  std::unique_ptr<platform::Machine> machine_;
  std::vector<std::unique_ptr<FirmwareVolume>> volumes_;
};

// Mode 3 from the store's own containers: the containers, every variable
// without a StdDefaults value, the protected ones, and the boot order with
// the options it lists stay; every other variable returns to its default.
TEST_F(DefaultsRebuildTest, Mode3KeepsOwnValuesProtectedAndBootOptionsDropsTheRest) {
  std::vector<Var> defaults = {{u"Lang", kVendor, "std-lang"},
                               {u"KEK", kGlobal, "std-kek"},
                               {u"BootOrder", kGlobal, "\x01"},
                               {u"Boot0001", kGlobal, "std-b1"},
                               {u"Boot0002", kGlobal, "std-b2"}};
  PutArea(0, AreaBuilder(kAreaSize)
                 .Set(u"StdDefaults", Nested(defaults), 0x03, kDefaults)
                 .Set(u"MfgDefaults", Nested({{u"Lang", kVendor, "mfg"}}), 0x03, kDefaults)
                 .Set(u"Lang", Bytes("mine"))
                 .Set(u"Own", Bytes("own"))
                 .Set(u"KEK", Bytes("my-kek"), 0x27, kGlobal)
                 .Set(u"BootOrder", BootOrder({1}), 0x07, kGlobal)
                 .Set(u"Boot0001", Bytes("my-b1"), 0x07, kGlobal)
                 .Set(u"Boot0002", Bytes("my-b2"), 0x07, kGlobal)
                 .image());
  ASSERT_EQ(Rebuild(false), EFI_SUCCESS);

  EXPECT_EQ(Visible(u"Lang"), Bytes("std-lang"));           // back to its default
  EXPECT_EQ(Visible(u"Own"), Bytes("own"));                  // no default: kept
  EXPECT_EQ(Visible(u"KEK", kGlobal), Bytes("my-kek"));      // protected: kept
  EXPECT_EQ(Visible(u"BootOrder", kGlobal), BootOrder({1}));  // carried with its option
  EXPECT_EQ(Visible(u"Boot0001", kGlobal), Bytes("my-b1"));
  EXPECT_EQ(Visible(u"Boot0002", kGlobal), Bytes("std-b2"));  // not listed: default
  EXPECT_TRUE(Get(u"MfgDefaults", kDefaults).has_value());
  EXPECT_TRUE(Get(u"StdDefaults", kDefaults).has_value());
  EXPECT_EQ(Get(u"Lang"), std::nullopt);  // NvStore itself holds no value any more
  EXPECT_TRUE(ImageMatchesActiveArea());
}

// From the store itself with nothing to drop, nothing is programmed; one
// superseded record is enough to make the rebuild compact the store.
TEST_F(DefaultsRebuildTest, NothingDroppedCommitsNothing) {
  for (bool superseded : {false, true}) {
    SCOPED_TRACE(superseded ? "superseded record" : "clean store");
    Reset();
    MakeDevice();
    AreaBuilder area(kAreaSize);
    area.Set(u"StdDefaults", Nested({{u"Lang", kVendor, "std"}}), 0x03, kDefaults).Set(u"A", Bytes("a1"));
    if (superseded) area.Set(u"A", Bytes("a2"));
    area.Set(u"B", Bytes("b"), 0x07, kGlobal);
    PutArea(0, area.image());
    uint64_t before = flash_->mutations();
    ASSERT_EQ(Rebuild(false), EFI_SUCCESS);
    EXPECT_EQ(flash_->mutations() == before, !superseded);
    EXPECT_EQ(Visible(u"A"), Bytes(superseded ? "a2" : "a1"));
    EXPECT_EQ(Visible(u"B", kGlobal), Bytes("b"));
    EXPECT_EQ(Visible(u"Lang"), Bytes("std"));
  }
}

// A store without containers is rebuilt from the built-in defaults: the
// volume's containers come in, values that now have a default go.
TEST_F(DefaultsRebuildTest, BuiltinDefaultsReplaceValuesThatHaveOne) {
  PutArea(0, AreaBuilder(kAreaSize).Set(u"Lang", Bytes("mine")).Set(u"Own", Bytes("own")).image());
  // The first volume lacks the file: the next one is asked.
  FirmwareVolume& empty = Volume({});
  empty.RemoveFile(platform::kBuiltinDefaultsFileGuid);
  FirmwareVolume& fv = Volume(Builtin({{u"Lang", kVendor, "builtin"}}, {{u"Mfg", kVendor, "m"}}));
  ASSERT_EQ(Rebuild(true), EFI_SUCCESS);
  EXPECT_EQ(empty.read_section_calls(), 1u);
  EXPECT_EQ(fv.read_section_calls(), 1u);
  EXPECT_EQ(Visible(u"Lang"), Bytes("builtin"));
  EXPECT_EQ(Visible(u"Own"), Bytes("own"));
  EXPECT_TRUE(Get(u"MfgDefaults", kDefaults).has_value());
}

// The rebuild is one rewrite through the spare area: a power cut at any
// program or erase leaves either the old store or the rebuilt one.
TEST_F(DefaultsRebuildTest, PowerCutAnywhereLeavesTheOldOrTheRebuiltStore) {
  PutArea(0, AreaBuilder(kAreaSize)
                 .Set(u"StdDefaults", Nested({{u"Lang", kVendor, "std"}}), 0x03, kDefaults)
                 .Set(u"Lang", Bytes("mine"))
                 .Set(u"Own", Bytes("o1"))
                 .Set(u"Own", Bytes("own"))
                 .image());
  const std::vector<uint8_t> cells = flash_->Snapshot();
  VarStore d = Loaded();
  const uint64_t start = flash_->mutations();
  ASSERT_EQ(RebuildDefaults(&d, false, 3), EFI_SUCCESS);
  const uint64_t operations = flash_->mutations() - start;
  ASSERT_GT(operations, 0u);
  ASSERT_EQ(Visible(u"Lang"), Bytes("std"));  // the whole run rebuilds
  using platform::TornErase;
  using platform::TornProgram;
  const std::pair<TornProgram, TornErase> modes[] = {{TornProgram::kNone, TornErase::kUntouched},
                                                     {TornProgram::kHalf, TornErase::kPrefixErased},
                                                     {TornProgram::kRandomBits, TornErase::kRandomBytes}};
  for (uint64_t n = 1; n <= operations; ++n) {
    for (auto [program, erase] : modes) {
      SCOPED_TRACE(testing::Message() << "cut at " << n << " " << platform::TornProgramName(program) << "/"
                                      << platform::TornEraseName(erase));
      flash_->Restore(cells);
      d = Loaded();
      flash_->CutPowerAt(n, program, erase, n);
      (void)RebuildDefaults(&d, false, 3);
      gFlash.Scratch.BusyMask = 0;
      std::optional<std::vector<uint8_t>> lang = Visible(u"Lang");
      EXPECT_TRUE(lang == Bytes("mine") || lang == Bytes("std"));
      EXPECT_EQ(Visible(u"Own"), Bytes("own"));
      EXPECT_TRUE(Get(u"StdDefaults", kDefaults).has_value());
    }
  }
}

// Without a hand-over the non-volatile store starts erased in memory and
// receives the built-in defaults through the rebuild.
TEST_F(DefaultsRebuildTest, ErasedMemoryStoreReceivesTheBuiltinDefaults) {
  std::vector<uint8_t> memory(kAreaSize, 0xFF);
  VarStore d{};
  d.Base = memory.data();
  d.Size = memory.size();
  d.Flags = VAR_STORE_NON_VOLATILE;
  d.Ops = &gMemoryStoreOps;
  ResetStore(&d);
  Volume(Builtin({{u"Lang", kVendor, "builtin"}}, {{u"Mfg", kVendor, "m"}}));
  ASSERT_EQ(RebuildDefaults(&d, true, 3), EFI_SUCCESS);
  LoadStore(&d);
  EXPECT_TRUE(Get(u"StdDefaults", kDefaults, &d).has_value());
  EXPECT_TRUE(Get(u"MfgDefaults", kDefaults, &d).has_value());
  VarStore view{};
  ASSERT_NE(OpenDefaultsStore(kStdDefaultsName, &d, &view), nullptr);
  EXPECT_EQ(Get(u"Lang", kVendor, &view), Bytes("builtin"));
  EXPECT_EQ(gFlash.Scratch.BusyMask, 0);
}

// Without usable built-in defaults the rebuild changes nothing and
// succeeds; a section served at the wrong length is read safely.
TEST_F(DefaultsRebuildTest, VolumeFaults_WithoutUsableBuiltinDefaultsChangeNothingAndSucceed) {
  const std::vector<uint8_t> builtin = Builtin({{u"Lang", kVendor, "builtin"}});
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool changesNothing;
  } cases[] = {
      {"no volume", [] {}, true},
      {"volume without the file",
       [&] { Volume({}).RemoveFile(platform::kBuiltinDefaultsFileGuid); }, true},
      {"ReadSection fails",
       [&] { Volume(builtin).FailReadSection(uefi::EFI_DEVICE_ERROR); }, true},
      {"empty section", [&] { Volume({}); }, true},
      // Cut short (the GUID table is lost) or padded (an erased table): no
      // container is found, the store keeps its own variables.
      {"section cut short", [&] { Volume(builtin).ServeSize(0x80); }, false},
      {"section padded", [&] { Volume(builtin).ServeSize(0x2000); }, false},
      {"section of 5 bytes", [&] { Volume(builtin).ServeSize(5); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    volumes_.clear();
    machine_.reset();
    machine_ = std::make_unique<platform::Machine>();
    nvram::frame::gFrame.BootServices = machine_->boot_services();
    MakeDevice();
    PutArea(0, AreaBuilder(kAreaSize).Set(u"Lang", Bytes("x")).Set(u"Lang", Bytes("mine")).image());
    c.arrange();
    std::vector<uint8_t> before = flash_->Snapshot();
    ASSERT_EQ(Rebuild(true), EFI_SUCCESS);
    if (c.changesNothing) {
      EXPECT_EQ(flash_->Snapshot(), before);
    }
    EXPECT_EQ(Visible(u"Lang"), Bytes("mine"));
  }
}

// Built-in defaults larger than a scratch slot cannot be copied: the error
// is returned and the store is untouched.
TEST_F(DefaultsRebuildTest, BuiltinLargerThanASlotIsAnErrorAndChangesNothing) {
  PutArea(0, AreaBuilder(kAreaSize).Set(u"Lang", Bytes("mine")).image());
  std::vector<uint8_t> huge(slot_size_ + 0x1000, 0xFF);
  std::vector<uint8_t> small = Builtin({{u"Lang", kVendor, "builtin"}});
  std::copy(small.begin(), small.end() - 0x10, huge.begin());
  std::copy(small.end() - 0x10, small.end(), huge.end() - 0x10);
  Volume(huge);
  std::vector<uint8_t> before = flash_->Snapshot();
  EXPECT_EQ(Rebuild(true), uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(flash_->Snapshot(), before);
}

TEST_F(DefaultsRebuildTest, NoScratchSlotIsAnError) {
  PutArea(0, AreaBuilder(kAreaSize).Set(u"Lang", Bytes("mine")).image());
  VarStore d = Loaded();
  uint8_t* slots[3] = {AcquireScratch(1), AcquireScratch(1), AcquireScratch(1)};
  EXPECT_EQ(RebuildDefaults(&d, false, 3), uefi::EFI_OUT_OF_RESOURCES);
  for (uint8_t* s : slots) ReleaseScratch(s);
  EXPECT_EQ(RebuildDefaults(nullptr, false, 3), uefi::EFI_INVALID_PARAMETER);
}

// The filter decides per mode; the containers are never copied by it.
TEST_F(DefaultsRebuildTest, DefaultsRebuildFilter_EachModeAnswersPerVariableAndNeverKeepsTheContainers) {
  VarStore stdView{};
  std::vector<uint8_t> stdImage = Nested({{u"Lang", kVendor, "d"}, {u"KEK", kGlobal, "d"}});
  OpenImageView(&stdView, stdImage.data(), stdImage.size());
  struct Case {
    const char16_t* name;
    Guid guid;
    bool mode[4];  // answer for modes 0..3
  } cases[] = {
      {u"Own", kVendor, {false, true, false, true}},   // no default
      {u"Lang", kVendor, {false, false, false, false}},  // default, unprotected
      {u"KEK", kGlobal, {false, false, true, true}},   // default, protected
      {u"PK", kGlobal, {false, true, true, true}},     // protected, no default
      {u"StdDefaults", kDefaults, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    for (uint32_t mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name))
                                      << " mode " << mode);
      DefaultsRebuildContext context = {&stdView, mode};
      EXPECT_EQ(DefaultsRebuildFilter(&context, c.name, &c.guid), c.mode[mode]);
    }
    // Without a context everything but the containers is kept; without a
    // StdDefaults view nothing counts as defaulted.
    DefaultsRebuildContext noView = {nullptr, 1};
    EXPECT_EQ(DefaultsRebuildFilter(nullptr, c.name, &c.guid), !IsDefaultsVariable(c.name, &c.guid));
    EXPECT_EQ(DefaultsRebuildFilter(&noView, c.name, &c.guid), !IsDefaultsVariable(c.name, &c.guid));
  }
}

// LoadBuiltinDefaults hands out the first section a volume serves, in a
// boot-services pool buffer, and frees the handle buffer.
TEST_F(DefaultsRebuildTest, LoadBuiltinDefaultsFindsTheSectionThroughTheBootServices) {
  void* image = nullptr;
  uint64_t size = 0;
  EXPECT_EQ(LoadBuiltinDefaults(&image, &size), uefi::EFI_NOT_FOUND);  // no volume at all
  FirmwareVolume& failing = Volume({1, 2, 3});
  failing.FailReadSection(uefi::EFI_ACCESS_DENIED);
  Volume({4, 5, 6, 7});
  size_t live = machine_->LiveBootAllocations();
  ASSERT_EQ(LoadBuiltinDefaults(&image, &size), EFI_SUCCESS);
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(image), static_cast<uint8_t*>(image) + 4),
            (std::vector<uint8_t>{4, 5, 6, 7}));
  EXPECT_EQ(machine_->LiveBootAllocations(), live + 1);  // only the image
  EXPECT_EQ(machine_->boot_services()->FreePool(image), EFI_SUCCESS);
  EXPECT_EQ(machine_->CallCount("LocateHandleBuffer"), 2u);
  nvram::frame::gFrame.BootServices = nullptr;  // after boot services are gone
  EXPECT_EQ(LoadBuiltinDefaults(&image, &size), uefi::EFI_NOT_FOUND);
}

}  // namespace
}  // namespace flashtest
