#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/cert/der_builder.h"
#include "tests/nvramctl/tool_run.h"
#include "tests/support/store_builder.h"

namespace {

namespace fs = std::filesystem;
using nvramctl_test::NvramctlTest;
using nvramctl_test::Result;
using nvramctl_test::Slurp;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using store_builder::AreaOptions;
using store_builder::Bytes;
using store_builder::kGlobalGuid;
using store_builder::StoreImage;

constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr uefi::Guid kVendorGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// One area holding "Value" = {tag} under the global GUID.
StoreImage Area(size_t size, uint8_t state, uint8_t tag) {
  StoreImage a = StoreImage::FlashArea(size, {.state = state});
  a.AddVariable(u"Value", kGlobalGuid, {tag});
  return a;
}

Bytes TwoAreas(const StoreImage& a, const StoreImage& b) {
  Bytes out = a.bytes();
  out.insert(out.end(), b.bytes().begin(), b.bytes().end());
  return out;
}

TEST_F(NvramctlTest, EmbeddedImageListsEveryStoreInTheJsonShape) {
  Result r = Run("list --json");
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(doc.size(), 1u);
  const auto& vars = doc.at("variables");
  ASSERT_TRUE(vars.is_array());
  ASSERT_FALSE(vars.empty());
  std::vector<std::string> names, stores;
  for (const auto& v : vars) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("name", "name_hex", "guid", "attributes", "size", "data", "store"));
    EXPECT_TRUE(v["attributes"].is_number_unsigned());
    EXPECT_EQ(v["data"].get<std::string>().size(), 2 * v["size"].get<size_t>());
    EXPECT_THAT(v["data"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]*"));
    EXPECT_THAT(v["guid"].get<std::string>(),
                ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    names.push_back(v["name"]);
    stores.push_back(v["store"]);
  }
  // The newest instance of an update chain; a default-only variable comes
  // from its defaults view, behind the store.
  EXPECT_EQ(vars[2]["name"], "Timeout");
  EXPECT_EQ(vars[2]["guid"], kGlobal);
  EXPECT_EQ(vars[2]["attributes"], 7);
  EXPECT_EQ(vars[2]["size"], 2);
  EXPECT_EQ(vars[2]["data"], "0300");
  EXPECT_EQ(vars[2]["store"], "nv");
  // The boot-time side's volatile mode variables come last, behind the
  // defaults view, as the chain orders them.
  ASSERT_GT(names.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(names.end() - 5, names.end()),
              ::testing::ElementsAre("SetupMode", "SecureBoot", "AuditMode", "DeployedMode", "VendorKeys"));
  EXPECT_EQ(stores.back(), "volatile");
  EXPECT_EQ(names[names.size() - 6], "PlatformLang");
  EXPECT_EQ(stores[stores.size() - 6], "std-defaults");
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("OldOption")));  // deleted

  // MfgDefaults first: its copies win, and its own variable shows.
  r = Run("list --json --flags 5");
  ASSERT_EQ(r.code, 0) << r.err;
  doc = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(doc["variables"][0]["name"], "Timeout");
  EXPECT_EQ(doc["variables"][0]["store"], "mfg-defaults");
  EXPECT_EQ(doc["variables"][0]["data"], "0000");
  bool mfg_only = false;
  for (const auto& v : doc["variables"]) mfg_only |= v["name"] == "MfgTestMode" && v["store"] == "mfg-defaults";
  EXPECT_TRUE(mfg_only);

  // The image was written where the help says, and is the one dumped.
  fs::path cached = dir / "cache" / "nvramctl" / "default.img";
  ASSERT_TRUE(fs::exists(cached));
  Result from_file = Run("list --json --image '" + cached.string() + "'");
  EXPECT_EQ(from_file.out, Run("list --json").out);
}

TEST_F(NvramctlTest, EmbeddedImageFallsBackToHomeCache) {
  fs::create_directories(dir / "home");
  Result r = Run("list", "-u XDG_CACHE_HOME HOME='" + (dir / "home").string() + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "home" / ".cache" / "nvramctl" / "default.img"));
}

TEST_F(NvramctlTest, GetPrintsHexDumpOrRawBytes) {
  StoreImage s(0x1000);
  size_t head = s.AddVariable(u"Blob", kVendorGuid, {1, 2});
  Bytes value(20, 0x41);
  for (uint8_t b : {0x00, 0x7F, 0x80, 0xFF}) value.push_back(b);
  s.AddUpdate(head, value);  // the newest instance is read
  s.AddVariable(u"Empty", kGlobalGuid, {});
  std::string image = Write("s.img", s.bytes());

  Result r = Run("get --image " + image + " Blob 11111111-2222-3333-4444-555555555555");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("size 24 store nv"));
  EXPECT_THAT(r.out, HasSubstr("00000000  41 41 41 41 41 41 41 41  41 41 41 41 41 41 41 41  |AAAAAAAAAAAAAAAA|"));
  EXPECT_THAT(r.out, HasSubstr("00000010  41 41 41 41 00 7f 80 ff"));

  r = Run("get --raw --image " + image + " Blob {11111111-2222-3333-4444-555555555555}");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string expected(20, 'A');
  expected += std::string("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(r.out, expected);

  r = Run("get --raw --image " + image + " Empty " + kGlobal);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// Which area the tool reads is Load's choice; the file is never changed.
TEST_F(NvramctlTest, TwoAreaImagesReadTheAreaLoadChooses) {
  struct Case {
    uint8_t first, second;
    int chosen;
    const char* why;
  } cases[] = {
      {0x0F, 0x1F, 0, "area 1 is marked given up"},
      {0x1F, 0x0F, 1, "area 0 is marked given up"},
      {0x0F, 0x07, 1, "not yet adopted"},
      {0x07, 0x0F, 0, "area 0 holds a complete store not yet adopted"},
      {0x03, 0x0F, 1, "area 0 is not valid (0x03"},
      {0x0F, 0x03, 0, "area 1 is not valid (0x03"},
      {0x0F, 0x0F, 0, "equal rank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "states " << int(c.first) << "/" << int(c.second));
    Bytes bytes = TwoAreas(Area(0x2000, c.first, 0xA0), Area(0x2000, c.second, 0xA1));
    std::string image = Write("two.img", bytes);
    fs::path path = dir / "two.img";
    ::chmod(path.c_str(), 0444);
    auto before = fs::last_write_time(path);

    Result r = Run("get --raw --image " + image + " Value " + kGlobal);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(1, static_cast<char>(0xA0 + c.chosen)));
    r = Run("dump --image " + image);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("2 areas of 8192 bytes"));
    char line[64];
    std::snprintf(line, sizeof(line), "area 0 at 0x000000: state 0x%02x", c.first);
    EXPECT_THAT(r.out, HasSubstr(line));
    std::snprintf(line, sizeof(line), "area 1 at 0x002000: state 0x%02x", c.second);
    EXPECT_THAT(r.out, HasSubstr(line));
    EXPECT_THAT(r.out, HasSubstr("chosen: area " + std::to_string(c.chosen) + ":"));
    EXPECT_THAT(r.out, HasSubstr(c.why));
    // Record offsets are file offsets.
    EXPECT_THAT(r.out, HasSubstr(c.chosen == 0 ? "  0x000060  size" : "  0x002060  size"));

    EXPECT_EQ(Slurp(path), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(fs::last_write_time(path), before);
    fs::remove(path);
  }
}

// list and get boot the driver on a copy of the flash: what its start
// writes (HwErrRecSupport) and the boot-time side's mode variables are
// served, both ways of calling it agree, and the
// image, read-only here, is never written.
TEST_F(NvramctlTest, ListAndGetAnswerAsTheBootedDriver) {
  Bytes bytes = Area(0x4000, 0x0F, 0xB1).bytes();
  std::string image = Write("one.img", bytes);
  fs::path path = dir / "one.img";
  ::chmod(path.c_str(), 0444);
  auto before = fs::last_write_time(path);

  Result comm = Run("list --json --image " + image);
  ASSERT_EQ(comm.code, 0) << comm.err;
  std::vector<std::string> names;
  nlohmann::json doc = nlohmann::json::parse(comm.out);
  for (const auto& v : doc["variables"]) names.push_back(v["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("Value", "HwErrRecSupport", "SetupMode", "SecureBoot", "AuditMode",
                                            "DeployedMode", "VendorKeys"));
  EXPECT_EQ(Run("list --json --via smm --image " + image).out, comm.out);
  Result r = Run("get --raw --image " + image + " HwErrRecSupport " + kGlobal);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string("\x01\x00", 2));
  r = Run("get --via bus --image " + image + " Value " + kGlobal);
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("bad --via value 'bus'"));

  EXPECT_EQ(Slurp(path), std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(fs::last_write_time(path), before);
}

TEST_F(NvramctlTest, AreaSizeFromTheFirstValidHeaderOrTheOption) {
  // First area erased: the size comes from the second area's header.
  Bytes bytes(0x2000, 0xFF);
  StoreImage second = Area(0x2000, 0x0F, 0xB1);
  bytes.insert(bytes.end(), second.bytes().begin(), second.bytes().end());
  std::string image = Write("erased_first.img", bytes);
  Result r = Run("get --raw --image " + image + " Value " + kGlobal);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\xB1");
  r = Run("get --raw --area-size 0x2000 --image " + image + " Value " + kGlobal);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\xB1");

  // An area size that is not a whole number of flash blocks is read from a
  // copy; the result is the same.
  Bytes odd = TwoAreas(Area(0x1100, 0x1F, 0xC0), Area(0x1100, 0x0F, 0xC1));
  r = Run("get --raw --image " + Write("odd.img", odd) + " Value " + kGlobal);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\xC1");
}

TEST_F(NvramctlTest, DumpShowsRecordsAsTheyLie) {
  StoreImage s(0x1000);
  size_t head = s.AddVariable(u"Chain", kGlobalGuid, {1});
  s.AddUpdate(head, {2});
  size_t gone = s.AddVariable(u"Gone", kGlobalGuid, {3});
  s.Delete(gone);
  s.AddTorn(30);
  Result r = Run("dump --image " + Write("s.img", s.bytes()));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("header-less store"));
  EXPECT_THAT(r.out, HasSubstr("0x000000  size 18  flags 0x83 [VALID|RUNTIME|ASCII_NAME]  head  next +0x12 -> 0x000012"));
  EXPECT_THAT(r.out, HasSubstr("0x000012  size 11  flags 0x88 [VALID|DATA_ONLY]  update"));
  EXPECT_THAT(r.out, HasSubstr("head  DELETED  name \"Gone\""));
  EXPECT_THAT(r.out, HasSubstr("size 30  torn: never committed"));
  EXPECT_THAT(r.out, HasSubstr("guid[0] at 0x000ff0  8be4df61-93ca-11d2-aa0d-00e098032b8c"));

  // No valid area: the states and the area as it lies, and list's verdict.
  Bytes none = TwoAreas(Area(0x2000, 0x03, 1), Area(0x2000, 0x03, 2));
  r = Run("dump --image " + Write("none.img", none));
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.out, HasSubstr("chosen: none: neither area is valid; Load (keep as is) gives EFI_VOLUME_CORRUPTED"));
  EXPECT_THAT(r.out, HasSubstr("name \"Value\""));
  EXPECT_THAT(r.err, StartsWith("nvramctl: error: image '"));
  EXPECT_THAT(r.err, HasSubstr("holds no valid area (EFI_VOLUME_CORRUPTED)\n"));
}

// Every bad input gives exactly one line naming the problem (and the UEFI
// status where one applies) and a non-zero exit; nothing crashes.
TEST_F(NvramctlTest, BadInputGivesOneLineAndNonZeroExit) {
  StoreImage good = Area(0x2000, 0x0F, 1);
  Bytes truncated(good.bytes().begin(), good.bytes().begin() + 0x1800);
  Bytes three = TwoAreas(good, good);
  three.insert(three.end(), good.bytes().begin(), good.bytes().end());
  Bytes bad_header = good.bytes();
  bad_header[48] = 0x40;  // HeaderLength 64
  Bytes no_valid = TwoAreas(Area(0x2000, 0x1F | 0x20, 1), Area(0x2000, 0x03, 2));
  Bytes garbage(0x800, 0xFF);
  std::fill(garbage.begin(), garbage.begin() + 12, 0x00);  // neither a record nor erased space
  StoreImage fv_length = StoreImage::FlashArea(0x2000, {.fvLength = 0x2000 * 4});
  fs::create_directories(dir / "adir");

  std::string ok_image = Write("ok.img", good.bytes());
  struct Case {
    std::string args;
    int code;
    std::string message;
  } cases[] = {
      {"list --image '" + (dir / "missing.img").string() + "'", 2, "cannot open image"},
      {"list --image '" + (dir / "adir").string() + "'", 2, "is a directory"},
      {"list --image /proc/self/mem", 2, "cannot read image '/proc/self/mem': Input/output error"},
      {"list --image " + Write("empty.img", {}), 2, "is empty"},
      {"list --image " + Write("trunc.img", truncated), 2, "truncated or padded"},
      {"list --image " + Write("trunc.img", truncated), 2, "(EFI_VOLUME_CORRUPTED)"},
      {"get --image " + Write("three.img", three) + " Value " + kGlobal, 2, "neither one nor two areas"},
      {"dump --image " + Write("hdr.img", bad_header), 2, "corrupt firmware-volume header (EFI_VOLUME_CORRUPTED)"},
      {"list --image " + Write("novalid.img", no_valid), 2, "holds no valid area (EFI_VOLUME_CORRUPTED)"},
      {"get --image " + Write("novalid.img", no_valid) + " Value " + kGlobal, 2, "holds no valid area"},
      {"list --image " + Write("garbage.img", garbage), 2, "is corrupt: the records end at offset 0"},
      {"list --image " + Write("zeros.img", Bytes(0x800, 0x00)), 2, "GUID table of 128 entries but no record"},
      {"list --image " + Write("tiny.img", {0xFF, 0xFF, 0xFF}), 2, "too small to hold a store"},
      {"list --image " + Write("fvlen.img", fv_length.bytes()), 2, "(EFI_VOLUME_CORRUPTED)"},
      {"list --area-size 0x1000 --image " + ok_image, 2,
       "FvLength is not the area size 4096 (EFI_INVALID_PARAMETER)"},
      {"list --area-size 0x1000 --image " + Write("two.img", TwoAreas(good, good)), 2,
       "is 16384 bytes: neither one nor two areas of 4096 bytes"},
      {"list --area-size 0x1000 --image " + Write("erased.img", Bytes(0x2000, 0xFF)), 2,
       "holds no valid area (EFI_VOLUME_CORRUPTED)"},
      {"list --area-size 0x4000 --image " + Write("two_b.img", TwoAreas(good, good)), 2,
       "FvLength is not the area size 16384 (EFI_INVALID_PARAMETER)"},
      {"list --area-size 0x80 --image " + Write("small.img", Bytes(0x100, 0xFF)), 2,
       "cannot be loaded (EFI_OUT_OF_RESOURCES)"},
      {"list --area-size banana --image " + ok_image, 2, "bad --area-size value"},
      {"list --flags 0x1ffffffff --image " + ok_image, 2, "bad --flags value"},
      {"get --image " + ok_image + " Value 8be4df61-93ca-11d2-aa0d", 2, "bad GUID text"},
      {"get --image " + ok_image + " Value 8be4df61-93ca-11d2-aa0d-00e098032bzz", 2, "bad GUID text"},
      {"get --image " + ok_image + " '' " + kGlobal, 2, "empty variable name"},
      {"get --image " + ok_image + " \"$(printf '\\377')\" " + kGlobal, 2, "not valid UTF-8"},
      {"get --image " + ok_image + " \"$(printf '\\301\\245')\" " + kGlobal, 2, "not valid UTF-8"},  // overlong 'e'
      {"get --image " + ok_image + " \"$(printf '\\355\\240\\200')\" " + kGlobal, 2, "not valid UTF-8"},
      {"get --image " + ok_image + " \"$(printf '\\364\\220\\200\\200')\" " + kGlobal, 2, "not valid UTF-8"},
      {"get --image " + ok_image + " Value", 2, "a GUID is required"},
      {"get --image " + ok_image + " --name-hex 5600 Value " + kGlobal, 2, "give the GUID alone"},
      {"get --image " + ok_image + " --name-hex 560 " + kGlobal, 2, "bad --name-hex value"},
      {"get --image " + ok_image + " --name-hex 56zz " + kGlobal, 2, "bad --name-hex value"},
      {"get --image " + ok_image + " --name-hex 0000 " + kGlobal, 2, "NUL character"},
      {"get --raw --json --image " + ok_image + " Value " + kGlobal, 2, "do not go together"},
      {"list --flags 0x10 --image " + ok_image, 2, "bits 0x10 are no StoreTableFlags"},
      {"list --flags -1 --image " + ok_image, 2, "bad --flags value"},
      {"list --defaults factory --image " + ok_image, 2, "bad --defaults value 'factory'"},
      {"list --defaults mfg,bogus --image " + ok_image, 2, "bad --defaults value"},
      {"bogus", 2, "unknown subcommand 'bogus'"},
      {"lists --image " + ok_image, 2, "unknown subcommand 'lists'"},
      {"cert '" + (dir / "missing.der").string() + "'", 2, "cannot open certificate '"},
      {"esl '" + (dir / "adir").string() + "'", 2, "cannot read signature list '"},
      {"esl " + Write("empty.esl", {}), 2, "is empty"},
      {"list --bogus --image " + ok_image, 2, "--bogus"},
      {"get --image " + ok_image + " Missing " + kGlobal, 1, "not found (EFI_NOT_FOUND)"},
      {"get --image " + ok_image + " Value 11111111-2222-3333-4444-555555555555", 1, "(EFI_NOT_FOUND)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_THAT(r.err, StartsWith("nvramctl: error: "));
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Names are UCS-2 code units, not text. JSON stays valid for every one (a
// lone surrogate shows as U+FFFD) and name_hex carries the exact code
// units, which get --name-hex takes back; get also takes the characters
// list prints, a surrogate pair included. Text output keeps each name on
// its line and control characters away from the terminal.
TEST_F(NvramctlTest, NamesKeepEveryCodeUnit) {
  StoreImage s(0x1000);
  struct Name {
    std::u16string name;
    std::string json;  // the name's JSON value, UTF-8
    std::string hex;
    std::string text;  // as list prints it
  } names[] = {
      {u"Caf\u00e9", "Caf\xc3\xa9", "430061006600e900", "Caf\xc3\xa9"},
      {u"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87", "2d4e8765", "\xe4\xb8\xad\xe6\x96\x87"},
      {{u'A', char16_t(0xD800), u'B'}, "A\xef\xbf\xbd" "B", "410000d84200", "A\\uD800B"},
      {{char16_t(0xDC00)}, "\xef\xbf\xbd", "00dc", "\\uDC00"},
      {u"\ufffd", "\xef\xbf\xbd", "fdff", "\xef\xbf\xbd"},
      {{char16_t(0xD83D), char16_t(0xDE00)}, "\xf0\x9f\x98\x80", "3dd800de", "\xf0\x9f\x98\x80"},
      {u"Q\"b\\\n\x01\x7f\x1b[2J", "Q\"b\\\n\x01\x7f\x1b[2J", "5100220062005c000a0001007f001b005b0032004a00",
       "Q\"b\\\\\\n\\x01\\x7f\\x1b[2J"},
  };
  uint8_t tag = 0;
  for (const Name& n : names) s.AddVariable(n.name, kGlobalGuid, {tag++});
  std::string image = Write("names.img", s.bytes());

  Result r = Run("list --json --image " + image);
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);  // strict: a lone \ud800 escape fails here
  ASSERT_EQ(doc["variables"].size(), std::size(names));
  for (size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(names[i].hex);
    EXPECT_EQ(doc["variables"][i]["name"], names[i].json);
    EXPECT_EQ(doc["variables"][i]["name_hex"], names[i].hex);
    r = Run("get --raw --image " + image + " --name-hex " + names[i].hex + " " + kGlobal);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(1, static_cast<char>(i)));
  }

  r = Run("list --image " + image);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1 + std::ssize(names)) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  for (const Name& n : names) EXPECT_THAT(r.out, HasSubstr("  " + n.text + "\n"));

  // The character list shows for a surrogate pair reads the variable back.
  r = Run("get --raw --image " + image + " \"$(printf '\\360\\237\\230\\200')\" " + kGlobal);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(1, '\x05'));

  // An empty store is an empty list, in the same layout.
  r = Run("list --json --image " + Write("empty_store.img", Bytes(0x1000, 0xFF)));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"variables\": []\n}\n");
}

// GUIDs in the defaults containers lie at odd addresses; dump must read them
// without binding a Guid to them (the sanitized build stops on that).
TEST_F(NvramctlTest, DumpOfTheEmbeddedImageShowsEveryStore) {
  Result r = Run("dump");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("chosen: area 1: both are valid and area 0 is marked given up"));
  EXPECT_THAT(r.out, HasSubstr("store StdDefaults (container data): offset 0x"));
  EXPECT_THAT(r.out, HasSubstr("store MfgDefaults (container data): offset 0x"));
  // Each container's table holds the setup GUID as its second entry.
  EXPECT_THAT(r.out, ::testing::ContainsRegex("MfgDefaults \\(container data\\)[^$]*"
                                              "guid\\[1\\] at 0x[0-9a-f]+  ec87d643-eba4-4bb5-a1e5-3f3e36b20da9"));
  EXPECT_THAT(r.out, HasSubstr("name \"MfgTestMode\"  guid ec87d643-eba4-4bb5-a1e5-3f3e36b20da9 (table[1])"));
}

// The copy on disk is a convenience: whatever lies where it goes, the
// command works on the image in memory.
TEST_F(NvramctlTest, EmbeddedImageWorksWhenItCannotBeWritten) {
  fs::create_directories(dir / "cache" / "nvramctl" / "default.img");  // a directory in the way
  Result r = Run("list");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("PlatformLang"));
  r = Run("dump");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("image embedded default (not written to disk): 131072 bytes"));

  // No place at all: neither variable set.
  r = Run("get Timeout " + std::string(kGlobal), "-u XDG_CACHE_HOME -u HOME");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("00000000  03 00"));
}

// A value that did not reach standard output (full disk) is a failure, not
// a silent truncation.
TEST_F(NvramctlTest, OutputThatCannotBeWrittenFails) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const std::string& args :
       std::vector<std::string>{"list", "list --json", "dump", "get --raw Timeout " + std::string(kGlobal)}) {
    SCOPED_TRACE(args);
    std::string cmd = "env XDG_CACHE_HOME='" + (dir / "cache").string() + "' '" NVRAMCTL_PATH "' " + args +
                      " >/dev/full 2>'" + (dir / "err").string() + "'";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::string err = Slurp(dir / "err");
    EXPECT_THAT(err, StartsWith("nvramctl: error: cannot write to standard output"));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

// An image can come through a named pipe: its bytes are read once, and the
// tool must not wait to open it a second time as the flash device.
TEST_F(NvramctlTest, ImageFromANamedPipe) {
  std::string image = Write("p.img", Area(0x2000, 0x0F, 0xD0).bytes());
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string cmd = "(cat " + image + " >'" + fifo.string() + "' &); env XDG_CACHE_HOME='" +
                    (dir / "cache").string() + "' timeout 30 '" NVRAMCTL_PATH "' get --raw --image '" +
                    fifo.string() + "' Value " + kGlobal + " >'" + (dir / "out").string() + "'";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "124: the tool waited on the pipe";
  EXPECT_EQ(Slurp(dir / "out"), "\xD0");
}

// Every input is read only up to the largest image the firmware can have:
// a device, a pipe or a huge file fails at once instead of filling memory.
TEST_F(NvramctlTest, InputsOver64MiBAreRefusedBeforeTheyAreRead) {
  std::string sparse = Sparse("sparse.img", 4ull << 30);
  std::string over = Sparse("over.img", (64ull << 20) + 1);
  std::string at_limit = Sparse("limit.img", 64ull << 20);
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {"list --image /dev/zero", "image '/dev/zero' holds more than 64 MiB"},
      {"dump --image " + sparse, "is 4294967296 bytes, more than 64 MiB"},
      {"get --image " + over + " Value " + kGlobal, "is 67108865 bytes, more than 64 MiB"},
      {"list --image - </dev/zero", "image from standard input holds more than 64 MiB"},
      {"cert /dev/zero", "certificate '/dev/zero' holds more than 64 MiB"},
      {"esl " + sparse, "is 4294967296 bytes, more than 64 MiB"},
      // At the limit the bytes are read and judged as a store.
      {"list --image " + at_limit, "GUID table of 256 entries but no record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Result r = Run(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.err, StartsWith("nvramctl: error: "));
    EXPECT_THAT(r.err, HasSubstr(c.message));
  }
}

TEST_F(NvramctlTest, ImageFromStandardInput) {
  std::string image = Write("in.img", Area(0x2000, 0x0F, 0xE0).bytes());
  Result r = Run("get --raw --image - Value " + std::string(kGlobal) + " <" + image);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "\xE0");
  r = Run("dump --image - <" + image);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("image from standard input: 8192 bytes, flash image, 1 area"));
}

TEST_F(NvramctlTest, VersionAndHelp) {
  Result r = Run("--version");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("nvramctl "));
  r = Run("--help");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("nvramctl: error: ..."));
}

// The named store options are the --flags bits by name.
TEST_F(NvramctlTest, DefaultsOptionNamesTheStoreTableFlags) {
  struct Case {
    const char* defaults;
    const char* flags;
  } cases[] = {{"std", "0"}, {"mfg", "1"}, {"std-first", "4"}, {"mfg,std-first", "5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.defaults);
    Result named = Run(std::string("list --json --defaults ") + c.defaults);
    Result numbered = Run(std::string("list --json --flags ") + c.flags);
    ASSERT_EQ(named.code, 0) << named.err;
    EXPECT_EQ(named.out, numbered.out);
  }
  // The driver that list boots keeps its store in memory with 0x8 and
  // answers the same (from the area Load chooses, not the given-up one the
  // default image also holds); with 0x2 it rebuilds the defaults as it
  // starts, and the list shows the rebuilt store.
  const std::string plain = Run("list --json").out;
  EXPECT_EQ(Run("list --json --flags 0x8").out, plain);
  EXPECT_NE(Run("list --json --flags 0x2").out, plain);
  EXPECT_NE(Run("list --json --defaults mfg").out, Run("list --json").out);
}

// get --json is a list --json entry; dump --json holds what the text shows.
TEST_F(NvramctlTest, GetAndDumpSpeakJson) {
  Result list = Run("list --json");
  ASSERT_EQ(list.code, 0) << list.err;
  nlohmann::ordered_json timeout = nlohmann::ordered_json::parse(list.out)["variables"][2];
  Result r = Run("get --json Timeout " + std::string(kGlobal));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(r.out), timeout);

  StoreImage s(0x1000);
  size_t head = s.AddVariable(u"Chain", kGlobalGuid, {1});
  s.AddUpdate(head, {2});
  s.AddTorn(30);
  r = Run("dump --json --image " + Write("s.img", s.bytes()));
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["kind"], "store");
  EXPECT_TRUE(doc["problem"].is_null());
  const nlohmann::json& records = doc["stores"][0]["records"];
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["name"], "Chain");
  EXPECT_EQ(records[0]["name_hex"], "43006800610069006e00");
  EXPECT_EQ(records[0]["next"], 0x12);
  EXPECT_EQ(records[0]["newest"], 0x12);
  EXPECT_EQ(records[1]["kind"], "update");
  EXPECT_EQ(records[2]["invalid"], "torn: never committed");
  EXPECT_EQ(doc["stores"][0]["guids"][0]["guid"], kGlobal);

  r = Run("dump --json");
  ASSERT_EQ(r.code, 0) << r.err;
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["areas"].size(), 2u);
  EXPECT_EQ(doc["chosen"], 1);
  std::vector<std::string> stores;
  for (const auto& st : doc["stores"]) stores.push_back(st["store"]);
  EXPECT_THAT(stores, ::testing::ElementsAre("nv", "StdDefaults (container data)", "MfgDefaults (container data)"));
}

// dump shows what lies in an image list refuses, and gives list's verdict.
TEST_F(NvramctlTest, DumpAndListGiveOneVerdict) {
  Bytes random(0x1000);
  uint32_t x = 12345;
  for (uint8_t& b : random) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
  Bytes garbage(0x800, 0xFF);
  std::fill(garbage.begin(), garbage.begin() + 12, 0x00);
  Bytes no_valid = TwoAreas(Area(0x2000, 0x03, 1), Area(0x2000, 0x03, 2));
  for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
           {"random", random}, {"garbage", garbage}, {"zeros", Bytes(0x800, 0)}, {"novalid", no_valid}}) {
    SCOPED_TRACE(name);
    std::string image = Write(name + ".img", bytes);
    Result list = Run("list --image " + image);
    Result dump = Run("dump --image " + image);
    Result json = Run("dump --json --image " + image);
    EXPECT_EQ(list.code, 2);
    EXPECT_EQ(dump.code, 2);
    EXPECT_EQ(json.code, 2);
    EXPECT_EQ(dump.err, list.err);
    EXPECT_THAT(dump.out, HasSubstr("store nv: offset"));
    ASSERT_TRUE(nlohmann::json::accept(json.out)) << json.out;
    EXPECT_EQ("nvramctl: error: " + nlohmann::json::parse(json.out)["problem"].get<std::string>() + "\n", list.err);
  }
}

// A FvLength of half the area reads one area as two; the second is then
// the middle of a store, and the tool says so.
TEST_F(NvramctlTest, HalvedFvLengthWarns) {
  StoreImage whole = StoreImage::FlashArea(0x4000, {.fvLength = 0x2000});
  for (int i = 0; whole.cursor() < 0x2800; ++i) whole.AddVariable(store_builder::U16("V" + std::to_string(i)), kGlobalGuid, Bytes(64, 1));
  Result r = Run("list --image " + Write("halved.img", whole.bytes()));
  EXPECT_THAT(r.err, HasSubstr("nvramctl: warning: image '"));
  EXPECT_THAT(r.err, HasSubstr("the area at offset 8192 is neither an area nor erased: an erase cut short, or a "
                               "FvLength of 8192 bytes that is wrong for a file of 16384 bytes"));

  // An erased second area, and a size given on the command line, are as meant.
  Bytes erased = Area(0x2000, 0x0F, 1).bytes();
  erased.resize(0x4000, 0xFF);
  r = Run("list --image " + Write("erased.img", erased));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Run("list --area-size 0x2000 --image " + Write("halved.img", whole.bytes()));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("warning")));
}

// Two live heads of one variable in a store (a foreign image): list shows
// what GetVariable answers for each line, the first head's value.
TEST_F(NvramctlTest, ListValuesAreGetVariableAnswers) {
  StoreImage s(0x1000);
  s.AddVariable(u"Dup", kGlobalGuid, {1});
  s.AddVariable(u"Dup", kGlobalGuid, {2});
  size_t head = s.AddVariable(u"Other", kGlobalGuid, {3});
  s.AddUpdate(head, {4});
  Result r = Run("list --json --image " + Write("dup.img", s.bytes()));
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  std::vector<std::string> data;
  for (const auto& v : doc["variables"]) data.push_back(v["data"]);
  EXPECT_THAT(data, ::testing::ElementsAre("01", "01", "04"));
}

// The copy of the embedded image on disk is written once; an edited copy is
// left as it is, and dump says that it differs.
TEST_F(NvramctlTest, EditedCopyOfTheDefaultImageIsLeftAlone) {
  fs::path cached = dir / "cache" / "nvramctl" / "default.img";
  ASSERT_EQ(Run("list").code, 0);
  std::string edited = Slurp(cached);
  edited[edited.size() - 1] = 0x00;
  std::ofstream(cached, std::ios::binary) << edited;
  Result r = Run("dump");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("the copy at " + cached.string() + " differs and is left as it is"));
  EXPECT_EQ(Slurp(cached), edited);
}

// cert checks structure only and says so; a rejection names the field and
// its byte offset. Name text that is not UTF-8 (the walker drops the 0x00
// octets of a BMPString, so "M\xfcller" is what it reads) never breaks the
// output.
TEST_F(NvramctlTest, CertNamesTheFaultAndEscapesText) {
  der::Cert good;
  Bytes der_good = good.Build();
  auto offset_of = [](const Bytes& hay, const Bytes& needle) {
    return static_cast<uint64_t>(std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) - hay.begin());
  };
  struct Case {
    const char* what;
    void (*damage)(der::Cert&);
    Bytes der::Cert::*field;
    const char* reason;
  } cases[] = {
      {"serial", [](der::Cert& c) { c.serial = der::Tlv(0x04, {1}); }, &der::Cert::serial, "serialNumber: not an INTEGER"},
      {"issuer", [](der::Cert& c) { c.issuer = der::Set({}); }, &der::Cert::issuer, "issuer: not a Name"},
      {"validity", [](der::Cert& c) { c.not_before = der::Text(0x17, "2001010000Z"); }, &der::Cert::not_before,
       "validity: not two times"},
      {"key", [](der::Cert& c) { c.spki = der::Seq({der::AlgId(der::kRsaEncryption)}); }, &der::Cert::spki,
       "subjectPublicKeyInfo:"},
      {"signature", [](der::Cert& c) { c.signature = der::Bits(0x01, {0xAA}); }, &der::Cert::signature,
       "signatureValue: not a BIT STRING with 0 unused bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    der::Cert cert;
    c.damage(cert);
    Bytes bytes = cert.Build();
    std::string file = Write("bad.der", bytes);
    uint64_t offset = c.field == &der::Cert::not_before ? offset_of(bytes, der::Seq({cert.not_before, cert.not_after}))
                                                        : offset_of(bytes, cert.*(c.field));
    Result r = Run("cert " + file);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_THAT(r.out, StartsWith("rejected at byte offset " + std::to_string(offset) + ": " + c.reason));
    EXPECT_THAT(r.out, HasSubstr("no signature is verified"));
    r = Run("cert --json " + file);
    EXPECT_EQ(r.code, 1) << r.err;
    nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["offset"], offset);
    EXPECT_THAT(doc["reason"].get<std::string>(), StartsWith(c.reason));
    EXPECT_EQ(doc["checks"], "structure");
  }

  der::Cert bmp;
  Bytes mueller = {0x00, 'M', 0x00, 0xFC, 0x00, 'l', 0x00, 'l', 0x00, 'e', 0x00, 'r'};
  bmp.subject = der::Seq({der::Rdn(der::kCommonName, der::Tlv(0x1E, mueller))});
  bmp.issuer = der::Seq({der::Rdn(der::kCommonName, der::Text(0x0C, "Line\nBreak\x1b"))});
  std::string file = Write("bmp.der", bmp.Build());
  Result r = Run("cert --json " + file);
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["subject"]["attributes"][0]["value"], "M\xef\xbf\xbdller");
  EXPECT_EQ(doc["subject"]["attributes"][0]["value_hex"], "4dfc6c6c6572");
  r = Run("cert " + file);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("accepted (the structure as the firmware reads it; no signature is verified)\n"));
  EXPECT_THAT(r.out, HasSubstr("subject        CN=M\\xfcller\n"));
  EXPECT_THAT(r.out, HasSubstr("issuer         CN=Line\\nBreak\\x1b\n"));

  // The same certificate inside a signature list.
  Bytes list(16, 0);
  std::memcpy(list.data(), "\xa1\x59\xc0\xa5\xe4\x94\xa7\x4a\x87\xb5\xab\x15\x5c\x2b\xf0\x72", 16);  // EFI_CERT_X509
  Bytes cert_bytes = bmp.Build();
  uint32_t sig_size = static_cast<uint32_t>(16 + cert_bytes.size());
  uint32_t list_size = 28 + sig_size;
  for (uint32_t v : {list_size, 0u, sig_size}) {
    for (int i = 0; i < 4; ++i) list.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  list.insert(list.end(), 16, 0x11);
  list.insert(list.end(), cert_bytes.begin(), cert_bytes.end());
  r = Run("esl --json " + Write("bmp.esl", list));
  ASSERT_EQ(r.code, 0) << r.err;
  doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["lists"][0]["certificate"]["subject_cn"], "M\xef\xbf\xbdller");
  r = Run("esl " + Write("bmp.esl", list));
  EXPECT_THAT(r.out, HasSubstr("CN=M\\xfcller"));
}

// An .auth file (efitools) is a descriptor and the lists: the lists are
// checked, and the tool says it does not check the signature.
TEST_F(NvramctlTest, EslRecognisesAnAuthFile) {
  const std::string vectors = VECTORS_DIR;
  Result r = Run("esl " + vectors + "/db_create.auth");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("this is an .auth file: an authentication descriptor (time 2024-01-01 00:00:00, "));
  EXPECT_THAT(r.out, HasSubstr("the signature is not checked here"));
  EXPECT_THAT(r.out, HasSubstr("CN=Test db"));
  // The lists are the same bytes as the payload on its own.
  Result plain = Run("esl --json " + vectors + "/db.esl");
  r = Run("esl --json " + vectors + "/db_create.auth");
  ASSERT_EQ(r.code, 0) << r.err;
  nlohmann::json with = nlohmann::json::parse(r.out), without = nlohmann::json::parse(plain.out);
  uint64_t payload = with["auth_descriptor"]["payload_offset"];
  EXPECT_EQ(with["auth_descriptor"]["signature_checked"], false);
  EXPECT_EQ(with["lists"][0]["offset"].get<uint64_t>(), payload);
  EXPECT_EQ(with["lists"][0]["certificate"], without["lists"][0]["certificate"]);
  EXPECT_TRUE(without["auth_descriptor"].is_null());
  // A signed delete holds no list after its descriptor.
  r = Run("esl " + vectors + "/PK_delete.auth");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("no signature list after the descriptor: a write of this file deletes db"));
}

}  // namespace

