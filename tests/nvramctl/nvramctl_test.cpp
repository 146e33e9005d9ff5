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

#include "tests/support/store_builder.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using store_builder::AreaOptions;
using store_builder::Bytes;
using store_builder::kGlobalGuid;
using store_builder::StoreImage;

constexpr const char* kGlobal = "8be4df61-93ca-11d2-aa0d-00e098032b8c";
constexpr uefi::Guid kVendorGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

struct Result {
  int code = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class NvramctlTest : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "nvramctl_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool with the cache in the test's directory, or with the
  // environment changes `env` gives instead.
  Result Run(const std::string& args, const std::string& env = "") {
    std::string vars = env.empty() ? "XDG_CACHE_HOME='" + (dir / "cache").string() + "'" : env;
    std::string cmd = "env " + vars + " '" NVRAMCTL_PATH "' " +
                      args + " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
    int status = std::system(cmd.c_str());
    Result r;
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir / "out");
    r.err = Slurp(dir / "err");
    return r;
  }

  std::string Write(const std::string& name, const Bytes& bytes) {
    fs::path p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return "'" + p.string() + "'";
  }
};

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
    EXPECT_THAT(keys, ::testing::ElementsAre("name", "guid", "attributes", "size", "data", "store"));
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
  EXPECT_EQ(names.back(), "PlatformLang");
  EXPECT_EQ(stores.back(), "std-defaults");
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

  // No valid area: the states and the area as it lies, and an error.
  Bytes none = TwoAreas(Area(0x2000, 0x03, 1), Area(0x2000, 0x03, 2));
  r = Run("dump --image " + Write("none.img", none));
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.out, HasSubstr("chosen: none: neither area is valid; Load (keep as is) gives EFI_VOLUME_CORRUPTED"));
  EXPECT_THAT(r.out, HasSubstr("name \"Value\""));
  EXPECT_EQ(r.err, "nvramctl: error: image holds no valid area (EFI_VOLUME_CORRUPTED)\n");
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
      {"get --image " + ok_image + " Value", 2, "GUID is required"},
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

// Names are UCS-2 code units, not text: JSON carries each one exactly (a
// lone surrogate as its \u escape, so that no two names print alike), and
// get takes back the characters list prints, a surrogate pair included.
TEST_F(NvramctlTest, NamesKeepEveryCodeUnit) {
  StoreImage s(0x1000);
  struct Name {
    std::u16string name;
    std::string json;  // the name's JSON text, as UTF-8 bytes
  } names[] = {
      {u"Caf\u00e9", "\"Caf\xc3\xa9\""},
      {u"\u4e2d\u6587", "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {{u'A', char16_t(0xD800), u'B'}, "\"A\\ud800B\""},
      {{char16_t(0xDC00)}, "\"\\udc00\""},
      {u"\ufffd", "\"\xef\xbf\xbd\""},
      {{char16_t(0xD83D), char16_t(0xDE00)}, "\"\xf0\x9f\x98\x80\""},
      {u"Q\"b\\\n\x01\x7f", "\"Q\\\"b\\\\\\n\\u0001\x7f\""},
  };
  uint8_t tag = 0;
  for (const Name& n : names) s.AddVariable(n.name, kGlobalGuid, {tag++});
  std::string image = Write("names.img", s.bytes());

  Result r = Run("list --json --image " + image);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const Name& n : names) EXPECT_THAT(r.out, HasSubstr("\"name\": " + n.json + ",\n"));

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

}  // namespace
