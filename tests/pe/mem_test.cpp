// The images' own memcpy/memmove/memset/memcmp (src/fwlib/mem.cpp, built
// here as fw_*) against the C library's, over every small length, every
// alignment of both pointers, overlaps in both directions and bytes above
// 0x7F, where a signed compare would answer the wrong way.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
void* fw_memcpy(void* dst, const void* src, size_t n);
void* fw_memmove(void* dst, const void* src, size_t n);
void* fw_memset(void* dst, int value, size_t n);
int fw_memcmp(const void* a, const void* b, size_t n);
}

namespace {

constexpr size_t kLengths[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 127, 255, 256, 4097};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 37);
  return v;
}

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(FirmwareMemTest, CopyAndSetMatchTheLibraryAtEveryAlignment) {
  for (size_t n : kLengths) {
    for (size_t da = 0; da < 8; ++da) {
      for (size_t sa = 0; sa < 8; ++sa) {
        SCOPED_TRACE(testing::Message() << "n " << n << " dst+" << da << " src+" << sa);
        std::vector<uint8_t> src = Pattern(n + 16, 1);
        std::vector<uint8_t> ours = Pattern(n + 16, 200), theirs = ours;
        EXPECT_EQ(fw_memcpy(ours.data() + da, src.data() + sa, n), ours.data() + da);
        memcpy(theirs.data() + da, src.data() + sa, n);
        ASSERT_EQ(ours, theirs) << "memcpy, bytes around the range included";
        // Zero is the common fill; the others take the low byte of an int.
        for (int value : {0, 0x1A5, -1}) {
          EXPECT_EQ(fw_memset(ours.data() + da, value, n), ours.data() + da);
          memset(theirs.data() + da, value, n);
          ASSERT_EQ(ours, theirs) << "memset " << value;
        }
      }
    }
  }
}

TEST(FirmwareMemTest, MoveMatchesTheLibraryForEveryOverlap) {
  for (size_t n : kLengths) {
    for (ptrdiff_t shift : {-17, -9, -8, -1, 0, 1, 7, 8, 16, 33}) {
      SCOPED_TRACE(testing::Message() << "n " << n << " shift " << shift);
      std::vector<uint8_t> ours = Pattern(n + 80, 3), theirs = ours;
      size_t src = 40, dst = static_cast<size_t>(40 + shift);
      EXPECT_EQ(fw_memmove(ours.data() + dst, ours.data() + src, n), ours.data() + dst);
      memmove(theirs.data() + dst, theirs.data() + src, n);
      ASSERT_EQ(ours, theirs);
    }
  }
}

TEST(FirmwareMemTest, CompareHasTheLibrarySignAtEveryDifference) {
  for (size_t n : {0, 1, 2, 8, 9, 64, 300}) {
    std::vector<uint8_t> a = Pattern(n, 9), b = a;
    EXPECT_EQ(fw_memcmp(a.data(), b.data(), n), 0) << n;
    for (size_t at = 0; at < n; ++at) {
      for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7F}, uint8_t{0x80}, uint8_t{0xFF}}) {
        b = a;
        b[at] = value;
        // Bytes after the first difference must not decide.
        if (at + 1 < n) b[at + 1] = static_cast<uint8_t>(~a[at + 1]);
        ASSERT_EQ(Sign(fw_memcmp(a.data(), b.data(), n)), Sign(memcmp(a.data(), b.data(), n)))
            << "n " << n << " at " << at << " value " << int(value);
        ASSERT_EQ(fw_memcmp(a.data(), b.data(), at), 0) << "only the first n bytes count";
      }
    }
  }
}

}  // namespace
