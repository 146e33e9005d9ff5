// The simulated machine around the drivers. Each service is its own part
// (platform/core/*.h): the SMRAM arena, the SMM core (SMST, protocol
// database, notifications, SMI handlers, configuration table), boot
// services with events, the runtime and DXE services tables, the platform's
// own protocols (Base2, Access2, status codes, buffer check); the HOB list
// comes from platform/hob. The Machine builds the parts, wires them
// together and is what host code drives.
//
// The drivers reach all of it only through the UEFI/PI tables. EFIAPI
// callbacks carry no context pointer, so the Machine is a process-wide
// singleton while it lives: one Machine at a time, found through
// Machine::Current().
//
// Reboot() is a power cycle of the same Machine: everything volatile
// (SMRAM, boot memory, protocols, events, handlers, configuration tables,
// status codes, call counts) starts again from power-on, while the board
// (options, HOB description, memory-space ranges, the call and allocation
// hooks, CMOS) and whatever a power-on hook restores (the flash service, the
// boot-time half of the variable service) come back. Table pointers taken
// before a reboot are stale after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/events.h"
#include "platform/core/status_code.h"
#include "platform/hob/hob_list.h"
#include "platform/io/cmos.h"
#include "platform/io/port_bus.h"
#include "platform/io/super_io.h"
#include "uefi/hob.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace platform {

using uefi::Guid;
using uefi::Status;

using EntryPointFn = Status(EFIAPI*)(uefi::Handle image_handle, uefi::SystemTable* system_table);

class CallTrace;
class DxeServicesTable;
class RuntimeServicesTables;

class Machine {
 public:
  struct Options {
    uint64_t smram_bytes = 16ull << 20;   // multiple of 4 KiB
    uint64_t outside_bytes = 1ull << 20;  // ordinary memory directly below and above SMRAM
    uint32_t smram_regions = 2;           // the SMRAM map splits SMRAM into this many entries
    bool in_smm = true;                   // what EFI_SMM_BASE2_PROTOCOL.InSmm answers
    bool smm_base2 = true;                // EFI_SMM_BASE2_PROTOCOL installed (boot services)
    bool smm_access2 = true;              // EFI_SMM_ACCESS2_PROTOCOL installed (boot services)
    bool smm_runtime_services = true;     // SMM runtime-services table in the SMST config table
    bool smm_status_code = true;          // SMM status-code protocol installed
    bool runtime_status_code = true;      // EFI_STATUS_CODE_RUNTIME_PROTOCOL installed
    bool buffer_check = true;             // BufferCheckService installed (SMM)
    bool hob_list = true;                 // HOB list in the system configuration table
    bool dxe_services = true;             // DXE services table in the system configuration table
    // ASan: poison SMRAM that is not handed out, with a red zone after each
    // pool block, so an overrun or use after free inside SMRAM is caught.
    bool poison_free_smram = true;
    bool super_io_in_config_mode = false; // Super I/O start state
    uint32_t cmos_bytes = 128;            // 128 or 256
  };

  Machine();
  explicit Machine(const Options& options);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The live machine, or null. Platform callbacks abort without one.
  static Machine* Current();
  const Options& options() const { return options_; }

  // Tables ------------------------------------------------------------------
  uefi::SystemTable* system_table();
  uefi::BootServices* boot_services();
  uefi::RuntimeServices* runtime_services();  // boot-time
  uefi::SmmSystemTable2* smst();
  // The SMM runtime-services table (ConvertPointer is the identity; the
  // variable slots answer EFI_UNSUPPORTED until a driver fills them), or
  // null when absent.
  uefi::RuntimeServices* smm_runtime_services();
  uefi::DxeServices* dxe_services();

  // Memory ------------------------------------------------------------------
  uint8_t* smram_base() const;
  uint64_t smram_bytes() const { return options_.smram_bytes; }
  uint8_t* smram_end() const;
  // Ordinary memory [smram_base - outside_bytes, smram_base) and
  // [smram_end, smram_end + outside_bytes): communication buffers that lie
  // wholly outside, touch SMRAM, or overlap it by a byte.
  uint8_t* below_smram() const;
  uint8_t* above_smram() const { return smram_end(); }
  uint64_t outside_bytes() const { return options_.outside_bytes; }
  bool InSmram(const void* address) const;
  // True when [address, address + size) overlaps SMRAM at all.
  bool OverlapsSmram(const void* address, uint64_t size) const;
  const std::vector<uefi::SmramDescriptor>& smram_map() const;

  // SMM pool blocks plus page runs handed out and not yet freed. Start-up
  // allocations stay live; compare counts around a request.
  size_t LiveSmmAllocations() const;
  size_t LiveBootAllocations() const;
  // Frees refused (double frees, addresses never handed out, wrong page
  // count, pool freed as pages or the reverse), SMM and boot together.
  size_t AllocatorFaults() const { return faults_.size(); }
  const std::vector<std::string>& allocator_fault_log() const { return faults_; }
  // Returns true to make an SMM pool or page allocation of `bytes` fail.
  void SetSmmAllocationFailure(std::function<bool(uint64_t bytes)> fail) { smm_fail_ = std::move(fail); }

  // Protocols ---------------------------------------------------------------
  // Install on a new handle (or *handle when given); fires notifications.
  Status InstallSmmProtocol(const Guid& guid, void* interface, uefi::Handle* handle = nullptr);
  Status UninstallSmmProtocol(const Guid& guid);  // every instance
  void* FindSmmProtocol(const Guid& guid) const;
  Status InstallBootProtocol(const Guid& guid, void* interface, uefi::Handle* handle = nullptr);
  Status UninstallBootProtocol(const Guid& guid);
  void* FindBootProtocol(const Guid& guid) const;

  // The platform's own protocols, installed by Options, also removable or
  // re-installable at any time (for example between constructor and
  // initialisation of a driver).
  void InstallSmmBase2();
  void RemoveSmmBase2();
  void SetInSmm(bool in_smm);
  void SetGetSmstLocationStatus(Status status);
  void InstallSmmStatusCode();
  void RemoveSmmStatusCode();
  void InstallRuntimeStatusCode();
  void RemoveRuntimeStatusCode();
  void InstallBufferCheck();
  void RemoveBufferCheck();

  // Events and phases -------------------------------------------------------
  // Signals EFI_EVENT_GROUP_EXIT_BOOT_SERVICES (boot-services events).
  void SignalExitBootServices();
  // Installs the SMM exit-boot-services protocol, firing SMM notifications.
  void InstallSmmExitBootServices();
  // Installs the SMM ready-to-lock protocol, firing SMM notifications.
  void InstallSmmReadyToLock();
  // Signals every event of a group. Returns the number notified.
  size_t SignalEventGroup(const Guid& group);
  size_t OpenEvents() const;

  // The boot's one-way phases, as a platform passes them.
  enum class Phase : uint8_t { kDxe, kReadyToLock, kExitBootServices };
  // Moves the boot forward to `phase`, firing each event on the way once and
  // in order: SMM ready-to-lock; then exit boot services (the event group,
  // then the SMM exit-boot-services protocol the SMM core installs on it).
  // A phase already reached fires nothing. Returns the events fired.
  size_t AdvanceTo(Phase phase);
  Phase phase() const { return phase_; }

  // SMI ---------------------------------------------------------------------
  // Calls every handler registered under handler_type, in registration
  // order, with the caller's buffer (no copy: the handler sees the caller's
  // memory). EFI_NOT_FOUND when no handler is registered; otherwise the
  // status of the last handler.
  Status RaiseSmi(const Guid& handler_type, void* comm_buffer, uint64_t* comm_buffer_size);
  size_t SmiHandlerCount(const Guid& handler_type) const;

  // Configuration tables ----------------------------------------------------
  Status SetSystemConfigurationTable(const Guid& guid, void* table);  // null removes
  void* FindSystemConfigurationTable(const Guid& guid) const;
  Status SetSmmConfigurationTable(const Guid& guid, void* table);     // null removes
  void* FindSmmConfigurationTable(const Guid& guid) const;

  // HOBs: edit, then Publish (drivers cache the list address at first use,
  // so publish before starting them). The builder is board state: a reboot
  // publishes it again, as the pre-memory phase leaves its HOBs every boot.
  HobListBuilder& hobs() { return hobs_; }
  void PublishHobList();
  const void* hob_list() const { return hob_words_.data(); }

  // Status codes ------------------------------------------------------------
  const std::vector<StatusCodeRecord>& status_codes() const;
  void ClearStatusCodes();

  // Buffer check ------------------------------------------------------------
  // The check itself (what the service answers): EFI_INVALID_PARAMETER for a
  // null buffer or one that wraps the address space, EFI_ACCESS_DENIED when
  // any byte lies in SMRAM, else EFI_SUCCESS. Size 0 checks the address.
  Status CheckBuffer(const void* buffer, uint64_t size) const;
  size_t buffer_checks() const;

  // Hooks -------------------------------------------------------------------
  // Runs at the entry of every platform call a driver makes (SMST, SMM I/O,
  // boot services, status-code and buffer-check protocols), with the call's
  // name ("SmmAllocatePool", "LocateProtocol", ...). Calls the hook makes
  // itself do not re-enter it.
  void SetCallHook(std::function<void(const char* call)> hook);
  // Counts of each call by name since power-on.
  size_t CallCount(const std::string& call) const;

  // Boot-time GetVariable / SetVariable (the boot-time driver lives
  // elsewhere: platform/boot sets these). Unset: EFI_NOT_FOUND /
  // EFI_UNSUPPORTED.
  using GetVariableHandler =
      std::function<Status(const char16_t* name, const Guid* guid, uint32_t* attributes, uint64_t* size, void* data)>;
  using SetVariableHandler =
      std::function<Status(const char16_t* name, const Guid* guid, uint32_t attributes, uint64_t size, const void* data)>;
  void SetBootGetVariable(GetVariableHandler handler);
  void SetBootSetVariable(SetVariableHandler handler);

  // DXE GetMemorySpaceDescriptor: the added ranges answer by default
  // (EFI_NOT_FOUND outside them); a handler replaces that.
  void AddMemorySpace(const uefi::GcdMemorySpaceDescriptor& descriptor);
  using MemorySpaceHandler = std::function<Status(uint64_t base, uefi::GcdMemorySpaceDescriptor* out)>;
  void SetMemorySpaceHandler(MemorySpaceHandler handler);

  // Ports -------------------------------------------------------------------
  PortBus& ports() { return ports_; }
  SuperIo& super_io() { return super_io_; }
  Cmos& cmos() { return cmos_; }
  DelayPort& delay_port() { return delay_port_; }

  // Drivers -----------------------------------------------------------------
  uefi::Handle NewHandle();
  // Calls a driver entry point with an image handle (a new one when null)
  // and the system table.
  Status StartDriver(EntryPointFn entry, uefi::Handle image_handle = nullptr);

  // The drivers this machine dispatches, in order. `reset` (may be empty)
  // returns the driver's image state to load time; it runs before each
  // start and at every reboot, since a driver's state lives in memory that
  // a power cycle loses.
  void AddDriver(std::string name, EntryPointFn entry, std::function<void()> reset = {});
  struct DriverResult {
    std::string name;
    Status status;
  };
  // Resets and starts each driver added, in order, with a new image handle.
  std::vector<DriverResult> BootDrivers();

  // Power -------------------------------------------------------------------
  // Power cycle (see the top of this file). Runs the drivers' resets, then
  // the power-on hooks in the order added. Drivers are not started: call
  // BootDrivers().
  void Reboot();
  // A hook runs after every Reboot's power-on, to put back what the board
  // keeps (a flash service, the boot-time half). Returns an id for removal.
  size_t AddPowerOnHook(std::function<void(Machine&)> hook);
  void RemovePowerOnHook(size_t id);
  size_t boots() const { return boots_; }  // 1 at construction, +1 per Reboot

 private:
  struct Parts;  // everything a power cycle loses
  struct Driver {
    std::string name;
    EntryPointFn entry;
    std::function<void()> reset;
  };

  void PowerOn();

  Options options_;
  std::vector<std::string> faults_;
  std::function<bool(uint64_t)> smm_fail_;
  // Board parts kept across a reboot.
  std::unique_ptr<CallTrace> trace_;
  std::unique_ptr<RuntimeServicesTables> runtime_;
  std::unique_ptr<DxeServicesTable> dxe_;
  std::unique_ptr<Parts> parts_;

  HobListBuilder hobs_;
  std::vector<uint64_t> hob_words_;
  Phase phase_ = Phase::kDxe;
  uint8_t ready_to_lock_marker_ = 0;
  uint8_t exit_boot_services_marker_ = 0;

  std::vector<Driver> drivers_;
  std::vector<std::pair<size_t, std::function<void(Machine&)>>> power_on_hooks_;
  size_t next_hook_id_ = 1;
  size_t boots_ = 0;

  PortBus ports_;
  SuperIo super_io_;
  Cmos cmos_;
  DelayPort delay_port_;
};

}  // namespace platform
