// The two record writers through a fault-injecting StoreOps, and the
// recovery of Free after a write that failed part way.
#include "tests/store/store_test_util.h"

namespace store_test {
namespace {

constexpr uint8_t kErasedByte = 0xFF;

bool Erased(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != kErasedByte) return false;
  return true;
}

// A memory store over a builder image, written through a FaultOps.
struct WriteFixture {
  StoreImage img;
  FaultOps ops;
  VarStore s;
  explicit WriteFixture(size_t size = 0x1000) : img(size) { Reload(); }
  void Reload() { s = Describe(img, VAR_STORE_NON_VOLATILE, &ops); }
  // A fresh descriptor loaded from the bytes as they are now.
  VarStore Reloaded() { return Describe(img, VAR_STORE_NON_VOLATILE, &ops); }
  Status Create(std::u16string_view name, const Guid& g, const Bytes& data, uint32_t attributes = 0x07,
                const AuthInfo* auth = nullptr) {
    std::u16string n(name);
    return CreateVariableRecord(n.c_str(), &g, attributes, data.size(), data.data(), &s, nullptr, auth,
                                nullptr, 0);
  }
  Status Update(std::u16string_view name, const Guid& g, const Bytes& data, uint32_t attributes = 0x07,
                const AuthInfo* auth = nullptr) {
    std::u16string n(name);
    uint64_t nameSize = 0;
    uint8_t* head = FindVariableInStore(n.c_str(), &g, &nameSize, &s);
    if (head == nullptr) return uefi::EFI_NOT_FOUND;
    return AppendUpdateRecord(head, nameSize, attributes, data.size(), data.data(), LatestInstance(head, &s),
                              auth, &s, &ops);
  }
  size_t FreeOffset() const { return static_cast<size_t>(s.Free - s.Base); }
};

TEST(CreateVariableRecord, WritesBodyThenSignatureAndReusesGuidEntries) {
  WriteFixture f;
  ASSERT_EQ(f.Create(u"BootOrder", kGlobalGuid, {1, 0, 2, 0}), uefi::EFI_SUCCESS);
  // New GUID: table entry, the record without its signature, the signature.
  ASSERT_EQ(f.ops.writeCalls.size(), 3u);
  EXPECT_EQ(f.ops.writeCalls[0].address, f.s.Base + f.s.Size - 16);
  EXPECT_EQ(f.ops.writeCalls[1].address, f.s.Base);
  EXPECT_EQ(f.ops.writeCalls[1].length, 10u + 1 + 10 + 4);
  EXPECT_EQ(f.ops.writeCalls[2].length, 4u);
  EXPECT_EQ(f.ops.beginWrites, 1);
  EXPECT_EQ(f.ops.endWrites, 1);
  EXPECT_EQ(f.s.GuidCount, 1);
  EXPECT_EQ(f.FreeOffset(), 25u);
  EXPECT_EQ(f.s.LastRecordSize, 25u);
  EXPECT_EQ(RecordFlags(f.s.Base), RECORD_VALID | RECORD_ASCII_NAME | RECORD_RUNTIME);

  ASSERT_EQ(f.Create(u"Timeout", kGlobalGuid, {5, 0}, 0x03), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.ops.writeCalls.size(), 5u);  // known GUID: no table write
  EXPECT_EQ(f.s.GuidCount, 1);
  ASSERT_EQ(f.Create(u"\u0416", kVendorA, {7}, 0x0B), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.s.GuidCount, 2);

  VarStore r = f.Reloaded();
  EXPECT_EQ(r.Free, f.s.Free);
  EXPECT_EQ(r.GuidCount, f.s.GuidCount);
  EXPECT_EQ(r.LastRecordSize, f.s.LastRecordSize);
  Read boot = ReadVar(r, u"BootOrder", kGlobalGuid);
  EXPECT_EQ(boot.data, (Bytes{1, 0, 2, 0}));
  EXPECT_EQ(boot.attributes, 0x07u);
  EXPECT_EQ(ReadVar(r, u"Timeout", kGlobalGuid).attributes, 0x03u);
  Read wide = ReadVar(r, u"\u0416", kVendorA);
  EXPECT_EQ(wide.data, Bytes{7});
  EXPECT_EQ(wide.attributes, 0x0Bu);
}

TEST(CreateVariableRecord, AuthenticatedHeadCarriesItsExtension) {
  WriteFixture f;
  AuthInfo in{};
  in.AuthStamp = 0x1122334455667788ull;
  for (int i = 0; i < 32; ++i) in.AuthKeyDigest[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(f.Create(u"db", kVendorA, {1, 2, 3}, 0x27, &in), uefi::EFI_SUCCESS);
  uint8_t* h = f.s.Base;
  EXPECT_EQ(RecordFlags(h) & (RECORD_AUTHENTICATED | RECORD_EXT_HEADER), RECORD_AUTHENTICATED | RECORD_EXT_HEADER);
  EXPECT_EQ(RecordExtSize(h), 43u);
  EXPECT_EQ(RecordSize(h), 10u + 1 + 3 + 3 + 43);
  EXPECT_EQ(ReadVar(f.s, u"db", kVendorA).data, (Bytes{1, 2, 3}));
  AuthInfo out;
  ReadAuthInfo(h, &f.s, &out);
  EXPECT_EQ(out.Attributes, 0x21);
  EXPECT_EQ(out.AuthStamp, in.AuthStamp);
  EXPECT_EQ(std::memcmp(out.AuthKeyDigest, in.AuthKeyDigest, 32), 0);
  uint32_t a = 0;
  ASSERT_EQ(RecordAttributes(h, &f.s, &a), uefi::EFI_SUCCESS);
  EXPECT_EQ(a, 0x27u);
}

TEST(CreateVariableRecord, AppendDataGoesInFrontOfTheNewData) {
  WriteFixture f;
  const uint8_t old[] = {1, 2};
  const uint8_t add[] = {3};
  ASSERT_EQ(CreateVariableRecord(u"V", &kVendorA, 0x07, 1, add, &f.s, nullptr, nullptr, old, 2), uefi::EFI_SUCCESS);
  EXPECT_EQ(ReadVar(f.s, u"V", kVendorA).data, (Bytes{1, 2, 3}));
}

TEST(CreateVariableRecord, RefusesWithoutProgrammingWhenTooBigOrFull) {
  WriteFixture f(0x200);
  // Exactly at the space rule: Free + size + 16 (new GUID) = Size - 16 x 1 - 10.
  const size_t room = 0x200 - 16 - 10 - 16;
  const size_t fixed = 10 + 1 + 2;  // header, GuidIndex, "V\0"
  Bytes exact(room - fixed, 0x5A);
  {
    WriteFixture g(0x200);
    Bytes over(room - fixed + 1, 0x5A);
    EXPECT_EQ(g.Create(u"V", kVendorA, over), uefi::EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(g.ops.beginWrites, 0);
    EXPECT_EQ(g.ops.writes, 0);
    EXPECT_TRUE(Erased(g.img.data(), g.img.size()));
  }
  ASSERT_EQ(f.Create(u"V", kVendorA, exact), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.FreeOffset(), 0x200u - 16 * (f.s.GuidCount + 1) - 10);
  // Full now, even for an empty value under the known GUID.
  EXPECT_EQ(f.Create(u"W", kVendorA, {}), uefi::EFI_OUT_OF_RESOURCES);

  // A GUID not yet in the table still reserves its entry when the record
  // carries it inline (a copy of an inline-GUID head).
  for (size_t extra : {size_t{0}, size_t{1}}) {
    WriteFixture g(0x200);
    const uint8_t inlineSource[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, RECORD_INLINE_GUID};
    Bytes value(room - (10 + 16 + 2) + extra, 0x5A);
    EXPECT_EQ(CreateVariableRecord(u"V", &kVendorA, 7, value.size(), value.data(), &g.s, inlineSource, nullptr,
                                   nullptr, 0),
              extra ? uefi::EFI_OUT_OF_RESOURCES : uefi::EFI_SUCCESS)
        << extra;
  }

  // Records above 0xFFFE bytes cannot be described by the Size field.
  WriteFixture big(0x20000);
  Bytes huge(0xFFFE - 13 + 1, 1);  // one byte too many for "V" under an index
  EXPECT_EQ(big.Create(u"V", kVendorA, huge), uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(big.ops.beginWrites, 0);
  EXPECT_EQ(big.ops.writes, 0);
  huge.pop_back();
  EXPECT_EQ(big.Create(u"V", kVendorA, huge), uefi::EFI_SUCCESS);
  EXPECT_EQ(RecordSize(big.s.Base), 0xFFFEu);
  EXPECT_EQ(ReadVar(big.s, u"V", kVendorA).data.size(), huge.size());
  // A size that would overflow the sum is refused the same way.
  EXPECT_EQ(CreateVariableRecord(u"V", &kVendorA, 7, ~0ull - 4, huge.data(), &big.s, nullptr, nullptr, huge.data(),
                                 8),
            uefi::EFI_OUT_OF_RESOURCES);

  VarStore readOnly = f.s;
  readOnly.Ops = nullptr;
  EXPECT_EQ(CreateVariableRecord(u"X", &kVendorA, 7, 0, nullptr, &readOnly, nullptr, nullptr, nullptr, 0),
            uefi::EFI_UNSUPPORTED);
}

TEST(CreateVariableRecord, The257thGuidAndCopiedInlineGuidsAreWrittenInline) {
  WriteFixture f(0x8000);
  for (uint32_t i = 0; i < 256; ++i) {
    Guid g = kVendorA;
    g.Data1 = i;
    ASSERT_EQ(f.Create(u"G", g, {}), uefi::EFI_SUCCESS) << i;
  }
  EXPECT_EQ(f.s.GuidCount, 256);
  Guid g257 = kVendorA;
  g257.Data1 = 999;
  uint8_t* at = f.s.Free;
  ASSERT_EQ(f.Create(u"G", g257, {4}), uefi::EFI_SUCCESS);
  EXPECT_TRUE(RecordFlags(at) & RECORD_INLINE_GUID);
  EXPECT_EQ(f.s.GuidCount, 256);
  EXPECT_EQ(ReadVar(f.s, u"G", g257).data, Bytes{4});
  // A known GUID still uses its index.
  Guid known = kVendorA;
  known.Data1 = 5;
  at = f.s.Free;
  ASSERT_EQ(f.Create(u"H", known, {5}), uefi::EFI_SUCCESS);
  EXPECT_FALSE(RecordFlags(at) & RECORD_INLINE_GUID);

  // Copying a record whose GUID is inline keeps it inline.
  StoreImage src(0x200);
  VarOptions o;
  o.inlineGuid = true;
  size_t h = src.AddVariable(u"Inl", kVendorB, {6}, o);
  WriteFixture dst;
  const uint8_t six = 6;
  ASSERT_EQ(CreateVariableRecord(u"Inl", &kVendorB, 7, 1, &six, &dst.s, src.data() + h, nullptr, nullptr, 0),
            uefi::EFI_SUCCESS);
  EXPECT_TRUE(RecordFlags(dst.s.Base) & RECORD_INLINE_GUID);
  EXPECT_EQ(dst.s.GuidCount, 0);
  EXPECT_EQ(ReadVar(dst.s, u"Inl", kVendorB).data, Bytes{6});
}

// Which Write fails, how many of its bytes still land, and what the store
// must look like afterwards.
struct WriteFault {
  const char* what;
  bool failBegin;
  int failWriteAt;
  size_t landBytes;
  // Expected Free relative to where the record started; -1 = unchanged.
  long freeDelta;
  bool lastRecordSizeIsRecord;
  bool visible;  // the variable reads back after the failure
};

TEST(CreateVariableRecord, EachFailingStepReportsDeviceErrorAndLeavesARecoverableStore) {
  // "Gone" under a new GUID: Write 0 = GUID entry, 1 = body, 2 = signature.
  const size_t recordSize = 10 + 1 + 5 + 3;
  const WriteFault faults[] = {
      {"BeginWrite refused", true, -1, 0, -1, false, false},
      {"GUID entry fails", false, 0, 0, -1, false, false},
      {"GUID entry half programmed", false, 0, 7, -1, false, false},
      {"body fails before its size lands", false, 1, 4, -1, false, false},
      {"body fails with half its size", false, 1, 5, 4, true, false},
      {"body fails after its size", false, 1, 12, static_cast<long>(recordSize), false, false},
      {"signature fails", false, 2, 0, static_cast<long>(recordSize), false, false},
      {"signature lands but reports failure", false, 2, 4, static_cast<long>(recordSize), false, true},
  };
  for (const WriteFault& w : faults) {
    SCOPED_TRACE(w.what);
    WriteFixture f;
    ASSERT_EQ(f.Create(u"Keep", kVendorA, {1}), uefi::EFI_SUCCESS);
    f.ops.failBeginWrite = w.failBegin;
    f.ops.failWriteAt = w.failWriteAt < 0 ? -1 : f.ops.writes + w.failWriteAt;
    f.ops.landBytes = w.landBytes;
    size_t at = f.FreeOffset();
    int16_t guids = f.s.GuidCount;
    uint16_t lastBefore = f.s.LastRecordSize;
    EXPECT_EQ(f.Create(u"Gone", kVendorB, {2, 3, 4}), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(f.ops.beginWrites, f.ops.endWrites);
    EXPECT_EQ(f.FreeOffset(), w.freeDelta < 0 ? at : at + static_cast<size_t>(w.freeDelta));
    EXPECT_EQ(f.s.LastRecordSize, w.lastRecordSizeIsRecord ? recordSize : (w.freeDelta < 0 ? lastBefore : 0u));
    // A GUID entry, once tried, is never handed out again.
    EXPECT_EQ(f.s.GuidCount, guids + (w.failBegin ? 0 : 1));
    EXPECT_EQ(ReadVar(f.s, u"Gone", kVendorB).status == uefi::EFI_SUCCESS, w.visible);
    EXPECT_EQ(ReadVar(f.s, u"Keep", kVendorA).data, Bytes{1});
    if (w.freeDelta < 0) {
      EXPECT_TRUE(Erased(f.s.Base + at, recordSize));
    }

    // The store takes the next write, and a reload agrees with what was written.
    f.ops.failBeginWrite = false;
    f.ops.failWriteAt = -1;
    if (!w.lastRecordSizeIsRecord) {
      ASSERT_EQ(f.Create(u"Next", kVendorB, {9}), uefi::EFI_SUCCESS);
      VarStore r = f.Reloaded();
      EXPECT_EQ(ReadVar(r, u"Next", kVendorB).data, Bytes{9});
      EXPECT_EQ(ReadVar(r, u"Keep", kVendorA).data, Bytes{1});
      EXPECT_EQ(r.Free, f.s.Free);
      EXPECT_GE(r.GuidCount, f.s.GuidCount);
    }
  }
}

TEST(AppendUpdateRecord, AppendsLinksAndReadsTheNewestValue) {
  WriteFixture f;
  ASSERT_EQ(f.Create(u"BootOrder", kGlobalGuid, {1, 0}), uefi::EFI_SUCCESS);
  size_t writes = f.ops.writes;
  ASSERT_EQ(f.Update(u"BootOrder", kGlobalGuid, {2, 0}), uefi::EFI_SUCCESS);
  // Body, signature, link of the previous instance.
  ASSERT_EQ(f.ops.writes - writes, 3u);
  EXPECT_EQ(f.ops.writeCalls.back().address, f.s.Base + offsetof(NvarHeader, Next));
  EXPECT_EQ(f.ops.writeCalls.back().length, 3u);
  EXPECT_EQ(RecordFlags(f.s.Free - 12), RECORD_VALID | RECORD_DATA_ONLY);
  EXPECT_EQ(f.s.LastRecordSize, 12u);
  ASSERT_EQ(f.Update(u"BootOrder", kGlobalGuid, {3, 0}, 0x07 | uefi::EFI_VARIABLE_APPEND_WRITE), uefi::EFI_SUCCESS);
  EXPECT_EQ(ReadVar(f.s, u"BootOrder", kGlobalGuid).data, (Bytes{2, 0, 3, 0}));
  VarStore r = f.Reloaded();
  EXPECT_EQ(ReadVar(r, u"BootOrder", kGlobalGuid).data, (Bytes{2, 0, 3, 0}));
  EXPECT_EQ(r.Free, f.s.Free);
  EXPECT_EQ(r.LastRecordSize, f.s.LastRecordSize);
  EXPECT_EQ(Names(r), std::vector<std::string>{"BootOrder"});

  // The same bytes again without append programs nothing.
  writes = f.ops.writes;
  int begins = f.ops.beginWrites;
  EXPECT_EQ(f.Update(u"BootOrder", kGlobalGuid, {2, 0, 3, 0}), uefi::EFI_SUCCESS);
  EXPECT_EQ(f.ops.writes, static_cast<int>(writes));
  EXPECT_EQ(f.ops.beginWrites, begins);
  // ... but an empty append still writes a record (the caller asked for one).
  EXPECT_EQ(f.Update(u"BootOrder", kGlobalGuid, {}, 0x47), uefi::EFI_SUCCESS);
  EXPECT_GT(f.ops.writes, static_cast<int>(writes));
  // Appending bytes equal to the whole current value is no "same data".
  EXPECT_EQ(f.Update(u"BootOrder", kGlobalGuid, {2, 0, 3, 0}, 0x47), uefi::EFI_SUCCESS);
  EXPECT_EQ(ReadVar(f.s, u"BootOrder", kGlobalGuid).data, (Bytes{2, 0, 3, 0, 2, 0, 3, 0}));
}

TEST(AppendUpdateRecord, AuthenticatedUpdateCarriesOnlyItsStamp) {
  WriteFixture f;
  AuthInfo a{};
  a.AuthStamp = 10;
  a.AuthKeyDigest[0] = 0x77;
  ASSERT_EQ(f.Create(u"KEK", kGlobalGuid, {1}, 0x27, &a), uefi::EFI_SUCCESS);
  a.AuthStamp = 20;
  a.AuthKeyDigest[0] = 0x88;
  ASSERT_EQ(f.Update(u"KEK", kGlobalGuid, {2}, 0x27, &a), uefi::EFI_SUCCESS);
  uint8_t* u = f.s.Free - (10 + 1 + 11);
  EXPECT_EQ(RecordFlags(u), 0xD8);
  EXPECT_EQ(RecordExtSize(u), 11u);
  AuthInfo out;
  ReadAuthInfo(f.s.Base, &f.s, &out);
  EXPECT_EQ(out.AuthStamp, 20u);
  EXPECT_EQ(out.AuthKeyDigest[0], 0x77);  // the digest stays the head's
  EXPECT_EQ(ReadVar(f.s, u"KEK", kGlobalGuid).data, Bytes{2});
}

TEST(AppendUpdateRecord, RefusesDisagreeingAttributesAndOversizeBeforeProgramming) {
  WriteFixture f(0x20000);
  ASSERT_EQ(f.Create(u"V", kVendorA, {1}, 0x07), uefi::EFI_SUCCESS);
  ASSERT_EQ(f.Create(u"H", kVendorA, {1}, 0x0F), uefi::EFI_SUCCESS);
  struct Case {
    const char* name;
    uint32_t attributes;
  } cases[] = {{"V", 0x03}, {"V", 0x06}, {"V", 0x0F}, {"V", 0x17}, {"V", 0x27}, {"H", 0x07}};
  int writes = f.ops.writes;
  for (const Case& c : cases) {
    EXPECT_EQ(f.Update(U16(c.name), kVendorA, {2}, c.attributes), uefi::EFI_INVALID_PARAMETER) << c.attributes;
  }
  EXPECT_EQ(f.Update(u"V", kVendorA, Bytes(0xFFFE - 10 + 1, 1)), uefi::EFI_OUT_OF_RESOURCES);
  // Appending may push an allowed value over the limit.
  ASSERT_EQ(f.Update(u"V", kVendorA, Bytes(0x8000, 2)), uefi::EFI_SUCCESS);
  writes = f.ops.writes;
  EXPECT_EQ(f.Update(u"V", kVendorA, Bytes(0x8000, 3), 0x47), uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.ops.writes, writes);
  EXPECT_EQ(ReadVar(f.s, u"V", kVendorA).data, Bytes(0x8000, 2));

  // An instance that is already linked cannot take a second link.
  uint64_t nameSize = 0;
  uint8_t* head = FindVariableInStore(u"V", &kVendorA, &nameSize, &f.s);
  const uint8_t two = 2;
  EXPECT_EQ(AppendUpdateRecord(head, nameSize, 0x07, 1, &two, head, nullptr, &f.s, &f.ops),
            uefi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(f.ops.writes, writes);
  // Old data that cannot be located: no instance at all (nothing valid at
  // Free), or a name size that leaves no room for data.
  EXPECT_EQ(AppendUpdateRecord(head, nameSize, 0x07, 1, &two, f.s.Free, nullptr, &f.s, &f.ops), uefi::EFI_ABORTED);
  uint8_t* h = FindVariableInStore(u"H", &kVendorA, nullptr, &f.s);
  EXPECT_EQ(AppendUpdateRecord(h, 0x40, 0x0F, 1, &two, h, nullptr, &f.s, &f.ops), uefi::EFI_ABORTED);
  // ... reported only after the attributes agree.
  EXPECT_EQ(AppendUpdateRecord(head, nameSize, 0x03, 1, &two, f.s.Free, nullptr, &f.s, &f.ops),
            uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(f.ops.writes, writes);
  EXPECT_EQ(f.ops.beginWrites, f.ops.endWrites);
}

TEST(AppendUpdateRecord, EachFailingStepReportsDeviceErrorAndKeepsTheOldValue) {
  // Writes of one update: 0 = body, 1 = signature, 2 = link.
  const size_t recordSize = 10 + 2;
  const WriteFault faults[] = {
      {"BeginWrite refused", true, -1, 0, -1, false, false},
      {"body fails before its size lands", false, 0, 4, -1, false, false},
      {"body fails after its size", false, 0, 6, static_cast<long>(recordSize), false, false},
      {"signature fails", false, 1, 0, static_cast<long>(recordSize), false, false},
      {"link fails: committed but unreachable", false, 2, 0, 0, true, false},
      {"link lands but reports failure", false, 2, 3, static_cast<long>(recordSize), false, true},
      // One of three link bytes lands: the previous instance now links past
      // Free. It must keep its value rather than lose the variable.
      {"link torn after one byte", false, 2, 1, 0, true, false},
  };
  for (const WriteFault& w : faults) {
    SCOPED_TRACE(w.what);
    WriteFixture f;
    ASSERT_EQ(f.Create(u"Var", kVendorA, {1, 1}), uefi::EFI_SUCCESS);
    f.ops.failBeginWrite = w.failBegin;
    f.ops.failWriteAt = w.failWriteAt < 0 ? -1 : f.ops.writes + w.failWriteAt;
    f.ops.landBytes = w.landBytes;
    size_t at = f.FreeOffset();
    uint16_t lastBefore = f.s.LastRecordSize;
    EXPECT_EQ(f.Update(u"Var", kVendorA, {2, 2}), uefi::EFI_DEVICE_ERROR);
    EXPECT_EQ(f.ops.beginWrites, f.ops.endWrites);
    EXPECT_EQ(f.FreeOffset(), w.freeDelta < 0 ? at : at + static_cast<size_t>(w.freeDelta));
    EXPECT_EQ(f.s.LastRecordSize, w.lastRecordSizeIsRecord ? recordSize : (w.freeDelta < 0 ? lastBefore : 0u));
    EXPECT_EQ(ReadVar(f.s, u"Var", kVendorA).data, (w.visible ? Bytes{2, 2} : Bytes{1, 1}));
    VarStore r = f.Reloaded();
    EXPECT_EQ(ReadVar(r, u"Var", kVendorA).data, (w.visible ? Bytes{2, 2} : Bytes{1, 1}));
    EXPECT_EQ(Names(r), std::vector<std::string>{"Var"});
  }
}

TEST(RecoverAfterFailedWrite, MovesFreeOnlyPastBytesThatWereProgrammed) {
  StoreImage img(0x200);
  img.AddVariable(u"A", kVendorA, {1});
  VarStore s = Describe(img);
  uint8_t* p = s.Free;
  // Nothing built.
  RecoverAfterFailedWrite(&s, p, 20, nullptr);
  EXPECT_EQ(s.Free, p);
  // Built bytes all still erased.
  RecoverAfterFailedWrite(&s, p + 20, 20, nullptr);
  EXPECT_EQ(s.Free, p);
  // Size never landed but a later byte did: Free moves to that byte.
  p[7] = 0x00;
  RecoverAfterFailedWrite(&s, p + 20, 20, nullptr);
  EXPECT_EQ(s.Free, p + 7);
  EXPECT_EQ(s.LastRecordSize, 20u);
  // A writeEnd outside the image is ignored.
  VarStore t = Describe(img);
  RecoverAfterFailedWrite(&t, t.Base + t.Size + 1, 20, nullptr);
  EXPECT_EQ(t.Free, t.Base + 14);
}

TEST(DeleteRecord, ClearsOnlyTheValidBitInsideItsOwnWriteBracket) {
  WriteFixture f;
  ASSERT_EQ(f.Create(u"Del", kVendorA, {1}), uefi::EFI_SUCCESS);
  f.ops.writeCalls.clear();
  ASSERT_EQ(DeleteRecord(f.s.Base, &f.s), uefi::EFI_SUCCESS);
  ASSERT_EQ(f.ops.writeCalls.size(), 1u);
  EXPECT_EQ(f.ops.writeCalls[0].address, f.s.Base + offsetof(NvarHeader, Flags));
  EXPECT_EQ(f.ops.writeCalls[0].length, 1u);
  EXPECT_EQ(RecordFlags(f.s.Base), RECORD_ASCII_NAME | RECORD_RUNTIME);
  EXPECT_TRUE(IsValidRecord(f.s.Base, &f.s));
  EXPECT_EQ(ReadVar(f.s, u"Del", kVendorA).status, uefi::EFI_NOT_FOUND);
  f.ops.failWriteAt = f.ops.writes;
  EXPECT_EQ(DeleteRecord(f.s.Base, &f.s), uefi::EFI_DEVICE_ERROR);
  EXPECT_EQ(DeleteRecord(f.s.Free, &f.s), uefi::EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace store_test
