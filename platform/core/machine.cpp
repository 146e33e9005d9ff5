/*
 * Assembles the simulated machine and forwards host calls to the part that serves them. The
 * constructor builds the call trace and the runtime and DXE tables once; PowerOn then builds Parts
 * and publishes the protocols and tables the options ask for. Reboot discards Parts and runs
 * PowerOn again, so events, handlers and protocols vanish while the board members stay. Accessors
 * that reach through parts_ return pointers that last only until the next reboot.
 */
#include "platform/core/machine.h"

#include <stdexcept>

#include "platform/core/boot_memory.h"
#include "platform/core/boot_services.h"
#include "platform/core/buffer_check.h"
#include "platform/core/call_trace.h"
#include "platform/core/dxe_services.h"
#include "platform/core/protocol_db.h"
#include "platform/core/runtime_services.h"
#include "platform/core/smm_access.h"
#include "platform/core/smm_core.h"
#include "platform/core/smram.h"
#include "platform/core/status_code.h"
#include "uefi/boot_phases.h"

namespace platform {

namespace {

Machine* g_current = nullptr;

}  // namespace

// Built in dependency order; destroyed in reverse.
struct Machine::Parts {
  // Members are built in declaration order, whatever the order here: smm and boot take the address
  // of handles, access takes the SMST from smm, and check keeps the address of the SMRAM map.
  // Reordering the members would hand out pointers to parts not yet built.
  Parts(const Options& options, std::vector<std::string>* faults, const std::function<bool(uint64_t)>* fail,
        PortBus* ports, uefi::RuntimeServices* runtime)
      : smram({options.smram_bytes, options.outside_bytes, options.smram_regions, options.poison_free_smram}, faults),
        boot_memory(faults),
        smm(&smram, &handles, ports, fail),
        boot(&boot_memory, &handles, runtime),
        access(smm.smst(), &smram.map(), options.in_smm),
        check(&smram.map()) {}

  SmramArena smram;
  BootMemory boot_memory;
  HandleTable handles;
  SmmCore smm;
  BootServicesTable boot;
  SmmAccess access;
  StatusCodeSink status;
  BufferCheck check;
};

Machine* Machine::Current() { return g_current; }

Machine::Machine() : Machine(Options{}) {}

Machine::Machine(const Options& options)
    : options_(options), super_io_(options.super_io_in_config_mode), cmos_(options.cmos_bytes) {
  // This must come before any part is built: Claim overwrites the shared instance and the failed
  // constructor would then clear it, leaving the first Machine's callbacks to abort.
  if (g_current != nullptr) throw std::logic_error("only one platform::Machine may live at a time");
  // The last test gives each region at least one page: 64 KiB is 16 pages, so it allows up to 16
  // regions. An outside size of zero passes.
  if (options_.smram_bytes < 64 * 1024 || options_.smram_bytes % kPage != 0 ||
      options_.outside_bytes % kPage != 0 || options_.smram_regions == 0 ||
      options_.smram_bytes / kPage < options_.smram_regions) {
    throw std::invalid_argument("SMRAM and outside sizes must be whole pages, SMRAM at least 64 KiB");
  }
  // The parts claim their callbacks' single instance, so they are built only
  // once this Machine is the one.
  trace_ = std::make_unique<CallTrace>();
  runtime_ = std::make_unique<RuntimeServicesTables>();
  dxe_ = std::make_unique<DxeServicesTable>();
  PowerOn();
  // Set after PowerOn, so a constructor that throws there leaves no dangling current machine.
  // During this first PowerOn, Current() still returns null.
  g_current = this;

  ports_.Attach(&super_io_, SuperIo::kIndexPort, SuperIo::kDataPort);
  ports_.Attach(&cmos_, Cmos::kIndexPort, Cmos::kDataPort);
  ports_.Attach(&delay_port_, DelayPort::kPort, DelayPort::kPort);
}

Machine::~Machine() {
  // Parts hold a pointer to ports_, which is declared after parts_ and would be destroyed before
  // it. Dropping them here lets them go while the members they point to still exist.
  parts_.reset();
  if (g_current == this) g_current = nullptr;
}

void Machine::PowerOn() {
  parts_ = std::make_unique<Parts>(options_, &faults_, &smm_fail_, &ports_, runtime_->boot_time());
  ++boots_;
  phase_ = Phase::kDxe;
  if (options_.smm_base2) InstallSmmBase2();
  if (options_.smm_access2) InstallBootProtocol(uefi::kSmmAccess2ProtocolGuid, parts_->access.access2());
  if (options_.smm_status_code) InstallSmmStatusCode();
  if (options_.runtime_status_code) InstallRuntimeStatusCode();
  if (options_.buffer_check) InstallBufferCheck();
  // These tables outlive Parts, but the entries that point to them do not, so they are published
  // at each power-on.
  if (options_.smm_runtime_services) {
    SetSmmConfigurationTable(uefi::kSmmRuntimeServicesTableGuid, runtime_->smm());
  }
  if (options_.dxe_services) SetSystemConfigurationTable(uefi::kDxeServicesTableGuid, dxe_->table());
  if (options_.hob_list) PublishHobList();
}

void Machine::Reboot() {
  for (const Driver& d : drivers_) {
    if (d.reset) d.reset();
  }
  parts_.reset();
  faults_.clear();
  trace_->ResetCounts();
  // runtime_ survives the reboot, so its SMM table is reset separately, before PowerOn publishes
  // it again.
  runtime_->ResetSmmTable();
  hob_words_.clear();
  PowerOn();
  // The Super I/O object is not rebuilt, so its mode is put back by hand. The log is cleared
  // before the hooks, so port accesses they make stay in it.
  super_io_.set_config_mode(options_.super_io_in_config_mode);
  ports_.ClearLog();
  // A hook may add or remove hooks: run over a copy.
  auto hooks = power_on_hooks_;
  // With the copy, a hook removed by an earlier one still runs this time, and one just added waits
  // for the next reboot.
  for (auto& [id, hook] : hooks) hook(*this);
}

// Ids count up from 1 and are not reused, so removing one hook leaves the others' ids valid.
size_t Machine::AddPowerOnHook(std::function<void(Machine&)> hook) {
  power_on_hooks_.emplace_back(next_hook_id_, std::move(hook));
  return next_hook_id_++;
}

void Machine::RemovePowerOnHook(size_t id) {
  std::erase_if(power_on_hooks_, [id](const auto& h) { return h.first == id; });
}

// Tables ------------------------------------------------------------------------

uefi::SystemTable* Machine::system_table() { return parts_->boot.system_table(); }
uefi::BootServices* Machine::boot_services() { return parts_->boot.boot_services(); }
uefi::RuntimeServices* Machine::runtime_services() { return runtime_->boot_time(); }
uefi::SmmSystemTable2* Machine::smst() { return parts_->smm.smst(); }
uefi::RuntimeServices* Machine::smm_runtime_services() {
  // Follows the option, not the table's current entry: removing the entry later does not turn this
  // into null.
  return options_.smm_runtime_services ? runtime_->smm() : nullptr;
}
// Returned even when the dxe_services option is off; the option only controls whether power-on
// lists it in the system configuration table.
uefi::DxeServices* Machine::dxe_services() { return dxe_->table(); }

// Memory ------------------------------------------------------------------------

uint8_t* Machine::smram_base() const { return parts_->smram.base(); }
uint8_t* Machine::smram_end() const { return parts_->smram.end(); }
uint8_t* Machine::below_smram() const { return parts_->smram.below(); }
bool Machine::InSmram(const void* address) const { return parts_->smram.Contains(address); }
bool Machine::OverlapsSmram(const void* address, uint64_t size) const {
  return parts_->smram.Overlaps(address, size);
}
const std::vector<uefi::SmramDescriptor>& Machine::smram_map() const { return parts_->smram.map(); }
size_t Machine::LiveSmmAllocations() const { return parts_->smram.live(); }
size_t Machine::LiveBootAllocations() const { return parts_->boot_memory.live(); }

// Protocols ---------------------------------------------------------------------

Status Machine::InstallSmmProtocol(const Guid& guid, void* interface, uefi::Handle* handle) {
  uefi::Handle local = nullptr;
  return parts_->smm.Install(handle != nullptr ? handle : &local, guid, interface);
}

Status Machine::UninstallSmmProtocol(const Guid& guid) { return parts_->smm.protocols().Uninstall(guid); }

void* Machine::FindSmmProtocol(const Guid& guid) const { return parts_->smm.protocols().FindFirst(guid); }

Status Machine::InstallBootProtocol(const Guid& guid, void* interface, uefi::Handle* handle) {
  uefi::Handle local = nullptr;
  return parts_->boot.Install(handle != nullptr ? handle : &local, guid, interface);
}

Status Machine::UninstallBootProtocol(const Guid& guid) { return parts_->boot.protocols().Uninstall(guid); }

void* Machine::FindBootProtocol(const Guid& guid) const { return parts_->boot.protocols().FindFirst(guid); }

void Machine::InstallSmmBase2() {
  // Without this lookup a second call would add another instance of the protocol.
  if (FindBootProtocol(uefi::kSmmBase2ProtocolGuid) == nullptr) {
    InstallBootProtocol(uefi::kSmmBase2ProtocolGuid, parts_->access.base2());
  }
}
void Machine::RemoveSmmBase2() { UninstallBootProtocol(uefi::kSmmBase2ProtocolGuid); }
void Machine::SetInSmm(bool in_smm) { parts_->access.SetInSmm(in_smm); }
void Machine::SetGetSmstLocationStatus(Status status) { parts_->access.SetGetSmstLocationStatus(status); }

void Machine::InstallSmmStatusCode() {
  if (FindSmmProtocol(uefi::kSmmStatusCodeProtocolGuid) == nullptr) {
    InstallSmmProtocol(uefi::kSmmStatusCodeProtocolGuid, parts_->status.smm_protocol());
  }
}
void Machine::RemoveSmmStatusCode() { UninstallSmmProtocol(uefi::kSmmStatusCodeProtocolGuid); }

void Machine::InstallRuntimeStatusCode() {
  if (FindBootProtocol(uefi::kStatusCodeRuntimeProtocolGuid) == nullptr) {
    InstallBootProtocol(uefi::kStatusCodeRuntimeProtocolGuid, parts_->status.runtime_protocol());
  }
}
void Machine::RemoveRuntimeStatusCode() { UninstallBootProtocol(uefi::kStatusCodeRuntimeProtocolGuid); }

void Machine::InstallBufferCheck() {
  if (FindSmmProtocol(uefi::kBufferCheckServiceGuid) == nullptr) {
    InstallSmmProtocol(uefi::kBufferCheckServiceGuid, parts_->check.service());
  }
}
void Machine::RemoveBufferCheck() { UninstallSmmProtocol(uefi::kBufferCheckServiceGuid); }

// Events ------------------------------------------------------------------------

void Machine::SignalExitBootServices() { parts_->boot.events().SignalGroup(uefi::kEventGroupExitBootServicesGuid); }

void Machine::InstallSmmExitBootServices() {
  // The marker supplies a non-null interface address. Unlike the installers above, this one does
  // no lookup, so each call installs again; AdvanceTo guards its own call with phase_.
  InstallSmmProtocol(uefi::kSmmExitBootServicesProtocolGuid, &exit_boot_services_marker_);
}

void Machine::InstallSmmReadyToLock() { InstallSmmProtocol(uefi::kSmmReadyToLockProtocolGuid, &ready_to_lock_marker_); }

size_t Machine::SignalEventGroup(const Guid& group) { return parts_->boot.events().SignalGroup(group); }

size_t Machine::OpenEvents() const { return parts_->boot.events().open(); }

size_t Machine::AdvanceTo(Phase phase) {
  size_t fired = 0;
  // phase_ moves before the callbacks run, so one that calls AdvanceTo again does not fire the
  // same event twice. Going from kDxe straight to kExitBootServices returns 1 + 2 = 3; stopping at
  // kReadyToLock returns 1, and the later step returns 2. Asking for an earlier phase changes
  // nothing.
  if (phase_ < Phase::kReadyToLock && phase >= Phase::kReadyToLock) {
    phase_ = Phase::kReadyToLock;
    InstallSmmReadyToLock();
    ++fired;
  }
  if (phase_ < Phase::kExitBootServices && phase >= Phase::kExitBootServices) {
    phase_ = Phase::kExitBootServices;
    SignalExitBootServices();
    InstallSmmExitBootServices();
    fired += 2;
  }
  return fired;
}

// SMI ---------------------------------------------------------------------------

Status Machine::RaiseSmi(const Guid& handler_type, void* comm_buffer, uint64_t* comm_buffer_size) {
  return parts_->smm.RaiseSmi(handler_type, comm_buffer, comm_buffer_size);
}

size_t Machine::SmiHandlerCount(const Guid& handler_type) const { return parts_->smm.SmiHandlerCount(handler_type); }

// Configuration tables ------------------------------------------------------------

Status Machine::SetSystemConfigurationTable(const Guid& guid, void* table) {
  return parts_->boot.SetConfigurationTable(guid, table);
}

void* Machine::FindSystemConfigurationTable(const Guid& guid) const {
  return parts_->boot.FindConfigurationTable(guid);
}

Status Machine::SetSmmConfigurationTable(const Guid& guid, void* table) {
  return parts_->smm.SetConfigurationTable(guid, table);
}

void* Machine::FindSmmConfigurationTable(const Guid& guid) const { return parts_->smm.FindConfigurationTable(guid); }

void Machine::PublishHobList() {
  // Edits made through hobs() reach the published list only when this runs. The assignment may
  // move the words, so the table entry is set again from the new address, and an address cached
  // earlier may be stale.
  hob_words_ = hobs_.Build();
  SetSystemConfigurationTable(uefi::kHobListGuid, hob_words_.data());
}

// Status codes, buffer check, hooks ---------------------------------------------------

const std::vector<StatusCodeRecord>& Machine::status_codes() const { return parts_->status.records(); }
void Machine::ClearStatusCodes() { parts_->status.Clear(); }

// Calls Check directly, so it raises buffer_checks() but neither runs the call hook nor adds to
// CallCount.
Status Machine::CheckBuffer(const void* buffer, uint64_t size) const { return parts_->check.Check(buffer, size); }
size_t Machine::buffer_checks() const { return parts_->check.checks(); }

void Machine::SetCallHook(std::function<void(const char* call)> hook) { trace_->SetHook(std::move(hook)); }
size_t Machine::CallCount(const std::string& call) const { return trace_->Count(call); }

void Machine::SetBootGetVariable(GetVariableHandler handler) { runtime_->SetGetVariable(std::move(handler)); }
void Machine::SetBootSetVariable(SetVariableHandler handler) { runtime_->SetSetVariable(std::move(handler)); }

void Machine::AddMemorySpace(const uefi::GcdMemorySpaceDescriptor& descriptor) { dxe_->AddMemorySpace(descriptor); }
void Machine::SetMemorySpaceHandler(MemorySpaceHandler handler) { dxe_->SetHandler(std::move(handler)); }

// Drivers -------------------------------------------------------------------------

uefi::Handle Machine::NewHandle() { return parts_->handles.New(); }

Status Machine::StartDriver(EntryPointFn entry, uefi::Handle image_handle) {
  if (entry == nullptr) return uefi::EFI_INVALID_PARAMETER;
  if (image_handle == nullptr) image_handle = NewHandle();
  return entry(image_handle, system_table());
}

// The entry is not checked here: a null one shows up as EFI_INVALID_PARAMETER in the results of
// BootDrivers.
void Machine::AddDriver(std::string name, EntryPointFn entry, std::function<void()> reset) {
  drivers_.push_back({std::move(name), entry, std::move(reset)});
}

std::vector<Machine::DriverResult> Machine::BootDrivers() {
  std::vector<DriverResult> results;
  // A failing driver does not stop the rest; its status is recorded and the loop goes on. After a
  // Reboot the reset runs a second time here, so it must be repeatable.
  for (const Driver& d : drivers_) {
    if (d.reset) d.reset();
    results.push_back({d.name, StartDriver(d.entry)});
  }
  return results;
}

}  // namespace platform
