// A machine for SetVariable tests: a NOR device with one or two areas, the
// stores started through the firmware's StartStores (flash ops, load, chain,
// volatile store, name index), the crypto service behind a minimal SMST for
// authenticated writes, and readers that show the whole visible content
// (whole names and GUIDs) through GetNextVariableName/GetVariable and,
// independently, through a walk of the stores without the index.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nvram/flash/reclaim.h"
#include "nvram/security/auth.h"
#include "nvram/security/check_list.h"
#include "nvram/services/mor_lock.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/services/store_setup.h"
#include "platform/crypto/crypto_service.h"
#include "platform/flash/nor_flash.h"
#include "smm_frame/frame.h"
#include "tests/security/auth_env.h"

namespace setvar_test {

using namespace nvram;
using platform::NorFlash;
using Bytes = std::vector<uint8_t>;
using uefi::IsError;

constexpr uint64_t kFlashBase = 0xFF000000;
constexpr Guid kVendor = {0x11112222, 0x3333, 0x4444, {0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC}};
constexpr Guid kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr uint32_t kNvBs = 0x03;
constexpr uint32_t kNvBsRt = 0x07;

inline Bytes B(const std::string& s) { return {s.begin(), s.end()}; }

// "name@guid": the name as hex UCS-2 (readable ASCII kept), the GUID whole.
inline std::string Key(const std::u16string& name, const Guid& g) {
  std::string k;
  for (char16_t c : name) {
    if (c >= 0x21 && c < 0x7F && c != '\\' && c != '@') {
      k += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned>(c));
      k += buf;
    }
  }
  char text[37];
  uefi::GuidToText(g, text);
  return k + "@" + std::string(text, 36);
}

// Visible variables: key -> attributes byte, then the data.
using Content = std::map<std::string, Bytes>;

inline Bytes Entry(uint32_t attributes, const Bytes& value) {
  Bytes e(value.size() + 1);
  e[0] = static_cast<uint8_t>(attributes);
  for (size_t i = 0; i < value.size(); ++i) e[i + 1] = value[i];
  return e;
}

inline std::string Describe(const Content& c) {
  std::string o = "{";
  for (auto& [k, full] : c) {
    o += " " + k + "=";
    if (full.empty()) continue;
    o += "[" + std::to_string(full[0]) + "]";
    if (full.size() > 13) {
      o += "<" + std::to_string(full.size() - 1) + " bytes " + std::to_string(full[1]) + ".." +
           std::to_string(full.back()) + ">";
    } else {
      for (size_t i = 1; i < full.size(); ++i) o += full[i] >= 0x20 && full[i] < 0x7F ? static_cast<char>(full[i]) : '.';
    }
  }
  return o + " }";
}

struct WorldOptions {
  int areas = 2;
  uint64_t areaSize = 0x4000;
  uint64_t flashBytes = 0;     // 0: areas * areaSize (more leaves room for unaligned areas)
  uint64_t areaOffset = 0;     // first area this far into the device
  uint64_t areaGap = 0;        // bytes between the two areas
  uint32_t tableFlags = 0;
  uint64_t volatileSize = 0x4000;
  bool index = true;
};

class World {
 public:
  explicit World(const WorldOptions& o = {})
      : opt(o),
        flash(kFlashBase, o.flashBytes != 0 ? o.flashBytes : o.areaOffset + o.areas * o.areaSize + o.areaGap),
        image(o.areaSize),
        volatileImage(o.volatileSize),
        scratch(3 * std::max<uint64_t>(o.areaSize, o.volatileSize)),
        indexPool(kNameIndexPoolSize) {}

  WorldOptions opt;
  NorFlash flash;
  std::vector<uint8_t> image;
  std::vector<uint8_t> volatileImage;
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> indexPool;
  platform::CryptoService crypto;
  // Runs right after the power comes on, before the stores start (a cut
  // armed here lands in the start-up itself).
  std::function<void()> afterPowerOn;
  // After the start the phase is external (ready-to-lock passed, caller
  // outside SMM) unless this is cleared.
  bool external = false;

  uint64_t Area(int i) const {
    return kFlashBase + opt.areaOffset + static_cast<uint64_t>(i) * (opt.areaSize + opt.areaGap);
  }

  // Power on and start the stores as the driver does; the driver-wide state
  // is that of a fresh image load.
  Status Boot() {
    flash.Reboot();
    flash.ClearFailures();
    if (afterPowerOn) {
      afterPowerOn();
      afterPowerOn = nullptr;
    }
    ResetDriverFlags();
    ResetFlashLayer();
    ResetServices();
    ResetSetVariable();
    ResetCheckList();
    ResetMorLock();
    auth_test::ResetPlatform();
    uefi::Handle handle = nullptr;
    platform::InstallCryptoService(auth_test::Smst::Table(), &crypto, &handle);
    if (Status located = LocateCryptoService(); located != uefi::EFI_SUCCESS) return located;
    std::fill(image.begin(), image.end(), 0x5A);
    StoreSetup s{};
    s.Flash = flash.Bind();
    s.ActiveArea = Area(0);
    s.SpareArea = opt.areas == 2 ? Area(1) : 0;
    s.AreaSize = opt.areaSize;
    s.NvImage = image.data();
    s.VolatileImage = volatileImage.data();
    s.VolatileSize = volatileImage.size();
    s.Scratch = scratch.data();
    s.ScratchSize = static_cast<uint32_t>(scratch.size());
    s.IndexPool = opt.index ? indexPool.data() : nullptr;
    s.IndexPoolSize = indexPool.size();
    s.StoreTableFlags = opt.tableFlags;
    Status started = StartStores(&s);
    if (external) gDriverFlags.ReadyToLockReached = 1;
    return started;
  }

  VarStore* nv() const { return gStore.Table.NvStore; }

  Status Set(const std::u16string& name, const Bytes& value, const Guid& g = kVendor, uint32_t attributes = kNvBsRt) {
    return SetVariable(name.c_str(), &g, attributes, value.size(), value.empty() ? nullptr : value.data());
  }
  Status Delete(const std::u16string& name, const Guid& g = kVendor) {
    return SetVariable(name.c_str(), &g, 0, 0, nullptr);
  }

  // Through the services: GetNextVariableName from the start, GetVariable of
  // each. Empty map plus *ok = false when the enumeration misbehaves.
  Content Read(bool* ok = nullptr, std::string* why = nullptr) const {
    Content c;
    std::vector<Char16> name(0x8000, 0);
    Guid g{};
    Bytes data(0x10000);
    bool fine = true;
    for (int guard = 0; guard < 5000; ++guard) {
      uint64_t nameSize = name.size() * 2;
      Status s = GetNextVariableName(&nameSize, name.data(), &g);
      if (s == uefi::EFI_NOT_FOUND) break;
      if (s != uefi::EFI_SUCCESS) {
        fine = false;
        if (why) *why = "GetNextVariableName status " + std::to_string(s);
        break;
      }
      std::u16string n(name.data());
      uint64_t size = data.size();
      uint32_t attributes = 0;
      s = GetVariable(n.c_str(), &g, &attributes, &size, data.data());
      std::string k = Key(n, g);
      if (c.count(k)) {
        fine = false;
        if (why) *why = "enumerated twice: " + k;
      }
      c[k] = s == uefi::EFI_SUCCESS ? Entry(attributes, Bytes(data.begin(), data.begin() + size)) : B("<unreadable>");
    }
    if (ok) *ok = fine;
    return c;
  }

  // The same without the services or the index: each store walked, the first
  // store holding a variable wins.
  Content Walk() const {
    Content c;
    std::vector<Char16> name(0x8000);
    Bytes data(0x10000);
    const StoreTable& t = gStore.Table;
    std::map<std::string, bool> seen;
    for (uint32_t i = 0; i < t.StoreCount; ++i) {
      const VarStore* st = &t.Stores[i];
      for (uint8_t* h = FirstVariable(st); h != nullptr; h = NextVariable(h, st)) {
        uint64_t nameSize = name.size() * 2;
        if (IsError(RecordNameCopy(h, st, name.data(), &nameSize))) continue;
        const Guid* gp = RecordGuid(h, st);
        if (gp == nullptr || name[0] == 0) continue;
        Guid g = uefi::ReadGuid(gp);
        std::u16string n(name.data());
        std::string k = Key(n, g);
        if (seen.count(k)) continue;
        seen[k] = true;
        uint64_t size = data.size();
        uint32_t attributes = 0;
        Status s = GetVariableInStore(n.c_str(), &g, &attributes, &size, data.data(), st, nullptr);
        c[k] = s == uefi::EFI_SUCCESS ? Entry(attributes, Bytes(data.begin(), data.begin() + size)) : B("<unreadable>");
      }
    }
    return c;
  }

  // Enumeration, index and walk agree; *content is what they show.
  ::testing::AssertionResult Consistent(Content* content = nullptr) const {
    bool ok = true;
    std::string why;
    Content viaServices = Read(&ok, &why);
    if (!ok) return ::testing::AssertionFailure() << why;
    Content walked = Walk();
    if (viaServices != walked) {
      return ::testing::AssertionFailure() << "services show " << Describe(viaServices) << "\n  the walk shows "
                                           << Describe(walked);
    }
    if (content) *content = viaServices;
    return ::testing::AssertionSuccess();
  }
};

}  // namespace setvar_test
