/*
 * Acts as a caller of the SMM variable service. The command builders lay out a request as bytes,
 * Send copies it into the communication buffer and raises the SMI, and the typed calls read the
 * answer back from that same buffer. Since each request overwrites the buffer, results have to be
 * fetched before the next call.
 */
#include "platform/client/comm_client.h"

#include <cstring>

#include "uefi/nvram_hand_over.h"

namespace platform {

namespace {

// Copies bytes, so the offset need not be aligned for T. There is no bounds check: the vector must
// already reach offset + sizeof(T).
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, const T& value) {
  std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

template <typename T>
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

constexpr uint64_t kDefaultNameRoom = 1024;

}  // namespace

// With a null buffer the client uses the Machine's memory below SMRAM and that area's size, and
// the capacity argument is ignored.
CommClient::CommClient(Machine& machine, uint8_t* buffer, uint64_t capacity)
    : machine_(machine),
      buffer_(buffer != nullptr ? buffer : machine.below_smram()),
      capacity_(buffer != nullptr ? capacity : machine.outside_bytes()) {}

void CommClient::Place(uint8_t* buffer, uint64_t capacity) {
  buffer_ = buffer;
  capacity_ = capacity;
}

// UTF-16, low byte first, with a terminator: "AB" becomes 41 00 42 00 00 00, so NameSize is 6 for
// two characters.
std::vector<uint8_t> CommClient::NameBytes(const std::u16string& name) {
  std::vector<uint8_t> bytes;
  for (char16_t c : name) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Starts with at least 8 bytes so that the command fits, then cuts back to the requested size.
// Size 4 therefore yields a truncated header holding the low half of the command.
std::vector<uint8_t> CommClient::HeaderCommand(uint64_t command, uint64_t size) {
  std::vector<uint8_t> bytes(size < 8 ? 8 : size, 0);
  Put(bytes, 0, command);
  bytes.resize(size);
  return bytes;
}

// The fixed header is followed by the name with its terminator and then directly by the data, with
// no padding between them. GetVariable relies on this to find the value.
std::vector<uint8_t> CommClient::VariableCommand(uint64_t command, const Guid& guid, uint32_t attributes,
                                                 const std::u16string& name, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> name_bytes = NameBytes(name);
  std::vector<uint8_t> bytes(sizeof(uefi::CommVariable) + name_bytes.size() + data.size(), 0);
  Put(bytes, 0, command);
  Put(bytes, offsetof(uefi::CommVariable, VendorGuid), guid);
  Put(bytes, offsetof(uefi::CommVariable, Attributes), attributes);
  Put(bytes, offsetof(uefi::CommVariable, NameSize), static_cast<uint64_t>(name_bytes.size()));
  Put(bytes, offsetof(uefi::CommVariable, DataSize), static_cast<uint64_t>(data.size()));
  std::memcpy(bytes.data() + sizeof(uefi::CommVariable), name_bytes.data(), name_bytes.size());
  if (!data.empty()) std::memcpy(bytes.data() + sizeof(uefi::CommVariable) + name_bytes.size(), data.data(), data.size());
  return bytes;
}

// NameSize carries the room, not the length of the name, since the service may write a longer name
// back. The room never drops below the name itself: "Boot" takes 10 bytes, so a request for 4
// still gives 10.
std::vector<uint8_t> CommClient::NameCommand(uint64_t command, const Guid& guid, const std::u16string& name,
                                             uint64_t roomBytes) {
  std::vector<uint8_t> name_bytes = NameBytes(name);
  uint64_t room = roomBytes > name_bytes.size() ? roomBytes : name_bytes.size();
  std::vector<uint8_t> bytes(sizeof(uefi::CommVariableName) + room, 0);
  Put(bytes, 0, command);
  Put(bytes, offsetof(uefi::CommVariableName, NameSize), room);
  Put(bytes, offsetof(uefi::CommVariableName, VendorGuid), guid);
  std::memcpy(bytes.data() + sizeof(uefi::CommVariableName), name_bytes.data(), name_bytes.size());
  return bytes;
}

std::vector<uint8_t> CommClient::PropertyCommand(uint64_t command, const Guid& guid, const std::u16string& name,
                                                 const uefi::CommPropertyRecord& record) {
  std::vector<uint8_t> name_bytes = NameBytes(name);
  std::vector<uint8_t> bytes(sizeof(uefi::CommVariableProperty) + name_bytes.size(), 0);
  Put(bytes, 0, command);
  Put(bytes, offsetof(uefi::CommVariableProperty, VendorGuid), guid);
  Put(bytes, offsetof(uefi::CommVariableProperty, NameSize), static_cast<uint64_t>(name_bytes.size()));
  Put(bytes, offsetof(uefi::CommVariableProperty, Property), record);
  std::memcpy(bytes.data() + sizeof(uefi::CommVariableProperty), name_bytes.data(), name_bytes.size());
  return bytes;
}

Status CommClient::Raise(void* at, uint64_t* size_cell) {
  return machine_.RaiseSmi(uefi::kNvramSmmGuid, at, size_cell);
}

// Leaves the declared size independent of the bytes copied and makes no capacity check, so a test
// can send lengths that disagree; the caller must make sure the bytes fit at the target. The size
// cell is a local, so a size written back by the handler is dropped.
Status CommClient::SendRaw(const std::vector<uint8_t>& bytes, uint64_t size, uint8_t* at) {
  uint8_t* target = at != nullptr ? at : buffer_;
  if (!bytes.empty()) std::memcpy(target, bytes.data(), bytes.size());
  uint64_t cell = size;
  return Raise(target, &cell);
}

Status CommClient::StatusField(const uint8_t* at) const { return Get<uint64_t>(at != nullptr ? at : buffer_); }

// The first 8 bytes hold the command on the way in and the status on the way out. If they still
// hold the command after the SMI, nobody answered, and EFI_NO_RESPONSE is returned. The message
// needs at least 8 bytes, because the command is read from it first.
Status CommClient::Send(const std::vector<uint8_t>& bytes) {
  if (bytes.size() > capacity_) return uefi::EFI_BAD_BUFFER_SIZE;
  uint64_t command = Get<uint64_t>(bytes.data());
  SendRaw(bytes, bytes.size());
  Status status = StatusField();
  return status == command ? uefi::EFI_NO_RESPONSE : status;
}

Status CommClient::GetVariable(const std::u16string& name, const Guid& guid, uint32_t* attributes,
                               uint64_t* dataSize, std::vector<uint8_t>* data) {
  // The incoming *dataSize is the room for the value; that many zero bytes are added to the
  // message to reserve it.
  uint64_t room = dataSize != nullptr ? *dataSize : 0;
  std::vector<uint8_t> bytes =
      VariableCommand(uefi::VAR_COMM_GET_VARIABLE, guid, 0, name, std::vector<uint8_t>(room, 0));
  uint64_t name_bytes = (name.size() + 1) * 2;
  Status status = Send(bytes);
  // With either status the buffer holds no answer to this request, so the outputs are left
  // untouched.
  if (status == uefi::EFI_NO_RESPONSE || status == uefi::EFI_BAD_BUFFER_SIZE) return status;
  if (attributes != nullptr) *attributes = Get<uint32_t>(buffer_ + offsetof(uefi::CommVariable, Attributes));
  uint64_t size = Get<uint64_t>(buffer_ + offsetof(uefi::CommVariable, DataSize));
  if (dataSize != nullptr) *dataSize = size;
  // A size above the room would read past the reserved area, so the value is copied only if it
  // fits. On EFI_BUFFER_TOO_SMALL the caller gets the new size in *dataSize and data stays as it
  // was.
  if (data != nullptr && status == uefi::EFI_SUCCESS && size <= room) {
    const uint8_t* value = buffer_ + sizeof(uefi::CommVariable) + name_bytes;
    data->assign(value, value + size);
  }
  return status;
}

// name and guid are both input and output and must not be null. They change only on success, so
// after EFI_BUFFER_TOO_SMALL the caller can repeat the call with *needed as roomBytes.
Status CommClient::GetNextVariableName(std::u16string* name, Guid* guid, uint64_t roomBytes, uint64_t* needed) {
  uint64_t room = roomBytes != 0 ? roomBytes : kDefaultNameRoom;
  std::vector<uint8_t> bytes = NameCommand(uefi::VAR_COMM_GET_NEXT_VARIABLE_NAME, *guid, *name, room);
  Status status = Send(bytes);
  if (status == uefi::EFI_NO_RESPONSE || status == uefi::EFI_BAD_BUFFER_SIZE) return status;
  uint64_t size = Get<uint64_t>(buffer_ + offsetof(uefi::CommVariableName, NameSize));
  if (needed != nullptr) *needed = size;
  if (status == uefi::EFI_SUCCESS) {
    // Taken from the message sent, not from the returned NameSize, so the scan stays inside the
    // request even if the answer has no terminator. The i + 1 test also skips an odd last byte.
    uint64_t area = bytes.size() - sizeof(uefi::CommVariableName);
    const uint8_t* at = buffer_ + sizeof(uefi::CommVariableName);
    name->clear();
    for (uint64_t i = 0; i + 1 < area; i += 2) {
      char16_t c = static_cast<char16_t>(at[i] | (at[i + 1] << 8));
      if (c == 0) break;
      name->push_back(c);
    }
    *guid = Get<Guid>(buffer_ + offsetof(uefi::CommVariableName, VendorGuid));
  }
  return status;
}

Status CommClient::SetVariable(const std::u16string& name, const Guid& guid, uint32_t attributes,
                               const std::vector<uint8_t>& data) {
  return Send(VariableCommand(uefi::VAR_COMM_SET_VARIABLE, guid, attributes, name, data));
}

// The attributes select what is asked about; each of the three results may be null if the caller
// does not want it.
Status CommClient::QueryVariableInfo(uint32_t attributes, uint64_t* maximumStorage, uint64_t* remainingStorage,
                                     uint64_t* maximumVariable) {
  std::vector<uint8_t> bytes = HeaderCommand(uefi::VAR_COMM_QUERY_VARIABLE_INFO, sizeof(uefi::CommQueryVariableInfo));
  Put(bytes, offsetof(uefi::CommQueryVariableInfo, Attributes), attributes);
  Status status = Send(bytes);
  if (status == uefi::EFI_NO_RESPONSE || status == uefi::EFI_BAD_BUFFER_SIZE) return status;
  if (maximumStorage != nullptr) {
    *maximumStorage = Get<uint64_t>(buffer_ + offsetof(uefi::CommQueryVariableInfo, MaximumVariableStorageSize));
  }
  if (remainingStorage != nullptr) {
    *remainingStorage = Get<uint64_t>(buffer_ + offsetof(uefi::CommQueryVariableInfo, RemainingVariableStorageSize));
  }
  if (maximumVariable != nullptr) {
    *maximumVariable = Get<uint64_t>(buffer_ + offsetof(uefi::CommQueryVariableInfo, MaximumVariableSize));
  }
  return status;
}

Status CommClient::LockVariable(const std::u16string& name, const Guid& guid) {
  return Send(NameCommand(uefi::VAR_COMM_LOCK_VARIABLE, guid, name));
}

Status CommClient::EnterRuntime() { return Send(HeaderCommand(uefi::VAR_COMM_ENTER_RUNTIME, 8)); }

Status CommClient::EnableWriteFilter() { return Send(HeaderCommand(uefi::VAR_COMM_ENABLE_WRITE_FILTER, 8)); }

Status CommClient::SetVariableProperty(const std::u16string& name, const Guid& guid,
                                       const uefi::CommPropertyRecord& record) {
  return Send(PropertyCommand(uefi::VAR_COMM_SET_VARIABLE_PROPERTY, guid, name, record));
}

// Sends an empty record in the place where the answer is expected, and copies it out only on
// success.
Status CommClient::GetVariableProperty(const std::u16string& name, const Guid& guid,
                                       uefi::CommPropertyRecord* record) {
  Status status = Send(PropertyCommand(uefi::VAR_COMM_GET_VARIABLE_PROPERTY, guid, name, {}));
  if (status == uefi::EFI_SUCCESS && record != nullptr) {
    *record = Get<uefi::CommPropertyRecord>(buffer_ + offsetof(uefi::CommVariableProperty, Property));
  }
  return status;
}

}  // namespace platform
