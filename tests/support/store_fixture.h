// Test fixtures over the firmware's store layer: a descriptor for a built
// image, and a StoreOps that counts every call and fails the one asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nvram/store/store.h"
#include "tests/support/store_builder.h"

namespace store_builder {

// A descriptor over the image's bytes, loaded (ResetStore + ScanStore).
// The image must outlive it.
nvram::VarStore Describe(StoreImage& image, uint8_t flags = nvram::VAR_STORE_NON_VOLATILE,
                         nvram::StoreOps* ops = &nvram::gMemoryStoreOps);
// The same over raw bytes.
nvram::VarStore Describe(Bytes& bytes, uint32_t headerLength, uint8_t flags,
                         nvram::StoreOps* ops = &nvram::gMemoryStoreOps);

// Memory-backed StoreOps with fault injection. A failing Write lands only
// its first `landBytes` bytes: where the image already held the bytes
// (source == address) the rest goes back to erased, as on a flash part
// whose program stopped part way.
struct FaultOps : nvram::StoreOps {
  int failWriteAt = -1;    // fail the Nth Write (0-based); -1: none
  size_t landBytes = 0;    // bytes a failing Write still programs
  bool failBeginWrite = false;
  bool failErase = false;
  int beginWrites = 0, endWrites = 0, writes = 0, erases = 0;
  struct Call {
    uint8_t* address;
    uint64_t length;
  };
  std::vector<Call> writeCalls;

  FaultOps();
};

}  // namespace store_builder
