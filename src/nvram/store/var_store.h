// Store descriptors, their operation tables, the store chain and the search
// across it.
#pragma once

#include "nvram/store/record.h"

namespace nvram {

// ---------------------------------------------------------------------------
// VarStore: one descriptor per store. The layout is shared with the boot-time
// driver (its descriptors are read at start), so the offsets are fixed.

constexpr uint8_t VAR_STORE_NON_VOLATILE = 0x01;
constexpr uint8_t VAR_STORE_READ_ONLY = 0x02;
constexpr uint8_t VAR_STORE_HIDE_DUPLICATES = 0x04;
constexpr uint8_t kDefaultsStoreFlags =
    VAR_STORE_NON_VOLATILE | VAR_STORE_READ_ONLY | VAR_STORE_HIDE_DUPLICATES;

struct VarStore {
  uint8_t* Base;            // first byte of the image
  uint64_t Size;            // bytes of the image
  uint8_t* GuidTop;         // GUID-table entry 0 = Base + Size - 16
  uint8_t* Free;            // first byte after the last record
  uint8_t* First;           // first live head, or Base + HeaderLength
  int16_t GuidCount;        // GUID-table entries in use
  uint16_t LastRecordSize;  // size of the record ending at Free; 0 = unknown
  uint8_t* Cursor;          // enumeration cursor (GetNextVariableName)
  uint8_t Flags;            // VAR_STORE_*
  uint32_t HeaderLength;    // offset of the first record from Base
  StoreOps* Ops;            // null for a read-only nested store
};
static_assert(sizeof(void*) == 8, "the shared descriptor layout assumes 64-bit addresses");
static_assert(offsetof(VarStore, Base) == 0x00);
static_assert(offsetof(VarStore, Size) == 0x08);
static_assert(offsetof(VarStore, GuidTop) == 0x10);
static_assert(offsetof(VarStore, Free) == 0x18);
static_assert(offsetof(VarStore, First) == 0x20);
static_assert(offsetof(VarStore, GuidCount) == 0x28);
static_assert(offsetof(VarStore, LastRecordSize) == 0x2A);
static_assert(offsetof(VarStore, Cursor) == 0x30);
static_assert(offsetof(VarStore, Flags) == 0x38);
static_assert(offsetof(VarStore, HeaderLength) == 0x3C);
static_assert(offsetof(VarStore, Ops) == 0x40);
static_assert(sizeof(VarStore) == 0x48);

// ---------------------------------------------------------------------------
// StoreOps: nine operation slots, each taking the table itself first, so a
// variant carries its private state after the slots (derive from StoreOps and
// downcast inside the implementation).

struct StoreOps {
  // Make [address, address + length) writable; FALSE = do not start.
  bool (*BeginWrite)(StoreOps* ops, uint8_t* address, uint64_t length);
  // Counterpart of BeginWrite, called after every BeginWrite (also a failed one).
  bool (*EndWrite)(StoreOps* ops, uint8_t* address, uint64_t length);
  // Set the range to 0xFF, image and backing alike.
  bool (*Erase)(StoreOps* ops, uint8_t* address, uint64_t length);
  // Program length bytes at address from source (source may equal address).
  bool (*Write)(StoreOps* ops, uint8_t* address, uint64_t length, const void* source);
  // Make the whole area ready to be filled again.
  Status (*PrepareRewrite)(StoreOps* ops, uint8_t* image, uint64_t size);
  // Conclude a rewrite; failed = the refill failed.
  Status (*FinishRewrite)(StoreOps* ops, bool failed, uint8_t* image);
  // Address conversion of the variant's own pointers.
  Status (*ConvertPointers)(StoreOps* ops, uint8_t* image);
  // Check the backing area's health.
  Status (*Verify)(StoreOps* ops, uint8_t* image);
  // Fill the image from the backing area; report the store's HeaderLength.
  Status (*Load)(StoreOps* ops, uint8_t* image, uint64_t size, bool readOnly,
                 uint32_t* headerLength);
};
static_assert(sizeof(StoreOps) == 9 * sizeof(void*));
static_assert(offsetof(StoreOps, BeginWrite) == 0 * 8);
static_assert(offsetof(StoreOps, EndWrite) == 1 * 8);
static_assert(offsetof(StoreOps, Erase) == 2 * 8);
static_assert(offsetof(StoreOps, Write) == 3 * 8);
static_assert(offsetof(StoreOps, PrepareRewrite) == 4 * 8);
static_assert(offsetof(StoreOps, FinishRewrite) == 5 * 8);
static_assert(offsetof(StoreOps, ConvertPointers) == 6 * 8);
static_assert(offsetof(StoreOps, Verify) == 7 * 8);
static_assert(offsetof(StoreOps, Load) == 8 * 8);

// Progress code reported at the start of a store rewrite (before runtime).
constexpr uint32_t kStoreRewriteProgressCode = 0x03108001;

// The memory-backed variant: volatile store, scratch stores and the
// non-volatile store kept in memory only. Stateless; one shared table.
extern StoreOps gMemoryStoreOps;
// Fills a table with the memory slots (for variants that wrap them).
void InitMemoryStoreOps(StoreOps* ops);

// ---------------------------------------------------------------------------
// StoreTable: the chain of stores, first store that holds a variable wins.

constexpr uint32_t STORE_TABLE_MFG_DEFAULTS = 0x01;
constexpr uint32_t STORE_TABLE_REBUILD_DEFAULTS = 0x02;
constexpr uint32_t STORE_TABLE_STD_DEFAULTS_FIRST = 0x04;
constexpr uint32_t STORE_TABLE_NV_IN_MEMORY = 0x08;

constexpr uint32_t kMaxStores = 10;

struct StoreTable {
  uint32_t StoreTableFlags;
  uint32_t StoreCount;
  uint32_t EnumStoreIndex;  // store of the last enumeration step
  VarStore Stores[kMaxStores];
  VarStore* NvStore;
  VarStore* VolatileStore;
};

// Vendor GUID of the defaults containers {4599D26F-1A11-49B8-B91F-858745CFF824}.
inline constexpr Guid kDefaultsGuid = {
    0x4599D26F, 0x1A11, 0x49B8, {0xB9, 0x1F, 0x85, 0x87, 0x45, 0xCF, 0xF8, 0x24}};
inline constexpr Char16 kStdDefaultsName[] = u"StdDefaults";
inline constexpr Char16 kMfgDefaultsName[] = u"MfgDefaults";

// ---------------------------------------------------------------------------
// The space rule
//
// Records grow up from the header and the GUID table grows down from the
// end, and a GUID-table entry is never moved. So no write may take the slot
// that the next new GUID needs (entry GuidCount), or a variable with a new
// GUID could never be written again short of a compaction; and the records
// stop 10 bytes, a record header's width, below that slot, so that a header
// read at Free (the tail check, the load's step over a torn record) never
// reads table bytes as a record:
//
//   Free <= Base + Size - 16 x (GuidCount + 1) - 10

// Offset from Base of GUID-table entry GuidCount, the slot the next new GUID
// takes. FALSE when the image cannot hold it.
bool NextGuidSlotOffset(const VarStore* store, uint64_t* offset);
// Offset from Base up to which Free may grow under the space rule. FALSE
// when the image leaves no room for records at all.
bool RecordSpaceEnd(const VarStore* store, uint64_t* end);

// ---------------------------------------------------------------------------
// Loading a descriptor

// Brings First/Free/GuidTop/GuidCount/LastRecordSize/Cursor in line with the
// image, from Base, Size and HeaderLength only.
void ResetStore(VarStore* store);
// Finds the true Free, LastRecordSize and GuidCount after ResetStore.
void ScanStore(VarStore* store);
// ResetStore + ScanStore.
void LoadStore(VarStore* store);

// TRUE when every update link of the store lands on a valid update record
// below Free. A link program cut short by a power loss keeps some of its
// bits set, so it points past the record it was meant to reach: into it,
// at Free or beyond. The old value still reads (validity lets such a link
// end the chain), but a record written later where the link points would
// become the variable's value. Any store loaded from a backing can hold one,
// whatever operations serve it afterwards.
bool StoreLinksAreSound(const VarStore* store);
// StoreLinksAreSound, walked once per image: the answer is kept for each
// store of the table until the store is next loaded (ResetStore, ScanStore),
// a write to it fails (RecoverAfterFailedWrite) or ForgetLinkCheck is
// called. Successful writes keep it: they add only records and exact links.
// Descriptors outside the table are walked every time.
bool StoreHasNoTornLink(const VarStore* store);
void ForgetLinkCheck(const VarStore* store);

// A read-only view over the data of the defaults container `name` inside
// parentStore; null when the container is absent or empty.
VarStore* OpenDefaultsStore(const Char16* name, const VarStore* parentStore, VarStore* view);

// ---------------------------------------------------------------------------
// The driver's store layer state. One instance; the start-up fills it.

struct NameIndex;

// What the update links of a table store were last found to be.
constexpr uint8_t kLinksUnchecked = 0;
constexpr uint8_t kLinksSound = 1;
constexpr uint8_t kLinkTorn = 2;

struct LinkCheck {
  const uint8_t* Base;  // the image the answer is about
  uint64_t Size;
  uint8_t State;        // kLinks*
};

struct StoreLayerState {
  StoreTable Table;
  NameIndex* Index;  // null: absent or dropped
  LinkCheck Links[kMaxStores];  // per table entry; see StoreHasNoTornLink
};
extern StoreLayerState gStore;

// Clears the table and drops the index (tests call it between boots).
void ResetStoreLayer();

// Position of a descriptor in the table, or -1 when it is not one of them.
int32_t StoreIndexOf(const VarStore* store);

// Enters nv (as NvStore) and the defaults views into the table in the order
// StoreTableFlags asks for, then scans NvStore. The volatile store is
// appended by the caller.
void RegisterStores(const VarStore* nv);

// Search across the chain. Visible outputs: the first store that holds the
// variable; writable outputs: the first store at or after it that is not
// read-only and holds it (null head when none). Any output may be null.
bool FindVariable(const Char16* name, const Guid* guid, uint64_t* nameSize, uint8_t** head,
                  uint8_t** newest, VarStore** store, uint8_t** writableHead,
                  uint8_t** writableNewest, VarStore** writableStore);

}  // namespace nvram
