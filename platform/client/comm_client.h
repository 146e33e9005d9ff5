// The non-SMM side of the variable service: builds communication-buffer
// commands in ordinary memory, raises the software SMI for the handler under
// NvramSmmGuid through the platform's SMI dispatch, and reads the status and
// the outputs back, the way the operating system's runtime driver does.
//
// The buffer lies wherever the caller places it (by default the ordinary
// memory just below SMRAM); tests place it across SMRAM's edges too. Every
// command is built at the buffer's start, which should be 8-byte aligned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/machine.h"
#include "uefi/comm_buffer.h"

namespace platform {

class CommClient {
 public:
  // `buffer` null: the ordinary memory below SMRAM, outside_bytes long.
  explicit CommClient(Machine& machine, uint8_t* buffer = nullptr, uint64_t capacity = 0);

  // Moves the buffer; capacity is what the client may write there.
  void Place(uint8_t* buffer, uint64_t capacity);
  uint8_t* buffer() const { return buffer_; }
  uint64_t capacity() const { return capacity_; }

  // The commands. Each returns the Status the handler wrote, or
  // EFI_NO_RESPONSE when the first 8 bytes still hold the command word (the
  // handler refused the buffer and wrote nothing), or EFI_BAD_BUFFER_SIZE
  // when the command does not fit the client's buffer.

  // *dataSize: room offered on entry, the value's size on return (also for
  // EFI_BUFFER_TOO_SMALL). data (optional) receives the value on success.
  Status GetVariable(const std::u16string& name, const Guid& guid, uint32_t* attributes, uint64_t* dataSize,
                     std::vector<uint8_t>* data);
  // *name and *guid: the previous variable on entry (empty name: start), the
  // next on success. roomBytes: the Name area offered (0: 1024 bytes);
  // *needed (optional) receives the NameSize the handler wrote back.
  Status GetNextVariableName(std::u16string* name, Guid* guid, uint64_t roomBytes = 0, uint64_t* needed = nullptr);
  Status SetVariable(const std::u16string& name, const Guid& guid, uint32_t attributes,
                     const std::vector<uint8_t>& data);
  Status QueryVariableInfo(uint32_t attributes, uint64_t* maximumStorage, uint64_t* remainingStorage,
                           uint64_t* maximumVariable);
  Status LockVariable(const std::u16string& name, const Guid& guid);
  Status EnterRuntime();
  Status EnableWriteFilter();
  Status SetVariableProperty(const std::u16string& name, const Guid& guid, const uefi::CommPropertyRecord& record);
  Status GetVariableProperty(const std::u16string& name, const Guid& guid, uefi::CommPropertyRecord* record);

  // Raw access for protocol debugging and the hostile-caller tests: copies
  // `bytes` to `at` (default: the buffer), puts `size` in the size cell and
  // raises the SMI. Returns what the handler returned.
  Status SendRaw(const std::vector<uint8_t>& bytes, uint64_t size, uint8_t* at = nullptr);
  // Raises the SMI on whatever lies at `at` now (null size cell when
  // size_cell is null).
  Status Raise(void* at, uint64_t* size_cell);
  // The Status field at `at` (default: the buffer).
  Status StatusField(const uint8_t* at = nullptr) const;

  // Command images, as the client sends them.
  static std::vector<uint8_t> VariableCommand(uint64_t command, const Guid& guid, uint32_t attributes,
                                              const std::u16string& name, const std::vector<uint8_t>& data);
  static std::vector<uint8_t> NameCommand(uint64_t command, const Guid& guid, const std::u16string& name,
                                          uint64_t roomBytes = 0);
  static std::vector<uint8_t> PropertyCommand(uint64_t command, const Guid& guid, const std::u16string& name,
                                              const uefi::CommPropertyRecord& record);
  static std::vector<uint8_t> HeaderCommand(uint64_t command, uint64_t size);
  // UCS-2 bytes of the name with its NUL.
  static std::vector<uint8_t> NameBytes(const std::u16string& name);

 private:
  Status Send(const std::vector<uint8_t>& bytes);

  Machine& machine_;
  uint8_t* buffer_;
  uint64_t capacity_;
};

}  // namespace platform
