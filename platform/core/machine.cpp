#include "platform/core/machine.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_ASAN 1
#endif
#endif
#ifdef PLATFORM_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace platform {

namespace {

using uefi::EFI_ACCESS_DENIED;
using uefi::EFI_BUFFER_TOO_SMALL;
using uefi::EFI_INVALID_PARAMETER;
using uefi::EFI_NOT_FOUND;
using uefi::EFI_OUT_OF_RESOURCES;
using uefi::EFI_SUCCESS;
using uefi::EFI_UNSUPPORTED;
using uefi::Handle;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kPoolAlign = 16;
constexpr uint64_t kRedZone = 16;

constexpr uint64_t EFI_SMRAM_CLOSED = 0x2;
constexpr uint64_t EFI_CACHEABLE = 0x8;

Machine* g_current = nullptr;

char16_t g_vendor[] = u"nvram host platform";

uint64_t Addr(const void* p) { return reinterpret_cast<uint64_t>(p); }

void Poison(uint64_t address, uint64_t bytes) {
#ifdef PLATFORM_ASAN
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(address), bytes);
#else
  (void)address;
  (void)bytes;
#endif
}

void Unpoison(uint64_t address, uint64_t bytes) {
#ifdef PLATFORM_ASAN
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(address), bytes);
#else
  (void)address;
  (void)bytes;
#endif
}

uint64_t AlignUp(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

}  // namespace

// HOB list builder ------------------------------------------------------------

void HobListBuilder::AddGuidHob(const Guid& name, const void* data, size_t size) {
  size_t length = AlignUp(sizeof(uefi::HobGuidType) + size, 8);
  if (length > 0xFFFF) throw std::length_error("GUID HOB longer than 64 KiB");
  std::vector<uint8_t> hob(length, 0);
  uefi::HobGuidType header{};
  header.Header.HobType = uefi::EFI_HOB_TYPE_GUID_EXTENSION;
  header.Header.HobLength = static_cast<uint16_t>(length);
  header.Name = name;
  std::memcpy(hob.data(), &header, sizeof(header));
  if (size != 0) std::memcpy(hob.data() + sizeof(header), data, size);
  hobs_.push_back(std::move(hob));
}

void HobListBuilder::AddRawHob(uint16_t type, const void* body, size_t size) {
  size_t length = sizeof(uefi::HobGenericHeader) + size;
  if (length > 0xFFFF) throw std::length_error("HOB longer than 64 KiB");
  std::vector<uint8_t> hob(length, 0);
  uefi::HobGenericHeader header{type, static_cast<uint16_t>(length), 0};
  std::memcpy(hob.data(), &header, sizeof(header));
  if (size != 0) std::memcpy(hob.data() + sizeof(header), body, size);
  hobs_.push_back(std::move(hob));
}

void HobListBuilder::Clear() { hobs_.clear(); }

std::vector<uint64_t> HobListBuilder::Build() const {
  // EFI_HOB_HANDOFF_INFO_TABLE: header, Version, BootMode, then five
  // addresses; only EfiEndOfHobList is filled in, below.
  constexpr size_t kHandoffBytes = 56;
  std::vector<uint8_t> bytes(kHandoffBytes, 0);
  uefi::HobGenericHeader handoff{uefi::EFI_HOB_TYPE_HANDOFF, kHandoffBytes, 0};
  std::memcpy(bytes.data(), &handoff, sizeof(handoff));
  uint32_t version = 9;
  std::memcpy(bytes.data() + 8, &version, 4);
  for (const auto& hob : hobs_) bytes.insert(bytes.end(), hob.begin(), hob.end());
  while (bytes.size() % 8 != 0) bytes.push_back(0);
  size_t end_offset = bytes.size();
  uefi::HobGenericHeader end{uefi::EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  bytes.resize(bytes.size() + 8);
  std::memcpy(bytes.data() + end_offset, &end, sizeof(end));
  std::vector<uint64_t> words(bytes.size() / 8);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  // EfiEndOfHobList, the last of the hand-off HOB's addresses.
  uint64_t end_address = Addr(words.data()) + end_offset;
  std::memcpy(reinterpret_cast<uint8_t*>(words.data()) + 48, &end_address, 8);
  return words;
}

// The table callbacks ---------------------------------------------------------

struct Machine::Impl {
  struct Entry {
    Handle handle;
    Guid guid;
    void* interface;
  };
  struct ProtocolDb {
    std::vector<Entry> entries;  // install order
  };
  struct SmmNotify {
    Guid guid;
    uefi::SmmNotifyFn function;
    std::deque<void*> pending;  // for SmmLocateProtocol with this registration
  };
  struct BootNotify {
    Guid guid;
    uefi::Event event;
    std::deque<void*> pending;
  };
  struct EventRec {
    uint32_t type;
    uefi::Tpl tpl;
    uefi::EventNotify notify;
    void* context;
    bool has_group;
    Guid group;
  };
  struct SmiRec {
    bool has_type;
    Guid type;
    uefi::SmiHandlerEntryFn handler;
    Handle dispatch;
  };

  std::deque<uint8_t> handle_storage;
  ProtocolDb smm_db;
  ProtocolDb boot_db;
  std::list<SmmNotify> smm_notifies;
  std::list<BootNotify> boot_notifies;
  std::map<uefi::Event, std::unique_ptr<EventRec>> events;
  std::vector<SmiRec> smi_handlers;

  uefi::SmmBase2Protocol base2{};
  uefi::SmmAccess2Protocol access2{};
  uefi::SmmStatusCodeProtocol smm_status_code{};
  uefi::StatusCodeRuntimeProtocol runtime_status_code{};
  uefi::BufferCheckService buffer_check{};
  uint8_t exit_boot_services_marker = 0;

  static Machine& M() {
    if (g_current == nullptr) {
      std::fprintf(stderr, "platform call without a live Machine\n");
      std::abort();
    }
    return *g_current;
  }
  static Impl& I() { return *M().impl_; }

  static void Enter(const char* call) {
    Machine& m = M();
    ++m.call_counts_[call];
    if (m.call_hook_ && !m.in_hook_) {
      m.in_hook_ = true;
      m.call_hook_(call);
      m.in_hook_ = false;
    }
  }

  // Protocol database --------------------------------------------------------

  static const Entry* FindEntry(const ProtocolDb& db, Handle handle, const Guid& guid) {
    for (const Entry& e : db.entries) {
      if (e.handle == handle && e.guid == guid) return &e;
    }
    return nullptr;
  }
  static void* FindFirst(const ProtocolDb& db, const Guid& guid) {
    for (const Entry& e : db.entries) {
      if (e.guid == guid) return e.interface;
    }
    return nullptr;
  }
  static bool KnownHandle(Handle handle) {
    for (const uint8_t& h : I().handle_storage) {
      if (&h == handle) return true;
    }
    return false;
  }

  static Status Install(ProtocolDb& db, Handle* handle, const Guid& guid, void* interface) {
    if (handle == nullptr) return EFI_INVALID_PARAMETER;
    if (*handle == nullptr) {
      *handle = M().NewHandle();
    } else if (!KnownHandle(*handle)) {
      return EFI_INVALID_PARAMETER;
    } else if (FindEntry(db, *handle, guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    db.entries.push_back({*handle, guid, interface});
    return EFI_SUCCESS;
  }

  static void NotifySmm(const Guid& guid, void* interface, Handle handle) {
    // Snapshot: a notification may register or unregister others.
    std::vector<SmmNotify*> targets;
    for (SmmNotify& n : I().smm_notifies) {
      if (n.guid == guid) targets.push_back(&n);
    }
    for (SmmNotify* n : targets) n->pending.push_back(interface);
    for (SmmNotify* n : targets) n->function(&guid, interface, handle);
  }

  static void NotifyBoot(const Guid& guid, void* interface) {
    std::vector<uefi::Event> targets;
    for (BootNotify& n : I().boot_notifies) {
      if (n.guid == guid) {
        n.pending.push_back(interface);
        targets.push_back(n.event);
      }
    }
    for (uefi::Event e : targets) Signal(e);
  }

  static Status InstallSmm(Handle* handle, const Guid& guid, void* interface) {
    Status s = Install(I().smm_db, handle, guid, interface);
    if (s == EFI_SUCCESS) NotifySmm(guid, interface, *handle);
    return s;
  }

  static Status InstallBoot(Handle* handle, const Guid& guid, void* interface) {
    Status s = Install(I().boot_db, handle, guid, interface);
    if (s == EFI_SUCCESS) NotifyBoot(guid, interface);
    return s;
  }

  static Status Uninstall(ProtocolDb& db, const Guid& guid) {
    auto before = db.entries.size();
    db.entries.erase(std::remove_if(db.entries.begin(), db.entries.end(),
                                    [&](const Entry& e) { return e.guid == guid; }),
                     db.entries.end());
    return db.entries.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
  }

  // LocateProtocol for either database: with a registration, the next
  // interface installed since that registration; else the first installed.
  template <class Notify>
  static Status LocateIn(const ProtocolDb& db, std::list<Notify>& notifies, const Guid* protocol,
                         void* registration, void** interface) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    if (registration != nullptr) {
      for (Notify& n : notifies) {
        if (&n != registration) continue;
        if (n.pending.empty()) return EFI_NOT_FOUND;
        *interface = n.pending.front();
        n.pending.pop_front();
        return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    }
    if (protocol == nullptr) return EFI_INVALID_PARAMETER;
    for (const Entry& e : db.entries) {
      if (e.guid == *protocol) {
        *interface = e.interface;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  // Events -------------------------------------------------------------------

  static EventRec* FindEvent(uefi::Event event) {
    auto it = I().events.find(event);
    return it == I().events.end() ? nullptr : it->second.get();
  }

  static void Fire(uefi::Event event) {
    EventRec* e = FindEvent(event);
    if (e != nullptr && e->notify != nullptr) e->notify(event, e->context);
  }

  static size_t FireGroup(const Guid& group) {
    std::vector<uefi::Event> members;
    for (auto& [event, rec] : I().events) {
      if (rec->has_group && rec->group == group) members.push_back(event);
    }
    // Higher TPL first, as a real core dispatches; creation order within one.
    std::stable_sort(members.begin(), members.end(), [](uefi::Event a, uefi::Event b) {
      return FindEvent(a)->tpl > FindEvent(b)->tpl;
    });
    for (uefi::Event e : members) Fire(e);
    return members.size();
  }

  static void Signal(uefi::Event event) {
    EventRec* e = FindEvent(event);
    if (e == nullptr) return;
    if (e->has_group) {
      FireGroup(e->group);
    } else {
      Fire(event);
    }
  }

  static Status NewEvent(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify, const void* context,
                         const Guid* group, uefi::Event* event) {
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    if ((type & uefi::EVT_NOTIFY_SIGNAL) != 0 && notify == nullptr) return EFI_INVALID_PARAMETER;
    auto rec = std::make_unique<EventRec>();
    rec->type = type;
    rec->tpl = tpl;
    rec->notify = notify;
    rec->context = const_cast<void*>(context);
    rec->has_group = false;
    if (group != nullptr) {
      rec->has_group = true;
      rec->group = *group;
    } else if (type == kEvtSignalExitBootServices) {
      rec->has_group = true;
      rec->group = uefi::kEventGroupExitBootServicesGuid;
    }
    // The record's address is the event: unique while it is open.
    uefi::Event handle = rec.get();
    I().events.emplace(handle, std::move(rec));
    *event = handle;
    return EFI_SUCCESS;
  }

  // SMST ---------------------------------------------------------------------

  static Status EFIAPI SmmInstallConfigurationTable(const uefi::SmmSystemTable2*, const Guid* guid,
                                                    void* table, uint64_t) {
    Enter("SmmInstallConfigurationTable");
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    return M().SetSmmConfigurationTable(*guid, table);
  }

  static Status EFIAPI SmmMemUnsupported(const uefi::SmmCpuIo2*, uefi::SmmIoWidth, uint64_t, uint64_t,
                                         void*) {
    Enter("SmmIo.Mem");
    return EFI_UNSUPPORTED;
  }

  static Status IoCheck(uefi::SmmIoWidth width, uint64_t address, uint64_t count, void* buffer,
                        uint8_t* bytes) {
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    switch (width) {
      case uefi::SMM_IO_UINT8: *bytes = 1; break;
      case uefi::SMM_IO_UINT16: *bytes = 2; break;
      case uefi::SMM_IO_UINT32: *bytes = 4; break;
      default: return EFI_INVALID_PARAMETER;
    }
    if (address > 0xFFFF || count > 0x10000 || address + count * *bytes > 0x10000) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }

  // Each of `count` accesses goes to the next port, as the CPU I/O protocol does.
  static Status EFIAPI SmmIoRead(const uefi::SmmCpuIo2*, uefi::SmmIoWidth width, uint64_t address,
                                 uint64_t count, void* buffer) {
    Enter("SmmIo.Io.Read");
    uint8_t bytes = 0;
    if (Status s = IoCheck(width, address, count, buffer, &bytes); s != EFI_SUCCESS) return s;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t v = M().ports_.Read(static_cast<uint16_t>(address + i * bytes), bytes);
      std::memcpy(out + i * bytes, &v, bytes);
    }
    return EFI_SUCCESS;
  }

  static Status EFIAPI SmmIoWrite(const uefi::SmmCpuIo2*, uefi::SmmIoWidth width, uint64_t address,
                                  uint64_t count, void* buffer) {
    Enter("SmmIo.Io.Write");
    uint8_t bytes = 0;
    if (Status s = IoCheck(width, address, count, buffer, &bytes); s != EFI_SUCCESS) return s;
    auto* in = static_cast<const uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t v = 0;
      std::memcpy(&v, in + i * bytes, bytes);
      M().ports_.Write(static_cast<uint16_t>(address + i * bytes), bytes, v);
    }
    return EFI_SUCCESS;
  }

  static bool SmmPoolType(uefi::MemoryType type) {
    return type == uefi::EfiRuntimeServicesData || type == uefi::EfiRuntimeServicesCode;
  }

  static Status EFIAPI SmmAllocatePool(uefi::MemoryType type, uint64_t size, void** buffer) {
    Enter("SmmAllocatePool");
    if (buffer == nullptr || !SmmPoolType(type)) return EFI_INVALID_PARAMETER;
    Machine& m = M();
    if (m.smm_fail_ && m.smm_fail_(size)) return EFI_OUT_OF_RESOURCES;
    void* p = m.SmramTake(size, kPoolAlign, false);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    *buffer = p;
    return EFI_SUCCESS;
  }

  static Status EFIAPI SmmFreePool(void* buffer) {
    Enter("SmmFreePool");
    return M().SmramRelease(Addr(buffer), false, 0);
  }

  static Status EFIAPI SmmAllocatePages(uefi::AllocateType type, uefi::MemoryType memory_type, uint64_t pages,
                                        uefi::PhysicalAddress* memory) {
    Enter("SmmAllocatePages");
    if (memory == nullptr || !SmmPoolType(memory_type) || pages == 0) return EFI_INVALID_PARAMETER;
    if (type == uefi::AllocateAddress) return EFI_UNSUPPORTED;
    if (type != uefi::AllocateAnyPages && type != uefi::AllocateMaxAddress) return EFI_INVALID_PARAMETER;
    Machine& m = M();
    if (pages > m.options_.smram_bytes / kPage) return EFI_OUT_OF_RESOURCES;
    if (m.smm_fail_ && m.smm_fail_(pages * kPage)) return EFI_OUT_OF_RESOURCES;
    void* p = m.SmramTake(pages * kPage, kPage, true);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    *memory = Addr(p);
    return EFI_SUCCESS;
  }

  static Status EFIAPI SmmFreePages(uefi::PhysicalAddress memory, uint64_t pages) {
    Enter("SmmFreePages");
    return M().SmramRelease(memory, true, pages);
  }

  static Status EFIAPI SmmInstallProtocolInterface(Handle* handle, const Guid* protocol,
                                                   uefi::InterfaceType type, void* interface) {
    Enter("SmmInstallProtocolInterface");
    if (protocol == nullptr || type != uefi::EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return InstallSmm(handle, *protocol, interface);
  }

  static Status EFIAPI SmmHandleProtocol(Handle handle, const Guid* protocol, void** interface) {
    Enter("SmmHandleProtocol");
    return HandleProtocolIn(I().smm_db, handle, protocol, interface);
  }

  static Status HandleProtocolIn(const ProtocolDb& db, Handle handle, const Guid* protocol, void** interface) {
    if (handle == nullptr || protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    const Entry* e = FindEntry(db, handle, *protocol);
    if (e == nullptr) return EFI_UNSUPPORTED;
    *interface = e->interface;
    return EFI_SUCCESS;
  }

  // Notifications fire for installs after the registration only; a null
  // function removes the registration named by *registration.
  static Status EFIAPI SmmRegisterProtocolNotify(const Guid* protocol, uefi::SmmNotifyFn function,
                                                 void** registration) {
    Enter("SmmRegisterProtocolNotify");
    if (protocol == nullptr || registration == nullptr) return EFI_INVALID_PARAMETER;
    auto& list = I().smm_notifies;
    if (function == nullptr) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (&*it == *registration) {
          list.erase(it);
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    list.push_back({*protocol, function, {}});
    *registration = &list.back();
    return EFI_SUCCESS;
  }

  static Status EFIAPI SmmLocateProtocol(const Guid* protocol, void* registration, void** interface) {
    Enter("SmmLocateProtocol");
    return LocateIn(I().smm_db, I().smm_notifies, protocol, registration, interface);
  }

  static Status EFIAPI SmiHandlerRegister(uefi::SmiHandlerEntryFn handler, const Guid* handler_type,
                                          Handle* dispatch_handle) {
    Enter("SmiHandlerRegister");
    if (handler == nullptr || dispatch_handle == nullptr) return EFI_INVALID_PARAMETER;
    SmiRec rec{handler_type != nullptr, handler_type != nullptr ? *handler_type : Guid{}, handler,
               M().NewHandle()};
    I().smi_handlers.push_back(rec);
    *dispatch_handle = rec.dispatch;
    return EFI_SUCCESS;
  }

  static Status EFIAPI SmiHandlerUnRegister(Handle dispatch_handle) {
    Enter("SmiHandlerUnRegister");
    auto& v = I().smi_handlers;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->dispatch == dispatch_handle) {
        v.erase(it);
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }

  // Boot services ------------------------------------------------------------

  static Status BootTake(uint64_t bytes, uint64_t align, bool pages, void** out) {
    uint64_t reserved = AlignUp(bytes == 0 ? 1 : bytes, align);
    void* p = std::aligned_alloc(align, reserved);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    M().boot_live_[Addr(p)] = Live{Addr(p), reserved, bytes, pages};
    *out = p;
    return EFI_SUCCESS;
  }

  static Status BootRelease(uint64_t address, bool pages, uint64_t page_count) {
    Machine& m = M();
    auto it = m.boot_live_.find(address);
    if (it == m.boot_live_.end()) {
      m.Fault("boot services: free of 0x" + std::to_string(address) + " that is not allocated");
      return pages ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
    }
    if (it->second.pages != pages || (pages && it->second.bytes != page_count * kPage)) {
      m.Fault("boot services: free of 0x" + std::to_string(address) + " with the wrong call or size");
      return EFI_INVALID_PARAMETER;
    }
    std::free(reinterpret_cast<void*>(address));
    m.boot_live_.erase(it);
    return EFI_SUCCESS;
  }

  static Status EFIAPI BsAllocatePages(uefi::AllocateType type, uefi::MemoryType, uint64_t pages,
                                       uefi::PhysicalAddress* memory) {
    Enter("AllocatePages");
    if (memory == nullptr || pages == 0) return EFI_INVALID_PARAMETER;
    if (type == uefi::AllocateAddress) return EFI_UNSUPPORTED;
    if (pages > (1ull << 20)) return EFI_OUT_OF_RESOURCES;
    void* p = nullptr;
    Status s = BootTake(pages * kPage, kPage, true, &p);
    if (s == EFI_SUCCESS) *memory = Addr(p);
    return s;
  }

  static Status EFIAPI BsFreePages(uefi::PhysicalAddress memory, uint64_t pages) {
    Enter("FreePages");
    return BootRelease(memory, true, pages);
  }

  static Status EFIAPI BsAllocatePool(uefi::MemoryType, uint64_t size, void** buffer) {
    Enter("AllocatePool");
    if (buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (size > (1ull << 32)) return EFI_OUT_OF_RESOURCES;
    return BootTake(size, kPoolAlign, false, buffer);
  }

  static Status EFIAPI BsFreePool(void* buffer) {
    Enter("FreePool");
    return BootRelease(Addr(buffer), false, 0);
  }

  static Status EFIAPI BsCreateEvent(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify, void* context,
                                     uefi::Event* event) {
    Enter("CreateEvent");
    return NewEvent(type, tpl, notify, context, nullptr, event);
  }

  static Status EFIAPI BsCreateEventEx(uint32_t type, uefi::Tpl tpl, uefi::EventNotify notify,
                                       const void* context, const Guid* group, uefi::Event* event) {
    Enter("CreateEventEx");
    return NewEvent(type, tpl, notify, context, group, event);
  }

  static Status EFIAPI BsSignalEvent(uefi::Event event) {
    Enter("SignalEvent");
    if (FindEvent(event) == nullptr) return EFI_INVALID_PARAMETER;
    Signal(event);
    return EFI_SUCCESS;
  }

  static Status EFIAPI BsCloseEvent(uefi::Event event) {
    Enter("CloseEvent");
    auto& events = I().events;
    auto it = events.find(event);
    if (it == events.end()) return EFI_INVALID_PARAMETER;
    auto& notifies = I().boot_notifies;
    notifies.remove_if([event](const BootNotify& n) { return n.event == event; });
    events.erase(it);
    return EFI_SUCCESS;
  }

  static Status EFIAPI BsInstallProtocolInterface(Handle* handle, const Guid* protocol,
                                                  uefi::InterfaceType type, void* interface) {
    Enter("InstallProtocolInterface");
    if (protocol == nullptr || type != uefi::EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return InstallBoot(handle, *protocol, interface);
  }

  static Status EFIAPI BsHandleProtocol(Handle handle, const Guid* protocol, void** interface) {
    Enter("HandleProtocol");
    return HandleProtocolIn(I().boot_db, handle, protocol, interface);
  }

  static Status EFIAPI BsRegisterProtocolNotify(const Guid* protocol, uefi::Event event, void** registration) {
    Enter("RegisterProtocolNotify");
    if (protocol == nullptr || registration == nullptr || FindEvent(event) == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto& list = I().boot_notifies;
    list.push_back({*protocol, event, {}});
    *registration = &list.back();
    return EFI_SUCCESS;
  }

  static Status EFIAPI BsInstallConfigurationTable(const Guid* guid, void* table) {
    Enter("InstallConfigurationTable");
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    return M().SetSystemConfigurationTable(*guid, table);
  }

  static Status EFIAPI BsLocateHandleBuffer(uefi::LocateSearchType search, const Guid* protocol, void*,
                                            uint64_t* count, Handle** buffer) {
    Enter("LocateHandleBuffer");
    if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<Handle> found;
    const auto& entries = I().boot_db.entries;
    if (search == uefi::ByProtocol) {
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (const Entry& e : entries) {
        if (e.guid == *protocol && std::find(found.begin(), found.end(), e.handle) == found.end()) {
          found.push_back(e.handle);
        }
      }
    } else if (search == uefi::AllHandles) {
      for (const Entry& e : entries) {
        if (std::find(found.begin(), found.end(), e.handle) == found.end()) found.push_back(e.handle);
      }
    } else {
      return EFI_UNSUPPORTED;
    }
    *count = 0;
    *buffer = nullptr;
    if (found.empty()) return EFI_NOT_FOUND;
    void* p = nullptr;
    if (Status s = BootTake(found.size() * sizeof(Handle), kPoolAlign, false, &p); s != EFI_SUCCESS) return s;
    std::memcpy(p, found.data(), found.size() * sizeof(Handle));
    *count = found.size();
    *buffer = static_cast<Handle*>(p);
    return EFI_SUCCESS;
  }

  static Status EFIAPI BsLocateProtocol(const Guid* protocol, void* registration, void** interface) {
    Enter("LocateProtocol");
    return LocateIn(I().boot_db, I().boot_notifies, protocol, registration, interface);
  }

  static void EFIAPI BsCopyMem(void* destination, const void* source, uint64_t length) {
    Enter("CopyMem");
    std::memmove(destination, source, length);
  }

  static void EFIAPI BsSetMem(void* buffer, uint64_t size, uint8_t value) {
    Enter("SetMem");
    std::memset(buffer, value, size);
  }

  // Runtime services ---------------------------------------------------------

  static Status EFIAPI RtGetVariable(const uefi::Char16* name, const Guid* guid, uint32_t* attributes,
                                     uint64_t* size, void* data) {
    Enter("GetVariable");
    Machine& m = M();
    if (!m.boot_get_variable_) return EFI_NOT_FOUND;
    return m.boot_get_variable_(name, guid, attributes, size, data);
  }

  static Status EFIAPI RtSetVariable(const uefi::Char16* name, const Guid* guid, uint32_t attributes,
                                     uint64_t size, const void* data) {
    Enter("SetVariable");
    Machine& m = M();
    if (!m.boot_set_variable_) return EFI_UNSUPPORTED;
    return m.boot_set_variable_(name, guid, attributes, size, data);
  }

  static Status EFIAPI RtGetNextVariableName(uint64_t*, uefi::Char16*, Guid*) {
    Enter("GetNextVariableName");
    return EFI_UNSUPPORTED;
  }

  static Status EFIAPI RtQueryVariableInfo(uint32_t, uint64_t*, uint64_t*, uint64_t*) {
    Enter("QueryVariableInfo");
    return EFI_UNSUPPORTED;
  }

  // There is no virtual mapping on this machine: every address stays.
  static Status EFIAPI ConvertPointer(uint64_t, void** address) {
    Enter("ConvertPointer");
    if (address == nullptr) return EFI_INVALID_PARAMETER;
    return EFI_SUCCESS;
  }

  // The variable slots of the SMM table before a driver fills them.
  static Status EFIAPI SmmRtGetVariable(const uefi::Char16*, const Guid*, uint32_t*, uint64_t*, void*) {
    Enter("SmmRuntime.GetVariable");
    return EFI_UNSUPPORTED;
  }
  static Status EFIAPI SmmRtGetNextVariableName(uint64_t*, uefi::Char16*, Guid*) {
    Enter("SmmRuntime.GetNextVariableName");
    return EFI_UNSUPPORTED;
  }
  static Status EFIAPI SmmRtSetVariable(const uefi::Char16*, const Guid*, uint32_t, uint64_t, const void*) {
    Enter("SmmRuntime.SetVariable");
    return EFI_UNSUPPORTED;
  }
  static Status EFIAPI SmmRtQueryVariableInfo(uint32_t, uint64_t*, uint64_t*, uint64_t*) {
    Enter("SmmRuntime.QueryVariableInfo");
    return EFI_UNSUPPORTED;
  }

  // DXE services -------------------------------------------------------------

  static Status EFIAPI GetMemorySpaceDescriptor(uefi::PhysicalAddress base,
                                                uefi::GcdMemorySpaceDescriptor* descriptor) {
    Enter("GetMemorySpaceDescriptor");
    if (descriptor == nullptr) return EFI_INVALID_PARAMETER;
    Machine& m = M();
    if (m.memory_space_handler_) return m.memory_space_handler_(base, descriptor);
    for (const auto& d : m.memory_spaces_) {
      if (base >= d.BaseAddress && base - d.BaseAddress < d.Length) {
        *descriptor = d;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }

  // Platform protocols -------------------------------------------------------

  static Status EFIAPI InSmm(const uefi::SmmBase2Protocol*, uefi::Boolean* in_smram) {
    Enter("SmmBase2.InSmm");
    if (in_smram == nullptr) return EFI_INVALID_PARAMETER;
    *in_smram = M().in_smm_ ? uefi::kTrue : uefi::kFalse;
    return EFI_SUCCESS;
  }

  static Status EFIAPI GetSmstLocation(const uefi::SmmBase2Protocol*, uefi::SmmSystemTable2** smst) {
    Enter("SmmBase2.GetSmstLocation");
    if (smst == nullptr) return EFI_INVALID_PARAMETER;
    Machine& m = M();
    if (uefi::IsError(m.get_smst_status_)) return m.get_smst_status_;
    *smst = &m.smst_;
    return EFI_SUCCESS;
  }

  static Status EFIAPI AccessOpen(uefi::SmmAccess2Protocol* self) {
    Enter("SmmAccess2.Open");
    if (self->LockState) return uefi::EFI_ACCESS_DENIED;
    self->OpenState = uefi::kTrue;
    return EFI_SUCCESS;
  }
  static Status EFIAPI AccessClose(uefi::SmmAccess2Protocol* self) {
    Enter("SmmAccess2.Close");
    self->OpenState = uefi::kFalse;
    return EFI_SUCCESS;
  }
  static Status EFIAPI AccessLock(uefi::SmmAccess2Protocol* self) {
    Enter("SmmAccess2.Lock");
    self->LockState = uefi::kTrue;
    return EFI_SUCCESS;
  }

  // A size too small for the map (0 included) learns the size, as PI has it.
  static Status EFIAPI GetCapabilities(const uefi::SmmAccess2Protocol*, uint64_t* size,
                                       uefi::SmramDescriptor* map) {
    Enter("SmmAccess2.GetCapabilities");
    if (size == nullptr) return EFI_INVALID_PARAMETER;
    const auto& smram_map = M().smram_map_;
    uint64_t needed = smram_map.size() * sizeof(uefi::SmramDescriptor);
    if (*size < needed) {
      *size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (map == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(map, smram_map.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
  }

  static Status EFIAPI SmmReportStatusCode(const uefi::SmmStatusCodeProtocol*, uefi::StatusCodeType type,
                                           uefi::StatusCodeValue value, uint32_t instance,
                                           const Guid* caller_id, const void* data) {
    Enter("SmmStatusCode.ReportStatusCode");
    M().status_codes_.push_back(
        {StatusCodeRecord::Source::kSmm, type, value, instance, caller_id != nullptr, data != nullptr});
    return EFI_SUCCESS;
  }

  static Status EFIAPI RuntimeReportStatusCode(uefi::StatusCodeType type, uefi::StatusCodeValue value,
                                               uint32_t instance, const Guid* caller_id, const void* data) {
    Enter("StatusCodeRuntime.ReportStatusCode");
    M().status_codes_.push_back(
        {StatusCodeRecord::Source::kRuntime, type, value, instance, caller_id != nullptr, data != nullptr});
    return EFI_SUCCESS;
  }

  static Status EFIAPI CheckBuffer(const void* buffer, uint64_t size) {
    Enter("BufferCheck.CheckBuffer");
    return M().CheckBuffer(buffer, size);
  }
};

// Machine -----------------------------------------------------------------------

Machine* Machine::Current() { return g_current; }

Machine::Machine() : Machine(Options{}) {}

Machine::Machine(const Options& options)
    : options_(options),
      impl_(std::make_unique<Impl>()),
      in_smm_(options.in_smm),
      super_io_(options.super_io_in_config_mode),
      cmos_(options.cmos_bytes) {
  if (g_current != nullptr) throw std::logic_error("only one platform::Machine may live at a time");
  if (options_.smram_bytes < 64 * 1024 || options_.smram_bytes % kPage != 0 ||
      options_.outside_bytes % kPage != 0 || options_.smram_regions == 0 ||
      options_.smram_bytes / kPage < options_.smram_regions) {
    throw std::invalid_argument("SMRAM and outside sizes must be whole pages, SMRAM at least 64 KiB");
  }

  // One mapping: outside memory, SMRAM, outside memory, so buffers can sit
  // right against either end of SMRAM.
  mapping_bytes_ = options_.smram_bytes + 2 * options_.outside_bytes;
  void* map = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::runtime_error("cannot map SMRAM");
  mapping_ = static_cast<uint8_t*>(map);
  smram_ = mapping_ + options_.outside_bytes;
  smram_free_[Addr(smram_)] = options_.smram_bytes;
  if (options_.poison_free_smram) Poison(Addr(smram_), options_.smram_bytes);

  uint64_t region = options_.smram_bytes / options_.smram_regions / kPage * kPage;
  for (uint32_t i = 0; i < options_.smram_regions; ++i) {
    uint64_t start = Addr(smram_) + i * region;
    uint64_t bytes = i + 1 == options_.smram_regions ? Addr(smram_end()) - start : region;
    smram_map_.push_back({start, start, bytes, EFI_SMRAM_CLOSED | EFI_CACHEABLE});
  }

  g_current = this;

  // Tables.
  boot_services_.Hdr = {0x56524553544f4f42ull, 0x00020046, sizeof(uefi::BootServices), 0, 0};
  boot_services_.AllocatePages = &Impl::BsAllocatePages;
  boot_services_.FreePages = &Impl::BsFreePages;
  boot_services_.AllocatePool = &Impl::BsAllocatePool;
  boot_services_.FreePool = &Impl::BsFreePool;
  boot_services_.CreateEvent = &Impl::BsCreateEvent;
  boot_services_.SignalEvent = &Impl::BsSignalEvent;
  boot_services_.CloseEvent = &Impl::BsCloseEvent;
  boot_services_.InstallProtocolInterface = &Impl::BsInstallProtocolInterface;
  boot_services_.HandleProtocol = &Impl::BsHandleProtocol;
  boot_services_.RegisterProtocolNotify = &Impl::BsRegisterProtocolNotify;
  boot_services_.InstallConfigurationTable = &Impl::BsInstallConfigurationTable;
  boot_services_.LocateHandleBuffer = &Impl::BsLocateHandleBuffer;
  boot_services_.LocateProtocol = &Impl::BsLocateProtocol;
  boot_services_.CopyMem = &Impl::BsCopyMem;
  boot_services_.SetMem = &Impl::BsSetMem;
  boot_services_.CreateEventEx = &Impl::BsCreateEventEx;

  runtime_services_.Hdr = {0x56524553544e5552ull, 0x00020046, sizeof(uefi::RuntimeServices), 0, 0};
  runtime_services_.ConvertPointer = &Impl::ConvertPointer;
  runtime_services_.GetVariable = &Impl::RtGetVariable;
  runtime_services_.GetNextVariableName = &Impl::RtGetNextVariableName;
  runtime_services_.SetVariable = &Impl::RtSetVariable;
  runtime_services_.QueryVariableInfo = &Impl::RtQueryVariableInfo;

  smm_runtime_services_table_.Hdr = runtime_services_.Hdr;
  smm_runtime_services_table_.ConvertPointer = &Impl::ConvertPointer;
  smm_runtime_services_table_.GetVariable = &Impl::SmmRtGetVariable;
  smm_runtime_services_table_.GetNextVariableName = &Impl::SmmRtGetNextVariableName;
  smm_runtime_services_table_.SetVariable = &Impl::SmmRtSetVariable;
  smm_runtime_services_table_.QueryVariableInfo = &Impl::SmmRtQueryVariableInfo;

  system_table_.Hdr = {0x5453595320494249ull, 0x00020046, sizeof(uefi::SystemTable), 0, 0};
  system_table_.FirmwareVendor = g_vendor;
  system_table_.FirmwareRevision = 0x00010000;
  system_table_.RuntimeServices = &runtime_services_;
  system_table_.BootServices = &boot_services_;

  smst_.Hdr = {0x54534d53ull, 0x00010046, sizeof(uefi::SmmSystemTable2), 0, 0};
  smst_.SmmFirmwareVendor = g_vendor;
  smst_.SmmFirmwareRevision = 0x00010000;
  smst_.SmmInstallConfigurationTable = &Impl::SmmInstallConfigurationTable;
  smst_.SmmIo.Mem.Read = &Impl::SmmMemUnsupported;
  smst_.SmmIo.Mem.Write = &Impl::SmmMemUnsupported;
  smst_.SmmIo.Io.Read = &Impl::SmmIoRead;
  smst_.SmmIo.Io.Write = &Impl::SmmIoWrite;
  smst_.SmmAllocatePool = &Impl::SmmAllocatePool;
  smst_.SmmFreePool = &Impl::SmmFreePool;
  smst_.SmmAllocatePages = &Impl::SmmAllocatePages;
  smst_.SmmFreePages = &Impl::SmmFreePages;
  smst_.CurrentlyExecutingCpu = 0;
  smst_.NumberOfCpus = 1;
  smst_.SmmInstallProtocolInterface = &Impl::SmmInstallProtocolInterface;
  smst_.SmmHandleProtocol = &Impl::SmmHandleProtocol;
  smst_.SmmRegisterProtocolNotify = &Impl::SmmRegisterProtocolNotify;
  smst_.SmmLocateProtocol = &Impl::SmmLocateProtocol;
  smst_.SmiHandlerRegister = &Impl::SmiHandlerRegister;
  smst_.SmiHandlerUnRegister = &Impl::SmiHandlerUnRegister;

  dxe_services_.Hdr = {0x565245535f455844ull, 0x00010046, sizeof(uefi::DxeServices), 0, 0};
  dxe_services_.GetMemorySpaceDescriptor = &Impl::GetMemorySpaceDescriptor;

  Impl& impl = *impl_;
  impl.base2 = {&Impl::InSmm, &Impl::GetSmstLocation};
  impl.access2 = {&Impl::AccessOpen, &Impl::AccessClose, &Impl::AccessLock, &Impl::GetCapabilities,
                  uefi::kFalse, uefi::kFalse};
  impl.smm_status_code = {&Impl::SmmReportStatusCode};
  impl.runtime_status_code = {&Impl::RuntimeReportStatusCode};
  impl.buffer_check = {&Impl::CheckBuffer};

  if (options_.smm_base2) InstallSmmBase2();
  if (options_.smm_access2) InstallBootProtocol(uefi::kSmmAccess2ProtocolGuid, &impl.access2);
  if (options_.smm_status_code) InstallSmmStatusCode();
  if (options_.runtime_status_code) InstallRuntimeStatusCode();
  if (options_.buffer_check) InstallBufferCheck();
  if (options_.smm_runtime_services) {
    SetSmmConfigurationTable(uefi::kSmmRuntimeServicesTableGuid, &smm_runtime_services_table_);
  }
  if (options_.dxe_services) SetSystemConfigurationTable(uefi::kDxeServicesTableGuid, &dxe_services_);
  if (options_.hob_list) PublishHobList();

  ports_.Attach(&super_io_, SuperIo::kIndexPort, SuperIo::kDataPort);
  ports_.Attach(&cmos_, Cmos::kIndexPort, Cmos::kDataPort);
  ports_.Attach(&delay_port_, DelayPort::kPort, DelayPort::kPort);
}

Machine::~Machine() {
  for (auto& [address, live] : boot_live_) std::free(reinterpret_cast<void*>(address));
  boot_live_.clear();
  if (mapping_ != nullptr) {
    // The shadow of an unmapped range keeps its poison; clear it so a later
    // mapping at the same address starts clean.
    Unpoison(Addr(mapping_), mapping_bytes_);
    munmap(mapping_, mapping_bytes_);
  }
  if (g_current == this) g_current = nullptr;
}

uefi::RuntimeServices* Machine::smm_runtime_services() {
  return options_.smm_runtime_services ? &smm_runtime_services_table_ : nullptr;
}

bool Machine::InSmram(const void* address) const {
  uint64_t a = Addr(address);
  return a >= Addr(smram_) && a < Addr(smram_end());
}

bool Machine::OverlapsSmram(const void* address, uint64_t size) const {
  if (size == 0) return InSmram(address);
  uint64_t a = Addr(address);
  uint64_t last = a + (size - 1);
  if (last < a) return true;  // wraps: covers the top of the address space
  return a < Addr(smram_end()) && last >= Addr(smram_);
}

Status Machine::CheckBuffer(const void* buffer, uint64_t size) const {
  ++buffer_checks_;
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t a = Addr(buffer);
  if (size != 0 && a + (size - 1) < a) return EFI_INVALID_PARAMETER;
  for (const auto& d : smram_map_) {
    uint64_t start = d.CpuStart;
    uint64_t end = d.CpuStart + d.PhysicalSize;  // the map lies in host memory: no wrap
    if (size == 0 ? (a >= start && a < end) : (a < end && a + (size - 1) >= start)) return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

void Machine::Fault(std::string what) { faults_.push_back(std::move(what)); }

void* Machine::SmramTake(uint64_t bytes, uint64_t align, bool pages) {
  // Refused before any rounding: near 2^64 the rounded size and the red
  // zone would wrap to a tiny block that is then handed out as huge.
  if (bytes > options_.smram_bytes) return nullptr;
  uint64_t payload = pages ? bytes : AlignUp(bytes == 0 ? 1 : bytes, kPoolAlign);
  uint64_t reserved = pages ? payload : payload + kRedZone;
  if (reserved > options_.smram_bytes) return nullptr;
  for (auto it = smram_free_.begin(); it != smram_free_.end(); ++it) {
    uint64_t start = it->first;
    uint64_t length = it->second;
    uint64_t aligned = AlignUp(start, align);
    if (aligned - start > length || length - (aligned - start) < reserved) continue;
    smram_free_.erase(it);
    if (aligned > start) smram_free_[start] = aligned - start;
    uint64_t tail = start + length - (aligned + reserved);
    if (tail != 0) smram_free_[aligned + reserved] = tail;
    smm_live_[aligned] = Live{aligned, reserved, bytes, pages};
    if (options_.poison_free_smram) Unpoison(aligned, pages ? reserved : bytes);
    return reinterpret_cast<void*>(aligned);
  }
  return nullptr;
}

Status Machine::SmramRelease(uint64_t address, bool pages, uint64_t page_count) {
  auto it = smm_live_.find(address);
  const char* call = pages ? "SmmFreePages" : "SmmFreePool";
  if (it == smm_live_.end()) {
    char text[96];
    bool inside = address >= Addr(smram_) && address < Addr(smram_end());
    std::snprintf(text, sizeof(text), "%s of 0x%llx: %s", call, static_cast<unsigned long long>(address),
                  inside ? "not allocated (double or foreign free)" : "not SMRAM");
    Fault(text);
    return pages ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
  }
  const Live& live = it->second;
  if (live.pages != pages || (pages && live.bytes != page_count * kPage)) {
    char text[96];
    std::snprintf(text, sizeof(text), "%s of 0x%llx: block was allocated %s", call,
                  static_cast<unsigned long long>(address),
                  live.pages ? "as a different page run" : "from the pool");
    Fault(text);
    return EFI_INVALID_PARAMETER;
  }
  uint64_t start = live.reserved_start;
  uint64_t length = live.reserved_bytes;
  // What the owner could reach: a pool block's alignment padding and red
  // zone stay poisoned while it lives, so they are not written here.
  uint64_t usable = pages ? length : live.bytes;
  smm_live_.erase(it);
  // Scribble over freed memory so a stale pointer reads garbage even
  // without the sanitizer.
  std::memset(reinterpret_cast<void*>(start), 0xAF, usable);
  if (options_.poison_free_smram) Poison(start, length);
  // Coalesce with the free neighbours.
  auto next = smram_free_.lower_bound(start);
  if (next != smram_free_.end() && start + length == next->first) {
    length += next->second;
    smram_free_.erase(next);
  }
  auto prev = smram_free_.lower_bound(start);
  if (prev != smram_free_.begin()) {
    --prev;
    if (prev->first + prev->second == start) {
      start = prev->first;
      length += prev->second;
      smram_free_.erase(prev);
    }
  }
  smram_free_[start] = length;
  return EFI_SUCCESS;
}

// Protocols ---------------------------------------------------------------------

Status Machine::InstallSmmProtocol(const Guid& guid, void* interface, uefi::Handle* handle) {
  uefi::Handle local = nullptr;
  return Impl::InstallSmm(handle != nullptr ? handle : &local, guid, interface);
}

Status Machine::UninstallSmmProtocol(const Guid& guid) { return Impl::Uninstall(impl_->smm_db, guid); }

void* Machine::FindSmmProtocol(const Guid& guid) const { return Impl::FindFirst(impl_->smm_db, guid); }

Status Machine::InstallBootProtocol(const Guid& guid, void* interface, uefi::Handle* handle) {
  uefi::Handle local = nullptr;
  return Impl::InstallBoot(handle != nullptr ? handle : &local, guid, interface);
}

Status Machine::UninstallBootProtocol(const Guid& guid) { return Impl::Uninstall(impl_->boot_db, guid); }

void* Machine::FindBootProtocol(const Guid& guid) const { return Impl::FindFirst(impl_->boot_db, guid); }

void Machine::InstallSmmBase2() {
  if (FindBootProtocol(uefi::kSmmBase2ProtocolGuid) == nullptr) {
    InstallBootProtocol(uefi::kSmmBase2ProtocolGuid, &impl_->base2);
  }
}
void Machine::RemoveSmmBase2() { UninstallBootProtocol(uefi::kSmmBase2ProtocolGuid); }

void Machine::InstallSmmStatusCode() {
  if (FindSmmProtocol(uefi::kSmmStatusCodeProtocolGuid) == nullptr) {
    InstallSmmProtocol(uefi::kSmmStatusCodeProtocolGuid, &impl_->smm_status_code);
  }
}
void Machine::RemoveSmmStatusCode() { UninstallSmmProtocol(uefi::kSmmStatusCodeProtocolGuid); }

void Machine::InstallRuntimeStatusCode() {
  if (FindBootProtocol(uefi::kStatusCodeRuntimeProtocolGuid) == nullptr) {
    InstallBootProtocol(uefi::kStatusCodeRuntimeProtocolGuid, &impl_->runtime_status_code);
  }
}
void Machine::RemoveRuntimeStatusCode() { UninstallBootProtocol(uefi::kStatusCodeRuntimeProtocolGuid); }

void Machine::InstallBufferCheck() {
  if (FindSmmProtocol(uefi::kBufferCheckServiceGuid) == nullptr) {
    InstallSmmProtocol(uefi::kBufferCheckServiceGuid, &impl_->buffer_check);
  }
}
void Machine::RemoveBufferCheck() { UninstallSmmProtocol(uefi::kBufferCheckServiceGuid); }

// Events ------------------------------------------------------------------------

void Machine::SignalExitBootServices() { Impl::FireGroup(uefi::kEventGroupExitBootServicesGuid); }

void Machine::InstallSmmExitBootServices() {
  InstallSmmProtocol(uefi::kSmmExitBootServicesProtocolGuid, &impl_->exit_boot_services_marker);
}

size_t Machine::SignalEventGroup(const Guid& group) { return Impl::FireGroup(group); }

size_t Machine::OpenEvents() const { return impl_->events.size(); }

// SMI ---------------------------------------------------------------------------

Status Machine::RaiseSmi(const Guid& handler_type, void* comm_buffer, uint64_t* comm_buffer_size) {
  std::vector<Impl::SmiRec> targets;
  for (const auto& h : impl_->smi_handlers) {
    if (h.has_type && h.type == handler_type) targets.push_back(h);
  }
  if (targets.empty()) return EFI_NOT_FOUND;
  Status status = EFI_SUCCESS;
  for (const auto& h : targets) status = h.handler(h.dispatch, nullptr, comm_buffer, comm_buffer_size);
  return status;
}

size_t Machine::SmiHandlerCount(const Guid& handler_type) const {
  size_t n = 0;
  for (const auto& h : impl_->smi_handlers) n += h.has_type && h.type == handler_type;
  return n;
}

// Configuration tables ------------------------------------------------------------

namespace {

Status SetTable(std::vector<uefi::ConfigurationTable>& tables, const Guid& guid, void* table) {
  for (auto it = tables.begin(); it != tables.end(); ++it) {
    if (it->VendorGuid != guid) continue;
    if (table == nullptr) {
      tables.erase(it);
    } else {
      it->VendorTable = table;
    }
    return EFI_SUCCESS;
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  tables.push_back({guid, table});
  return EFI_SUCCESS;
}

void* FindTable(const std::vector<uefi::ConfigurationTable>& tables, const Guid& guid) {
  for (const auto& t : tables) {
    if (t.VendorGuid == guid) return t.VendorTable;
  }
  return nullptr;
}

}  // namespace

Status Machine::SetSystemConfigurationTable(const Guid& guid, void* table) {
  Status s = SetTable(system_config_, guid, table);
  RebuildSystemConfigurationTable();
  return s;
}

void* Machine::FindSystemConfigurationTable(const Guid& guid) const { return FindTable(system_config_, guid); }

Status Machine::SetSmmConfigurationTable(const Guid& guid, void* table) {
  Status s = SetTable(smm_config_, guid, table);
  RebuildSmmConfigurationTable();
  return s;
}

void* Machine::FindSmmConfigurationTable(const Guid& guid) const { return FindTable(smm_config_, guid); }

void Machine::RebuildSystemConfigurationTable() {
  system_table_.NumberOfTableEntries = system_config_.size();
  system_table_.ConfigurationTable = system_config_.empty() ? nullptr : system_config_.data();
}

void Machine::RebuildSmmConfigurationTable() {
  smst_.NumberOfTableEntries = smm_config_.size();
  smst_.SmmConfigurationTable = smm_config_.empty() ? nullptr : smm_config_.data();
}

void Machine::PublishHobList() {
  hob_words_ = hobs_.Build();
  SetSystemConfigurationTable(uefi::kHobListGuid, hob_words_.data());
}

// Calls and drivers -----------------------------------------------------------------

size_t Machine::CallCount(const std::string& call) const {
  auto it = call_counts_.find(call);
  return it == call_counts_.end() ? 0 : it->second;
}

uefi::Handle Machine::NewHandle() { return &impl_->handle_storage.emplace_back(0); }

Status Machine::StartDriver(EntryPointFn entry, uefi::Handle image_handle) {
  if (entry == nullptr) return EFI_INVALID_PARAMETER;
  if (image_handle == nullptr) image_handle = NewHandle();
  return entry(image_handle, &system_table_);
}

}  // namespace platform
