#include "text/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/guid.h"
#include "uefi/status.h"
#include "uefi/tables.h"

namespace nvram {
namespace {

// Formats in both modes and checks they agree, so every case covers both
// entry points; returns the wide text.
template <typename... Args>
std::u16string Wide(const char16_t* format, Args... args) {
  char16_t buffer[256];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  uint64_t n = FormatWideString(buffer, sizeof(buffer), format, args...);
  std::u16string out(buffer, n);
  EXPECT_EQ(buffer[n], 0) << "missing terminator";
  return out;
}

template <typename... Args>
std::string Narrow(const char* format, Args... args) {
  char buffer[256];
  std::fill(std::begin(buffer), std::end(buffer), '#');
  uint64_t n = FormatNarrowString(buffer, sizeof(buffer), format, args...);
  EXPECT_EQ(buffer[n], 0) << "missing terminator";
  return std::string(buffer, n);
}

std::string ToNarrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

TEST(FormatTest, BootOptionNames) {
  EXPECT_EQ(Wide(u"Boot%04X", 1u), u"Boot0001");
  EXPECT_EQ(Wide(u"Boot%04X", 0xABCDu), u"BootABCD");
  EXPECT_EQ(Wide(u"%s%04X", u"OsRecovery", 16u), u"OsRecovery0010");

  // The nine-character buffer a boot-option name is built in: five hex
  // digits lose the last one, and the count still reads 8.
  char16_t name[9];
  EXPECT_EQ(FormatWideString(name, sizeof(name), u"Boot%04X", 0x12345u), 8u);
  EXPECT_EQ(std::u16string(name), u"Boot1234");
}

struct NumberCase {
  const char* format;
  int64_t value;
  bool wide64;
  const char* expected;
};

TEST(FormatTest, NumbersAndFlags) {
  const NumberCase cases[] = {
      {"%x", 255, false, "FF"},
      {"%X", 255, false, "FF"},
      {"%4X", 255, false, "00FF"},      // X switches the zero fill on
      {"%4x", 255, false, "  FF"},
      {"%-4X", 255, false, "FF  "},     // left justification beats the zero fill
      {"%5d", -42, false, "  -42"},
      {"%05d", -42, false, "-0042"},
      {"%-5d|", -42, false, "-42  |"},
      {"%+d", 7, false, "+7"},
      {"%+d", -7, false, "-7"},
      {"% d", 7, false, " 7"},
      {"%+ d", 7, false, "+7"},
      {"%,d", 1234567, false, "1,234,567"},
      {"%,d", 123, false, "123"},
      {"%,d", -1234, false, "-1,234"},
      {"%,ld", 1000000000000, true, "1,000,000,000,000"},
      {"%0,8d", 1234, false, "   1,234"},  // "," switches the zero fill off
      {"%+05d", 42, false, "+0042"},  // the prefix takes one place of the zero-filled width
      {"%.0d", 0, false, ""},
      {"%5.0d|", 0, false, "     |"},  // no digits, but the width still pads
      {"%.0x", 0, false, ""},
      {"%d", 0, false, "0"},
      {"%.3d", 5, false, "005"},
      {"%.3d", -5, false, "-005"},
      {"%6.3d", 5, false, "   005"},
      {"%06.3d", 5, false, "   005"},  // a precision disables the zero fill to width
      {"%u", -1, false, "4294967295"},
      {"%+u", 5, false, "5"},
      {"%d", INT32_MIN, false, "-2147483648"},
      {"%ld", INT64_MIN, true, "-9223372036854775808"},
      {"%lu", -1, true, "18446744073709551615"},
      {"%lx", 0x123456789ABCDEF0, true, "123456789ABCDEF0"},
      {"%Lx", 0x100000000, true, "100000000"},
      {"%,x", 0x123456, false, "123456"},  // grouping is for decimal only
  };
  for (const auto& c : cases) {
    std::string narrow = c.wide64 ? Narrow(c.format, c.value) : Narrow(c.format, static_cast<int32_t>(c.value));
    EXPECT_EQ(narrow, c.expected) << c.format;
    std::u16string wformat(c.format, c.format + strlen(c.format));
    std::u16string wide = c.wide64 ? Wide(wformat.c_str(), c.value)
                                   : Wide(wformat.c_str(), static_cast<int32_t>(c.value));
    EXPECT_EQ(ToNarrow(wide), c.expected) << c.format;
  }
}

TEST(FormatTest, ThirtyTwoBitConversionsReadOnlyThirtyTwoBits) {
  // The next argument follows a 32-bit one directly: a formatter that read
  // 64 bits for "%x" would print garbage or shift the following arguments.
  EXPECT_EQ(Narrow("%x %x %d", 0xAAu, 0xBBu, -3), "AA BB -3");
  EXPECT_EQ(Narrow("%lx %x", uint64_t{0x1122334455667788}, 0x99u), "1122334455667788 99");
}

TEST(FormatTest, StarTakesWidthAndPrecisionFromArguments) {
  EXPECT_EQ(Narrow("%*d|", uint64_t{5}, 42), "   42|");
  EXPECT_EQ(Narrow("%-*d|", uint64_t{5}, 42), "42   |");
  EXPECT_EQ(Narrow("%.*a|", uint64_t{2}, "abcdef"), "ab|");
  EXPECT_EQ(Narrow("%*.*d|", uint64_t{6}, uint64_t{3}, -7), "  -007|");
  // A huge width fills the buffer and stops; no runaway padding loop.
  char out[16];
  EXPECT_EQ(FormatNarrowString(out, sizeof(out), "%*d", ~uint64_t{0}, 1), 15u);
}

TEST(FormatTest, StringsAndCharacters) {
  EXPECT_EQ(Narrow("%.5s|", u"ab"), "   ab|");
  EXPECT_EQ(Narrow("%-4c|", int{'x'}), "x   |");
  EXPECT_EQ(Narrow("%4c|", int{'x'}), "   x|");
  EXPECT_EQ(Narrow("%s", u"wide"), "wide");
  EXPECT_EQ(Narrow("%S", u"wide"), "wide");
  EXPECT_EQ(Narrow("%a", "narrow"), "narrow");
  EXPECT_EQ(Narrow("%6a|", "ab"), "    ab|");
  EXPECT_EQ(Narrow("%-6a|", "ab"), "ab    |");
  EXPECT_EQ(Narrow("%.2a|", "abcdef"), "ab|");
  EXPECT_EQ(Narrow("%.0a|", "abcdef"), "|");
  EXPECT_EQ(Narrow("%a|%s", static_cast<const char*>(nullptr), static_cast<const char16_t*>(nullptr)),
            "<null string>|<null string>");
  EXPECT_EQ(Wide(u"%a", "narrow"), u"narrow");
  EXPECT_EQ(Wide(u"%s", u"\u00e9\u4e2d"), u"\u00e9\u4e2d");
  EXPECT_EQ(Wide(u"%c", int{0x4e2d}), u"\u4e2d");
  // Narrow output keeps only the low byte of a UCS-2 character.
  EXPECT_EQ(Narrow("%s", u"\u01e9"), "\xe9");
}

TEST(FormatTest, OtherCharactersStandForThemselves) {
  EXPECT_EQ(Narrow("100%%"), "100%");
  EXPECT_EQ(Narrow("%3%|"), "  %|");
  EXPECT_EQ(Narrow("%-3q|"), "q  |");
  EXPECT_EQ(Narrow("abc%"), "abc");
  EXPECT_EQ(Narrow("abc%-5"), "abc");
}

TEST(FormatTest, LineBreaksBecomeCrLf) {
  EXPECT_EQ(Narrow("a\nb"), "a\r\nb");
  EXPECT_EQ(Narrow("a\n\rb"), "a\r\nb");
  EXPECT_EQ(Narrow("a\r\nb"), "a\r\nb");
  EXPECT_EQ(Narrow("a\rb"), "a\rb");
  EXPECT_EQ(Narrow("a%\nb"), "a\r\nb");
  EXPECT_EQ(Wide(u"a\nb"), u"a\r\nb");
}

TEST(FormatTest, GuidTimeAndStatus) {
  const uefi::Guid g{0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
  EXPECT_EQ(Narrow("%g", &g), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  EXPECT_EQ(Wide(u"[%g]", &g), u"[8BE4DF61-93CA-11D2-AA0D-00E098032B8C]");
  EXPECT_EQ(Narrow("%g", static_cast<const uefi::Guid*>(nullptr)), "<null guid>");

  uefi::Time t{};
  t.Year = 2026;
  t.Month = 3;
  t.Day = 9;
  t.Hour = 7;
  t.Minute = 5;
  EXPECT_EQ(Narrow("%t", &t), "03/09/2026  07:05");
  EXPECT_EQ(Narrow("%t", static_cast<const uefi::Time*>(nullptr)), "<null time>");

  struct {
    uint64_t value;
    const char* text;
  } statuses[] = {
      {0, "Success"},
      {4, "Warning Buffer Too Small"},
      {5, "Warning Stale Data"},
      {6, "00000006"},
      {uefi::EFI_LOAD_ERROR, "Load Error"},
      {uefi::EFI_INVALID_PARAMETER, "Invalid Parameter"},
      {uefi::EFI_NOT_FOUND, "Not Found"},
      {uefi::EncodeError(29), "Reserved (29)"},
      {uefi::EFI_COMPROMISED_DATA, "Compromised Data"},
      {uefi::EncodeError(34), "00000022"},
      {uefi::kErrorBit, "00000000"},
      {0x1234567890ull, "34567890"},
  };
  for (const auto& s : statuses) EXPECT_EQ(Narrow("%r", s.value), s.text) << s.value;
  EXPECT_EQ(Narrow("%20r|", uefi::EFI_NOT_FOUND), "           Not Found|");
}

TEST(FormatTest, PointerIsUpperCaseHex) {
  EXPECT_EQ(Narrow("%p", reinterpret_cast<const void*>(uintptr_t{0xDEADBEEF00})), "DEADBEEF00");
  EXPECT_EQ(Narrow("%+p", reinterpret_cast<const void*>(uintptr_t{0x10})), "10");
}

TEST(FormatTest, OutputIsCutAndTerminated) {
  char out[6];
  memset(out, '#', sizeof(out));
  EXPECT_EQ(FormatNarrowString(out, sizeof(out), "%a", "abcdefgh"), 5u);
  EXPECT_STREQ(out, "abcde");

  // A line break that does not fit loses its second half.
  char small[3];
  EXPECT_EQ(FormatNarrowString(small, sizeof(small), "a\nb"), 2u);
  EXPECT_STREQ(small, "a\r");

  // One character of capacity holds only the terminator.
  char one[1] = {'#'};
  EXPECT_EQ(FormatNarrowString(one, 1, "abc"), 0u);
  EXPECT_EQ(one[0], 0);

  char16_t w[4];
  std::fill(std::begin(w), std::end(w), u'#');
  EXPECT_EQ(FormatWideString(w, 7, u"abcdef"), 2u);  // 7 bytes hold 3 characters
  EXPECT_EQ(std::u16string(w), u"ab");
  EXPECT_EQ(w[3], u'#');
}

TEST(FormatTest, InvalidCallsWriteNothing) {
  char out[8];
  memset(out, '#', sizeof(out));
  EXPECT_EQ(FormatNarrowString(out, 0, "abc"), 0u);
  EXPECT_EQ(FormatNarrowString(nullptr, 8, "abc"), 0u);
  EXPECT_EQ(FormatNarrowString(out, 8, nullptr), 0u);
  EXPECT_EQ(FormatNarrowString(out, 1000001, "abc"), 0u);
  char16_t w[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(FormatWideString(w, 1, u"abc"), 0u);  // under one character
  EXPECT_EQ(FormatWideString(w, 2000002, u"abc"), 0u);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(w[0], u'#');

  // A format longer than the ceiling is refused in both modes.
  std::string long_narrow(1000001, 'a');
  EXPECT_EQ(FormatNarrowString(out, 8, long_narrow.c_str()), 0u);
  std::u16string long_wide(1000001, u'a');
  EXPECT_EQ(FormatWideString(w, sizeof(w), long_wide.c_str()), 0u);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(w[0], u'#');
  std::string at_limit(1000000, 'a');
  EXPECT_EQ(FormatNarrowString(out, 8, at_limit.c_str()), 7u);
}

}  // namespace
}  // namespace nvram
