// Store update and reclaim: copying, compacted copies, write-back through
// the flash ops (both paths), tail checks, recovery and the defaults views.
#include <functional>

#include "tests/flash/flash_fixture.h"
#include "tests/support/store_fixture.h"

namespace flashtest {
namespace {

using platform::FlashOp;
using uefi::EFI_SUCCESS;

constexpr Guid kDefaults = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
constexpr Guid k77FA = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
constexpr Guid kPreMemory = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr Guid kSetupLike = {0x7517573A, 0x796D, 0x4856, {0x9E, 0x1C, 0x86, 0xF0, 0x33, 0xB5, 0x06, 0xFA}};

bool Never(const void*, const Char16*, const Guid*) { return false; }
const VariablePredicate kNothing[] = {Never, nullptr};

// A defaults container's value: a header-less store holding one variable.
std::vector<uint8_t> Container(const std::string& langValue) {
  store_builder::StoreImage nested(0x100);
  nested.AddVariable(u"Lang", kVendor, Bytes(langValue), {.attributes = 0x07});
  return nested.bytes();
}

class ReclaimTest : public FlashStoreTest {
 protected:
  // Live, superseded and deleted records, on a booted two-area store.
  void BootWithHistory(bool spare = true) {
    MakeDevice(spare);
    PutArea(0, AreaBuilder(kAreaSize)
                   .Set(u"A", Bytes("a1"))
                   .Set(u"Gone", Bytes("g"))
                   .Set(u"A", Bytes("a2"))
                   .Set(u"B", Bytes("b1"), 0x27)
                   .Delete(u"Gone")
                   .Set(u"C", Bytes("c1"), 0x07, kGlobal)
                   .image());
    ASSERT_EQ(Boot(), EFI_SUCCESS);
  }
  // Heads (live or not) and update records in a store.
  static int RecordCount(const VarStore* s) {
    int n = 0;
    for (uint8_t* r = IsValidRecord(s->First, s) ? s->First : NextValidRecord(s->First, s); r != nullptr;
         r = NextValidRecord(r, s)) {
      ++n;
    }
    return n;
  }
  uint64_t Mutations() { return flash_->mutations(); }
};

TEST_F(ReclaimTest, CopyVariablesCopiesNewestValuesAndLeavesPresentOnesAlone) {
  BootWithHistory();
  VarStore dest{};
  ASSERT_EQ(NewMemoryStore(&dest, nv_->Size, nv_->HeaderLength, nv_->Flags), EFI_SUCCESS);
  ASSERT_EQ(CreateVariableRecord(u"B", &kVendor, 0x07, 5, "mine!", &dest, nullptr, nullptr, nullptr, 0),
            EFI_SUCCESS);
  EXPECT_EQ(CopyVariables(nv_, &dest, nullptr, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A", kVendor, &dest), Bytes("a2"));
  EXPECT_EQ(Get(u"B", kVendor, &dest), Bytes("mine!"));
  EXPECT_EQ(Get(u"C", kGlobal, &dest), Bytes("c1"));
  EXPECT_EQ(Get(u"Gone", kVendor, &dest), std::nullopt);
  EXPECT_EQ(RecordCount(&dest), 3);  // one head each, no update records
  // A copied record keeps its attributes.
  uint32_t attributes = 0;
  uint64_t size = 0;
  EXPECT_EQ(GetVariableInStore(u"A", &kVendor, &attributes, &size, nullptr, &dest, nullptr),
            uefi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(attributes, 0x07u);
  EXPECT_EQ(CopyVariable(u"A", &kVendor, nv_, &dest), uefi::EFI_ALREADY_STARTED);
  EXPECT_EQ(CopyVariable(u"Gone", &kVendor, nv_, &dest), uefi::EFI_NOT_FOUND);
  EXPECT_EQ(CopyVariable(nullptr, &kVendor, nv_, &dest), uefi::EFI_INVALID_PARAMETER);
  ReleaseScratch(dest.Base);

  // Three slots bound the nesting: with two taken, a copy has no name buffer.
  uint8_t* x = AcquireScratch(1);
  uint8_t* y = AcquireScratch(1);
  VarStore none{};
  EXPECT_EQ(NewMemoryStore(&none, nv_->Size, nv_->HeaderLength, nv_->Flags), EFI_SUCCESS);
  EXPECT_EQ(CopyVariables(nv_, &none, nullptr, nullptr, nullptr), uefi::EFI_OUT_OF_RESOURCES);
  ReleaseScratch(none.Base);
  EXPECT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &none), uefi::EFI_OUT_OF_RESOURCES);
  ReleaseScratch(x);
  ReleaseScratch(y);
  EXPECT_EQ(gFlash.Scratch.BusyMask, 0);  // nothing left taken on the error paths
}

TEST_F(ReclaimTest, PredicateListsDecideWhoSurvives) {
  MakeDevice();
  PutArea(0, AreaBuilder(kAreaSize)
                 .Set(u"Lang", Bytes("nv"))
                 .Set(u"StdDefaults", Container("std"), 0x03, kDefaults)
                 .image());
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(gStore.Table.StoreCount, 2u);
  struct Case {
    const char16_t* name;
    Guid guid;
    bool protectedSet;  // ProtectedVariablePredicates
    bool preserved;     // PreservedVariablePredicates
  } cases[] = {
      {u"KEK", kGlobal, true, true},
      {u"KEKx", kGlobal, false, false},
      {u"Anything", k77FA, false, true},  // "*" under 77FA9ABD: preserved only
      {u"Anything", kPreMemory, true, false},
      {u"SaveKORVELSetup", kSetupLike, true, true},
      {u"savekorvelsetup", kSetupLike, false, false},
      {u"StdDefaults", kDefaults, true, false},
      {u"MfgDefaults", kDefaults, true, false},
      {u"Lang", kVendor, true, false},  // has a default, though NvStore holds a value
      {u"Other", kVendor, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    EXPECT_EQ(PredicateListAccepts(ProtectedVariablePredicates, nullptr, c.name, &c.guid), c.protectedSet);
    EXPECT_EQ(PredicateListAccepts(PreservedVariablePredicates, nullptr, c.name, &c.guid), c.preserved);
  }
  EXPECT_TRUE(IsDefaultsVariable(u"MfgDefaults", &kDefaults));
  EXPECT_FALSE(IsDefaultsVariable(u"MfgDefaults", &kVendor));
}

TEST_F(ReclaimTest, BootOptionCarrierCarriesTheOrderAndTheOptionsThatExist) {
  for (bool longOrder : {false, true}) {
    Reset();
    MakeDevice();
    AreaBuilder area(kAreaSize);
    if (longOrder) {
      std::vector<uint8_t> order(120, 0x01);  // 60 entries: more than the step reads
      area.Set(u"BootOrder", order, 0x07, kGlobal);
    } else {
      area.Set(u"BootOrder", BootOrder({0x0001, 0x0002, 0x000A}), 0x07, kGlobal);
    }
    area.Set(u"Boot0001", Bytes("one"), 0x07, kGlobal)
        .Set(u"Boot000A", Bytes("ten"), 0x07, kGlobal)
        .Set(u"Boot0101", Bytes("unlisted"), 0x07, kGlobal)
        .Set(u"Other", Bytes("o"));
    PutArea(0, area.image());
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    VarStore copy{};
    ASSERT_EQ(BuildCompactedCopy(nv_, kNothing, nullptr, BootOptionCarrierList, &copy), EFI_SUCCESS);
    EXPECT_EQ(Get(u"BootOrder", kGlobal, &copy).has_value(), !longOrder);
    EXPECT_EQ(Get(u"Boot0001", kGlobal, &copy).has_value(), !longOrder);
    EXPECT_EQ(Get(u"Boot000A", kGlobal, &copy).has_value(), !longOrder);
    EXPECT_EQ(Get(u"Boot0101", kGlobal, &copy), std::nullopt);
    EXPECT_EQ(Get(u"Other", kVendor, &copy), std::nullopt);
    EXPECT_EQ(CurrentCopySource(), nullptr);  // the pair exists only during the step
    ReleaseScratch(copy.Base);
  }
}

// The prepared copy may come from the boot-time driver: a descriptor whose
// geometry does not describe records and a GUID table that fit the target
// is refused before anything is erased.
TEST_F(ReclaimTest, CommitStoreImageRefusesACopyThatDoesNotFit) {
  BootWithHistory();
  VarStore good{};
  ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &good), EFI_SUCCESS);
  std::vector<uint8_t> big(2 * kAreaSize, 0xFF);
  std::vector<uint8_t> small(kAreaSize / 2, 0xFF);
  // The good copy's records and GUID table moved into another image.
  auto moveInto = [](std::vector<uint8_t>& image, VarStore& c) {
    uint64_t table = 16 * static_cast<uint64_t>(c.GuidCount);
    uint64_t records = static_cast<uint64_t>(c.Free - c.First);
    std::memcpy(image.data(), c.First, records);
    std::memcpy(image.data() + image.size() - table, c.GuidTop + 16 - table, table);
    c.Base = image.data();
    c.Size = image.size();
    c.First = c.Base;
    c.Free = c.Base + records;
    c.GuidTop = c.Base + c.Size - 16;
  };
  struct Case {
    const char* what;
    std::function<void(VarStore&)> damage;
  } cases[] = {
      {"null base", [](VarStore& c) { c.Base = nullptr; }},
      {"first before base", [](VarStore& c) { c.First = c.Base - 1; }},
      {"free before first", [](VarStore& c) { c.Free = c.First - 1; }},
      {"free past the image", [](VarStore& c) { c.Free = c.Base + c.Size + 1; }},
      {"negative guid count", [](VarStore& c) { c.GuidCount = -1; }},
      {"guid count over 256", [](VarStore& c) { c.GuidCount = 257; }},
      {"records running into the guid table",
       [](VarStore& c) { c.Free = c.GuidTop + 16 - 16 * c.GuidCount + 1; }},
      {"guid top elsewhere", [](VarStore& c) { c.GuidTop -= 16; }},
      // Records and table would fit the larger store, but they overlap in
      // the copy, so its table is not what the records were written with.
      {"records overlapping the guid table of a smaller copy",
       [&](VarStore& c) {
         moveInto(small, c);
         c.Free = c.GuidTop + 16 - 16 * c.GuidCount + 1;
       }},
      {"first is no record", [](VarStore& c) { c.First += 1; }},
      {"records larger than the target",
       [&](VarStore& c) {
         moveInto(big, c);
         c.Free = c.Base + kAreaSize;
       }},
  };
  std::vector<uint8_t> before = image_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VarStore bad = good;
    c.damage(bad);
    uint64_t mutations = Mutations();
    EXPECT_EQ(CommitStoreImage(nv_, &bad), uefi::EFI_INVALID_PARAMETER);
    EXPECT_EQ(Mutations(), mutations);
    EXPECT_EQ(image_, before);
  }
  EXPECT_EQ(CommitStoreImage(nv_, &good), EFI_SUCCESS);
  ReleaseScratch(good.Base);
}

TEST_F(ReclaimTest, CommitWithASpareAreaSwitchesAreasOrKeepsTheOldOne) {
  BootWithHistory();
  uint64_t before = gFlash.Ops.ActiveArea;
  VarStore copy{};
  ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
  uint64_t erased = flash_->counters().erase_bytes;
  EXPECT_EQ(CommitStoreImage(nv_, &copy), EFI_SUCCESS);
  ReleaseScratch(copy.Base);
  EXPECT_NE(gFlash.Ops.ActiveArea, before);
  // Only blocks of the spare that did not read blank, nothing else.
  EXPECT_LE(flash_->counters().erase_bytes - erased, kAreaSize);
  EXPECT_EQ(RecordCount(nv_), 3);
  EXPECT_TRUE(StoreTailIsClean(nv_));
  EXPECT_TRUE(ImageMatchesActiveArea());
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  EXPECT_EQ(gFlash.Ops.ActiveArea, Area(1));
  EXPECT_EQ(Get(u"A"), Bytes("a2"));
  EXPECT_EQ(Get(u"C", kGlobal), Bytes("c1"));
  EXPECT_EQ(RecordCount(nv_), 3);

  // A step of the switch fails: the old area stays the store, image and
  // all. Programs: 1 the new area's header, 2 its records, 3 its GUID
  // table, 4 the old area given up, 5 the new area completed (the last two
  // are FinishRewrite's, undone by a second call).
  for (uint64_t program : {2, 4, 5}) {
    SCOPED_TRACE(testing::Message() << "program #" << program << " fails");
    ASSERT_EQ(BuildCompactedCopy(nv_, kNothing, nullptr, nullptr, &copy), EFI_SUCCESS);
    ASSERT_EQ(CreateVariableRecord(u"Only", &kVendor, 0x07, 1, "o", &copy, nullptr, nullptr, nullptr, 0),
              EFI_SUCCESS);
    uint64_t faults = flash_->counters().injected_faults;
    flash_->FailNth(FlashOp::Program, program);
    EXPECT_EQ(CommitStoreImage(nv_, &copy), uefi::EFI_DEVICE_ERROR);
    ReleaseScratch(copy.Base);
    EXPECT_EQ(flash_->counters().injected_faults, faults + 1);
    flash_->ClearFailures();
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(1));
    EXPECT_TRUE(ImageMatchesActiveArea());
    EXPECT_EQ(Get(u"A"), Bytes("a2"));
    EXPECT_EQ(Get(u"Only"), std::nullopt);
    EXPECT_EQ(VerifyAndRecoverStore(nv_), EFI_SUCCESS);
    ASSERT_EQ(Reboot(), EFI_SUCCESS);
    EXPECT_EQ(gFlash.Ops.ActiveArea, Area(1));
    EXPECT_EQ(Get(u"A"), Bytes("a2"));
    EXPECT_EQ(Get(u"Only"), std::nullopt);
  }
}

// On a single area, one variable that cannot be written back must not take
// the rest with it: every other variable is still copied, and the first
// error is returned.
TEST_F(ReclaimTest, RefillOfASingleAreaGoesOnPastAFailedVariable) {
  int failuresSeen = 0;
  for (uint64_t n = 2; n <= 12; ++n) {
    Reset();
    BootWithHistory(/*spare=*/false);
    VarStore copy{};
    ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
    flash_->FailNth(FlashOp::Program, n);  // program 1 is the header
    Status s = CommitStoreImage(nv_, &copy);
    ReleaseScratch(copy.Base);
    if (flash_->counters().injected_faults == 0) break;
    ++failuresSeen;
    SCOPED_TRACE(testing::Message() << "program #" << n);
    EXPECT_EQ(s, uefi::EFI_DEVICE_ERROR);
    EXPECT_TRUE(ImageMatchesActiveArea());
    for (int pass = 0; pass < 2; ++pass) {
      int present = Get(u"A").has_value() + Get(u"B").has_value() + Get(u"C", kGlobal).has_value();
      EXPECT_GE(present, 2) << "pass " << pass;
      auto a = Get(u"A");
      auto c = Get(u"C", kGlobal);
      EXPECT_TRUE(!a || *a == Bytes("a2"));
      EXPECT_TRUE(!c || *c == Bytes("c1"));
      ASSERT_FALSE(uefi::IsError(Reboot()));
    }
  }
  EXPECT_GE(failuresSeen, 6);
}

TEST_F(ReclaimTest, StoreTailIsCleanSeesUncountedBytes) {
  BootWithHistory();
  EXPECT_TRUE(StoreTailIsClean(nv_));
  struct Case {
    const char* what;
    std::function<void()> damage;
  } cases[] = {
      {"header at Free not counted", [&] { std::memset(nv_->Free + offsetof(NvarHeader, Size), 0x20, 2); }},
      {"signature at Free", [&] { std::memcpy(nv_->Free, "NVAR", 4); }},
      {"guid entry beyond the count", [&] { nv_->GuidTop[-16 * nv_->GuidCount] = 0x00; }},
      {"last record size wrong", [&] { nv_->LastRecordSize = static_cast<uint16_t>(nv_->LastRecordSize + 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> saved = image_;
    VarStore d = *nv_;
    c.damage();
    EXPECT_FALSE(StoreTailIsClean(nv_));
    image_ = saved;
    *nv_ = d;
    EXPECT_TRUE(StoreTailIsClean(nv_));
  }
}

// A torn record whose Size bytes stayed erased but whose body lost bits:
// nothing at Free tells, so the writers check every byte they would
// program and send the write through a compaction instead (the NOR model
// stops any test whose code asks it to set a bit).
TEST_F(ReclaimTest, WritersRefuseToProgramOverATornBodyAtFree) {
  MakeDevice();
  store_builder::StoreImage area = store_builder::StoreImage::FlashArea(kAreaSize);
  area.AddVariable(u"A", kVendor, Bytes("a1"), {.attributes = 0x07});
  store_builder::Bytes torn(40, 0xFF);
  torn[11] = 0x00;  // inside the next record of either kind
  area.AddBytes(torn);
  area.set_cursor(area.cursor() - torn.size());
  PutArea(0, area.bytes());
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  ASSERT_EQ(nv_->Free, nv_->Base + area.cursor());
  EXPECT_TRUE(StoreTailIsClean(nv_));  // the six bytes at Free are erased
  uint64_t mutations = Mutations();
  EXPECT_EQ(Set(u"New", Bytes("n")), uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Set(u"A", Bytes("a2")), uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Mutations(), mutations);
  EXPECT_TRUE(ImageMatchesActiveArea());
  VarStore copy{};
  ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
  ASSERT_EQ(CommitStoreImage(nv_, &copy), EFI_SUCCESS);
  ReleaseScratch(copy.Base);
  EXPECT_EQ(Set(u"A", Bytes("a2")), EFI_SUCCESS);
  EXPECT_EQ(Set(u"New", Bytes("n")), EFI_SUCCESS);
  ASSERT_EQ(Reboot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), Bytes("a2"));
  EXPECT_EQ(Get(u"New"), Bytes("n"));
}

TEST_F(ReclaimTest, RecoveryOfAMemoryStoreIsANoOp) {
  std::vector<uint8_t> bytes(0x1000, 0xFF);
  VarStore m = store_builder::Describe(bytes, 0, 0);
  EXPECT_EQ(VerifyAndRecoverStore(&m), EFI_SUCCESS);
  EXPECT_EQ(VerifyAndRecoverStore(nullptr), uefi::EFI_UNSUPPORTED);
}

// Someone else wrote a complete store (state 0x07), into the active area or
// into the spare: it is adopted, and only the protected variables and the
// boot order with its options are carried into it from memory.
TEST_F(ReclaimTest, RecoveryAdoptsAnOutsideStoreAndCarriesTheProtectedSet) {
  for (int into : {0, 1}) {
    SCOPED_TRACE(into == 0 ? "outside store in the active area" : "outside store in the spare");
    Reset();
    MakeDevice();
    PutArea(0, AreaBuilder(kAreaSize)
                   .Set(u"KEK", Bytes("kek-old"), 0x07, kGlobal)
                   .Set(u"PK", Bytes("pk-mem"), 0x07, kGlobal)
                   .Set(u"BootOrder", BootOrder({1}), 0x07, kGlobal)
                   .Set(u"Boot0001", Bytes("opt1"), 0x07, kGlobal)
                   .Set(u"Plain", Bytes("mem"))
                   .image());
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    PutArea(into, AreaBuilder(kAreaSize, kAreaStateComplete)
                      .Set(u"KEK", Bytes("kek-new"), 0x07, kGlobal)
                      .Set(u"Fresh", Bytes("f"))
                      .image());
    Status s = VerifyAndRecoverStore(nv_);
    EXPECT_EQ(s, STORE_ADOPTED);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass == 0 ? "in memory" : "after a reboot");
      EXPECT_EQ(Get(u"KEK", kGlobal), Bytes("kek-new"));  // never overwritten
      EXPECT_EQ(Get(u"PK", kGlobal), Bytes("pk-mem"));
      EXPECT_EQ(Get(u"BootOrder", kGlobal), BootOrder({1}));
      EXPECT_EQ(Get(u"Boot0001", kGlobal), Bytes("opt1"));
      EXPECT_EQ(Get(u"Fresh"), Bytes("f"));
      EXPECT_EQ(Get(u"Plain"), std::nullopt);
      EXPECT_TRUE(ImageMatchesActiveArea());
      ASSERT_EQ(Reboot(), EFI_SUCCESS);
    }
  }
}

// A program of the adoption fails (the state byte that adopts the outside
// area, or the one that gives up the other area first). Memory still holds
// the only copy of what would be carried, so the store keeps showing it and
// the next verify, which sees the flash differ, retries the carry.
TEST_F(ReclaimTest, RecoveryWhoseAdoptionFailsKeepsTheOldImageAndRetries) {
  struct Case {
    int into;          // area the outside store is written into
    uint64_t program;  // the program of Load that fails
  } cases[] = {{0, 1}, {1, 1}, {1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "into " << c.into << ", program " << c.program);
    Reset();
    MakeDevice();
    PutArea(0, AreaBuilder(kAreaSize)
                   .Set(u"PK", Bytes("pk-mem"), 0x07, kGlobal)
                   .Set(u"Plain", Bytes("mem"))
                   .image());
    ASSERT_EQ(Boot(), EFI_SUCCESS);
    PutArea(c.into, AreaBuilder(kAreaSize, kAreaStateComplete).Set(u"Fresh", Bytes("f")).image());
    flash_->FailNth(FlashOp::Program, c.program);
    EXPECT_EQ(VerifyAndRecoverStore(nv_), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(flash_->counters().injected_faults, 1u);
    EXPECT_EQ(Get(u"PK", kGlobal), Bytes("pk-mem"));
    EXPECT_EQ(Get(u"Plain"), Bytes("mem"));
    flash_->ClearFailures();
    EXPECT_EQ(VerifyAndRecoverStore(nv_), STORE_ADOPTED);
    ASSERT_EQ(Reboot(), EFI_SUCCESS);
    EXPECT_EQ(Get(u"PK", kGlobal), Bytes("pk-mem"));
    EXPECT_EQ(Get(u"Fresh"), Bytes("f"));
    EXPECT_EQ(Get(u"Plain"), std::nullopt);
  }
}

// The adopted store has no room for what memory would carry into it: the
// old image is written back whole instead.
TEST_F(ReclaimTest, RecoveryWritesTheOldImageBackWhenTheCarryDoesNotFit) {
  MakeDevice();
  PutArea(0, AreaBuilder(kAreaSize).Set(u"PK", Bytes("pk-mem"), 0x07, kGlobal).Set(u"Plain", Bytes("mem")).image());
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  // An outside store filled to the last byte it can take.
  std::vector<uint8_t> full(kAreaSize, 0xFF);
  EnsureAreaHeader(full.data(), kAreaSize, true);
  full[kFvHeaderLength + kFileStateOffset] = static_cast<uint8_t>(~kAreaStateComplete);
  VarStore f{};
  f.Base = full.data();
  f.Size = kAreaSize;
  f.Flags = VAR_STORE_NON_VOLATILE;
  f.Ops = &gMemoryStoreOps;
  f.HeaderLength = kFvHeaderLength + kFileHeaderSize;
  ResetStore(&f);
  std::vector<uint8_t> fill(0x4000, 1);
  int n = 0;
  for (uint64_t size = fill.size(); size > 0; size /= 2) {
    std::u16string name = u"Big" + std::u16string(1, static_cast<char16_t>(u'A' + n));
    while (CreateVariableRecord(name.c_str(), &kVendor, 0x07, size, fill.data(), &f, nullptr, nullptr, nullptr, 0) ==
           EFI_SUCCESS) {
      name = u"Big" + std::u16string(1, static_cast<char16_t>(u'A' + ++n));
    }
  }
  PutArea(1, full);
  EXPECT_EQ(VerifyAndRecoverStore(nv_), STORE_ADOPTED);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_EQ(Get(u"PK", kGlobal), Bytes("pk-mem"));
    EXPECT_EQ(Get(u"Plain"), Bytes("mem"));
    EXPECT_EQ(Get(u"BigA"), std::nullopt);
    EXPECT_TRUE(ImageMatchesActiveArea());
    ASSERT_EQ(Reboot(), EFI_SUCCESS);
  }
}

// A reload that has to format puts everything back, also when the verify
// saw an outside writer's state (EFI_MEDIA_CHANGED) in an area whose header
// the reload then cannot use: nothing was adopted, so nothing is filtered.
TEST_F(ReclaimTest, RecoveryOfADamagedSingleAreaPutsEverythingBack) {
  for (bool outside : {false, true}) {
    SCOPED_TRACE(outside ? "unusable header in the outside writer's state" : "header erased");
    Reset();
    BootWithHistory(/*spare=*/false);
    if (outside) {
      uint8_t broken[2] = {0, 0};  // HeaderLength 0: no data offset for Load
      flash_->Poke(Area(0) + kFvHeaderLengthOffset, broken, 2);
      uint8_t waiting = static_cast<uint8_t>(~kAreaStateComplete);
      flash_->Poke(Area(0) + kFvHeaderLength + kFileStateOffset, &waiting, 1);
      EXPECT_EQ(gFlash.Ops.Verify(&gFlash.Ops, nv_->Base), uefi::EFI_MEDIA_CHANGED);
    } else {
      flash_->Fill(Area(0), 4096, 0xFF);  // the header is gone
    }
    EXPECT_EQ(VerifyAndRecoverStore(nv_), STORE_FORMATTED);
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(Get(u"A"), Bytes("a2"));
      EXPECT_EQ(Get(u"B"), Bytes("b1"));
      EXPECT_EQ(Get(u"C", kGlobal), Bytes("c1"));
      EXPECT_EQ(Get(u"Gone"), std::nullopt);
      ASSERT_EQ(Reboot(), EFI_SUCCESS);
    }
  }
}

// After NvStore's records moved, each view shows the container it showed
// before. With STORE_TABLE_MFG_DEFAULTS and no "MfgDefaults" the only view
// is StdDefaults, and it must not be reopened as the absent MfgDefaults.
TEST_F(ReclaimTest, DefaultsViewsKeepTheirContainersAcrossRewrites) {
  struct Case {
    uint32_t flags;
    bool mfg, std;
    std::vector<std::string> expected;  // "Lang" in each view, in chain order
  } cases[] = {
      {0, false, true, {"std"}},
      {STORE_TABLE_MFG_DEFAULTS, false, true, {"std"}},
      {STORE_TABLE_MFG_DEFAULTS, true, true, {"mfg", "std"}},
      {STORE_TABLE_MFG_DEFAULTS, true, false, {"mfg"}},
      {STORE_TABLE_STD_DEFAULTS_FIRST, false, true, {"std"}},
      {STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST, true, true, {"mfg", "std"}},
      {STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST, false, true, {"std"}},
      {STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST, true, false, {"mfg"}},
  };
  for (const Case& c : cases) {
    for (bool spare : {true, false}) {
      SCOPED_TRACE(testing::Message() << "flags " << c.flags << " mfg " << c.mfg << " std " << c.std
                                      << " spare " << spare);
      Reset();
      MakeDevice(spare);
      AreaBuilder area(kAreaSize);
      area.Set(u"Pad", std::vector<uint8_t>(300, 1)).Set(u"Pad", std::vector<uint8_t>(200, 2));
      if (c.std) area.Set(u"StdDefaults", Container("std"), 0x03, kDefaults);
      if (c.mfg) area.Set(u"MfgDefaults", Container("mfg"), 0x03, kDefaults);
      PutArea(0, area.image());
      ASSERT_EQ(Boot(false, c.flags), EFI_SUCCESS);
      auto views = [&] {
        std::vector<std::string> shown;
        for (uint32_t i = 0; i < gStore.Table.StoreCount; ++i) {
          VarStore* s = &gStore.Table.Stores[i];
          if (s == nv_) continue;
          auto v = Get(u"Lang", kVendor, s);
          shown.push_back(v ? std::string(v->begin(), v->end()) : "<empty>");
        }
        return shown;
      };
      ASSERT_EQ(views(), c.expected);
      VarStore copy{};
      ASSERT_EQ(BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy), EFI_SUCCESS);
      ASSERT_EQ(CommitStoreImage(nv_, &copy), EFI_SUCCESS);  // the padding is dropped: records move
      ReleaseScratch(copy.Base);
      EXPECT_EQ(views(), c.expected) << "after a rewrite";
      // A container rewritten in place of its old value (as SetVariable does):
      // the views follow without any note.
      const char16_t* last = c.mfg ? u"MfgDefaults" : u"StdDefaults";
      ASSERT_EQ(Set(last, Container("new"), 0x03, kDefaults), EFI_SUCCESS);
      ReopenDefaultsStores();
      std::vector<std::string> updated = c.expected;
      for (size_t i = 0; i < updated.size(); ++i) {
        if (updated[i] == (c.mfg ? "mfg" : "std")) updated[i] = "new";
      }
      EXPECT_EQ(views(), updated) << "after a container update";
    }
  }
}

}  // namespace
}  // namespace flashtest

namespace flashtest {
namespace {

// A head whose link a cut left torn: A ("a1") was updated, but the
// link to the update kept some bits set, so it points into the update, at
// Free or past it. The update is committed, so a reload puts Free behind it.
struct TornLinkCase {
  const char* what;
  // The torn link from the real one (d), the update's size and Free - head.
  std::function<uint32_t(uint32_t d, uint32_t updateSize, uint32_t freeFromHead)> link;
};

class TornLinkTest : public FlashStoreTest {
 protected:
  // Boots the area; returns the torn link's distance from A's head.
  uint32_t BootWithTornLink(const TornLinkCase& c) {
    MakeDevice();
    store_builder::StoreImage area = store_builder::StoreImage::FlashArea(kAreaSize);
    size_t head = area.AddVariable(u"A", kVendor, Bytes("a1"), {.attributes = 0x07});
    area.AddVariable(u"B", kVendor, Bytes("b1"), {.attributes = 0x07});
    // 22 bytes: the update ends where a torn link can point (Free - head = d | 32).
    size_t update = area.AddUpdate(head, Bytes("a2-padded-to-22-bytes!"));
    uint32_t d = static_cast<uint32_t>(update - head);
    uint32_t updateSize = static_cast<uint32_t>(area.cursor() - update);
    uint32_t link = c.link(d, updateSize, static_cast<uint32_t>(area.cursor() - head));
    EXPECT_EQ(link & d, d) << "a torn link only keeps bits set";
    area.SetNext(head, link);
    PutArea(0, area.bytes());
    EXPECT_EQ(Boot(), EFI_SUCCESS);
    head_ = static_cast<uint32_t>(head);
    return link;
  }

  // A write as SetVariable makes it: at Free while the tail is clean and the
  // record fits, else through a compacted copy.
  Status Write(const std::u16string& name, const std::vector<uint8_t>& data) {
    if (StoreTailIsClean(nv_)) {
      Status s = Set(name, data);
      if (s != uefi::EFI_OUT_OF_RESOURCES) return s;
    }
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(name.c_str(), &kVendor, &nameSize, nv_);
    if (head != nullptr) head[offsetof(NvarHeader, Flags)] = static_cast<uint8_t>(RecordFlags(head) & ~RECORD_VALID);
    VarStore copy{};
    Status r = BuildCompactedCopy(nv_, nullptr, nullptr, nullptr, &copy);
    if (!uefi::IsError(r)) {
      r = CreateVariableRecord(name.c_str(), &kVendor, 0x07, data.size(), data.data(), &copy, nullptr,
                               nullptr, nullptr, 0);
      if (!uefi::IsError(r)) r = CommitStoreImage(nv_, &copy);
      ReleaseScratch(copy.Base);
    }
    return r;
  }

  uint32_t head_ = 0;
};

// The lowest bit at or above `from` that d has clear, set in d.
uint32_t SetClearBit(uint32_t d, uint32_t from) {
  for (uint32_t bit = from;; bit <<= 1) {
    if ((d & bit) == 0) return d | bit;
  }
}

const TornLinkCase kTornLinks[] = {
    {"into the update", [](uint32_t d, uint32_t size, uint32_t) {
       uint32_t t = SetClearBit(d, 1);
       EXPECT_LT(t, d + size);
       return t;
     }},
    {"at Free", [](uint32_t d, uint32_t, uint32_t free) {
       EXPECT_EQ(free & d, d);
       return free;
     }},
    {"past Free, inside the area", [](uint32_t d, uint32_t, uint32_t free) {
       uint32_t t = SetClearBit(d, 0x400);
       EXPECT_GT(t, free + 64);
       return t;
     }},
    {"past the area", [](uint32_t d, uint32_t, uint32_t) { return d | 0xFF0000; }},
};

// Writes fill the store until a record starts exactly where the torn link
// points. Before the fix the variable then read that record's bytes, and a
// compaction kept them. The tail check now refuses writes at Free while the
// link exists, so the first write compacts it away.
// The same holds for a store loaded from flash and then served by the
// memory operations (STORE_TABLE_NV_IN_MEMORY).
TEST_F(TornLinkTest, WritesNeverLandBehindATornLink) {
  for (bool inMemory : {false, true})
  for (const TornLinkCase& c : kTornLinks) {
    SCOPED_TRACE(testing::Message() << c.what << (inMemory ? ", memory ops" : ", flash ops"));
    Reset();
    uint32_t link = BootWithTornLink(c);
    if (inMemory) nv_->Ops = &gMemoryStoreOps;
    EXPECT_EQ(Get(u"A"), Bytes("a1"));
    EXPECT_FALSE(StoreTailIsClean(nv_));
    // The sizes put the head of P1 exactly at the torn link when nothing
    // compacts first (13 bytes of header, index and "F\0").
    uint64_t target = head_ + static_cast<uint64_t>(link);
    uint64_t free = static_cast<uint64_t>(nv_->Free - nv_->Base);
    if (target > free + 13 && target + 32 < kAreaSize / 2) {
      ASSERT_EQ(Write(u"F", std::vector<uint8_t>(target - free - 13, 'f')), EFI_SUCCESS);
    }
    ASSERT_EQ(Write(u"P1", Bytes("v.\0d-p1-value")), EFI_SUCCESS);
    EXPECT_TRUE(StoreTailIsClean(nv_));
    EXPECT_EQ(Get(u"A"), Bytes("a1"));
    EXPECT_EQ(Get(u"B"), Bytes("b1"));
    EXPECT_EQ(Get(u"P1"), Bytes("v.\0d-p1-value"));
    ASSERT_EQ(Write(u"A", Bytes("a3")), EFI_SUCCESS);
    if (inMemory) continue;  // nothing reached the flash
    ASSERT_EQ(Reboot(), EFI_SUCCESS);
    EXPECT_TRUE(StoreTailIsClean(nv_));
    EXPECT_EQ(Get(u"A"), Bytes("a3"));
    EXPECT_EQ(Get(u"P1"), Bytes("v.\0d-p1-value"));
    EXPECT_TRUE(ImageMatchesActiveArea());
  }
}

// Sound links, deleted heads and a committed update that never got linked
// (the link program did not start) leave the tail clean: the check adds no
// compaction to a store without a torn link.
TEST_F(TornLinkTest, SoundLinksKeepTheTailClean) {
  MakeDevice();
  store_builder::StoreImage area = store_builder::StoreImage::FlashArea(kAreaSize);
  size_t a = area.AddVariable(u"A", kVendor, Bytes("a1"), {.attributes = 0x07});
  size_t b = area.AddVariable(u"B", kVendor, Bytes("b1"), {.attributes = 0x07});
  area.AddUpdate(a, Bytes("a2"));
  area.AddUpdate(b, Bytes("b2"));
  area.AddUpdate(a, Bytes("a3"));
  area.Delete(b);
  area.AddUpdate(a, Bytes("a4"), {.link = false});
  PutArea(0, area.bytes());
  ASSERT_EQ(Boot(), EFI_SUCCESS);
  EXPECT_EQ(Get(u"A"), Bytes("a3"));
  EXPECT_TRUE(StoreTailIsClean(nv_));
  uint64_t programs = flash_->counters().programs;
  ASSERT_EQ(Write(u"C", Bytes("c1")), EFI_SUCCESS);
  EXPECT_EQ(flash_->counters().erases, 0u);
  EXPECT_GT(flash_->counters().programs, programs);
}

}  // namespace
}  // namespace flashtest
