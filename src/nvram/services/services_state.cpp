/*
 * Keeps one shared pointer to the active hook list; it is never null, because an empty list stands
 * in when none is installed.
 */
#include "nvram/services/services.h"

namespace nvram {
namespace {

struct ServicesState {
  const GetVariableHook* GetVariableHooks;
};

constinit ServicesState gServices = {kEmptyGetVariableHooks};

}  // namespace

constinit const GetVariableHook kEmptyGetVariableHooks[] = {nullptr};

void SetGetVariableHooks(const GetVariableHook* hooks) {
  // Only the pointer is kept, so the caller's array must outlive its use here.
  gServices.GetVariableHooks = hooks != nullptr ? hooks : kEmptyGetVariableHooks;
}

const GetVariableHook* ActiveGetVariableHooks() { return gServices.GetVariableHooks; }

void ResetServices() { gServices.GetVariableHooks = kEmptyGetVariableHooks; }

}  // namespace nvram
