// The status-code sink behind both status-code protocols (SMM and runtime):
// every report is recorded with its source.
#pragma once

#include <vector>

#include "platform/core/live.h"
#include "uefi/protocols.h"

namespace platform {

// One report reduced to plain values. The caller id and extended data survive only as flags, so a
// record holds no pointer into the reporter's memory.
struct StatusCodeRecord {
  enum class Source { kSmm, kRuntime };
  Source source;
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  bool has_caller_id = false;  // a caller-id GUID was passed
  bool has_data = false;       // extended data was passed
};

// The report functions are static because the protocol tables hold plain function pointers, so
// they find the sink through the live instance.
class StatusCodeSink : public LiveInstance<StatusCodeSink> {
 public:
  StatusCodeSink();

  // Points into this object, so it must not be used once the sink is gone.
  uefi::SmmStatusCodeProtocol* smm_protocol() { return &smm_; }
  uefi::StatusCodeRuntimeProtocol* runtime_protocol() { return &runtime_; }
  const std::vector<StatusCodeRecord>& records() const { return records_; }
  void Clear() { records_.clear(); }

 private:
  static uefi::Status EFIAPI SmmReportStatusCode(const uefi::SmmStatusCodeProtocol*, uefi::StatusCodeType type,
                                                 uefi::StatusCodeValue value, uint32_t instance,
                                                 const uefi::Guid* caller_id, const void* data);
  static uefi::Status EFIAPI RuntimeReportStatusCode(uefi::StatusCodeType type, uefi::StatusCodeValue value,
                                                     uint32_t instance, const uefi::Guid* caller_id,
                                                     const void* data);

  uefi::SmmStatusCodeProtocol smm_{};
  uefi::StatusCodeRuntimeProtocol runtime_{};
  // Reports from both sources in arrival order; the list grows until Clear().
  std::vector<StatusCodeRecord> records_;
};

}  // namespace platform
