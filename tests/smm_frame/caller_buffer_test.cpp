// The caller-buffer type: the one size-sum helper, single reads, bounds of
// every copy and write.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "smm_frame/caller_buffer.h"

namespace {

using nvram::frame::CallerBuffer;

// Walks both sides of the 64-bit limit: 48 + (max - 48) is exactly max and is accepted, while one
// more, in either addend, wraps and is refused.
TEST(SumSizes, WrapsAreRefused) {
  struct Row {
    uint64_t a, b, c;
    bool ok;
    uint64_t sum;
  };
  const uint64_t max = ~uint64_t{0};
  const Row rows[] = {
      {48, 8, 4, true, 60},
      {48, max - 48, 0, true, max},
      {48, max - 47, 0, false, 0},
      {48, max - 48, 1, false, 0},
      {48, 8, max - 56, true, max},
      {48, 8, max - 55, false, 0},  // 48 + 8 + (2^64 - 1 - 55) wraps to 0
      {48, max, max, false, 0},
      {32, max - 23, 0, false, 0},  // wraps to 8
  };
  for (const Row& row : rows) {
    // The marker value shows that a refused sum leaves the output untouched.
    uint64_t sum = 12345;
    EXPECT_EQ(nvram::frame::SumSizes(&sum, row.a, row.b, row.c), row.ok) << row.a << "+" << row.b << "+" << row.c;
    EXPECT_EQ(sum, row.ok ? row.sum : 12345u);
  }
}

// Counts the reads made through caller buffers; the context pointer carries the counter to the
// static hook.
struct Counter {
  int reads = 0;
  static void Hook(void* context, uint64_t, uint64_t) { ++static_cast<Counter*>(context)->reads; }
};

TEST(CallerBuffer, CopiesAndWritesStayInsideAndCountReads) {
  alignas(8) uint8_t memory[64];
  for (int i = 0; i < 64; ++i) memory[i] = static_cast<uint8_t>(i);
  uint64_t cell = 40;
  Counter counter;
  nvram::frame::SetCallerReadHook(Counter::Hook, &counter);
  CallerBuffer buffer = CallerBuffer::Take(memory + 4, &cell);
  cell = 64;  // changing the cell afterwards changes nothing
  EXPECT_EQ(buffer.Size(), 40u);
  EXPECT_EQ(counter.reads, 1);

  // memory is 8-aligned, so memory + 4 moves up to memory + 8 and the size drops by the same 4
  // bytes, from 40 to 36.
  CallerBuffer aligned = buffer.AlignedTo(8);
  EXPECT_EQ(aligned.Address(), reinterpret_cast<uint64_t>(memory + 8));
  EXPECT_EQ(aligned.Size(), 36u);

  uint8_t out[8] = {};
  // 28 + 8 = 36 just fits, and offset 28 is memory[36]. Offset 29 would end at 37, one byte too
  // far.
  EXPECT_TRUE(aligned.CopyIn(28, 8, out));
  EXPECT_EQ(out[0], 36);
  EXPECT_FALSE(aligned.CopyIn(29, 8, out));
  // Offset 2^64 - 4 plus 8 wraps to 4, which a plain comparison of the sum with 36 would let
  // through.
  EXPECT_FALSE(aligned.CopyIn(~uint64_t{0} - 3, 8, out));
  EXPECT_FALSE(aligned.CopyIn(8, ~uint64_t{0} - 3, out));
  // One read for the size and one for the copy that succeeded; the refused copies touched nothing.
  EXPECT_EQ(counter.reads, 2);

  uint64_t value = 0xAAAAAAAAAAAAAAAAull;
  EXPECT_FALSE(aligned.WriteValue(29, value));
  EXPECT_FALSE(aligned.Write(~uint64_t{0}, &value, 2));
  // Offset 29 is memory[37], where the refused write would have begun. The accepted one covers
  // memory[36] to memory[43].
  EXPECT_EQ(memory[37], 37);
  EXPECT_TRUE(aligned.WriteValue(28, value));
  EXPECT_EQ(memory[43], 0xAA);
  EXPECT_EQ(memory[44], 44);
  EXPECT_EQ(counter.reads, 2);  // writes read nothing

  EXPECT_FALSE(CallerBuffer::Take(nullptr, &cell).Usable());
  EXPECT_FALSE(CallerBuffer::Take(memory, nullptr).Usable());
  cell = 3;
  EXPECT_FALSE(CallerBuffer::Take(memory + 4, &cell).AlignedTo(8).Usable());  // nothing left after alignment
  // The hook holds a pointer to the local counter, so it must be removed before the test returns.
  nvram::frame::SetCallerReadHook(nullptr, nullptr);
}

}  // namespace
