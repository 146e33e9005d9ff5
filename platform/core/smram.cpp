#include "platform/core/smram.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/core/live.h"

#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_ASAN 1
#endif
#endif
#ifdef PLATFORM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace platform {

namespace {

constexpr uint64_t kRedZone = 16;
constexpr uint64_t EFI_SMRAM_CLOSED = 0x2;
constexpr uint64_t EFI_CACHEABLE = 0x8;

void Poison(uint64_t address, uint64_t bytes) {
#ifdef PLATFORM_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(address), bytes);
#else
  (void)address;
  (void)bytes;
#endif
}

void Unpoison(uint64_t address, uint64_t bytes) {
#ifdef PLATFORM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(address), bytes);
#else
  (void)address;
  (void)bytes;
#endif
}

}  // namespace

SmramArena::SmramArena(const Geometry& geometry, std::vector<std::string>* faults)
    : geometry_(geometry), faults_(faults) {
  // One mapping: outside memory, SMRAM, outside memory, so buffers can sit
  // right against either end of SMRAM.
  mapping_bytes_ = geometry_.smram_bytes + 2 * geometry_.outside_bytes;
  void* map = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::runtime_error("cannot map SMRAM");
  mapping_ = static_cast<uint8_t*>(map);
  smram_ = mapping_ + geometry_.outside_bytes;
  free_[Addr(smram_)] = geometry_.smram_bytes;
  if (geometry_.poison_free) Poison(Addr(smram_), geometry_.smram_bytes);

  uint64_t region = geometry_.smram_bytes / geometry_.regions / kPage * kPage;
  for (uint32_t i = 0; i < geometry_.regions; ++i) {
    uint64_t start = Addr(smram_) + i * region;
    uint64_t bytes = i + 1 == geometry_.regions ? Addr(end()) - start : region;
    map_.push_back({start, start, bytes, EFI_SMRAM_CLOSED | EFI_CACHEABLE});
  }
}

SmramArena::~SmramArena() {
  // The shadow of an unmapped range keeps its poison; clear it so a later
  // mapping at the same address starts clean.
  Unpoison(Addr(mapping_), mapping_bytes_);
  munmap(mapping_, mapping_bytes_);
}

bool SmramArena::Contains(const void* address) const {
  uint64_t a = Addr(address);
  return a >= Addr(smram_) && a < Addr(end());
}

bool SmramArena::Overlaps(const void* address, uint64_t size) const {
  if (size == 0) return Contains(address);
  uint64_t a = Addr(address);
  uint64_t last = a + (size - 1);
  if (last < a) return true;  // wraps: covers the top of the address space
  return a < Addr(end()) && last >= Addr(smram_);
}

void* SmramArena::Take(uint64_t bytes, uint64_t align, bool pages) {
  // Refused before any rounding: near 2^64 the rounded size and the red
  // zone would wrap to a tiny block that is then handed out as huge.
  if (bytes > geometry_.smram_bytes) return nullptr;
  uint64_t payload = pages ? bytes : AlignUp(bytes == 0 ? 1 : bytes, kPoolAlign);
  uint64_t reserved = pages ? payload : payload + kRedZone;
  if (reserved > geometry_.smram_bytes) return nullptr;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    uint64_t start = it->first;
    uint64_t length = it->second;
    uint64_t aligned = AlignUp(start, align);
    if (aligned - start > length || length - (aligned - start) < reserved) continue;
    free_.erase(it);
    if (aligned > start) free_[start] = aligned - start;
    uint64_t tail = start + length - (aligned + reserved);
    if (tail != 0) free_[aligned + reserved] = tail;
    live_[aligned] = Live{aligned, reserved, bytes, pages};
    if (geometry_.poison_free) Unpoison(aligned, pages ? reserved : bytes);
    return reinterpret_cast<void*>(aligned);
  }
  return nullptr;
}

uefi::Status SmramArena::Release(uint64_t address, bool pages, uint64_t page_count) {
  auto it = live_.find(address);
  const char* call = pages ? "SmmFreePages" : "SmmFreePool";
  if (it == live_.end()) {
    char text[96];
    bool inside = address >= Addr(smram_) && address < Addr(end());
    std::snprintf(text, sizeof(text), "%s of 0x%llx: %s", call, static_cast<unsigned long long>(address),
                  inside ? "not allocated (double or foreign free)" : "not SMRAM");
    faults_->push_back(text);
    return pages ? uefi::EFI_NOT_FOUND : uefi::EFI_INVALID_PARAMETER;
  }
  const Live& live = it->second;
  if (live.pages != pages || (pages && live.bytes != page_count * kPage)) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s of 0x%llx: block was allocated %s", call,
                  static_cast<unsigned long long>(address),
                  live.pages ? "as a different page run" : "from the pool");
    faults_->push_back(text);
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t start = live.reserved_start;
  uint64_t length = live.reserved_bytes;
  // What the owner could reach: a pool block's alignment padding and red
  // zone stay poisoned while it lives, so they are not written here.
  uint64_t usable = pages ? length : live.bytes;
  live_.erase(it);
  // Scribble over freed memory so a stale pointer reads garbage even
  // without the sanitizer.
  std::memset(reinterpret_cast<void*>(start), 0xAF, usable);
  if (geometry_.poison_free) Poison(start, length);
  // Coalesce with the free neighbours.
  auto next = free_.lower_bound(start);
  if (next != free_.end() && start + length == next->first) {
    length += next->second;
    free_.erase(next);
  }
  auto prev = free_.lower_bound(start);
  if (prev != free_.begin()) {
    --prev;
    if (prev->first + prev->second == start) {
      start = prev->first;
      length += prev->second;
      free_.erase(prev);
    }
  }
  free_[start] = length;
  return uefi::EFI_SUCCESS;
}

}  // namespace platform
