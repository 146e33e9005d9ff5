// The simulated SMM core: the SMST with its pool and page allocators over
// the SMRAM arena, the SMM protocol database and notifications, SMI handler
// registration and dispatch, the SMM configuration table and the CPU I/O
// member that reaches the port bus.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/core/config_tables.h"
#include "platform/core/live.h"
#include "platform/core/protocol_db.h"
#include "platform/core/smram.h"
#include "platform/io/port_bus.h"
#include "uefi/tables.h"

namespace platform {

class SmmCore : public LiveInstance<SmmCore> {
 public:
  // `fail` (may be empty) returns true to make an allocation of that many
  // bytes fail; it is read at every allocation, so it may change.
  SmmCore(SmramArena* smram, HandleTable* handles, PortBus* ports, const std::function<bool(uint64_t)>* fail);

  uefi::SmmSystemTable2* smst() { return &smst_; }
  ProtocolDatabase& protocols() { return protocols_; }

  // Installs and fires the SMM notifications registered for the protocol.
  uefi::Status Install(uefi::Handle* handle, const uefi::Guid& guid, void* interface);
  uefi::Status SetConfigurationTable(const uefi::Guid& guid, void* table) { return config_.Set(guid, table); }
  void* FindConfigurationTable(const uefi::Guid& guid) const { return config_.Find(guid); }

  // Every handler registered under handler_type, in registration order, on
  // the caller's buffer. EFI_NOT_FOUND when there is none; else the status
  // of the last one.
  uefi::Status RaiseSmi(const uefi::Guid& handler_type, void* comm_buffer, uint64_t* comm_buffer_size);
  size_t SmiHandlerCount(const uefi::Guid& handler_type) const;

 private:
  struct SmiRecord {
    bool has_type;
    uefi::Guid type;
    uefi::SmiHandlerEntryFn handler;
    uefi::Handle dispatch;
  };

  static uefi::Status EFIAPI SmmInstallConfigurationTable(const uefi::SmmSystemTable2*, const uefi::Guid* guid,
                                                    void* table, uint64_t);
  static uefi::Status EFIAPI SmmMemUnsupported(const uefi::SmmCpuIo2*, uefi::SmmIoWidth, uint64_t, uint64_t, void*);
  static uefi::Status EFIAPI SmmIoRead(const uefi::SmmCpuIo2*, uefi::SmmIoWidth width, uint64_t address, uint64_t count,
                                 void* buffer);
  static uefi::Status EFIAPI SmmIoWrite(const uefi::SmmCpuIo2*, uefi::SmmIoWidth width, uint64_t address,
                                  uint64_t count, void* buffer);
  static uefi::Status EFIAPI SmmAllocatePool(uefi::MemoryType type, uint64_t size, void** buffer);
  static uefi::Status EFIAPI SmmFreePool(void* buffer);
  static uefi::Status EFIAPI SmmAllocatePages(uefi::AllocateType type, uefi::MemoryType memory_type, uint64_t pages,
                                        uefi::PhysicalAddress* memory);
  static uefi::Status EFIAPI SmmFreePages(uefi::PhysicalAddress memory, uint64_t pages);
  static uefi::Status EFIAPI SmmInstallProtocolInterface(uefi::Handle* handle, const uefi::Guid* protocol,
                                                   uefi::InterfaceType type, void* interface);
  static uefi::Status EFIAPI SmmHandleProtocol(uefi::Handle handle, const uefi::Guid* protocol, void** interface);
  static uefi::Status EFIAPI SmmRegisterProtocolNotify(const uefi::Guid* protocol, uefi::SmmNotifyFn function,
                                                 void** registration);
  static uefi::Status EFIAPI SmmLocateProtocol(const uefi::Guid* protocol, void* registration, void** interface);
  static uefi::Status EFIAPI SmiHandlerRegister(uefi::SmiHandlerEntryFn handler, const uefi::Guid* handler_type,
                                          uefi::Handle* dispatch_handle);
  static uefi::Status EFIAPI SmiHandlerUnRegister(uefi::Handle dispatch_handle);

  SmramArena* smram_;
  HandleTable* handles_;
  PortBus* ports_;
  const std::function<bool(uint64_t)>* fail_;
  uefi::SmmSystemTable2 smst_{};
  ProtocolDatabase protocols_;
  ConfigurationTables config_;
  std::vector<SmiRecord> smi_handlers_;
};

}  // namespace platform
