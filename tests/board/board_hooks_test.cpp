// The board hooks as tables: each state of the variables a hook consults
// against what GetVariable or SetVariable answers, through the driver's
// services (so the hook lists and their order are the start-up's).
#include <functional>

#include "tests/secure_boot/secure_boot_board.h"

namespace sb_test {
namespace {

// Gives n rising byte values starting at first, wrapping modulo 256, so that a copy taken from the
// wrong offset shows up. Pattern(163, 0x80) holds 0x80 at offset 0, 0x81 at offset 1 and, past
// 0xFF, 0x00 at offset 128.
Bytes Pattern(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

// Stored "KORVELSetup", then the redirect's two sources in each state.
TEST(SavedSetupStateGetHook, EachFlagAndSavedCopyState) {
  const Bytes stored = Pattern(81, 0x40);
  const Bytes saved = Pattern(163, 0x80);
  // The redirected answer is bytes 1 to 81 of the saved copy, 0x81 to 0xD1, the same length as the
  // stored value. A saved copy therefore needs at least 82 bytes; the row with 81 falls one short,
  // so the stored value is answered.
  const Bytes redirected(saved.begin() + 1, saved.begin() + 82);
  struct Row {
    const char* what;
    // An empty optional leaves the variable unwritten, which is a different state from one written
    // with its flag clear.
    std::optional<Bytes> flag, saved;
    bool redirects;
  } rows[] = {
      {"no flag table", std::nullopt, saved, false},
      {"flag clear", Bytes{0, 1}, saved, false},
      {"flag set", Bytes{1, 0}, saved, true},
      {"flag table of 3 bytes", Bytes{1, 0, 0}, saved, false},
      {"flag of 1 byte", Bytes{1}, saved, true},
      {"no saved copy", Bytes{1, 0}, std::nullopt, false},
      {"saved copy over 163 bytes", Bytes{1, 0}, Pattern(164, 0x80), false},
      {"saved copy too short for the answer", Bytes{1, 0}, Pattern(81, 0x80), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets its own board, so a flag table or saved copy from one row cannot reach the
    // next.
    SecureBootBoard b;
    b.Factory();
    // The attributes differ from those given to the two source variables, so the attributes read
    // back below also tell which variable answered.
    ASSERT_EQ(b.Set(u"KORVELSetup", nvram::kKorvelSetupGuid, kNvBs, stored), EFI_SUCCESS);
    if (r.flag) {
      ASSERT_EQ(b.Set(u"TOLVPSWFlagTable", nvram::kTolvpswFlagTableGuid, kNvBsRt, *r.flag), EFI_SUCCESS);
    }
    if (r.saved) {
      ASSERT_EQ(b.Set(u"SaveKORVELSetup", nvram::kSaveKorvelSetupGuid, kNvBsRt, *r.saved), EFI_SUCCESS);
    }
    uint32_t attributes = 0;
    EXPECT_EQ(b.Get(u"KORVELSetup", nvram::kKorvelSetupGuid, &attributes), r.redirects ? redirected : stored);
    EXPECT_EQ(attributes, r.redirects ? kNvBsRt : kNvBs);

    // A size query is the core's; a small buffer gets the answer's size and
    // nothing written past it.
    uint64_t size = 0;
    // Both possible answers are 81 bytes long, so the expected size does not depend on whether the
    // row redirects.
    EXPECT_EQ(b.board().rt()->GetVariable(u"KORVELSetup", &nvram::kKorvelSetupGuid, nullptr, &size, nullptr),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 81u);
    Bytes small(40, 0xEE);
    // The size is both input and output and the query left 81 in it. Without this line the next
    // call would claim 81 bytes for a buffer of 40.
    size = small.size();
    EXPECT_EQ(b.board().rt()->GetVariable(u"KORVELSetup", &nvram::kKorvelSetupGuid, nullptr, &size, small.data()),
              EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 81u);
    // The fill 0xEE occurs in neither answer (0x40 to 0x90, 0x81 to 0xD1), so even one copied byte
    // would fail this.
    EXPECT_EQ(small, Bytes(40, 0xEE));
  }
}

TEST(BoardItemControlGetHook, EachFlagTableState) {
  const Bytes stored = Pattern(31, 0x10);
  // Byte 1 is the flag, here 0xA1, and bytes 2 to 32 are the 31-byte answer, 0xA2 to 0xC0. The row
  // with 20 bytes also has its flag set, but only 18 bytes follow it, so the stored value stands.
  const Bytes table = Pattern(33, 0xA0);
  struct Row {
    const char* what;
    std::optional<Bytes> table;
    bool redirects;
  } rows[] = {
      {"no flag table", std::nullopt, false},
      {"flag clear", [&] { Bytes t = table; t[1] = 0; return t; }(), false},
      {"flag set", table, true},
      {"flag table over 33 bytes", Pattern(34, 0xA0), false},
      {"flag table too short for the answer", Pattern(20, 0xA0), false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SecureBootBoard b;
    b.Factory();
    ASSERT_EQ(b.Set(u"SIBoardItemControl", nvram::kBoardItemControlGuid, kNvBsRt, stored), EFI_SUCCESS);
    if (r.table) {
      ASSERT_EQ(b.Set(u"SIBoardFlagTable", nvram::kBoardFlagTableGuid, kNvBsRt, *r.table), EFI_SUCCESS);
    }
    // The redirect leaves DataSize as the caller passed it.
    Bytes buffer(40, 0xEE);
    uint64_t size = buffer.size();
    EXPECT_EQ(b.board().rt()->GetVariable(u"SIBoardItemControl", &nvram::kBoardItemControlGuid, nullptr, &size,
                                          buffer.data()),
              EFI_SUCCESS);
    if (r.redirects) {
      EXPECT_EQ(size, 40u);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 31), Bytes(table.begin() + 2, table.end()));
      EXPECT_EQ(Bytes(buffer.begin() + 31, buffer.end()), Bytes(9, 0xEE));
      // One byte less than the answer needs. In this case the redirect does write the size, so the
      // caller learns that 31 bytes are required.
      size = 30;
      EXPECT_EQ(b.board().rt()->GetVariable(u"SIBoardItemControl", &nvram::kBoardItemControlGuid, nullptr, &size,
                                            buffer.data()),
                EFI_BUFFER_TOO_SMALL);
      EXPECT_EQ(size, 31u);
    } else {
      EXPECT_EQ(size, 31u);
      EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 31), stored);
    }
  }
}

// The value's first four bytes are compared as a little-endian number: 6,0,0,0,7 still counts as
// 6, while 0,0,0,6 is 0x06000000 and is stored. A swallowed write also returns EFI_SUCCESS, so
// only reading the variable back tells the two outcomes apart.
TEST(BootFlowSetHook, SwallowedOnlyForSixWhileTheStoredControlBeginsOneZero) {
  struct Row {
    const char* what;
    std::optional<Bytes> control;
    Bytes value;
    bool swallowed;
  } rows[] = {
      {"control 1,0 and value 6", Bytes{1, 0}, {6, 0, 0, 0}, true},
      {"control 1,0 and value 6 with more bytes", Bytes{1, 0, 9}, {6, 0, 0, 0, 7}, true},
      {"control 1,0 and value 5", Bytes{1, 0}, {5, 0, 0, 0}, false},
      {"control 1,1 and value 6", Bytes{1, 1}, {6, 0, 0, 0}, false},
      {"control 0,0 and value 6", Bytes{0, 0}, {6, 0, 0, 0}, false},
      {"no control", std::nullopt, {6, 0, 0, 0}, false},
      {"control over 31 bytes", Pattern(32, 1), {6, 0, 0, 0}, false},
      {"value of 2 bytes", Bytes{1, 0}, {6, 0}, false},
      {"value 6 in the high byte", Bytes{1, 0}, {0, 0, 0, 6}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SecureBootBoard b;
    b.Factory();
    if (r.control) {
      ASSERT_EQ(b.Set(u"SIBoardItemControl", nvram::kBoardItemControlGuid, kNvBsRt, *r.control), EFI_SUCCESS);
    }
    // The flag table's redirect does not enter the decision.
    Bytes table(33, 0);
    // With this flag set, a caller reading SIBoardItemControl would get the table's zeros from
    // byte 2 on. The swallowed rows hold only if the decision looks at the stored 1,0 instead.
    table[1] = 1;
    ASSERT_EQ(b.Set(u"SIBoardFlagTable", nvram::kBoardFlagTableGuid, kNvBsRt, table), EFI_SUCCESS);
    // Nines pass the hook under each control in the table, and they differ from every value
    // written next, so the read-back is unambiguous.
    ASSERT_EQ(b.Set(u"BootFlow", nvram::kBootFlowGuid, kNvBsRt, {9, 9, 9, 9}), EFI_SUCCESS);
    EXPECT_EQ(b.Set(u"BootFlow", nvram::kBootFlowGuid, kNvBsRt, r.value), EFI_SUCCESS);
    const Bytes kept = {9, 9, 9, 9};
    EXPECT_EQ(b.Get(u"BootFlow", nvram::kBootFlowGuid), r.swallowed ? kept : r.value);
  }
}

// The system access gate opens only for a one-byte variable holding 0 with exactly the attributes
// kBs. The setup gate opens for the seven-byte kBs variable whose byte 1 is 1. An absent variable,
// other attributes or another size leaves the gate closed.
TEST(Gates, SystemAccessAndSecureBootSetup) {
  struct Row {
    const char* what;
    std::optional<std::pair<uint32_t, Bytes>> access, setup;
    bool systemAccess, setupGate;
  } rows[] = {
      {"nothing stored", std::nullopt, std::nullopt, false, false},
      {"access open", std::pair{kBs, Bytes{0}}, std::nullopt, true, false},
      {"access byte 1", std::pair{kBs, Bytes{1}}, std::nullopt, false, false},
      {"access non-volatile", std::pair{kNvBs, Bytes{0}}, std::nullopt, false, false},
      {"access NV|BS|RT", std::pair{kNvBsRt, Bytes{0}}, std::nullopt, false, false},
      {"access of 2 bytes", std::pair{kBs, Bytes{0, 0}}, std::nullopt, false, false},
      {"setup volatile, custom", std::nullopt, std::pair{kBs, Bytes{0, 1, 0, 0, 0, 0, 0}}, false, true},
      {"setup volatile, not custom", std::nullopt, std::pair{kBs, Bytes{0, 0, 0, 0, 0, 0, 0}}, false, false},
      {"setup non-volatile, custom", std::nullopt, std::pair{kNvBsRt, Bytes{0, 1, 0, 0, 0, 0, 0}}, false, false},
      {"setup of one byte", std::nullopt, std::pair{kBs, Bytes{1}}, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SecureBootOptions o;
    o.setupVariable = false;
    SecureBootBoard b(o);
    b.Factory();
    if (r.access) {
      ASSERT_EQ(b.Set(u"SystemAccess", nvram::kSystemAccessGuid, r.access->first, r.access->second), EFI_SUCCESS);
    }
    if (r.setup) {
      // This CMOS byte is 4 only around the write and goes back to 0 before the gates are asked,
      // so their answers are taken without it.
      b.machine().cmos().set_byte(0x78, 0x04);
      ASSERT_EQ(b.Set(u"SecureBootSetup", nvram::kSecureBootSetupGuid, r.setup->first, r.setup->second), EFI_SUCCESS);
      b.machine().cmos().set_byte(0x78, 0);
    }
    EXPECT_EQ(nvram::SystemAccessGate() != uefi::kFalse, r.systemAccess);
    EXPECT_EQ(nvram::SecureBootSetupGate() != uefi::kFalse, r.setupGate);
  }
}

}  // namespace
}  // namespace sb_test
