// Seeded random SetVariable calls against a std::map model: creates,
// updates, appends, deletes, attribute mistakes, over-large values,
// variables that exist only as defaults, and authenticated writes from the
// committed vectors. The store is rebooted (reloaded from flash) every few
// operations, and now and then the power is cut inside a call; after a cut
// the store must show the model from before or from after that call.
//
// The normal run makes 100,000 operations over a few seeds. A long run:
//   NVRAM_MODEL_OPS=10000000 NVRAM_MODEL_SEED=7 build/tests/services/set_variable_model_test
#include <cstdlib>
#include <random>

#include "tests/powerloss/setvar_world.h"

namespace {

using namespace setvar_test;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_FOUND;
using uefi::EFI_OUT_OF_RESOURCES;
using uefi::EFI_SECURITY_VIOLATION;
using uefi::EFI_SUCCESS;

constexpr int kNvNames = 24;
constexpr int kVolatileNames = 6;
constexpr int kDefaults = 4;

std::u16string NameOf(char prefix, int i) {
  return std::u16string(1, static_cast<char16_t>(prefix)) + static_cast<char16_t>(u'0' + i / 10) +
         static_cast<char16_t>(u'0' + i % 10);
}

struct Value {
  uint32_t attributes;
  Bytes data;
  bool operator==(const Value&) const = default;
};

struct Model {
  std::map<std::u16string, Value> nv;   // under kVendor
  std::map<std::u16string, Value> vol;  // under kVendor
  std::map<std::u16string, Value> defaults;
  Bytes container;  // the StdDefaults value
  int authPhase = 0;  // MyVar: 0 absent, 1 created (T1), 2 updated (T2)

  Content Visible() const {
    Content c;
    for (auto& [n, v] : defaults) c[Key(n, kVendor)] = Entry(v.attributes, v.data);
    for (auto& [n, v] : nv) c[Key(n, kVendor)] = Entry(v.attributes, v.data);
    for (auto& [n, v] : vol) c[Key(n, kVendor)] = Entry(v.attributes, v.data);
    c[Key(kStdDefaultsName, kDefaultsGuid)] = Entry(kNvBs, container);
    if (authPhase == 1) c[Key(u"MyVar", vectors::kOwnerGuid)] = Entry(0x27, B("hello"));
    if (authPhase == 2) c[Key(u"MyVar", vectors::kOwnerGuid)] = Entry(0x27, B("world"));
    return c;
  }
};

uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::strtoull(v, nullptr, 0) : fallback;
}

class ModelRun {
 public:
  explicit ModelRun(uint64_t seed) : rng_(seed), world_(Options()) {}

  static WorldOptions Options() {
    WorldOptions o;
    o.areaSize = 0x4000;
    o.volatileSize = 0x2000;
    return o;
  }

  void Start() {
    ASSERT_EQ(world_.Boot(), STORE_FORMATTED);
    Bytes image(0x200, 0xFF);
    VarStore s{};
    s.Base = image.data();
    s.Size = image.size();
    s.Flags = VAR_STORE_NON_VOLATILE;
    s.Ops = &gMemoryStoreOps;
    LoadStore(&s);
    for (int i = 0; i < kDefaults; ++i) {
      std::u16string n = NameOf('D', i);
      Bytes d = B("default-" + std::to_string(i));
      ASSERT_EQ(CreateVariableRecord(n.c_str(), &kVendor, kNvBsRt, d.size(), d.data(), &s, nullptr, nullptr,
                                     nullptr, 0),
                EFI_SUCCESS);
      model_.defaults[n] = {kNvBsRt, d};
    }
    model_.container = image;
    ASSERT_EQ(world_.Set(kStdDefaultsName, image, kDefaultsGuid, kNvBs), EFI_SUCCESS);
    Reboot();
    for (int i = 0; i < 3; ++i) auth_[i] = vectors::Read(i == 0 ? "MyVar_create.auth" : i == 1 ? "MyVar_update.auth" : "MyVar_delete.auth");
    ASSERT_FALSE(auth_[0].empty());
  }

  void Reboot() {
    ASSERT_FALSE(IsError(world_.Boot()));
    // From outside SMM after ready-to-lock: no write may drop other
    // variables to make room, so the model needs no reclaim knowledge.
    gDriverFlags.ReadyToLockReached = 1;
    model_.vol.clear();
    ++reboots_;
  }

  ::testing::AssertionResult CheckAll(const char* when) {
    Content seen;
    auto r = world_.Consistent(&seen);
    if (!r) return r << " (" << when << ")";
    Content want = model_.Visible();
    if (seen != want) {
      return ::testing::AssertionFailure() << when << ": store shows\n  " << Describe(seen) << "\nmodel\n  "
                                           << Describe(want);
    }
    return ::testing::AssertionSuccess();
  }

  // One random operation: the call, the status the model expects (or a set
  // of them), and the model after it.
  void Step(uint64_t i) {
    const int kind = Pick(100);
    Model after = model_;
    std::u16string name;
    uint32_t attributes = kNvBsRt;
    Bytes data;
    Guid guid = kVendor;
    Status want = EFI_SUCCESS;
    bool mayBeFull = false;
    bool nvCall = true;
    if (kind < 35) {  // create or update
      int n = Pick(kNvNames);
      name = NameOf('N', n);
      attributes = n < kNvNames / 2 ? kNvBsRt : kNvBs;
      data = RandomBytes(1 + Pick(n % 4 == 0 ? 600 : 120));
      auto it = model_.nv.find(name);
      if (it != model_.nv.end() && it->second.attributes != attributes) {
        want = EFI_INVALID_PARAMETER;
      } else {
        after.nv[name] = {attributes, data};
        mayBeFull = true;
      }
    } else if (kind < 45) {  // append
      int n = Pick(kNvNames);
      name = NameOf('N', n);
      attributes = (n < kNvNames / 2 ? kNvBsRt : kNvBs) | 0x40;
      data = RandomBytes(1 + Pick(60));
      auto it = model_.nv.find(name);
      Bytes joined = it != model_.nv.end() ? it->second.data : Bytes{};
      joined.insert(joined.end(), data.begin(), data.end());
      if (it != model_.nv.end() && it->second.attributes != (attributes & ~0x40u)) {
        want = EFI_INVALID_PARAMETER;
      } else if (joined.size() > 2000) {
        data.clear();  // keep values bounded: make it a delete instead
        attributes = 0;
        want = it != model_.nv.end() ? EFI_SUCCESS : EFI_NOT_FOUND;
        after.nv.erase(name);
      } else {
        after.nv[name] = {attributes & ~0x40u, joined};
        mayBeFull = true;
      }
    } else if (kind < 57) {  // delete, by attributes 0 or by size 0
      name = NameOf('N', Pick(kNvNames));
      auto it = model_.nv.find(name);
      attributes = Pick(2) == 0 || it == model_.nv.end() ? 0 : it->second.attributes;
      want = it != model_.nv.end() ? EFI_SUCCESS : EFI_NOT_FOUND;
      after.nv.erase(name);
    } else if (kind < 67) {  // volatile
      nvCall = false;
      name = NameOf('V', Pick(kVolatileNames));
      if (Pick(4) == 0) {
        attributes = 0;
        want = model_.vol.count(name) ? EFI_SUCCESS : EFI_NOT_FOUND;
        after.vol.erase(name);
      } else {
        attributes = 0x06;
        data = RandomBytes(1 + Pick(200));
        after.vol[name] = {0x06, data};
        mayBeFull = true;
      }
    } else if (kind < 75) {  // mistakes: refused, nothing changes
      nvCall = false;
      name = NameOf('N', Pick(kNvNames));
      data = RandomBytes(8);
      want = EFI_INVALID_PARAMETER;
      switch (Pick(4)) {
        case 0: attributes = 0x05; break;                                   // runtime without boot access
        case 1: attributes = kNvBsRt | (0x80u << Pick(25)); break;           // reserved bit
        case 2: attributes = 0x06; if (!model_.nv.count(name)) { attributes = 0x05; } break;  // other store
        default: data.assign(0x10000, 1); want = EFI_OUT_OF_RESOURCES; break;  // over-large
      }
    } else if (kind < 88) {  // defaults-only variables
      int n = Pick(kDefaults);
      name = NameOf('D', n);
      const Value& def = model_.defaults.at(name);
      int what = Pick(4);
      // An override equal to the default would read like no override, which
      // a cut could leave either way: only the default-only variable gets
      // its own value.
      if (what == 0 && model_.nv.count(name)) what = 1;
      if (what == 0) {  // its own default value: nothing stored
        data = def.data;
        nvCall = false;
      } else if (what == 1) {  // override
        data = RandomBytes(1 + Pick(40));
        after.nv[name] = {kNvBsRt, data};
        mayBeFull = true;
      } else if (what == 2) {  // delete: only an override can go
        attributes = 0;
        want = model_.nv.count(name) ? EFI_SUCCESS : EFI_NOT_FOUND;
        after.nv.erase(name);
      } else {  // as volatile: refused
        nvCall = false;
        attributes = 0x06;
        data = B("v");
        want = EFI_INVALID_PARAMETER;
      }
    } else {  // authenticated MyVar: the next write in its cycle, or a stale one
      name = u"MyVar";
      guid = vectors::kOwnerGuid;
      attributes = 0x27;
      int next = model_.authPhase;  // 0 create, 1 update, 2 delete
      if (Pick(4) == 0 && model_.authPhase != 0) {
        data = auth_[model_.authPhase - 1];  // replay of the stored one: stale
        want = EFI_SECURITY_VIOLATION;
      } else {
        data = auth_[next];
        after.authPhase = (next + 1) % 3;
        mayBeFull = next != 2;
      }
    }

    // Now and then the power goes in the middle of a non-volatile call.
    bool cutArmed = nvCall && Pick(40) == 0;
    if (cutArmed) {
      world_.flash.CutPowerAt(1 + Pick(6), static_cast<platform::TornProgram>(Pick(5)),
                              static_cast<platform::TornErase>(Pick(3)), rng_());
    }
    Status got = SetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
    ++ops_;
    if (cutArmed && !world_.flash.powered()) {
      ++cuts_;
      Model before = model_;
      Reboot();
      before.vol.clear();
      after.vol.clear();
      Content seen;
      ASSERT_TRUE(world_.Consistent(&seen)) << "op " << i << " after a cut";
      if (seen == after.Visible()) {
        model_ = after;
      } else if (seen == before.Visible()) {
        model_ = before;
      } else {
        FAIL() << "op " << i << ": after a cut the store shows\n  " << Describe(seen) << "\nbefore\n  "
               << Describe(before.Visible()) << "\nafter\n  " << Describe(after.Visible());
      }
      return;
    }
    if (cutArmed) world_.flash.CancelPowerCut();
    if (got == EFI_OUT_OF_RESOURCES && mayBeFull) {
      ++full_;
    } else {
      ASSERT_EQ(got, want) << "op " << i << " kind " << kind;
      model_ = after;
    }
    // The touched variable reads as the model says.
    uint8_t buf[0x1000];
    uint64_t size = sizeof(buf);
    uint32_t a = 0;
    Status r = GetVariable(name.c_str(), &guid, &a, &size, buf);
    Content want2 = model_.Visible();
    auto it = want2.find(Key(name, guid));
    if (it == want2.end()) {
      ASSERT_EQ(r, EFI_NOT_FOUND) << "op " << i;
    } else {
      ASSERT_EQ(r, EFI_SUCCESS) << "op " << i;
      ASSERT_EQ(Entry(a, Bytes(buf, buf + size)), it->second) << "op " << i;
    }
    if (Pick(60) == 0) {
      Reboot();
      ASSERT_TRUE(CheckAll("after a reboot")) << "op " << i;
    }
  }

  void Run(uint64_t ops) {
    Start();
    for (uint64_t i = 0; i < ops && !::testing::Test::HasFatalFailure(); ++i) Step(i);
    if (!::testing::Test::HasFatalFailure()) {
      Reboot();
      EXPECT_TRUE(CheckAll("at the end"));
    }
  }

  uint64_t ops_ = 0, cuts_ = 0, reboots_ = 0, full_ = 0;

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  Bytes RandomBytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }

  std::mt19937_64 rng_;
  World world_;
  Model model_;
  Bytes auth_[3];
};

TEST(SetVariableModel, RandomOperationsMatchTheModelThroughReboots) {
  const uint64_t seed = EnvOr("NVRAM_MODEL_SEED", 0);
  const uint64_t total = EnvOr("NVRAM_MODEL_OPS", 100000);
  // Several seeds share the normal run; a given seed runs alone.
  std::vector<uint64_t> seeds = seed != 0 ? std::vector<uint64_t>{seed} : std::vector<uint64_t>{1, 2, 3, 4};
  uint64_t ops = 0, cuts = 0, reboots = 0, full = 0;
  for (uint64_t s : seeds) {
    ModelRun run(s);
    run.Run(total / seeds.size());
    ops += run.ops_;
    cuts += run.cuts_;
    reboots += run.reboots_;
    full += run.full_;
    if (HasFailure()) {
      ADD_FAILURE() << "seed " << s << " (replay: NVRAM_MODEL_SEED=" << s << ")";
      break;
    }
  }
  std::printf("[model] %llu operations, %llu power cuts, %llu reboots, %llu refused as full\n",
              static_cast<unsigned long long>(ops), static_cast<unsigned long long>(cuts),
              static_cast<unsigned long long>(reboots), static_cast<unsigned long long>(full));
  EXPECT_GE(ops, total);
  EXPECT_GT(cuts, 0u);
  EXPECT_LT(full * 20, ops) << "most writes must fit, or the model checks little";
}

}  // namespace
