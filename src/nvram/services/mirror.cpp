// Mirroring: the boot-time driver keeps copies of both store images and
// reads them until the runtime phase. Its copies live wherever the hand-over
// record says, so their placement is checked before the first byte is
// written there.
#include "nvram/services/set_variable.h"
#include "smm_frame/frame.h"
#include "uefi/protocols.h"

namespace nvram {

using namespace uefi;

namespace {

constexpr uint64_t kSharedFlagsBytes = 2;
constexpr uint8_t kNvMirrored = 0x01;
constexpr uint8_t kVolatileMirrored = 0x02;

struct MirrorState {
  MirrorTarget Target;
  uint8_t HasTarget;
  uint8_t PlacementChecked;  // the check ran for this target
  uint8_t PlacementOk;
};

constinit MirrorState gMirror = {};

// The range lies wholly outside SMRAM and does not wrap. The platform's
// buffer check decides when it is installed; without it the driver's copy
// of the SMRAM map does.
bool RangeOutsideSmram(const void* base, uint64_t size) {
  if (base == nullptr || size == 0) return false;
  uint64_t start = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(base));
  uint64_t last = start + (size - 1);
  if (last < start) return false;
  SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst != nullptr && smst->SmmLocateProtocol != nullptr) {
    void* interface = nullptr;
    if (!IsError(smst->SmmLocateProtocol(&kBufferCheckServiceGuid, nullptr, &interface)) &&
        interface != nullptr) {
      const BufferCheckService* check = static_cast<const BufferCheckService*>(interface);
      return check->CheckBuffer != nullptr && !IsError(check->CheckBuffer(base, size));
    }
  }
  const SmramDescriptor* map = frame::gFrame.SmramMap;
  for (uint64_t i = 0; map != nullptr && i < frame::gFrame.SmramMapCount; ++i) {
    uint64_t s = map[i].CpuStart;
    uint64_t e = s + map[i].PhysicalSize;  // exclusive
    if (map[i].PhysicalSize != 0 && start < e && last >= s) return false;
  }
  return true;
}

}  // namespace

void SetMirrorTarget(const MirrorTarget* target) {
  gMirror = MirrorState{};
  if (target == nullptr) return;
  gMirror.Target = *target;
  gMirror.HasTarget = 1;
}

const MirrorTarget* ActiveMirrorTarget() { return gMirror.HasTarget ? &gMirror.Target : nullptr; }

bool MirrorPlacementOk() {
  if (!gMirror.HasTarget) return false;
  if (!gMirror.PlacementChecked) {
    const MirrorTarget& t = gMirror.Target;
    gMirror.PlacementChecked = 1;
    gMirror.PlacementOk = RangeOutsideSmram(t.NvImage, t.NvSize) &&
                          RangeOutsideSmram(t.VolatileImage, t.VolatileSize) &&
                          RangeOutsideSmram(t.SharedFlags, kSharedFlagsBytes);
    if (!gMirror.PlacementOk) gDriverFlags.MirrorStopped = 1;
  }
  return gMirror.PlacementOk != 0;
}

void MirrorStores(bool nv, bool vol) {
  if (gDriverFlags.MirrorStopped || !MirrorPlacementOk()) return;
  const MirrorTarget& t = gMirror.Target;
  const VarStore* nvStore = gStore.Table.NvStore;
  const VarStore* volatileStore = gStore.Table.VolatileStore;
  if (nvStore == nullptr || volatileStore == nullptr || t.NvSize != nvStore->Size ||
      t.VolatileSize != volatileStore->Size || t.NvHeaderLength != nvStore->HeaderLength) {
    gDriverFlags.MirrorStopped = 1;
    t.SharedFlags[0] = 1;
    return;
  }
  if (nv) {
    t.SharedFlags[1] = static_cast<uint8_t>(t.SharedFlags[1] | kNvMirrored);
    CopyMem(t.NvImage, nvStore->Base, nvStore->Size);
  }
  if (vol) {
    t.SharedFlags[1] = static_cast<uint8_t>(t.SharedFlags[1] | kVolatileMirrored);
    CopyMem(t.VolatileImage, volatileStore->Base, volatileStore->Size);
  }
}

}  // namespace nvram
