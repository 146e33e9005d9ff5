// QueryVariableInfo: store size, the room a new variable could use, and the
// largest single variable, measured on a compacted copy so that the space a
// reclaim would win back counts as free.
#pragma once

#include "nvram/store/store.h"

namespace nvram {

// Per-variable overhead assumed for the largest variable: a record header
// and an inline GUID.
constexpr uint64_t kMaxVariableOverhead = 26;

// EFI_INVALID_PARAMETER: Attributes 0, exactly 0x01, any bit at or above
// 0x80, runtime access without boot-service access, or a null output.
// EFI_NOT_READY: the store to measure is not set up. Errors of the
// compaction (typically EFI_OUT_OF_RESOURCES: no scratch slot); the outputs
// are then untouched. The stores are never changed.
[[nodiscard]] Status EFIAPI QueryVariableInfo(uint32_t attributes, uint64_t* maximumVariableStorageSize,
                                uint64_t* remainingVariableStorageSize,
                                uint64_t* maximumVariableSize);

}  // namespace nvram
