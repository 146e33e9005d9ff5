// A platform with the frame constructed and the security layer at its load
// state, plus a small variable store behind an EFIAPI GetVariable for the
// engine to read state variables through.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "platform/client/policy_client.h"
#include "platform/core/machine.h"
#include "smm_frame/frame.h"
#include "uefi/attributes.h"

namespace policy_test {

using uefi::Guid;
using uefi::Status;

inline constexpr Guid kVendorA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr Guid kVendorB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// Variables the fake GetVariable serves: (name, GUID bytes) -> data.
class FakeVariables {
 public:
  static FakeVariables& Get() {
    static FakeVariables instance;
    return instance;
  }
  void Clear() {
    values_.clear();
    forced_status_ = uefi::EFI_SUCCESS;
    reads_ = 0;
  }
  void Set(const std::u16string& name, const Guid& guid, std::vector<uint8_t> data) {
    values_[Key(name.c_str(), &guid)] = std::move(data);
  }
  // Every read answers this error instead (EFI_SUCCESS turns it off).
  void ForceStatus(Status status) { forced_status_ = status; }
  size_t reads() const { return reads_; }

  static Status EFIAPI GetVariable(const char16_t* name, const Guid* guid, uint32_t* attributes, uint64_t* size,
                                   void* data) {
    FakeVariables& self = Get();
    ++self.reads_;
    if (name == nullptr || guid == nullptr || size == nullptr || (data == nullptr && *size != 0)) {
      return uefi::EFI_INVALID_PARAMETER;
    }
    if (self.forced_status_ != uefi::EFI_SUCCESS) return self.forced_status_;
    auto it = self.values_.find(Key(name, guid));
    if (it == self.values_.end()) return uefi::EFI_NOT_FOUND;
    if (attributes != nullptr) *attributes = 0x07;
    uint64_t have = *size;
    *size = it->second.size();
    if (have < it->second.size()) return uefi::EFI_BUFFER_TOO_SMALL;
    std::memcpy(data, it->second.data(), it->second.size());
    return uefi::EFI_SUCCESS;
  }

 private:
  static std::pair<std::u16string, std::string> Key(const char16_t* name, const Guid* guid) {
    return {std::u16string(name), std::string(reinterpret_cast<const char*>(guid), sizeof(Guid))};
  }
  std::map<std::pair<std::u16string, std::string>, std::vector<uint8_t>> values_;
  Status forced_status_ = uefi::EFI_SUCCESS;
  size_t reads_ = 0;
};

// Fresh machine, frame constructed (SMST, SMRAM map), security layer reset.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { Boot(platform::Machine::Options{}); }

  void TearDown() override {
    nvram::ResetPolicyEngine();
    nvram::ResetCheckList();
    nvram::frame::ResetFrame();
    machine_.reset();
  }

  void Boot(const platform::Machine::Options& options) {
    nvram::ResetPolicyEngine();
    nvram::ResetCheckList();
    nvram::frame::ResetFrame();
    machine_.reset();
    machine_ = std::make_unique<platform::Machine>(options);
    nvram::frame::ConstructFrame(machine_->NewHandle(), machine_->system_table());
    FakeVariables::Get().Clear();
  }

  const uefi::BufferCheckService* BufferCheck() {
    return static_cast<const uefi::BufferCheckService*>(machine_->FindSmmProtocol(uefi::kBufferCheckServiceGuid));
  }

  // Starts the engine as the start-up does, with the fake GetVariable.
  void StartEngine(uefi::GetVariableFn get_variable = FakeVariables::GetVariable) {
    ASSERT_EQ(nvram::StartPolicyEngine(get_variable, BufferCheck()), uefi::EFI_SUCCESS);
  }

  platform::Machine& machine() { return *machine_; }

  std::unique_ptr<platform::Machine> machine_;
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
