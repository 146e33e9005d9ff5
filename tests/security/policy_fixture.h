// A platform with the frame constructed and the security layer at its load
// state, plus a store chain behind the driver's GetVariable for the engine
// to read variables through.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "nvram/services/services.h"
#include "platform/client/policy_client.h"
#include "platform/core/machine.h"
#include "smm_frame/frame.h"
#include "tests/support/store_fixture.h"
#include "uefi/attributes.h"

namespace policy_test {

using uefi::Guid;
using uefi::Status;

inline constexpr Guid kVendorA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr Guid kVendorB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// The variables the engine reads, served by the driver's own GetVariable
// over a store chain (a non-volatile and a volatile store image made by the
// store builder), as the start-up hands it to the engine. Every change
// rebuilds both images and the chain.
class StoreVariables {
 public:
  void Set(const std::u16string& name, const Guid& guid, std::vector<uint8_t> data, bool in_volatile = false) {
    SetWith(name, guid, std::move(data), in_volatile ? 0x06 : 0x07);
  }
  // With exactly these attributes; without NON_VOLATILE in the volatile store.
  void SetWith(const std::u16string& name, const Guid& guid, std::vector<uint8_t> data, uint32_t attributes) {
    Remove(name, guid);
    values_.push_back({name, guid, std::move(data), attributes});
    Publish();
  }
  // Writes extra records (damage) into the non-volatile image after the
  // values, on this and every later change.
  void SetNvExtra(std::function<void(store_builder::StoreImage&)> extra) {
    nv_extra_ = std::move(extra);
    Publish();
  }
  void Remove(const std::u16string& name, const Guid& guid) {
    for (auto it = values_.begin(); it != values_.end(); ++it) {
      if (it->name == name && it->guid == guid) {
        values_.erase(it);
        break;
      }
    }
    Publish();
  }
  void Clear() {
    values_.clear();
    nv_extra_ = nullptr;
    Publish();
  }

  void Publish() {
    nvram::ResetStoreLayer();
    nv_ = std::make_unique<store_builder::StoreImage>(0x4000);
    vol_ = std::make_unique<store_builder::StoreImage>(0x1000);
    for (const Value& v : values_) {
      store_builder::VarOptions options;
      options.attributes = v.attributes;
      const bool in_volatile = (v.attributes & uefi::EFI_VARIABLE_NON_VOLATILE) == 0;
      (in_volatile ? *vol_ : *nv_).AddVariable(v.name, v.guid, v.data, options);
    }
    if (nv_extra_) nv_extra_(*nv_);
    nv_descriptor_ = store_builder::Describe(*nv_);
    nvram::RegisterStores(&nv_descriptor_);
    nvram::StoreTable& table = nvram::gStore.Table;
    nvram::VarStore* volatile_store = &table.Stores[table.StoreCount++];
    *volatile_store = store_builder::Describe(*vol_, 0);
    table.VolatileStore = volatile_store;
  }

 private:
  struct Value {
    std::u16string name;
    Guid guid;
    std::vector<uint8_t> data;
    uint32_t attributes;
  };
  std::vector<Value> values_;
  std::function<void(store_builder::StoreImage&)> nv_extra_;
  std::unique_ptr<store_builder::StoreImage> nv_;
  std::unique_ptr<store_builder::StoreImage> vol_;
  nvram::VarStore nv_descriptor_{};
};

// A GetVariable whose device fails: every read is EFI_DEVICE_ERROR.
inline Status EFIAPI FailingGetVariable(const char16_t*, const Guid*, uint32_t*, uint64_t*, void*) {
  return uefi::EFI_DEVICE_ERROR;
}

// Fresh machine, frame constructed (SMST, SMRAM map), driver flags, store
// chain, services and security layer at their load state.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(platform::Machine::Options{}); }

  void TearDown() override {
    ResetLayers();
    machine_.reset();
  }

  static void ResetLayers() {
    nvram::ResetPolicyEngine();
    nvram::ResetCheckList();
    nvram::ResetServices();
    nvram::ResetStoreLayer();
    nvram::ResetDriverFlags();
    nvram::frame::ResetFrame();
  }

  void Boot(const platform::Machine::Options& options) {
    ResetLayers();
    machine_.reset();
    machine_ = std::make_unique<platform::Machine>(options);
    nvram::frame::ConstructFrame(machine_->NewHandle(), machine_->system_table());
    vars_.Clear();
  }

  const uefi::BufferCheckService* BufferCheck() {
    return static_cast<const uefi::BufferCheckService*>(machine_->FindSmmProtocol(uefi::kBufferCheckServiceGuid));
  }

  // Starts the engine as the start-up does: with the driver's GetVariable.
  void StartEngine(uefi::GetVariableFn get_variable = nvram::GetVariable) {
    ASSERT_EQ(nvram::StartPolicyEngine(get_variable, BufferCheck()), uefi::EFI_SUCCESS);
  }

  platform::Machine& machine() { return *machine_; }
  StoreVariables& vars() { return vars_; }

  std::unique_ptr<platform::Machine> machine_;
  StoreVariables vars_;
};

// Entry shorthands.
inline platform::PolicySpec Named(const Guid& ns, std::u16string name, uint8_t lock = nvram::POLICY_LOCK_NONE) {
  platform::PolicySpec spec;
  spec.name_space = ns;
  spec.name = std::move(name);
  spec.lock_type = lock;
  return spec;
}

inline platform::PolicySpec Nameless(const Guid& ns, uint8_t lock = nvram::POLICY_LOCK_NONE) {
  platform::PolicySpec spec;
  spec.name_space = ns;
  spec.has_name = false;
  spec.lock_type = lock;
  return spec;
}

inline Status Add(const std::vector<uint8_t>& bytes) {
  // Through an 8-byte aligned copy, as a caller's pool buffer would be.
  std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  return nvram::AddPolicy(reinterpret_cast<const nvram::VariablePolicyEntry*>(aligned.data()));
}
inline Status Add(const platform::PolicySpec& spec) { return Add(spec.Build()); }

inline bool Check(const std::vector<uint8_t>& bytes) {
  std::vector<uint64_t> aligned((bytes.size() + 7) / 8 + 1);
  std::memcpy(aligned.data(), bytes.data(), bytes.size());
  return nvram::CheckPolicyEntry(reinterpret_cast<const nvram::VariablePolicyEntry*>(aligned.data()));
}

inline void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<uint8_t>(value);
  bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}
inline void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  std::memcpy(&bytes[at], &value, sizeof(value));
}

}  // namespace policy_test
