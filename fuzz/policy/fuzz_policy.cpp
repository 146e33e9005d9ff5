// libFuzzer target: the 'VCPC' SMI handler on sequences of hostile messages.
//
// Each input boots a small platform the way the policy tests do (a Machine,
// the frame, a store chain behind the driver's GetVariable, the policy engine
// started), then splits the input into messages and raises one 'VCPC' SMI
// per message, so registrations, dump pages, locks and disables interleave.
//
// Input format (little-endian), repeated until the input ends:
//
//   mode:u8  size:u16  count:u16  [repeats:u8  bump:u8]  bytes[count]
//
// The communication buffer is `size` bytes (also the value of the size
// cell): the first `count` input bytes, then zeros, so a 16 KiB dump request
// costs a few input bytes. `mode & 7` places it: 1 = its last byte is the
// first byte of SMRAM, 2 = its first byte is the last byte of SMRAM, 3 = null
// buffer, 4 = null size pointer, anything else = ordinary memory ending
// right at a guard page. `mode & 8` makes the platform invert every request
// byte and the size cell at the handler's first pool call, as a hostile
// caller could while the handler runs (the handler must have copied by then).
// `mode & 0x10` adds the two bytes in brackets: the message is sent
// 1 + repeats times, the 32-bit value at offset `bump` growing by one before
// each repeat (bump 28 is a registered entry's namespace), so a few input
// bytes build a table of several dump pages. `mode & 0x20` makes every SMM
// allocation fail while the handler runs (guarded placement only).
//
// After every message a model of the engine (table bytes, lock, dump
// snapshot) says what the handler had to answer, and these must hold: the
// handler return and Result are the ones the command allows; only the
// answer's fields changed in the buffer, nothing outside it; the table is
// the model's, a chain of entries CheckPolicyEntry accepts; the live SMRAM
// allocations are the start-up's plus the table and the snapshot (nothing
// leaked per request); no refused free.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/services.h"
#include "nvram/store/driver_flags.h"
#include "nvram/store/store.h"
#include "platform/core/machine.h"
#include "smm_frame/frame.h"
#include "tests/support/store_fixture.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_POLICY_ASAN 1
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace {

using uefi::Status;

constexpr uefi::Guid kFuzzVendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr size_t kPage = 4096;
constexpr size_t kMaxMessages = 192;  // SMIs per input, repeats included
constexpr uint64_t kMaxSize = nvram::POLICY_MESSAGE_MAX_SIZE;

[[noreturn]] void Fail(const char* what, size_t message) {
  std::fprintf(stderr, "policy fuzz: message %zu: %s\n", message, what);
  std::abort();
}

#define REQUIRE(cond)                       \
  do {                                      \
    if (!(cond)) Fail(#cond, message_index); \
  } while (0)

uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Poison(const void* at, size_t bytes) {
#ifdef FUZZ_POLICY_ASAN
  ASAN_POISON_MEMORY_REGION(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}
void Unpoison(const void* at, size_t bytes) {
#ifdef FUZZ_POLICY_ASAN
  ASAN_UNPOISON_MEMORY_REGION(at, bytes);
#else
  (void)at;
  (void)bytes;
#endif
}

// Ordinary memory for messages: 17 pages between two PROT_NONE pages. A
// message ends right at the upper guard; what lies before it is poisoned
// for the sanitizer while the handler runs.
class GuardedArea {
 public:
  GuardedArea() {
    map_ = static_cast<uint8_t*>(mmap(nullptr, kBytes + 2 * kPage, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (map_ == MAP_FAILED) std::abort();
    mprotect(map_, kPage, PROT_NONE);
    mprotect(map_ + kPage + kBytes, kPage, PROT_NONE);
  }
  uint8_t* EndingAtGuard(size_t size) const { return map_ + kPage + kBytes - size; }
  void PoisonBefore(const uint8_t* at) const { Poison(map_ + kPage, at - (map_ + kPage)); }
  void UnpoisonAll() const { Unpoison(map_ + kPage, kBytes); }

 private:
  static constexpr size_t kBytes = 17 * kPage;  // room for any 16-bit size
  uint8_t* map_;
};

// The variables the engine may read: a state variable per store and one
// that exists for lock-on-create. Built once; each boot enters them anew.
struct Stores {
  store_builder::StoreImage nv{0x1000};
  store_builder::StoreImage vol{0x800};
  nvram::VarStore nv_descriptor{};

  Stores() {
    nv.AddVariable(u"FuzzState", kFuzzVendor, {1});
    nv.AddVariable(u"Created", kFuzzVendor, {0xAA, 0xBB});
    store_builder::VarOptions options;
    options.attributes = 0x06;
    vol.AddVariable(u"VolState", kFuzzVendor, {0}, options);
  }
  void Register() {
    nvram::ResetStoreLayer();
    nv_descriptor = store_builder::Describe(nv);
    nvram::RegisterStores(&nv_descriptor);
    nvram::StoreTable& table = nvram::gStore.Table;
    nvram::VarStore* volatile_store = &table.Stores[table.StoreCount++];
    *volatile_store = store_builder::Describe(vol, 0);
    table.VolatileStore = volatile_store;
  }
};

void ResetLayers() {
  nvram::ResetPolicyEngine();
  nvram::ResetCheckList();
  nvram::ResetServices();
  nvram::ResetStoreLayer();
  nvram::ResetDriverFlags();
  nvram::frame::ResetFrame();
}

// What the engine must hold after each message.
struct Model {
  std::vector<uint8_t> table;
  uint32_t allocated = 0;  // the table grows in 4 KiB steps
  uint32_t count = 0;
  bool locked = false;
  bool has_snapshot = false;
  std::vector<uint8_t> snapshot;
  void DropSnapshot() {
    has_snapshot = false;
    snapshot.clear();
  }
};

constexpr uint8_t kModePlacement = 7;
constexpr uint8_t kModeRewrite = 8;
constexpr uint8_t kModeRepeat = 0x10;
constexpr uint8_t kModeFailAllocations = 0x20;

struct Message {
  uint8_t mode;
  uint32_t repeats;
  uint8_t bump;
  std::vector<uint8_t> bytes;  // exactly the buffer's size

  uint16_t size() const { return static_cast<uint16_t>(bytes.size()); }
  void Bump() {
    if (bump + 4u > bytes.size()) return;
    uint32_t v = Get32(&bytes[bump]) + 1;
    std::memcpy(&bytes[bump], &v, sizeof(v));
  }
};

bool NextMessage(const uint8_t*& data, size_t& left, Message* m) {
  if (left < 5) return false;
  m->mode = data[0];
  uint16_t size = Get16(data + 1);
  size_t count = Get16(data + 3);
  data += 5;
  left -= 5;
  m->repeats = 0;
  m->bump = 0;
  if (m->mode & kModeRepeat) {
    if (left < 2) return false;
    m->repeats = data[0];
    m->bump = data[1];
    data += 2;
    left -= 2;
  }
  if (count > left) count = left;
  m->bytes.assign(size, 0);
  if (size != 0) std::memcpy(m->bytes.data(), data, count < size ? count : size);
  data += count;
  left -= count;
  return true;
}

// Byte ranges of the buffer an accepted message's answer may write.
struct Outputs {
  uint64_t from[3];
  uint64_t to[3];
  int n = 0;
  void Add(uint64_t a, uint64_t b) {
    from[n] = a;
    to[n] = b;
    ++n;
  }
  // Calls fn(from, to) for each stretch of [0, size) outside the ranges
  // (which are added in order and do not overlap).
  template <typename Fn>
  void ForEachGap(uint64_t size, Fn fn) const {
    uint64_t at = 0;
    for (int i = 0; i < n && at < size; ++i) {
      if (from[i] > at) fn(at, from[i] < size ? from[i] : size);
      at = to[i];
    }
    if (at < size) fn(at, size);
  }
};

void Invert(uint8_t* p, uint64_t bytes) {
  for (uint64_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

class Harness {
 public:
  explicit Harness(Stores& stores, GuardedArea& area) : stores_(stores), area_(area) {
    ResetLayers();
    platform::Machine::Options options;
    options.smram_bytes = 1ull << 20;
    options.outside_bytes = 64 * 1024;  // room below and above SMRAM for any 16-bit size
    machine_ = std::make_unique<platform::Machine>(options);
    nvram::frame::ConstructFrame(machine_->NewHandle(), machine_->system_table());
    stores_.Register();
    auto* check = static_cast<const uefi::BufferCheckService*>(
        machine_->FindSmmProtocol(uefi::kBufferCheckServiceGuid));
    if (nvram::StartPolicyEngine(nvram::GetVariable, check) != uefi::EFI_SUCCESS) std::abort();
    base_live_ = machine_->LiveSmmAllocations();
  }
  ~Harness() {
    machine_->SetCallHook(nullptr);
    ResetLayers();
    machine_.reset();
  }

  void Send(const Message& m, size_t message_index) {
    message_index_ = message_index;
    switch (m.mode & kModePlacement) {
      case 1:
      case 2:
        SendTouchingSmram(m, (m.mode & kModePlacement) == 1);
        break;
      case 3: {
        uint64_t cell = m.size();
        REQUIRE(Raise(nullptr, &cell) == uefi::EFI_INVALID_PARAMETER);
        REQUIRE(cell == m.size());
        break;
      }
      case 4: {
        uint8_t* at = Fill(m);
        REQUIRE(Raise(at, nullptr) == uefi::EFI_INVALID_PARAMETER);
        REQUIRE(m.size() == 0 || std::memcmp(m.bytes.data(), at, m.size()) == 0);
        break;
      }
      default:
        SendGuarded(m, (m.mode & kModeRewrite) != 0, (m.mode & kModeFailAllocations) != 0);
        break;
    }
    CheckEngine();
  }

  // At the end: the whole table, through the dump pages as a caller reads
  // it, is the model's.
  void CheckFinalDump(size_t message_index) {
    message_index_ = message_index;
    std::vector<uint8_t> got;
    uint8_t* at = area_.EndingAtGuard(kMaxSize);
    uint32_t page = 0;
    for (;;) {
      std::memset(at, 0, kMaxSize);
      nvram::PolicyMessageHeader header{nvram::POLICY_MESSAGE_SIGNATURE, nvram::POLICY_MESSAGE_REVISION,
                                        nvram::POLICY_COMMAND_DUMP, 0};
      std::memcpy(at, &header, sizeof(header));
      std::memcpy(at + nvram::POLICY_DUMP_PARAMS_OFFSET, &page, sizeof(page));
      uint64_t cell = kMaxSize;
      REQUIRE(Raise(at, &cell) == uefi::EFI_SUCCESS);
      uint64_t result;
      std::memcpy(&result, at + nvram::POLICY_RESULT_OFFSET, sizeof(result));
      REQUIRE(result == uefi::EFI_SUCCESS);
      REQUIRE(Get32(at + 24) == model_.table.size());
      uint32_t page_size = Get32(at + 28);
      REQUIRE(page_size <= nvram::POLICY_DUMP_PAGE_SIZE);
      got.insert(got.end(), at + nvram::POLICY_DUMP_DATA_OFFSET, at + nvram::POLICY_DUMP_DATA_OFFSET + page_size);
      if (at[32] == 0) break;
      REQUIRE(page <= model_.table.size() / nvram::POLICY_DUMP_PAGE_SIZE);
      ++page;
    }
    REQUIRE(got == model_.table);
    CheckTableChain(0, model_.count);
    model_.DropSnapshot();
    CheckEngine();
  }

 private:
  Status Raise(void* at, uint64_t* cell) {
    uint8_t* copy = nvram::gPolicyEngine.MessageCopy;
    // The handler's SMRAM copy beyond this message holds stale bytes of
    // earlier ones: poisoned, so reading past the message in the copy shows.
    uint64_t size = cell != nullptr ? *cell : 0;
    uint64_t valid = size <= kMaxSize ? size : kMaxSize;
    Poison(copy + valid, kMaxSize - valid);
    Status s = machine_->RaiseSmi(nvram::kVariablePolicySmiGuid, at, cell);
    Unpoison(copy, kMaxSize);
    return s;
  }

  uint8_t* Fill(const Message& m) {
    uint8_t* at = area_.EndingAtGuard(m.size());
    if (m.size() != 0) std::memcpy(at, m.bytes.data(), m.size());
    return at;
  }

  // The buffer overlaps SMRAM by one byte: refused, nothing outside SMRAM
  // written (the SMRAM byte itself belongs to the platform and is not set).
  void SendTouchingSmram(const Message& m, bool ending_in_smram) {
    size_t message_index = message_index_;
    size_t outside_bytes = m.size() == 0 ? 0 : m.size() - 1;
    uint8_t* start;
    uint8_t* outside;
    const uint8_t* source = m.bytes.data();
    if (ending_in_smram) {
      start = machine_->smram_base() - outside_bytes;
      outside = start;
    } else {
      start = machine_->smram_end() - 1;
      outside = machine_->smram_end();
      if (m.size() != 0) ++source;
    }
    if (outside_bytes != 0) std::memcpy(outside, source, outside_bytes);
    uint64_t cell = m.size();
    REQUIRE(Raise(start, &cell) == uefi::EFI_INVALID_PARAMETER);
    REQUIRE(outside_bytes == 0 || std::memcmp(source, outside, outside_bytes) == 0);
    REQUIRE(cell == m.size());
  }

  void SendGuarded(const Message& m, bool rewrite, bool fail_allocations) {
    size_t message_index = message_index_;
    uint8_t* at = Fill(m);
    const uint64_t size = m.size();
    const std::vector<uint8_t>& before = m.bytes;
    area_.PoisonBefore(at);

    bool envelope = size >= nvram::POLICY_MESSAGE_HEADER_SIZE && size <= kMaxSize;
    bool header = envelope && Get32(at) == nvram::POLICY_MESSAGE_SIGNATURE &&
                  Get32(at + 4) == nvram::POLICY_MESSAGE_REVISION;
    uint32_t command = envelope ? Get32(at + 8) : 0;
    bool dump = header && command == nvram::POLICY_COMMAND_DUMP && size >= nvram::POLICY_DUMP_MIN_SIZE;
    Outputs out;
    if (envelope) out.Add(nvram::POLICY_RESULT_OFFSET, nvram::POLICY_RESULT_OFFSET + 8);
    if (header && command == nvram::POLICY_COMMAND_IS_ENABLED && size > nvram::POLICY_ENABLED_OFFSET) {
      out.Add(nvram::POLICY_ENABLED_OFFSET, nvram::POLICY_ENABLED_OFFSET + 1);
    }
    if (dump) {
      out.Add(nvram::POLICY_DUMP_PARAMS_OFFSET + 4, nvram::POLICY_DUMP_DATA_OFFSET);
      out.Add(nvram::POLICY_DUMP_DATA_OFFSET, nvram::POLICY_DUMP_MIN_SIZE);
    }

    // A hostile caller inverts every request byte and the size cell once
    // the handler is under way; the answer fields are left to the handler.
    uint64_t cell = size;
    bool rewritten = false;
    if (rewrite) {
      machine_->SetCallHook([&](const char* call) {
        if (rewritten || (std::strcmp(call, "SmmAllocatePool") != 0 && std::strcmp(call, "SmmFreePool") != 0)) {
          return;
        }
        rewritten = true;
        out.ForEachGap(size, [&](uint64_t a, uint64_t b) { Invert(at + a, b - a); });
        cell = ~cell;
      });
    }
    if (fail_allocations) machine_->SetSmmAllocationFailure([](uint64_t) { return true; });
    Status smi = Raise(at, &cell);
    machine_->SetSmmAllocationFailure(nullptr);
    machine_->SetCallHook(nullptr);
    area_.UnpoisonAll();
    fail_allocations_ = fail_allocations;

    REQUIRE(cell == (rewritten ? ~size : size));
    if (!envelope) {
      REQUIRE(smi == uefi::EFI_INVALID_PARAMETER);
      REQUIRE(!rewritten);
      REQUIRE(size == 0 || std::memcmp(before.data(), at, size) == 0);
      return;
    }
    REQUIRE(smi == uefi::EFI_SUCCESS);
    // Nothing but the answer changed (dump page data is checked below).
    std::vector<uint8_t> rewritten_copy;
    const uint8_t* expected = before.data();
    if (rewritten) {
      rewritten_copy = before;
      out.ForEachGap(size, [&](uint64_t a, uint64_t b) { Invert(&rewritten_copy[a], b - a); });
      expected = rewritten_copy.data();
    }
    out.ForEachGap(size, [&](uint64_t a, uint64_t b) { REQUIRE(std::memcmp(at + a, expected + a, b - a) == 0); });
    uint64_t result;
    std::memcpy(&result, at + nvram::POLICY_RESULT_OFFSET, sizeof(result));

    if (!header) {
      // Not a command at all: it does not end a dump in progress.
      REQUIRE(result == uefi::EFI_INVALID_PARAMETER);
      return;
    }
    if (model_.has_snapshot && command != nvram::POLICY_COMMAND_DUMP) model_.DropSnapshot();
    switch (command) {
      case nvram::POLICY_COMMAND_DISABLE:
        REQUIRE(result == uefi::EFI_WRITE_PROTECTED);
        break;
      case nvram::POLICY_COMMAND_IS_ENABLED:
        if (size < nvram::POLICY_IS_ENABLED_MIN_SIZE) {
          REQUIRE(result == uefi::EFI_INVALID_PARAMETER);
        } else {
          REQUIRE(result == uefi::EFI_SUCCESS);
          REQUIRE(at[nvram::POLICY_ENABLED_OFFSET] == 1);
        }
        break;
      case nvram::POLICY_COMMAND_REGISTER:
        CheckRegister(before, result);
        break;
      case nvram::POLICY_COMMAND_DUMP:
        CheckDump(before, at, result);
        break;
      case nvram::POLICY_COMMAND_LOCK:
        REQUIRE(result == (model_.locked ? uefi::EFI_WRITE_PROTECTED : uefi::EFI_SUCCESS));
        model_.locked = true;
        break;
      default:
        REQUIRE(result == uefi::EFI_UNSUPPORTED);
        break;
    }
  }

  void CheckRegister(const std::vector<uint8_t>& msg, uint64_t result) {
    size_t message_index = message_index_;
    const uint64_t size = msg.size();
    const uint8_t* entry = msg.data() + nvram::POLICY_ENTRY_OFFSET;
    if (size < nvram::POLICY_REGISTER_MIN_SIZE) {
      REQUIRE(result == uefi::EFI_INVALID_PARAMETER);
      return;
    }
    uint16_t entry_size = Get16(entry + 4);
    if (Get32(entry) != nvram::VARIABLE_POLICY_ENTRY_REVISION || entry_size < nvram::POLICY_ENTRY_MIN_SIZE ||
        entry_size > size - nvram::POLICY_ENTRY_OFFSET) {
      REQUIRE(result == uefi::EFI_INVALID_PARAMETER);
      return;
    }
    if (model_.locked) {
      REQUIRE(result == uefi::EFI_WRITE_PROTECTED);
      return;
    }
    // The same check on an exact copy of the entry: a read past its Size
    // shows here.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[entry_size]);
    std::memcpy(exact.get(), entry, entry_size);
    bool valid = nvram::CheckPolicyEntry(reinterpret_cast<const nvram::VariablePolicyEntry*>(exact.get()));
    if (!valid) {
      REQUIRE(result == uefi::EFI_INVALID_PARAMETER);
      return;
    }
    if (IsDuplicate(entry)) {
      REQUIRE(result == uefi::EFI_ALREADY_STARTED);
      return;
    }
    size_t start = model_.table.size();
    uint64_t used = start + entry_size;
    bool grows = used > model_.allocated;
    if (grows && fail_allocations_) {
      REQUIRE(result == uefi::EFI_OUT_OF_RESOURCES);
      return;
    }
    REQUIRE(result == uefi::EFI_SUCCESS);
    if (grows) {
      uint64_t step = nvram::POLICY_TABLE_GROWTH;
      model_.allocated = static_cast<uint32_t>((used + step - 1) / step * step);
    }
    // The table before it was checked already, and is the model's.
    model_.table.insert(model_.table.end(), entry, entry + entry_size);
    model_.count += 1;
    CheckTableChain(start, 1);
    Probe(entry, entry_size);
  }

  // The table holds an entry of the same namespace with the same name text,
  // or one whose pattern is the empty name when the entry has no name (a
  // nameless entry is looked up as the empty name).
  bool IsDuplicate(const uint8_t* entry) const {
    uint16_t size = Get16(entry + 4);
    uint16_t name_offset = Get16(entry + 6);
    const std::vector<uint8_t>& t = model_.table;
    for (size_t at = 0; at < t.size(); at += Get16(&t[at + 4])) {
      uint16_t other_size = Get16(&t[at + 4]);
      uint16_t other_offset = Get16(&t[at + 6]);
      if (std::memcmp(&t[at + 8], entry + 8, sizeof(uefi::Guid)) != 0) continue;
      if (other_size - other_offset == size - name_offset &&
          std::memcmp(&t[at + other_offset], entry + name_offset, size - name_offset) == 0) {
        return true;
      }
      if (name_offset == size && other_size - other_offset == 2) return true;
    }
    return false;
  }

  // The model table from `at` on parses as a chain of `entries` entries
  // that CheckPolicyEntry accepts, each read from an allocation of exactly
  // its size.
  void CheckTableChain(size_t at, uint32_t entries) {
    size_t message_index = message_index_;
    const std::vector<uint8_t>& t = model_.table;
    uint32_t n = 0;
    while (at < t.size()) {
      REQUIRE(t.size() - at >= nvram::POLICY_ENTRY_MIN_SIZE);
      uint16_t size = Get16(&t[at + 4]);
      REQUIRE(size >= nvram::POLICY_ENTRY_MIN_SIZE && size <= t.size() - at);
      REQUIRE(size % 2 == 0);  // entries stay at even offsets for their UCS-2 names
      std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
      std::memcpy(exact.get(), &t[at], size);
      REQUIRE(nvram::CheckPolicyEntry(reinterpret_cast<const nvram::VariablePolicyEntry*>(exact.get())));
      at += size;
      ++n;
    }
    REQUIRE(n == entries);
  }

  // A name the new entry matches (each '#' a hex digit) finds a policy at
  // least as strong, and the SetVariable check answers one of its statuses.
  void Probe(const uint8_t* entry, uint16_t entry_size) {
    size_t message_index = message_index_;
    uint16_t name_offset = Get16(entry + 6);
    std::u16string name;
    uint32_t wildcards = nvram::POLICY_MAX_WILDCARDS;
    if (name_offset != entry_size) {
      static constexpr char16_t kHex[] = u"0aF97cB1";
      wildcards = 0;
      for (uint32_t i = name_offset; i + 2 < entry_size; i += 2) {
        char16_t c = Get16(entry + i);
        if (c == u'#') c = kHex[wildcards++ % 8];
        name.push_back(c);
      }
      if (wildcards > nvram::POLICY_MAX_WILDCARDS) wildcards = nvram::POLICY_MAX_WILDCARDS;
    } else {
      name = u"Anything";
    }
    uefi::Guid ns;
    std::memcpy(&ns, entry + 8, sizeof(ns));
    uint8_t strength = 0;
    REQUIRE(nvram::FindMatchingPolicy(name.c_str(), &ns, &strength) != nullptr);
    REQUIRE(strength <= wildcards);
    uint32_t required = Get32(entry + 32);
    uint32_t min_size = Get32(entry + 24);
    static const uint8_t kData[1] = {0};
    Status s = nvram::PolicySetVariableCheck(name.c_str(), &ns, required, min_size == 0 ? 1 : min_size, kData);
    REQUIRE(s == uefi::EFI_SUCCESS || s == uefi::EFI_INVALID_PARAMETER || s == uefi::EFI_WRITE_PROTECTED ||
            s == uefi::EFI_ABORTED);
    s = nvram::PolicySetVariableCheck(name.c_str(), &ns, 0, 0, nullptr);  // a deletion
    REQUIRE(s == uefi::EFI_SUCCESS || s == uefi::EFI_WRITE_PROTECTED || s == uefi::EFI_ABORTED);
  }

  void CheckDump(const std::vector<uint8_t>& msg, const uint8_t* at, uint64_t result) {
    size_t message_index = message_index_;
    if (msg.size() < nvram::POLICY_DUMP_MIN_SIZE) {
      REQUIRE(result == uefi::EFI_INVALID_PARAMETER);
      return;
    }
    uint32_t page = Get32(msg.data() + nvram::POLICY_DUMP_PARAMS_OFFSET);
    uint32_t total = Get32(at + 24);
    uint32_t page_size = Get32(at + 28);
    uint8_t more = at[32];
    uint32_t expect_total = 0, expect_page = 0;
    uint8_t expect_more = 0;
    Status expect = uefi::EFI_SUCCESS;
    if (page == 0) {
      model_.DropSnapshot();
      if (!model_.table.empty()) {
        if (fail_allocations_) {
          expect = uefi::EFI_OUT_OF_RESOURCES;
        } else {
          model_.has_snapshot = true;
          model_.snapshot = model_.table;
          expect_total = static_cast<uint32_t>(model_.table.size());
          expect_more = 1;
        }
      }
    } else if (!model_.has_snapshot) {
      expect = uefi::EFI_TIMEOUT;
    } else {
      uint32_t snap = static_cast<uint32_t>(model_.snapshot.size());
      uint32_t pages = (snap + nvram::POLICY_DUMP_PAGE_SIZE - 1) / nvram::POLICY_DUMP_PAGE_SIZE;
      expect_total = snap;
      if (page > pages) {
        expect = uefi::EFI_INVALID_PARAMETER;
        expect_more = 1;
      } else {
        uint64_t offset = static_cast<uint64_t>(page - 1) * nvram::POLICY_DUMP_PAGE_SIZE;
        expect_page = page < pages ? nvram::POLICY_DUMP_PAGE_SIZE : static_cast<uint32_t>(snap - offset);
        expect_more = page < pages ? 1 : 0;
        REQUIRE(page_size == expect_page);
        REQUIRE(std::memcmp(at + nvram::POLICY_DUMP_DATA_OFFSET, model_.snapshot.data() + offset, expect_page) == 0);
        if (page == pages) model_.DropSnapshot();
      }
    }
    REQUIRE(result == expect);
    REQUIRE(total == expect_total);
    REQUIRE(page_size == expect_page);
    REQUIRE(more == expect_more);
    // Page data past what was sent is the caller's own.
    uint64_t tail = nvram::POLICY_DUMP_DATA_OFFSET + page_size;
    REQUIRE(std::memcmp(at + tail, msg.data() + tail, nvram::POLICY_DUMP_MIN_SIZE - tail) == 0);
  }

  void CheckEngine() {
    size_t message_index = message_index_;
    uint32_t used = 0;
    REQUIRE(nvram::DumpPolicies(nullptr, &used) ==
            (model_.table.empty() ? uefi::EFI_SUCCESS : uefi::EFI_BUFFER_TOO_SMALL));
    REQUIRE(used == model_.table.size());
    if (used != 0) {
      std::vector<uint8_t> table(used);
      REQUIRE(nvram::DumpPolicies(table.data(), &used) == uefi::EFI_SUCCESS);
      REQUIRE(table == model_.table);
    }
    REQUIRE(nvram::gPolicyEngine.Count == model_.count);
    REQUIRE((nvram::gPolicyEngine.DumpSnapshot != nullptr) == model_.has_snapshot);
    REQUIRE(nvram::gDriverFlags.PoliciesLocked == (model_.locked ? 1 : 0));
    size_t expected_live = base_live_ + (model_.table.empty() ? 0 : 1) + (model_.has_snapshot ? 1 : 0);
    REQUIRE(machine_->LiveSmmAllocations() == expected_live);
    REQUIRE(machine_->AllocatorFaults() == 0);
  }

  Stores& stores_;
  GuardedArea& area_;
  std::unique_ptr<platform::Machine> machine_;
  size_t base_live_ = 0;
  size_t message_index_ = 0;
  bool fail_allocations_ = false;  // for the message being judged
  Model model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stores stores;
  static GuardedArea area;
  Harness harness(stores, area);
  Message m;
  size_t n = 0;
  while (n < kMaxMessages && NextMessage(data, size, &m)) {
    harness.Send(m, n++);
    for (uint32_t r = 0; r < m.repeats && n < kMaxMessages; ++r) {
      m.Bump();
      harness.Send(m, n++);
    }
  }
  harness.CheckFinalDump(n);
  return 0;
}
