// Record format and single-store reads.
#include "tests/store/store_test_util.h"

namespace store_test {
namespace {

// Each case spoils one header field of an otherwise sound record, so a failing case names the
// check that broke. The unspoiled record is 15 bytes, a 10-byte header and five body bytes, which
// is why a Next of 5 falls below the size and a Size of 10 leaves no room for a body. Next
// 0xFFFFFF means no link.
TEST(RecordValidity, EachBrokenFieldMakesTheRecordInvalid) {
  struct Case {
    const char* what;
    RawRecord raw;
    bool valid;
  };
  const Bytes body = {0, 'X', 0, 1, 2};  // GuidIndex 0, "X", data
  // The extension ends the record and its ExtSize counts itself: one attribute byte plus the two
  // size bytes make 3.
  const Bytes withExt = {0, 'X', 0, 0x00, 3, 0};  // ... then ExtAttributes 0, ExtSize 3
  const Case cases[] = {
      {"committed", {0x5241564E, std::nullopt, 0xFFFFFF, 0x82, body}, true},
      {"signature erased", {0xFFFFFFFF, std::nullopt, 0xFFFFFF, 0x82, body}, false},
      {"flags 0xFF", {0x5241564E, std::nullopt, 0xFFFFFF, 0xFF, body}, false},
      {"size 10", {0x5241564E, 10, 0xFFFFFF, 0x82, body}, false},
      {"size 0", {0x5241564E, 0, 0xFFFFFF, 0x82, body}, false},
      {"size 0xFFFF", {0x5241564E, 0xFFFF, 0xFFFFFF, 0x82, body}, false},
      {"size past Free", {0x5241564E, 0x4000, 0xFFFFFF, 0x82, body}, false},
      {"next below size", {0x5241564E, std::nullopt, 5, 0x82, body}, false},
      // A torn link program leaves a value past Free: the chain ends there.
      {"next past Free", {0x5241564E, std::nullopt, 0x10000, 0x82, body}, true},
      {"next zero", {0x5241564E, std::nullopt, 0, 0x82, body}, false},
      {"deleted", {0x5241564E, std::nullopt, 0xFFFFFF, 0x02, body}, true},
      // A well-formed extension without checksum, so that only the Flags
      // value itself can make the 0xFF record invalid.
      {"every flag but runtime", {0x5241564E, std::nullopt, 0xFFFFFF, 0xFE, withExt}, true},
      {"flags 0xFF with a well-formed extension", {0x5241564E, std::nullopt, 0xFFFFFF, 0xFF, withExt}, false},
  };
  for (const Case& c : cases) {
    StoreImage img(0x200);
    img.GuidIndexOf(kVendorA);
    size_t at = img.AddRaw(c.raw);
    VarStore s = Describe(img);
    // Free is pinned to the end of the written bytes, so the limit that Size and Next are checked
    // against does not depend on how a broken record is walked.
    s.Free = s.Base + img.cursor();
    EXPECT_EQ(IsValidRecord(s.Base + at, &s), c.valid) << c.what;
  }
}

// Deletion alters the Flags byte, which the checksum covers. If the sum were still enforced
// afterwards, every deleted checksummed record would turn invalid, so it counts only while the
// record is live.
TEST(RecordValidity, ChecksumIsHonouredOnlyWhileTheRecordIsLive) {
  StoreImage img(0x400);
  VarOptions good;
  good.checksum = true;
  VarOptions bad = good;
  bad.wrongChecksum = true;
  size_t a = img.AddVariable(u"Good", kVendorA, {1, 2, 3}, good);
  size_t b = img.AddVariable(u"Bad", kVendorA, {1, 2, 3}, bad);
  size_t c = img.AddVariable(u"After", kVendorA, {9});
  VarStore s = Describe(img);
  EXPECT_TRUE(IsValidRecord(s.Base + a, &s));
  // A live record whose sum is wrong is treated as absent, so a read of it gives not found instead
  // of its doubtful data.
  EXPECT_FALSE(IsValidRecord(s.Base + b, &s));
  EXPECT_EQ(ReadVar(s, u"Good", kVendorA).data, (Bytes{1, 2, 3}));
  EXPECT_EQ(ReadVar(s, u"Bad", kVendorA).status, uefi::EFI_NOT_FOUND);
  // The bad record is stepped over by its size.
  EXPECT_EQ(ReadVar(s, u"After", kVendorA).data, Bytes{9});
  // Deleting a checksummed record changes its sum but keeps it valid.
  img.Delete(a);
  EXPECT_TRUE(IsValidRecord(s.Base + a, &s));
  EXPECT_EQ(ReadVar(s, u"Good", kVendorA).status, uefi::EFI_NOT_FOUND);
  // Starting at the deleted record, the walk passes over the one with the wrong checksum and lands
  // on the third. Being invalid does not end the walk as long as Size can still be followed.
  EXPECT_EQ(Offset(s, NextValidRecord(s.Base + a, &s)), c);
}

TEST(RecordValidity, ExtensionThatDoesNotFitItsRecordIsInvalid) {
  // The values 0, 1 and 2 cannot hold even the attribute byte and the size field, while 200 and
  // 0xFFFF would make the extension start before the record does.
  for (uint16_t extSize : {uint16_t{0}, uint16_t{1}, uint16_t{2}, uint16_t{200}, uint16_t{0xFFFF}}) {
    StoreImage img(0x400);
    VarOptions o;
    o.auth = AuthFields{};
    size_t a = img.AddVariable(u"Auth", kVendorA, {1}, o);
    img.AddVariable(u"Next", kVendorA, {2});
    uint16_t size = ReadLe16(img.bytes().data() + a + offsetof(NvarHeader, Size));
    // ExtSize is the last two bytes of the record, low byte first, so it is found from the end by
    // way of the header's Size. Size itself stays intact, which is what lets the walk still reach
    // "Next".
    img.bytes()[a + size - 2] = static_cast<uint8_t>(extSize);
    img.bytes()[a + size - 1] = static_cast<uint8_t>(extSize >> 8);
    VarStore s = Describe(img);
    EXPECT_FALSE(IsValidRecord(s.Base + a, &s)) << extSize;
    EXPECT_EQ(ReadVar(s, u"Auth", kVendorA).status, uefi::EFI_NOT_FOUND) << extSize;
    EXPECT_EQ(ReadVar(s, u"Next", kVendorA).data, Bytes{2}) << extSize;
  }
}

// An update counts only when it is both committed and reachable through the links. The four
// updates cover linked twice, committed but unlinked, and not committed, so the second one must
// win although two later records follow it in the store.
TEST(UpdateChain, DataComesFromTheNewestLinkedCommittedInstance) {
  StoreImage img(0x800);
  size_t head = img.AddVariable(u"BootOrder", kGlobalGuid, {1, 0});
  img.AddUpdate(head, {2, 0});
  size_t second = img.AddUpdate(head, {3, 0, 4, 0});
  UpdateOptions unlinked;
  unlinked.link = false;
  img.AddUpdate(head, {7, 7}, unlinked);  // committed, never linked
  UpdateOptions torn;
  torn.committed = false;
  img.AddUpdate(head, {8, 8}, torn);
  VarStore s = Describe(img);
  EXPECT_EQ(Offset(s, LatestInstance(s.Base + head, &s)), second);
  EXPECT_EQ(ReadVar(s, u"BootOrder", kGlobalGuid).data, (Bytes{3, 0, 4, 0}));
  // Update records carry no name of their own, so the walk lists the variable once however many
  // instances exist, the unlinked one included.
  EXPECT_EQ(Names(s), std::vector<std::string>{"BootOrder"});
}

TEST(UpdateChain, LinkToAnotherHeadWithLongerNameReportsAbortedInsteadOfReadingPastIt) {
  // The chain of one head leads to another, "B" with no data (13 bytes):
  // the first head's data offset (11 + its name size) may not fit inside
  // the record the chain ends on. Exactly at its end is an empty value;
  // one byte past it is corrupt.
  struct Case {
    const char16_t* name;
    // The name size includes the terminator. "A" takes 2 bytes, so its data would start at 11 + 2
    // = 13, exactly the end of the 13-byte target. "AB" gives 14, one byte past it, and the long
    // name gives 33.
    bool aborted;
  } cases[] = {{u"A", false}, {u"AB", true}, {u"AVeryLongVariableName", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::u16string(c.name).size());
    StoreImage img(0x400);
    size_t a = img.AddVariable(c.name, kVendorA, {1});
    size_t b = img.AddVariable(u"B", kVendorA, {});
    // Next is a distance from the start of the record that holds it, not an offset into the store.
    img.SetNext(a, static_cast<uint32_t>(b - a));
    VarStore s = Describe(img);
    EXPECT_EQ(Offset(s, LatestInstance(s.Base + a, &s)), b);
    uint64_t nameSize = 0;
    ASSERT_EQ(FindVariableInStore(c.name, &kVendorA, &nameSize, &s), s.Base + a);
    // The 99 is a marker: it shows that the size is really written as 0 for the empty value. A
    // null pointer means corrupt, whereas an empty value still returns a non-null pointer.
    uint64_t dataSize = 99;
    const uint8_t* data = RecordData(s.Base + a, nameSize, &dataSize, &s);
    EXPECT_EQ(data == nullptr, c.aborted);
    if (c.aborted) {
      EXPECT_EQ(ReadVar(s, c.name, kVendorA).status, uefi::EFI_ABORTED);
    } else {
      EXPECT_EQ(dataSize, 0u);
    }
  }
}

TEST(Names, GuidFieldCutShortByTheExtensionMatchesNothing) {
  // The record body (before the extension) ends inside the GUID field, so
  // there is no name. The bytes where a name would start spell one (the
  // ExtSize 3, 0): a match must not be found there.
  const Guid endsInZero = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x00}};
  const uint8_t* g = reinterpret_cast<const uint8_t*>(&endsInZero);
  struct Case {
    const char* what;
    RawRecord raw;
  };
  const Case cases[] = {
      // Body end at 10: the GUID index is the ExtAttributes byte.
      {"index form", {0x5241564E, std::nullopt, 0xFFFFFF, 0x92, {0x00, 0x03, 0x00}}},
      // Body end at 25: 15 GUID bytes, the 16th is the ExtAttributes byte.
      {"inline form", {0x5241564E, std::nullopt, 0xFFFFFF, 0x96, [&] {
         Bytes b(18, 0x00);
         std::memcpy(b.data(), g, 15);
         b[16] = 0x03;
         return b;
       }()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage img(0x200);
    // Registering the GUID makes index 0 resolve to it. Otherwise the index form would fail to
    // match for lack of a GUID, and the end-of-body check would go untested.
    img.GuidIndexOf(endsInZero);
    size_t at = img.AddRaw(c.raw);
    VarStore s = Describe(img);
    // The record must count as valid here, so that the refusals below come from the name and GUID
    // lookup and not from the validity check.
    ASSERT_TRUE(IsValidRecord(s.Base + at, &s));
    uint64_t nameSize = 0;
    EXPECT_FALSE(RecordMatches(s.Base + at, u"\x03", &endsInZero, &nameSize, &s));
    EXPECT_EQ(FindVariableInStore(u"\x03", &endsInZero, &nameSize, &s), nullptr);
    EXPECT_EQ(RecordGuid(s.Base + at, &s), nullptr);
  }
}

TEST(Names, OneByteAndUcs2NamesMatchTheirUcs2FormCaseSensitively) {
  StoreImage img(0x800);
  const std::u16string cafe = u"Caf\u00e9";
  const std::u16string wide = u"\u0416Var";
  size_t c = img.AddVariable(cafe, kVendorA, {1});
  size_t w = img.AddVariable(wide, kVendorA, {2});
  img.AddVariable(u"BootOrder", kVendorA, {3});
  img.AddVariable(u"bootorder", kVendorA, {4});
  VarStore s = Describe(img);
  EXPECT_TRUE(RecordFlags(s.Base + c) & RECORD_ASCII_NAME);
  EXPECT_FALSE(RecordFlags(s.Base + w) & RECORD_ASCII_NAME);
  EXPECT_EQ(ReadVar(s, cafe, kVendorA).data, Bytes{1});
  EXPECT_EQ(ReadVar(s, wide, kVendorA).data, Bytes{2});
  EXPECT_EQ(ReadVar(s, u"BootOrder", kVendorA).data, Bytes{3});
  EXPECT_EQ(ReadVar(s, u"bootorder", kVendorA).data, Bytes{4});
  EXPECT_EQ(ReadVar(s, u"BOOTORDER", kVendorA).status, uefi::EFI_NOT_FOUND);
  EXPECT_EQ(ReadVar(s, u"Boot", kVendorA).status, uefi::EFI_NOT_FOUND);
  EXPECT_EQ(ReadVar(s, u"BootOrderX", kVendorA).status, uefi::EFI_NOT_FOUND);
  EXPECT_EQ(ReadVar(s, u"BootOrder", kVendorB).status, uefi::EFI_NOT_FOUND);

  Char16 out[8];
  // Sizes are in bytes of UCS-2 output, not characters: four characters and the terminator need
  // 10. The failed call stores that need in size, so the second call can succeed with the same
  // variable.
  uint64_t size = 4;
  EXPECT_EQ(RecordNameCopy(s.Base + c, &s, out, &size), uefi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(RecordNameCopy(s.Base + c, &s, out, &size), uefi::EFI_SUCCESS);
  EXPECT_EQ(std::u16string(out), cafe);
  uint64_t nameSize = 0;
  EXPECT_TRUE(RecordMatches(s.Base + w, wide.c_str(), &kVendorA, &nameSize, &s));
  // This is the size of the name as stored in the record: five UCS-2 units with the terminator,
  // hence 10 bytes.
  EXPECT_EQ(nameSize, 10u);
}

TEST(Names, SameVariableComparesEncodingStoreKindGuidAndName) {
  StoreImage a(0x400), b(0x400);
  size_t a1 = a.AddVariable(u"Lang", kVendorA, {1});
  size_t a2 = a.AddVariable(u"Lang", kVendorB, {1});
  VarOptions wide;
  wide.forceUcs2 = true;
  size_t a3 = a.AddVariable(u"Lang", kVendorA, {1}, wide);
  // Taking the first index for kVendorB gives kVendorA different index bytes in the two images.
  // The comparison therefore has to resolve each index through its own store.
  b.GuidIndexOf(kVendorB);  // same GUID under another index
  size_t b1 = b.AddVariable(u"Lang", kVendorA, {2});
  VarStore sa = Describe(a), sb = Describe(b);
  EXPECT_TRUE(SameVariable(sa.Base + a1, &sa, sb.Base + b1, &sb));
  EXPECT_FALSE(SameVariable(sa.Base + a2, &sa, sb.Base + b1, &sb));
  // The same characters in the other encoding count as a different variable here, although a
  // lookup by name matches either form.
  EXPECT_FALSE(SameVariable(sa.Base + a3, &sa, sb.Base + b1, &sb));
  VarStore volatileB = Describe(b, 0);
  EXPECT_FALSE(SameVariable(sa.Base + a1, &sa, volatileB.Base + b1, &volatileB));
}

TEST(Attributes, DerivedFromFlagsStoreKindAndAuthenticationBits) {
  StoreImage img(0x800);
  VarOptions bs;
  bs.attributes = 0x03;
  VarOptions hw;
  hw.attributes = 0x0F;
  VarOptions auth;
  auth.auth = AuthFields{0x20, 5, {}};
  size_t h1 = img.AddVariable(u"Bs", kVendorA, {1}, bs);
  size_t h2 = img.AddVariable(u"Hw", kVendorA, {1}, hw);
  size_t h3 = img.AddVariable(u"Auth", kVendorA, {1}, auth);
  size_t u = img.AddUpdate(h1, {2});
  VarStore nv = Describe(img);
  // The same bytes are described a second time as a volatile store. The non-volatile bit comes
  // from the store and not from the record, so the first variable reads 0x03 in one and 0x02 in
  // the other.
  VarStore vol = Describe(img, 0);
  uint32_t a = 0;
  ASSERT_EQ(RecordAttributes(nv.Base + h1, &nv, &a), uefi::EFI_SUCCESS);
  EXPECT_EQ(a, 0x03u);
  ASSERT_EQ(RecordAttributes(vol.Base + h1, &vol, &a), uefi::EFI_SUCCESS);
  EXPECT_EQ(a, 0x02u);
  ASSERT_EQ(RecordAttributes(nv.Base + h2, &nv, &a), uefi::EFI_SUCCESS);
  EXPECT_EQ(a, 0x0Fu);
  ASSERT_EQ(RecordAttributes(nv.Base + h3, &nv, &a), uefi::EFI_SUCCESS);
  // The default attributes 0x07 are joined by 0x20 from the extension's attribute byte.
  EXPECT_EQ(a, 0x27u);
  // An update record holds only data, so attributes can be asked of a head only.
  EXPECT_EQ(RecordAttributes(nv.Base + u, &nv, &a), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(RecordAttributes(nullptr, &nv, &a), uefi::EFI_INVALID_PARAMETER);
}

TEST(Attributes, AuthenticatedFlagWithoutExtensionAddsNoAuthenticationBits) {
  // The flag alone names no extension: the byte after the record (here one
  // with both authentication bits set) belongs to whatever follows it.
  StoreImage img(0x400);
  VarOptions o;
  o.authFlag = true;
  size_t head = img.AddVariable(u"Flagged", kVendorA, {1}, o);
  img.AddBytes({0x30, 0x30, 0x30});
  VarStore s = Describe(img);
  ASSERT_TRUE(IsValidRecord(s.Base + head, &s));
  uint32_t a = 0;
  ASSERT_EQ(RecordAttributes(s.Base + head, &s, &a), uefi::EFI_SUCCESS);
  EXPECT_EQ(a, 0x07u);
  AuthInfo info;
  ReadAuthInfo(s.Base + head, &s, &info);
  // The attributes in AuthInfo are the authentication bits plus the store's non-volatile bit.
  // Boot-service and runtime access, which make up the rest of 0x07 above, are not included.
  EXPECT_EQ(info.Attributes, 0x01);
  EXPECT_EQ(info.AuthStamp, 0u);
}

TEST(AuthInfo, StampFromNewestInstanceDigestFromHead) {
  StoreImage img(0x800);
  VarOptions o;
  o.auth = AuthFields{0x20, 100, {}};
  for (int i = 0; i < 32; ++i) o.auth->digest[i] = static_cast<uint8_t>(i + 1);
  size_t head = img.AddVariable(u"db", kVendorA, {1}, o);
  UpdateOptions u;
  // The update's attributes are 0 and its digest is left empty, so taking either from the newest
  // instance would show. The expected 0x21 is the head's 0x20 plus the non-volatile bit, while the
  // stamp moves from 100 to 200.
  u.auth = AuthFields{0, 200, {}};
  img.AddUpdate(head, {2}, u);
  VarStore s = Describe(img);
  AuthInfo info;
  ReadAuthInfo(s.Base + head, &s, &info);
  EXPECT_EQ(info.Attributes, 0x21);
  EXPECT_EQ(info.AuthStamp, 200u);
  EXPECT_EQ(info.AuthKeyDigest[0], 1);
  EXPECT_EQ(info.AuthKeyDigest[31], 32);
  VarStore vol = Describe(img, 0);
  ReadAuthInfo(vol.Base + head, &vol, &info);
  EXPECT_EQ(info.Attributes, 0x20);
}

TEST(AuthInfo, ShortChecksumOnlyExtensionYieldsNoStampOrDigest) {
  // An authenticated head whose extension only carries a checksum: stamp and
  // digest would lie past the extension, in the next record.
  StoreImage img(0x400);
  VarOptions o;
  o.authFlag = true;
  o.checksum = true;
  size_t head = img.AddVariable(u"Odd", kVendorA, {1}, o);
  // The neighbour is filled with non-zero bytes, so a digest read past the short extension would
  // not come out as zeros.
  img.AddVariable(u"Neighbour", kVendorA, Bytes(48, 0x5A));
  VarStore s = Describe(img);
  ASSERT_TRUE(IsValidRecord(s.Base + head, &s));
  AuthInfo info;
  // Filling the structure beforehand proves that ReadAuthInfo writes the zeros itself when the
  // fields are missing, and does not leave the caller's old contents.
  std::memset(&info, 0xCC, sizeof(info));
  ReadAuthInfo(s.Base + head, &s, &info);
  EXPECT_EQ(info.Attributes, 0x01);
  EXPECT_EQ(info.AuthStamp, 0u);
  for (uint8_t b : info.AuthKeyDigest) EXPECT_EQ(b, 0);
  uint32_t a = 0;
  ASSERT_EQ(RecordAttributes(s.Base + head, &s, &a), uefi::EFI_SUCCESS);
  EXPECT_EQ(a, 0x07u);  // the checksum bit is not an authentication bit
}

TEST(ReadRecordData, ReportsSizeAndRefusesSmallBuffers) {
  StoreImage img(0x400);
  img.AddVariable(u"V", kVendorA, {1, 2, 3, 4});
  img.AddVariable(u"Empty", kVendorA, {});
  VarStore s = Describe(img);
  // Size is the buffer's capacity on the way in and the value's length on the way out. With 2
  // bytes for a 4-byte value the call reports 4, still returns the head, and leaves the buffer
  // untouched.
  uint64_t size = 2;
  uint8_t buf[8] = {};
  uint8_t* head = nullptr;
  EXPECT_EQ(GetVariableInStore(u"V", &kVendorA, nullptr, &size, buf, &s, &head), uefi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 4u);
  EXPECT_NE(head, nullptr);
  EXPECT_EQ(buf[0], 0);
  // Size still holds the 4 from the call before, so the capacity is sufficient and the null buffer
  // alone causes the error. With an empty value a null buffer is accepted, because there is
  // nothing to copy.
  EXPECT_EQ(GetVariableInStore(u"V", &kVendorA, nullptr, &size, nullptr, &s, nullptr),
            uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetVariableInStore(u"V", nullptr, nullptr, &size, buf, &s, nullptr), uefi::EFI_INVALID_PARAMETER);
  size = 0;
  EXPECT_EQ(GetVariableInStore(u"Empty", &kVendorA, nullptr, &size, nullptr, &s, nullptr), uefi::EFI_SUCCESS);
  EXPECT_EQ(size, 0u);
  size = 8;
  EXPECT_EQ(GetVariableInStore(u"Nope", &kVendorA, nullptr, &size, buf, &s, &head), uefi::EFI_NOT_FOUND);
  // The head pointer set by the first call is cleared on a miss, so a caller cannot go on with an
  // earlier result.
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(ReadRecordData(nullptr, 0, nullptr, &size, buf, &s), uefi::EFI_NOT_FOUND);
}

TEST(Walk, DeletedAndDataOnlyRecordsAreNeverReturnedAsVariables) {
  StoreImage img(0x800);
  VarOptions del;
  del.deleted = true;
  size_t a = img.AddVariable(u"Gone", kVendorA, {1}, del);
  // The update of a deleted head is itself committed but has no live head, so it must not bring
  // the variable back. The later "Gone" is a separate, live head and is found normally.
  img.AddUpdate(a, {2});
  size_t b = img.AddVariable(u"Kept", kVendorA, {3});
  img.AddVariable(u"Gone", kVendorA, {4});
  VarStore s = Describe(img);
  // Names come in store order, so "Kept" precedes the second "Gone".
  EXPECT_EQ(Names(s), (std::vector<std::string>{"Kept", "Gone"}));
  EXPECT_EQ(ReadVar(s, u"Gone", kVendorA).data, Bytes{4});
  EXPECT_EQ(Offset(s, FirstVariable(&s)), b);
}

}  // namespace
}  // namespace store_test
