// The hand-written UEFI definitions where they carry behaviour: GUID byte
// layout, compare and text form, and status numbering and names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "uefi/guid.h"
#include "uefi/status.h"

namespace {

using uefi::Guid;

// Within each of the first three fields the bytes all differ, so a swapped byte order shows up in
// both the layout and the text tests.
constexpr Guid kGlobal = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

TEST(GuidTest, ByteLayoutIsLittleEndianFieldsThenEightBytes) {
  // 0x8BE4DF61 is stored lowest byte first as 61 DF E4 8B, 0x93CA as CA 93 and 0x11D2 as D2 11;
  // the last eight bytes keep their written order.
  const uint8_t expected[16] = {0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11,
                                0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C};
  EXPECT_EQ(std::memcmp(&kGlobal, expected, 16), 0);
  // Store bytes hold GUIDs at any address.
  uint8_t buffer[17];
  // If the array happens to start at an aligned address, the copy one byte in does not, so the
  // helpers may not rely on Guid's own alignment.
  std::memcpy(buffer + 1, expected, 16);
  EXPECT_TRUE(uefi::GuidBytesEqual(buffer + 1, &kGlobal));
  EXPECT_TRUE(uefi::ReadGuid(buffer + 1) == kGlobal);
  // Index 16 is the last GUID byte, 0x8C turned into 0x8D; a compare that stopped short would
  // still report a match.
  buffer[16] ^= 1;
  EXPECT_FALSE(uefi::GuidBytesEqual(buffer + 1, &kGlobal));
  EXPECT_TRUE(uefi::ReadGuid(buffer + 1) != kGlobal);
}

TEST(GuidTest, TextIsCanonicalLowerCaseAndReadsBack) {
  // 36 characters and the terminator.
  char text[37];
  uefi::GuidToText(kGlobal, text);
  EXPECT_STREQ(text, "8be4df61-93ca-11d2-aa0d-00e098032b8c");
  for (const char* in : {"8be4df61-93ca-11d2-aa0d-00e098032b8c", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C",
                         "{8be4df61-93ca-11d2-aa0d-00e098032b8c}"}) {
    // Cleared for each form, so a parser that reports success without writing fails the compare.
    Guid g{};
    ASSERT_TRUE(uefi::GuidFromText(in, std::strlen(in), &g)) << in;
    EXPECT_TRUE(g == kGlobal) << in;
  }
}

TEST(GuidTest, MalformedTextIsRefusedAndLeavesTheOutput) {
  // In order: empty, one digit short, one digit too many, a wrong separator, a digit that is not
  // hexadecimal, a brace left open, and no dashes at all.
  for (const char* in : {"", "8be4df61-93ca-11d2-aa0d-00e098032b8", "8be4df61-93ca-11d2-aa0d-00e098032b8cc",
                         "8be4df61+93ca-11d2-aa0d-00e098032b8c", "8be4df61-93ca-11d2-aa0d-00e098032b8g",
                         "{8be4df61-93ca-11d2-aa0d-00e098032b8c", "8be4df6193ca11d2aa0d00e098032b8c"}) {
    // Preset to a value other than zero, so clearing the output on refusal would be caught.
    Guid g = kGlobal;
    EXPECT_FALSE(uefi::GuidFromText(in, std::strlen(in), &g)) << in;
    EXPECT_TRUE(g == kGlobal) << in;
  }
  // A plausible length must not lead the parser to read null text.
  EXPECT_FALSE(uefi::GuidFromText(nullptr, 36, nullptr));
}

TEST(StatusTest, UefiNumberingAndNames) {
  struct Case {
    uefi::Status status;
    uint64_t value;
    const char* name;
  };
  for (Case c : {Case{uefi::EFI_SUCCESS, 0, "EFI_SUCCESS"},
                 Case{uefi::EFI_INVALID_PARAMETER, 0x8000000000000002, "EFI_INVALID_PARAMETER"},
                 Case{uefi::EFI_UNSUPPORTED, 0x8000000000000003, "EFI_UNSUPPORTED"},
                 Case{uefi::EFI_BUFFER_TOO_SMALL, 0x8000000000000005, "EFI_BUFFER_TOO_SMALL"},
                 Case{uefi::EFI_NOT_READY, 0x8000000000000006, "EFI_NOT_READY"},
                 Case{uefi::EFI_DEVICE_ERROR, 0x8000000000000007, "EFI_DEVICE_ERROR"},
                 Case{uefi::EFI_WRITE_PROTECTED, 0x8000000000000008, "EFI_WRITE_PROTECTED"},
                 Case{uefi::EFI_OUT_OF_RESOURCES, 0x8000000000000009, "EFI_OUT_OF_RESOURCES"},
                 Case{uefi::EFI_VOLUME_CORRUPTED, 0x800000000000000A, "EFI_VOLUME_CORRUPTED"},
                 Case{uefi::EFI_NOT_FOUND, 0x800000000000000E, "EFI_NOT_FOUND"},
                 Case{uefi::EFI_ACCESS_DENIED, 0x800000000000000F, "EFI_ACCESS_DENIED"},
                 Case{uefi::EFI_ALREADY_STARTED, 0x8000000000000014, "EFI_ALREADY_STARTED"},
                 Case{uefi::EFI_ABORTED, 0x8000000000000015, "EFI_ABORTED"},
                 Case{uefi::EFI_SECURITY_VIOLATION, 0x800000000000001A, "EFI_SECURITY_VIOLATION"}}) {
    EXPECT_EQ(c.status, c.value) << c.name;
    ASSERT_NE(uefi::StatusName(c.status), nullptr) << c.name;
    EXPECT_STREQ(uefi::StatusName(c.status), c.name);
    // The zero row is the one that must not count as an error; the others carry the top bit, as in
    // 0x8000000000000000 + 0xE for EFI_NOT_FOUND.
    EXPECT_EQ(uefi::IsError(c.status), c.value != 0) << c.name;
  }
  // Warnings are small positive values: not errors, and unnamed here.
  EXPECT_FALSE(uefi::IsError(1));
  EXPECT_EQ(uefi::StatusName(1), nullptr);
  // The error bit alone does not earn a name, so callers of StatusName must be ready for null.
  EXPECT_EQ(uefi::StatusName(0x80000000000000FFull), nullptr);
}

}  // namespace
