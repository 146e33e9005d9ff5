// nvramctl set and delete as a user runs them: the firmware's SetVariable on
// an image file, the file checked after each call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/nvramctl/tool_run.h"
#include "tests/support/store_builder.h"

namespace {

namespace fs = std::filesystem;
using nvramctl_test::Bytes;
using nvramctl_test::NvramctlTest;
using nvramctl_test::Result;
using nvramctl_test::Slurp;
using ::testing::HasSubstr;

constexpr const char* kVendor = "11111111-2222-3333-4444-555555555555";
// The vendor GUID the signed vectors carry for "MyVar".
constexpr const char* kOwner = "8e0b6a1c-3b3a-4c70-9d2f-5a6b7c8d9e01";

class WriteTest : public NvramctlTest {
 protected:
  // A copy of the default image the tool writes into its cache.
  std::string DefaultImage() {
    Result r = Run("list");
    EXPECT_EQ(r.code, 0) << r.err;
    fs::copy_file(dir / "cache" / "nvramctl" / "default.img", dir / "work.img");
    return Quoted("work.img");
  }
  // An erased part of two areas of `area` bytes; the first write formats it.
  std::string Blank(const std::string& name, size_t area) { return Write(name, Bytes(2 * area, 0xFF)); }
  std::string Quoted(const std::string& name) { return "'" + (dir / name).string() + "'"; }
  std::string FileText(const std::string& name) { return Slurp(dir / name); }

  // GetVariable's value through `get --raw`, or "<exit N>".
  std::string Value(const std::string& image, const std::string& name, const std::string& guid = kVendor) {
    Result r = Run("get --raw --image " + image + " " + name + " " + guid);
    return r.code == 0 ? r.out : "<exit " + std::to_string(r.code) + ">";
  }
  nlohmann::json Json(const Result& r) { return nlohmann::json::parse(r.out); }
};

TEST_F(WriteTest, FillUpdateAndDeleteThroughSetVariable) {
  std::string image = DefaultImage();
  Result r = Run("set --image " + image + " Foo " + kVendor + " --attrs NV,BS,RT --data '01 02 03'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith("EFI_SUCCESS, "));
  EXPECT_EQ(Value(image, "Foo"), "\x01\x02\x03");
  r = Run("get --json --image " + image + " Foo " + kVendor);
  EXPECT_EQ(Json(r)["attributes"], 7);

  // An update, an append, and a hex attribute number.
  ASSERT_EQ(Run("set --image " + image + " Foo " + kVendor + " --attrs 0x7 --data 0a0b").code, 0);
  EXPECT_EQ(Value(image, "Foo"), "\x0a\x0b");
  r = Run("set --json --image " + image + " Foo " + kVendor + " --attrs NV,BS,RT,AP --data 0c");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json(r)["status"], "EFI_SUCCESS");
  EXPECT_GT(Json(r)["flash_ops"].get<int>(), 0);
  EXPECT_EQ(Value(image, "Foo"), "\x0a\x0b\x0c");

  // A value from a file; then the deletes.
  std::string file = Write("value.bin", Bytes(300, 0x5A));
  ASSERT_EQ(Run("set --image " + image + " Bar " + kVendor + " --attrs NV,BS --file " + file).code, 0);
  EXPECT_EQ(Value(image, "Bar"), std::string(300, 'Z'));
  r = Run("delete --json --image " + image + " Foo " + kVendor);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"EFI_SUCCESS\",\"flash_ops\":1}\n");
  EXPECT_EQ(Value(image, "Foo"), "<exit 1>");
  EXPECT_EQ(Value(image, "Bar"), std::string(300, 'Z'));
  // Everything the image held before is still there.
  EXPECT_EQ(Value(image, "Timeout", "8be4df61-93ca-11d2-aa0d-00e098032b8c").size(), 2u);
}

// The firmware, not the command line, judges each request; a refusal
// changes no byte of the file, and its status is named.
TEST_F(WriteTest, FirmwareStatusesExitOneAndLeaveTheFileAsItWas) {
  std::string image = DefaultImage();
  ASSERT_EQ(Run("set --image " + image + " Foo " + kVendor + " --attrs NV,BS --data 01").code, 0);
  std::string big = Write("big.bin", Bytes(0x10000, 1));
  struct Case {
    std::string args;
    std::string status;
  } cases[] = {
      {"set Foo2 " + std::string(kVendor) + " --attrs NV,BS --file " + big, "EFI_OUT_OF_RESOURCES"},
      {"set '' " + std::string(kVendor) + " --attrs NV,BS --data 01", "EFI_INVALID_PARAMETER"},
      {"set Foo " + std::string(kVendor) + " --attrs NV,BS,0x80 --data 01", "EFI_INVALID_PARAMETER"},
      {"set Foo " + std::string(kVendor) + " --attrs NV,RT --data 01", "EFI_INVALID_PARAMETER"},
      // The variable lives in the non-volatile store: a volatile write of it is refused.
      {"set Foo " + std::string(kVendor) + " --attrs BS --data 01", "EFI_INVALID_PARAMETER"},
      {"delete Absent " + std::string(kVendor), "EFI_NOT_FOUND"},
      // A default alone cannot be deleted, nor can a defaults container.
      {"delete PlatformLang 8be4df61-93ca-11d2-aa0d-00e098032b8c", "EFI_NOT_FOUND"},
      {"delete StdDefaults 4599d26f-1a11-49b8-b91f-858745cff824", "EFI_WRITE_PROTECTED"},
  };
  for (const Case& c : cases) {
    std::string before = FileText("work.img");
    size_t space = c.args.find(' ');
    Result r = Run(c.args.substr(0, space) + " --json --image " + image + c.args.substr(space));
    SCOPED_TRACE(c.args);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(Json(r)["status"], c.status);
    EXPECT_EQ(Json(r)["flash_ops"], 0);
    EXPECT_THAT(r.err, ::testing::MatchesRegex("nvramctl: error: (set|delete) of variable .* refused \\(EFI_[A-Z_]+\\)\n"));
    EXPECT_EQ(FileText("work.img"), before);
  }
}

TEST_F(WriteTest, UsageAndImageErrorsExitTwo) {
  std::string image = DefaultImage();
  std::string before = FileText("work.img");
  const std::string v = std::string(" Foo ") + kVendor;
  for (const std::string& args : {
           "set --image " + image + v + " --attrs NV,XX --data 01",
           "set --image " + image + v + " --attrs NV,BS --data 0g",
           "set --image " + image + v + " --attrs NV,BS --data 012",
           "set --image " + image + v + " --attrs NV,BS",
           "set --image " + image + v + " --attrs NV,BS --data 01 --file x",
           "set --image " + image + v + " --data 01",
           "set --image " + image + v + " --attrs NV,BS --data 01 --tear half",
           "set --image " + image + v + " --attrs NV,BS --data 01 --power-cut-after 1 --tear sideways",
           "set --image - " + v + " --attrs NV,BS --data 01",
           "set --image " + image + v + " --attrs NV,BS --file " + Quoted("missing"),
           // A header-less store, and a file that is neither a store nor erased.
           "set --image " + Write("junk.img", Bytes(0x4000, 0x00)) + v + " --attrs NV,BS --data 01",
           "set --image " + Write("junk.img", Bytes(0x4000, 0x00)) + " --area-size 0x2000" + v +
               " --attrs NV,BS --data 01",
       }) {
    Result r = Run(args);
    EXPECT_EQ(r.code, 2) << args << "\n" << r.err;
    EXPECT_THAT(r.err, ::testing::StartsWith("nvramctl: error: ")) << args;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(FileText("work.img"), before);
  EXPECT_EQ(FileText("junk.img"), std::string(0x4000, '\0'));
}

// --via smm calls through the SMM runtime-services table; both paths reach
// the same driver.
TEST_F(WriteTest, ViaSmmAndViaCommReachTheSameDriver) {
  std::string image = DefaultImage();
  const std::string v = std::string(" Foo ") + kVendor;
  EXPECT_EQ(Run("set --via smm --image " + image + v + " --attrs NV,BS,RT --data 01").code, 0);
  EXPECT_EQ(Value(image, "Foo"), "\x01");
  EXPECT_EQ(Run("delete --image " + image + v).code, 0);
  EXPECT_EQ(Value(image, "Foo"), "<exit 1>");
  Result comm = Run("query --json --attrs NV,BS --image " + image);
  Result smm = Run("query --json --via smm --attrs NV,BS --image " + image);
  ASSERT_EQ(comm.code, 0) << comm.err;
  EXPECT_EQ(comm.out, smm.out);
  Result r = Run("set --via os --image " + image + v + " --attrs NV,BS --data 01");
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("bad --via value 'os' (want comm or smm)"));
}

TEST_F(WriteTest, VolatileWritesSucceedAndVanishWithTheProcess) {
  std::string image = DefaultImage();
  // The driver's first start on an image writes (HwErrRecSupport, the
  // given-up area's erase); a volatile write itself reaches no flash.
  std::string set = "set --json --image " + image + " Scratch " + kVendor + " --attrs BS,RT --data 01";
  ASSERT_EQ(Run(set).code, 0);
  std::string before = FileText("work.img");
  Result r = Run(set);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"status\":\"EFI_SUCCESS\",\"flash_ops\":0}\n");
  EXPECT_EQ(FileText("work.img"), before);
  EXPECT_EQ(Value(image, "Scratch"), "<exit 1>");
  EXPECT_THAT(Run("set --help").out, HasSubstr("Volatile writes (no NV) succeed and vanish with the process"));
}

TEST_F(WriteTest, WithoutImageTheCachedCopyIsWritten) {
  Result r = Run("set Foo " + std::string(kVendor) + " --attrs NV,BS --data 42");
  ASSERT_EQ(r.code, 0) << r.err;
  std::string copy = Quoted("cache/nvramctl/default.img");
  EXPECT_EQ(Value(copy, "Foo"), "\x42");
  ASSERT_EQ(Run("delete Foo " + std::string(kVendor)).code, 0);
  EXPECT_EQ(Value(copy, "Foo"), "<exit 1>");
}

// The signed vectors of tests/vectors: a private authenticated variable is
// created, updated and appended to by its signer, refused to another one,
// and deleted by a signed empty payload. The driver locates the crypto
// service only when its start reads "SecureBootSetup", so the part holds
// one; without it every authenticated write is EFI_UNSUPPORTED.
TEST_F(WriteTest, EnrollsSignedPayloads) {
  constexpr uefi::Guid kSecureBootSetupGuid = {
      0x7B59104A, 0xC00D, 0x4158, {0x87, 0xFF, 0xF0, 0x4D, 0x63, 0x96, 0xA9, 0x15}};
  store_builder::StoreImage area = store_builder::StoreImage::FlashArea(0x10000);
  area.AddVariable(u"SecureBootSetup", kSecureBootSetupGuid, Bytes(7, 0), {.attributes = 0x07});
  Bytes part = area.bytes();
  part.resize(0x20000, 0xFF);
  std::string image = Write("sb.img", part);
  auto auth = [&](const std::string& file, const std::string& attrs) {
    return Run("set --json --image " + image + " MyVar " + kOwner + " --attrs " + attrs + " --auth '" VECTORS_DIR "/" +
               file + "'");
  };
  struct Step {
    std::string file, attrs, status;
  } steps[] = {
      {"MyVar_create.auth", "NV,BS,RT,AT", "EFI_SUCCESS"},
      {"MyVar_update.auth", "NV,BS,RT,AT", "EFI_SUCCESS"},
      {"MyVar_update_other.auth", "NV,BS,RT,AT", "EFI_SECURITY_VIOLATION"},
      // Replayed: its timestamp is no longer newer.
      {"MyVar_update.auth", "NV,BS,RT,AT", "EFI_SECURITY_VIOLATION"},
      {"MyVar_append.auth", "NV,BS,RT,AT,AP", "EFI_SUCCESS"},
  };
  for (const Step& s : steps) {
    Result r = auth(s.file, s.attrs);
    EXPECT_EQ(Json(r)["status"], s.status) << s.file << " " << r.err;
    EXPECT_EQ(r.code, s.status == "EFI_SUCCESS" ? 0 : 1) << s.file;
  }
  Result r = Run("get --json --image " + image + " MyVar " + kOwner);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Json(r)["attributes"], 0x27);
  EXPECT_EQ(auth("MyVar_delete.auth", "NV,BS,RT,AT").code, 0);
  EXPECT_EQ(Value(image, "MyVar", kOwner), "<exit 1>");
  // Without "SecureBootSetup" the crypto service is never located.
  Bytes bare = store_builder::StoreImage::FlashArea(0x10000).bytes();
  bare.resize(0x20000, 0xFF);
  image = Write("bare.img", bare);
  EXPECT_EQ(Json(auth("MyVar_create.auth", "NV,BS,RT,AT"))["status"], "EFI_UNSUPPORTED");

}

// A part of two 16 KiB areas, formatted by the first write, filled until a
// write moves the store to the other area: dump shows the switch, and the
// values are those last written.
TEST_F(WriteTest, ReclaimShowsInDump) {
  std::string image = Blank("blank.img", 0x4000);
  auto chosen = [&]() {
    Result r = Run("dump --json --image " + image);
    EXPECT_EQ(r.code, 0) << r.err;
    return nlohmann::json::parse(r.out)["chosen"];
  };
  ASSERT_EQ(Run("set --image " + image + " --area-size 0x4000 Keep " + kVendor + " --attrs NV,BS --data 4b").code, 0);
  nlohmann::json first = chosen();
  int reclaims = 0;
  std::string last;
  for (int i = 0; i < 12 && reclaims == 0; ++i) {
    last = std::string(3000, static_cast<char>('a' + i));
    std::string file = Write("v.bin", Bytes(last.begin(), last.end()));
    Result r = Run("set --json --image " + image + " Blob " + kVendor + " --attrs NV,BS --file " + file);
    ASSERT_EQ(r.code, 0) << r.err;
    if (chosen() != first) ++reclaims;
  }
  ASSERT_EQ(reclaims, 1) << "no write moved the store";
  EXPECT_EQ(Value(image, "Blob"), last);
  EXPECT_EQ(Value(image, "Keep"), "K");
  // Only the newest instance of Blob was carried over.
  nlohmann::json doc = nlohmann::json::parse(Run("dump --json --image " + image).out);
  size_t heads = 0;
  for (const auto& rec : doc["stores"][0]["records"]) {
    if (rec.value("name", "") == "Blob") ++heads;
  }
  EXPECT_EQ(heads, 1u);
}

// Every operation of a write that moves the store, cut in turn: the cut
// exits 3 and leaves the flash as it was cut, and the next command's boot
// and write recover it, with Blob at its old or its new value and nothing
// else lost.
TEST_F(WriteTest, PowerCutLeavesTheFlashForTheNextBootToRecover) {
  std::string image = Blank("base.img", 0x4000);
  std::string old_value, new_value(3000, 'n');
  std::string new_file = Write("new.bin", Bytes(new_value.begin(), new_value.end()));
  ASSERT_EQ(Run("set --image " + image + " --area-size 0x4000 Keep " + kVendor + " --attrs NV,BS --data 4b").code, 0);
  // Fill until the next Blob write is the one that moves the store.
  int ops = 0;
  for (int i = 0; i < 12; ++i) {
    fs::copy_file(dir / "base.img", dir / "probe.img", fs::copy_options::overwrite_existing);
    Result r = Run("set --json --image " + Quoted("probe.img") + " Blob " + kVendor + " --attrs NV,BS --file " + new_file);
    ASSERT_EQ(r.code, 0) << r.err;
    ops = Json(r)["flash_ops"];
    if (ops > 3) break;
    old_value = std::string(3000, static_cast<char>('a' + i));
    std::string old_file = Write("old.bin", Bytes(old_value.begin(), old_value.end()));
    ASSERT_EQ(Run("set --image " + image + " Blob " + kVendor + " --attrs NV,BS --file " + old_file).code, 0);
  }
  ASSERT_GT(ops, 3) << "no write reclaimed";

  for (const char* tear : {"none,prefix-erased", "half,random-bytes", "random-bits,untouched", "all-but-one"}) {
    for (int n = 0; n < ops; ++n) {
      SCOPED_TRACE(std::string(tear) + " after " + std::to_string(n));
      fs::copy_file(dir / "base.img", dir / "cut.img", fs::copy_options::overwrite_existing);
      std::string cut = Quoted("cut.img");
      Result r = Run("set --json --image " + cut + " Blob " + kVendor + " --attrs NV,BS --file " + new_file +
                     " --power-cut-after " + std::to_string(n) + " --tear " + tear);
      EXPECT_EQ(r.code, 3) << r.err;
      EXPECT_EQ(Json(r)["flash_ops"], n + 1);
      EXPECT_THAT(r.err, HasSubstr("power cut after " + std::to_string(n) + " flash operations"));
      // The next command boots over the cut and writes.
      Result next = Run("set --image " + cut + " Other " + kVendor + " --attrs NV,BS --data 01");
      EXPECT_EQ(next.code, 0) << next.err;
      std::string blob = Value(cut, "Blob");
      EXPECT_TRUE(blob == old_value || blob == new_value) << blob.substr(0, 16);
      EXPECT_EQ(Value(cut, "Keep"), "K");
      EXPECT_EQ(Value(cut, "Other"), "\x01");
    }
  }
}

class ShellTest : public WriteTest {
 protected:
  // Runs `script` in the shell and returns its output lines as JSON.
  std::vector<nlohmann::json> Script(const std::string& image, const std::string& script) {
    Result r = Run("shell --json --image " + image, "", script);
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<nlohmann::json> lines;
    size_t start = 0;
    for (size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(nlohmann::json::parse(r.out.substr(start, end - start)));
    }
    return lines;
  }
};

// One booted service for a whole sequence: each line gives one object with
// the fields the call returned, and the pointer and size flags reach the
// service as written. The default image's area 0 is a given-up store,
// so each non-volatile write also erases one of its blocks.
TEST_F(ShellTest, ScriptGivesOneObjectPerCommand) {
  std::string image = DefaultImage();
  const std::string g = kVendor;
  struct Step {
    std::string line;
    std::string expected;  // the whole object
  } steps[] = {
      {"set Foo " + g + " NV,BS,RT --data 010203  # a comment", R"j({"cmd":"set","status":"EFI_SUCCESS","flash_ops":4})j"},
      {"get Foo " + g, R"j({"cmd":"get","status":"EFI_SUCCESS","attributes":7,"size":3,"data":"010203"})j"},
      {"get Foo " + g + " --size 2", R"j({"cmd":"get","status":"EFI_BUFFER_TOO_SMALL","attributes":7,"size":3})j"},
      {"get Foo " + g + " --no-attrs --size 0 --null-data", R"j({"cmd":"get","status":"EFI_BUFFER_TOO_SMALL","size":3})j"},
      {"get Foo " + g + " --null-size", R"j({"cmd":"get","status":"EFI_INVALID_PARAMETER"})j"},
      {"get Foo " + g + " --null-guid", R"j({"cmd":"get","status":"EFI_INVALID_PARAMETER"})j"},
      {"get '' " + g, R"j({"cmd":"get","status":"EFI_NOT_FOUND"})j"},
      {"set '' " + g + " NV,BS --data 01", R"j({"cmd":"set","status":"EFI_INVALID_PARAMETER","flash_ops":0})j"},
      {"set Foo " + g + " NV,BS,RT --data 01 --null-data", R"j({"cmd":"set","status":"EFI_INVALID_PARAMETER","flash_ops":0})j"},
      {"next --first --size 2", R"j({"cmd":"next","status":"EFI_BUFFER_TOO_SMALL","size":24})j"},
      {"next --first",
       R"j({"cmd":"next","status":"EFI_SUCCESS","size":24,"name":"StdDefaults","name_hex":"530074006400440065006600610075006c0074007300","guid":"4599d26f-1a11-49b8-b91f-858745cff824"})j"},
      {"next --null-name", R"j({"cmd":"next","status":"EFI_INVALID_PARAMETER"})j"},
      {"next --from Foo " + g,
       R"j({"cmd":"next","status":"EFI_SUCCESS","size":26,"name":"PlatformLang","name_hex":"50006c006100740066006f0072006d004c0061006e006700","guid":"8be4df61-93ca-11d2-aa0d-00e098032b8c"})j"},
      // The boot-time side's volatile mode variables follow the defaults view.
      {"next",
       R"j({"cmd":"next","status":"EFI_SUCCESS","size":20,"name":"SetupMode","name_hex":"530065007400750070004d006f0064006500","guid":"8be4df61-93ca-11d2-aa0d-00e098032b8c"})j"},
      {"next --first",
       R"j({"cmd":"next","status":"EFI_SUCCESS","size":24,"name":"StdDefaults","name_hex":"530074006400440065006600610075006c0074007300","guid":"4599d26f-1a11-49b8-b91f-858745cff824"})j"},
      {"next --from VendorKeys 8be4df61-93ca-11d2-aa0d-00e098032b8c", R"j({"cmd":"next","status":"EFI_NOT_FOUND"})j"},
      {"set Vol " + g + " BS,RT --data 05", R"j({"cmd":"set","status":"EFI_SUCCESS","flash_ops":0})j"},
      {"delete Foo " + g, R"j({"cmd":"delete","status":"EFI_SUCCESS","flash_ops":2})j"},
      {"delete Foo " + g, R"j({"cmd":"delete","status":"EFI_NOT_FOUND","flash_ops":0})j"},
      // Its GUID is in the table already: a record and its commit (the
      // given-up area's sweep is over by now).
      {"set Foo " + g + " NV,BS --data 0a", R"j({"cmd":"set","status":"EFI_SUCCESS","flash_ops":2})j"},
      {"phase ready-to-lock", R"j({"cmd":"phase","status":"EFI_SUCCESS"})j"},
      {"phase exit-boot-services", R"j({"cmd":"phase","status":"EFI_SUCCESS"})j"},
      {"phase runtime", R"j({"cmd":"phase","status":"EFI_SUCCESS"})j"},
      // At runtime a variable without runtime access is hidden and cannot be written.
      {"get Foo " + g, R"j({"cmd":"get","status":"EFI_NOT_FOUND"})j"},
      {"set Foo " + g + " NV,BS --data 0b", R"j({"cmd":"set","status":"EFI_INVALID_PARAMETER","flash_ops":0})j"},
      {"reboot", R"j({"cmd":"reboot","status":"EFI_SUCCESS","start":"EFI_SUCCESS"})j"},
      {"get Foo " + g, R"j({"cmd":"get","status":"EFI_SUCCESS","attributes":3,"size":1,"data":"0a"})j"},
      {"get Vol " + g, R"j({"cmd":"get","status":"EFI_NOT_FOUND"})j"},
      {"frobnicate", R"j({"cmd":"frobnicate","error":"unknown command (get, next, set, delete, query, lock, property, write-filter, raw, phase, reboot, cut-after, dump, quit)"})j"},
      {"get Foo", R"j({"cmd":"get","error":"usage: get NAME GUID [--size N] [--null-data] [--null-size] [--null-name] [--null-guid] [--no-attrs]"})j"},
      {"set Foo " + g + " NV,BS", R"j({"cmd":"set","error":"give one of --data, --file, --auth and --empty"})j"},
      {"get Foo " + g + " --sise 3", R"j({"cmd":"get","error":"unknown option --sise"})j"},
      {"'Foo", R"j({"cmd":"'Foo","error":"unterminated quote"})j"},
      {"phase later", R"j({"cmd":"phase","error":"unknown phase 'later' (ready-to-lock, exit-boot-services, runtime)"})j"},
  };
  std::string script = "# the whole sequence\n\n";
  for (const Step& s : steps) script += s.line + "\n";
  script += "quit\nget Foo " + g + "\n";
  // The null pointers need the SMM runtime-services table.
  std::vector<nlohmann::json> lines = Script(image + " --via smm", script);
  ASSERT_EQ(lines.size(), std::size(steps));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].dump(), nlohmann::json::parse(steps[i].expected).dump()) << steps[i].line;
  }
  // The image keeps the flash as the shell left it.
  EXPECT_EQ(Value(image, "Foo"), "\x0a");
}

TEST_F(ShellTest, QueryAndDumpReportTheStore) {
  std::string image = Blank("blank.img", 0x4000);
  std::vector<nlohmann::json> lines = Script(image + " --area-size 0x4000", std::string("query NV,BS\n") +
                                                                                "set A " + kVendor + " NV,BS --data 00\n"
                                                                                "query NV,BS\nquery BS\ndump\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
  EXPECT_EQ(lines[0]["maximum_storage"], 0x4000);
  EXPECT_LT(lines[2]["remaining_storage"], lines[0]["remaining_storage"]);
  EXPECT_EQ(lines[3]["status"], "EFI_SUCCESS");
  // The driver's start writes HwErrRecSupport on the part it formats; the
  // boot-time side's volatile mode variables follow the store's own.
  std::vector<std::string> names;
  for (const auto& v : lines[4]["variables"]) names.push_back(v["name"]);
  EXPECT_THAT(names, ::testing::ElementsAre("HwErrRecSupport", "A", "SetupMode", "SecureBoot", "AuditMode",
                                            "DeployedMode", "VendorKeys"));
}

// A cut in the middle of a session leaves the device dead until reboot; the
// reboot recovers, and the file holds the result.
TEST_F(ShellTest, CutAfterAndRebootRecover) {
  std::string image = DefaultImage();
  const std::string g = kVendor;
  std::vector<nlohmann::json> lines = Script(image, "set Foo " + g + " NV,BS --data 01\n"
                                                    "cut-after 1 --tear half\n"
                                                    "set Foo " + g + " NV,BS --data 02\n"
                                                    "set Bar " + g + " NV,BS --data 03\n"
                                                    "reboot\n"
                                                    "get Foo " + g + "\n"
                                                    "set Bar " + g + " NV,BS --data 04\n"
                                                    // An armed cut counts on through a power cycle.
                                                    "cut-after 0\n"
                                                    "reboot\n"
                                                    "set Bar " + g + " NV,BS --data 05\n");
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[8]["status"], "EFI_SUCCESS");
  EXPECT_EQ(lines[9]["power_cut"], true);
  EXPECT_EQ(lines[9]["flash_ops"], 1);
  EXPECT_EQ(lines[2]["status"], "EFI_DEVICE_ERROR");
  EXPECT_EQ(lines[2]["flash_ops"], 2);
  EXPECT_EQ(lines[2]["power_cut"], true);
  EXPECT_EQ(lines[3]["status"], "EFI_DEVICE_ERROR");
  EXPECT_FALSE(lines[3].contains("power_cut"));
  EXPECT_EQ(lines[5]["status"], "EFI_SUCCESS");
  std::string foo = lines[5]["data"];
  EXPECT_TRUE(foo == "01" || foo == "02") << foo;
  EXPECT_EQ(lines[6]["status"], "EFI_SUCCESS");
  EXPECT_EQ(Value(image, "Bar"), "\x04");
  EXPECT_EQ(Value(image, "Foo"), std::string(1, static_cast<char>(std::stoi(foo, nullptr, 16))));

  // The same cut from the command line.
  Result r = Run("shell --json --image " + image + " --power-cut-after 0", "",
                 "set Foo " + g + " NV,BS --data 07\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"power_cut\":true"));
}

// A name longer than the 512-byte buffer, enumerated with a size that
// allows it: the shell gives the service room for what it may write (the
// sanitized build checks that nothing lands past it).
TEST_F(ShellTest, LargeSizesGetBuffersThatLarge) {
  std::string image = Blank("blank.img", 0x4000);
  const std::string name(300, 'L');
  std::vector<nlohmann::json> lines =
      Script(image + " --area-size 0x4000", "set " + name + " " + kVendor + " NV,BS --data 01\n"
                                            "next --first\nnext\nnext --size 100000\n"
                                            "get " + name + " " + kVendor + " --size 200000\n"
                                            // Continues from the long name with the standard buffer.
                                            "next\n");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["status"], "EFI_SUCCESS");
  // HwErrRecSupport, which the start wrote, comes first.
  EXPECT_EQ(lines[1]["name"], "HwErrRecSupport");
  EXPECT_EQ(lines[2]["status"], "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(lines[2]["size"], 602);
  EXPECT_EQ(lines[3]["name"], name);
  EXPECT_EQ(lines[4]["data"], "01");
  EXPECT_EQ(lines[5]["status"], "EFI_SUCCESS");
  EXPECT_EQ(lines[5]["name"], "SetupMode");
}

// query reads the image as list does; its answer is the one the booted
// shell gives, and it tracks a write.
TEST_F(ShellTest, QueryCommandAnswersAsTheBootedService) {
  std::string image = DefaultImage();
  // A boot on this image writes (the given-up area's sweep): the readers
  // boot on a copy and leave the file as it was.
  const std::string untouched = FileText("work.img");
  for (const std::string& reader : {"query --attrs NV,BS --image " + image, "list --image " + image,
                                    "get --image " + image + " PlatformLang 8be4df61-93ca-11d2-aa0d-00e098032b8c"}) {
    EXPECT_EQ(Run(reader).code, 0) << reader;
    EXPECT_TRUE(FileText("work.img") == untouched) << reader << " wrote the image";
  }
  for (const char* attrs : {"NV,BS", "NV,BS,RT", "BS"}) {
    Result one = Run(std::string("query --json --attrs ") + attrs + " --image " + image);
    ASSERT_EQ(one.code, 0) << one.err;
    std::vector<nlohmann::json> lines = Script(image, std::string("query ") + attrs + "\n");
    ASSERT_EQ(lines.size(), 1u);
    lines[0].erase("cmd");
    EXPECT_EQ(Json(one), lines[0]) << attrs;
  }
  uint64_t before = Json(Run("query --json --attrs NV,BS --image " + image))["remaining_storage"];
  ASSERT_EQ(Run("set --image " + image + " Foo " + kVendor + " --attrs NV,BS --data 00112233").code, 0);
  EXPECT_LT(Json(Run("query --json --attrs NV,BS --image " + image))["remaining_storage"].get<uint64_t>(), before);
  Result r = Run("query --json --attrs NV --image " + image);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "{\"status\":\"EFI_INVALID_PARAMETER\"}\n");
  EXPECT_EQ(r.err, "nvramctl: error: query of attributes 0x1 refused (EFI_INVALID_PARAMETER)\n");
}

// --power-cut-after counts from the power-on: here it cuts the format of a
// blank part. The driver's start then fails, it registers no handler for
// the communication buffer, and the shell goes on; the next reboot formats.
TEST_F(ShellTest, ACutStartLeavesNoStoresUntilTheNextReboot) {
  std::string image = Blank("blank.img", 0x4000);
  const std::string g = kVendor;
  Result r = Run("shell --json --area-size 0x4000 --power-cut-after 0 --image " + image, "",
                 "set A " + g + " NV,BS --data 01\nget A " + g + "\nquery NV,BS\ndump\nreboot\n"
                 "set A " + g + " NV,BS --data 01\nget A " + g + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  std::vector<nlohmann::json> lines;
  for (size_t start = 0, end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(nlohmann::json::parse(r.out.substr(start, end - start)));
  }
  ASSERT_EQ(lines.size(), 7u) << r.out;
  // No handler answers the software SMI.
  EXPECT_EQ(lines[0]["status"], "EFI_NO_RESPONSE");
  EXPECT_EQ(lines[1]["status"], "EFI_NO_RESPONSE");
  EXPECT_EQ(lines[2]["status"], "EFI_NO_RESPONSE");
  EXPECT_TRUE(lines[3].contains("error"));
  EXPECT_EQ(lines[4].dump(), R"j({"cmd":"reboot","start":"STORE_FORMATTED","status":"EFI_SUCCESS"})j");
  EXPECT_EQ(lines[5]["status"], "EFI_SUCCESS");
  EXPECT_EQ(lines[6]["data"], "01");
}

// The default path is the communication buffer: the commands only it has,
// the bytes of a raw command as the handler left them, the runtime command
// sent through it, and the null-pointer flags that cannot cross it.
TEST_F(ShellTest, CommunicationBufferCommands) {
  std::string image = Blank("blank.img", 0x4000);
  const std::string g = kVendor;
  struct Step {
    std::string line;
    std::string expected;
  } steps[] = {
      {"set A " + g + " NV,BS,RT --data 01", R"j({"cmd":"set","status":"EFI_SUCCESS","flash_ops":3})j"},
      {"lock A " + g, R"j({"cmd":"lock","status":"EFI_SUCCESS"})j"},
      {"property set B " + g + " --max 1", R"j({"cmd":"property","status":"EFI_SUCCESS"})j"},
      {"property get B " + g,
       R"j({"cmd":"property","status":"EFI_SUCCESS","revision":1,"property":0,"attributes":0,"min_size":0,"max_size":1})j"},
      {"property get A " + g, R"j({"cmd":"property","status":"EFI_NOT_FOUND"})j"},
      {"phase ready-to-lock", R"j({"cmd":"phase","status":"EFI_SUCCESS"})j"},
      {"set A " + g + " NV,BS,RT --data 02", R"j({"cmd":"set","status":"EFI_WRITE_PROTECTED","flash_ops":0})j"},
      {"property set B " + g, R"j({"cmd":"property","status":"EFI_ACCESS_DENIED"})j"},
      {"write-filter on", R"j({"cmd":"write-filter","status":"EFI_SUCCESS"})j"},
      // A GetVariable command cut off after its first 8 bytes.
      {"raw 0100000000000000", R"j({"cmd":"raw","status":"EFI_INVALID_PARAMETER","buffer":"0200000000000080"})j"},
      {"raw 00", R"j({"cmd":"raw","status":"00","buffer":"00"})j"},
      {"get A " + g + " --null-size",
       R"j({"cmd":"get","error":"--null-size goes with --via smm (no pointer crosses the communication buffer)"})j"},
      {"phase runtime", R"j({"cmd":"phase","status":"EFI_SUCCESS"})j"},
      {"set C " + g + " BS,RT --data 01", R"j({"cmd":"set","status":"EFI_INVALID_PARAMETER","flash_ops":0})j"},
      {"get A " + g, R"j({"cmd":"get","status":"EFI_SUCCESS","attributes":7,"size":1,"data":"01"})j"},
      {"get A " + g + " --size 0", R"j({"cmd":"get","status":"EFI_BUFFER_TOO_SMALL","attributes":7,"size":1})j"},
      {"get Missing " + g, R"j({"cmd":"get","status":"EFI_NOT_FOUND"})j"},
      {"write-filter off", R"j({"cmd":"write-filter","error":"usage: write-filter on"})j"},
  };
  std::string script;
  for (const Step& st : steps) script += st.line + "\n";
  std::vector<nlohmann::json> lines = Script(image + " --area-size 0x4000", script);
  ASSERT_EQ(lines.size(), std::size(steps));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].dump(), nlohmann::json::parse(steps[i].expected).dump()) << steps[i].line;
  }
}

TEST_F(ShellTest, TextOutputIsOneLinePerCommand) {
  std::string image = DefaultImage();
  Result r = Run("shell --image " + image, "",
                 std::string("set Foo ") + kVendor + " NV,BS --data 0102\nget Foo " + kVendor + "\nbad\n");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "set: EFI_SUCCESS flash_ops=4\n"
            "get: EFI_SUCCESS attributes=0x3 size=2 data=0102\n"
            "bad: error: unknown command (get, next, set, delete, query, lock, property, write-filter, raw, phase, reboot, cut-after, dump, quit)\n");
}

}  // namespace
