// Hostile store bytes: every reader must stay inside the image and end.
// Each case states one kind of damage with the store builder; the driver
// then loads the image from an exact-size copy (so a sanitizer sees any read
// past it), walks it every way, reads every variable, opens the defaults
// containers it holds and searches the chain with and without the index.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "tests/store/store_test_util.h"
#include "tests/support/store_exercise.h"

namespace store_test {
namespace {

using Names16 = std::vector<std::u16string>;

// Leaving visible empty means the names are not compared; the case then asks just for sound reads
// and an end. A headerLength of 0 makes the driver use the builder's own header length.
struct HostileCase {
  const char* what;
  std::function<StoreImage()> build;
  std::optional<Names16> visible;  // live variables the walk must show
  size_t headerLength = 0;         // taken from the image when it is a flash area
};

// The image copied into an allocation of exactly its size.
struct ExactImage {
  // An empty input still gets a one-byte allocation, while size stays 0, so readers are told the
  // true length and not the allocated one.
  explicit ExactImage(const Bytes& b) : size(b.size()), bytes(new uint8_t[b.empty() ? 1 : b.size()]) {
    std::memcpy(bytes.get(), b.data(), b.size());
  }
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

// The returned store points into img, so img must outlive it; the non-const reference keeps a
// temporary from being passed. The fields are filled before LoadStore, which works from them.
VarStore Load(ExactImage& img, uint32_t headerLength, uint8_t flags) {
  VarStore s{};
  s.Base = img.bytes.get();
  s.Size = img.size;
  s.HeaderLength = headerLength;
  s.Flags = flags;
  s.Ops = &gMemoryStoreOps;
  LoadStore(&s);
  return s;
}

// Low byte first: 3 becomes {3, 0}.
Bytes Le16Bytes(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Builds a small store to serve as the data of a defaults container. The fill callback does the
// damage on a fresh image.
StoreImage Nested(std::function<void(StoreImage&)> fill, size_t size = 0x200) {
  StoreImage n(size);
  fill(n);
  return n;
}

// The build lambdas run after this function has returned, so they capture by value, loop variables
// and the helper lambda included. Capturing by reference would leave them dangling.
std::vector<HostileCase> Cases() {
  std::vector<HostileCase> c;
  // The two healthy variables most cases place beside the damage. Where they follow it, seeing
  // both proves that the walk stepped over the bad record and did not stop there.
  auto two = [](StoreImage& s) {
    s.AddVariable(u"Alpha", kVendorA, {1});
    s.AddVariable(u"Beta", kVendorA, {2});
  };
  c.push_back({"torn first record keeps the rest visible",
               [=] { StoreImage s(0x400); s.AddTorn(40); two(s); return s; }, Names16{u"Alpha", u"Beta"}});
  c.push_back({"torn record whose size runs past the image",
               [=] {
                 StoreImage s(0x400);
                 two(s);
                 // The torn record comes last and claims 0xF000 = 61440 bytes in an image of 1024.
                 // Alpha and Beta lie before it and must still be listed.
                 s.SetSize(s.AddTorn(20, 0), 0xF000);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});
  // 0 would never advance the walk, 10 covers the bare header, and 0xFFFF runs past the image.
  // With no believable size there is no next record to step to, so Beta is expected to be lost.
  for (uint16_t size : {uint16_t{0}, uint16_t{10}, uint16_t{0xFFFF}}) {
    c.push_back({"committed record with an impossible size ends the walk",
                 [=] {
                   StoreImage s(0x400);
                   s.AddVariable(u"Alpha", kVendorA, {1});
                   VarOptions o;
                   o.sizeField = size;
                   s.AddVariable(u"Bad", kVendorA, {9, 9, 9}, o);
                   s.AddVariable(u"Beta", kVendorA, {2});
                   return s;
                 },
                 Names16{u"Alpha"}});
  }
  c.push_back({"size reaching past Free and the image",
               [=] {
                 StoreImage s(0x200);
                 s.AddVariable(u"Alpha", kVendorA, {1});
                 VarOptions o;
                 // Alpha takes at least 18 bytes (10 header, 1 GUID index, 6 name, 1 data), so a
                 // record of 0x1F0 = 496 bytes behind it ends at 514 or later, past the 512-byte
                 // image.
                 o.sizeField = 0x1F0;
                 s.AddVariable(u"Big", kVendorA, {3}, o);
                 return s;
               },
               Names16{u"Alpha"}});
  c.push_back({"smallest record: no room for its name",
               [=] {
                 StoreImage s(0x400);
                 // The single body byte is the GUID index, which leaves nothing for a name. Unlike
                 // a size of 10 above, this record is stepped over and the walk goes on.
                 s.AddRaw({0x5241564E, std::nullopt, 0xFFFFFF, RECORD_VALID | RECORD_ASCII_NAME, {0}});
                 two(s);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});
  struct Link {
    const char* what;
    uint32_t next;
  };
  // Next counts from the start of the record that holds it, so 0 leads back to Alpha itself and 3
  // lands inside its own header. 0xFFFFFE is one below the 0xFFFFFF that the raw records here
  // carry when they link to nothing.
  for (Link l : {Link{"link into the middle of the next record", 20}, Link{"link to itself", 0},
                 Link{"link shorter than the record", 3}, Link{"link past the image", 0xFFFFFE},
                 Link{"link into the GUID table", 0x3E8}}) {
    c.push_back({l.what,
                 [=] {
                   StoreImage s(0x400);
                   size_t a = s.AddVariable(u"Alpha", kVendorA, Bytes(8, 1));
                   s.AddVariable(u"Beta", kVendorA, Bytes(30, 2));
                   s.SetNext(a, l.next);
                   return s;
                 },
                 std::nullopt});
  }
  c.push_back({"update chain that runs into a head with a longer name",
               [=] {
                 StoreImage s(0x400);
                 size_t a = s.AddVariable(u"A", kVendorA, {1});
                 size_t u = s.AddUpdate(a, {2});
                 size_t b = s.AddVariable(u"LongerName", kVendorA, {3});
                 // The distance b - u makes the update's link land exactly on the head of
                 // LongerName. Both names must still be listed: being the target of a stray link
                 // must not hide a head or lend its name to A.
                 s.SetNext(u, static_cast<uint32_t>(b - u));
                 return s;
               },
               Names16{u"A", u"LongerName"}});
  // GUID entries are 16 bytes and count back from the image end. In 512 bytes, index 1 reads
  // unused space at 480, index 31 starts exactly at offset 0, index 32 would start 16 bytes before
  // the image, and 255 lies far before it.
  for (uint8_t index : {uint8_t{1}, uint8_t{31}, uint8_t{32}, uint8_t{255}}) {
    c.push_back({"GUID index past the table",
                 [=] {
                   StoreImage s(0x200);
                   VarOptions o;
                   o.guidIndex = index;
                   s.AddVariable(u"Alpha", kVendorA, {1});
                   s.AddVariable(u"Lost", kVendorA, {7}, o);
                   s.AddVariable(u"Beta", kVendorA, {2});
                   return s;
                 },
                 std::nullopt});
  }
  c.push_back({"inline GUID cut off by the record size",
               [=] {
                 StoreImage s(0x400);
                 // The flag promises a 16-byte GUID in the record, but the body holds 3 bytes.
                 // Reading it whole would run into Alpha's record.
                 s.AddRaw({0x5241564E, std::nullopt, 0xFFFFFF, RECORD_VALID | RECORD_INLINE_GUID, {1, 2, 3}});
                 two(s);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});
  c.push_back({"one-byte name without a terminator",
               [=] {
                 StoreImage s(0x400);
                 // The leading 0 is the GUID index, not a terminator. The name fills the record to
                 // its last byte, so a scan for the 0 has to stop at the record size or it
                 // continues into the next header.
                 Bytes body = {0, 'N', 'o', 'E', 'n', 'd'};
                 s.AddRaw({0x5241564E, std::nullopt, 0xFFFFFF, RECORD_VALID | RECORD_ASCII_NAME, body});
                 two(s);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});
  c.push_back({"UCS-2 name without a terminator and an odd length",
               [=] {
                 StoreImage s(0x400);
                 // After the index byte come five name bytes: two whole characters and half of a
                 // third. A reader that takes two bytes at a time must not borrow the missing half
                 // from the next record.
                 Bytes body = {0, 'N', 0, 'o', 0, 'E'};
                 s.AddRaw({0x5241564E, std::nullopt, 0xFFFFFF, RECORD_VALID, body});
                 two(s);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});
  c.push_back({"name terminated only inside the extension",
               [=] {
                 StoreImage s(0x400);
                 // "Ext" runs into a 3-byte extension whose ExtSize bytes hold the 0.
                 Bytes body = {0, 'E', 'x', 't', 0x00};
                 Bytes size = Le16Bytes(3);
                 // The extension size sits in the last two bytes of a record. Here it covers 0x00,
                 // 3, 0, so the name area before it is just E, x, t with no terminator, and the
                 // record must not be listed.
                 body.insert(body.end(), size.begin(), size.end());
                 s.AddRaw({0x5241564E, std::nullopt, 0xFFFFFF,
                           RECORD_VALID | RECORD_ASCII_NAME | RECORD_EXT_HEADER, body});
                 two(s);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});
  c.push_back({"wrong checksum is skipped, deleted wrong checksum still walks",
               [=] {
                 StoreImage s(0x400);
                 VarOptions bad;
                 // Bad stays live and Gone is deleted afterwards, so neither may be listed; both
                 // still have usable sizes, which lets the walk reach Alpha and Beta.
                 bad.checksum = bad.wrongChecksum = true;
                 s.AddVariable(u"Bad", kVendorA, {1}, bad);
                 size_t d = s.AddVariable(u"Gone", kVendorA, {1}, bad);
                 s.Delete(d);
                 two(s);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});
  // 0 and 2 are too small for a real extension, as the size field alone takes 2 bytes; 0xFFFF
  // reaches back before the record. Auth is dropped from the list in each case.
  for (uint16_t ext : {uint16_t{0}, uint16_t{2}, uint16_t{0xFFFF}}) {
    c.push_back({"extension size outside its record",
                 [=] {
                   StoreImage s(0x400);
                   VarOptions o;
                   o.auth = AuthFields{};
                   size_t a = s.AddVariable(u"Auth", kVendorA, {1}, o);
                   // The builder chose the record size, so it is read back from the header to find
                   // the last two bytes, which hold the extension size, low byte first.
                   uint16_t size = ReadLe16(s.bytes().data() + a + offsetof(NvarHeader, Size));
                   s.bytes()[a + size - 2] = static_cast<uint8_t>(ext);
                   s.bytes()[a + size - 1] = static_cast<uint8_t>(ext >> 8);
                   two(s);
                   return s;
                 },
                 Names16{u"Alpha", u"Beta"}});
  }
  c.push_back({"authentication flag without an extension",
               [=] {
                 StoreImage s(0x400);
                 VarOptions o;
                 // In contrast to a bad extension size, a flag with no extension at all leaves the
                 // variable listed.
                 o.authFlag = true;
                 s.AddVariable(u"Auth", kVendorA, {1, 2}, o);
                 return s;
               },
               Names16{u"Auth"}});
  c.push_back({"data-only record at the start and without a head",
               [=] {
                 StoreImage s(0x400);
                 // A data-only record carries no name and gets its identity from the head that
                 // links to it. No head does so here, so it adds nothing to the list.
                 s.AddRaw({0x5241564E, std::nullopt, 0xFFFFFF, RECORD_VALID | RECORD_DATA_ONLY, {1, 2, 3}});
                 two(s);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});
  c.push_back({"all zero bytes", [] { StoreImage s(0x200); std::fill(s.bytes().begin(), s.bytes().end(), 0); return s; },
               Names16{}});
  c.push_back({"records up to the very end, no erased space",
               [] {
                 StoreImage s(0x100);
                 // With a 10-byte header and one body byte, 22 records take 242 of the 256 bytes.
                 // The rest is filled with 0x11, so the walk can't rely on erased bytes to stop.
                 for (int i = 0; i < 22; ++i)
                   s.AddRaw({0x5241564E, std::nullopt, 0xFFFFFF, RECORD_VALID | RECORD_ASCII_NAME, {0}});
                 s.AddBytes(Bytes(s.size() - s.cursor(), 0x11));
                 return s;
               },
               std::nullopt});
  // 1 and 9 are too short for the 10-byte header and stay all zero. From 10 up, one record claims
  // the whole image; 26 is a header plus the 16 bytes of one GUID entry.
  for (size_t size : {size_t{1}, size_t{9}, size_t{10}, size_t{16}, size_t{26}}) {
    c.push_back({"image smaller than a record",
                 [=] {
                   StoreImage s(size);
                   std::fill(s.bytes().begin(), s.bytes().end(), 0);
                   if (size >= 10) {
                     s.bytes()[0] = 'N', s.bytes()[1] = 'V', s.bytes()[2] = 'A', s.bytes()[3] = 'R';
                     // One byte is enough, as the largest size here is 26 and the high byte is
                     // already zero.
                     s.bytes()[offsetof(NvarHeader, Size)] = static_cast<uint8_t>(size);
                     std::fill_n(s.bytes().begin() + offsetof(NvarHeader, Next), 3, 0xFF);
                     s.bytes()[offsetof(NvarHeader, Flags)] = RECORD_VALID | RECORD_ASCII_NAME;
                   }
                   return s;
                 },
                 std::nullopt});
  }
  // 0x80 exceeds the 0x40 bytes of the image, so the driver leaves out its checks on Free and
  // expects an empty list.
  c.push_back({"header length past the image", [] { StoreImage s(0x40); return s; }, Names16{}, 0x80});
  c.push_back({"flash area header followed by damage",
               [=] {
                 StoreImage s = StoreImage::FlashArea(0x1000);
                 s.AddTorn(60);
                 two(s);
                 return s;
               },
               Names16{u"Alpha", u"Beta"}});

  // Defaults containers whose data is itself a damaged store.
  auto container = [](std::function<void(StoreImage&)> fill, size_t size = 0x200) {
    return [=] {
      StoreImage s(0x1000);
      s.AddVariable(u"Outer", kVendorA, {1});
      s.AddDefaults(u"StdDefaults", Nested(fill, size));
      s.AddDefaults(u"MfgDefaults", Nested(fill, size));
      return s;
    };
  };
  c.push_back({"defaults container with a torn first record",
               container([](StoreImage& n) {
                 n.AddTorn(30);
                 n.AddVariable(u"Inner", kVendorA, {5});
               }),
               Names16{u"Outer", u"StdDefaults", u"MfgDefaults"}});
  // 0x30 is 48 bytes, so entry 3 would begin 64 bytes before the end, 16 before the nested store.
  // That is still inside the outer allocation, where a sanitizer sees nothing wrong, so the
  // readers must respect the bounds of the view.
  c.push_back({"defaults container whose GUID index points past its data",
               container([](StoreImage& n) {
                 VarOptions o;
                 o.guidIndex = 3;  // the nested table has one entry; 3 x 16 lies before it
                 n.AddVariable(u"Inner", kVendorA, {5}, o);
               }, 0x30),
               Names16{u"Outer", u"StdDefaults", u"MfgDefaults"}});
  c.push_back({"defaults container whose record runs past its data",
               container([](StoreImage& n) {
                 VarOptions o;
                 // 0x300 = 768 bytes exceeds the nested 512 but not the outer 4096, so here too
                 // the limit that counts is the view's.
                 o.sizeField = 0x300;
                 n.AddVariable(u"Inner", kVendorA, {5}, o);
               }),
               Names16{u"Outer", u"StdDefaults", u"MfgDefaults"}});
  c.push_back({"defaults container of a few garbage bytes",
               [] {
                 StoreImage s(0x400);
                 // Six bytes give a signature and a size of 0x40 but no complete header; the other
                 // container holds a single byte. Both remain ordinary variables in the outer
                 // store.
                 s.AddVariable(u"StdDefaults", nvram::kDefaultsGuid, {'N', 'V', 'A', 'R', 0x40, 0});
                 s.AddVariable(u"MfgDefaults", nvram::kDefaultsGuid, {0xFF});
                 return s;
               },
               Names16{u"StdDefaults", u"MfgDefaults"}});
  return c;
}

void ExpectSound(const VarStore& s, const std::string& where) {
  ExerciseResult r = ExerciseStore(s);
  EXPECT_EQ(r.problem, "") << where;
}

TEST(HostileBytes, EveryReaderStaysInsideTheImageAndEnds) {
  // One buffer serves the name index in all passes, so it lives outside the loop and the index is
  // dropped after each pass.
  std::vector<uint8_t> pool(kNameIndexPoolSize);
  for (const HostileCase& hc : Cases()) {
    SCOPED_TRACE(hc.what);
    // A placeholder, because the image is assigned inside the try block and used after it.
    StoreImage built(1);
    try {
      built = hc.build();
    } catch (const std::exception& e) {
      // A builder that throws fails its own case, and the remaining cases still run.
      ADD_FAILURE() << "builder: " << e.what();
      continue;
    }
    size_t header = hc.headerLength != 0 ? hc.headerLength : built.header_length();
    ExactImage img(built.bytes());
    VarStore s = Load(img, static_cast<uint32_t>(header), VAR_STORE_NON_VOLATILE);
    // Plain integers, so that adding a header length larger than the image is not pointer
    // arithmetic outside the allocation.
    uintptr_t lo = reinterpret_cast<uintptr_t>(s.Base), free = reinterpret_cast<uintptr_t>(s.Free);
    if (header <= s.Size) {
      EXPECT_GE(free, lo + header);
      EXPECT_LE(free, lo + s.Size);
    }
    ExerciseResult r = ExerciseStore(s);
    EXPECT_EQ(r.problem, "");
    if (hc.visible) {
      // Compares whole lists, so order and duplicates count as well as the names.
      EXPECT_EQ(r.names, *hc.visible);
    }

    // The defaults views it holds, and the chain over them.
    for (const Char16* name : {kStdDefaultsName, kMfgDefaultsName}) {
      VarStore view{};
      // Failing to open is an accepted answer to damaged defaults; a view that does open must lie
      // wholly within the outer image and walk soundly.
      if (OpenDefaultsStore(name, &s, &view) != nullptr) {
        EXPECT_GE(view.Base, s.Base);
        EXPECT_LE(view.Base + view.Size, s.Base + s.Size);
        ExpectSound(view, "defaults view");
      }
    }
    for (uint32_t flags : {0u, STORE_TABLE_MFG_DEFAULTS | STORE_TABLE_STD_DEFAULTS_FIRST}) {
      for (bool index : {false, true}) {
        // Each pass starts from a clean layer. The flags are set after the reset and before
        // registration, and the index is rebuilt last, when the stores it has to cover are in
        // place.
        ResetStoreLayer();
        gStore.Table.StoreTableFlags = flags;
        RegisterStores(&s);
        if (index) {
          EnableNameIndex(pool.data(), pool.size());
          RebuildNameIndex();
        }
        // Goes by the table's count and not by the one store registered, so further entries in the
        // table are walked and searched as well.
        for (uint32_t i = 0; i < gStore.Table.StoreCount; ++i) {
          VarStore& st = gStore.Table.Stores[i];
          ExerciseResult sr = ExerciseStore(st);
          EXPECT_EQ(sr.problem, "") << "store " << i;
          for (const std::u16string& n : sr.names) {
            uint8_t* head = nullptr;
            VarStore* where = nullptr;
            // Any GUID: the search must end either way.
            (void)FindVariable(n.c_str(), &kVendorA, nullptr, &head, nullptr, &where, nullptr, nullptr, nullptr);
            (void)FindVariable(n.c_str(), &nvram::kDefaultsGuid, nullptr, &head, nullptr, &where, nullptr, nullptr,
                               nullptr);
          }
        }
        // Runs on the passes without an index too, which keeps the next pass from starting with
        // the old one.
        DropNameIndex();
      }
    }
    // The image bytes are freed at the end of this iteration, so the global table must not keep a
    // store that points to them.
    ResetStoreLayer();
  }
}

}  // namespace
}  // namespace store_test
