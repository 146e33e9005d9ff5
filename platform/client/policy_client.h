// The non-SMM side of the variable-policy service: builds 'VCPC' messages in
// ordinary memory outside SMRAM, raises the SMI for the policy handler and
// reads the answers, the way the operating system's policy client does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nvram/security/policy_format.h"
#include "platform/core/machine.h"

namespace platform {

// What a policy entry says, in host terms; Build() gives its bytes.
struct PolicySpec {
  Guid name_space{};
  bool has_name = true;         // false: the policy covers every name
  std::u16string name;          // pattern; '#' matches one hex digit
  uint32_t min_size = 0;
  uint32_t max_size = 0xFFFFFFFF;
  uint32_t required_attributes = 0;
  uint32_t forbidden_attributes = 0;
  uint8_t lock_type = nvram::POLICY_LOCK_NONE;
  // POLICY_LOCK_ON_STATE only.
  Guid state_namespace{};
  uint8_t state_value = 0;
  std::u16string state_name;

  // The entry exactly as the engine stores it (Size and NameOffset derived).
  std::vector<uint8_t> Build() const;
};

// The reply to one message: the handler's own return and the Result field.
struct PolicyReply {
  Status smi = uefi::EFI_SUCCESS;     // what the handler returned
  Status result = uefi::EFI_SUCCESS;  // Result field read back from the buffer
};

struct PolicyDumpReply : PolicyReply {
  uint32_t total_size = 0;
  uint32_t page_size = 0;
  uint8_t has_more = 0;
  std::vector<uint8_t> data;  // page_size bytes of page data
};

class PolicyClient {
 public:
  // Messages are built at `buffer` (default: the start of the ordinary
  // memory below SMRAM); it must have room for 16,384 bytes.
  explicit PolicyClient(Machine& machine, uint8_t* buffer = nullptr);

  PolicyReply Disable();
  PolicyReply IsEnabled(bool* enabled);
  PolicyReply Register(const std::vector<uint8_t>& entry);
  PolicyReply Register(const PolicySpec& spec) { return Register(spec.Build()); }
  PolicyReply Lock();
  PolicyDumpReply Dump(uint32_t page);
  // Page 0, then every page until HasMore is 0. EFI_SUCCESS with the whole
  // table, or the first failing status (SMI or Result).
  Status DumpAll(std::vector<uint8_t>* table);

  // Any bytes as a message at `at` (default: the client's buffer), with the
  // given size in the size cell. The reply's result is read at offset 12
  // when the size allows it.
  PolicyReply SendRaw(const std::vector<uint8_t>& message, uint64_t size, uint8_t* at = nullptr);
  // Raises the SMI on whatever lies at `at` now, size as given (null size
  // pointer when size_cell is null).
  Status Raise(void* at, uint64_t* size_cell);

  // A message header for a command, padded with zeros to `size` bytes.
  static std::vector<uint8_t> Message(uint32_t command, uint64_t size);

  uint8_t* buffer() const { return buffer_; }

 private:
  PolicyReply Simple(uint32_t command, uint64_t size);

  Machine& machine_;
  uint8_t* buffer_;
};

}  // namespace platform
