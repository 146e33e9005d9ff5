// The 'VCPC' SMI handler: variable-policy requests of the non-SMM side.
//
// The communication buffer is caller memory that may change at any moment.
// It is checked, copied into SMRAM once, and only the copy is read; the
// handler writes back only the fields a command answers.
#include "nvram/security/policy.h"
#include "nvram/security/policy_entry_reader.h"
#include "smm_frame/frame.h"

namespace nvram {

using uefi::Status;

namespace {

// The caller's buffer: write-only from here on.
struct CallerBuffer {
  uint8_t* base;
  uint64_t size;

  void Write(uint64_t offset, const void* source, uint64_t bytes) const {
    if (offset <= size && bytes <= size - offset) uefi::CopyMem(base + offset, source, bytes);
  }
  void Write32(uint64_t offset, uint32_t value) const { Write(offset, &value, sizeof(value)); }
  void Write8(uint64_t offset, uint8_t value) const { Write(offset, &value, sizeof(value)); }
};

uint32_t CopyRead32(const uint8_t* p) {
  uint32_t value;
  uefi::CopyMem(&value, p, sizeof(value));
  return value;
}

// The platform's buffer check decides first; the SMRAM map the driver holds
// is also consulted, so a weak platform check cannot hand SMRAM to a caller.
bool OverlapsSmram(uint64_t start, uint64_t size) {
  if (size == 0) return frame::IsInSmram(start);
  uint64_t last = start + size - 1;
  for (uint64_t i = 0; i < frame::gFrame.smram_map_count; ++i) {
    const uefi::SmramDescriptor& d = frame::gFrame.smram_map[i];
    if (d.PhysicalSize == 0) continue;
    uint64_t region_last = d.CpuStart + (d.PhysicalSize - 1);
    if (start <= region_last && d.CpuStart <= last) return true;
  }
  return false;
}

void ForgetSnapshot() {
  if (gPolicyEngine.DumpSnapshot != nullptr) frame::FreePool(gPolicyEngine.DumpSnapshot);
  gPolicyEngine.DumpSnapshot = nullptr;
  gPolicyEngine.DumpSize = 0;
  gPolicyEngine.DumpOwner = 0;
}

void WriteDumpHeader(const CallerBuffer& out, uint32_t total, uint32_t page, uint8_t has_more) {
  out.Write32(POLICY_DUMP_PARAMS_OFFSET + offsetof(PolicyDumpParams, TotalSize), total);
  out.Write32(POLICY_DUMP_PARAMS_OFFSET + offsetof(PolicyDumpParams, PageSize), page);
  out.Write8(POLICY_DUMP_PARAMS_OFFSET + offsetof(PolicyDumpParams, HasMore), has_more);
}

Status StartDump(const CallerBuffer& out) {
  ForgetSnapshot();
  WriteDumpHeader(out, 0, 0, 0);
  uint32_t size = 0;
  Status status = DumpPolicies(nullptr, &size);
  if (status == uefi::EFI_SUCCESS) return uefi::EFI_SUCCESS;  // empty table
  if (status != uefi::EFI_BUFFER_TOO_SMALL) return status;
  auto* snapshot = static_cast<uint8_t*>(frame::AllocatePool(size));
  if (snapshot == nullptr) return uefi::EFI_OUT_OF_RESOURCES;
  uint32_t filled = size;
  status = DumpPolicies(snapshot, &filled);
  if (uefi::IsError(status)) {
    frame::FreePool(snapshot);
    return status;
  }
  gPolicyEngine.DumpSnapshot = snapshot;
  gPolicyEngine.DumpSize = filled;
  gPolicyEngine.DumpOwner = POLICY_COMMAND_DUMP;
  WriteDumpHeader(out, filled, 0, 1);
  return uefi::EFI_SUCCESS;
}

Status DumpPage(const CallerBuffer& out, uint32_t page) {
  if (gPolicyEngine.DumpSnapshot == nullptr) {
    WriteDumpHeader(out, 0, 0, 0);
    return uefi::EFI_TIMEOUT;
  }
  uint32_t total = gPolicyEngine.DumpSize;
  uint32_t pages = total / POLICY_DUMP_PAGE_SIZE + (total % POLICY_DUMP_PAGE_SIZE != 0 ? 1 : 0);
  if (page > pages) {
    // The snapshot stays: the caller may still ask for a page that exists.
    WriteDumpHeader(out, total, 0, 1);
    return uefi::EFI_INVALID_PARAMETER;
  }
  uint64_t offset = static_cast<uint64_t>(page - 1) * POLICY_DUMP_PAGE_SIZE;
  uint32_t bytes = page < pages ? POLICY_DUMP_PAGE_SIZE : static_cast<uint32_t>(total - offset);
  out.Write(POLICY_DUMP_DATA_OFFSET, gPolicyEngine.DumpSnapshot + offset, bytes);
  bool last = page == pages;
  WriteDumpHeader(out, total, bytes, last ? 0 : 1);
  if (last) ForgetSnapshot();
  return uefi::EFI_SUCCESS;
}

Status Dispatch(const uint8_t* copy, uint64_t size, const CallerBuffer& out) {
  uint32_t command = CopyRead32(copy + offsetof(PolicyMessageHeader, Command));
  switch (command) {
    case POLICY_COMMAND_DISABLE:
      if (size < POLICY_DISABLE_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      return DisablePolicies();
    case POLICY_COMMAND_IS_ENABLED:
      if (size < POLICY_IS_ENABLED_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      out.Write8(POLICY_ENABLED_OFFSET, gPolicyEngine.GetVariable != nullptr ? 1 : 0);
      return uefi::EFI_SUCCESS;
    case POLICY_COMMAND_REGISTER: {
      if (size < POLICY_REGISTER_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      const uint8_t* entry = copy + POLICY_ENTRY_OFFSET;
      uint32_t version = CopyRead32(entry + offsetof(VariablePolicyEntry, Version));
      policy_bytes::EntryHead head = policy_bytes::ReadHead(entry);
      if (version != VARIABLE_POLICY_ENTRY_REVISION || head.Size < POLICY_ENTRY_MIN_SIZE ||
          head.Size > size - POLICY_ENTRY_OFFSET) {
        return uefi::EFI_INVALID_PARAMETER;
      }
      // The copy is 8-byte aligned and the entry starts at 20.
      return AddPolicy(reinterpret_cast<const VariablePolicyEntry*>(entry));
    }
    case POLICY_COMMAND_DUMP: {
      if (size < POLICY_DUMP_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      uint32_t page = CopyRead32(copy + POLICY_DUMP_PARAMS_OFFSET + offsetof(PolicyDumpParams, PageRequested));
      return page == 0 ? StartDump(out) : DumpPage(out, page);
    }
    case POLICY_COMMAND_LOCK:
      if (size < POLICY_LOCK_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      return LockPolicies();
    default:
      return uefi::EFI_UNSUPPORTED;
  }
}

}  // namespace

Status EFIAPI PolicySmiHandler(uefi::Handle dispatch_handle, const void* context, void* comm_buffer,
                               uint64_t* comm_buffer_size) {
  (void)dispatch_handle;
  (void)context;
  if (comm_buffer == nullptr || comm_buffer_size == nullptr) return uefi::EFI_INVALID_PARAMETER;
  // Read once: the size lives in memory the caller can still change.
  uint64_t size = *comm_buffer_size;
  if (size > POLICY_MESSAGE_MAX_SIZE) return uefi::EFI_INVALID_PARAMETER;
  const uefi::BufferCheckService* check = gPolicyEngine.BufferCheck;
  if (check == nullptr || check->CheckBuffer == nullptr) return uefi::EFI_INVALID_PARAMETER;
  if (uefi::IsError(check->CheckBuffer(comm_buffer, size))) return uefi::EFI_INVALID_PARAMETER;
  uint64_t start = reinterpret_cast<uint64_t>(comm_buffer);
  if (start + size < start || OverlapsSmram(start, size)) return uefi::EFI_INVALID_PARAMETER;
  if (size < POLICY_MESSAGE_HEADER_SIZE) return uefi::EFI_INVALID_PARAMETER;
  if (gPolicyEngine.MessageCopy == nullptr) return uefi::EFI_NOT_READY;

  uint8_t* copy = gPolicyEngine.MessageCopy;
  uefi::CopyMem(copy, comm_buffer, size);
  CallerBuffer out = {static_cast<uint8_t*>(comm_buffer), size};

  Status result;
  if (CopyRead32(copy + offsetof(PolicyMessageHeader, Signature)) != POLICY_MESSAGE_SIGNATURE ||
      CopyRead32(copy + offsetof(PolicyMessageHeader, Revision)) != POLICY_MESSAGE_REVISION) {
    result = uefi::EFI_INVALID_PARAMETER;
  } else {
    uint32_t command = CopyRead32(copy + offsetof(PolicyMessageHeader, Command));
    if (gPolicyEngine.DumpSnapshot != nullptr && command != gPolicyEngine.DumpOwner) ForgetSnapshot();
    result = Dispatch(copy, size, out);
  }
  out.Write(POLICY_RESULT_OFFSET, &result, sizeof(result));
  return uefi::EFI_SUCCESS;
}

}  // namespace nvram
