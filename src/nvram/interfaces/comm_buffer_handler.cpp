// The communication-buffer SMI handler: the commands of the non-SMM half of
// the variable service.
//
// The buffer is caller memory the caller can change while the handler runs.
// Every byte the handler uses is copied once through the caller-buffer type:
// the command word, then the rest of the command's fixed part into a local
// record, then the name and data into SMRAM (the staging block or pool
// blocks). Checks and services
// see only those copies; results go back through its write-only accessors.
// The services answer into SMRAM too (the value of GetVariable, the outputs
// of QueryVariableInfo), so no service ever holds a pointer into the buffer.
#include "nvram/interfaces/interfaces.h"
#include "nvram/flash/reclaim.h"
#include "nvram/services/query_variable_info.h"
#include "nvram/services/services.h"
#include "nvram/services/set_variable.h"
#include "nvram/store/name_index.h"
#include "smm_frame/caller_buffer.h"
#include "smm_frame/frame.h"
#include "text/bounded_string.h"
#include "uefi/nvram_hand_over.h"

namespace nvram {

using frame::CallerBuffer;

InterfacesState gInterfaces{};

void ResetInterfaces() { gInterfaces = InterfacesState{}; }

namespace {

constexpr Guid kMonotonicCounterGuid = {
    0x01368881, 0xC4AD, 0x4B1D, {0xB6, 0x31, 0xD5, 0x7A, 0x8E, 0xC8, 0xDB, 0x6B}};
constexpr Guid kMorControlGuid = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
constexpr Guid kMorLockGuid = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
constexpr Char16 kMonotonicCounterName[] = u"MonotonicCounter";

// No stored value is larger than one record can hold (64 KiB), so the SMRAM
// block a GetVariable answers into never needs to be larger, whatever room
// the caller offers.
constexpr uint64_t kMaxValueRoom = 0x10000;

// An SMRAM block for one command: from the staging block when it fits, else
// from the pool; released on every way out (the staging block as a whole
// when the command ends).
struct PoolCopy {
  void* Block = nullptr;
  bool Pooled = false;
  PoolCopy() = default;
  PoolCopy(const PoolCopy&) = delete;
  PoolCopy& operator=(const PoolCopy&) = delete;
  ~PoolCopy() {
    if (Pooled) frame::FreePool(Block);
  }
  // Null when the pool is exhausted.
  void* Take(uint64_t bytes) {
    uint64_t rounded = (bytes + 7) & ~uint64_t{7};
    if (gInterfaces.Staging != nullptr && rounded >= bytes &&
        rounded <= kCommStagingBytes - gInterfaces.StagingUsed) {
      Block = gInterfaces.Staging + gInterfaces.StagingUsed;
      gInterfaces.StagingUsed += rounded;
      return Block;
    }
    Block = frame::AllocatePool(bytes != 0 ? bytes : 1);
    Pooled = Block != nullptr;
    return Block;
  }
  // Copies caller bytes [offset, offset + bytes) into a new block.
  void* CopyIn(const CallerBuffer& buffer, uint64_t offset, uint64_t bytes) {
    if (Take(bytes) == nullptr) return nullptr;
    if (!buffer.CopyIn(offset, bytes, Block)) return nullptr;
    return Block;
  }
};

// A name copied into SMRAM, NameSize bytes, its last character NUL.
struct NameArgs {
  PoolCopy Copy;
  uint64_t Size = 0;
  const Char16* Name() const { return static_cast<const Char16*>(Copy.Block); }
};

// The checks every command with a name makes, in order: the length exceeds
// the fixed part (whose rest, after the command word, is then copied into
// `fixed`), NameSize is at least 2 and even and fits after the fixed part
// (exactly, when `exact`), and the copied name ends with a NUL character.
// `name_size_at` is NameSize's offset within the fixed part; `copy_bytes` is
// how much of the fixed part is copied (a Get command need not read its
// output fields).
Status CopyNamedCommand(const CallerBuffer& buffer, uint64_t fixed_size, uint64_t copy_bytes,
                        uint64_t name_size_at, void* fixed, NameArgs* name) {
  if (buffer.Size() <= fixed_size) return uefi::EFI_INVALID_PARAMETER;
  auto* record = static_cast<uint8_t*>(fixed);
  if (!buffer.CopyIn(sizeof(uint64_t), copy_bytes - sizeof(uint64_t), record + sizeof(uint64_t))) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t name_size;
  uefi::CopyMem(&name_size, record + name_size_at, sizeof(name_size));
  if (name_size < 2 || (name_size & 1) != 0) return uefi::EFI_INVALID_PARAMETER;
  if (name_size > buffer.Size() - fixed_size) return uefi::EFI_INVALID_PARAMETER;
  if (name->Copy.CopyIn(buffer, fixed_size, name_size) == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  name->Size = name_size;
  if (name->Name()[name_size / 2 - 1] != 0) return uefi::EFI_INVALID_PARAMETER;
  return uefi::EFI_SUCCESS;
}

// The total a Get/SetVariable buffer must have; FALSE when the sum wraps.
bool VariableLengthMatches(const CallerBuffer& buffer, const uefi::CommVariable& fixed) {
  uint64_t total;
  if (!frame::SumSizes(&total, sizeof(uefi::CommVariable), fixed.NameSize, fixed.DataSize)) return false;
  return total == buffer.Size();
}

Status GetVariableCommand(const CallerBuffer& buffer) {
  uefi::CommVariable fixed{};
  NameArgs name;
  Status status = CopyNamedCommand(buffer, sizeof(fixed), sizeof(fixed), offsetof(uefi::CommVariable, NameSize),
                                   &fixed, &name);
  if (status != uefi::EFI_SUCCESS) return status;
  if (!VariableLengthMatches(buffer, fixed)) return uefi::EFI_INVALID_PARAMETER;

  uint64_t room = fixed.DataSize < kMaxValueRoom ? fixed.DataSize : kMaxValueRoom;
  PoolCopy value;
  if (room != 0 && value.Take(room) == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  uint32_t attributes = fixed.Attributes;
  uint64_t size = room;
  status = GetVariable(name.Name(), &fixed.VendorGuid, &attributes, &size, value.Block);
  if (attributes != fixed.Attributes) {
    buffer.WriteValue(offsetof(uefi::CommVariable, Attributes), attributes);
  }
  if (status == uefi::EFI_SUCCESS && size != 0) {
    buffer.Write(sizeof(fixed) + name.Size, value.Block, size < room ? size : room);
  }
  buffer.WriteValue(offsetof(uefi::CommVariable, DataSize), size);
  return status;
}

Status GetNextVariableNameCommand(const CallerBuffer& buffer) {
  uefi::CommVariableName fixed{};
  if (buffer.Size() <= sizeof(fixed)) return uefi::EFI_INVALID_PARAMETER;
  if (!buffer.CopyIn(sizeof(uint64_t), sizeof(fixed) - sizeof(uint64_t), &fixed.NameSize)) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t total;
  if (!frame::SumSizes(&total, sizeof(fixed), fixed.NameSize) || total != buffer.Size()) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  if (fixed.NameSize < 2) return uefi::EFI_INVALID_PARAMETER;
  // The service may write a whole character at the end of an odd area, so
  // the block is one byte larger than what was copied into it.
  PoolCopy copy;
  if (copy.Take(fixed.NameSize + 1) == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  if (!buffer.CopyIn(sizeof(fixed), fixed.NameSize, copy.Block)) return uefi::EFI_INVALID_PARAMETER;
  static_cast<uint8_t*>(copy.Block)[fixed.NameSize] = 0;
  auto* name = static_cast<Char16*>(copy.Block);
  uint64_t chars = fixed.NameSize / 2;
  if (BoundedStrLength(name, chars) >= chars) return uefi::EFI_INVALID_PARAMETER;

  uint64_t size = fixed.NameSize;
  Guid guid = fixed.VendorGuid;
  Status status = GetNextVariableName(&size, name, &guid);
  if (status == uefi::EFI_SUCCESS) {
    uint64_t length = BoundedStrLength(name, chars);
    uint64_t bytes = (length < chars ? length + 1 : chars) * sizeof(Char16);
    buffer.Write(sizeof(fixed), name, bytes);
    buffer.WriteValue(offsetof(uefi::CommVariableName, VendorGuid), guid);
  }
  buffer.WriteValue(offsetof(uefi::CommVariableName, NameSize), size);
  return status;
}

Status SetVariableCommand(const CallerBuffer& buffer) {
  uefi::CommVariable fixed{};
  NameArgs name;
  Status status = CopyNamedCommand(buffer, sizeof(fixed), sizeof(fixed), offsetof(uefi::CommVariable, NameSize),
                                   &fixed, &name);
  if (status != uefi::EFI_SUCCESS) return status;
  if (!VariableLengthMatches(buffer, fixed)) return uefi::EFI_INVALID_PARAMETER;
  PoolCopy data;
  if (fixed.DataSize != 0 && data.CopyIn(buffer, sizeof(fixed) + name.Size, fixed.DataSize) == nullptr) {
    return uefi::EFI_OUT_OF_RESOURCES;
  }
  if (gDriverFlags.WriteFilterEnabled != 0 &&
      (fixed.Attributes & uefi::EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) == 0) {
    status = CommWriteFilter(name.Name(), &fixed.VendorGuid, fixed.DataSize, data.Block);
    if (status != uefi::EFI_SUCCESS) return status;
  }
  return SetVariable(name.Name(), &fixed.VendorGuid, fixed.Attributes, fixed.DataSize, data.Block);
}

Status QueryVariableInfoCommand(const CallerBuffer& buffer) {
  if (buffer.Size() != sizeof(uefi::CommQueryVariableInfo)) return uefi::EFI_INVALID_PARAMETER;
  uint32_t attributes = 0;
  if (!buffer.CopyIn(offsetof(uefi::CommQueryVariableInfo, Attributes), sizeof(attributes), &attributes)) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t out[3] = {0, 0, 0};
  Status status = QueryVariableInfo(attributes, &out[0], &out[1], &out[2]);
  if (!uefi::IsError(status)) {
    buffer.Write(offsetof(uefi::CommQueryVariableInfo, MaximumVariableStorageSize), out, sizeof(out));
  }
  return status;
}

Status LockVariableCommand(const CallerBuffer& buffer) {
  uefi::CommVariableName fixed{};
  NameArgs name;
  Status status = CopyNamedCommand(buffer, sizeof(fixed), sizeof(fixed), offsetof(uefi::CommVariableName, NameSize),
                                   &fixed, &name);
  if (status != uefi::EFI_SUCCESS) return status;
  uint64_t total;
  if (!frame::SumSizes(&total, sizeof(fixed), name.Size) || total != buffer.Size()) {
    return uefi::EFI_INVALID_PARAMETER;
  }
  if (gDriverFlags.ReadyToLockReached != 0) return uefi::EFI_ACCESS_DENIED;
  return LockVariableNow(name.Name(), &fixed.VendorGuid);
}

Status EnterRuntimeCommand(const CallerBuffer& buffer) {
  if (buffer.Size() != sizeof(uefi::CommHeader)) return uefi::EFI_INVALID_PARAMETER;
  gDriverFlags.AtRuntime = 1;
  DropNameIndex();
  return uefi::EFI_SUCCESS;
}

Status EnableWriteFilterCommand(const CallerBuffer& buffer) {
  if (buffer.Size() != sizeof(uefi::CommHeader)) return uefi::EFI_INVALID_PARAMETER;
  if (gDriverFlags.WriteFilterEnabled != 0) return uefi::EFI_ALREADY_STARTED;
  gDriverFlags.WriteFilterEnabled = 1;
  return uefi::EFI_SUCCESS;
}

Status SetVariablePropertyCommand(const CallerBuffer& buffer) {
  if (gDriverFlags.ReadyToLockReached != 0) return uefi::EFI_ACCESS_DENIED;
  uefi::CommVariableProperty fixed{};
  NameArgs name;
  Status status = CopyNamedCommand(buffer, sizeof(fixed), sizeof(fixed),
                                   offsetof(uefi::CommVariableProperty, NameSize), &fixed, &name);
  if (status != uefi::EFI_SUCCESS) return status;
  VariableProperty record;
  static_assert(sizeof(record) == sizeof(fixed.Property));
  uefi::CopyMem(&record, &fixed.Property, sizeof(record));
  return SetVariableProperty(name.Name(), &fixed.VendorGuid, &record);
}

Status GetVariablePropertyCommand(const CallerBuffer& buffer) {
  uefi::CommVariableProperty fixed{};
  NameArgs name;
  // The record is output only: the copy stops before it.
  Status status = CopyNamedCommand(buffer, sizeof(fixed), offsetof(uefi::CommVariableProperty, Property),
                                   offsetof(uefi::CommVariableProperty, NameSize), &fixed, &name);
  if (status != uefi::EFI_SUCCESS) return status;
  VariableProperty record{};
  status = GetVariableProperty(name.Name(), &fixed.VendorGuid, &record);
  if (status == uefi::EFI_SUCCESS) buffer.WriteValue(offsetof(uefi::CommVariableProperty, Property), record);
  return status;
}

Status RunCommand(uint64_t command, const CallerBuffer& buffer) {
  switch (command) {
    case uefi::VAR_COMM_GET_VARIABLE:
      return GetVariableCommand(buffer);
    case uefi::VAR_COMM_GET_NEXT_VARIABLE_NAME:
      return GetNextVariableNameCommand(buffer);
    case uefi::VAR_COMM_SET_VARIABLE:
      return SetVariableCommand(buffer);
    case uefi::VAR_COMM_QUERY_VARIABLE_INFO:
      return QueryVariableInfoCommand(buffer);
    case uefi::VAR_COMM_LOCK_VARIABLE:
      return LockVariableCommand(buffer);
    case uefi::VAR_COMM_ENTER_RUNTIME:
      return EnterRuntimeCommand(buffer);
    case uefi::VAR_COMM_ENABLE_WRITE_FILTER:
      return EnableWriteFilterCommand(buffer);
    case uefi::VAR_COMM_SET_VARIABLE_PROPERTY:
      return SetVariablePropertyCommand(buffer);
    case uefi::VAR_COMM_GET_VARIABLE_PROPERTY:
      return GetVariablePropertyCommand(buffer);
    default:
      return uefi::EFI_INVALID_PARAMETER;
  }
}

bool IsMonotonicCounter(const Char16* name, const Guid* guid) {
  constexpr uint64_t kChars = sizeof(kMonotonicCounterName) / sizeof(Char16);
  return *guid == kMonotonicCounterGuid && BoundedStrCompare(name, kMonotonicCounterName, kChars) == 0;
}

}  // namespace

Status MonotonicCounterRule(uint64_t dataSize, const void* data) {
  if (dataSize != sizeof(uint32_t) || data == nullptr) return uefi::EFI_WRITE_PROTECTED;
  uint32_t current = 0;
  uint64_t size = sizeof(current);
  if (GetVariable(kMonotonicCounterName, &kMonotonicCounterGuid, nullptr, &size, &current) != uefi::EFI_SUCCESS ||
      size != sizeof(current)) {
    return uefi::EFI_DEVICE_ERROR;
  }
  uint32_t next;
  uefi::CopyMem(&next, data, sizeof(next));
  return next == static_cast<uint32_t>(current + 1) ? uefi::EFI_SUCCESS : uefi::EFI_WRITE_PROTECTED;
}

Status CommWriteFilter(const Char16* name, const Guid* guid, uint64_t dataSize, const void* data) {
  if (IsMonotonicCounter(name, guid)) return MonotonicCounterRule(dataSize, data);
  if (!PredicateListAccepts(ProtectedVariablePredicates, nullptr, name, guid)) return uefi::EFI_SUCCESS;
  if (*guid == kMorControlGuid || *guid == kMorLockGuid) return uefi::EFI_SUCCESS;
  return uefi::EFI_WRITE_PROTECTED;
}

Status EFIAPI CommBufferSmiHandler(uefi::Handle dispatch_handle, const void* context, void* comm_buffer,
                                   uint64_t* comm_buffer_size) {
  (void)dispatch_handle;
  (void)context;
  CallerBuffer taken = CallerBuffer::Take(comm_buffer, comm_buffer_size);
  if (!taken.PassesChecks(gInterfaces.BufferCheck)) return uefi::EFI_SUCCESS;
  if (taken.Size() < sizeof(uefi::CommHeader)) return uefi::EFI_SUCCESS;
  CallerBuffer buffer = taken.AlignedTo(uefi::VAR_COMM_ALIGNMENT);
  if (buffer.Size() < sizeof(uefi::CommHeader)) return uefi::EFI_SUCCESS;
  uint64_t command = 0;
  if (!buffer.CopyIn(0, sizeof(command), &command)) return uefi::EFI_SUCCESS;
  gInterfaces.StagingUsed = 0;
  Status status = RunCommand(command, buffer);
  gInterfaces.StagingUsed = 0;
  buffer.WriteValue(0, status);
  return uefi::EFI_SUCCESS;
}

Status RegisterCommBufferHandler(const uefi::BufferCheckService* buffer_check) {
  gInterfaces.BufferCheck = buffer_check;
  if (gInterfaces.Staging == nullptr) {
    gInterfaces.Staging = static_cast<uint8_t*>(frame::AllocatePool(kCommStagingBytes));
  }
  const uefi::SmmSystemTable2* smst = frame::gFrame.Smst;
  if (smst == nullptr || smst->SmiHandlerRegister == nullptr) return uefi::EFI_NOT_READY;
  return smst->SmiHandlerRegister(CommBufferSmiHandler, &uefi::kNvramSmmGuid, &gInterfaces.CommDispatchHandle);
}

}  // namespace nvram
