// Loads an arbitrary image as the non-volatile store (a flash area when its
// volume header says so, else a header-less store), enters it into the
// store chain with the defaults containers it holds, and then does what the
// services do: enumerate every variable with GetNextVariableName, read each
// with GetVariable, and walk every store with the record readers. Finally a
// record is written into a copy through the memory operations. Nothing may
// read or write outside the image, and every walk must end.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nvram/services/services.h"
#include "nvram/store/store.h"
#include "tests/support/store_exercise.h"

namespace {

using nvram::VarStore;

constexpr uefi::Guid kFuzzGuid = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Sound(const VarStore& s) { return store_builder::ExerciseStore(s).problem.empty(); }

void Enumerate(size_t imageSize) {
  // Every name comes from a record of at least 11 bytes in one of the
  // stores; anything longer than this is a loop.
  const size_t bound = (imageSize / nvram::kMinRecordSize + 4) * (nvram::kMaxStores + 1);
  std::vector<char16_t> name(1, 0);
  uefi::Guid guid{};
  for (size_t steps = 0;; ++steps) {
    Check(steps <= bound);
    uint64_t size = name.size() * sizeof(char16_t);
    uefi::Status s = nvram::GetNextVariableName(&size, name.data(), &guid);
    if (s == uefi::EFI_BUFFER_TOO_SMALL) {
      Check(size > name.size() * sizeof(char16_t));
      std::vector<char16_t> bigger((size + 1) / 2, 0);
      std::memcpy(bigger.data(), name.data(), name.size() * sizeof(char16_t));
      name.swap(bigger);
      continue;
    }
    if (s != uefi::EFI_SUCCESS) break;
    // An empty name would ask for the first variable again: never handed out.
    Check(name[0] != 0);
    uint64_t dataSize = 0;
    uint32_t attributes = 0;
    s = nvram::GetVariable(name.data(), &guid, &attributes, &dataSize, nullptr);
    if (s == uefi::EFI_BUFFER_TOO_SMALL) {
      std::unique_ptr<uint8_t[]> data(new uint8_t[dataSize]);
      uint64_t have = dataSize;
      Check(nvram::GetVariable(name.data(), &guid, &attributes, &have, data.get()) == uefi::EFI_SUCCESS);
      Check(have == dataSize);
    }
  }
}

void WriteIntoCopy(const uint8_t* data, size_t size, uint32_t headerLength) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  std::memcpy(copy.get(), data, size);
  VarStore s{};
  s.Base = copy.get();
  s.Size = size;
  s.HeaderLength = headerLength;
  s.Flags = nvram::VAR_STORE_NON_VOLATILE;
  s.Ops = &nvram::gMemoryStoreOps;
  nvram::LoadStore(&s);
  const uint8_t value[4] = {1, 2, 3, 4};
  (void)nvram::CreateVariableRecord(u"FuzzVar", &kFuzzGuid, 7, sizeof(value), value, &s, nullptr, nullptr,
                                    nullptr, 0);
  uint8_t* head = nvram::FirstVariable(&s);
  if (head != nullptr) {
    uint32_t attributes = 0;
    if (nvram::RecordAttributes(head, &s, &attributes) == uefi::EFI_SUCCESS) {
      uint64_t nameSize = 0;
      nvram::RecordName n;
      if (nvram::RecordNameLocate(head, &s, &n)) nameSize = n.Size;
      (void)nvram::AppendUpdateRecord(head, nameSize, attributes, sizeof(value), value,
                                      nvram::LatestInstance(head, &s), nullptr, &s, s.Ops);
    }
  }
  Check(Sound(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x40000) return 0;
  // An exact allocation, so the sanitizer sees any read past the image.
  std::unique_ptr<uint8_t[]> image(new uint8_t[size]);
  std::memcpy(image.get(), data, size);
  static std::vector<uint8_t> volatileImage(0x400, 0xFF);
  static std::vector<uint8_t> pool(nvram::kNameIndexPoolSize);
  std::fill(volatileImage.begin(), volatileImage.end(), 0xFF);

  uint32_t d = nvram::AreaDataOffset(image.get(), size);
  uint32_t headerLength = d != 0 && d + nvram::kFileHeaderSize <= size ? d + nvram::kFileHeaderSize : 0;
  (void)nvram::ImageAreaState(image.get(), size);

  nvram::ResetDriverFlags();
  nvram::DropNameIndex();
  nvram::ResetStoreLayer();
  nvram::ResetServices();

  VarStore nv{};
  nv.Base = image.get();
  nv.Size = size;
  nv.HeaderLength = headerLength;
  nv.Flags = nvram::VAR_STORE_NON_VOLATILE;
  nvram::ResetStore(&nv);
  nvram::StoreTable& t = nvram::gStore.Table;
  // The chain order is part of the input: the low bits of the size.
  t.StoreTableFlags = (size & 1 ? nvram::STORE_TABLE_MFG_DEFAULTS : 0) |
                      (size & 2 ? nvram::STORE_TABLE_STD_DEFAULTS_FIRST : 0);
  nvram::RegisterStores(&nv);
  VarStore* vol = &t.Stores[t.StoreCount++];
  vol->Base = volatileImage.data();
  vol->Size = volatileImage.size();
  vol->Ops = &nvram::gMemoryStoreOps;
  nvram::LoadStore(vol);
  t.VolatileStore = vol;
  nvram::EnableNameIndex(pool.data(), pool.size());
  nvram::RebuildNameIndex();

  for (uint32_t i = 0; i < t.StoreCount; ++i) Check(Sound(t.Stores[i]));
  Enumerate(size);
  nvram::DropNameIndex();
  Enumerate(size);  // the same without the index (after the runtime command)

  WriteIntoCopy(data, size, headerLength);
  nvram::ResetStoreLayer();
  return 0;
}
