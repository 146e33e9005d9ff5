// Reads a loaded store every way the driver does and checks that each walk
// ends, moves forward and stays inside the image. Shared by the hostile-bytes
// test and the store fuzzer, so both run exactly the same readers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "nvram/store/store.h"

namespace store_builder {

struct ExerciseResult {
  std::vector<std::u16string> names;  // live heads in walk order (those with a name)
  size_t records = 0;                 // valid records in physical order
  size_t heads = 0;                   // live heads
  size_t readable = 0;                // heads whose value could be read
  std::string problem;                // empty, or what went wrong
};

// The store must be loaded (ResetStore + ScanStore, or ResetStore for a view).
ExerciseResult ExerciseStore(const nvram::VarStore& store);

}  // namespace store_builder
