// export, diff and health as a user runs them: the built binary over images
// made by the store builder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/store_builder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using store_builder::AreaOptions;
using store_builder::Bytes;
using store_builder::kGlobalGuid;
using store_builder::StoreImage;
using Json = nlohmann::ordered_json;

// The binary form of kVendor: the text's last two groups, 4444 and 555555555555, are the eight
// bytes of the last member in the same order. Images are built with this one and the tool is asked
// with the text, so the two must change together.
constexpr uefi::Guid kVendorGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr const char* kVendor = "11111111-2222-3333-4444-555555555555";

// What one run of the tool left behind. A code of -1 means the shell did not exit normally, which
// no real exit status can equal, as those lie in 0 to 255.
struct Result {
  int code = -1;
  std::string out, err;
};

// Reads the file as raw bytes, zeros and line ends included. A file that cannot be opened gives an
// empty string, the same as an empty file.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte of 0x80 or more does not become a negative index:
  // 0xAB gives 10 and 11, hence "ab".
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Gives each test its own directory, which holds its images, the captured output and the tool's
// cache. A default image that one test changes in the cache is therefore not seen by the next.
class InterchangeTest : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nvramctl_interchange.XXXXXX").string();
    // mkdtemp replaces the six X's in the string's own buffer, so tmpl holds the real directory
    // name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool through the shell, so args may hold several words and its paths must come
  // already quoted, as Write returns them. The next call overwrites the out and err files, which
  // is why their contents are copied into the result.
  Result Run(const std::string& args) {
    std::string cmd = "env XDG_CACHE_HOME='" + (dir / "cache").string() + "' timeout 60 '" NVRAMCTL_PATH "' " +
                      args + " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
    // A tool that hangs is ended after 60 seconds and shows up as timeout's exit code 124, so the
    // expected codes 0, 1 and 2 are not met.
    int status = std::system(cmd.c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir / "out");
    r.err = Slurp(dir / "err");
    return r;
  }

  std::string Write(const std::string& name, const Bytes& bytes) {
    fs::path p = dir / name;
    // The stream is a temporary: it is closed, and the data flushed, at the end of this statement,
    // before a caller can start the tool on the file. Writing the same name again replaces the
    // file.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return "'" + p.string() + "'";
  }

  // "Name-guid" -> attributes (LE hex) + data hex, as list --json has them.
  std::map<std::string, std::string> ListedAsFiles(const std::string& image) {
    // The argument is a whole option with its leading space, or empty for the embedded image, and
    // is therefore joined without a separator.
    Result r = Run("list --json" + image);
    EXPECT_EQ(r.code, 0) << r.err;
    std::map<std::string, std::string> out;
    Json doc = Json::parse(r.out);
    for (const auto& v : doc["variables"]) {
      uint32_t a = v["attributes"];
      std::string attr(4, '\0');
      // Lowest byte first, as the exported files begin: attributes 7 become the bytes 07 00 00 00,
      // and a value of 0100 then gives the entry "070000000100".
      for (int i = 0; i < 4; ++i) attr[i] = static_cast<char>(a >> (8 * i));
      out.emplace(v["name"].get<std::string>() + "-" + v["guid"].get<std::string>(),
                  Hex(attr) + v["data"].get<std::string>());
    }
    return out;
  }

  // Gives a directory of exported files the same shape as ListedAsFiles, so the two maps compare
  // directly. The map sorts by name, so the order in which the directory is read does not matter.
  std::map<std::string, std::string> Files(const fs::path& d) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.emplace(e.path().filename().string(), Hex(Slurp(e.path())));
    return out;
  }
};

// A flash area of 2,000 variables under two vendor GUIDs (the global GUID
// takes only the names the UEFI tables give), some updated, some deleted
// besides, with values of 1 to 96 bytes (SetVariable takes a value of no
// bytes as a delete, so an empty value cannot come back through an import).
Bytes RandomImage(uint32_t seed, size_t count) {
  // A fixed seed lets a failing image be built again by the same test binary.
  std::mt19937 rng(seed);
  StoreImage s = StoreImage::FlashArea(0x80000);
  const uefi::Guid guids[] = {kVendorGuid, {0xAABBCCDD, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}}};
  for (size_t i = 0; i < count; ++i) {
    Bytes data(1 + rng() % 96);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    // The letter cycles while the number keeps the name unique: i = 27 gives "VarB27".
    std::u16string name = u"Var" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                          store_builder::U16(std::to_string(i));
    // 0x07 is NV|BS|RT and 0x03 is NV|BS, so both kinds have to come through an export unchanged.
    size_t head = s.AddVariable(name, guids[rng() % 2], data, {.attributes = rng() % 2 ? 0x07u : 0x03u});
    // About one variable in five gets a newer value of 1 to 40 bytes. A reader that stopped at the
    // first record would return the old value.
    if (rng() % 5 == 0) s.AddUpdate(head, Bytes(1 + rng() % 40, static_cast<uint8_t>(i)));
    // Added and deleted at once: the record stays in the store but must not be listed, so the
    // number of live variables remains exactly count.
    if (rng() % 17 == 0) s.Delete(s.AddVariable(u"Gone" + store_builder::U16(std::to_string(i)), guids[0], {1}));
  }
  return s.bytes();
}

// Flash reads as 0xFF after an erase, so this is a blank part that the driver has to set up
// itself.
Bytes Erased(size_t size) { return Bytes(size, 0xFF); }

TEST_F(InterchangeTest, ExportWritesWhatListReads) {
  struct Case {
    const char* what;
    std::string image;  // --image option or "" for the embedded image
  } cases[] = {{"embedded", ""}, {"random 2000", " --image " + Write("r.img", RandomImage(7, 2000))}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> listed = ListedAsFiles(c.image);
    // list shows what the booted driver serves: HwErrRecSupport, which the
    // start writes, and the volatile mode variables the boot-time side
    // creates; export writes what the image stores.
    EXPECT_EQ(listed.erase("HwErrRecSupport-8be4df61-93ca-11d2-aa0d-00e098032b8c"), 1u);
    for (const char* mode : {"SetupMode", "SecureBoot", "AuditMode", "DeployedMode", "VendorKeys"}) {
      EXPECT_EQ(listed.erase(std::string(mode) + "-8be4df61-93ca-11d2-aa0d-00e098032b8c"), 1u) << mode;
    }
    // Two empty results would compare equal further down, so the list must hold something first.
    ASSERT_GT(listed.size(), 5u);
    if (std::string(c.what) != "embedded") {
      EXPECT_EQ(listed.size(), 2000u);
    }
    // Files left by the previous case would otherwise be counted with this one.
    fs::remove_all(dir / "efi");
    Result r = Run("export" + c.image + " '" + (dir / "efi").string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("exported " + std::to_string(listed.size()) + " variables"));
    EXPECT_EQ(r.err, "");  // no progress line when standard error is no terminal
    EXPECT_EQ(Files(dir / "efi"), listed);

    r = Run("export --json" + c.image);
    ASSERT_EQ(r.code, 0) << r.err;
    Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["version"], 2);
    std::map<std::string, std::string> from_json;
    for (const auto& v : doc["variables"]) {
      std::vector<std::string> keys;
      // The ordered JSON type keeps the keys as they stand in the document, so this checks their
      // order too, and that a plain variable has no fifth key.
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      EXPECT_THAT(keys, ::testing::ElementsAre("name", "guid", "attr", "data"));
      uint32_t a = v["attr"];
      std::string attr(4, '\0');
      for (int i = 0; i < 4; ++i) attr[i] = static_cast<char>(a >> (8 * i));
      from_json.emplace(v["name"].get<std::string>() + "-" + v["guid"].get<std::string>(),
                        Hex(attr) + v["data"].get<std::string>());
    }
    EXPECT_EQ(from_json, listed);
  }
}

TEST_F(InterchangeTest, ExportCarriesTimeAndDigestOfTimeBasedVariables) {
  StoreImage s(0x1000);
  store_builder::AuthFields auth;
  // 2024-02-29 12:34:56 UTC in seconds since 1970.
  auth.stamp = 1709210096;
  // Every byte of the digest is different, so a swapped or shifted byte would show in the hex.
  for (int i = 0; i < 32; ++i) auth.digest[i] = static_cast<uint8_t>(i);
  // 0x27 is NV|BS|RT plus 0x20, the bit for time-based authenticated writes. The record therefore
  // carries a timestamp and a digest besides its value.
  s.AddVariable(u"db", kVendorGuid, {1, 2, 3}, {.attributes = 0x27, .auth = auth});
  s.AddVariable(u"Plain", kVendorGuid, {4});
  Result r = Run("export --json --image " + Write("a.img", s.bytes()));
  ASSERT_EQ(r.code, 0) << r.err;
  Json doc = Json::parse(r.out);
  ASSERT_EQ(doc["variables"].size(), 2u);
  const Json& db = doc["variables"][0];
  EXPECT_EQ(db["attr"], 0x27);
  EXPECT_EQ(db["data"], "010203");
  // The stamp as a 16-byte EFI_TIME: e807 is the year 2024 (0x07E8) low byte first, then 02 month,
  // 1d day 29, 0c hour 12, 22 minute 34 and 38 second 56. The padding, nanoseconds, time zone and
  // daylight bytes are zero.
  EXPECT_EQ(db["time"], "e807021d0c22380000000000" "00000000");
  EXPECT_EQ(db["digest"], "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // A variable without a timestamp has no "time" key at all, rather than one filled with zeros.
  EXPECT_FALSE(doc["variables"][1].contains("time"));
}

TEST_F(InterchangeTest, NamesWithoutAnExactFormAreNamedAndLeftOut) {
  StoreImage s(0x1000);
  // 0xD800 is the first half of a surrogate pair with no second half behind it, so the name has no
  // UTF-8 form. In the store's little-endian order it is the 00d8 at the end of the name_hex
  // expected below.
  s.AddVariable(std::u16string(u"Lone") + char16_t(0xD800), kVendorGuid, {1}, {.forceUcs2 = true});
  // A slash is fine in a variable name and in JSON, but in a file name it would separate
  // directories.
  s.AddVariable(u"a/b", kVendorGuid, {2});
  s.AddVariable(u"Good", kVendorGuid, {3});
  std::string image = " --image " + Write("n.img", s.bytes());

  Result r = Run("export" + image + " '" + (dir / "efi").string() + "'");
  // A name left out makes the exit code 1, yet the rest is still written: Good has its file.
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("Lone\\uD800 " + std::string(kVendor) + " (name_hex 4c006f006e00650000d8)"));
  EXPECT_THAT(r.err, HasSubstr("not valid UTF-16"));
  EXPECT_THAT(r.err, HasSubstr("a/b " + std::string(kVendor)));
  EXPECT_THAT(r.err, HasSubstr("cannot be a file name"));
  EXPECT_EQ(Files(dir / "efi").size(), 1u);
  EXPECT_TRUE(fs::exists(dir / "efi" / ("Good-" + std::string(kVendor))));

  // JSON names are UTF-8: only the lone surrogate has no form there.
  r = Run("export --json" + image);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("no exact form in the JSON variable store"));
  Json doc = Json::parse(r.out);
  // The document on standard output is complete apart from the lone surrogate, so "a/b", which had
  // no file, is present here.
  ASSERT_EQ(doc["variables"].size(), 2u);
  EXPECT_EQ(doc["variables"][0]["name"], "a/b");
}

// One pair of images per kind of change.
TEST_F(InterchangeTest, DiffNamesEachKindOfChange) {
  // Offsets of the two variables' first records, as AddVariable returns them. Delete and AddUpdate
  // need them to find the variable.
  struct Heads {
    size_t same, value;
  };
  auto base = [](StoreImage& s) {
    // Members in braces are evaluated from left to right, so Same lies before Value in each image.
    return Heads{s.AddVariable(u"Same", kVendorGuid, {9, 9}), s.AddVariable(u"Value", kVendorGuid, {1, 2, 3, 4, 5, 6})};
  };
  struct Case {
    const char* what;
    // A plain function pointer, which the lambdas convert to because they capture nothing. Null
    // marks the attributes case, which builds its second image in another way.
    void (*change)(StoreImage&, const Heads&);
    const char* json_key;  // where the change shows in --json
    const char* text;
  } cases[] = {
      {"added", [](StoreImage& s, const Heads&) { s.AddVariable(u"New", kVendorGuid, {7}); }, "added",
       "+ New 11111111-2222-3333-4444-555555555555  (NV|BS|RT, 1 bytes, nv)"},
      {"removed", [](StoreImage& s, const Heads& h) { s.Delete(h.same); }, "removed", "- Same"},
      {"value", [](StoreImage& s, const Heads& h) { s.AddUpdate(h.value, {1, 2, 0xAA, 0xBB, 5, 6}); },
       "changed", "    @0002: 0304 -> aabb"},
      {"size", [](StoreImage& s, const Heads& h) { s.AddUpdate(h.value, {1, 2, 3, 4, 5, 6, 7, 8}); },
       "changed", "    size: 6 -> 8"},
      {"attributes", nullptr, "changed", "    attributes: NV|BS|RT -> NV|BS"},
  };
  StoreImage a(0x1000);
  base(a);
  std::string image_a = Write("a.img", a.bytes());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoreImage b(0x1000);
    // AddUpdate is given a value but no attributes, so a change of attributes needs Value added
    // afresh with 0x03 instead of an update on top of the base.
    if (c.change == nullptr) {
      b.AddVariable(u"Same", kVendorGuid, {9, 9});
      b.AddVariable(u"Value", kVendorGuid, {1, 2, 3, 4, 5, 6}, {.attributes = 0x03});
    } else {
      // The call to base fills b before change is entered. As b is passed by reference, change
      // sees the filled store.
      c.change(b, base(b));
    }
    std::string image_b = Write("b.img", b.bytes());
    Result r = Run("diff " + image_a + " " + image_b);
    // The exit codes follow the usual diff: 0 for equal, 1 for different, and 2 when an image
    // cannot be read.
    EXPECT_EQ(r.code, 1) << r.err;
    // In the value case 01 02 03 04 05 06 becomes 01 02 aa bb 05 06, so the text shows one run at
    // offset 2 and leaves out the equal bytes around it.
    EXPECT_THAT(r.out, HasSubstr(c.text));
    r = Run("diff --json " + image_a + " " + image_b);
    EXPECT_EQ(r.code, 1) << r.err;
    Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["equal"], false);
    EXPECT_EQ(doc[c.json_key].size(), 1u);
    size_t total = doc["added"].size() + doc["removed"].size() + doc["changed"].size();
    // With one entry under the expected key and one in total, a changed variable cannot also be
    // reported as removed and added.
    EXPECT_EQ(total, 1u);
  }
  Result r = Run("diff " + image_a + " " + image_a);
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("no differences (2 variables)"));
  r = Run("diff " + image_a + " '" + (dir / "missing.img").string() + "'");
  EXPECT_EQ(r.code, 2);
}

TEST_F(InterchangeTest, DiffShowsTheStoreAndSetupFieldsByName) {
  // The embedded image against itself with Timeout taken from MfgDefaults.
  Result r = Run("diff --json --defaults mfg - -");
  EXPECT_EQ(r.code, 2);  // one standard input cannot be read twice

  fs::path cached = dir / "cache" / "nvramctl" / "default.img";
  // Running list without an image puts the default image into the cache, where the rest of this
  // test takes its copy from.
  ASSERT_EQ(Run("list").code, 0);
  std::string image = "'" + cached.string() + "'";

  // Setup: change FastBoot (offset and size from the field map) in a copy.
  r = Run("setup-map --type 0 --json");
  ASSERT_EQ(r.code, 0) << r.err;
  // Stays 0 if the map has no FastBoot row. The later check of the field's name would then fail.
  uint64_t fast_boot = 0;
  Json map = Json::parse(r.out);
  for (const auto& row : map["tables"][0]["rows"]) {
    if (row["name"] == "FastBoot") fast_boot = row["offset"];
  }
  r = Run("get --json --image " + image + " Setup ec87d643-eba4-4bb5-a1e5-3f3e36b20da9");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string setup = Json::parse(r.out)["data"];
  std::string changed = setup;
  // In hex text the byte at offset n is the digits 2n and 2n + 1, so this changes the low digit of
  // FastBoot's byte, for example 01 to 00. The length stays the same.
  changed[2 * fast_boot + 1] = changed[2 * fast_boot + 1] == '0' ? '1' : '0';
  // The value is inside the image once, as one record's data: patch it there.
  std::string bytes = Slurp(cached);
  auto unhex = [](const std::string& h) {
    std::string out;
    for (size_t i = 0; i < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
  };
  // The active area is the second one; the Setup value there is the newest.
  size_t at = bytes.rfind(unhex(setup));
  ASSERT_NE(at, std::string::npos);
  // The size is halved because two digits make one byte. The new value is as long as the old one,
  // so no other byte of the image moves.
  bytes.replace(at, setup.size() / 2, unhex(changed));
  std::string image_b = Write("b.img", Bytes(bytes.begin(), bytes.end()));
  r = Run("diff --json " + image + " " + image_b);
  ASSERT_EQ(r.code, 1) << r.err;
  Json doc = Json::parse(r.out);
  ASSERT_EQ(doc["changed"].size(), 1u);
  const Json& c = doc["changed"][0];
  EXPECT_EQ(c["name"], "Setup");
  ASSERT_EQ(c["fields"].size(), 1u);
  EXPECT_EQ(c["fields"][0]["field"], "FastBoot");
  EXPECT_EQ(c["fields"][0]["offset"], fast_boot);
  // FastBoot is one byte wide, so the run of differing bytes starts exactly where the field does.
  EXPECT_EQ(c["bytes"][0]["offset"], fast_boot);
  r = Run("diff " + image + " " + image_b);
  EXPECT_THAT(r.out, HasSubstr("    field FastBoot: 0x0"));

  // Store: a variable the store holds against the same value only in the
  // defaults behind it.
  StoreImage nested(0x100);
  nested.AddVariable(u"Opt", kVendorGuid, {5});
  StoreImage a(0x1000), b(0x1000);
  a.AddVariable(u"Opt", kVendorGuid, {5}, {.attributes = 0x03});
  // Both images get the same defaults. Opt is therefore found in the store itself in a, and in b
  // only by falling back to StdDefaults.
  a.AddDefaults(u"StdDefaults", nested);
  b.AddDefaults(u"StdDefaults", nested);
  r = Run("diff " + Write("sa.img", a.bytes()) + " " + Write("sb.img", b.bytes()));
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.out, HasSubstr("    store: nv -> std-defaults"));
}

// Health on the kinds of damage the store tests build.
TEST_F(InterchangeTest, HealthSaysWhatTheBootAndTheNextWriteWouldDo) {
  constexpr size_t kArea = 0x2000;
  // Builds one area with a superseded value, its update and a second variable. The state argument
  // replaces whatever the options hold, and the tag makes the contents of two areas differ.
  auto area = [](uint8_t state, uint8_t tag, const AreaOptions& o = {}) {
    AreaOptions options = o;
    options.state = state;
    StoreImage s = StoreImage::FlashArea(kArea, options);
    size_t head = s.AddVariable(u"Value", kGlobalGuid, {tag});
    s.AddUpdate(head, {tag, tag});
    s.AddVariable(u"Other", kGlobalGuid, {1, 2, 3, 4});
    return s;
  };
  // Puts the second area directly behind the first, so a is area 0 at offset 0 and b is area 1 at
  // 0x2000.
  auto two = [](const StoreImage& a, const StoreImage& b) {
    Bytes out = a.bytes();
    out.insert(out.end(), b.bytes().begin(), b.bytes().end());
    return out;
  };
  StoreImage torn = area(0x0F, 1);
  torn.AddTorn(40);
  // The records are good and the state is the same as in the sound case: the signature in the area
  // header is what makes this area invalid.
  StoreImage bad_header = area(0x0F, 1, {.signature = 0x12345678});

  struct Case {
    const char* what;
    Bytes image;
    int code;
    std::vector<std::string> text;
  } cases[] = {
      {"sound", two(area(0x0F, 1), StoreImage::FlashArea(kArea, {.state = 0x1F})), 0,
       {"chosen: area 0", "boot: none", "next write: appends", "healthy"}},
      // The load steps over a torn record, and the next record goes behind it.
      {"torn record", two(torn, area(0x1F, 2)), 0,
       {"torn record (signature never programmed) at 0x000093 (size 40)", "next write: appends", "damaged 40"}},
      {"bad area header", two(bad_header, area(0x0F, 2)), 0,
       {"area 0 at 0x000000: state 0x20", "chosen: area 1: area 0 is not valid"}},
      {"both valid", two(area(0x0F, 1), area(0x0F, 2)), 1,
       {"finding: both areas are valid: both are valid and of equal rank"}},
      {"no valid area", two(area(0x03, 1), area(0x03, 2)), 1,
       {"chosen: none", "boot: format", "finding: no valid area"}},
      {"adopt", two(area(0x07, 1), area(0x1F, 2)), 1, {"boot: adopt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = Write("h.img", c.image);
    Result r = Run("health --image " + image);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    for (const std::string& t : c.text) EXPECT_THAT(r.out, HasSubstr(t));
    r = Run("health --json --image " + image);
    EXPECT_EQ(r.code, c.code);
    Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["wear"], "no wear counters in this image");
    // The exit code and the findings go together. A torn record, or a bad header beside a valid
    // area, is reported in the text but is no finding, so those cases still exit 0.
    EXPECT_EQ(doc["findings"].empty(), c.code == 0);
  }

  // The space split: Value's head is superseded by its update except for
  // its name; the head and the newest instance are live.
  StoreImage s = StoreImage::FlashArea(kArea);
  // Each call returns the offset of its record, and the records lie one behind the other, so the
  // difference of two neighbouring offsets is the size of the first record.
  size_t head = s.AddVariable(u"Value", kGlobalGuid, {1});
  size_t update1 = s.AddUpdate(head, {2});
  size_t update2 = s.AddUpdate(head, {3});
  size_t gone = s.AddVariable(u"Gone", kGlobalGuid, {4});
  s.Delete(gone);
  // Taken after the delete and used as the end of Gone's record. The delete adds no record of its
  // own: the count expected below is four, for one live variable.
  size_t end = s.cursor();
  Result r = Run("health --json --image " + Write("s.img", s.bytes()));
  ASSERT_EQ(r.code, 0) << r.err;
  Json st = Json::parse(r.out)["stores"][0];
  EXPECT_EQ(st["variables"], 1);
  EXPECT_EQ(st["records"], 4);
  // The first term is Value's first record, which still supplies the name, and the second is its
  // newest update. The middle update and Gone make up the superseded bytes.
  EXPECT_EQ(st["live_bytes"], (update1 - head) + (gone - update2));
  EXPECT_EQ(st["superseded_bytes"], (update2 - update1) + (end - gone));
  // Free up to the slot the next GUID takes, less a record header.
  EXPECT_EQ(st["free_bytes"], kArea - 2 * 16 - 10 - end);
  Json until = Json::parse(r.out)["records_until_reclaim"];
  EXPECT_EQ(until["basis"], "update records");
  // Integer division, so a last record that fits only in part is not counted.
  EXPECT_EQ(until["records"], st["free_bytes"].get<uint64_t>() / until["mean_record_bytes"].get<uint64_t>());
}

// export -> import into an erased image -> export gives the same files and
// the same JSON document. The embedded image's HwErrRec0000 lies under the
// global GUID, where the firmware takes hardware error records only under
// their own GUID, and its "SecureBootSetup" is guarded against writes from
// outside the board's setup: they are the two refusals.
TEST_F(InterchangeTest, RoundTripsThroughImportGiveTheSameVariables) {
  struct Case {
    const char* what;
    std::string image;
    size_t area;
    std::vector<std::string> refused;
  } cases[] = {
      {"embedded",
       "",
       0x10000,
       {"HwErrRec0000-8be4df61-93ca-11d2-aa0d-00e098032b8c", "SecureBootSetup-7b59104a-c00d-4158-87ff-f04d6396a915"}},
      {"random 2000", " --image " + Write("r.img", RandomImage(11, 2000)), 0x80000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "efi");
    fs::remove_all(dir / "efi2");
    ASSERT_EQ(Run("export" + c.image + " '" + (dir / "efi").string() + "'").code, 0);
    // Room for both areas: 0x10000 gives a blank part of 0x20000 bytes. Nothing in an erased image
    // tells where the second area starts, so the import is given --area-size.
    std::string target = Write("t.img", Erased(2 * c.area));
    Result r = Run("import --json --area-size " + std::to_string(c.area) + " --image " + target + " '" +
                   (dir / "efi").string() + "'");
    EXPECT_EQ(r.code, c.refused.empty() ? 0 : 1) << r.err;
    Json report = Json::parse(r.out);
    std::vector<std::string> refused;
    for (const auto& x : report["refused"]) refused.push_back(x["source"]);
    // Compared as a list, so the refusals must also come in the expected order.
    EXPECT_EQ(refused, c.refused);
    // Every file must be either imported or refused. One that was skipped would make the sum fall
    // short.
    EXPECT_EQ(report["refused"].size() + report["imported"].get<size_t>(), Files(dir / "efi").size());
    if (!c.refused.empty()) {
      EXPECT_EQ(report["refused"][0]["status"], "EFI_INVALID_PARAMETER");
    }
    ASSERT_EQ(Run("export --image " + target + " '" + (dir / "efi2").string() + "'").code, 0);
    std::map<std::string, std::string> want = Files(dir / "efi");
    for (const std::string& f : c.refused) want.erase(f);
    // The driver's start on the erased target writes HwErrRecSupport.
    want.emplace("HwErrRecSupport-8be4df61-93ca-11d2-aa0d-00e098032b8c", "070000000100");
    EXPECT_EQ(Files(dir / "efi2"), want);

    // JSON: the document comes back in the same order.
    r = Run("export --json" + c.image + " '" + (dir / "a.json").string() + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    // A fresh blank part, as the first import has already filled the old one and its variables
    // would hide what this import did.
    target = Write("t.img", Erased(2 * c.area));
    r = Run("import --area-size " + std::to_string(c.area) + " --image " + target + " '" + (dir / "a.json").string() + "'");
    EXPECT_EQ(r.code, c.refused.empty() ? 0 : 1) << r.err;
    r = Run("export --json --image " + target);
    ASSERT_EQ(r.code, 0) << r.err;
    Json before = Json::parse(Slurp(dir / "a.json"));
    Json& list = before["variables"];
    for (size_t i = 0; i < list.size(); ++i) {
      std::string file = list[i]["name"].get<std::string>() + "-" + list[i]["guid"].get<std::string>();
      // Erasing moves the next entry to index i, so i steps back before the loop advances it. At i
      // = 0 the unsigned index wraps round and the loop's increment brings it back to 0.
      if (std::find(c.refused.begin(), c.refused.end(), file) != c.refused.end()) list.erase(i--);
    }
    // First in the target: HwErrRecSupport, written by the driver's start
    // before the import.
    if (list.empty() || list[0]["name"] != "HwErrRecSupport") {
      // The keys must be given in the order export writes them, because two ordered JSON objects
      // are equal only if their keys are in the same order.
      list.insert(list.begin(), Json{{"name", "HwErrRecSupport"}, {"guid", "8be4df61-93ca-11d2-aa0d-00e098032b8c"},
                                     {"attr", 7}, {"data", "0100"}});
    }
    EXPECT_EQ(Json::parse(r.out), before);
  }
}

TEST_F(InterchangeTest, ImportListsRefusalsAndSkipsAuthenticatedVariables) {
  fs::create_directories(dir / "in");
  // Writes a file in the form export uses: four attribute bytes, low byte first, then the value as
  // it is. The name is free, so that names the import cannot take apart can be tried.
  auto put = [&](const std::string& file, uint32_t attributes, const std::string& data) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(attributes >> (8 * i));
    std::ofstream(dir / "in" / file, std::ios::binary) << bytes << data;
  };
  put(std::string("Ok-") + kVendor, 0x07, "ok");
  // Attribute 0x20 makes this an authenticated variable. The import needs its signed payload for
  // that and skips the file rather than trying a plain write.
  put(std::string("db-d719b2cb-3d3a-4596-a3bc-dad00e67656f"), 0x27, "signed list");
  // The name is well formed, so this file does reach the driver, which turns it down: under the
  // global GUID it takes just the names it knows.
  put(std::string("NoSuchGlobal-") + kGlobal, 0x07, "x");
  put("not-a-variable", 0x07, "x");
  std::string target = Write("t.img", Erased(0x8000));
  Result r = Run("import --area-size 0x4000 --image " + target + " '" + (dir / "in").string() + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("refused NoSuchGlobal-" + std::string(kGlobal) + " (EFI_INVALID_PARAMETER)"));
  EXPECT_THAT(r.out, HasSubstr("skipped db-d719b2cb-3d3a-4596-a3bc-dad00e67656f: authenticated: needs the signed "
                               "payload db-d719b2cb-3d3a-4596-a3bc-dad00e67656f.auth (--auth-dir)"));
  EXPECT_THAT(r.out, HasSubstr("skipped not-a-variable: file name 'not-a-variable' is not Name-guid"));
  EXPECT_THAT(r.out, HasSubstr("imported 1 of 4 variables"));
  r = Run("get --raw --image " + target + " Ok " + kVendor);
  // The four attribute bytes of the file went into the write's attributes and are not part of the
  // value.
  EXPECT_EQ(r.out, "ok");
  r = Run("import --image " + target + " '" + (dir / "missing.json").string() + "'");
  EXPECT_EQ(r.code, 2);
}

// fits answers what the real write does: the same status, reclaim exactly
// when the write erased, and the bytes left that the store then has.
TEST_F(InterchangeTest, FitsAgreesWithTheRealWrite) {
  // Under the sanitizers each run takes several times as long: fewer pairs
  // keep the test to a few seconds there (NVRAMCTL_FITS_PAIRS overrides).
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kPairs = 250;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  constexpr int kPairs = 250;
#else
  constexpr int kPairs = 1000;
#endif
#else
  constexpr int kPairs = 1000;
#endif
  // A value that is not a number reads as 0 pairs, and the outcome counts at the end then fail
  // instead of passing on no work.
  const int pairs = std::getenv("NVRAMCTL_FITS_PAIRS") ? std::atoi(std::getenv("NVRAMCTL_FITS_PAIRS")) : kPairs;
  constexpr size_t kArea = 0x4000;
  // The first counter hands out the pair numbers to the threads and the other three count the
  // outcomes. All are atomic because the threads share them.
  std::atomic<int> next{0}, in_place{0}, reclaim{0}, full{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  auto worker = [&](int id) {
    // Each thread has its own image, value, output and cache. The fixture's Run uses one out and
    // one err file for the whole test, so it cannot be used from several threads.
    fs::path wd = dir / ("w" + std::to_string(id));
    fs::create_directories(wd);
    auto run = [&](const std::string& args) {
      std::string cmd = "env XDG_CACHE_HOME='" + (wd / "cache").string() + "' timeout 60 '" NVRAMCTL_PATH "' " + args +
                        " >'" + (wd / "out").string() + "' 2>/dev/null";
      int status = std::system(cmd.c_str());
      return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(wd / "out"));
    };
    // Taking the number and advancing the counter is one atomic step, so no two threads work on
    // the same pair.
    for (int i; (i = next++) < pairs;) {
      // The seed depends on the pair and not on the thread, so a reported pair number is enough to
      // build that pair again.
      std::mt19937 rng(1000 + i);
      StoreImage a = StoreImage::FlashArea(kArea);
      std::vector<std::u16string> names;
      int count = static_cast<int>(rng() % 40);
      // Stops while there is still room for the largest record made here: a value of at most 200
      // bytes with its name and header stays well below the 400 kept back, and the 64 leave the
      // end of the area free.
      for (int k = 0; k < count && a.cursor() + 400 < kArea - 64; ++k) {
        names.push_back(u"V" + store_builder::U16(std::to_string(k)));
        size_t head = a.AddVariable(names.back(), kVendorGuid, Bytes(1 + rng() % 200, static_cast<uint8_t>(k)));
        for (int u = static_cast<int>(rng() % 4); u > 0 && a.cursor() + 300 < kArea - 64; --u)
          a.AddUpdate(head, Bytes(1 + rng() % 150, static_cast<uint8_t>(u)));
      }
      Bytes image = a.bytes();
      // The same state that the sound case of the health test gives its second area, so the first
      // area is the one in use and this one is the spare.
      Bytes spare = StoreImage::FlashArea(kArea, {.state = 0x1F}).bytes();
      image.insert(image.end(), spare.begin(), spare.end());
      std::ofstream(wd / "img", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
      // Up to 15,000 bytes for an area of 16,384: small values fit behind the records, larger ones
      // need a reclaim, and the largest do not fit beside what is live.
      Bytes payload(1 + rng() % 15000, static_cast<uint8_t>(rng()));
      std::ofstream(wd / "value", std::ios::binary).write(reinterpret_cast<const char*>(payload.data()), payload.size());
      std::string name = "New" + std::to_string(i);
      // About half the pairs overwrite a variable that is already there, since a write to an
      // existing name makes its old value reclaimable. The names are plain ASCII, so copying them
      // to narrow characters loses nothing.
      if (!names.empty() && rng() % 2) {
        const std::u16string& old = names[rng() % names.size()];
        name.assign(old.begin(), old.end());
      }
      std::string args = "--image '" + (wd / "img").string() + "' " + name + " " + kVendor;
      auto [fits_code, fits_out] = run("fits --json " + args + " --file '" + (wd / "value").string() + "'");
      // The order matters: fits has to see the image before set changes it, and health afterwards
      // has to see the result. The attributes are those AddVariable gives by default, so
      // overwriting an existing variable does not fail on an attribute mismatch.
      auto [set_code, set_out] = run("set --json " + args + " --attrs NV,BS,RT --file '" + (wd / "value").string() + "'");
      // The bytes left are checked on every fourth pair: health is a third
      // run per pair.
      auto [health_code, health_out] =
          i % 4 == 0 ? run("health --json --image '" + (wd / "img").string() + "'") : std::make_pair(0, std::string("{}"));
      // Holds the first disagreement. Each later check runs only while it is empty, so it can rely
      // on what the earlier ones established.
      std::string why;
      if (fits_code != set_code) why = "exit " + std::to_string(fits_code) + " vs " + std::to_string(set_code);
      // With exceptions off, bad output gives a discarded value that is reported as "no JSON". An
      // exception leaving a thread would end the whole test program.
      Json fits = Json::parse(fits_out, nullptr, false), set = Json::parse(set_out, nullptr, false),
           health = Json::parse(health_out, nullptr, false);
      if (why.empty() && (fits.is_discarded() || set.is_discarded() || health.is_discarded())) why = "no JSON";
      // The two fallbacks differ on purpose: a status missing from both outputs counts as a
      // disagreement and not as a match. The -1 and -2 below work the same way.
      if (why.empty() && fits.value("status", "") != set.value("status", "?"))
        why = "status " + fits.dump() + " vs " + set.dump();
      if (why.empty() && set["status"] == "EFI_SUCCESS" && i % 4 == 0 &&
          fits.value("remaining", -1) != health["stores"][0].value("free_bytes", -2))
        why = "remaining " + fits.dump() + " vs free " + health["stores"][0].dump();
      if (why.empty()) {
        // Anything other than "in-place" or "reclaim" counts as refused.
        std::string o = fits.value("outcome", "");
        (o == "in-place" ? in_place : o == "reclaim" ? reclaim : full)++;
      } else {
        std::lock_guard<std::mutex> lock(failures_lock);
        // Collected as text under the lock and checked once after the threads have joined, so one
        // run shows every pair that disagreed.
        failures.push_back("pair " + std::to_string(i) + ": " + why);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  // Every outcome is met, so the agreement means something for each.
  EXPECT_GT(in_place.load(), 0);
  EXPECT_GT(reclaim.load(), 0);
  EXPECT_GT(full.load(), 0);
  std::printf("fits: %d in-place, %d reclaim, %d refused of %d pairs\n", in_place.load(), reclaim.load(), full.load(),
              pairs);
}

TEST_F(InterchangeTest, SetupSetChangesOneFieldThroughSetVariable) {
  fs::path cached = dir / "cache" / "nvramctl" / "default.img";
  ASSERT_EQ(Run("list").code, 0);
  std::string image = "'" + cached.string() + "'";
  // Read before the write, as the comparison further down needs the old value of the whole
  // variable.
  Result before = Run("get --json --image " + image + " Setup ec87d643-eba4-4bb5-a1e5-3f3e36b20da9");
  Result r = Run("setup set --json --image " + image + " FastBoot 0");
  ASSERT_EQ(r.code, 0) << r.err;
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["before"], "0x01");
  EXPECT_EQ(doc["after"], "0x00");
  EXPECT_EQ(doc["status"], "EFI_SUCCESS");
  EXPECT_THAT(Run("setup get --image " + image + " FastBoot").out, HasSubstr("value 0 (0x00)"));
  Result after = Run("get --json --image " + image + " Setup ec87d643-eba4-4bb5-a1e5-3f3e36b20da9");
  std::string a = Json::parse(before.out)["data"], b = Json::parse(after.out)["data"];
  ASSERT_EQ(a.size(), b.size());
  size_t differing = 0;
  // Steps by two digits, so it counts bytes: a change from 01 to 00 is one difference, and any
  // other byte the write touched would be a second.
  for (size_t i = 0; i < a.size(); i += 2) differing += a.substr(i, 2) != b.substr(i, 2);
  EXPECT_EQ(differing, 1u);

  struct Bad {
    // Appended after the image option. 256 is the first value too large for one byte. A value or
    // type that cannot be used exits 2, while a field name that is not found exits 1.
    const char* args;
    int code;
    const char* error;
  } bad[] = {
      {"FastBoot 256", 2, "does not fit the field's 1 bytes"},
      {"FastBoot x", 2, "bad value 'x'"},
      {"NoSuchField 1", 1, "no field 'NoSuchField'"},
      {"CpuSetupRevision 1 --type 1", 2, "has no fixed variable"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.args);
    r = Run(std::string("setup set --image ") + image + " " + c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
}

}  // namespace
