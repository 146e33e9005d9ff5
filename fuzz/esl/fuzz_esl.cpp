// libFuzzer target: signature-list validation and duplicate removal on
// arbitrary bytes. Input: a little-endian u16 N, then N bytes of stored
// lists (clipped to what is there), then the payload. Stored lists are not
// validated first, as on a store that was written by an older firmware.
// Both parts live in buffers of their exact size so any over-read is caught.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nvram/security/auth.h"
#include "smm_frame/frame.h"
#include "tests/cert/block_pool_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cert_test::EnsureBlockPool();
  if (size < 2) return 0;
  size_t storedSize = data[0] | (size_t{data[1]} << 8);
  if (storedSize > size - 2) storedSize = size - 2;
  const uint8_t* stored = data + 2;
  const uint8_t* payload = data + 2 + storedSize;
  const size_t payloadSize = size - 2 - storedSize;

  std::vector<uint8_t> storedCopy(stored, stored + storedSize);
  std::vector<uint8_t> payloadCopy(payload, payload + payloadSize);
  storedCopy.shrink_to_fit();
  payloadCopy.shrink_to_fit();
  const uint8_t* p = payloadCopy.empty() ? reinterpret_cast<const uint8_t*>("") : payloadCopy.data();

  uint64_t lists = 0;
  const uefi::Status valid = nvram::ValidateSignatureLists(p, payloadSize, &lists);
  if (valid == uefi::EFI_SUCCESS && lists * 45 > payloadSize) std::abort();

  uint64_t remaining = payloadSize;
  if (!payloadCopy.empty()) {
    const uefi::Status s = nvram::RemoveDuplicateSignatures(
        payloadCopy.data(), &remaining, storedCopy.empty() ? nullptr : storedCopy.data(),
        storedCopy.size());
    if (remaining > payloadSize) std::abort();
    if ((s == uefi::EFI_ALREADY_STARTED) != (remaining == 0)) std::abort();
    // What survives of a valid payload is still walkable list by list.
    if (valid == uefi::EFI_SUCCESS) {
      nvram::SignatureListView view;
      uint64_t offset = 0;
      while (offset < remaining &&
             nvram::ReadSignatureList(payloadCopy.data() + offset, remaining - offset, &view)) {
        offset += view.ListSize;
      }
    }
  }
  nvram::frame::BlockPoolReset();
  return 0;
}
