/*
 * Turns each policy command into a zero-filled message, copies it to the client's buffer, raises
 * the SMI and decodes the answer from the same bytes. The command methods all end in SendRaw,
 * which overwrites that shared buffer, so outputs have to be read before the next command.
 * PolicySpec::Build makes the entry bytes that Register wraps in a message, and DumpAll drives
 * Dump page by page.
 */
#include "platform/client/policy_client.h"

#include <cstring>

namespace platform {

namespace {

void Put32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof(value)); }

uint32_t Get32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// Low byte first, then a two-byte NUL: the name "A" becomes 41 00 00 00, and an empty name still
// adds two bytes.
void AppendName(std::vector<uint8_t>& bytes, const std::u16string& name) {
  for (char16_t c : name) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
}

}  // namespace

// The fixed part is copied in last, because NameOffset and Size are known only once the variable
// parts are appended; until then its space at the front holds zeros.
std::vector<uint8_t> PolicySpec::Build() const {
  nvram::VariablePolicyEntry fixed{};
  fixed.Version = nvram::VARIABLE_POLICY_ENTRY_REVISION;
  fixed.Namespace = name_space;
  fixed.MinSize = min_size;
  fixed.MaxSize = max_size;
  fixed.RequiredAttributes = required_attributes;
  fixed.ForbiddenAttributes = forbidden_attributes;
  fixed.LockType = lock_type;
  std::vector<uint8_t> bytes(sizeof(fixed));
  if (lock_type == nvram::POLICY_LOCK_ON_STATE) {
    // Grows the vector up to where the state name starts, so the namespace and value offsets lie
    // inside it before they are written.
    bytes.resize(nvram::POLICY_STATE_NAME_OFFSET, 0);
    std::memcpy(&bytes[nvram::POLICY_STATE_NAMESPACE_OFFSET], &state_namespace, sizeof(Guid));
    bytes[nvram::POLICY_STATE_VALUE_OFFSET] = state_value;
    AppendName(bytes, state_name);
  }
  // Taken before the name is appended, so it marks the name's first byte. With has_name false,
  // NameOffset equals Size.
  fixed.NameOffset = static_cast<uint16_t>(bytes.size());
  if (has_name) AppendName(bytes, name);
  fixed.Size = static_cast<uint16_t>(bytes.size());
  std::memcpy(bytes.data(), &fixed, sizeof(fixed));
  return bytes;
}

PolicyClient::PolicyClient(Machine& machine, uint8_t* buffer)
    : machine_(machine), buffer_(buffer != nullptr ? buffer : machine.below_smram()) {}

std::vector<uint8_t> PolicyClient::Message(uint32_t command, uint64_t size) {
  // Room for a whole header even when size is smaller, so the copy below fits; the later resize
  // then cuts it, and size 4 leaves the header's first 4 bytes.
  std::vector<uint8_t> bytes(size < nvram::POLICY_MESSAGE_HEADER_SIZE ? nvram::POLICY_MESSAGE_HEADER_SIZE : size, 0);
  nvram::PolicyMessageHeader header{};
  header.Signature = nvram::POLICY_MESSAGE_SIGNATURE;
  header.Revision = nvram::POLICY_MESSAGE_REVISION;
  header.Command = command;
  std::memcpy(bytes.data(), &header, sizeof(header));
  bytes.resize(size);
  return bytes;
}

Status PolicyClient::Raise(void* at, uint64_t* size_cell) {
  return machine_.RaiseSmi(nvram::kVariablePolicySmiGuid, at, size_cell);
}

PolicyReply PolicyClient::SendRaw(const std::vector<uint8_t>& message, uint64_t size, uint8_t* at) {
  uint8_t* target = at != nullptr ? at : buffer_;
  if (!message.empty()) std::memcpy(target, message.data(), message.size());
  uint64_t cell = size;
  PolicyReply reply;
  reply.smi = Raise(target, &cell);
  // A shorter declared size leaves reply.result at its EFI_SUCCESS default, so callers have to
  // test smi as well.
  if (size >= nvram::POLICY_MESSAGE_HEADER_SIZE) {
    std::memcpy(&reply.result, target + nvram::POLICY_RESULT_OFFSET, sizeof(reply.result));
  }
  return reply;
}

PolicyReply PolicyClient::Simple(uint32_t command, uint64_t size) {
  return SendRaw(Message(command, size), size);
}

PolicyReply PolicyClient::Disable() {
  return Simple(nvram::POLICY_COMMAND_DISABLE, nvram::POLICY_DISABLE_MIN_SIZE);
}

PolicyReply PolicyClient::IsEnabled(bool* enabled) {
  PolicyReply reply = Simple(nvram::POLICY_COMMAND_IS_ENABLED, nvram::POLICY_IS_ENABLED_MIN_SIZE);
  // If the handler writes nothing, this is still the zero from Message and reads as disabled;
  // check the reply first.
  if (enabled != nullptr) *enabled = buffer_[nvram::POLICY_ENABLED_OFFSET] != 0;
  return reply;
}

PolicyReply PolicyClient::Register(const std::vector<uint8_t>& entry) {
  uint64_t size = nvram::POLICY_ENTRY_OFFSET + entry.size();
  if (size < nvram::POLICY_REGISTER_MIN_SIZE) size = nvram::POLICY_REGISTER_MIN_SIZE;
  std::vector<uint8_t> message = Message(nvram::POLICY_COMMAND_REGISTER, size);
  std::memcpy(&message[nvram::POLICY_ENTRY_OFFSET], entry.data(), entry.size());
  return SendRaw(message, size);
}

PolicyReply PolicyClient::Lock() { return Simple(nvram::POLICY_COMMAND_LOCK, nvram::POLICY_LOCK_MIN_SIZE); }

PolicyDumpReply PolicyClient::Dump(uint32_t page) {
  std::vector<uint8_t> message = Message(nvram::POLICY_COMMAND_DUMP, nvram::POLICY_MESSAGE_MAX_SIZE);
  Put32(&message[nvram::POLICY_DUMP_PARAMS_OFFSET], page);
  PolicyReply raw = SendRaw(message, message.size());
  PolicyDumpReply reply;
  reply.smi = raw.smi;
  reply.result = raw.result;
  const uint8_t* params = buffer_ + nvram::POLICY_DUMP_PARAMS_OFFSET;
  reply.total_size = Get32(params + offsetof(nvram::PolicyDumpParams, TotalSize));
  reply.page_size = Get32(params + offsetof(nvram::PolicyDumpParams, PageSize));
  reply.has_more = params[offsetof(nvram::PolicyDumpParams, HasMore)];
  // A page_size above the page capacity yields no data instead of a read past the page area;
  // reply.page_size keeps the number as reported.
  uint32_t bytes = reply.page_size <= nvram::POLICY_DUMP_PAGE_SIZE ? reply.page_size : 0;
  reply.data.assign(buffer_ + nvram::POLICY_DUMP_DATA_OFFSET, buffer_ + nvram::POLICY_DUMP_DATA_OFFSET + bytes);
  return reply;
}

// Page 0 gives only the total and the first has_more flag; data is collected from page 1 on. After
// a failure the table keeps the pages gathered so far.
Status PolicyClient::DumpAll(std::vector<uint8_t>* table) {
  table->clear();
  PolicyDumpReply first = Dump(0);
  if (uefi::IsError(first.smi)) return first.smi;
  if (uefi::IsError(first.result)) return first.result;
  uint32_t total = first.total_size;
  bool more = first.has_more != 0;
  for (uint32_t page = 1; more; ++page) {
    PolicyDumpReply next = Dump(page);
    if (uefi::IsError(next.smi)) return next.smi;
    if (uefi::IsError(next.result)) return next.result;
    table->insert(table->end(), next.data.begin(), next.data.end());
    more = next.has_more != 0;
  }
  // The pages must add up to page 0's total: 80 bytes gathered against a total of 100 gives
  // EFI_VOLUME_CORRUPTED.
  return table->size() == total ? uefi::EFI_SUCCESS : uefi::EFI_VOLUME_CORRUPTED;
}

}  // namespace platform
