// The 'VCPC' SMI handler: variable-policy requests of the non-SMM side.
//
// The communication buffer is caller memory that may change at any moment.
// It is checked, copied into SMRAM once, and only the copy is read; the
// handler writes back only the fields a command answers.
#include "nvram/security/policy.h"
#include "nvram/security/policy_entry_reader.h"
#include "smm_frame/caller_buffer.h"
#include "smm_frame/frame.h"

namespace nvram {

using uefi::Status;

using frame::CallerBuffer;

namespace {

// Clears size and owner together with the pointer, because a non-null DumpSnapshot alone marks a
// dump in progress. It also works when there is no snapshot, so StartDump calls it
// unconditionally.
void ForgetSnapshot() {
  if (gPolicyEngine.DumpSnapshot != nullptr) frame::FreePool(gPolicyEngine.DumpSnapshot);
  gPolicyEngine.DumpSnapshot = nullptr;
  gPolicyEngine.DumpSize = 0;
  gPolicyEngine.DumpOwner = 0;
}

void WriteDumpHeader(const CallerBuffer& out, uint32_t total, uint32_t page, uint8_t has_more) {
  out.WriteValue<uint32_t>(POLICY_DUMP_PARAMS_OFFSET + offsetof(PolicyDumpParams, TotalSize), total);
  out.WriteValue<uint32_t>(POLICY_DUMP_PARAMS_OFFSET + offsetof(PolicyDumpParams, PageSize), page);
  out.WriteValue<uint8_t>(POLICY_DUMP_PARAMS_OFFSET + offsetof(PolicyDumpParams, HasMore), has_more);
}

// Page 0 serialises the table into a pool buffer from which DumpPage cuts the later pages. The old
// snapshot is dropped and the header zeroed first, so a failure below leaves no snapshot and a
// reported total of 0.
Status StartDump(const CallerBuffer& out) {
  ForgetSnapshot();
  WriteDumpHeader(out, 0, 0, 0);
  uint32_t size = 0;
  // Sizing call: without a buffer, EFI_BUFFER_TOO_SMALL is the expected answer and size then holds
  // the bytes to allocate.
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
  // Page 0 carries no data, hence page size 0 with HasMore 1: the caller goes on with page 1.
  WriteDumpHeader(out, filled, 0, 1);
  return uefi::EFI_SUCCESS;
}

Status DumpPage(const CallerBuffer& out, uint32_t page) {
  // No dump is under way, for instance because the last page was already handed out or another
  // command came in between.
  if (gPolicyEngine.DumpSnapshot == nullptr) {
    WriteDumpHeader(out, 0, 0, 0);
    return uefi::EFI_TIMEOUT;
  }
  uint32_t total = gPolicyEngine.DumpSize;
  // Rounds up: a total of 20000 gives 1 + 1 = 2 pages, a total of 16327 exactly 1.
  uint32_t pages = total / POLICY_DUMP_PAGE_SIZE + (total % POLICY_DUMP_PAGE_SIZE != 0 ? 1 : 0);
  if (page > pages) {
    // The snapshot stays: the caller may still ask for a page that exists.
    WriteDumpHeader(out, total, 0, 1);
    return uefi::EFI_INVALID_PARAMETER;
  }
  // Pages count from 1, and Dispatch sends page 0 to StartDump, so page - 1 cannot wrap. With a
  // total of 20000, page 2 starts at 16327 and carries the remaining 3673 bytes. A full page
  // written at 33 ends at 16360, the smallest message a dump accepts.
  uint64_t offset = static_cast<uint64_t>(page - 1) * POLICY_DUMP_PAGE_SIZE;
  uint32_t bytes = page < pages ? POLICY_DUMP_PAGE_SIZE : static_cast<uint32_t>(total - offset);
  out.Write(POLICY_DUMP_DATA_OFFSET, gPolicyEngine.DumpSnapshot + offset, bytes);
  bool last = page == pages;
  WriteDumpHeader(out, total, bytes, last ? 0 : 1);
  if (last) ForgetSnapshot();
  return uefi::EFI_SUCCESS;
}

Status Dispatch(const uint8_t* copy, uint64_t size, const CallerBuffer& out) {
  uint32_t command = uefi::ReadLe32(copy + offsetof(PolicyMessageHeader, Command));
  switch (command) {
    case POLICY_COMMAND_DISABLE:
      if (size < POLICY_DISABLE_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      return DisablePolicies();
    case POLICY_COMMAND_IS_ENABLED:
      if (size < POLICY_IS_ENABLED_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      out.WriteValue<uint8_t>(POLICY_ENABLED_OFFSET, gPolicyEngine.GetVariable != nullptr ? 1 : 0);
      return uefi::EFI_SUCCESS;
    case POLICY_COMMAND_REGISTER: {
      if (size < POLICY_REGISTER_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      const uint8_t* entry = copy + POLICY_ENTRY_OFFSET;
      uint32_t version = uefi::ReadLe32(entry + offsetof(VariablePolicyEntry, Version));
      policy_bytes::EntryHead head = policy_bytes::ReadHead(entry);
      // size is at least 64 here, so the subtraction cannot wrap. In a 100-byte message an entry
      // Size of 80 passes and 81 is refused, which keeps the entry within the copied bytes.
      if (version != VARIABLE_POLICY_ENTRY_REVISION || head.Size < POLICY_ENTRY_MIN_SIZE ||
          head.Size > size - POLICY_ENTRY_OFFSET) {
        return uefi::EFI_INVALID_PARAMETER;
      }
      // The copy is 8-byte aligned and the entry starts at 20.
      return AddPolicy(reinterpret_cast<const VariablePolicyEntry*>(entry));
    }
    case POLICY_COMMAND_DUMP: {
      if (size < POLICY_DUMP_MIN_SIZE) return uefi::EFI_INVALID_PARAMETER;
      uint32_t page = uefi::ReadLe32(copy + POLICY_DUMP_PARAMS_OFFSET + offsetof(PolicyDumpParams, PageRequested));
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
  // The size cell is read once; the message is copied into SMRAM once and
  // only the copy is read from then on.
  CallerBuffer out = CallerBuffer::Take(comm_buffer, comm_buffer_size);
  uint64_t size = out.Size();
  if (size > POLICY_MESSAGE_MAX_SIZE) return uefi::EFI_INVALID_PARAMETER;
  if (!out.PassesChecks(gPolicyEngine.BufferCheck)) return uefi::EFI_INVALID_PARAMETER;
  if (size < POLICY_MESSAGE_HEADER_SIZE) return uefi::EFI_INVALID_PARAMETER;
  if (gPolicyEngine.MessageCopy == nullptr) return uefi::EFI_NOT_READY;

  uint8_t* copy = gPolicyEngine.MessageCopy;
  if (!out.CopyIn(0, size, copy)) return uefi::EFI_INVALID_PARAMETER;

  Status result;
  if (uefi::ReadLe32(copy + offsetof(PolicyMessageHeader, Signature)) != POLICY_MESSAGE_SIGNATURE ||
      uefi::ReadLe32(copy + offsetof(PolicyMessageHeader, Revision)) != POLICY_MESSAGE_REVISION) {
    result = uefi::EFI_INVALID_PARAMETER;
  } else {
    uint32_t command = uefi::ReadLe32(copy + offsetof(PolicyMessageHeader, Command));
    // A snapshot survives only while dump commands follow each other; any other command, even an
    // unknown one, drops it before Dispatch runs. A message with a wrong signature or revision
    // leaves it alone.
    if (gPolicyEngine.DumpSnapshot != nullptr && command != gPolicyEngine.DumpOwner) ForgetSnapshot();
    result = Dispatch(copy, size, out);
  }
  // Once the message is copied, its outcome travels in the Result field and the handler itself
  // returns EFI_SUCCESS; earlier failures are returned directly. The minimum size of 20 leaves
  // room for the 8 bytes at 12.
  out.WriteValue(POLICY_RESULT_OFFSET, result);
  return uefi::EFI_SUCCESS;
}

}  // namespace nvram
