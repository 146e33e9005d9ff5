// The name index: 27 buckets by first character, entries carved from one
// fixed pool, each with a 7-character prefix so most candidates are rejected
// without touching the store.
#pragma once

#include "nvram/store/var_store.h"

namespace nvram {

struct NameIndexEntry {
  NameIndexEntry* Next;  // bucket or free-list links
  NameIndexEntry* Prev;
  uint8_t* Record;       // a head record
  uint8_t* Latest;       // cached newest instance; null = not yet known
  uint32_t StoreIndex;   // store in the StoreTable
  uint32_t Bucket;       // bucket the entry is linked in (for removal)
  Char16 Prefix[8];      // name characters 1..7, 0-terminated
};

struct NameIndexBucket {
  uint64_t Count;  // entries added and not removed, also those without memory
  NameIndexEntry* Head;
  NameIndexEntry* Tail;
};

constexpr uint32_t kNameIndexBuckets = 27;
constexpr uint64_t kNameIndexPoolSize = 0x10000;
constexpr uint32_t kNameIndexPrefixChars = 7;

struct NameIndex {
  NameIndexBucket Buckets[kNameIndexBuckets];
  uint64_t FreeCount;
  NameIndexEntry* FreeHead;
  NameIndexEntry* FreeTail;
  uint8_t* PoolBase;
  uint64_t PoolUsed;
  uint64_t PoolSize;
};

// Switches the index on over a pool of poolSize bytes (the start-up passes
// 64 KB of SMM pages) and clears it; RebuildNameIndex fills it.
void EnableNameIndex(void* pool, uint64_t poolSize);
// Drops the index (runtime command): every later lookup walks the stores.
// The pool memory stays with its owner.
void DropNameIndex();
// The active index, or null.
NameIndex* ActiveNameIndex();

// Bucket of a first character: 'A'-'Z'/'a'-'z' -> 0..25, else 26.
uint32_t NameIndexBucketOf(Char16 first);

// All do nothing (or return null / FALSE) when the index is absent.
void RebuildNameIndex();
// Entry of the variable, or null; *mustScan = a miss cannot be trusted (stale
// entry seen, or the bucket has entries that got no memory).
NameIndexEntry* IndexLookup(const Char16* name, const Guid* guid, uint64_t* nameSize,
                            VarStore** store, bool* mustScan);
void IndexAppend(uint8_t* head, const VarStore* store);
void IndexUpsert(uint8_t* head, const VarStore* store);
void IndexRemove(NameIndexEntry* entry);
void IndexForget(const Char16* name, const Guid* guid, const VarStore* store);

}  // namespace nvram
