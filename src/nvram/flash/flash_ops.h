// The flash-backed non-volatile store: the nine store operations over the
// platform's flash service, the two-area state scheme, and the scratch
// slots every store-maintenance step borrows.
//
// The SMRAM image of the store is kept identical to the active flash area:
// every failed flash step re-reads the flash into the image before it
// reports the failure.
#pragma once

#include "nvram/store/store.h"
#include "uefi/flash_service.h"

namespace nvram {

// Warnings (positive results) of PrepareRewrite and Load.
constexpr Status STORE_REFILL_REQUIRED = 0x4000000000000001ull;
constexpr Status STORE_FORMATTED = 3;
constexpr Status STORE_ADOPTED = 5;

// Status codes reported to the platform.
constexpr uint32_t kProgressCodeType = 0x00000001;           // EFI_PROGRESS_CODE
constexpr uint32_t kFlashErrorCodeType = 0x80000002;         // EFI_ERROR_CODE | EFI_ERROR_MAJOR
constexpr uint32_t kFlashErrorCodeValue = 0x00051008;

// The flash variant of the store operations. The nine slots come first so
// that it serves wherever a StoreOps is expected.
struct FlashStoreOps : StoreOps {
  uint64_t SpareArea;            // the second area; 0 with a single area
  int64_t FlashOffset;           // flash address - image address of the active area
  uint64_t ActiveArea;           // the area that holds the store now
  uefi::FlashService* Device;    // the platform's flash service
  uint64_t AreaSize;             // bytes of each area (set by Load and PrepareRewrite)
  uint8_t RewritePending;        // PrepareRewrite swapped the areas; FinishRewrite not done
};

// ---------------------------------------------------------------------------
// Scratch slots: three equal buffers carved from one allocation.

struct ScratchSlots {
  uint8_t* Base;
  uint32_t TotalSize;  // three times the slot size
  uint8_t BusyMask;    // bits 0-2
};

// Null when the slots are not set up, n exceeds the slot size, or all three
// are busy; else the lowest free slot, now busy.
uint8_t* AcquireScratch(uint64_t n);
// Frees the slot starting at p; any other pointer is ignored.
void ReleaseScratch(const void* p);
// Installs (or replaces) the slot memory; the busy mask is cleared.
void SetScratchSlots(uint8_t* base, uint32_t totalSize);
inline uint64_t ScratchSlotSize(const ScratchSlots& s) { return s.TotalSize / 3; }

// The flash layer's driver-wide state. One instance; the start-up fills it.
struct FlashLayerState {
  FlashStoreOps Ops;
  ScratchSlots Scratch;
};
extern FlashLayerState gFlash;

// Clears the flash ops and the scratch slots (tests call it between boots).
void ResetFlashLayer();

// Fills ops with the nine flash slots and the areas; FlashOffset 0.
void InitFlashStoreOps(FlashStoreOps* ops, uefi::FlashService* device, uint64_t ActiveArea,
                       uint64_t SpareArea);
// TRUE when ops is a table of the flash variant.
bool IsFlashStoreOps(const StoreOps* ops);

// ---------------------------------------------------------------------------
// Building blocks (offered for the relocation interface and for tests)

// State of an area in flash: 0x20 when its signature or state byte cannot be
// read or the signature is wrong.
uint8_t ReadAreaState(uefi::FlashService* device, uint64_t area, uint32_t stateOffset);

// Programs n bytes; a failure reports the flash error code (before runtime).
bool ProgramChecked(uefi::FlashService* device, uint64_t address, uint64_t n, const void* source);

// Erases exactly [address, address + n): the bytes of the touched 4 KiB
// blocks outside the range are saved in a scratch slot and programmed back.
// FALSE without touching the flash when no slot is free or a save read
// fails; FALSE (error code reported) when the erase or a restore fails.
bool BlockErase(uefi::FlashService* device, uint64_t address, uint64_t n);

// TRUE when the image has a valid area header whose FvLength equals size
// and whose file header fits in size. Otherwise, with build set, writes a
// fresh header (no extended header, a raw file header) in state 0x0F into
// the image; returns FALSE either way.
bool EnsureAreaHeader(uint8_t* image, uint64_t size, bool build);

// *bits in: the state bits to set; out: the stored state byte with those
// bits cleared (the byte to program). *stateByte: its address in the image.
// EFI_INVALID_PARAMETER: bits is null. EFI_DEVICE_ERROR: no valid header.
Status StateByteUpdate(uint8_t* image, uint64_t size, uint8_t* bits, uint8_t** stateByte);

// ---------------------------------------------------------------------------
// The nine slots of the flash variant (the table holds these).

bool FlashBeginWrite(StoreOps* ops, uint8_t* address, uint64_t length);
bool FlashEndWrite(StoreOps* ops, uint8_t* address, uint64_t length);
bool FlashErase(StoreOps* ops, uint8_t* address, uint64_t length);
bool FlashWrite(StoreOps* ops, uint8_t* address, uint64_t length, const void* source);
// EFI_SUCCESS (spare area: the areas are swapped and the image is the new,
// empty area in state 0x03; a FinishRewrite must follow), STORE_REFILL_
// REQUIRED (single area emptied in place), EFI_UNSUPPORTED (the image is too
// small for an area header; nothing touched), EFI_DEVICE_ERROR (a flash step
// failed; the areas are as before the call and the image equals the active
// area again, read back whole from it).
Status FlashPrepareRewrite(StoreOps* ops, uint8_t* image, uint64_t size);
// Without failed: marks the area given up (0x1F), then the new one active
// (0x0F); EFI_DEVICE_ERROR when a state byte cannot be programmed (the new
// area stays active in the ops; call again with failed set to go back).
// With failed: undoes the swap of a PrepareRewrite that succeeded and
// re-reads the image from the old area; after a failed PrepareRewrite, or
// with a single area, there is nothing to undo. EFI_SUCCESS otherwise.
Status FlashFinishRewrite(StoreOps* ops, bool failed, uint8_t* image);
// Converts ActiveArea, SpareArea (when set), device and the nine slots with
// the runtime services' ConvertPointer; EFI_SUCCESS.
Status FlashConvertPointers(StoreOps* ops, uint8_t* image);
// EFI_SUCCESS: flash matches the image's state. EFI_MEDIA_CHANGED: an area
// holds a store written by someone else (state 0x07). EFI_VOLUME_CORRUPTED:
// otherwise out of step. EFI_INVALID_PARAMETER: the image has no valid area.
Status FlashVerify(StoreOps* ops, uint8_t* image);
// Chooses the area from the state bytes of both areas (a state byte beyond
// the 256-byte header copies is read from the area itself) and reads it
// into the image. EFI_SUCCESS; STORE_FORMATTED (no valid area: formatted
// with a fresh header, empty); STORE_ADOPTED (the area was 0x07 and is now
// 0x0F; the other area, when it held a valid store, is marked deleted
// first, so a later Load cannot go back to it). EFI_OUT_OF_RESOURCES: size
// too small for the header copies. A read error as returned (also of a
// state byte beyond the copies; nothing is written then). EFI_VOLUME_
// CORRUPTED: no valid area with keepAsIs. EFI_DEVICE_ERROR: formatting or
// adoption failed. EFI_INVALID_PARAMETER: FvLength is not the area size.
// With keepAsIs nothing is ever written.
Status FlashLoad(StoreOps* ops, uint8_t* image, uint64_t size, bool keepAsIs,
                 uint32_t* headerLength);

}  // namespace nvram
