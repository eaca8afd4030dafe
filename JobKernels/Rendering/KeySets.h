#pragma once
// The job data of the small kernels with which the host keeps its sets and maps of u64 ids: keys a
// map lacks or holds, a map filled from id pairs, ids translated to indices, a keyed record list
// compacted, and instances selected by mesh id. Keys hash as every u64 key of the library does.
//
// The set of missing keys is an UnsafeConcurrentHashMap from u64 key to i32 (always 0), the same
// layout for every kernel that fills or reads it.
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Frame/UnsafeHashContainer.h"
#include "JobKernels/Rendering/InstanceStore.h"
#include "JobKernels/Rendering/KernelSpan.h"

namespace jobkernels
{

// Item k reads list listIndex at sourceStart + k and writes at destinationStart + k.
struct KeyRange
{
    int32_t listIndex;
    uint32_t sourceStart;
    uint32_t destinationStart;
    int32_t count;
};
static_assert(sizeof(KeyRange) == 16);

struct IdPair
{
    int32_t first;
    int32_t second;
};
static_assert(sizeof(IdPair) == 8);

struct KeyedRecord
{
    uint64_t key;
    uint8_t payload[64];
};
static_assert(sizeof(KeyedRecord) == 72);

// Only position and payload are the kernels'; the other bytes are the host's.
struct KeyedSlot
{
    uint8_t hostHead[24];
    int32_t position;
    uint8_t payload[64];
    uint8_t hostTail[12];
};
static_assert(sizeof(KeyedSlot) == 104);
static_assert(offsetof(KeyedSlot, position) == 24 && offsetof(KeyedSlot, payload) == 28);

struct KeyedSlotTable
{
    KeyedSlot* data;
    int32_t count;
};
static_assert(sizeof(KeyedSlotTable) == 16);

// CollectMissingKeysJobA and B; the host writes each worker's thread index into its own copy.
struct CollectMissingKeysJobData
{
    const KeyRange* ranges;
    const uint64_t* const* lists;
    const ConcurrentHashMapData* knownKeys; // map A, membership only
    ConcurrentHashMapData* missingKeys;     // set B: u64 -> i32 0
    int32_t threadIndex;
};
static_assert(offsetof(CollectMissingKeysJobData, threadIndex) == 32);
static_assert(sizeof(CollectMissingKeysJobData) == 40);

struct MergeKeyedRecordsJobData
{
    UnsafeVector* records; // of KeyedRecord
    KeyedSlotTable* slots;
    UnsafeHashContainer keyToSlot; // u64 -> i32 slot index
    KernelSpan<const uint64_t> dropKeys;
};
static_assert(offsetof(MergeKeyedRecordsJobData, keyToSlot) == 16);
static_assert(offsetof(MergeKeyedRecordsJobData, dropKeys) == 80);
static_assert(sizeof(MergeKeyedRecordsJobData) == 96);

struct LookupIdIndicesJobData
{
    const KeyRange* ranges;
    const ConcurrentHashMapData* idMap; // u64 -> i32
    const uint64_t* const* lists;
    int32_t* output;    // -1 for a key the map lacks
    int32_t* missCount; // optional
};
static_assert(sizeof(LookupIdIndicesJobData) == 40);

struct InsertIdPairsJobData
{
    const uint64_t* ids;
    const IdPair* pairs;
    ConcurrentHashMapData* map; // u64 -> IdPair
    int32_t threadIndex;
};
static_assert(offsetof(InsertIdPairsJobData, threadIndex) == 24);
static_assert(sizeof(InsertIdPairsJobData) == 32);

struct SelectInstancesByIdJobData
{
    InstanceStore store;
    const uint64_t* sortedMeshIds; // ascending, unsigned
    int32_t sortedCount;
    KernelSpan<int32_t>* output; // handles of the selected rows
};
static_assert(offsetof(SelectInstancesByIdJobData, sortedMeshIds) == 368);
static_assert(offsetof(SelectInstancesByIdJobData, output) == 384);
static_assert(sizeof(SelectInstancesByIdJobData) == 392);

inline constexpr int32_t kMinDropSetCapacity = 256;
inline constexpr int32_t kFilteredKeysInitialCapacity = 16;

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

using MissingKeySet = UnsafeConcurrentHashMapOps<U64MapKey, int32_t>;
using IdIndexMap = UnsafeConcurrentHashMapOps<U64MapKey, int32_t>;
using IdPairMap = UnsafeConcurrentHashMapOps<U64MapKey, IdPair>;

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
