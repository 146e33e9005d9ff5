/*
 * Counts platform calls by name before running the hook, so calls made from inside the hook are
 * counted too.
 */
#include "platform/core/call_trace.h"

namespace platform {

void CallTrace::Enter(const char* call) {
  CallTrace& t = Get();
  ++t.counts_[call];
  if (t.hook_ && !t.in_hook_) {
    t.in_hook_ = true;
    t.hook_(call);
    t.in_hook_ = false;
  }
}

size_t CallTrace::Count(const std::string& call) const {
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace platform
