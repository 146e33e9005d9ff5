// Writes the seed corpus of fuzz_policy: short sequences of 'VCPC' messages
// for each of the five commands, in the fuzzer's input format (see
// fuzz_policy.cpp). Usage: fuzz_policy_seeds <directory>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nvram/security/policy_format.h"
#include "platform/client/policy_client.h"

namespace {

using platform::PolicyClient;
using platform::PolicySpec;

// Shared namespace of the seed policies, so entries here differ by name unless a seed changes
// Data1 to get a second namespace.
constexpr uefi::Guid kVendor = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// This and the next two constants are separate bits of the mode byte, so they can be combined: a
// repeated message with failing allocations would carry 0x10 | 0x20 = 0x30. The envelope cases in
// main use the small values 1 to 4 below them. The numbers are part of the fuzzer's input format
// and must stay in step with it.
constexpr uint8_t kRewrite = 8;
constexpr uint8_t kRepeat = 0x10;
constexpr uint8_t kFailAllocations = 0x20;
constexpr uint64_t kDumpSize = nvram::POLICY_MESSAGE_MAX_SIZE;

// Builds one fuzzer input by appending a record per message. The other builders shape the message
// and end in Add, so the record layout lives in one place, and each returns *this so that a seed
// reads as a chain in sending order. A record is the mode byte, the buffer size and the count of
// stored bytes (16 bits each), then repeats and bump if kRepeat is set, then the stored bytes.
class Sequence {
 public:
  // One message: `bytes` start the buffer of `size` bytes (zeros after).
  Sequence& Add(std::vector<uint8_t> bytes, uint64_t size, uint8_t mode = 0, uint8_t repeats = 0,
                uint8_t bump = 0) {
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();  // the fuzzer pads with zeros
    // The count must not exceed the declared size, so a longer message is cut. With size 0 nothing
    // is left and the record is five zero bytes: mode, size and count.
    if (bytes.size() > size) bytes.resize(size);
    if (repeats != 0) mode |= kRepeat;
    out_.push_back(mode);
    // The size field has 16 bits, so a declared size must stay below 65536; the largest literal
    // used below, 16385, fits.
    Put16(static_cast<uint16_t>(size));
    Put16(static_cast<uint16_t>(bytes.size()));
    // Tests the bit, not the repeats argument: a caller that passes kRepeat in mode gets both
    // bytes even with repeats 0, and the reader of the record stays aligned.
    if (mode & kRepeat) {
      out_.push_back(repeats);
      out_.push_back(bump);
    }
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  Sequence& Command(uint32_t command, uint64_t size, uint8_t mode = 0) {
    return Add(PolicyClient::Message(command, size), size, mode);
  }
  // Wraps a built entry in a register message. A short entry is raised to the minimum register
  // size, so that it is judged on its content and not turned down for its length; a seed that
  // needs an exact length has to call Add itself.
  Sequence& Register(const std::vector<uint8_t>& entry, uint8_t mode = 0, uint8_t repeats = 0) {
    uint64_t size = nvram::POLICY_ENTRY_OFFSET + entry.size();
    if (size < nvram::POLICY_REGISTER_MIN_SIZE) size = nvram::POLICY_REGISTER_MIN_SIZE;
    std::vector<uint8_t> m = PolicyClient::Message(nvram::POLICY_COMMAND_REGISTER, size);
    std::memcpy(&m[nvram::POLICY_ENTRY_OFFSET], entry.data(), entry.size());
    // A repeat moves the namespace, so each copy is a new policy.
    return Add(m, size, mode, repeats, static_cast<uint8_t>(nvram::POLICY_ENTRY_OFFSET + 8));
  }
  Sequence& Register(const PolicySpec& spec, uint8_t mode = 0, uint8_t repeats = 0) {
    return Register(spec.Build(), mode, repeats);
  }
  Sequence& Dump(uint32_t page, uint8_t mode = 0) {
    // The message has only 24 bytes, enough for the page number, while the record declares
    // kDumpSize, so the buffer has room for the answer at little cost in corpus bytes.
    std::vector<uint8_t> m = PolicyClient::Message(nvram::POLICY_COMMAND_DUMP, 24);
    std::memcpy(&m[nvram::POLICY_DUMP_PARAMS_OFFSET], &page, sizeof(page));
    return Add(m, kDumpSize, mode);
  }
  const std::vector<uint8_t>& bytes() const { return out_; }

 private:
  // Low byte first: 16385 is 0x4001 and is stored as 01 40.
  void Put16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  std::vector<uint8_t> out_;
};

PolicySpec Named(std::u16string name, uint8_t lock = nvram::POLICY_LOCK_NONE) {
  PolicySpec spec;
  spec.name_space = kVendor;
  spec.name = std::move(name);
  spec.lock_type = lock;
  return spec;
}

// Creates or overwrites one seed file. The directory must exist already, since fopen does not
// create it.
bool Write(const std::string& dir, const char* name, const Sequence& s) {
  std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(s.bytes().data(), 1, s.bytes().size(), f) == s.bytes().size();
  // fclose comes first in the condition so that the file is closed even after a short write. Its
  // result counts too, because buffered bytes may reach the disk only then.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  using namespace nvram;
  std::vector<std::pair<const char*, Sequence>> seeds;
  // The reference points into the vector, and the next add may move the elements. Finish one
  // sequence before starting another, and do not keep the reference across calls.
  auto add = [&](const char* name) -> Sequence& { return seeds.emplace_back(name, Sequence{}).second; };

  // Disable and query.
  add("disable").Command(POLICY_COMMAND_DISABLE, 20).Command(POLICY_COMMAND_DISABLE, 64);
  add("is_enabled").Command(POLICY_COMMAND_IS_ENABLED, 21).Command(POLICY_COMMAND_IS_ENABLED, 20);
  add("disable_then_query").Command(POLICY_COMMAND_DISABLE, 20).Command(POLICY_COMMAND_IS_ENABLED, 200);

  // Registration.
  add("register_exact").Register(Named(u"FuzzVar")).Register(Named(u"FuzzVar"));
  {
    PolicySpec nameless;
    nameless.name_space = kVendor;
    nameless.has_name = false;
    nameless.max_size = 16;
    PolicySpec sized = Named(u"Boot0001");
    sized.min_size = 2;
    sized.required_attributes = 0x07;
    sized.forbidden_attributes = 0x40;
    add("register_patterns")
        .Register(Named(u"Boot####"))
        .Register(sized)
        .Register(nameless)
        .Register(Named(u"Locked", POLICY_LOCK_NOW));
  }
  {
    PolicySpec state = Named(u"Guarded", POLICY_LOCK_ON_STATE);
    state.state_namespace = kVendor;
    state.state_name = u"FuzzState";
    state.state_value = 1;
    // Copied after the state fields are set, so both policies share the state namespace and the
    // value 1 and differ only in their own name and the state variable's name.
    PolicySpec volatile_state = state;
    volatile_state.name = u"Other";
    volatile_state.state_name = u"VolState";
    add("register_lock_on_state").Register(state).Register(volatile_state);
    add("register_lock_on_create").Register(Named(u"Created", POLICY_LOCK_ON_CREATE));
  }
  {
    // Same text twice; and a nameless entry, which is looked up as the
    // empty name, after and before an entry whose name is empty.
    PolicySpec nameless;
    nameless.name_space = kVendor;
    nameless.has_name = false;
    PolicySpec other_nameless = nameless;
    // A second namespace gives the opposite order: under kVendor the empty name is registered
    // before the nameless entry, here the nameless entry comes first.
    other_nameless.name_space.Data1 = 0x22222222;
    PolicySpec other_empty = Named(u"");
    other_empty.name_space.Data1 = 0x22222222;
    add("register_duplicates")
        .Register(Named(u"Boot####"))
        .Register(Named(u"Boot####"))
        .Register(Named(u""))
        .Register(nameless)
        .Register(other_nameless)
        .Register(other_empty);
  }
  {
    std::vector<uint8_t> entry = Named(u"Bad").Build();
    std::vector<uint8_t> past_end = entry;
    // Only the low byte of the field is replaced, which works as long as the entry size plus 2
    // stays below 256.
    past_end[4] = static_cast<uint8_t>(entry.size() + 2);  // Size runs past the message
    std::vector<uint8_t> huge = entry;
    huge[4] = 0xFF;
    huge[5] = 0xFF;
    std::vector<uint8_t> version = entry;
    version[2] = 2;  // 0x20000
    std::vector<uint8_t> no_nul = entry;
    // Changes the low byte of the entry's last 16-bit unit, so the entry no longer ends in a zero
    // unit.
    no_nul[no_nul.size() - 2] = 'x';
    std::vector<uint8_t> wild = Named(std::u16string(256, u'#')).Build();
    Sequence& s = add("register_malformed");
    // Built by hand with the exact length: Register could pad the message to its minimum size, and
    // the padding might then cover the two extra bytes that the entry claims.
    std::vector<uint8_t> m = PolicyClient::Message(POLICY_COMMAND_REGISTER, 20 + entry.size());
    std::memcpy(&m[20], past_end.data(), past_end.size());
    s.Add(m, 20 + entry.size());
    s.Register(huge).Register(version).Register(no_nul).Register(wild);
    s.Command(POLICY_COMMAND_REGISTER, 63);
  }

  // Lock.
  add("lock").Command(POLICY_COMMAND_LOCK, 20).Command(POLICY_COMMAND_LOCK, 20).Register(Named(u"Late"));
  add("register_then_lock").Register(Named(u"Early")).Command(POLICY_COMMAND_LOCK, 40).Dump(0).Dump(1);

  // Dump paging.
  add("dump_empty").Dump(0).Dump(1);
  // Asks for page 2 ahead of page 1 and then for page 1 twice, so paging is tried out of order as
  // well as in sequence.
  add("dump_pages").Register(Named(u"One")).Register(Named(u"Two####")).Dump(0).Dump(2).Dump(1).Dump(1);
  add("dump_interrupted").Register(Named(u"One")).Dump(0).Command(POLICY_COMMAND_IS_ENABLED, 21).Dump(1);
  // Uses Add for the second request because Dump fixes the declared size at kDumpSize.
  add("dump_short").Register(Named(u"One")).Dump(0).Add(PolicyClient::Message(POLICY_COMMAND_DUMP, 24), 16359).Dump(1);
  // About 45,000 bytes of table: three pages, the last one partial.
  add("dump_multipage")
      .Register(Named(std::u16string(200, u'N')), 0, 99)
      .Dump(0)
      .Dump(1)
      .Dump(2)
      .Dump(3)
      .Dump(4);

  // Hostile envelopes and a caller that rewrites the buffer mid-request.
  add("rewrite").Register(Named(u"Moving"), kRewrite).Dump(0, kRewrite).Dump(1, kRewrite);

  // The pool runs dry: the table cannot grow, a dump cannot take its snapshot.
  add("out_of_memory")
      .Register(Named(u"First"), kFailAllocations)
      .Register(Named(u"First"))
      .Register(Named(u"Second"), kFailAllocations)
      .Dump(0, kFailAllocations)
      .Dump(1);
  {
    std::vector<uint8_t> lock = PolicyClient::Message(POLICY_COMMAND_LOCK, 20);
    add("envelopes")
        .Add(lock, 20, 1)   // last byte in SMRAM
        .Add(lock, 20, 2)   // first byte in SMRAM
        .Add(lock, 20, 3)   // null buffer
        .Add(lock, 20, 4)   // null size
        .Add(lock, 19)
        .Add(lock, 16385)
        .Add(lock, 0)
        .Command(POLICY_COMMAND_LOCK, 20);
    std::vector<uint8_t> signature = lock;
    signature[0] = 'X';
    std::vector<uint8_t> revision = lock;
    revision[4] = 2;
    add("bad_header").Add(signature, 20).Add(revision, 20).Command(6, 20).Command(0, 20);
  }

  // Stops at the first file that cannot be written; the seeds written before it stay in the
  // directory.
  for (const auto& [name, s] : seeds) {
    if (!Write(dir, name, s)) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), name);
      return 1;
    }
  }
  return 0;
}
