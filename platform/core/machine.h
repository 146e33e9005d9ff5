// The simulated machine around the drivers: SMRAM with its allocators, the
// SMM core (SMST, protocol database, notifications, SMI handlers,
// configuration tables), boot services with events, the runtime and DXE
// services tables, the HOB list, the status-code sink, the buffer-check
// service and the port bus.
//
// The drivers reach all of it only through the UEFI/PI tables; host code
// (tests, tools) drives it through this class. EFIAPI callbacks carry no
// context pointer, so the Machine is a process-wide singleton while it lives:
// one Machine at a time, found through Machine::Current(). A reboot is a new
// Machine (over the same flash bytes, which the flash model keeps).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/io/cmos.h"
#include "platform/io/port_bus.h"
#include "platform/io/super_io.h"
#include "uefi/hob.h"
#include "uefi/protocols.h"
#include "uefi/tables.h"

namespace platform {

using uefi::Guid;
using uefi::Status;

// EVT_SIGNAL_EXIT_BOOT_SERVICES: the old way to join the exit-boot-services group.
constexpr uint32_t kEvtSignalExitBootServices = 0x00000201;

using EntryPointFn = Status(EFIAPI*)(uefi::Handle image_handle, uefi::SystemTable* system_table);

// Builds a HOB list: the hand-off HOB first, then the HOBs added, then the
// end HOB. Every HOB is padded to a multiple of 8 bytes, as PI requires.
class HobListBuilder {
 public:
  void AddGuidHob(const Guid& name, const void* data, size_t size);
  // Any HOB as raw bytes after its 8-byte generic header (type and length
  // are written here; length = 8 + body size, unpadded, so hostile lists
  // can be built too).
  void AddRawHob(uint16_t type, const void* body, size_t size);
  void Clear();
  // The whole list, 8-byte aligned in memory, in words.
  std::vector<uint64_t> Build() const;

 private:
  std::vector<std::vector<uint8_t>> hobs_;
};

struct StatusCodeRecord {
  enum class Source { kSmm, kRuntime };
  Source source;
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  bool has_caller_id = false;  // a caller-id GUID was passed
  bool has_data = false;       // extended data was passed
};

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
  uefi::SystemTable* system_table() { return &system_table_; }
  uefi::BootServices* boot_services() { return &boot_services_; }
  uefi::RuntimeServices* runtime_services() { return &runtime_services_; }  // boot-time
  uefi::SmmSystemTable2* smst() { return &smst_; }
  // The SMM runtime-services table (ConvertPointer is the identity; the
  // variable slots answer EFI_UNSUPPORTED until a driver fills them), or
  // null when absent.
  uefi::RuntimeServices* smm_runtime_services();
  uefi::DxeServices* dxe_services() { return &dxe_services_; }

  // Memory ------------------------------------------------------------------
  uint8_t* smram_base() const { return smram_; }
  uint64_t smram_bytes() const { return options_.smram_bytes; }
  uint8_t* smram_end() const { return smram_ + options_.smram_bytes; }
  // Ordinary memory [smram_base - outside_bytes, smram_base) and
  // [smram_end, smram_end + outside_bytes): communication buffers that lie
  // wholly outside, touch SMRAM, or overlap it by a byte.
  uint8_t* below_smram() const { return smram_ - options_.outside_bytes; }
  uint8_t* above_smram() const { return smram_end(); }
  uint64_t outside_bytes() const { return options_.outside_bytes; }
  bool InSmram(const void* address) const;
  // True when [address, address + size) overlaps SMRAM at all.
  bool OverlapsSmram(const void* address, uint64_t size) const;
  const std::vector<uefi::SmramDescriptor>& smram_map() const { return smram_map_; }

  // SMM pool blocks plus page runs handed out and not yet freed. Start-up
  // allocations stay live; compare counts around a request.
  size_t LiveSmmAllocations() const { return smm_live_.size(); }
  size_t LiveBootAllocations() const { return boot_live_.size(); }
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
  void SetInSmm(bool in_smm) { in_smm_ = in_smm; }
  void SetGetSmstLocationStatus(Status status) { get_smst_status_ = status; }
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
  // Signals every event of a group. Returns the number notified.
  size_t SignalEventGroup(const Guid& group);
  size_t OpenEvents() const;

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
  // so publish before starting them).
  HobListBuilder& hobs() { return hobs_; }
  void PublishHobList();
  const void* hob_list() const { return hob_words_.data(); }

  // Status codes ------------------------------------------------------------
  const std::vector<StatusCodeRecord>& status_codes() const { return status_codes_; }
  void ClearStatusCodes() { status_codes_.clear(); }

  // Buffer check ------------------------------------------------------------
  // The check itself (what the service answers): EFI_INVALID_PARAMETER for a
  // null buffer or one that wraps the address space, EFI_ACCESS_DENIED when
  // any byte lies in SMRAM, else EFI_SUCCESS. Size 0 checks the address.
  Status CheckBuffer(const void* buffer, uint64_t size) const;
  size_t buffer_checks() const { return buffer_checks_; }

  // Hooks -------------------------------------------------------------------
  // Runs at the entry of every platform call a driver makes (SMST, SMM I/O,
  // boot services, status-code and buffer-check protocols), with the call's
  // name ("SmmAllocatePool", "LocateProtocol", ...). Calls the hook makes
  // itself do not re-enter it.
  void SetCallHook(std::function<void(const char* call)> hook) { call_hook_ = std::move(hook); }
  // Counts of each call by name since the Machine was built.
  size_t CallCount(const std::string& call) const;

  // Boot-time GetVariable / SetVariable (the boot-time driver lives
  // elsewhere). Unset: EFI_NOT_FOUND / EFI_UNSUPPORTED.
  using GetVariableHandler =
      std::function<Status(const char16_t* name, const Guid* guid, uint32_t* attributes, uint64_t* size, void* data)>;
  using SetVariableHandler =
      std::function<Status(const char16_t* name, const Guid* guid, uint32_t attributes, uint64_t size, const void* data)>;
  void SetBootGetVariable(GetVariableHandler handler) { boot_get_variable_ = std::move(handler); }
  void SetBootSetVariable(SetVariableHandler handler) { boot_set_variable_ = std::move(handler); }

  // DXE GetMemorySpaceDescriptor: the added ranges answer by default
  // (EFI_NOT_FOUND outside them); a handler replaces that.
  void AddMemorySpace(const uefi::GcdMemorySpaceDescriptor& descriptor) { memory_spaces_.push_back(descriptor); }
  using MemorySpaceHandler = std::function<Status(uint64_t base, uefi::GcdMemorySpaceDescriptor* out)>;
  void SetMemorySpaceHandler(MemorySpaceHandler handler) { memory_space_handler_ = std::move(handler); }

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

  // The table callbacks (defined with the machine) reach its state here.
  struct Impl;

 private:
  friend struct Impl;

  struct Live {
    uint64_t reserved_start;
    uint64_t reserved_bytes;
    uint64_t bytes;  // what the caller asked for (pages: pages * 4096)
    bool pages;
  };

  void Fault(std::string what);
  // SMRAM arena.
  void* SmramTake(uint64_t bytes, uint64_t align, bool pages);
  Status SmramRelease(uint64_t address, bool pages, uint64_t page_count);
  void RebuildSystemConfigurationTable();
  void RebuildSmmConfigurationTable();

  Options options_;
  std::unique_ptr<Impl> impl_;

  uint8_t* mapping_ = nullptr;
  uint64_t mapping_bytes_ = 0;
  uint8_t* smram_ = nullptr;
  std::vector<uefi::SmramDescriptor> smram_map_;
  std::map<uint64_t, uint64_t> smram_free_;  // start -> bytes
  std::map<uint64_t, Live> smm_live_;        // user address -> block
  std::map<uint64_t, Live> boot_live_;       // address -> block (pool and pages)
  std::vector<std::string> faults_;
  std::function<bool(uint64_t)> smm_fail_;

  uefi::SystemTable system_table_{};
  uefi::BootServices boot_services_{};
  uefi::RuntimeServices runtime_services_{};
  uefi::SmmSystemTable2 smst_{};
  uefi::RuntimeServices smm_runtime_services_table_{};
  uefi::DxeServices dxe_services_{};
  std::vector<uefi::ConfigurationTable> system_config_;
  std::vector<uefi::ConfigurationTable> smm_config_;

  bool in_smm_ = true;
  Status get_smst_status_ = uefi::EFI_SUCCESS;

  HobListBuilder hobs_;
  std::vector<uint64_t> hob_words_;
  std::vector<StatusCodeRecord> status_codes_;
  mutable size_t buffer_checks_ = 0;

  std::function<void(const char*)> call_hook_;
  bool in_hook_ = false;
  std::map<std::string, size_t> call_counts_;

  GetVariableHandler boot_get_variable_;
  SetVariableHandler boot_set_variable_;
  std::vector<uefi::GcdMemorySpaceDescriptor> memory_spaces_;
  MemorySpaceHandler memory_space_handler_;

  PortBus ports_;
  SuperIo super_io_;
  Cmos cmos_;
  DelayPort delay_port_;
};

}  // namespace platform
