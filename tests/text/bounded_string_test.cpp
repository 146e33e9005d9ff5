/*
 * Pins down how the bounded string helpers behave at their limits: zero counts, null pointers,
 * missing terminators, full destinations and overlapping buffers. Each test works on its own local
 * buffers, so the tests can run in any order.
 */
#include "text/bounded_string.h"

#include <gtest/gtest.h>

#include <string>

namespace nvram {
namespace {

// The result is the difference of the first two characters that differ, or 0 if the count runs out
// or both strings end first. "abc" and "abd" differ at index 2, so a count of 2 gives 0 and a
// count of 3 gives 'c' - 'd'.
TEST(BoundedStrCompareTest, StopsAtCountDifferenceOrEnd) {
  EXPECT_EQ(BoundedStrCompare(u"abc", u"abd", 0), 0);
  EXPECT_EQ(BoundedStrCompare(u"abc", u"abc", 10), 0);
  EXPECT_EQ(BoundedStrCompare(u"abc", u"abd", 2), 0);
  EXPECT_EQ(BoundedStrCompare(u"abc", u"abd", 3), 'c' - 'd');
  // The terminator takes part as 0, so the shorter string sorts first: 0 - 'c' here, and the
  // reverse below.
  EXPECT_EQ(BoundedStrCompare(u"ab", u"abc", 5), -'c');
  EXPECT_EQ(BoundedStrCompare(u"abc", u"ab", 5), 'c');
  // Characters compare as unsigned 16-bit values.
  EXPECT_EQ(BoundedStrCompare(u"\xffff", u"a", 1), 0xffff - 'a');
  // The count bounds the walk over unterminated buffers.
  const char16_t a[3] = {u'x', u'y', u'z'};
  const char16_t b[3] = {u'x', u'y', u'z'};
  EXPECT_EQ(BoundedStrCompare(a, b, 3), 0);
}

TEST(BoundedStrLengthTest, NullCountAndUnterminated) {
  EXPECT_EQ(BoundedStrLength(nullptr, 5), 0u);
  EXPECT_EQ(BoundedStrLength(u"abc", 0), 0u);
  EXPECT_EQ(BoundedStrLength(u"abc", 10), 3u);
  EXPECT_EQ(BoundedStrLength(u"abc", 2), 2u);
  const char16_t unterminated[4] = {u'a', u'b', u'c', u'd'};
  EXPECT_EQ(BoundedStrLength(unterminated, 4), 4u);
  EXPECT_EQ(BoundedAsciiStrLength(nullptr), 0u);
  EXPECT_EQ(BoundedAsciiStrLength("abc"), 3u);
  // A string of exactly the maximum length reports its true length. Anything longer reports one
  // more than the maximum, so a caller can tell "too long" from "just fits".
  EXPECT_EQ(BoundedAsciiStrLength(std::string(MAX_STRING_CHARS, 'a').c_str()), MAX_STRING_CHARS);
  EXPECT_EQ(BoundedAsciiStrLength(std::string(MAX_STRING_CHARS + 5, 'a').c_str()),
            MAX_STRING_CHARS + 1);
}

TEST(BoundedStrCopyTest, BadArgumentsAreInvalidAndNoRoomForTheTerminatorIsTooSmall) {
  // The filler shows whether a refused copy wrote anything.
  char16_t dst[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(BoundedStrCopy(nullptr, 4, u"a"), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(BoundedStrCopy(dst, 4, nullptr), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(BoundedStrCopy(dst, 0, u"a"), uefi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(BoundedStrCopy(dst, MAX_STRING_CHARS + 1, u"a"), uefi::EFI_INVALID_PARAMETER);
  // Exactly size characters: no room for the terminator.
  EXPECT_EQ(BoundedStrCopy(dst, 4, u"abcd"), uefi::EFI_BUFFER_TOO_SMALL);
  // The refusal came before the first character was stored, so the old content is intact.
  EXPECT_EQ(dst[0], u'#');
  EXPECT_EQ(BoundedStrCopy(dst, 4, u"abc"), uefi::EFI_SUCCESS);
  EXPECT_EQ(std::u16string(dst), u"abc");
}

TEST(BoundedStrCopyTest, OverlapIsRefused) {
  char16_t buf[16] = u"hello";
  // The source takes indices 0 to 5 with its terminator and the destination 2 to 9, so they share
  // 2 to 5. The next line overlaps from the other side.
  EXPECT_EQ(BoundedStrCopy(buf + 2, 8, buf), uefi::EFI_ACCESS_DENIED);
  EXPECT_EQ(BoundedStrCopy(buf, 8, buf + 2), uefi::EFI_ACCESS_DENIED);
  // The source ends (terminator included) just before the destination.
  char16_t adj[8] = {u'a', u'b', 0, u'#', u'#', u'#', u'#', u'#'};
  // The source fills indices 0 to 2 and the destination starts at 3: buffers that only touch are
  // allowed.
  EXPECT_EQ(BoundedStrCopy(adj + 3, 5, adj), uefi::EFI_SUCCESS);
  EXPECT_EQ(std::u16string(adj + 3), u"ab");
  // Neither refused copy above changed the buffer.
  EXPECT_EQ(std::u16string(buf), u"hello");
}

}  // namespace
}  // namespace nvram
