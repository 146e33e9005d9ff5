/*
 * Builds loaded store descriptors over test images and provides memory-backed store operations
 * that count their calls and can be told to fail. Describe fills in the descriptor and loads it
 * before handing it back. The FaultOps constructor installs the callbacks below, which find their
 * counters and fault settings through the operations pointer they are passed.
 */
#include "tests/support/store_fixture.h"

#include <cstring>

namespace store_builder {

nvram::VarStore Describe(Bytes& bytes, uint32_t headerLength, uint8_t flags, nvram::StoreOps* ops) {
  nvram::VarStore s{};
  // Points straight into the vector, so resizing the vector later would leave the descriptor
  // dangling.
  s.Base = bytes.data();
  s.Size = bytes.size();
  s.HeaderLength = headerLength;
  s.Flags = flags;
  s.Ops = ops;
  nvram::LoadStore(&s);
  return s;
}

nvram::VarStore Describe(StoreImage& image, uint8_t flags, nvram::StoreOps* ops) {
  return Describe(image.bytes(), static_cast<uint32_t>(image.header_length()), flags, ops);
}

namespace {

// The downcast holds because only the FaultOps constructor installs these callbacks.
FaultOps* Self(nvram::StoreOps* ops) { return static_cast<FaultOps*>(ops); }

bool FBeginWrite(nvram::StoreOps* ops, uint8_t*, uint64_t) {
  ++Self(ops)->beginWrites;
  return !Self(ops)->failBeginWrite;
}
bool FEndWrite(nvram::StoreOps* ops, uint8_t*, uint64_t) {
  ++Self(ops)->endWrites;
  return true;
}
bool FErase(nvram::StoreOps* ops, uint8_t* address, uint64_t length) {
  ++Self(ops)->erases;
  if (Self(ops)->failErase) return false;
  std::memset(address, 0xFF, length);
  return true;
}
bool FWrite(nvram::StoreOps* ops, uint8_t* address, uint64_t length, const void* source) {
  FaultOps* f = Self(ops);
  // The index is taken before counting, so failWriteAt = 0 fails the first write. A failing write
  // is counted and logged too.
  int n = f->writes++;
  f->writeCalls.push_back({address, length});
  if (n != f->failWriteAt) {
    if (source != address) std::memmove(address, source, length);
    return true;
  }
  size_t land = f->landBytes < length ? f->landBytes : length;
  if (source != address) {
    std::memmove(address, source, land);
  } else {
    // With length 8 and landBytes 3, bytes 0 to 2 stay and bytes 3 to 7 become 0xFF.
    std::memset(address + land, 0xFF, length - land);
  }
  return false;
}

}  // namespace

FaultOps::FaultOps() {
  // Must come first, so that the four assignments below replace whatever it sets.
  nvram::InitMemoryStoreOps(this);
  BeginWrite = FBeginWrite;
  EndWrite = FEndWrite;
  Erase = FErase;
  Write = FWrite;
}

}  // namespace store_builder
