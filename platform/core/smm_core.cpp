/*
 * Builds the SMM system table (SMST) that drivers call and carries out its services. The static
 * callbacks trace the call, check arguments, then reach the one live SmmCore through Get() and
 * pass the work to the SMRAM arena, the port bus or the protocol database. Platform code uses
 * Install and RaiseSmi directly; driver installs go through the same Install, so both kinds
 * trigger notifications. SMI handlers live in a list kept in registration order, and their
 * dispatch handles come from the handle table that the protocol database also uses.
 */
#include "platform/core/smm_core.h"

#include <cstring>

#include "platform/core/call_trace.h"

namespace platform {

using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_OUT_OF_RESOURCES;
using uefi::EFI_SUCCESS;
using uefi::EFI_UNSUPPORTED;
using uefi::Guid;
using uefi::Handle;
using uefi::Status;

// The arena, handle table, port bus and fail hook are borrowed and must outlive this object.
// config_ receives the addresses of the SMST's table count and table pointer, so the SMST must
// stay where it is.
SmmCore::SmmCore(SmramArena* smram, HandleTable* handles, PortBus* ports, const std::function<bool(uint64_t)>* fail)
    : smram_(smram),
      handles_(handles),
      ports_(ports),
      fail_(fail),
      protocols_(handles),
      config_(&smst_.NumberOfTableEntries, &smst_.SmmConfigurationTable) {
  // Lets the static callbacks below find this object, since the SMST passes them no instance
  // pointer.
  Claim(this);
  smst_.Hdr = {0x54534d53ull, 0x00010046, sizeof(uefi::SmmSystemTable2), 0, 0};
  smst_.SmmFirmwareVendor = kFirmwareVendor;
  smst_.SmmFirmwareRevision = 0x00010000;
  smst_.SmmInstallConfigurationTable = &SmmInstallConfigurationTable;
  smst_.SmmIo.Mem.Read = &SmmMemUnsupported;
  smst_.SmmIo.Mem.Write = &SmmMemUnsupported;
  smst_.SmmIo.Io.Read = &SmmIoRead;
  smst_.SmmIo.Io.Write = &SmmIoWrite;
  smst_.SmmAllocatePool = &SmmAllocatePool;
  smst_.SmmFreePool = &SmmFreePool;
  smst_.SmmAllocatePages = &SmmAllocatePages;
  smst_.SmmFreePages = &SmmFreePages;
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;
  smst_.SmmInstallProtocolInterface = &SmmInstallProtocolInterface;
  smst_.SmmHandleProtocol = &SmmHandleProtocol;
  smst_.SmmRegisterProtocolNotify = &SmmRegisterProtocolNotify;
  smst_.SmmLocateProtocol = &SmmLocateProtocol;
  smst_.SmiHandlerRegister = &SmiHandlerRegister;
  smst_.SmiHandlerUnRegister = &SmiHandlerUnRegister;
}

// Nothing is queued or notified when the database refuses the install. Otherwise the interface is
// queued on every matching registration before the first callback runs, so a callback can locate
// it by registration. Callbacks run in registration order, their results are ignored, and they see
// the final handle even when it was created by this call.
Status SmmCore::Install(Handle* handle, const Guid& guid, void* interface) {
  Status s = protocols_.Install(handle, guid, interface);
  if (s != EFI_SUCCESS) return s;
  for (ProtocolDatabase::Registration* r : protocols_.Queue(guid, interface)) r->function(&guid, interface, *handle);
  return s;
}

// Calls the handlers registered for this type in registration order, all with the same buffer and
// size pointer, so a later handler sees what an earlier one wrote. The result is the last
// handler's status: if the first returns an error and the second EFI_SUCCESS, the caller gets
// EFI_SUCCESS.
Status SmmCore::RaiseSmi(const Guid& handler_type, void* comm_buffer, uint64_t* comm_buffer_size) {
  // Records are copied because a handler may register or unregister others, which would invalidate
  // iteration over smi_handlers_. A handler removed during this SMI still runs this time, and one
  // added waits for the next.
  std::vector<SmiRecord> targets;
  for (const auto& h : smi_handlers_) {
    // Handlers registered without a type are skipped, even if handler_type is all zeros like their
    // placeholder GUID.
    if (h.has_type && h.type == handler_type) targets.push_back(h);
  }
  if (targets.empty()) return uefi::EFI_NOT_FOUND;
  Status status = EFI_SUCCESS;
  for (const auto& h : targets) status = h.handler(h.dispatch, nullptr, comm_buffer, comm_buffer_size);
  return status;
}

size_t SmmCore::SmiHandlerCount(const Guid& handler_type) const {
  size_t n = 0;
  // The comparison and && are evaluated before +=, so each record adds 0 or 1.
  for (const auto& h : smi_handlers_) n += h.has_type && h.type == handler_type;
  return n;
}

// SMST callbacks ------------------------------------------------------------

Status EFIAPI SmmCore::SmmInstallConfigurationTable(const uefi::SmmSystemTable2*, const Guid* guid, void* table,
                                                    uint64_t) {
  CallTrace::Enter("SmmInstallConfigurationTable");
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return Get().SetConfigurationTable(*guid, table);
}

Status EFIAPI SmmCore::SmmMemUnsupported(const uefi::SmmCpuIo2*, uefi::SmmIoWidth, uint64_t, uint64_t, void*) {
  CallTrace::Enter("SmmIo.Mem");
  return EFI_UNSUPPORTED;
}

namespace {

// Shared check for port reads and writes; it also turns the width into a byte count for the
// caller. A count of 0 passes and makes the loops do nothing, but the buffer must still be
// non-null.
Status IoCheck(uefi::SmmIoWidth width, uint64_t address, uint64_t count, void* buffer, uint8_t* bytes) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  switch (width) {
    case uefi::SMM_IO_UINT8: *bytes = 1; break;
    case uefi::SMM_IO_UINT16: *bytes = 2; break;
    case uefi::SMM_IO_UINT32: *bytes = 4; break;
    default: return EFI_INVALID_PARAMETER;
  }
  // The whole range must fit in 64 Ki ports. A 4-byte access at 0xFFFC ends exactly at 0x10000 and
  // passes; two of them end at 0x10004 and fail. Bounding address and count first keeps the
  // multiplication and sum from wrapping in 64 bits.
  if (address > 0xFFFF || count > 0x10000 || address + count * *bytes > 0x10000) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// Pool and page allocations accept only the two runtime-services memory types.
bool SmmPoolType(uefi::MemoryType type) {
  return type == uefi::EfiRuntimeServicesData || type == uefi::EfiRuntimeServicesCode;
}

}  // namespace

// Each of `count` accesses goes to the next port, as the CPU I/O protocol does.
Status EFIAPI SmmCore::SmmIoRead(const uefi::SmmCpuIo2*, uefi::SmmIoWidth width, uint64_t address, uint64_t count,
                                 void* buffer) {
  CallTrace::Enter("SmmIo.Io.Read");
  uint8_t bytes = 0;
  if (Status s = IoCheck(width, address, count, buffer, &bytes); s != EFI_SUCCESS) return s;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t i = 0; i < count; ++i) {
    // The port advances by the access width: a 16-bit read at 0x70 with count 2 reads ports 0x70
    // and 0x72 and stores at buffer offsets 0 and 2.
    uint32_t v = Get().ports_->Read(static_cast<uint16_t>(address + i * bytes), bytes);
    // Copies the low bytes of v, which relies on a little-endian host. memcpy also allows an
    // unaligned buffer.
    std::memcpy(out + i * bytes, &v, bytes);
  }
  return EFI_SUCCESS;
}

Status EFIAPI SmmCore::SmmIoWrite(const uefi::SmmCpuIo2*, uefi::SmmIoWidth width, uint64_t address, uint64_t count,
                                  void* buffer) {
  CallTrace::Enter("SmmIo.Io.Write");
  uint8_t bytes = 0;
  if (Status s = IoCheck(width, address, count, buffer, &bytes); s != EFI_SUCCESS) return s;
  auto* in = static_cast<const uint8_t*>(buffer);
  for (uint64_t i = 0; i < count; ++i) {
    // Zeroed each time so that the upper bytes are clear when the width is below four.
    uint32_t v = 0;
    std::memcpy(&v, in + i * bytes, bytes);
    Get().ports_->Write(static_cast<uint16_t>(address + i * bytes), bytes, v);
  }
  return EFI_SUCCESS;
}

Status EFIAPI SmmCore::SmmAllocatePool(uefi::MemoryType type, uint64_t size, void** buffer) {
  CallTrace::Enter("SmmAllocatePool");
  if (buffer == nullptr || !SmmPoolType(type)) return EFI_INVALID_PARAMETER;
  SmmCore& core = Get();
  // The hook is asked before the arena, so a simulated failure takes no SMRAM. The function may be
  // empty, but the pointer to it must not be null.
  if (*core.fail_ && (*core.fail_)(size)) return EFI_OUT_OF_RESOURCES;
  void* p = core.smram_->Take(size, kPoolAlign, false);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  *buffer = p;
  return EFI_SUCCESS;
}

Status EFIAPI SmmCore::SmmFreePool(void* buffer) {
  CallTrace::Enter("SmmFreePool");
  // The false flag matches the one given to Take for pool memory; the page calls pass true.
  // Release decides the status.
  return Get().smram_->Release(Addr(buffer), false, 0);
}

Status EFIAPI SmmCore::SmmAllocatePages(uefi::AllocateType type, uefi::MemoryType memory_type, uint64_t pages,
                                        uefi::PhysicalAddress* memory) {
  CallTrace::Enter("SmmAllocatePages");
  if (memory == nullptr || !SmmPoolType(memory_type) || pages == 0) return EFI_INVALID_PARAMETER;
  // A fixed address is a valid request type that this allocator does not offer, so it gets a
  // different status from an unknown type.
  if (type == uefi::AllocateAddress) return EFI_UNSUPPORTED;
  if (type != uefi::AllocateAnyPages && type != uefi::AllocateMaxAddress) return EFI_INVALID_PARAMETER;
  SmmCore& core = Get();
  // Besides refusing what can never fit, this keeps pages * kPage from wrapping: with 4 KiB pages,
  // 2^52 pages would multiply to 0.
  if (pages > core.smram_->bytes() / kPage) return EFI_OUT_OF_RESOURCES;
  if (*core.fail_ && (*core.fail_)(pages * kPage)) return EFI_OUT_OF_RESOURCES;
  void* p = core.smram_->Take(pages * kPage, kPage, true);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  *memory = Addr(p);
  return EFI_SUCCESS;
}

// Unlike the pool call, this hands the caller's page count on to Release along with the address.
Status EFIAPI SmmCore::SmmFreePages(uefi::PhysicalAddress memory, uint64_t pages) {
  CallTrace::Enter("SmmFreePages");
  return Get().smram_->Release(memory, true, pages);
}

Status EFIAPI SmmCore::SmmInstallProtocolInterface(Handle* handle, const Guid* protocol, uefi::InterfaceType type,
                                                   void* interface) {
  CallTrace::Enter("SmmInstallProtocolInterface");
  // The handle pointer is not checked here because ProtocolDatabase::Install rejects a null one.
  if (protocol == nullptr || type != uefi::EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Get().Install(handle, *protocol, interface);
}

Status EFIAPI SmmCore::SmmHandleProtocol(Handle handle, const Guid* protocol, void** interface) {
  CallTrace::Enter("SmmHandleProtocol");
  return Get().protocols_.HandleProtocol(handle, protocol, interface);
}

// Notifications fire for installs after the registration only; a null
// function removes the registration named by *registration.
Status EFIAPI SmmCore::SmmRegisterProtocolNotify(const Guid* protocol, uefi::SmmNotifyFn function,
                                                 void** registration) {
  CallTrace::Enter("SmmRegisterProtocolNotify");
  if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolDatabase& db = Get().protocols_;
  // The protocol must be non-null here too, although removal goes by the key alone.
  if (function == nullptr) return db.Unregister(*registration);
  *registration = db.Register({*protocol, function, nullptr, {}});
  return EFI_SUCCESS;
}

Status EFIAPI SmmCore::SmmLocateProtocol(const Guid* protocol, void* registration, void** interface) {
  CallTrace::Enter("SmmLocateProtocol");
  return Get().protocols_.Locate(protocol, registration, interface);
}

Status EFIAPI SmmCore::SmiHandlerRegister(uefi::SmiHandlerEntryFn handler, const Guid* handler_type,
                                          Handle* dispatch_handle) {
  CallTrace::Enter("SmiHandlerRegister");
  if (handler == nullptr || dispatch_handle == nullptr) return EFI_INVALID_PARAMETER;
  SmmCore& core = Get();
  // A null type is recorded as has_type false, which keeps the handler out of RaiseSmi and
  // SmiHandlerCount. Each registration gets a new handle, so registering one function twice gives
  // two records that are removed separately.
  SmiRecord rec{handler_type != nullptr, handler_type != nullptr ? *handler_type : Guid{}, handler,
                core.handles_->New()};
  core.smi_handlers_.push_back(rec);
  *dispatch_handle = rec.dispatch;
  return EFI_SUCCESS;
}

// Only the SMI record goes away; the dispatch handle remains known to the handle table.
Status EFIAPI SmmCore::SmiHandlerUnRegister(Handle dispatch_handle) {
  CallTrace::Enter("SmiHandlerUnRegister");
  auto& v = Get().smi_handlers_;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->dispatch == dispatch_handle) {
      // Erasing invalidates the iterator, so the function returns at once. Handles are unique, so
      // no second match can exist.
      v.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace platform
