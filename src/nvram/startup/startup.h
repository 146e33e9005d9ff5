// The driver's start: the image entry point, the constructor stage
// (platform handles, policy engine, check list, exit-boot-services
// notification), the initialisation stage (the hand-over from the boot-time
// driver, the stores, the services), and the store set-up and service start
// it runs on the way.
//
// Host programs boot the driver the way the SMM core does:
//
//   machine.AddDriver("nvram_smm", nvram::NvramSmmEntryPoint, nvram::ResetNvramSmm);
//   machine.BootDrivers();
#pragma once

#include "nvram/services/store_setup.h"
#include "uefi/tables.h"
#include "uefi/variable_hobs.h"

namespace nvram {

// The image entry point. EFI_SUCCESS (or the configuration-table
// installation's status) when the services are installed; otherwise the
// error of the stage that stopped the start (see NvramSmmInitialize), with
// the SMRAM map copy freed and no service installed.
uefi::Status EFIAPI NvramSmmEntryPoint(uefi::Handle imageHandle, uefi::SystemTable* systemTable);

// Constructor stage; no result. The state it could not set up is kept for
// NvramSmmInitialize, which refuses the start with it.
void NvramSmmConstructor(uefi::Handle imageHandle, uefi::SystemTable* systemTable);

// Initialisation stage. Errors:
// EFI_NOT_FOUND / EFI_UNSUPPORTED: not in SMM, or EFI_SMM_BASE2_PROTOCOL,
//   EFI_SMM_ACCESS2_PROTOCOL or the SMM runtime-services table missing
//   (nothing installed, nothing read).
// EFI_OUT_OF_RESOURCES: the SMRAM map copy, the policy engine or the check
//   list could not be set up, or a store could not be allocated.
// The mailbox GetVariable's error (EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL for a
//   longer one, ...).
// EFI_INVALID_PARAMETER: a mailbox address (context block, descriptors,
//   images, SharedFlags, HandOverDone) that is null, wraps or touches SMRAM,
//   a descriptor whose First, Free, GuidTop or GUID table lies outside its
//   image, an image whose size differs from the SMM store's, or a malformed
//   hand-over HOB.
// SetUpStores' and StartServices' errors; HandOverDone's error.
[[nodiscard]] uefi::Status NvramSmmInitialize(uefi::Handle imageHandle, uefi::SystemTable* systemTable);

// Every layer of the driver back to its state at image load; frees
// nothing (SMRAM goes with the machine). Tests and tools call it before
// each start and at a reboot.
void ResetNvramSmm();

// ---------------------------------------------------------------------------
// Store set-up

// The flash region that holds the active area, as the DXE services
// describe it; base and length 0 when unknown or when it does not cover
// both areas. A length of 1 before SetUpStores asks for the query.
struct FlashRegion {
  uint64_t Base;
  uint64_t Length;
};
const FlashRegion* ActiveFlashRegion();

// First stage: the hand-over HOB, the scratch slots, the non-volatile store
// (loaded and, when it lacks its defaults, rebuilt) and the 64 KB volatile
// store, started through StartStores, and the name-index pool (the index
// itself is built after the take-over).
// EFI_OUT_OF_RESOURCES: no memory for the scratch slots, the non-volatile
// image or the volatile store. EFI_INVALID_PARAMETER: a hand-over HOB with
// active area or size 0, or too short for its fields. EFI_NOT_FOUND: no
// flash service. The flash load's error (EFI_VOLUME_CORRUPTED, a read
// error).
[[nodiscard]] uefi::Status SetUpStores();

// The non-volatile half of the first stage: fills the table flags, the
// flash region, the image and the flash service into setup (the load runs
// in StartStores). handOver null: a 192 KB memory-only store. Errors as
// SetUpStores.
[[nodiscard]] uefi::Status SetUpNvStore(const uefi::NvramHandOverHobData* handOver, StoreSetup* setup);

// Second stage: MOR key, Secure Boot state, the crypto service,
// "HwErrRecSupport" and its lock, the communication-buffer handler, the
// ready-to-lock notification and the SMM protocols. The error of the
// handler or notification registration; else the last protocol
// installation's status.
[[nodiscard]] uefi::Status StartServices();

// The pre-memory phase's variables: the early-variable HOBs collected into
// "ZyrPeiVarStr", and the variables of the pre-memory variable store HOB.
// EFI_NOT_FOUND without a store HOB; else EFI_SUCCESS or the last write
// error. Every HOB is read inside its own length.
[[nodiscard]] uefi::Status ImportEarlyVariables();

// ---------------------------------------------------------------------------
// Interfaces published at start

// SetRuntimeFilter(FALSE) turns the runtime filter on, any other value off.
uefi::Status EFIAPI SetRuntimeFilter(uefi::Boolean value);

// The SMM variable protocol's SetVariable: the call counts as internal
// (CallerOutsideSmm clear while it runs).
uefi::Status EFIAPI SmmVariableSetVariable(const uefi::Char16* name, const uefi::Guid* guid,
                                           uint32_t attributes, uint64_t dataSize, const void* data);

}  // namespace nvram
