// SetVariable on a flash-backed store: request checks and store-update
// refusals (each leaving the whole flash byte-identical), the defaults
// containers, reclaim rounds, hooks, mirroring and the authenticated
// timestamp.
#include <openssl/evp.h>

#include "tests/security/pkcs7_signer.h"
#include "tests/powerloss/setvar_world.h"

namespace {

using namespace setvar_test;
using uefi::EFI_ACCESS_DENIED;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_FOUND;
using uefi::EFI_OUT_OF_RESOURCES;
using uefi::EFI_SECURITY_VIOLATION;
using uefi::EFI_SUCCESS;
using uefi::EFI_UNSUPPORTED;
using uefi::EFI_WRITE_PROTECTED;

constexpr Guid kImageDb = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};
// The accepted spelling, HwErrRec00aF with attributes 0x0F, is written under this GUID. The
// refusal table uses the same GUID for misspelt names, and tries a well-formed name under kVendor
// to show that the GUID matters too.
constexpr Guid kHwErr = {0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

// A nested store image (header length 0) for a defaults container.
Bytes NestedStore(uint64_t size, const std::vector<std::tuple<std::u16string, Guid, uint32_t, Bytes>>& vars) {
  // The image starts as 0xFF, the erased state of flash, and s is only a view of it: the records
  // created through s land in these bytes. The view dies with the function while the returned
  // bytes keep the records.
  Bytes image(size, 0xFF);
  VarStore s{};
  s.Base = image.data();
  s.Size = size;
  s.Flags = VAR_STORE_NON_VOLATILE;
  s.Ops = &gMemoryStoreOps;
  LoadStore(&s);
  for (auto& [name, guid, attributes, data] : vars) {
    // EXPECT and not ASSERT, because ASSERT macros return without a value and so do not compile in
    // a function that returns Bytes. A failed create is reported, but the helper still goes on.
    EXPECT_EQ(CreateVariableRecord(name.c_str(), &guid, attributes, data.size(), data.data(), &s, nullptr,
                                   nullptr, nullptr, 0),
              EFI_SUCCESS);
  }
  return image;
}

// Each test gets its own fixture, so it begins on a freshly formatted store. A later world_.Boot()
// inside a test reloads the same flash and answers EFI_SUCCESS, not STORE_FORMATTED, which is how
// tests tell stored state from state that lived only in memory.
class SetVariableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(world_.Boot(), STORE_FORMATTED); }

  // The refusal leaves flash and both images as they were.
  void ExpectRefused(Status want, const std::u16string& name, const Guid& g, uint32_t attributes, uint64_t size,
                     const void* data, const std::string& what) {
    // All three snapshots must be taken before the call. The wanted status may also be
    // EFI_SUCCESS: the defaults tests use this helper for a write that is accepted but must store
    // nothing. The images are compared inside EXPECT_TRUE so that a mismatch prints the case name
    // and not the whole contents.
    Bytes flash = world_.flash.Snapshot();
    Bytes image = world_.image;
    Bytes vol = world_.volatileImage;
    EXPECT_EQ(SetVariable(name.c_str(), &g, attributes, size, data), want) << what;
    EXPECT_TRUE(world_.flash.Snapshot() == flash) << what << ": flash changed";
    EXPECT_TRUE(world_.image == image) << what << ": image changed";
    EXPECT_TRUE(world_.volatileImage == vol) << what << ": volatile image changed";
  }

  World world_;
};

TEST_F(SetVariableTest, RequestChecks_RefuseWithoutTouchingTheFlash) {
  const Bytes v = B("value");
  // Size and data pointer are described separately, so a row can pass a nonzero size with a null
  // pointer. The attributes are raw values; 0x05, for example, has the non-volatile and runtime
  // bits but lacks boot access, 0x02.
  struct Case {
    const char* what;
    std::u16string name;
    Guid guid;
    uint32_t attributes;
    uint64_t size;
    bool nullData;
    Status want;
  };
  const Case cases[] = {
      {"empty name", u"", kVendor, kNvBsRt, 5, false, EFI_INVALID_PARAMETER},
      {"runtime without boot access", u"V", kVendor, 0x05, 5, false, EFI_INVALID_PARAMETER},
      {"size without data", u"V", kVendor, kNvBsRt, 5, true, EFI_INVALID_PARAMETER},
      {"Boot000g", u"Boot000g", kGlobal, kNvBsRt, 5, false, EFI_INVALID_PARAMETER},
      {"Boot0001 volatile", u"Boot0001", kGlobal, 0x06, 5, false, EFI_INVALID_PARAMETER},
      {"Boot00001 (five digits)", u"Boot00001", kGlobal, kNvBsRt, 5, false, EFI_INVALID_PARAMETER},
      {"unknown global name", u"Bogus", kGlobal, kNvBsRt, 5, false, EFI_INVALID_PARAMETER},
      {"global name, wrong case", u"bootorder", kGlobal, kNvBsRt, 5, false, EFI_INVALID_PARAMETER},
      {"PK without authentication", u"PK", kGlobal, kNvBsRt, 5, false, EFI_INVALID_PARAMETER},
      {"four-character global", u"Boot", kGlobal, kNvBsRt, 5, false, EFI_INVALID_PARAMETER},
      {"PlatformRecovery0001 non-volatile", u"PlatformRecovery0001", kGlobal, kNvBsRt, 5, false,
       EFI_INVALID_PARAMETER},
      {"db with 0x07", u"db", kImageDb, kNvBsRt, 5, false, EFI_INVALID_PARAMETER},
      {"dbz under the image database", u"dbz", kImageDb, 0x27, 5, false, EFI_INVALID_PARAMETER},
      {"hardware error record elsewhere", u"HwErrRec0001", kVendor, 0x0F, 5, false, EFI_INVALID_PARAMETER},
      {"hardware error record, bad name", u"HwErrRec001", kHwErr, 0x0F, 5, false, EFI_INVALID_PARAMETER},
      {"hardware error record, long name", u"HwErrRec00011", kHwErr, 0x0F, 5, false, EFI_INVALID_PARAMETER},
      {"delete of an absent variable", u"Absent", kVendor, 0, 0, true, EFI_NOT_FOUND},
      {"delete of an unknown global (rules are for writes)", u"Bogus", kGlobal, 0, 0, true, EFI_NOT_FOUND},
      {"size 0x10000", u"V", kVendor, kNvBsRt, 0x10000, false, EFI_OUT_OF_RESOURCES},
  };
  Bytes big(0x10000, 0x42);
  for (const Case& c : cases) {
    // The pointer has to cover the stated size. Rows of 5 bytes use v, which holds exactly the
    // five bytes of "value"; only the 0x10000 row exceeds that and takes the large buffer.
    const void* data = c.nullData ? nullptr : (c.size > v.size() ? big.data() : v.data());
    ExpectRefused(c.want, c.name, c.guid, c.attributes, c.size, data, c.what);
  }
  // Null pointers cannot go through ExpectRefused, which takes the name and GUID by reference, so
  // these two calls check the status alone.
  EXPECT_EQ(SetVariable(u"V", nullptr, kNvBsRt, 5, v.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetVariable(nullptr, &kVendor, kNvBsRt, 5, v.data()), EFI_INVALID_PARAMETER);
  // Every attribute bit from 0x80 up, alone and with a valid set.
  for (int bit = 7; bit < 32; ++bit) {
    // Bit 7 gives 0x80 and bit 31 gives 0x80000000. Bit 6, 0x40, is left out because it is the
    // append attribute, which is valid.
    uint32_t extra = 1u << bit;
    ExpectRefused(EFI_INVALID_PARAMETER, u"V", kVendor, kNvBsRt | extra, 5, v.data(), "bit " + std::to_string(bit));
    // With size 0 and no data this has the shape of a delete, and V does not exist. The answer
    // must still be EFI_INVALID_PARAMETER and not EFI_NOT_FOUND, so the attribute check has to win
    // over the lookup.
    ExpectRefused(EFI_INVALID_PARAMETER, u"V", kVendor, extra, 0, nullptr, "delete with bit " + std::to_string(bit));
  }
}

TEST_F(SetVariableTest, RequestChecks_AcceptTheRuleNamesAndAttributes) {
  const Bytes v = {1, 0};
  EXPECT_EQ(world_.Set(u"Boot000a", v, kGlobal, kNvBsRt), EFI_SUCCESS);
  // 0x47 is 0x07 with the append bit 0x40. The variable does not exist yet, so the append creates
  // it, and the check further down expects it stored with plain 0x07: the append bit belongs to
  // the request and is not kept.
  EXPECT_EQ(world_.Set(u"BootOrder", v, kGlobal, 0x47), EFI_SUCCESS) << "append judged as 0x07";
  EXPECT_EQ(world_.Set(u"PlatformRecovery0001", v, kGlobal, 0x06), EFI_SUCCESS);
  EXPECT_EQ(world_.Set(u"HwErrRec00aF", v, kHwErr, 0x0F), EFI_SUCCESS);
  EXPECT_EQ(world_.Set(u"A", v, kVendor, kNvBsRt), EFI_SUCCESS) << "one-character name";
  EXPECT_EQ(world_.Set(u"Vol", v, kVendor, 0x06), EFI_SUCCESS);
  Content c;
  ASSERT_TRUE(world_.Consistent(&c));
  EXPECT_EQ(c[Key(u"BootOrder", kGlobal)], Entry(kNvBsRt, v));
  EXPECT_EQ(c[Key(u"Vol", kVendor)], Entry(0x06, v));
}

TEST_F(SetVariableTest, LongNames_BoundedByTheTargetStore) {
  const Bytes v = B("x");
  // 200 characters take 400 bytes in UTF-16, well past any ordinary name yet still accepted.
  std::u16string fits(200, u'n');
  EXPECT_EQ(world_.Set(fits, v), EFI_SUCCESS);
  // Longer than the whole store: refused before anything is programmed.
  std::u16string huge(world_.opt.areaSize, u'n');
  // The string has as many characters as the area has bytes, so in UTF-16 it is twice the size of
  // the area.
  ExpectRefused(EFI_OUT_OF_RESOURCES, huge, kVendor, kNvBsRt, 1, v.data(), "name longer than the store");
  // Under the global GUID the name rules refuse it first.
  ExpectRefused(EFI_INVALID_PARAMETER, huge, kGlobal, kNvBsRt, 1, v.data(), "long global name");
  // A name that fits the store but not a record.
  std::u16string tooLongForRecord(0x1FFE, u'\u4e2d');
  // 0x1FFE characters are 0x3FFC bytes, or 0x3FFE with the terminator. Attributes 0x06 send the
  // write to the volatile store, unlike the huge name above, which targets the non-volatile one.
  ExpectRefused(EFI_OUT_OF_RESOURCES, tooLongForRecord, kVendor, 0x06, 1, v.data(), "name beyond a record");
}

TEST_F(SetVariableTest, Runtime_OnlyNonVolatileRuntimeWrites) {
  // This has to be written before AtRuntime is set, since a variable without runtime access is
  // refused afterwards while the filter is on. It gives the third refusal below an existing
  // variable that runtime callers cannot see.
  ASSERT_EQ(world_.Set(u"Boot", B("bs only"), kVendor, kNvBs), EFI_SUCCESS);
  gDriverFlags.AtRuntime = 1;
  const Bytes v = B("v");
  ExpectRefused(EFI_INVALID_PARAMETER, u"V", kVendor, 0x06, 1, v.data(), "volatile at runtime");
  ExpectRefused(EFI_INVALID_PARAMETER, u"V", kVendor, kNvBs, 1, v.data(), "no runtime access, filter on");
  ExpectRefused(EFI_INVALID_PARAMETER, u"Boot", kVendor, kNvBsRt, 1, v.data(), "hidden variable, filter on");
  // The refusals of 0x03 above rely on the filter being on after Boot. Turning it off lifts the
  // demand for runtime access, so the same attributes now succeed even though AtRuntime is still
  // set.
  gDriverFlags.RuntimeFilterEnabled = 0;
  EXPECT_EQ(world_.Set(u"V", v, kVendor, kNvBs), EFI_SUCCESS) << "0x03 passes with the filter off";
}

// Checks counted: UpdateVariable validates again only past its size check.
uint64_t gChecks = 0;
// Returning EFI_SUCCESS lets the request go on, so this check only counts how often validation ran
// and does not influence the outcome.
Status EFIAPI CountingCheck(const char16_t*, const Guid*, uint32_t, uint64_t, const void*) {
  ++gChecks;
  return EFI_SUCCESS;
}

TEST_F(SetVariableTest, DataSize_0xFFFFPassesTheSizeCheck_0x10000DoesNot) {
  // The check is registered and the list locked before the first write, so that both writes below
  // run with the counter in place.
  ASSERT_EQ(AddSetVariableCheck(CountingCheck), EFI_SUCCESS);
  ASSERT_EQ(LockCheckList(), EFI_SUCCESS);
  Bytes big(0x10000, 1);
  gChecks = 0;
  // Both sizes end in EFI_OUT_OF_RESOURCES, so the status cannot tell them apart; the counter can.
  // 0xFFFF bytes pass the size check and are validated a second time, giving 2, while 0x10000
  // stops at the size check after the first validation, giving 1.
  EXPECT_EQ(world_.Set(u"V", Bytes(big.begin(), big.begin() + 0xFFFF), kVendor, 0x06), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gChecks, 2u) << "0xFFFF reaches the second validation (the record is then too large)";
  gChecks = 0;
  EXPECT_EQ(world_.Set(u"V", big, kVendor, 0x06), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gChecks, 1u);
}

TEST_F(SetVariableTest, ExistingVariable_OtherStoreOrAttributesRefused) {
  // One variable is placed in each store so that a write can be aimed at the wrong store from
  // either side. The last case stays in the right store and differs only in the runtime bit, 0x03
  // against the stored 0x07, which is refused as well.
  ASSERT_EQ(world_.Set(u"V", B("nv")), EFI_SUCCESS);
  ASSERT_EQ(world_.Set(u"W", B("vol"), kVendor, 0x06), EFI_SUCCESS);
  const Bytes v = B("x");
  ExpectRefused(EFI_INVALID_PARAMETER, u"V", kVendor, 0x06, 1, v.data(), "non-volatile written as volatile");
  ExpectRefused(EFI_INVALID_PARAMETER, u"W", kVendor, kNvBsRt, 1, v.data(), "volatile written as non-volatile");
  ExpectRefused(EFI_INVALID_PARAMETER, u"V", kVendor, kNvBs, 1, v.data(), "runtime bit dropped");
}

class DefaultsTest : public SetVariableTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the most derived SetUp, so the base version must be called here, and
    // first, because it formats the store that the container is written to.
    SetVariableTest::SetUp();
    Bytes nested = NestedStore(0x400, {{u"Def", kVendor, kNvBsRt, B("default")},
                                       {u"DefToo", kVendor, kNvBsRt, B("two")}});
    ASSERT_EQ(world_.Set(kStdDefaultsName, nested, kDefaultsGuid, kNvBs), EFI_SUCCESS);
    // The container is an ordinary value when it is written. The reboot is needed for its nested
    // records to be opened as a store of their own, and the store count of 3 confirms that before
    // a test relies on the defaults.
    ASSERT_EQ(world_.Boot(), EFI_SUCCESS);
    ASSERT_EQ(gStore.Table.StoreCount, 3u) << "NvStore, the StdDefaults view, the volatile store";
  }
};

TEST_F(DefaultsTest, DefaultsOnly_DeleteAndEqualWriteChangeNothing) {
  // Def can be read, yet the delete answers EFI_NOT_FOUND: only a record that overrides the
  // default can be deleted, and there is none here.
  ExpectRefused(EFI_NOT_FOUND, u"Def", kVendor, 0, 0, nullptr, "delete of a default");
  const Bytes same = B("default");
  ExpectRefused(EFI_SUCCESS, u"Def", kVendor, kNvBsRt, same.size(), same.data(), "the default's own value");
  ExpectRefused(EFI_INVALID_PARAMETER, u"Def", kVendor, 0x06, same.size(), same.data(), "default as volatile");
  // The container backs every default, so deleting it is refused with its own status,
  // EFI_WRITE_PROTECTED, and not treated as the removal of an ordinary variable.
  ExpectRefused(EFI_WRITE_PROTECTED, kStdDefaultsName, kDefaultsGuid, 0, 0, nullptr, "delete StdDefaults");
  Content c;
  ASSERT_TRUE(world_.Consistent(&c));
  EXPECT_EQ(c[Key(u"Def", kVendor)], Entry(kNvBsRt, same));
}

TEST_F(DefaultsTest, DefaultsOnly_WriteOverridesAndDeleteFallsBack) {
  ASSERT_EQ(world_.Set(u"Def", B("mine")), EFI_SUCCESS);
  Content c;
  ASSERT_TRUE(world_.Consistent(&c));
  EXPECT_EQ(c[Key(u"Def", kVendor)], Entry(kNvBsRt, B("mine")));
  // This removes only the overriding record. The default inside the container was not touched by
  // the override, so reads fall back to it, both now and after the reboot below.
  ASSERT_EQ(world_.Delete(u"Def"), EFI_SUCCESS);
  ASSERT_TRUE(world_.Consistent(&c));
  EXPECT_EQ(c[Key(u"Def", kVendor)], Entry(kNvBsRt, B("default"))) << "the default shows again";
  ASSERT_EQ(world_.Boot(), EFI_SUCCESS);
  ASSERT_TRUE(world_.Consistent(&c));
  EXPECT_EQ(c[Key(u"Def", kVendor)], Entry(kNvBsRt, B("default")));
}

TEST_F(DefaultsTest, AppendToDefaultsOnly_InPlaceNewDataThroughReclaimBoth) {
  // In place: the new record holds just the appended bytes.
  ASSERT_EQ(world_.Set(u"Def", B("+a"), kVendor, kNvBsRt | 0x40), EFI_SUCCESS);
  Content c;
  ASSERT_TRUE(world_.Consistent(&c));
  EXPECT_EQ(c[Key(u"Def", kVendor)], Entry(kNvBsRt, B("+a")));
  // Through the reclaim (store filled first): the default, then the new bytes.
  for (int i = 0; world_.nv()->Free + 300 < world_.nv()->GuidTop - 16; ++i) {
    // Rewriting one name leaves superseded records behind, so the gap between Free and GuidTop
    // shrinks while the live data stays small and a reclaim has something to recover. The fill
    // byte changes with i, so no write repeats the one before. The loop ends once the gap is at
    // most 316 bytes (300 + 16).
    ASSERT_EQ(world_.Set(u"Filler", Bytes(200, static_cast<uint8_t>(i))), EFI_SUCCESS);
  }
  ASSERT_EQ(world_.Set(u"DefToo", Bytes(300, '+'), kVendor, kNvBsRt | 0x40), EFI_SUCCESS);
  ASSERT_TRUE(world_.Consistent(&c));
  Bytes want = B("two");
  want.insert(want.end(), 300, '+');
  EXPECT_EQ(c[Key(u"DefToo", kVendor)], Entry(kNvBsRt, want));
  // Def was given its own record earlier, so the reclaim must carry it over as "+a" and must not
  // put the default in front of it.
  EXPECT_EQ(c[Key(u"Def", kVendor)], Entry(kNvBsRt, B("+a")));
}

// Fills the store with unprotected variables, from outside SMM after
// ready-to-lock (so that no fill write itself runs the second round), until
// not even a small one fits.
void FillWithUnprotected(World& w) {
  // The flag stays set on return, and the caller's next steps depend on that.
  gDriverFlags.ReadyToLockReached = 1;
  int i = 0;
  // Large values use up most of the space and small ones then fill what is left. i carries on from
  // one size to the next, so names do not repeat: i = 27 gives "UBb". The name refused at 400
  // bytes is tried again at 40, because the break skips the increment.
  for (uint64_t size : {400u, 40u}) {
    for (; i < 400; ++i) {
      std::u16string name = u"U" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                            std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
      if (w.Set(name, Bytes(size, static_cast<uint8_t>(i))) != EFI_SUCCESS) break;
    }
  }
}

TEST_F(SetVariableTest, ReclaimRound2_OnlyForTheFirmwaresOwnWrites) {
  ASSERT_EQ(world_.Set(u"Grow", Bytes(1500, 1)), EFI_SUCCESS);
  // ConIn is the protected variable of this test. It has to outlive the second reclaim round,
  // which drops the U variables.
  ASSERT_EQ(world_.Set(u"ConIn", {1, 0}, kGlobal), EFI_SUCCESS);
  FillWithUnprotected(world_);
  Content before;
  ASSERT_TRUE(world_.Consistent(&before));
  // Guards against a fill that stopped early, which would make the refusals below meaningless.
  ASSERT_GT(before.size(), 20u);
  // Growing by 100 bytes does not fit even after compaction. From outside
  // SMM after ready-to-lock: no second round, nothing lost.
  Bytes grown(1600, 2);
  ExpectRefused(EFI_OUT_OF_RESOURCES, u"Grow", kVendor, kNvBsRt, grown.size(), grown.data(), "external round 2");
  Content after;
  ASSERT_TRUE(world_.Consistent(&after));
  EXPECT_EQ(after, before);
  // A large growth (>= 512 to >= 1024 bytes) stops after round 1 in every phase.
  gDriverFlags.CallerOutsideSmm = 0;
  // From 1500 to 2100 is a growth of 600 bytes, against 100 for the write that succeeds next. This
  // refusal has to come first, while the store is still full, because the successful write throws
  // the filler variables out.
  Bytes large(2100, 3);
  ExpectRefused(EFI_OUT_OF_RESOURCES, u"Grow", kVendor, kNvBsRt, large.size(), large.data(), "large growth");
  // The firmware's own write: round 2 keeps the protected variables and it.
  ASSERT_EQ(world_.Set(u"Grow", grown), EFI_SUCCESS);
  ASSERT_EQ(world_.Boot(), EFI_SUCCESS);
  ASSERT_TRUE(world_.Consistent(&after));
  // Only Grow and ConIn remain. The write reported success although it removed every filler
  // variable, and the reboot before this check shows that the same holds in flash.
  EXPECT_EQ(after.size(), 2u) << Describe(after);
  EXPECT_EQ(after[Key(u"Grow", kVendor)], Entry(kNvBsRt, grown));
  EXPECT_EQ(after[Key(u"ConIn", kGlobal)], Entry(kNvBsRt, Bytes({1, 0})));
}

// Hooks: a before-hook that answers stops the update but not the after-hook
// or the mirror.
std::vector<Status> gAfterResults;
// EFI_UNSUPPORTED means "not mine" and lets the update go on, as the write of Vol shows. Any name
// starting with H is answered here, and that status becomes the result the after-hook sees.
Status BeforeAnswers(const Char16* name, const Guid*, uint32_t, uint64_t, const void*) {
  return name[0] == u'H' ? EFI_SUCCESS : EFI_UNSUPPORTED;
}
// Its own EFI_UNSUPPORTED does not replace the result: the callers still receive EFI_SUCCESS.
Status AfterRecords(const Char16*, const Guid*, uint32_t, uint64_t, const void*, Status result) {
  gAfterResults.push_back(result);
  return EFI_UNSUPPORTED;
}
// Both hook lists end with a null entry.
constexpr SetVariableHook kBefore[] = {BeforeAnswers, nullptr};
constexpr SetVariableAfterHook kAfter[] = {AfterRecords, nullptr};

// The target holds raw pointers into this object's own buffers and flags, so the object must not
// be copied or moved and has to outlive each write made while its target is set. In flags, byte 0
// says that mirroring was given up, and byte 1 collects which images were copied: 0x01
// non-volatile, 0x02 volatile.
struct Mirror {
  Bytes nv, vol;
  uint8_t flags[2] = {0, 0};
  MirrorTarget target{};
  // An nvSize of 0 means the real image size; another value builds a deliberate mismatch. The
  // buffers start as zeros, so a copy that never happened can be recognised. The world must be
  // booted first, because the header length is read from the live store.
  explicit Mirror(World& w, uint64_t nvSize = 0) : nv(nvSize ? nvSize : w.image.size(), 0), vol(w.volatileImage.size(), 0) {
    target.NvImage = nv.data();
    target.NvSize = nv.size();
    target.NvHeaderLength = gStore.Table.NvStore->HeaderLength;
    target.VolatileImage = vol.data();
    target.VolatileSize = vol.size();
    target.SharedFlags = flags;
  }
};

TEST_F(SetVariableTest, Hooks_BeforeAnswersAfterSeesTheResultMirrorStillRuns) {
  Mirror m(world_);
  SetMirrorTarget(&m.target);
  SetSetVariableHooks(kBefore, kAfter);
  gAfterResults.clear();
  ASSERT_EQ(world_.Set(u"Hooked", B("x")), EFI_SUCCESS);
  EXPECT_EQ(gAfterResults, std::vector<Status>{EFI_SUCCESS});
  Content c;
  ASSERT_TRUE(world_.Consistent(&c));
  EXPECT_TRUE(c.empty()) << "nothing stored";
  // The before-hook stored nothing, yet the mirror ran, since it follows the request's attributes
  // and not whether a record was written.
  EXPECT_EQ(m.flags[1], 0x01) << "a non-volatile write mirrors the non-volatile image";
  ASSERT_EQ(world_.Set(u"Vol", B("v"), kVendor, 0x06), EFI_SUCCESS);
  EXPECT_EQ(gAfterResults.back(), EFI_SUCCESS);
  // The bits add up: 0x01 from the first write and 0x02 from the volatile one, because nothing
  // clears them in between.
  EXPECT_EQ(m.flags[1], 0x03);
  EXPECT_TRUE(m.vol == world_.volatileImage);
  EXPECT_TRUE(m.nv == world_.image);
}

TEST_F(SetVariableTest, Mirror_GeometryMismatchStopsForGood) {
  // The target states half the real image size. The variable write itself must still succeed; only
  // mirroring ends, with flags[0] raised to tell the other side and not one byte copied.
  Mirror m(world_, world_.image.size() / 2);
  SetMirrorTarget(&m.target);
  ASSERT_EQ(world_.Set(u"V", B("x")), EFI_SUCCESS);
  EXPECT_EQ(gDriverFlags.MirrorStopped, 1);
  EXPECT_EQ(m.flags[0], 1);
  EXPECT_TRUE(std::all_of(m.nv.begin(), m.nv.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(SetVariableTest, Mirror_BootTimeDriverGaveUp) {
  Mirror m(world_);
  // The flag is set before the write, as if the other side had already given up. The driver has to
  // read it and stop without marking any image as copied.
  m.flags[0] = 1;
  SetMirrorTarget(&m.target);
  ASSERT_EQ(world_.Set(u"V", B("x")), EFI_SUCCESS);
  EXPECT_EQ(gDriverFlags.MirrorStopped, 1);
  EXPECT_EQ(m.flags[1], 0);
}

// The copies and the flag bytes are caller-named memory: any of them inside
// SMRAM, or wrapping, stops mirroring before a byte is written or read there.
TEST_F(SetVariableTest, Mirror_RangesInSmramOrWrappingStopMirroring) {
  struct Case {
    const char* what;
    int which;  // 0 nv image, 1 volatile image, 2 shared flags, 3 wrap
  };
  for (Case c : {Case{"nv image in SMRAM", 0}, Case{"volatile image in SMRAM", 1}, Case{"flags in SMRAM", 2},
                 Case{"wrapping nv image", 3}}) {
    // The boot comes before the Mirror in each pass because the constructor reads the current
    // store table. It answers EFI_SUCCESS since SetUp has already formatted the flash.
    ASSERT_EQ(world_.Boot(), EFI_SUCCESS);
    Mirror m(world_);
    uefi::SmramDescriptor smram{};
    // SMRAM is made one byte long and placed inside the range, at offset 16, at offset 100 or on
    // the second flag byte, so a check of the start address alone would miss it. In the wrap case
    // the map count is set to 0, leaving the address as the only reason to stop.
    const void* inside = c.which == 0 ? m.nv.data() + 16 : c.which == 1 ? m.vol.data() + 100 : &m.flags[1];
    smram.CpuStart = smram.PhysicalStart = reinterpret_cast<uintptr_t>(inside);
    smram.PhysicalSize = 1;
    frame::gFrame.SmramMap = &smram;
    frame::gFrame.SmramMapCount = 1;
    if (c.which == 3) {
      frame::gFrame.SmramMapCount = 0;
      // This address lies 0x1000 bytes below the top of the address space, so an image longer than
      // that runs past the end and wraps to zero.
      m.target.NvImage = reinterpret_cast<uint8_t*>(~uintptr_t{0} - 0xFFF);
    }
    SetMirrorTarget(&m.target);
    EXPECT_EQ(world_.Set(u"V", B("x")), EFI_SUCCESS) << c.what;
    EXPECT_EQ(gDriverFlags.MirrorStopped, 1) << c.what;
    // Unlike the geometry mismatch, this stop is not reported through flags[0]: the flag bytes may
    // be the very range that must not be touched.
    EXPECT_EQ(m.flags[0], 0) << c.what;
    EXPECT_EQ(m.flags[1], 0) << c.what;
    EXPECT_TRUE(std::all_of(m.nv.begin(), m.nv.end(), [](uint8_t b) { return b == 0; })) << c.what;
    // smram is local to the loop body, so the global pointer has to be cleared before it goes out
    // of scope.
    frame::gFrame.SmramMap = nullptr;
    frame::gFrame.SmramMapCount = 0;
  }
}

// A re-signed write of the stored bytes with a newer time must store that
// time; otherwise a payload signed between the two times could be replayed.
TEST_F(SetVariableTest, AuthenticatedRewriteOfEqualBytes_StoresTheNewTimestamp) {
  const Guid& owner = vectors::kOwnerGuid;
  Bytes create = vectors::Read("MyVar_create.auth");
  ASSERT_FALSE(create.empty());
  ASSERT_EQ(SetVariable(u"MyVar", &owner, 0x27, create.size(), create.data()), EFI_SUCCESS);
  // "hello" again, signed by the same key at the time of MyVar_delete.auth.
  vectors::Auth later = vectors::ReadAuth("MyVar_delete.auth");
  // The payload is replaced before signing because the signature covers it together with the name,
  // GUID, attributes and timestamp.
  later.payload = B("hello");
  Bytes sig = pkcs7_signer::Sign("db", EVP_sha256(), vectors::SignedBytes(u"MyVar", owner, 0x27, later), false);
  ASSERT_FALSE(sig.empty());
  Bytes resigned = pkcs7_signer::Descriptor(later.timestamp, sig, later.payload);
  ASSERT_EQ(SetVariable(u"MyVar", &owner, 0x27, resigned.size(), resigned.data()), EFI_SUCCESS);
  // The update signed in between is now stale.
  Bytes between = vectors::Read("MyVar_update.auth");
  EXPECT_EQ(SetVariable(u"MyVar", &owner, 0x27, between.size(), between.data()), EFI_SECURITY_VIOLATION);
  ASSERT_EQ(world_.Boot(), EFI_SUCCESS);
  // Repeated after a reboot to show that the newer timestamp was stored in flash and not merely
  // remembered.
  EXPECT_EQ(SetVariable(u"MyVar", &owner, 0x27, between.size(), between.data()), EFI_SECURITY_VIOLATION);
  Content c;
  ASSERT_TRUE(world_.Consistent(&c));
  EXPECT_EQ(c[Key(u"MyVar", owner)], Entry(0x27, B("hello")));
}

// An append drops the signatures the stored list already holds. It must do
// that on its own copy: the caller's buffer (another SMM driver's, perhaps
// read-only) is left as it was given.
TEST_F(SetVariableTest, AuthenticatedAppendWithKnownSignatures_LeavesTheCallersBufferAlone) {
  const Guid& db = vectors::kImageSecurityDatabaseGuid;
  Bytes create = vectors::Read("db_create.auth");
  ASSERT_FALSE(create.empty());
  ASSERT_EQ(SetVariable(u"db", &db, 0x27, create.size(), create.data()), EFI_SUCCESS);
  // db.esl again (known), then db2.esl (new), signed by KEK at a later time.
  vectors::Auth append = vectors::ReadAuth("db_append.auth");
  const Bytes known = vectors::Read("db.esl");
  const Bytes added = vectors::Read("db2.esl");
  append.payload = known;
  append.payload.insert(append.payload.end(), added.begin(), added.end());
  // 0x67 is 0x27 with the append bit. The signature is made over the attributes as requested, so
  // it must include that bit, although the stored variable keeps 0x27.
  Bytes sig = pkcs7_signer::Sign("KEK", EVP_sha256(), vectors::SignedBytes(u"db", db, 0x67, append), false);
  ASSERT_FALSE(sig.empty());
  const Bytes given = pkcs7_signer::Descriptor(append.timestamp, sig, append.payload);
  // The call gets this writable copy while given stays untouched, so any change made through the
  // caller's pointer shows in the comparison.
  Bytes buffer = given;
  ASSERT_EQ(SetVariable(u"db", &db, 0x67, buffer.size(), buffer.data()), EFI_SUCCESS);
  EXPECT_EQ(buffer, given);
  Content c;
  ASSERT_TRUE(world_.Consistent(&c));
  // The expected value holds db.esl once, followed by db2.esl. A plain append would have stored
  // db.esl twice.
  Bytes both = known;
  both.insert(both.end(), added.begin(), added.end());
  EXPECT_EQ(c[Key(u"db", db)], Entry(0x27, both));
}

TEST_F(SetVariableTest, UpdateAppendDelete_PersistAcrossReboot) {
  ASSERT_EQ(world_.Set(u"V", B("one")), EFI_SUCCESS);
  ASSERT_EQ(world_.Set(u"V", B("two")), EFI_SUCCESS);
  ASSERT_EQ(world_.Set(u"V", B("+3"), kVendor, kNvBsRt | 0x40), EFI_SUCCESS);
  ASSERT_EQ(world_.Set(u"Gone", B("x")), EFI_SUCCESS);
  ASSERT_EQ(world_.Delete(u"Gone"), EFI_SUCCESS);
  EXPECT_EQ(world_.Delete(u"Gone"), EFI_NOT_FOUND);
  ASSERT_EQ(world_.Boot(), EFI_SUCCESS);
  Content c;
  ASSERT_TRUE(world_.Consistent(&c));
  // Comparing the whole map also catches leftovers: an older value of V or a Gone that came back
  // after the reboot would fail here, not just a wrong "two+3".
  EXPECT_EQ(c, (Content{{Key(u"V", kVendor), Entry(kNvBsRt, B("two+3"))}}));
}

}  // namespace
