// The driver's interfaces to callers outside this driver: the
// communication-buffer SMI handler of the non-SMM half of the service, the
// write filter it applies, and the SMM protocols and configuration table for
// other SMM drivers.
#pragma once

#include "nvram/security/check_list.h"
#include "nvram/security/policy.h"
#include "uefi/comm_buffer.h"
#include "uefi/protocols.h"
#include "uefi/smm_variable.h"
#include "uefi/tables.h"

namespace nvram {

using uefi::Char16;

using uefi::Guid;
using uefi::Status;

// The layer's state: the buffer check the handler asks (located at
// start-up; null refuses every buffer), the handler's registration, and an
// SMRAM staging block taken once at registration. Commands run one at a
// time, so each copies its name and data into the staging block when they
// fit and into fresh pool blocks otherwise (a pool round trip per copy would
// cost more than the lookup it serves). The flags the handler sets
// (AtRuntime, WriteFilterEnabled) are driver-wide and live in gDriverFlags.
struct InterfacesState {
  const uefi::BufferCheckService* BufferCheck;
  uefi::Handle CommDispatchHandle;
  uint8_t* Staging;      // null: every copy goes to the pool
  uint64_t StagingUsed;  // bytes handed out to the running command
};
constexpr uint64_t kCommStagingBytes = 0x2000;
extern InterfacesState gInterfaces;

// Back to the load state (tests call it between boots).
void ResetInterfaces();

// ---------------------------------------------------------------------------
// Communication buffer

// The SMI handler registered under NvramSmmGuid. Always EFI_SUCCESS; each
// command's Status goes into the first 8 bytes of the buffer (aligned up to
// 8). Nothing at all is written when the buffer check refuses the buffer,
// the check service is absent, the buffer touches SMRAM, or fewer than 8
// bytes remain after the alignment.
[[nodiscard]] Status EFIAPI CommBufferSmiHandler(uefi::Handle dispatch_handle, const void* context,
                                   void* comm_buffer, uint64_t* comm_buffer_size);

// Keeps the buffer check, takes the staging block (without it the handler
// copies into the pool only) and registers the handler through the SMST
// (start-up, store set-up stage 2). Errors of SmiHandlerRegister;
// EFI_NOT_READY without an SMST.
[[nodiscard]] Status RegisterCommBufferHandler(const uefi::BufferCheckService* buffer_check);

// The write filter of VAR_COMM_SET_VARIABLE once WriteFilterEnabled is set,
// for writes without time-based authentication. EFI_SUCCESS: the write may
// go on. EFI_WRITE_PROTECTED: "MonotonicCounter" not raised by exactly one
// (or not 4 bytes), or a protected variable outside the Memory Overwrite
// Request GUIDs. EFI_DEVICE_ERROR: the current counter cannot be read.
[[nodiscard]] Status CommWriteFilter(const Char16* name, const Guid* guid, uint64_t dataSize, const void* data);

// "MonotonicCounter" only: 4 bytes, the stored value plus one (mod 2^32).
[[nodiscard]] Status MonotonicCounterRule(uint64_t dataSize, const void* data);

// ---------------------------------------------------------------------------
// SMM interfaces

// SetVariable for other SMM drivers: CallerOutsideSmm is clear for the call,
// so the check list runs as for the firmware's own writes.
[[nodiscard]] Status EFIAPI SmmVariableSetVariable(const Char16* name, const Guid* guid, uint32_t attributes,
                                     uint64_t dataSize, const void* data);

// RuntimeFilterEnabled becomes TRUE for FALSE (0) and FALSE for any other
// value. Always EFI_SUCCESS.
[[nodiscard]] Status EFIAPI SetRuntimeFilter(uefi::Boolean value);

// The tables, in the driver's data for its lifetime.
extern uefi::VariableServicesProtocol gNvramServicesProtocol;  // under NvramSmmGuid
extern uefi::VariableServicesProtocol gSmmVariableServices;    // under kSmmVariableServicesGuid
extern uefi::RuntimeFilterTable gRuntimeFilterTable;       // SMM configuration table

// Store set-up stage 2: SmmVariableServices, NvRelocationProtocol,
// CheckListServices and PolicyServices, in this order, all on *handle (the
// first install creates it when *handle is null). Every install runs; the
// last one's status is returned: EFI_NOT_READY without an SMST,
// EFI_UNSUPPORTED when the SMST cannot install protocols.
[[nodiscard]] Status InstallSmmInterfaces(uefi::Handle* handle);

// The last two steps of the start-up: NvramServicesProtocol (its result is
// ignored), then the RuntimeFilterTable, whose status is returned.
[[nodiscard]] Status InstallNvramServices();

}  // namespace nvram
