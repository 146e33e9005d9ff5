// The defaults containers beyond their views: rebuilding the non-volatile
// store against its defaults, the built-in defaults of the firmware volume,
// and the guard on replacing a container.
#pragma once

#include "nvram/store/store.h"

namespace nvram {

// Rebuild mode bits. DROP_DEFAULTED keeps every variable without a
// StdDefaults value and drops the others; KEEP_PROTECTED keeps the
// preserved (protected) variables anyway and carries the boot order with
// its options. Without DROP_DEFAULTED no variable is kept for lacking a
// default: mode 0 keeps only the containers, mode 2 adds the protected
// variables and the boot order. The start-up uses mode 3.
constexpr uint32_t DEFAULTS_REBUILD_DROP_DEFAULTED = 0x01;
constexpr uint32_t DEFAULTS_REBUILD_KEEP_PROTECTED = 0x02;

// What DefaultsRebuildFilter decides with.
struct DefaultsRebuildContext {
  const VarStore* StdDefaults;  // the StdDefaults view of the source; null when none
  uint32_t Mode;                // DEFAULTS_REBUILD_*
};

// A read-only view (defaults flags, no header, no ops) over a header-less
// store image such as a container's value or the built-in defaults.
void OpenImageView(VarStore* view, uint8_t* base, uint64_t size);

// Rebuilds nv from the defaults containers (of nv, or of the built-in
// defaults with useBuiltin) and the variables mode keeps, reporting progress
// code 0x03108002 first. The new image is committed through nv's ops only
// when it holds a record and, from nv's own containers, only when something
// was dropped. EFI_SUCCESS also when no built-in defaults exist (nothing
// changes). EFI_INVALID_PARAMETER: null nv. Errors of the scratch store
// (EFI_OUT_OF_RESOURCES), the copies and the commit; nv is untouched unless
// the commit ran.
Status RebuildDefaults(VarStore* nv, bool useBuiltin, uint32_t mode);

// The raw section of the built-in defaults file, found through the Firmware
// Volume 2 protocols of the boot services. On success *image is a boot-
// services pool buffer the caller frees with FreePool. EFI_NOT_FOUND: no
// protocol, or none serves the section.
Status LoadBuiltinDefaults(void** image, uint64_t* size);

// The CopyVariables filter of a rebuild; context is a DefaultsRebuildContext
// (or null). TRUE: the variable keeps its own value in the rebuilt store.
bool DefaultsRebuildFilter(const void* context, const Char16* name, const Guid* guid);

// A new value for "StdDefaults" or "MfgDefaults" may only re-state the
// defaults that exist. EFI_NOT_FOUND: no current container of that name.
// EFI_OUT_OF_RESOURCES: no scratch slots. EFI_ACCESS_DENIED: the new value
// adds a variable, resizes one (other than PlatformLang by the container's
// growth), changes attributes or the bytes of a write-protected one, or
// changes the container's size otherwise. EFI_INVALID_PARAMETER: null name,
// or data null with a size. Nothing is written.
Status ValidateDefaultsReplacement(const Char16* name, uint64_t size, const void* data);

}  // namespace nvram
