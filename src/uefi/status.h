// EFI_STATUS with the UEFI numbering.
#pragma once

#include "uefi/base.h"

namespace uefi {

using Status = uint64_t;

// The top bit of the 64-bit value separates errors from success and warnings. Storing a Status in
// 32 bits loses it, and EFI_NOT_FOUND would turn into plain 14.
constexpr Status kErrorBit = 0x8000000000000000ull;
// EncodeError(14) gives 0x800000000000000E. Because the bit is ORed in, encoding a value that
// already carries it changes nothing.
constexpr Status EncodeError(uint64_t code) { return kErrorBit | code; }
// Tests just the top bit, so a warning such as 1 is not an error. `!IsError(s)` is therefore wider
// than `s == EFI_SUCCESS`.
constexpr bool IsError(Status s) { return (s & kErrorBit) != 0; }

// The one way to drop a fallible function's result on purpose (a Status or a
// BOOLEAN): `why` names the reason the design ignores it, where the reader
// and a search for IgnoreResult find it.
template <typename T>
constexpr void IgnoreResult(const T&, const char* why) {
  (void)why;
}

// Written as a bare 0, because EncodeError(0) would set the error bit and make IsError true.
constexpr Status EFI_SUCCESS = 0;
constexpr Status EFI_LOAD_ERROR = EncodeError(1);
constexpr Status EFI_INVALID_PARAMETER = EncodeError(2);
constexpr Status EFI_UNSUPPORTED = EncodeError(3);
constexpr Status EFI_BAD_BUFFER_SIZE = EncodeError(4);
// The usual answer to a call made to learn a size. IsError is true for it, so such callers must
// test for this value before their general error path.
constexpr Status EFI_BUFFER_TOO_SMALL = EncodeError(5);
constexpr Status EFI_NOT_READY = EncodeError(6);
constexpr Status EFI_DEVICE_ERROR = EncodeError(7);
constexpr Status EFI_WRITE_PROTECTED = EncodeError(8);
constexpr Status EFI_OUT_OF_RESOURCES = EncodeError(9);
constexpr Status EFI_VOLUME_CORRUPTED = EncodeError(10);
constexpr Status EFI_VOLUME_FULL = EncodeError(11);
constexpr Status EFI_NO_MEDIA = EncodeError(12);
constexpr Status EFI_MEDIA_CHANGED = EncodeError(13);
constexpr Status EFI_NOT_FOUND = EncodeError(14);
constexpr Status EFI_ACCESS_DENIED = EncodeError(15);
constexpr Status EFI_NO_RESPONSE = EncodeError(16);
constexpr Status EFI_NO_MAPPING = EncodeError(17);
constexpr Status EFI_TIMEOUT = EncodeError(18);
constexpr Status EFI_NOT_STARTED = EncodeError(19);
constexpr Status EFI_ALREADY_STARTED = EncodeError(20);
constexpr Status EFI_ABORTED = EncodeError(21);
constexpr Status EFI_ICMP_ERROR = EncodeError(22);
constexpr Status EFI_TFTP_ERROR = EncodeError(23);
constexpr Status EFI_PROTOCOL_ERROR = EncodeError(24);
constexpr Status EFI_INCOMPATIBLE_VERSION = EncodeError(25);
constexpr Status EFI_SECURITY_VIOLATION = EncodeError(26);
constexpr Status EFI_CRC_ERROR = EncodeError(27);
constexpr Status EFI_END_OF_MEDIA = EncodeError(28);
// The numbering jumps from 28 to 31, so a code cannot be worked out from its place in this list.
constexpr Status EFI_END_OF_FILE = EncodeError(31);
constexpr Status EFI_INVALID_LANGUAGE = EncodeError(32);
// A constant added here also needs a case in StatusName, or its name comes back as null.
constexpr Status EFI_COMPROMISED_DATA = EncodeError(33);

// The published name of a status ("EFI_NOT_FOUND"), or null for a value
// without one. Warnings (small positive values) have no name here.
inline const char* StatusName(Status s) {
  // The match is on the full 64-bit value, so a raw 14 without the error bit finds no name. The
  // results are string literals: they live as long as the image and must not be freed. Two
  // constants with the same value would not compile, as case labels must differ.
  switch (s) {
    case EFI_SUCCESS: return "EFI_SUCCESS";
    case EFI_LOAD_ERROR: return "EFI_LOAD_ERROR";
    case EFI_INVALID_PARAMETER: return "EFI_INVALID_PARAMETER";
    case EFI_UNSUPPORTED: return "EFI_UNSUPPORTED";
    case EFI_BAD_BUFFER_SIZE: return "EFI_BAD_BUFFER_SIZE";
    case EFI_BUFFER_TOO_SMALL: return "EFI_BUFFER_TOO_SMALL";
    case EFI_NOT_READY: return "EFI_NOT_READY";
    case EFI_DEVICE_ERROR: return "EFI_DEVICE_ERROR";
    case EFI_WRITE_PROTECTED: return "EFI_WRITE_PROTECTED";
    case EFI_OUT_OF_RESOURCES: return "EFI_OUT_OF_RESOURCES";
    case EFI_VOLUME_CORRUPTED: return "EFI_VOLUME_CORRUPTED";
    case EFI_VOLUME_FULL: return "EFI_VOLUME_FULL";
    case EFI_NO_MEDIA: return "EFI_NO_MEDIA";
    case EFI_MEDIA_CHANGED: return "EFI_MEDIA_CHANGED";
    case EFI_NOT_FOUND: return "EFI_NOT_FOUND";
    case EFI_ACCESS_DENIED: return "EFI_ACCESS_DENIED";
    case EFI_NO_RESPONSE: return "EFI_NO_RESPONSE";
    case EFI_NO_MAPPING: return "EFI_NO_MAPPING";
    case EFI_TIMEOUT: return "EFI_TIMEOUT";
    case EFI_NOT_STARTED: return "EFI_NOT_STARTED";
    case EFI_ALREADY_STARTED: return "EFI_ALREADY_STARTED";
    case EFI_ABORTED: return "EFI_ABORTED";
    case EFI_ICMP_ERROR: return "EFI_ICMP_ERROR";
    case EFI_TFTP_ERROR: return "EFI_TFTP_ERROR";
    case EFI_PROTOCOL_ERROR: return "EFI_PROTOCOL_ERROR";
    case EFI_INCOMPATIBLE_VERSION: return "EFI_INCOMPATIBLE_VERSION";
    case EFI_SECURITY_VIOLATION: return "EFI_SECURITY_VIOLATION";
    case EFI_CRC_ERROR: return "EFI_CRC_ERROR";
    case EFI_END_OF_MEDIA: return "EFI_END_OF_MEDIA";
    case EFI_END_OF_FILE: return "EFI_END_OF_FILE";
    case EFI_INVALID_LANGUAGE: return "EFI_INVALID_LANGUAGE";
    case EFI_COMPROMISED_DATA: return "EFI_COMPROMISED_DATA";
    // Reached by warnings and by error codes not listed above, for example EncodeError(34). Check
    // for null before printing the result.
    default: return nullptr;
  }
}

}  // namespace uefi
