// libFuzzer target: the communication-buffer SMI handler on sequences of
// hostile commands, on one booted machine per process (the stores started by
// StartStores over a two-area flash, the policy engine running, the handler
// registered with the platform's buffer check), so state builds up across
// inputs the way it does across a boot.
//
// Input format, repeated until the input ends (little-endian):
//
//   op:u8 flags:u8 guid:u8 attributes:u8 name_len:u8 data_len:u8
//   [name_size:u64 if flags & 1] [data_size:u64 if flags & 2]
//   [size_delta:i16 if flags & 4]  name chars[name_len]  data[data_len]
//
// op % 11 picks the command word 0xC000000000000000 + op (9 is an unknown
// word); 10 passes ready-to-lock instead. Name characters come from a small
// alphabet (input byte % 4) so names repeat; bit 3 of flags drops the
// terminator. Flags bits 4-5 place the buffer: 0 ordinary memory, 1 its last
// byte is SMRAM's first, 2 its first byte is SMRAM's last, 3 moved by
// (flags >> 6) bytes off 8-byte alignment.
//
// After every command: the SMRAM map copy and a canary block in SMRAM are
// unchanged (the platform poisons all SMRAM not handed out, so ASan catches
// any other stray access), a refused placement left the buffer unchanged, no
// pool block stays taken except by a registration that succeeded, no free
// was refused, and the non-volatile store is still in step with its flash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/interfaces/comm_world.h"

namespace {

using comm_test::Bytes;
using comm_test::CommWorld;
using uefi::Guid;

constexpr Guid kGuids[] = {
    comm_test::kVendor,
    comm_test::kGlobal,
    {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}},
    {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}},
};
constexpr uint32_t kAttributes[] = {0x07, 0x03, 0x06, 0x00, 0x27, 0x47, 0x01, 0x87};
constexpr char16_t kAlphabet[] = {u'A', u'B', u'#', u'0'};
constexpr uint64_t kCanaryBytes = 4096;

struct Reader {
  const uint8_t* p;
  size_t n;
  bool Take(void* out, size_t bytes) {
    if (n < bytes) return false;
    std::memcpy(out, p, bytes);
    p += bytes;
    n -= bytes;
    return true;
  }
};

struct Fixture {
  std::unique_ptr<CommWorld> world;
  uint8_t* canary = nullptr;
  Bytes smram_map;

  Fixture() {
    world = std::make_unique<CommWorld>(true, 0x8000);
    if (!world->Boot()) std::abort();
    canary = static_cast<uint8_t*>(nvram::frame::AllocatePool(kCanaryBytes));
    if (canary == nullptr) std::abort();
    std::memset(canary, 0xC3, kCanaryBytes);
    auto* map = reinterpret_cast<const uint8_t*>(nvram::frame::gFrame.SmramMap);
    smram_map.assign(map, map + nvram::frame::gFrame.SmramMapCount * sizeof(uefi::SmramDescriptor));
  }

  void Check() const {
    for (uint64_t i = 0; i < kCanaryBytes; ++i) {
      if (canary[i] != 0xC3) std::abort();
    }
    auto* map = reinterpret_cast<const uint8_t*>(nvram::frame::gFrame.SmramMap);
    if (std::memcmp(map, smram_map.data(), smram_map.size()) != 0) std::abort();
    if (world->machine().AllocatorFaults() != 0) std::abort();
    world->machine().ClearStatusCodes();  // rewrites report progress codes; keep the log short
    if (nvram::VerifyAndRecoverStore(nvram::gStore.Table.NvStore) != uefi::EFI_SUCCESS) std::abort();
  }
};

Fixture& World() {
  static Fixture* fixture = new Fixture();
  return *fixture;
}

bool RunOne(Fixture& f, Reader& in) {
  uint8_t head[6];
  if (!in.Take(head, sizeof(head))) return false;
  uint8_t op = head[0] % 11, flags = head[1];
  const Guid& guid = kGuids[head[2] % 4];
  uint32_t attributes = kAttributes[head[3] % 8];
  uint64_t name_size = 0, data_size = 0;
  int16_t delta = 0;
  bool set_name_size = (flags & 1) != 0, set_data_size = (flags & 2) != 0;
  if (set_name_size && !in.Take(&name_size, 8)) return false;
  if (set_data_size && !in.Take(&data_size, 8)) return false;
  if ((flags & 4) != 0 && !in.Take(&delta, 2)) return false;
  std::u16string name;
  for (uint8_t i = 0; i < head[4] % 24; ++i) {
    uint8_t c;
    if (!in.Take(&c, 1)) return false;
    name.push_back(kAlphabet[c % 4]);
  }
  Bytes data(head[5]);
  if (!data.empty() && !in.Take(data.data(), data.size())) return false;

  if (op == 10) {
    CommWorld::ReachReadyToLock();
    return true;
  }
  uint64_t command = 0xC000000000000000ull + op;
  Bytes bytes;
  uint64_t name_at = 0, size_at = 0, data_size_at = 0;
  switch (command) {
    case uefi::VAR_COMM_GET_VARIABLE:
    case uefi::VAR_COMM_SET_VARIABLE:
      bytes = platform::CommClient::VariableCommand(command, guid, attributes, name, data);
      name_at = 48;
      size_at = offsetof(uefi::CommVariable, NameSize);
      data_size_at = offsetof(uefi::CommVariable, DataSize);
      break;
    case uefi::VAR_COMM_GET_NEXT_VARIABLE_NAME:
    case uefi::VAR_COMM_LOCK_VARIABLE:
      bytes = platform::CommClient::NameCommand(command, guid, name, data.size());
      name_at = 32;
      size_at = offsetof(uefi::CommVariableName, NameSize);
      break;
    case uefi::VAR_COMM_SET_VARIABLE_PROPERTY:
    case uefi::VAR_COMM_GET_VARIABLE_PROPERTY: {
      uefi::CommPropertyRecord record{};
      if (!data.empty()) std::memcpy(&record, data.data(), data.size() < sizeof(record) ? data.size() : sizeof(record));
      bytes = platform::CommClient::PropertyCommand(command, guid, name, record);
      name_at = 56;
      size_at = offsetof(uefi::CommVariableProperty, NameSize);
      break;
    }
    case uefi::VAR_COMM_QUERY_VARIABLE_INFO:
      bytes = platform::CommClient::HeaderCommand(command, 40);
      std::memcpy(bytes.data() + 8, &attributes, 4);
      break;
    default:
      bytes = platform::CommClient::HeaderCommand(command, 8 + data.size());
      if (!data.empty()) std::memcpy(bytes.data() + 8, data.data(), data.size());
      break;
  }
  if ((flags & 8) != 0 && name_at != 0 && bytes.size() >= name_at + 2 + 2 * name.size()) {
    bytes[name_at + 2 * name.size()] = 'x';  // the terminator becomes a letter
  }
  if (set_name_size && size_at != 0) std::memcpy(bytes.data() + size_at, &name_size, 8);
  if (set_data_size && data_size_at != 0) std::memcpy(bytes.data() + data_size_at, &data_size, 8);
  uint64_t size = bytes.size() + static_cast<int64_t>(delta);
  if (static_cast<int64_t>(delta) < -static_cast<int64_t>(bytes.size())) size = 0;
  if (size > bytes.size() + 64) size = bytes.size() + 64;
  bytes.resize(bytes.size() + 64, 0);  // what lies after the command

  platform::Machine& m = f.world->machine();
  uint8_t* at = m.below_smram() + 0x1000;
  bool touches_smram = false;
  switch ((flags >> 4) & 3) {
    case 1:  // last byte is SMRAM's first
      at = m.smram_base() - size + 1;
      touches_smram = size != 0;
      if (size == 0 || size > m.outside_bytes()) at = m.below_smram() + 0x1000, touches_smram = false;
      break;
    case 2:  // first byte is SMRAM's last
      at = m.smram_end() - 1;
      touches_smram = true;
      break;
    case 3:
      at += flags >> 6;
      break;
    default:
      break;
  }
  size_t live = m.LiveSmmAllocations();
  uint64_t cell = size;
  if (touches_smram && at + 1 > m.smram_base() && at < m.smram_end()) {
    // The buffer starts inside SMRAM: nothing may be written there, and
    // nothing is placed there either (that memory is the driver's).
    f.world->client().Raise(at, &cell);
  } else {
    uint64_t placed = touches_smram ? size - 1 : bytes.size();
    std::memcpy(at, bytes.data(), placed < bytes.size() ? placed : bytes.size());
    Bytes before(at, at + (placed < bytes.size() ? placed : bytes.size()));
    f.world->client().Raise(at, &cell);
    if (touches_smram && std::memcmp(before.data(), at, before.size()) != 0) std::abort();
    uint64_t status = 0;
    uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uint64_t>(at) + 7) & ~uint64_t{7});
    if (!touches_smram && aligned + 8 <= at + size) std::memcpy(&status, aligned, 8);
    bool registered = !uefi::IsError(status) && (command == uefi::VAR_COMM_LOCK_VARIABLE ||
                                                 command == uefi::VAR_COMM_SET_VARIABLE_PROPERTY);
    if (!registered && m.LiveSmmAllocations() != live) std::abort();
  }
  f.Check();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = World();
  Reader in{data, size};
  for (int i = 0; i < 64 && RunOne(f, in); ++i) {
  }
  return 0;
}
