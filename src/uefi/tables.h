// The UEFI system table, boot services, runtime services and the PI SMM
// System Table, laid out member for member as published. Members this system
// never calls keep their slot as an opaque function pointer so every offset
// stays right.
#pragma once

#include "uefi/base.h"
#include "uefi/guid.h"
#include "uefi/status.h"

namespace uefi {

// An unused slot: a function pointer of unknown signature.
using OpaqueFn = void(EFIAPI*)();

// The common prefix of the service tables below. Its 24 bytes are the first term in offset checks
// of the form 24 + n * 8, where n is the number of 8-byte slots ahead of the member.
struct TableHeader {
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  // Computed over HeaderSize bytes with this field taken as zero. Replacing a pointer in a live
  // table makes it stale until it is computed again.
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(TableHeader) == 24);
static_assert(offsetof(TableHeader, Revision) == 8);
static_assert(offsetof(TableHeader, HeaderSize) == 12);
static_assert(offsetof(TableHeader, CRC32) == 16);
static_assert(offsetof(TableHeader, Reserved) == 20);

// One entry of an array that has no terminator: its length is the NumberOfTableEntries of the
// owning system table. The GUID alone tells what VendorTable points to, so compare it before
// casting.
struct ConfigurationTable {
  Guid VendorGuid;
  void* VendorTable;
};
static_assert(sizeof(ConfigurationTable) == 24);
static_assert(offsetof(ConfigurationTable, VendorTable) == 16);

// The fixed 32-bit base matches the width of the firmware's argument, and lets the type hold a
// value that is not listed here without undefined behaviour.
enum MemoryType : uint32_t {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  // The two runtime types stay reserved after ExitBootServices, whereas memory of types 3 and 4
  // becomes free for the operating system. Anything still used at run time must come from a
  // runtime type.
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
};

// Decides how `*memory` is read on entry to the page allocators: ignored for 0, the highest
// acceptable address for 1, the exact address wanted for 2. For the last two the caller must set
// it beforehand.
enum AllocateType : uint32_t {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};

enum InterfaceType : uint32_t { EFI_NATIVE_INTERFACE = 0 };

// Selects which arguments of LocateHandleBuffer count: ByProtocol uses `protocol`,
// ByRegisterNotify uses `search_key`, and AllHandles uses neither.
enum LocateSearchType : uint32_t {
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

// The gaps are named Pad1 and Pad2, so the 16 bytes contain no hidden padding: seven bytes of date
// and time plus Pad1 bring Nanosecond to offset 8. Zero-initialising the struct thus clears every
// byte.
struct Time {
  uint16_t Year;
  uint8_t Month;
  uint8_t Day;
  uint8_t Hour;
  uint8_t Minute;
  uint8_t Second;
  uint8_t Pad1;
  uint32_t Nanosecond;
  // An offset in minutes, signed because it can lie on either side of UTC.
  int16_t TimeZone;
  uint8_t Daylight;
  uint8_t Pad2;
};
static_assert(sizeof(Time) == 16);
static_assert(offsetof(Time, Year) == 0);
static_assert(offsetof(Time, Month) == 2);
static_assert(offsetof(Time, Day) == 3);
static_assert(offsetof(Time, Hour) == 4);
static_assert(offsetof(Time, Minute) == 5);
static_assert(offsetof(Time, Second) == 6);
static_assert(offsetof(Time, Pad1) == 7);
static_assert(offsetof(Time, Nanosecond) == 8);
static_assert(offsetof(Time, Month) == 2);
static_assert(offsetof(Time, Day) == 3);
static_assert(offsetof(Time, Hour) == 4);
static_assert(offsetof(Time, Minute) == 5);
static_assert(offsetof(Time, Second) == 6);
static_assert(offsetof(Time, TimeZone) == 12);
static_assert(offsetof(Time, Daylight) == 14);
static_assert(offsetof(Time, Pad2) == 15);

// With this type the notify function is queued when the event is signalled, and runs once the
// current priority level drops below its `notify_tpl`.
constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200;
// Levels compare as numbers. A notification at TPL_NOTIFY (16) can interrupt code running at
// TPL_CALLBACK (8), so data shared by both needs protection on the lower side.
constexpr Tpl TPL_CALLBACK = 8;
constexpr Tpl TPL_NOTIFY = 16;

using EventNotify = void(EFIAPI*)(Event event, void* context);

using GetVariableFn = Status(EFIAPI*)(const Char16* name, const Guid* guid, uint32_t* attributes,
                                      uint64_t* data_size, void* data);
using GetNextVariableNameFn = Status(EFIAPI*)(uint64_t* name_size, Char16* name, Guid* guid);
using SetVariableFn = Status(EFIAPI*)(const Char16* name, const Guid* guid, uint32_t attributes,
                                      uint64_t data_size, const void* data);
using QueryVariableInfoFn = Status(EFIAPI*)(uint32_t attributes, uint64_t* max_storage,
                                            uint64_t* remaining_storage, uint64_t* max_variable_size);
using ConvertPointerFn = Status(EFIAPI*)(uint64_t debug_disposition, void** address);

struct RuntimeServices {
  TableHeader Hdr;
  OpaqueFn GetTime;
  OpaqueFn SetTime;
  OpaqueFn GetWakeupTime;
  OpaqueFn SetWakeupTime;
  OpaqueFn SetVirtualAddressMap;
  // Takes the address of a pointer and rewrites that pointer in place. It works just while the
  // switch to virtual addresses is under way, and converting the same pointer twice would corrupt
  // it.
  ConvertPointerFn ConvertPointer;
  // `data_size` is the buffer size on entry and the data size on return. With too small a buffer
  // the call returns EFI_BUFFER_TOO_SMALL and stores the size needed.
  GetVariableFn GetVariable;
  // An iterator without a handle: the caller passes back the previous name and GUID, starting from
  // an empty name, until EFI_NOT_FOUND. `name_size` is in bytes with the terminator, so u"AB"
  // takes 6.
  GetNextVariableNameFn GetNextVariableName;
  // A `data_size` of 0 without the append attribute deletes the variable rather than storing an
  // empty one.
  SetVariableFn SetVariable;
  OpaqueFn GetNextHighMonotonicCount;
  OpaqueFn ResetSystem;
  OpaqueFn UpdateCapsule;
  OpaqueFn QueryCapsuleCapabilities;
  QueryVariableInfoFn QueryVariableInfo;
};
// Five pointers precede ConvertPointer, so it sits at 24 + 40 = 64.
static_assert(offsetof(RuntimeServices, ConvertPointer) == 24 + 5 * 8);
static_assert(offsetof(RuntimeServices, GetVariable) == 24 + 6 * 8);
static_assert(offsetof(RuntimeServices, GetNextVariableName) == 24 + 7 * 8);
static_assert(offsetof(RuntimeServices, SetVariable) == 24 + 8 * 8);
static_assert(offsetof(RuntimeServices, QueryVariableInfo) == 24 + 13 * 8);
static_assert(sizeof(RuntimeServices) == 24 + 14 * 8);

// These services end with ExitBootServices. Code that runs later must not call through this table,
// so whatever it needs has to be fetched beforehand.
struct BootServices {
  TableHeader Hdr;
  OpaqueFn RaiseTPL;
  OpaqueFn RestoreTPL;
  // `pages` counts 4 KiB units, so a byte size must be rounded up: 0x2001 bytes need 3 pages.
  Status(EFIAPI* AllocatePages)(AllocateType type, MemoryType memory_type, uint64_t pages,
                                PhysicalAddress* memory);
  // The page count has to be supplied again, so the owner must keep it along with the address.
  // FreePool, in contrast, needs just the pointer.
  Status(EFIAPI* FreePages)(PhysicalAddress memory, uint64_t pages);
  OpaqueFn GetMemoryMap;
  Status(EFIAPI* AllocatePool)(MemoryType pool_type, uint64_t size, void** buffer);
  Status(EFIAPI* FreePool)(void* buffer);
  Status(EFIAPI* CreateEvent)(uint32_t type, Tpl notify_tpl, EventNotify notify, void* context,
                              Event* event);
  OpaqueFn SetTimer;
  OpaqueFn WaitForEvent;
  Status(EFIAPI* SignalEvent)(Event event);
  Status(EFIAPI* CloseEvent)(Event event);
  OpaqueFn CheckEvent;
  // A null `*handle` asks for a new handle, which is written back; otherwise the interface is
  // added to the given one. The pointer itself is stored, so the interface must stay in place as
  // long as it is installed.
  Status(EFIAPI* InstallProtocolInterface)(Handle* handle, const Guid* protocol,
                                           InterfaceType interface_type, void* interface);
  OpaqueFn ReinstallProtocolInterface;
  OpaqueFn UninstallProtocolInterface;
  Status(EFIAPI* HandleProtocol)(Handle handle, const Guid* protocol, void** interface);
  // A data pointer among the function pointers, but it still fills slot 17, which puts
  // RegisterProtocolNotify at 24 + 18 * 8.
  void* Reserved;
  // Signals the event for later installations. A protocol that is already present causes no
  // signal, so callers also have to look for it themselves after registering.
  Status(EFIAPI* RegisterProtocolNotify)(const Guid* protocol, Event event, void** registration);
  OpaqueFn LocateHandle;
  OpaqueFn LocateDevicePath;
  Status(EFIAPI* InstallConfigurationTable)(const Guid* guid, void* table);
  OpaqueFn LoadImage;
  OpaqueFn StartImage;
  OpaqueFn Exit;
  OpaqueFn UnloadImage;
  OpaqueFn ExitBootServices;
  OpaqueFn GetNextMonotonicCount;
  OpaqueFn Stall;
  OpaqueFn SetWatchdogTimer;
  OpaqueFn ConnectController;
  OpaqueFn DisconnectController;
  OpaqueFn OpenProtocol;
  OpaqueFn CloseProtocol;
  OpaqueFn OpenProtocolInformation;
  OpaqueFn ProtocolsPerHandle;
  // The callee allocates the handle array from pool, and the caller must release it with FreePool.
  // `no_handles` is the number of elements, not bytes.
  Status(EFIAPI* LocateHandleBuffer)(LocateSearchType search_type, const Guid* protocol,
                                     void* search_key, uint64_t* no_handles, Handle** buffer);
  // Returns one matching interface, still owned by its producer, so it must not be freed.
  Status(EFIAPI* LocateProtocol)(const Guid* protocol, void* registration, void** interface);
  OpaqueFn InstallMultipleProtocolInterfaces;
  OpaqueFn UninstallMultipleProtocolInterfaces;
  OpaqueFn CalculateCrc32;
  void(EFIAPI* CopyMem)(void* destination, const void* source, uint64_t length);
  void(EFIAPI* SetMem)(void* buffer, uint64_t size, uint8_t value);
  // Differs from CreateEvent by `event_group`: events created with the same GUID are signalled
  // together, as with kEventGroupExitBootServicesGuid.
  Status(EFIAPI* CreateEventEx)(uint32_t type, Tpl notify_tpl, EventNotify notify,
                                const void* context, const Guid* event_group, Event* event);
};
static_assert(offsetof(BootServices, AllocatePages) == 24 + 2 * 8);
static_assert(offsetof(BootServices, FreePages) == 24 + 3 * 8);
static_assert(offsetof(BootServices, AllocatePool) == 24 + 5 * 8);
static_assert(offsetof(BootServices, FreePool) == 24 + 6 * 8);
static_assert(offsetof(BootServices, CreateEvent) == 24 + 7 * 8);
static_assert(offsetof(BootServices, SignalEvent) == 24 + 10 * 8);
static_assert(offsetof(BootServices, CloseEvent) == 24 + 11 * 8);
static_assert(offsetof(BootServices, InstallProtocolInterface) == 24 + 13 * 8);
static_assert(offsetof(BootServices, HandleProtocol) == 24 + 16 * 8);
static_assert(offsetof(BootServices, RegisterProtocolNotify) == 24 + 18 * 8);
static_assert(offsetof(BootServices, InstallConfigurationTable) == 24 + 21 * 8);
static_assert(offsetof(BootServices, LocateHandleBuffer) == 24 + 36 * 8);
static_assert(offsetof(BootServices, LocateProtocol) == 24 + 37 * 8);
static_assert(offsetof(BootServices, CopyMem) == 24 + 41 * 8);
static_assert(offsetof(BootServices, SetMem) == 24 + 42 * 8);
static_assert(offsetof(BootServices, CreateEventEx) == 24 + 43 * 8);
// The last slot has index 43, so 44 slots after the header give 24 + 352 = 376 bytes.
static_assert(sizeof(BootServices) == 24 + 44 * 8);

struct SystemTable {
  TableHeader Hdr;
  Char16* FirmwareVendor;
  // Four bytes wide with four bytes of padding behind it, so the next handle starts at 40 rather
  // than 36.
  uint32_t FirmwareRevision;
  Handle ConsoleInHandle;
  void* ConIn;
  Handle ConsoleOutHandle;
  void* ConOut;
  Handle StandardErrorHandle;
  void* StdErr;
  // The `uefi::` prefix is needed because the member has the same name as its type; unqualified,
  // the name would change meaning inside the struct.
  uefi::RuntimeServices* RuntimeServices;
  uefi::BootServices* BootServices;
  // The length of the array below. Both can change when a table is installed, so read them
  // together when searching instead of keeping an old copy.
  uint64_t NumberOfTableEntries;
  uefi::ConfigurationTable* ConfigurationTable;
};
static_assert(offsetof(SystemTable, FirmwareVendor) == 24);
static_assert(offsetof(SystemTable, FirmwareRevision) == 32);
static_assert(offsetof(SystemTable, ConsoleInHandle) == 40);
static_assert(offsetof(SystemTable, ConIn) == 48);
static_assert(offsetof(SystemTable, ConsoleOutHandle) == 56);
static_assert(offsetof(SystemTable, ConOut) == 64);
static_assert(offsetof(SystemTable, StandardErrorHandle) == 72);
static_assert(offsetof(SystemTable, StdErr) == 80);
static_assert(offsetof(SystemTable, RuntimeServices) == 88);
static_assert(offsetof(SystemTable, BootServices) == 96);
static_assert(offsetof(SystemTable, NumberOfTableEntries) == 104);
static_assert(offsetof(SystemTable, ConfigurationTable) == 112);
static_assert(sizeof(SystemTable) == 120);

// EFI_SMM_CPU_IO2_PROTOCOL: the SMST's SmmIo member.
enum SmmIoWidth : uint32_t {
  // The value is the base-2 logarithm of the access size: SMM_IO_UINT32 is 2, and 1 << 2 = 4
  // bytes.
  SMM_IO_UINT8 = 0,
  SMM_IO_UINT16 = 1,
  SMM_IO_UINT32 = 2,
  SMM_IO_UINT64 = 3,
};

// Declared ahead because the function type below takes a pointer to this struct, while the struct
// itself is built from members of that type.
struct SmmCpuIo2;
using SmmCpuIoFn = Status(EFIAPI*)(const SmmCpuIo2* self, SmmIoWidth width, uint64_t address,
                                   uint64_t count, void* buffer);
// `count` is in units of `width`, not bytes: 8 accesses of SMM_IO_UINT16 need a 16-byte buffer.
struct SmmIoAccess {
  SmmCpuIoFn Read;
  SmmCpuIoFn Write;
};
// Mem and Io share one signature, so the member chosen decides whether `address` is a memory
// address or an I/O port.
struct SmmCpuIo2 {
  SmmIoAccess Mem;
  SmmIoAccess Io;
};
static_assert(sizeof(SmmCpuIo2) == 32);
static_assert(sizeof(SmmIoAccess) == 16);
static_assert(offsetof(SmmIoAccess, Write) == 8);
static_assert(offsetof(SmmCpuIo2, Io) == 16);

using SmiHandlerEntryFn = Status(EFIAPI*)(Handle dispatch_handle, const void* context,
                                          void* comm_buffer, uint64_t* comm_buffer_size);
using SmmNotifyFn = Status(EFIAPI*)(const Guid* protocol, void* interface, Handle handle);

struct SmmSystemTable2;

struct SmmSystemTable2 {
  TableHeader Hdr;
  Char16* SmmFirmwareVendor;
  uint32_t SmmFirmwareRevision;
  // Unlike the boot-services call of similar name, this one takes the system table first and the
  // table's size last.
  Status(EFIAPI* SmmInstallConfigurationTable)(const SmmSystemTable2* system_table,
                                               const Guid* guid, void* table, uint64_t table_size);
  // Embedded by value, not as a pointer: it fills bytes 48 to 79 and puts SmmAllocatePool at 80.
  // The `self` to pass to its functions is the address of this member.
  SmmCpuIo2 SmmIo;
  Status(EFIAPI* SmmAllocatePool)(MemoryType pool_type, uint64_t size, void** buffer);
  Status(EFIAPI* SmmFreePool)(void* buffer);
  Status(EFIAPI* SmmAllocatePages)(AllocateType type, MemoryType memory_type, uint64_t pages,
                                   PhysicalAddress* memory);
  Status(EFIAPI* SmmFreePages)(PhysicalAddress memory, uint64_t pages);
  OpaqueFn SmmStartupThisAp;
  // An index below NumberOfCpus, usable directly with the two arrays below; it is not a hardware
  // APIC id.
  uint64_t CurrentlyExecutingCpu;
  uint64_t NumberOfCpus;
  // Runs parallel to CpuSaveState: for CPU i, CpuSaveState[i] points to the save area and
  // CpuSaveStateSize[i] gives its length in bytes. Check the length before reading a field.
  uint64_t* CpuSaveStateSize;
  void** CpuSaveState;
  uint64_t NumberOfTableEntries;
  ConfigurationTable* SmmConfigurationTable;
  Status(EFIAPI* SmmInstallProtocolInterface)(Handle* handle, const Guid* protocol,
                                              InterfaceType interface_type, void* interface);
  OpaqueFn SmmUninstallProtocolInterface;
  Status(EFIAPI* SmmHandleProtocol)(Handle handle, const Guid* protocol, void** interface);
  // Takes a callback directly where the boot-services version takes an event. The callback
  // receives the new interface and its handle, so it needs no lookup of its own.
  Status(EFIAPI* SmmRegisterProtocolNotify)(const Guid* protocol, SmmNotifyFn function,
                                            void** registration);
  OpaqueFn SmmLocateHandle;
  Status(EFIAPI* SmmLocateProtocol)(const Guid* protocol, void* registration, void** interface);
  OpaqueFn SmiManage;
  // With a null `handler_type` the handler is a root handler, not tied to a GUID. Keep the handle
  // written to `*dispatch_handle`, since SmiHandlerUnRegister needs it.
  Status(EFIAPI* SmiHandlerRegister)(SmiHandlerEntryFn handler, const Guid* handler_type,
                                     Handle* dispatch_handle);
  Status(EFIAPI* SmiHandlerUnRegister)(Handle dispatch_handle);
};
static_assert(offsetof(SmmSystemTable2, SmmFirmwareVendor) == 24);
static_assert(offsetof(SmmSystemTable2, SmmFirmwareRevision) == 32);
static_assert(offsetof(SmmSystemTable2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(SmmSystemTable2, SmmIo) == 48);
static_assert(offsetof(SmmSystemTable2, SmmAllocatePool) == 80);
static_assert(offsetof(SmmSystemTable2, SmmFreePool) == 88);
static_assert(offsetof(SmmSystemTable2, SmmAllocatePages) == 96);
static_assert(offsetof(SmmSystemTable2, SmmFreePages) == 104);
static_assert(offsetof(SmmSystemTable2, SmmStartupThisAp) == 112);
static_assert(offsetof(SmmSystemTable2, CurrentlyExecutingCpu) == 120);
static_assert(offsetof(SmmSystemTable2, NumberOfCpus) == 128);
static_assert(offsetof(SmmSystemTable2, CpuSaveStateSize) == 136);
static_assert(offsetof(SmmSystemTable2, CpuSaveState) == 144);
static_assert(offsetof(SmmSystemTable2, NumberOfTableEntries) == 152);
static_assert(offsetof(SmmSystemTable2, SmmConfigurationTable) == 160);
static_assert(offsetof(SmmSystemTable2, SmmInstallProtocolInterface) == 168);
static_assert(offsetof(SmmSystemTable2, SmmUninstallProtocolInterface) == 176);
static_assert(offsetof(SmmSystemTable2, SmmHandleProtocol) == 184);
static_assert(offsetof(SmmSystemTable2, SmmRegisterProtocolNotify) == 192);
static_assert(offsetof(SmmSystemTable2, SmmLocateHandle) == 200);
static_assert(offsetof(SmmSystemTable2, SmmLocateProtocol) == 208);
static_assert(offsetof(SmmSystemTable2, SmiManage) == 216);
static_assert(offsetof(SmmSystemTable2, SmiHandlerRegister) == 224);
static_assert(offsetof(SmmSystemTable2, SmiHandlerUnRegister) == 232);
// SmiHandlerUnRegister at 232 plus its 8 bytes gives 240, so the table ends without tail padding.
static_assert(sizeof(SmmSystemTable2) == 240);

}  // namespace uefi
