// Stack-report probes: a large frame reached only through a typed table, a
// recursion, and a small leaf. The report must find the first over budget
// along the indirect call, refuse the second as unbounded, pass the third.
#include <stdint.h>

namespace probe {

using Step = uint64_t (*)(volatile uint8_t* scratch, uint64_t n);

uint64_t BigFrame(volatile uint8_t* scratch, uint64_t n) {
  volatile uint8_t local[8192];
  for (uint64_t i = 0; i < sizeof local; ++i) local[i] = scratch[i % 16] + static_cast<uint8_t>(n);
  return local[n % sizeof local];
}

uint64_t SmallStep(volatile uint8_t* scratch, uint64_t n) { return scratch[n % 16]; }

// The table holds both; which one runs depends on the input.
Step const kSteps[] = {SmallStep, BigFrame};

uint64_t ThroughTable(volatile uint8_t* scratch, uint64_t n) {
  return kSteps[n & 1](scratch, n);
}

// Two calls of itself: the compiler cannot turn both into a loop.
uint64_t Recurse(volatile uint8_t* scratch, uint64_t n) {
  if (n == 0) return scratch[0];
  return Recurse(scratch, n - 1) ^ Recurse(scratch, n / 2);
}

uint64_t Small(uint64_t n) { return n * 3; }

}  // namespace probe
