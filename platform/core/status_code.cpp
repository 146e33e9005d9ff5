/*
 * Sink for status-code reports arriving through either of two protocol tables, one for SMM and one
 * for runtime. The constructor claims the live instance and fills both tables with static
 * functions, which append to one shared list through Get(). A sink therefore has to exist before
 * either table is called.
 */
#include "platform/core/status_code.h"

#include "platform/core/call_trace.h"

namespace platform {

StatusCodeSink::StatusCodeSink() {
  Claim(this);
  smm_ = {&SmmReportStatusCode};
  runtime_ = {&RuntimeReportStatusCode};
}

uefi::Status EFIAPI StatusCodeSink::SmmReportStatusCode(const uefi::SmmStatusCodeProtocol*,
                                                        uefi::StatusCodeType type, uefi::StatusCodeValue value,
                                                        uint32_t instance, const uefi::Guid* caller_id,
                                                        const void* data) {
  CallTrace::Enter("SmmStatusCode.ReportStatusCode");
  // Only the presence of the caller id and data is kept, since neither pointer need stay valid
  // after this call returns.
  Get().records_.push_back(
      {StatusCodeRecord::Source::kSmm, type, value, instance, caller_id != nullptr, data != nullptr});
  return uefi::EFI_SUCCESS;
}

uefi::Status EFIAPI StatusCodeSink::RuntimeReportStatusCode(uefi::StatusCodeType type, uefi::StatusCodeValue value,
                                                            uint32_t instance, const uefi::Guid* caller_id,
                                                            const void* data) {
  CallTrace::Enter("StatusCodeRuntime.ReportStatusCode");
  Get().records_.push_back(
      {StatusCodeRecord::Source::kRuntime, type, value, instance, caller_id != nullptr, data != nullptr});
  return uefi::EFI_SUCCESS;
}

}  // namespace platform
