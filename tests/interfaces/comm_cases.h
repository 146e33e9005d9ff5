// Communication-buffer cases that need nothing but a booted handler, written
// once over a world type and run on each: CommWorld (the layers started
// directly) and BootedCommWorld (the driver's entry point, linked in or the
// loaded image). A world gives Boot(), client(), machine(), Smram(),
// Set/Get beside the buffer, ReachReadyToLock(), and the driver's store(),
// interfaces() and flags().
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "nvram/interfaces/interfaces.h"
#include "platform/client/comm_client.h"
#include "platform/core/machine.h"
#include "tests/interfaces/comm_guids.h"
#include "uefi/smm_variable.h"

namespace comm_test {

using uefi::Guid;
using uefi::Status;
using platform::CommClient;

// Copies the object representation of value over the bytes at offset. memcpy is used because the
// offset need not be aligned for T. There is no bounds check, so offset + sizeof(T) must fit in
// bytes. T sets how many bytes are overwritten, which is why callers spell out uint32_t{...} or
// uint64_t{...}.
template <typename T>
void Put(Bytes& bytes, size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// ---------------------------------------------------------------------------
// Ordinary paths that hold on any booted handler

template <class World>
void BufferFourBytesPastAlignmentCommandTakenFromAlignedStart(World& world_) {
  // 48 fixed bytes, 8 for "Odd" with its terminator and 1 data byte make a 57-byte command.
  Bytes command = CommClient::VariableCommand(uefi::VAR_COMM_SET_VARIABLE, kVendor, 0x07, u"Odd", {9});
  uint8_t* at = world_.machine().below_smram() + 0x1004;  // 4 bytes past an 8-byte boundary
  // The size sent counts the four filler bytes too: 4 + 57 = 61. Once the start is rounded up to
  // the boundary, 57 bytes remain, exactly the command's own length.
  Bytes bytes(4 + command.size(), 0xEE);
  std::memcpy(bytes.data() + 4, command.data(), command.size());
  EXPECT_EQ(world_.client().SendRaw(bytes, bytes.size(), at), uefi::EFI_SUCCESS);
  // The answer is expected at the aligned start, where the command was placed, not at the address
  // that was passed in.
  EXPECT_EQ(world_.client().StatusField(at + 4), uefi::EFI_SUCCESS);
  EXPECT_EQ(at[0], 0xEE);  // the skipped bytes stay
  Bytes stored;
  // Reading beside the buffer shows that the write reached the store and not just that the Status
  // field says so.
  EXPECT_EQ(world_.Get(u"Odd", kVendor, &stored), uefi::EFI_SUCCESS);
  EXPECT_EQ(stored, Bytes{9});
}

// Needs a freshly booted world: the index must still exist before the first runtime command, and
// the filter must be off. The driver's state is read directly because the statuses alone would not
// show that the index was dropped.
template <class World>
void PhasesRuntimeDropsIndexAndFilterRepeatsRefused(World& world_) {
  EXPECT_NE(world_.store()->Index, nullptr);
  EXPECT_EQ(world_.client().EnterRuntime(), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.client().EnterRuntime(), uefi::EFI_SUCCESS);  // may be repeated
  EXPECT_EQ(world_.flags()->AtRuntime, 1);
  EXPECT_EQ(world_.store()->Index, nullptr);

  // Unlike the runtime command, a second enable is answered with EFI_ALREADY_STARTED, and the flag
  // stays at 1.
  EXPECT_EQ(world_.client().EnableWriteFilter(), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.client().EnableWriteFilter(), uefi::EFI_ALREADY_STARTED);
  EXPECT_EQ(world_.flags()->WriteFilterEnabled, 1);
}

// Runs the same requests on both sides of the ready-to-lock event. Whatever registers a lock or a
// property has to come before ReachReadyToLock(), since afterwards both commands answer
// EFI_ACCESS_DENIED.
template <class World>
void LockAndPropertiesBeforeAndAfterReadyToLock(World& world_) {
  EXPECT_EQ(world_.client().SetVariable(u"Locked", kVendor, 0x07, {1}), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.client().LockVariable(u"Locked", kVendor), uefi::EFI_SUCCESS);
  EXPECT_EQ(world_.client().LockVariable(u"Locked", kVendor), uefi::EFI_SUCCESS);  // twice: still locked

  uefi::CommPropertyRecord pattern{1, 1, 0, 0, 0};  // read-only
  // The property is registered for a pattern, not for one name. Each '#' stands for a hexadecimal
  // digit, so "Boot0001" finds the record while "Boot001g" fails on its last character and has no
  // property.
  EXPECT_EQ(world_.client().SetVariableProperty(u"Boot####", kGlobal, pattern), uefi::EFI_SUCCESS);
  uefi::CommPropertyRecord read{};
  EXPECT_EQ(world_.client().GetVariableProperty(u"Boot0001", kGlobal, &read), uefi::EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&read, &pattern, sizeof(read)), 0);
  EXPECT_EQ(world_.client().GetVariableProperty(u"Boot001g", kGlobal, &read), uefi::EFI_NOT_FOUND);
  // The first field is the record's revision. With 2 there the record is refused although the
  // phase would still allow a registration, so the status comes from validation.
  uefi::CommPropertyRecord revision2{2, 0, 0, 0, 0};
  EXPECT_EQ(world_.client().SetVariableProperty(u"Other", kVendor, revision2), uefi::EFI_INVALID_PARAMETER);

  world_.ReachReadyToLock();
  // The same variable accepted a write before it was locked. The registered lock shows its effect
  // here, after the event.
  EXPECT_EQ(world_.client().SetVariable(u"Locked", kVendor, 0x07, {2}), uefi::EFI_WRITE_PROTECTED);
  // "Other" was never locked or given a property, so these two refusals come from the phase and
  // not from an earlier entry.
  EXPECT_EQ(world_.client().LockVariable(u"Other", kVendor), uefi::EFI_ACCESS_DENIED);
  EXPECT_EQ(world_.client().SetVariableProperty(u"Other", kVendor, pattern), uefi::EFI_ACCESS_DENIED);

  // The phase check of SetVariableProperty comes before the validation; the
  // lock command validates first.
  Bytes bad_property = CommClient::HeaderCommand(uefi::VAR_COMM_SET_VARIABLE_PROPERTY, 56);
  // 56 bytes are just the fixed part of a property command, with no room for a name. The malformed
  // command still gets the phase's answer, whereas the nameless 32-byte lock command below gets
  // the validation's.
  world_.client().SendRaw(bad_property, bad_property.size());
  EXPECT_EQ(world_.client().StatusField(), uefi::EFI_ACCESS_DENIED);
  Bytes bad_lock = CommClient::HeaderCommand(uefi::VAR_COMM_LOCK_VARIABLE, 32);
  world_.client().SendRaw(bad_lock, bad_lock.size());
  EXPECT_EQ(world_.client().StatusField(), uefi::EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Size boundaries: one row per case; a refused command changes nothing in the
// buffer but the Status field.

struct SizeRow {
  // Printed in failure traces, but also used as a key: EveryCommandEveryBoundary stores a second
  // variable for the row whose text starts with "next valid". Renaming that row would drop its
  // setup.
  std::string what;
  Bytes bytes;     // the command as sent
  // Kept apart from bytes.size() because the two may differ: the "runtime 7" row carries 8 bytes
  // but announces 7, and the "size 0" row announces none.
  uint64_t size;   // the size cell
  Status expect;   // Status field; EFI_NO_RESPONSE: nothing written at all
};

// Fixes the vendor GUID, so that the Get and Set rows address the same "Var" that the boundary
// case stores beforehand.
inline Bytes Variable(uint64_t command, const std::u16string& name, const Bytes& data, uint32_t attributes = 0x07) {
  return CommClient::VariableCommand(command, kVendor, attributes, name, data);
}

// Overrides NameSize / DataSize of a 48-byte command (wrap_data: the
// DataSize that makes 48 + NameSize + DataSize wrap to 0).
inline Bytes WithSizes(Bytes bytes, uint64_t name_size, uint64_t data_size, bool wrap_data = false) {
  Put(bytes, offsetof(uefi::CommVariable, NameSize), name_size);
  // With NameSize 8 this gives 2^64 - 56, and 48 + 8 + (2^64 - 56) wraps to 0. A check that merely
  // asked whether the wrapped sum stays within the length would let it through.
  if (wrap_data) data_size = ~uint64_t{0} - 48 - name_size + 1;  // 48 + NameSize + DataSize = 2^64
  Put(bytes, offsetof(uefi::CommVariable, DataSize), data_size);
  return bytes;
}

// Cuts the command or extends it with zeros, leaving the size fields inside as they were. That is
// how a row gets a length that disagrees with its own NameSize and DataSize.
inline Bytes Resized(Bytes bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

// Builds the rows for Get and Set, which share one layout and one rule: 48 + NameSize + DataSize
// must equal the length exactly, and the name must be an even, nonzero number of bytes ending in a
// terminator. The valid parameter is the status expected for the well-formed row.
inline std::vector<SizeRow> VariableRows(uint64_t command, Status valid) {
  const Bytes data{1, 2, 3, 4};
  Bytes ok = Variable(command, u"Var", data);  // 48 + 8 + 4 = 60
  const std::string tag = command == uefi::VAR_COMM_GET_VARIABLE ? "get " : "set ";
  // Where NameSize is 0, 1 or 7, DataSize is 12, 11 or 5, so the sum is still 60 and only the rule
  // on NameSize can refuse the row. Likewise 48 + 1 + 0 matches the 49-byte row. The "far past the
  // end" value is 2^64 - 2, which is even, so oddness is not what refuses it.
  std::vector<SizeRow> rows = {
      {tag + "valid", ok, 60, valid},
      {tag + "fixed part - 1", Resized(ok, 47), 47, uefi::EFI_INVALID_PARAMETER},
      {tag + "fixed part exactly", Resized(ok, 48), 48, uefi::EFI_INVALID_PARAMETER},
      {tag + "fixed part + 1, NameSize 1", WithSizes(Resized(ok, 49), 1, 0), 49, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize 0", WithSizes(ok, 0, 12), 60, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize 1", WithSizes(ok, 1, 11), 60, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize odd", WithSizes(ok, 7, 5), 60, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize one past the end", WithSizes(ok, 14, 0), 60, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize far past the end", WithSizes(ok, ~uint64_t{0} - 1, 0), 60, uefi::EFI_INVALID_PARAMETER},
      {tag + "length exact + 1", Resized(ok, 61), 61, uefi::EFI_INVALID_PARAMETER},
      {tag + "length exact - 1", Resized(ok, 59), 59, uefi::EFI_INVALID_PARAMETER},
      {tag + "DataSize wraps the sum to 0", WithSizes(ok, 8, 0, true), 60, uefi::EFI_INVALID_PARAMETER},
      {tag + "DataSize 2^64 - 1", WithSizes(ok, 8, ~uint64_t{0}), 60, uefi::EFI_INVALID_PARAMETER},
      {tag + "name without NUL", Variable(command, u"ABCD", data), 62, uefi::EFI_INVALID_PARAMETER},
  };
  // The name without its terminator: two letters in NameSize 4.
  Bytes no_nul = WithSizes(Resized(ok, 56), 4, 4);
  // The name area is bytes 48 to 51, two UTF-16 units stored low byte first. 48 + 4 + 4 equals the
  // length of 56, which leaves the absent terminator as the reason for refusal.
  no_nul[48] = 'A';
  no_nul[49] = 0;
  no_nul[50] = 'B';
  no_nul[51] = 0;
  rows.push_back({tag + "two letters, no terminator", no_nul, 56, uefi::EFI_INVALID_PARAMETER});
  // Fix the "name without NUL" row: NameSize 8 over "ABCD" leaves 'C','D' last.
  Put(rows[13].bytes, offsetof(uefi::CommVariable, NameSize), uint64_t{8});
  // The command is 62 bytes long: 48 + 10 for "ABCD" with its terminator + 4 data bytes. NameSize
  // 8 and DataSize 6 keep the sum at 62 while moving the terminator out of the name. Index 13
  // counts rows from the top of the list above, so a row inserted before it means changing the
  // index here.
  Put(rows[13].bytes, offsetof(uefi::CommVariable, DataSize), uint64_t{6});
  // NameSize up to the buffer's end (DataSize 0, the name padded with NULs).
  Bytes to_end = WithSizes(ok, 12, 0);
  // The four data bytes at 56 to 59 become part of the name area when NameSize is 12, so they must
  // be zero for the name to end in a terminator. The sum still fits: 48 + 12 + 0 = 60.
  std::fill(to_end.begin() + 56, to_end.end(), 0);
  // With DataSize 0 the same well-formed command means two things: Get has no room for the 4
  // stored bytes, while Set with no data deletes "Var", which succeeds because the variable was
  // stored first.
  rows.push_back({tag + "NameSize up to the end", to_end, 60,
                  command == uefi::VAR_COMM_GET_VARIABLE ? uefi::EFI_BUFFER_TOO_SMALL : uefi::EFI_SUCCESS});
  return rows;
}

// Same vendor GUID as the variable rows. room is passed on to the client's command builder and is
// 0 unless a caller asks for more.
inline Bytes NameCmd(uint64_t command, const std::u16string& name, uint64_t room = 0) {
  return CommClient::NameCommand(command, kVendor, name, room);
}
// Takes the field's offset as an argument because NameSize is looked up in two different
// structures, the name command and the property command.
inline Bytes WithNameSize(Bytes bytes, uint64_t offset, uint64_t name_size) {
  Put(bytes, offset, name_size);
  return bytes;
}

// Builds the rows for GetNext and Lock, whose commands carry a name and no data, so 32 + NameSize
// must equal the length. The two differ on an odd NameSize and on the empty name, hence the
// per-command statuses further down.
inline std::vector<SizeRow> NameRows(uint64_t command, Status valid) {
  const std::string tag = command == uefi::VAR_COMM_LOCK_VARIABLE ? "lock " : "next ";
  const uint64_t at = offsetof(uefi::CommVariableName, NameSize);
  Bytes ok = NameCmd(command, u"Var");  // 32 + 8
  std::vector<SizeRow> rows = {
      {tag + "valid", ok, 40, valid},
      {tag + "fixed part - 1", Resized(ok, 31), 31, uefi::EFI_INVALID_PARAMETER},
      {tag + "fixed part exactly", Resized(ok, 32), 32, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize 0", WithNameSize(Resized(ok, 32), at, 0), 32, uefi::EFI_INVALID_PARAMETER},
      {tag + "fixed part + 1, NameSize 1", WithNameSize(Resized(ok, 33), at, 1), 33, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize one past the end", WithNameSize(ok, at, 9), 40, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize wraps the sum to the length", WithNameSize(ok, at, ~uint64_t{0} - 23), 40,
       uefi::EFI_INVALID_PARAMETER},
      {tag + "length exact + 1", Resized(ok, 41), 41, uefi::EFI_INVALID_PARAMETER},
      {tag + "no NUL in the name area", NameCmd(command, u"Var"), 40, uefi::EFI_INVALID_PARAMETER},
  };
  // Byte 38 is 32 + 3 * 2, the low byte of the fourth character; byte 39 stays 0. This relies on
  // the row being last in the list, so it must run before the rows appended below.
  rows.back().bytes[38] = 'x';  // the terminator becomes a letter
  // NameSize 2: the empty name (GetNext: the first variable, "Var", which
  // needs 8 bytes; Lock: an empty name is refused by the policy engine).
  rows.push_back({tag + "NameSize 2, empty name", NameCmd(command, u""), 34,
                  command == uefi::VAR_COMM_LOCK_VARIABLE ? uefi::EFI_INVALID_PARAMETER : uefi::EFI_BUFFER_TOO_SMALL});
  // An odd NameSize: GetNext allows it, Lock does not.
  Bytes odd = Resized(NameCmd(command, u""), 37);
  // 32 + 5 = 37, so the length is right. The five name bytes are zero, so the name reads as empty.
  // GetNext then lacks room for its answer, and Lock refuses the row.
  Put(odd, at, uint64_t{5});
  rows.push_back({tag + "NameSize odd", odd, 37,
                  command == uefi::VAR_COMM_LOCK_VARIABLE ? uefi::EFI_INVALID_PARAMETER : uefi::EFI_BUFFER_TOO_SMALL});
  return rows;
}

// The record has revision 1 and, unlike the one in the lock case, 0 in its second field, so it
// does not make "Var" read-only.
inline Bytes PropertyCmd(uint64_t command, const std::u16string& name) {
  return CommClient::PropertyCommand(command, kVendor, name, uefi::CommPropertyRecord{1, 0, 0, 0, 0x100});
}

// Builds the rows for the two property commands. Their length rule is looser than for the other
// named commands: 56 + NameSize is a lower limit, so there is no "length exact + 1" refusal here.
inline std::vector<SizeRow> PropertyRows(uint64_t command, Status valid) {
  const std::string tag = command == uefi::VAR_COMM_SET_VARIABLE_PROPERTY ? "setprop " : "getprop ";
  const uint64_t at = offsetof(uefi::CommVariableProperty, NameSize);
  Bytes ok = PropertyCmd(command, u"Var");  // 56 + 8
  // ok is 64 bytes, so NameSize 0, 1 and 7 would fit the length and are refused for their own
  // value. NameSize 10 needs 66 bytes. 2^64 - 2 is even but would wrap a careless sum to 54.
  return {
      {tag + "valid", ok, 64, valid},
      {tag + "fixed part - 1", Resized(ok, 55), 55, uefi::EFI_INVALID_PARAMETER},
      {tag + "fixed part exactly", Resized(ok, 56), 56, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize 0", WithNameSize(ok, at, 0), 64, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize 1", WithNameSize(ok, at, 1), 64, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize odd", WithNameSize(ok, at, 7), 64, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize one past the end", WithNameSize(ok, at, 10), 64, uefi::EFI_INVALID_PARAMETER},
      {tag + "NameSize near 2^64", WithNameSize(ok, at, ~uint64_t{0} - 1), 64, uefi::EFI_INVALID_PARAMETER},
      // At least 56 + NameSize: room after the name is allowed.
      {tag + "room after the name", Resized(ok, 72), 72, valid},
  };
}

// Collects the rows for both the boundary case and the pool case. The expected statuses assume a
// fresh world that holds "Var"; the pool case reuses one world and does not compare them.
inline std::vector<SizeRow> AllSizeRows() {
  std::vector<SizeRow> rows;
  auto add = [&rows](std::vector<SizeRow> more) {
    for (SizeRow& row : more) rows.push_back(std::move(row));
  };
  add(VariableRows(uefi::VAR_COMM_GET_VARIABLE, uefi::EFI_SUCCESS));
  add(VariableRows(uefi::VAR_COMM_SET_VARIABLE, uefi::EFI_SUCCESS));
  add(NameRows(uefi::VAR_COMM_GET_NEXT_VARIABLE_NAME, uefi::EFI_SUCCESS));
  add(NameRows(uefi::VAR_COMM_LOCK_VARIABLE, uefi::EFI_SUCCESS));
  add(PropertyRows(uefi::VAR_COMM_SET_VARIABLE_PROPERTY, uefi::EFI_SUCCESS));
  // No property is registered in a fresh world, so even a well-formed query ends in EFI_NOT_FOUND.
  add(PropertyRows(uefi::VAR_COMM_GET_VARIABLE_PROPERTY, uefi::EFI_NOT_FOUND));
  Bytes qvi = CommClient::HeaderCommand(uefi::VAR_COMM_QUERY_VARIABLE_INFO, 41);
  // The attributes are set before the command is resized, so the rows of 39, 40 and 41 bytes carry
  // the same request and differ in length alone.
  Put(qvi, 8, uint32_t{0x07});
  rows.push_back({"query 39", Resized(qvi, 39), 39, uefi::EFI_INVALID_PARAMETER});
  rows.push_back({"query 40", Resized(qvi, 40), 40, uefi::EFI_SUCCESS});
  rows.push_back({"query 41", qvi, 41, uefi::EFI_INVALID_PARAMETER});
  for (uint64_t command : {uefi::VAR_COMM_ENTER_RUNTIME, uefi::VAR_COMM_ENABLE_WRITE_FILTER}) {
    std::string tag = command == uefi::VAR_COMM_ENTER_RUNTIME ? "runtime " : "filter ";
    // Seven bytes cannot hold the 8-byte field that carries the command and later the Status, so
    // no answer is possible and the buffer must stay as it was.
    rows.push_back({tag + "7", CommClient::HeaderCommand(command, 8), 7, uefi::EFI_NO_RESPONSE});
    rows.push_back({tag + "8", CommClient::HeaderCommand(command, 8), 8, uefi::EFI_SUCCESS});
    rows.push_back({tag + "9", CommClient::HeaderCommand(command, 9), 9, uefi::EFI_INVALID_PARAMETER});
  }
  // 64 bytes exceed the largest fixed part used here, 56, so shortness does not explain the
  // refusal; the command number does.
  rows.push_back({"unknown command", CommClient::HeaderCommand(0xC000000000000009ull, 64), 64,
                  uefi::EFI_INVALID_PARAMETER});
  rows.push_back({"command 0", CommClient::HeaderCommand(0, 64), 64, uefi::EFI_INVALID_PARAMETER});
  rows.push_back({"size 0", CommClient::HeaderCommand(uefi::VAR_COMM_ENTER_RUNTIME, 8), 0, uefi::EFI_NO_RESPONSE});
  return rows;
}

// Boots a new world for each row because some commands leave lasting state behind: entering
// runtime, enabling the filter, locking a name or deleting "Var" would change the answers to later
// rows.
template <class World>
void EveryCommandEveryBoundary() {
  for (const SizeRow& row : AllSizeRows()) {
    SCOPED_TRACE(row.what);
    World world(false);
    ASSERT_TRUE(world.Boot());
    // Get finds "Var" with 4 bytes; GetNext of "Var" then has a known start.
    ASSERT_EQ(world.Set(u"Var", kVendor, 0x07, {7, 7, 7, 7}), uefi::EFI_SUCCESS);
    // The valid GetNext row starts at "Var" and has 8 bytes of room. "Wz" with its terminator
    // needs 6, so a known successor exists and fits.
    if (row.what.rfind("next valid", 0) == 0) { ASSERT_EQ(world.Set(u"Wz", kVendor, 0x07, {1}), uefi::EFI_SUCCESS); }
    uint8_t* at = world.machine().below_smram() + 0x100;
    Bytes padded = row.bytes;
    padded.resize(row.bytes.size() + 16, 0xA5);  // bytes past the length must not change either
    // The size announced is the row's own, not the padded one. The 16 filler bytes lie beyond what
    // the handler may touch.
    world.client().SendRaw(padded, row.size, at);
    Bytes after(at, at + padded.size());
    Status status = world.client().StatusField(at);
    uint64_t command;
    std::memcpy(&command, row.bytes.data(), 8);
    // The whole buffer is compared, including its first 8 bytes, which must still hold the command
    // number. The status read above means nothing for these rows, so the loop moves on without
    // looking at it.
    if (row.expect == uefi::EFI_NO_RESPONSE) {
      EXPECT_EQ(after, padded);
      continue;
    }
    EXPECT_EQ(status, row.expect) << std::hex << status;
    // Any expected status other than EFI_INVALID_PARAMETER counts as an answer that may have
    // rewritten fields within the command, such as a required size after EFI_BUFFER_TOO_SMALL.
    // Those rows get the weaker check on the tail.
    bool service_answer = row.expect != uefi::EFI_INVALID_PARAMETER;
    if (!service_answer) {
      // Refused: only the Status field changed.
      Bytes expected = padded;
      // The Status field overlays the command number at offset 0. Using the status actually
      // received keeps this comparison about the other bytes; a mismatch in the status itself is
      // reported above.
      std::memcpy(expected.data(), &status, 8);
      EXPECT_EQ(after, expected);
    } else {
      // Nothing is ever written past the command's length.
      EXPECT_TRUE(std::equal(after.begin() + static_cast<long>(row.size), after.end(),
                             padded.begin() + static_cast<long>(row.size)));
    }
  }
  // The valid GetNext row: the variable after "Var" comes back.
  World world(false);
  // The loop looks at statuses and untouched bytes, not at the returned name, so the content of a
  // GetNext answer is checked separately here.
  ASSERT_TRUE(world.Boot());
  ASSERT_EQ(world.Set(u"Var", kVendor, 0x07, {1}), uefi::EFI_SUCCESS);
  ASSERT_EQ(world.Set(u"Wz", kVendor, 0x07, {1}), uefi::EFI_SUCCESS);
  std::u16string name = u"Var";
  Guid guid = kVendor;
  EXPECT_EQ(world.client().GetNextVariableName(&name, &guid, 8), uefi::EFI_SUCCESS);
  EXPECT_EQ(name, u"Wz");
}

// ---------------------------------------------------------------------------
// Placement: the buffer check refuses every buffer that touches SMRAM, and
// nothing is written anywhere (SMRAM and the buffer compared whole).

inline EFIAPI Status AcceptEverything(const void*, uint64_t) { return uefi::EFI_SUCCESS; }
// A platform check that agrees to everything. Rows that install it show that the handler refuses
// SMRAM by its own range test. The object has static lifetime because the driver's state keeps a
// pointer to it.
inline const uefi::BufferCheckService kWeakCheck = {AcceptEverything};

// Raises one and the same Set command from different places and judges the result by the store and
// by memory. The command is 64 bytes: 48 + 14 for "Placed" with its terminator + 2 data bytes.
template <class World>
void BuffersTouchingSmramRefusedWithNothingWritten() {
  const Bytes command = CommClient::VariableCommand(uefi::VAR_COMM_SET_VARIABLE, kVendor, 0x07, u"Placed", {1, 2});
  const uint64_t n = command.size();
  struct Row {
    std::string what;
    // Callables, because the addresses depend on a machine that exists only once the row's world
    // has been created.
    std::function<uint8_t*(platform::Machine&)> where;  // start of the buffer
    std::function<uint64_t(platform::Machine&)> size;   // 0: the command's size
    bool weak_platform_check;
    bool no_check_service;
    bool accepted;
  };
  auto fixed = [n](platform::Machine&) { return n; };
  // With n = 64, a start at base - 64 ends on the byte before SMRAM and is accepted, while base -
  // 63 puts one byte inside and is refused. The spanning row has both ends outside, so testing the
  // end points alone would miss it. The wrapping row starts at 2^64 - 64 with size 0x100, so its
  // end wraps round to 0xC0.
  const std::vector<Row> rows = {
      {"ends at SMRAM's first byte (touching, outside)", [n](platform::Machine& m) { return m.smram_base() - n; }, fixed,
       false, false, true},
      {"starts right after SMRAM", [](platform::Machine& m) { return m.smram_end(); }, fixed, false, false, true},
      {"last byte inside SMRAM", [n](platform::Machine& m) { return m.smram_base() - n + 1; }, fixed, false, false,
       false},
      {"first byte inside SMRAM", [](platform::Machine& m) { return m.smram_end() - 1; }, fixed, false, false, false},
      {"inside SMRAM", [](platform::Machine& m) { return m.smram_base() + m.smram_bytes() / 2; }, fixed, false, false,
       false},
      {"spans SMRAM",
       [](platform::Machine& m) { return m.smram_base() - 0x100; },
       [](platform::Machine& m) { return m.smram_bytes() + 0x200; }, false, false, false},
      {"wraps at 2^64", [](platform::Machine&) { return reinterpret_cast<uint8_t*>(~uint64_t{0} - 0x3F); },
       [](platform::Machine&) { return uint64_t{0x100}; }, false, false, false},
      {"size 2^64 - 1", [](platform::Machine& m) { return m.below_smram(); },
       [](platform::Machine&) { return ~uint64_t{0}; }, false, false, false},
      {"inside SMRAM, weak platform check", [](platform::Machine& m) { return m.smram_base() + m.smram_bytes() / 2; },
       fixed, true, false, false},
      {"last byte inside SMRAM, weak platform check", [n](platform::Machine& m) { return m.smram_base() - n + 1; },
       fixed, true, false, false},
      {"outside, no check service", [](platform::Machine& m) { return m.below_smram(); }, fixed, false, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World world(false);
    ASSERT_TRUE(world.Boot());
    platform::Machine& m = world.machine();
    // Changed after Boot(), once the driver's state exists. The world is discarded after the row,
    // so nothing has to be restored.
    if (row.weak_platform_check) world.interfaces()->BufferCheck = &kWeakCheck;
    if (row.no_check_service) world.interfaces()->BufferCheck = nullptr;
    uint8_t* at = row.where(m);
    uint64_t size = row.size(m);
    // Tells whether the test itself can write the command at that address. The range runs from
    // below SMRAM to above it and includes SMRAM, so commands inside it are really present.
    // Comparing bytes with high - start avoids an overflow in start + bytes.
    auto writable = [&m](uint8_t* p, uint64_t bytes) {
      uint64_t start = reinterpret_cast<uint64_t>(p);
      uint64_t low = reinterpret_cast<uint64_t>(m.below_smram());
      uint64_t high = reinterpret_cast<uint64_t>(m.above_smram() + m.outside_bytes());
      return start >= low && start < high && bytes <= high - start;
    };
    // Checked with the command's real length n rather than the row's size. The command is
    // therefore in place even for the row that announces 2^64 - 1 bytes, and is left out for the
    // address near 2^64.
    bool place = writable(at, n);
    if (place) std::memcpy(at, command.data(), n);
    // Taken after the command is placed, since for rows inside SMRAM that copy itself changes
    // SMRAM.
    Bytes smram_before = world.Smram();
    Bytes around_before;
    if (place) around_before.assign(at, at + n);
    uint64_t cell = size;
    // Raising succeeds for refused buffers too, so a refusal shows only in what was not stored and
    // not written.
    EXPECT_EQ(world.client().Raise(at, &cell), uefi::EFI_SUCCESS);
    Bytes stored;
    // This lookup runs before SMRAM is compared, so it falls within the comparison: a search that
    // finds nothing must leave SMRAM unchanged as well.
    Status found = world.Get(u"Placed", kVendor, &stored);
    if (row.accepted) {
      EXPECT_EQ(world.client().StatusField(at), uefi::EFI_SUCCESS);
      EXPECT_EQ(found, uefi::EFI_SUCCESS);
      continue;
    }
    EXPECT_EQ(found, uefi::EFI_NOT_FOUND);
    EXPECT_TRUE(world.Smram() == smram_before) << "SMRAM changed";
    // Not even a Status is written to a refused buffer, so the command number at its start must
    // survive.
    if (place) { EXPECT_EQ(Bytes(at, at + n), around_before); }
  }
}

// ---------------------------------------------------------------------------
// The write filter

template <class World>
void OnlyCounterSuccessorsAndUnprotectedNamesPassWhileOn() {
  const Guid counter_guid = {0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
  const Guid mor_guid = {0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
  const Guid guid_77fa = {0x77FA9ABD, 0x0359, 0x4D32, {0xBD, 0x60, 0x28, 0xF4, 0xE7, 0x8F, 0x78, 0x4B}};
  const Guid defaults_guid = {0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
  // Little-endian bytes of the counter, the form in which it is stored: 6 becomes {6, 0, 0, 0}.
  auto u32 = [](uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  struct Row {
    std::string what;
    std::u16string name;
    Guid guid;
    uint32_t attributes;
    Bytes data;
    bool counter_stored;  // "MonotonicCounter" holds 5 (0xFFFFFFFF for the wrap row) before
    bool filter_on;
    Status expect;
  };
  // With 5 stored, 6 is the one successor that passes; 5 and 7 are refused, and so is a 6 spread
  // over 8 bytes. Without a stored counter there is nothing to compare with, which gives
  // EFI_DEVICE_ERROR instead. The row with the filter off shows that the filter causes the refusal
  // of 7, and "Counter2" shows that another name under the same GUID is refused too.
  const std::vector<Row> rows = {
      {"counter +1", u"MonotonicCounter", counter_guid, 0x07, u32(6), true, true, uefi::EFI_SUCCESS},
      {"counter same", u"MonotonicCounter", counter_guid, 0x07, u32(5), true, true, uefi::EFI_WRITE_PROTECTED},
      {"counter +2", u"MonotonicCounter", counter_guid, 0x07, u32(7), true, true, uefi::EFI_WRITE_PROTECTED},
      {"counter size 8", u"MonotonicCounter", counter_guid, 0x07, Bytes{6, 0, 0, 0, 0, 0, 0, 0}, true, true,
       uefi::EFI_WRITE_PROTECTED},
      {"counter not stored", u"MonotonicCounter", counter_guid, 0x07, u32(1), false, true, uefi::EFI_DEVICE_ERROR},
      {"counter +2, filter off", u"MonotonicCounter", counter_guid, 0x07, u32(7), true, false, uefi::EFI_SUCCESS},
      {"other name under the counter GUID", u"Counter2", counter_guid, 0x07, u32(1), true, true,
       uefi::EFI_WRITE_PROTECTED},
      {"PK unauthenticated", u"PK", kGlobal, 0x07, Bytes{1}, false, true, uefi::EFI_WRITE_PROTECTED},
      {"MOR control passes", u"MemoryOverwriteRequestControl", mor_guid, 0x07, Bytes{1}, false, true,
       uefi::EFI_SUCCESS},
      {"77FA namespace is not protected here", u"Any", guid_77fa, 0x07, Bytes{1}, false, true, uefi::EFI_SUCCESS},
      {"StdDefaults", u"StdDefaults", defaults_guid, 0x07, Bytes{1}, false, true, uefi::EFI_WRITE_PROTECTED},
      {"ordinary variable", u"Plain", kVendor, 0x07, Bytes{1}, false, true, uefi::EFI_SUCCESS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World world;
    ASSERT_TRUE(world.Boot());
    // Stored before the filter goes on, so the starting value does not have to be anyone's
    // successor.
    if (row.counter_stored) { ASSERT_EQ(world.Set(u"MonotonicCounter", counter_guid, 0x07, u32(5)), uefi::EFI_SUCCESS); }
    if (row.filter_on) { ASSERT_EQ(world.client().EnableWriteFilter(), uefi::EFI_SUCCESS); }
    // The write under test goes through the communication buffer, unlike the preparation above,
    // which uses the path beside it.
    EXPECT_EQ(world.client().SetVariable(row.name, row.guid, row.attributes, row.data), row.expect);
  }
  // The counter wraps modulo 2^32; "PK" with time-based authentication
  // reaches SetVariable (its authentication refuses this payload instead).
  World world;
  ASSERT_TRUE(world.Boot());
  // 0xFFFFFFFF + 1 is 0 in 32 bits, so 0 counts as the successor of the largest value.
  ASSERT_EQ(world.Set(u"MonotonicCounter", counter_guid, 0x07, u32(0xFFFFFFFF)), uefi::EFI_SUCCESS);
  ASSERT_EQ(world.client().EnableWriteFilter(), uefi::EFI_SUCCESS);
  EXPECT_EQ(world.client().SetVariable(u"MonotonicCounter", counter_guid, 0x07, u32(0)), uefi::EFI_SUCCESS);
  // 0x27 is 0x07 plus 0x20, the time-based authentication attribute; the table's "PK" row without
  // it was stopped by the filter. 64 zero bytes are no valid authentication, so an error is still
  // expected, just not the filter's EFI_WRITE_PROTECTED.
  Status pk = world.client().SetVariable(u"PK", kGlobal, 0x27, Bytes(64, 0));
  EXPECT_NE(pk, uefi::EFI_WRITE_PROTECTED);
  EXPECT_TRUE(uefi::IsError(pk));
}

// ---------------------------------------------------------------------------
// Pool copies are released on every path.

template <class World>
void EveryCommandReleasesItsPoolCopies() {
  // One world serves all the rows here, in contrast to the boundary case, so state from earlier
  // commands carries over. Only allocation counts are compared in the loop.
  World world_(false);
  ASSERT_TRUE(world_.Boot());
  for (const SizeRow& row : AllSizeRows()) {
    // Counted anew for each row, because an earlier lock or property command may have kept an
    // entry.
    size_t live = world_.machine().LiveSmmAllocations();
    uint8_t* at = world_.machine().below_smram();
    world_.client().SendRaw(row.bytes, row.size, at);
    // A registration that succeeded keeps its entry; nothing else stays.
    if (uefi::IsError(world_.client().StatusField(at))) {
      EXPECT_EQ(world_.machine().LiveSmmAllocations(), live) << row.what;
    }
    // Cleared directly in the driver's flags so that a row which enabled the filter does not
    // affect the rows after it.
    world_.flags()->WriteFilterEnabled = 0;
  }
  size_t live = world_.machine().LiveSmmAllocations();
  // An exhausted pool while copying data larger than the staging block:
  // EFI_OUT_OF_RESOURCES, nothing stored.
  world_.machine().SetSmmAllocationFailure([](uint64_t) { return true; });
  // The data alone is as large as the staging block, so the command with its fixed part and name
  // cannot fit there and needs the pool, which now refuses each request.
  EXPECT_EQ(world_.client().SetVariable(u"NoPool", kVendor, 0x07, Bytes(nvram::kCommStagingBytes, 1)),
            uefi::EFI_OUT_OF_RESOURCES);
  // Looked up while allocations still fail, so a search for an absent name must work without the
  // pool.
  EXPECT_EQ(world_.Get(u"NoPool", kVendor, nullptr), uefi::EFI_NOT_FOUND);
  world_.machine().SetSmmAllocationFailure(nullptr);
  // The failed copy must leave nothing allocated either, so the count equals the one taken before
  // the failure was switched on.
  EXPECT_EQ(world_.machine().LiveSmmAllocations(), live);
}

}  // namespace comm_test
