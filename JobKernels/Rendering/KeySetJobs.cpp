// The key and id set kernels: missing keys collected from many workers, known keys filtered, id
// pairs inserted, ids looked up, keyed records merged into slots, and rows selected by mesh id.
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/KeySets.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// One bit of the uint64_t selection stands for one row, so this cannot exceed 64 without shifting
// past the word.
constexpr int32_t kMaskRows = 64;
constexpr uint8_t kDropSetLog2MinGrowth = 8;

// A null map holds nothing: CollectMissingKeys then takes every key as missing, and
// FilterKnownKeys yields an empty vector.
bool MapHolds(const ConcurrentHashMapData* map, uint64_t key)
{
    return map != nullptr && MissingKeySet::Find(map, key) >= 0;
}

// The items shared among the workers are ranges, not keys, so one worker handles a whole KeyRange.
// Several workers may add to missingKeys at once, hence the concurrent add with the worker's own
// thread index.
uint64_t CollectMissingKeys(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const CollectMissingKeysJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t r = begin; r < end; ++r)
                                        {
                                            const KeyRange& range = job.ranges[r];
                                            // destinationStart plays no part here, since the
                                            // result is a set and has no positions.
                                            const uint64_t* keys = job.lists[range.listIndex] + range.sourceStart;
                                            for (int32_t k = 0; k < range.count; ++k)
                                            {
                                                // A key already in the set keeps its entry.
                                                if (!MapHolds(job.knownKeys, keys[k]))
                                                    MissingKeySet::TryAddConcurrent(job.missingKeys, keys[k], 0,
                                                                                    job.threadIndex);
                                            }
                                        }
                                    });
}

// The drop set lives for one merge: storage from Scratch, given back before the job returns.
class DropSet
{
public:
    // One block holds the keys, then the next links, then the buckets. For 300 keys the capacity
    // is 512 with 1024 buckets: 512 * 12 + 1024 * 4 = 10240 bytes, next at byte 4096 and buckets
    // at byte 6144. The capacity is at least keys.length, so there is an entry for every key even
    // if none repeats.
    explicit DropSet(const KernelSpan<const uint64_t>& keys)
    {
        const int32_t capacity = int32_t(NextPowerOfTwo(Max(keys.length, kMinDropSetCapacity)));
        const int32_t buckets = 2 * capacity;
        const uint64_t bytes = uint64_t(capacity) * 12 + uint64_t(buckets) * 4;
        auto* block =
            static_cast<uint8_t*>(g_EngineFunctions.mallocTracked(bytes, 64, BuiltinAllocator::Scratch, 1, 0));
        // A set stores no values, so values and keys can share the block's start. The destructor
        // frees the block through values, which must therefore keep pointing there.
        m_Set.values = block;
        m_Set.keys = block;
        m_Set.next = reinterpret_cast<int32_t*>(block + uint64_t(capacity) * 8);
        m_Set.buckets = m_Set.next + capacity;
        m_Set.capacity = capacity;
        m_Set.bucketCapacity = buckets;
        m_Set.log2MinGrowth = kDropSetLog2MinGrowth;
        m_Set.firstFreeIndex = -1;
        m_Set.allocatorIndex = BuiltinAllocator::Scratch;
        // Bytes of 0xFF make every link and bucket -1, meaning no entry. The two arrays are
        // adjacent, so one fill covers both, and it must come before the adds, which follow these
        // links.
        FillBytes(m_Set.next, 0xFF, (uint64_t(capacity) + uint64_t(buckets)) * 4);
        for (int32_t i = 0; i < keys.length; ++i)
            UnsafeHashContainerTryAdd(&m_Set, &keys.pointer[i]);
    }
    ~DropSet()
    {
        if (m_Set.values != nullptr)
            g_EngineFunctions.freeTracked(m_Set.values, BuiltinAllocator::Scratch);
    }
    // A copy would hold the same block, and the second destructor would free it again.
    DropSet(const DropSet&) = delete;
    DropSet& operator=(const DropSet&) = delete;

    bool Holds(uint64_t key) const { return UnsafeHashContainerFind(&m_Set, key) >= 0; }

private:
    UnsafeHashContainer m_Set{};
};

// The slot a key maps to, or -1.
int32_t SlotOf(const UnsafeHashContainer& map, uint64_t key)
{
    // A map that was never filled may have no buckets, so it is turned away before the search.
    if (map.count <= 0 || map.buckets == nullptr)
        return -1;
    const int32_t entry = UnsafeHashContainerFind(&map, key);
    if (entry < 0)
        return -1;
    int32_t slot;
    // The values are raw bytes with a stride of valueSize, so the slot index is copied out rather
    // than read through a cast pointer. With a valueSize of 4, entry 3 is read from bytes 12 to
    // 15.
    std::memcpy(&slot, map.values + int64_t(entry) * map.valueSize, sizeof(slot));
    return slot;
}

} // namespace

// Runs the same body as CollectMissingKeysJobB, so a change to CollectMissingKeys alters both
// jobs.
uint64_t CollectMissingKeysJobA(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return CollectMissingKeys(jobData, ranges, jobIndex);
}

uint64_t CollectMissingKeysJobB(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return CollectMissingKeys(jobData, ranges, jobIndex);
}

// Keeps the keys that the map holds, in input order and with their repeats. The map arrives as a
// pointer to its pointer, and the result leaves as a newly allocated vector header whose address
// is written to outputPointer.
void FilterKnownKeys(void* mapDataPointer, const void* keysView, uint32_t allocatorValue, void* outputPointer)
{
    const ConcurrentHashMapData* map = *static_cast<ConcurrentHashMapData* const*>(mapDataPointer);
    const auto& keys = *static_cast<const KernelSpan<const uint64_t>*>(keysView);
    // The low half is the first field and the high half the second: 0x00030002 gives {2, 3}.
    const AllocatorId allocator = {uint16_t(allocatorValue), uint16_t(allocatorValue >> 16)};
    auto* vector = static_cast<UnsafeVector*>(AllocatorRealloc(nullptr, 0, 1, allocator, sizeof(UnsafeVector), 64));
    *vector = UnsafeVector{nullptr, 0, 0, allocator, 0};
    // The header's address is handed out before the appends. They may replace the storage, but
    // they update this same header, so the address stays valid.
    UnsafeVectorSetCapacity<uint64_t>(vector, &vector->allocator, kFilteredKeysInitialCapacity);
    *static_cast<UnsafeVector**>(outputPointer) = vector;
    for (int32_t i = 0; i < keys.length; ++i)
    {
        if (MapHolds(map, keys.pointer[i]))
            UnsafeVectorAppend(vector, &vector->allocator, keys.pointer[i]);
    }
}

// Compacts the list in place with one write index, which is why it runs as a single pass and
// ignores the ranges. A record whose key has a slot leaves the list, a record in the drop set
// leaves too, and the others move down in order. With keys A, B, C, D, where A has a slot and C is
// dropped, B goes to 0, D to 1 and the length becomes 2.
uint64_t MergeKeyedRecordsJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    const auto& job = *static_cast<const MergeKeyedRecordsJobData*>(jobData);
    const DropSet drop(job.dropKeys);
    UnsafeVector* list = job.records;
    auto* records = static_cast<KeyedRecord*>(list->pointer);
    KeyedSlotTable* slots = job.slots;
    int32_t w = 0;
    for (int32_t j = 0; j < list->length; ++j)
    {
        const uint64_t key = records[j].key;
        const int32_t slot = SlotOf(job.keyToSlot, key);
        if (slot >= 0)
        {
            // A record at or past its slot's position is newer than the slot: it is copied in.
            if (slot < slots->count && j >= slots->data[slot].position)
                std::memcpy(slots->data[slot].payload, records[j].payload, sizeof(records[j].payload));
            // The record leaves the list even if it was too old to be copied, and the drop set is
            // not asked. When several records share a slot, the last one copied wins.
            continue;
        }
        if (drop.Holds(key))
            continue;
        // w never passes j, so a move overwrites only records already dealt with.
        if (j != w)
            records[w] = records[j];
        ++w;
    }
    list->length = w;
    // Positions refer to the old indices during the loop, so they are lowered only after it. With
    // w = 2 a position of 5 becomes 2, and a record appended next at index 2 counts as newer.
    for (int32_t s = 0; s < slots->count; ++s)
        slots->data[s].position = Min(slots->data[s].position, w);
    return uint64_t(reinterpret_cast<uintptr_t>(slots));
}

// Output entries are written without atomics, so the destination spans of different ranges must
// not overlap.
uint64_t LookupIdIndicesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const LookupIdIndicesJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t r = begin; r < end; ++r)
                                        {
                                            const KeyRange& range = job.ranges[r];
                                            const uint64_t* keys = job.lists[range.listIndex] + range.sourceStart;
                                            int32_t* out = job.output + range.destinationStart;
                                            int32_t misses = 0;
                                            for (int32_t k = 0; k < range.count; ++k)
                                            {
                                                // A null map makes every key a miss, and the -1 also
                                                // keeps Values from being called on it.
                                                const int32_t entry =
                                                    job.idMap == nullptr ? -1 : IdIndexMap::Find(job.idMap, keys[k]);
                                                out[k] = entry < 0 ? -1 : IdIndexMap::Values(job.idMap)[entry];
                                                misses += entry < 0 ? 1 : 0;
                                            }
                                            // Misses are summed per range and added once, so
                                            // workers seldom touch the shared counter. The job
                                            // adds to the count and does not reset it.
                                            if (job.missCount != nullptr && misses > 0)
                                                AtomicFetchAdd(job.missCount, misses);
                                        }
                                    });
}

// ids and pairs are parallel arrays. If an id occurs twice in them, which pair stays can depend on
// which worker adds first.
uint64_t InsertIdPairsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const InsertIdPairsJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        // An id already present keeps its pair.
                                        for (int32_t i = begin; i < end; ++i)
                                            IdPairMap::TryAddConcurrent(job.map, job.ids[i], job.pairs[i],
                                                                        job.threadIndex);
                                    });
}

// Each chunk is tested into a bit mask first, so that its output space can be reserved with one
// atomic add. Handles keep row order within a chunk, but the order of chunks depends on the
// workers. The output must have room for every row that can match, as no capacity is checked here.
uint64_t SelectInstancesByIdJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const SelectInstancesByIdJobData*>(jobData);
    const InstanceStore& store = job.store;
    auto selectChunk = [&](int32_t first, int32_t count)
    {
        uint64_t selection = 0;
        for (int32_t k = 0; k < count; ++k)
        {
            if (ContainsSorted(job.sortedMeshIds, job.sortedCount, store.meshIds.data[first + k]))
                selection |= uint64_t(1) << k;
        }
        if (selection == 0)
            return;
        // The add returns the old length, which makes the following entries this chunk's own. If
        // rows 1 and 4 match, the mask is 18 and the count 2, so a length of 10 becomes 12 and
        // entries 10 and 11 are written.
        int32_t place = AtomicFetchAdd(&job.output->length, __builtin_popcountll(selection));
        for (; selection != 0; selection &= selection - 1)
            job.output->pointer[place++] = store.rowToSlot.data[first + __builtin_ctzll(selection)];
    };
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        // The mask holds 64 rows; a longer range goes 64 at a time.
                                        for (int32_t first = begin; first < end; first += kMaskRows)
                                            selectChunk(first, Min(end - first, kMaskRows));
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
