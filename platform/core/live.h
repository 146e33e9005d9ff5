// Pieces every part of the machine shares: address helpers and the lookup
// of a part's one live instance.
//
// EFIAPI callbacks carry no context pointer, so each part that serves a
// table is found through the single instance of its class that lives while
// its Machine does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace platform {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPoolAlign = 16;

inline uint64_t Addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
inline uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// FirmwareVendor of the system table and the SMST.
inline char16_t kFirmwareVendor[] = u"nvram host platform";

template <class T>
class LiveInstance {
 public:
  // Aborts without one: a driver called the platform after its Machine died.
  static T& Get() {
    if (instance_ == nullptr) {
      std::fprintf(stderr, "platform call without a live Machine\n");
      std::abort();
    }
    return *instance_;
  }

  LiveInstance(const LiveInstance&) = delete;
  LiveInstance& operator=(const LiveInstance&) = delete;

 protected:
  LiveInstance() = default;
  ~LiveInstance() {
    if (owner_ == this) {
      instance_ = nullptr;
      owner_ = nullptr;
    }
  }
  void Claim(T* self) {
    instance_ = self;
    owner_ = this;
  }

 private:
  static inline T* instance_ = nullptr;
  static inline const LiveInstance* owner_ = nullptr;
};

}  // namespace platform
