// Counts every platform call a driver makes by name and runs the test's
// hook at its entry.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "platform/core/live.h"

namespace platform {

class CallTrace : public LiveInstance<CallTrace> {
 public:
  CallTrace() { Claim(this); }

  // The first thing every table callback does. Calls the hook makes itself
  // do not re-enter it.
  static void Enter(const char* call);

  void SetHook(std::function<void(const char* call)> hook) { hook_ = std::move(hook); }
  size_t Count(const std::string& call) const;
  void ResetCounts() { counts_.clear(); }

 private:
  std::function<void(const char*)> hook_;
  bool in_hook_ = false;
  std::map<std::string, size_t> counts_;
};

}  // namespace platform
