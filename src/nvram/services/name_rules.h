// The UEFI name rules for writes: which names under the global variable GUID,
// the image security database GUID and the hardware-error-record GUID may be
// written, and with which attributes.
#pragma once

#include "nvram/store/record.h"

namespace nvram {

// TRUE when a write of (name, guid) with these attributes (append bit already
// removed) keeps the name rules: a global variable must be one of the
// defined names or numbered patterns with exactly its attributes, an image
// security database only "db", "dbx", "dbt" or "dbr" with 0x27, and a
// hardware error record only a "HwErrRec####" name under its own GUID.
// Names under other GUIDs pass.
bool NameRulesAllow(const Char16* name, const Guid* guid, uint32_t attributes);

// "HwErrRec" followed by four hexadecimal digits, nothing more.
bool IsHardwareErrorRecordName(const Char16* name);

}  // namespace nvram
