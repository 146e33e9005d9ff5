// Runs the table generator on definition files and checks what it refuses,
// how it says so, and that a refused definition leaves no table behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Each test here writes a small definition, runs the generator on it as a separate process through
// the shell, and judges it by exit code, printed text and the files it leaves. The text goes from
// Write or Generate to a file in a per-test directory, Run starts the tool on that file, and this
// struct brings back the outcome. Because stderr is folded into the output, a failing assertion
// can print all that the tool said.
struct RunResult {
  int exit_code;
  std::string output;  // stdout and stderr together
};

// Each test gets a directory of its own, so cases can reuse fixed file names such as bad.def and
// out.cpp without seeing one another's files.
class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/setup_map_gen_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the generator is started on it.
    std::ofstream(p) << text;
    return p;
  }

  // The arguments are pasted into a shell command without quoting, so spaces separate arguments
  // and shell characters keep their meaning. The output is read to its end before pclose collects
  // the status.
  RunResult Run(const std::string& args) {
    std::string cmd = std::string(SETUP_MAP_GEN_PATH) + " " + args + " 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    int status = pclose(pipe);
    // A shell that did not exit normally gives -1, which can match neither the 0 nor the 1 that
    // the tests expect.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  // Generates into out.cpp, which holds a stale table beforehand.
  RunResult Generate(const std::string& def_text) {
    // The refusal cases rebuild this path to check the start of the error message, so the name
    // bad.def has to stay the same in both places.
    fs::path def = Write("bad.def", def_text);
    out_ = dir_ / "out.cpp";
    // With an old table already in place, a test can tell a generator that removes the output on
    // refusal from one that merely does not write it.
    std::ofstream(out_) << "stale";
    return Run("--type 0 --output " + out_.string() + " " + def.string());
  }

  fs::path dir_;
  fs::path out_;
};

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The offsets must join up for the definition to be accepted: Port[3] starts at 1 with 2-byte
// elements, giving 1, 3 and 5, so x_9 follows at 7. Address ends at 12 + 8 = 20, which is the
// declared 0x14.
TEST_F(GeneratorTest, ValidDefinition_EmitsRowsInFieldOrderWithArraysExpanded) {
  fs::path def = Write("good.def",
                       "# comment line\n"
                       "structure Demo\n"
                       "size 0x14\n"
                       "0 1 First   # trailing comment\n"
                       "1 2 Port[3]\n"
                       "7 1 x_9\n"
                       "8 4 Wide\n"
                       "12 8 Address\n");
  fs::path out = dir_ / "t.cpp";
  RunResult r = Run("--type 3 --output " + out.string() + " " + def.string());
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string text = Read(out);
  const char* rows[] = {"{\"First\", 0, 1},",   "{\"Port[0]\", 1, 2},",  "{\"Port[1]\", 3, 2},",
                        "{\"Port[2]\", 5, 2},", "{\"x_9\", 7, 1},",      "{\"Wide\", 8, 4},",
                        "{\"Address\", 12, 8},"};
  // Each search starts at the previous hit, so a row that is present but out of order is not
  // found.
  size_t at = 0;
  for (const char* row : rows) {
    size_t found = text.find(row, at);
    ASSERT_NE(found, std::string::npos) << row << "\n" << text;
    at = found;
  }
  // The 3 in the symbol comes from --type 3, and the count is 7 because the array contributes
  // three rows beside the four scalars.
  EXPECT_NE(text.find("kSetupFieldTable3 = {kRows, 7}"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(out.string() + ".tmp"));

  // --check is run with neither a type nor an output path and reports the totals instead.
  RunResult check = Run("--check " + def.string());
  EXPECT_EQ(check.exit_code, 0);
  EXPECT_NE(check.output.find("7 rows, 20 bytes"), std::string::npos) << check.output;
}

// The accepting side of the name limit; NameTooLong and ArrayElementNameTooLong hold the refusing
// side at 48. The limit applies to the expanded element name: 44 letters plus "[9]" make 47, while
// a count of 11 would add "[10]" and reach 48. The size is 1 + 10 = 11 bytes.
TEST_F(GeneratorTest, NameOf47CharactersFits) {
  std::string name47(47, 'a');
  std::string array = std::string(44, 'b') + "[10]";  // up to "bb..b[9]": 47 characters
  RunResult r = Generate("size 11\n0 1 " + name47 + "\n1 1 " + array + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// One definition with a single fault. The line is counted from 1 in the definition text and is the
// one the message has to blame.
struct RefusalCase {
  const char* what;
  std::string text;
  int line;
  const char* reason;  // a part of the message
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.what; }

// GeneratorTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class GeneratorRefusal : public GeneratorTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GeneratorRefusal, RefusedWithFileLineAndReasonAndNoOutput) {
  const RefusalCase& c = GetParam();
  RunResult r = Generate(c.text);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  std::string prefix = (dir_ / "bad.def").string() + ":" + std::to_string(c.line) + ": error: ";
  EXPECT_NE(r.output.find(prefix), std::string::npos) << "want " << prefix << "\ngot " << r.output;
  EXPECT_NE(r.output.find(c.reason), std::string::npos) << "want " << c.reason << "\ngot " << r.output;
  // One fault, one message: nothing cascades from it.
  size_t messages = 0;
  // Counts the error markers, stepping one character past each hit so that the search moves on.
  for (size_t at = r.output.find(": error: "); at != std::string::npos;
       at = r.output.find(": error: ", at + 1))
    ++messages;
  EXPECT_EQ(messages, 1u) << r.output;
  EXPECT_FALSE(fs::exists(out_)) << "a refused definition must not leave a table";
  EXPECT_FALSE(fs::exists(out_.string() + ".tmp"));
}

const std::string kHead = "structure T\nsize 8\n";  // lines 1-2

INSTANTIATE_TEST_SUITE_P(
    Cases, GeneratorRefusal,
    ::testing::Values(
        RefusalCase{"GapBetweenFields", kHead + "0 1 A\n2 1 B\n3 4 C\n7 1 D\n", 4, "gap: 'B' is at offset 2"},
        RefusalCase{"FirstFieldNotAtZero", kHead + "1 1 A\n2 2 B\n4 4 C\n", 3, "gap: the first field"},
        RefusalCase{"Overlap", kHead + "0 4 A\n2 2 B\n4 4 C\n", 4, "overlap: 'B' is at offset 2, inside 'A'"},
        RefusalCase{"FieldsEndBeforeSize", kHead + "0 4 A\n4 2 B\n", 4, "gap: the fields end at 6"},
        RefusalCase{"FieldsRunPastSize", kHead + "0 4 A\n4 8 B\n", 4, "past the structure size 8"},
        RefusalCase{"DuplicateScalar", kHead + "0 4 A\n4 2 B\n6 2 A\n", 5, "duplicate name 'A' (first at line 3)"},
        RefusalCase{"DuplicateArrayElement", kHead + "0 1 P[4]\n4 1 P[4]\n", 4, "duplicate name 'P[0]'"},
        RefusalCase{"NameTooLong", "size 1\n0 1 " + std::string(48, 'n') + "\n", 2, "has 48 characters; at most 47"},
        RefusalCase{"ArrayElementNameTooLong", "size 11\n0 1 " + std::string(44, 'n') + "[11]\n", 2,
                    "[10]' has 48 characters"},
        RefusalCase{"BadCharacter", kHead + "0 8 Foo-Bar\n", 3, "has the character '-'"},
        RefusalCase{"SizeThree", kHead + "0 3 A\n3 1 B\n4 4 C\n", 3, "unsupported size '3'"},
        RefusalCase{"SizeSixteen", "size 16\n0 16 A\n", 2, "unsupported size '16'"},
        RefusalCase{"SizeZero", kHead + "0 0 A\n0 8 B\n", 3, "unsupported size '0'"},
        RefusalCase{"ArrayNoClose", kHead + "0 1 A[8\n", 3, "malformed array 'A[8': missing ']'"},
        RefusalCase{"ArrayNoCount", kHead + "0 1 A[]\n", 3, "element count missing"},
        RefusalCase{"ArrayZeroCount", kHead + "0 8 A[0]\n", 3, "at least one element"},
        RefusalCase{"ArrayCountNotDecimal", kHead + "0 1 A[0x8]\n", 3, "must be a decimal number"},
        RefusalCase{"ArrayTwoDimensions", kHead + "0 1 A[2][4]\n", 3, "arrays have one dimension"},
        RefusalCase{"ArrayTextAfter", kHead + "0 1 A[8]x\n", 3, "text after ']'"},
        RefusalCase{"ArrayNoName", kHead + "0 1 [8]\n", 3, "field name missing"},
        RefusalCase{"StrayBracket", kHead + "0 8 A]\n", 3, "']' without '['"},
        RefusalCase{"OffsetNotNumber", kHead + "zero 8 A\n", 3, "offset 'zero' is not a number"},
        RefusalCase{"WrongTokenCount", kHead + "0 8\n", 3, "expected '<offset> <size> <name>'"},
        RefusalCase{"NoSizeLine", "0 1 A\n", 1, "no 'size <bytes>' line"},
        RefusalCase{"SecondSizeLine", kHead + "size 8\n0 8 A\n", 3, "second 'size' line"},
        RefusalCase{"NoFields", kHead, 2, "no fields"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(GeneratorTest, EveryFaultOfAFileIsReported) {
  RunResult r = Generate("size 8\n0 3 A\n3 1 B-\n4 2 C\n4 2 C2\n");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("bad.def:2: error: unsupported size"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("bad.def:3: error: name 'B-'"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("bad.def:5: error: overlap"), std::string::npos) << r.output;
}

TEST_F(GeneratorTest, MissingInputIsAnError) {
  RunResult r = Run("--type 0 --output " + (dir_ / "o.cpp").string() + " " +
                    (dir_ / "absent.def").string());
  EXPECT_EQ(r.exit_code, 1);
  // The message carries no line number, since no line was ever read.
  EXPECT_NE(r.output.find("absent.def: error: cannot open"), std::string::npos) << r.output;
}

}  // namespace
