// libFuzzer target: the start-up's import of what the pre-memory phase left
// in the HOB list. Each input becomes HOBs behind a valid hand-over HOB,
// the driver starts through its entry point on a fresh board, and then
// starts again over the same flash without those HOBs.
//
// Input format, repeated until the input ends (little-endian):
//
//   kind:u8 length:u16 body[length]
//
// kind % 4: 0 an early-variable HOB, 1 an authenticated variable-store HOB,
// 2 a plain variable-store HOB (each a GUID HOB holding body), 3 a HOB of
// type body[0] | body[1] << 8 with the rest of body after its header, padded
// to the 8-byte multiple every HOB length is (so the walk meets odd types
// and short GUID HOBs too). The list's own structure is the pre-memory
// core's and is trusted; what the HOBs hold comes from pre-memory drivers
// and is what the import must check.
//
// What must hold: nothing crashes or reads outside what it was given (ASan
// poisons SMRAM that was not handed out), a start that succeeds serves
// "ZyrPeiVarStr" and a bounded enumeration, and the next start without
// those HOBs succeeds and finds the stores consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/startup/startup_board.h"

namespace {

using startup_board::Board;
using uefi::Status;

struct Reader {
  const uint8_t* p;
  size_t n;
  bool Take(void* out, size_t bytes) {
    if (n < bytes) return false;
    if (bytes == 0) return true;
    std::memcpy(out, p, bytes);
    p += bytes;
    n -= bytes;
    return true;
  }
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_hob_import: %s\n", what);
    std::abort();
  }
}

// Walks the whole enumeration; a store the import damaged would loop or
// fail here.
void Enumerate(uefi::RuntimeServices* rt) {
  std::vector<char16_t> name(512, 0);
  uefi::Guid guid{};
  for (int i = 0; i < 4096; ++i) {
    uint64_t size = name.size() * sizeof(char16_t);
    Status s = rt->GetNextVariableName(&size, name.data(), &guid);
    if (s == uefi::EFI_NOT_FOUND) return;
    Check(s == uefi::EFI_SUCCESS, "enumeration failed");
  }
  Check(false, "enumeration does not end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Board board;
  Reader in{data, size};
  uint8_t kind = 0;
  uint16_t length = 0;
  while (in.Take(&kind, 1) && in.Take(&length, 2)) {
    std::vector<uint8_t> body(std::min<size_t>(length, in.n));
    in.Take(body.data(), body.size());
    switch (kind % 4) {
      case 0:
        board.machine().hobs().AddGuidHob(uefi::kEarlyVariableHobGuid, body.data(), body.size());
        break;
      case 1:
        board.machine().hobs().AddGuidHob(uefi::kAuthVariableStoreHobGuid, body.data(), body.size());
        break;
      case 2:
        board.machine().hobs().AddGuidHob(uefi::kVariableStoreHobGuid, body.data(), body.size());
        break;
      default: {
        uint16_t type = body.size() >= 2 ? static_cast<uint16_t>(body[0] | body[1] << 8) : uefi::EFI_HOB_TYPE_UNUSED;
        // The end of the list is the builder's to write.
        if (type == uefi::EFI_HOB_TYPE_END_OF_HOB_LIST) type = uefi::EFI_HOB_TYPE_UNUSED;
        std::vector<uint8_t> rest(body.begin() + std::min<size_t>(2, body.size()), body.end());
        rest.resize((rest.size() + 7) / 8 * 8, 0);
        board.machine().hobs().AddRawHob(type, rest.data(), rest.size());
        break;
      }
    }
  }
  board.machine().PublishHobList();
  if (board.Boot() == uefi::EFI_SUCCESS) {
    uint32_t attributes = 0;
    Status s = uefi::EFI_SUCCESS;
    (void)board.Get(uefi::kPreMemoryVariableName, uefi::kPreMemoryVariableGuid, &attributes, &s);
    Check(s == uefi::EFI_SUCCESS || s == uefi::EFI_NOT_FOUND, "ZyrPeiVarStr unreadable");
    Enumerate(board.rt());
  }

  // The next boot, as the platform starts without those HOBs.
  board.machine().hobs().Clear();
  platform::AddHobs(board.machine().hobs(), startup_board::TwoAreas());
  board.machine().PublishHobList();
  board.Reboot();
  Check(board.Boot() == uefi::EFI_SUCCESS, "the start after the import fails");
  Enumerate(board.rt());
  return 0;
}
