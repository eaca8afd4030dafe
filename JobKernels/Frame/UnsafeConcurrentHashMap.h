#pragma once
// The keyed map of the registries and draw groups. Besides single-writer operations it lets many
// worker threads insert at once without a lock: bucket heads and per-thread free-list heads are
// changed only by compare-and-swap, and fresh entries are reserved 16 at a time per thread.
#include "JobKernels/Frame/AllocatorRealloc.h"

namespace jobkernels
{

// Shared with the host. The free-list heads follow the record, one 64-byte line per thread
// index below get_ThreadIndexCount(), so that no two heads share a cache line. The kernels read
// and write only the head of each line; the rest is the host's, whatever it holds. Storage block:
// values, keys, links and buckets, each part padded to a multiple of 64 bytes.
struct ConcurrentHashMapData
{
    uint8_t* values; // the start of the storage block
    uint8_t* keys;
    int32_t* next;    // chain links, also the links of the free lists
    int32_t* buckets; // compare-and-swap while threads insert concurrently
    int32_t keyCapacity;
    int32_t bucketMask;     // bucket count - 1
    int32_t allocatedCount; // atomic add while threads insert; may run past keyCapacity
    uint8_t unused[20];
};
static_assert(sizeof(ConcurrentHashMapData) == 64);
static_assert(offsetof(ConcurrentHashMapData, values) == 0);
static_assert(offsetof(ConcurrentHashMapData, keys) == 8);
static_assert(offsetof(ConcurrentHashMapData, next) == 16);
static_assert(offsetof(ConcurrentHashMapData, buckets) == 24);
static_assert(offsetof(ConcurrentHashMapData, keyCapacity) == 32);
static_assert(offsetof(ConcurrentHashMapData, bucketMask) == 36);
static_assert(offsetof(ConcurrentHashMapData, allocatedCount) == 40);

// The bytes a data record with its free-list heads takes for threadCount thread indices.
inline constexpr size_t ConcurrentHashMapRecordSize(int32_t threadCount)
{
    return 64 + 64 * size_t(threadCount);
}

// Free-list head states besides an entry index.
inline constexpr int32_t kFreeListEmpty = -1;
inline constexpr int32_t kFreeListReserving = -2; // empty while its own thread reserves fresh entries
inline constexpr int32_t kFreeListLocked = -3;    // some thread is taking its first entry

inline constexpr int32_t kConcurrentHashMapReserveBatch = 16;
// Doubling stops here: one more and the bucket count would no longer fit the 32-bit mask.
inline constexpr int32_t kConcurrentHashMapMaxGrownCapacity = 0x40000000;

// The handle the kernels receive.
struct UnsafeConcurrentHashMap
{
    ConcurrentHashMapData* data;
    AllocatorId allocator; // used for growth
    uint32_t unused;
};
static_assert(sizeof(UnsafeConcurrentHashMap) == 16);
static_assert(offsetof(UnsafeConcurrentHashMap, data) == 0 && offsetof(UnsafeConcurrentHashMap, allocator) == 8);

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
#include "JobKernels/Frame/CopyBytes.h"
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/UnsafeHashContainer.h"

#include <cstring>
#include <type_traits>

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

inline int32_t* FreeListHead(ConcurrentHashMapData* data, int32_t thread)
{
    return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(data) + 64 + 64 * int64_t(thread));
}

// UnsafeConcurrentHashMap::AllocEntry: an entry for a concurrent insertion by the thread, or -1
// when no list holds an entry, none is left to reserve and no other thread holds one it may give
// back; the lists are then as they were.
int32_t ConcurrentHashMapAllocEntry(ConcurrentHashMapData* data, int32_t thread);
// The same, leaving the entry in the thread's hand (not on -1): threads that run dry meanwhile
// wait for it rather than give up. The caller publishes the entry, or gives it back to its list,
// then releases the hand, saying which it did.
int32_t ConcurrentHashMapTakeEntryInHand(ConcurrentHashMapData* data, int32_t thread);
void ConcurrentHashMapReleaseHand(int32_t thread, bool gaveBack);
// Gives an entry that was never published back to the thread's own list.
void ConcurrentHashMapPushFreeEntry(ConcurrentHashMapData* data, int32_t thread, int32_t entry);
// Single writer: an entry for a new key, or -1 when the map is full and may not grow. Refills
// thread 0's list from the others, else leaves growth to the caller (wantsGrowth).
int32_t ConcurrentHashMapTakeEntry(ConcurrentHashMapData* data, bool* wantsGrowth);

// Key kinds: the stored type, its bucket hash and its equality.
struct U64MapKey
{
    using Type = uint64_t;
    static uint32_t Hash(uint64_t key) { return HashU64Key(key); }
    static bool Equal(uint64_t a, uint64_t b) { return a == b; }
};
struct ComponentMaskMapKey
{
    using Type = uint64_t;
    static uint32_t Hash(uint64_t key) { return HashComponentMask(key); }
    static bool Equal(uint64_t a, uint64_t b) { return a == b; }
};
struct Int32MapKey
{
    using Type = int32_t;
    static uint32_t Hash(int32_t key) { return HashInt32Key(key); }
    static bool Equal(int32_t a, int32_t b) { return a == b; }
};
struct Int16MapKey
{
    using Type = uint16_t;
    static uint32_t Hash(uint16_t key) { return HashInt16Key(key); }
    static bool Equal(uint16_t a, uint16_t b) { return a == b; }
};

// The operations of UnsafeConcurrentHashMap, one instance per key kind and value type.
template <typename KeyKind, typename Value>
struct UnsafeConcurrentHashMapOps
{
    using Key = typename KeyKind::Type;
    static_assert(std::is_trivially_copyable_v<Key> && std::is_trivially_copyable_v<Value>);

    static Key* Keys(const ConcurrentHashMapData* data) { return reinterpret_cast<Key*>(data->keys); }
    static Value* Values(const ConcurrentHashMapData* data) { return reinterpret_cast<Value*>(data->values); }

    static int32_t* BucketOf(const ConcurrentHashMapData* data, const Key& key)
    {
        return &data->buckets[KeyKind::Hash(key) & uint32_t(data->bucketMask)];
    }

    // Walks a chain from head; -1 when no entry holds key.
    static int32_t FindFrom(const ConcurrentHashMapData* data, int32_t head, const Key& key)
    {
        for (int32_t i = head; i >= 0 && i < data->keyCapacity; i = data->next[i])
        {
            if (KeyKind::Equal(Keys(data)[i], key))
                return i;
        }
        return -1;
    }

    // The lookup: the entry holding key, or -1. Safe while threads insert concurrently.
    static int32_t Find(const ConcurrentHashMapData* data, const Key& key)
    {
        if (AtomicLoad(&data->allocatedCount) <= 0 || data->buckets == nullptr)
            return -1;
        return FindFrom(data, AtomicLoad(BucketOf(data, key)), key);
    }

    // Single writer. False when the key is present (unless isMulti) or the map cannot grow.
    static bool TryAdd(ConcurrentHashMapData* data, const Key& key, const Value& value, bool isMulti,
                       AllocatorId allocator)
    {
        if (!isMulti && Find(data, key) >= 0)
            return false;
        bool wantsGrowth = false;
        int32_t entry = ConcurrentHashMapTakeEntry(data, &wantsGrowth);
        if (wantsGrowth)
        {
            const int64_t capacity = data->keyCapacity == 0 ? 1 : 2 * int64_t(data->keyCapacity);
            if (capacity > kConcurrentHashMapMaxGrownCapacity ||
                !Resize(data, int32_t(capacity), 2 * capacity, allocator))
                return false;
            entry = ConcurrentHashMapTakeEntry(data, &wantsGrowth);
        }
        if (entry < 0)
            return false;
        Keys(data)[entry] = key;
        Values(data)[entry] = value;
        int32_t* head = BucketOf(data, key);
        data->next[entry] = *head;
        *head = entry;
        return true;
    }

    // Single writer. False, with the map unchanged, when the block for these sizes cannot be
    // had or the capacity would drop below the present one.
    static bool Resize(ConcurrentHashMapData* data, int32_t capacity, int64_t bucketCount, AllocatorId allocator)
    {
        const int64_t buckets = NextPowerOfTwo(bucketCount);
        if (capacity == data->keyCapacity && buckets == int64_t(data->bucketMask) + 1)
            return true;
        if (capacity < data->keyCapacity || buckets > (int64_t(1) << 31))
            return false;

        const uint64_t valueBytes = RoundUpTo64(uint64_t(capacity) * sizeof(Value));
        const uint64_t keyBytes = RoundUpTo64(uint64_t(capacity) * sizeof(Key));
        const uint64_t linkBytes = RoundUpTo64(uint64_t(capacity) * 4);
        const uint64_t byteCount = valueBytes + keyBytes + linkBytes + RoundUpTo64(uint64_t(buckets) * 4);
        if (!CanAllocateBytes(allocator, byteCount))
            return false;
        auto* block = static_cast<uint8_t*>(AllocatorRealloc(nullptr, 0, 1, allocator, int64_t(byteCount), 64));
        if (block == nullptr)
            return false;

        const ConcurrentHashMapData old = *data;
        uint8_t* newKeys = block + valueBytes;
        auto* newNext = reinterpret_cast<int32_t*>(newKeys + keyBytes);
        auto* newBuckets = reinterpret_cast<int32_t*>(newKeys + keyBytes + linkBytes);
        if (old.keyCapacity > 0)
        {
            CopyBytes(block, old.values, uint64_t(old.keyCapacity) * sizeof(Value));
            CopyBytes(newKeys, old.keys, uint64_t(old.keyCapacity) * sizeof(Key));
            CopyBytes(newNext, old.next, uint64_t(old.keyCapacity) * 4);
        }
        FillBytes(newNext + old.keyCapacity, 0xFF, uint64_t(capacity - old.keyCapacity) * 4);
        FillBytes(newBuckets, 0xFF, uint64_t(buckets) * 4);

        // Free lists keep their entries: indices do not change, only chains are rebuilt.
        const uint32_t newMask = uint32_t(buckets - 1);
        if (old.buckets != nullptr)
        {
            for (int64_t bucket = 0; bucket <= int64_t(uint32_t(old.bucketMask)); ++bucket)
            {
                for (int32_t i = old.buckets[bucket]; i >= 0 && i < old.keyCapacity; i = old.next[i])
                {
                    int32_t& head = newBuckets[KeyKind::Hash(Keys(&old)[i]) & newMask];
                    newNext[i] = head;
                    head = i;
                }
            }
        }
        // Resizes give the old block back whatever the index, NoFree included.
        if (old.values != nullptr)
            AllocatorRealloc(old.values, 1, 0, allocator, 1, 1);

        // Concurrent reservations may have pushed the counter past the old capacity.
        data->allocatedCount = Min(data->allocatedCount, old.keyCapacity);
        data->values = block;
        data->keys = newKeys;
        data->next = newNext;
        data->buckets = newBuckets;
        data->keyCapacity = capacity;
        data->bucketMask = int32_t(newMask);
        return true;
    }

    // Single writer. Unlinks the newest entry with key (every one with all) onto thread 0's
    // list; returns how many.
    static int32_t Remove(ConcurrentHashMapData* data, const Key& key, bool all)
    {
        if (data->keyCapacity == 0 || data->buckets == nullptr)
            return 0;
        int32_t* link = BucketOf(data, key);
        int32_t removed = 0;
        while (*link >= 0 && *link < data->keyCapacity)
        {
            const int32_t entry = *link;
            if (!KeyKind::Equal(Keys(data)[entry], key))
            {
                link = &data->next[entry];
                continue;
            }
            *link = data->next[entry];
            data->next[entry] = *FreeListHead(data, 0);
            *FreeListHead(data, 0) = entry;
            ++removed;
            if (!all)
                break;
        }
        return removed;
    }

    // Out receives the value, or zero bytes when the key is absent.
    static bool TryGetValue(const UnsafeConcurrentHashMap& map, const Key& key, Value* out)
    {
        const int32_t entry = Find(map.data, key);
        if (entry < 0)
        {
            std::memset(static_cast<void*>(out), 0, sizeof(Value));
            return false;
        }
        *out = Values(map.data)[entry];
        return true;
    }

    // Single writer: overwrites the value of a present key, else adds it. False when the key
    // was absent and could not be added.
    static bool SetOrAdd(const UnsafeConcurrentHashMap& map, const Key& key, const Value& value)
    {
        const int32_t entry = Find(map.data, key);
        if (entry >= 0)
        {
            Values(map.data)[entry] = value;
            return true;
        }
        return TryAdd(map.data, key, value, false, map.allocator);
    }

    static int32_t AllocEntry(ConcurrentHashMapData* data, int32_t thread)
    {
        return ConcurrentHashMapAllocEntry(data, thread);
    }

    // Many threads at once, each under its own thread index. False when the key is present or no
    // entry is left, listed or in another thread's hand: concurrent insertion never grows the map.
    static bool TryAddConcurrent(ConcurrentHashMapData* data, const Key& key, const Value& value, int32_t thread)
    {
        if (Find(data, key) >= 0)
            return false;
        const int32_t entry = ConcurrentHashMapTakeEntryInHand(data, thread);
        if (entry < 0)
            return false;
        // Written before the compare-and-swap that publishes the entry, whose link is -1.
        Keys(data)[entry] = key;
        Values(data)[entry] = value;
        int32_t* head = BucketOf(data, key);
        bool added = AtomicCompareExchange(head, -1, entry);
        while (!added)
        {
            const int32_t current = AtomicLoad(head);
            data->next[entry] = current;
            if (FindFrom(data, current, key) >= 0)
            {
                ConcurrentHashMapPushFreeEntry(data, thread, entry);
                break;
            }
            added = AtomicCompareExchange(head, current, entry);
        }
        // Only now, with the entry published or back on the list, may dry threads give up.
        ConcurrentHashMapReleaseHand(thread, !added);
        return added;
    }
};

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
