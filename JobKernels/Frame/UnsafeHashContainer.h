#pragma once
// The single-threaded hash map of the kernels, keyed by u64. One storage block holds the values,
// the keys, the chain links and the buckets, so a resize is one allocation and one release.
#include "JobKernels/Frame/AllocatorRealloc.h"

namespace jobkernels
{

// Shared with the host. Storage block: capacity x valueSize bytes of values, capacity u64 keys,
// capacity i32 links, bucketCapacity i32 heads, with no gaps (so keys may be unaligned).
struct UnsafeHashContainer
{
    uint8_t* values; // the start of the storage block; null when there is none
    uint8_t* keys;
    int32_t* next;    // -1 ends a chain
    int32_t* buckets; // -1 is an empty bucket
    int32_t count;
    int32_t capacity;
    uint32_t log2MinGrowth; // only the low byte is read
    int32_t bucketCapacity; // a power of two
    int32_t allocatedIndex; // entry indices handed out since the last resize
    int32_t firstFreeIndex; // head of the freed entries, linked through next; -1 when empty
    int32_t valueSize;      // 0 makes the container a set
    uint16_t allocatorIndex;
    uint16_t allocatorVersion;
};
static_assert(sizeof(UnsafeHashContainer) == 64);
static_assert(offsetof(UnsafeHashContainer, values) == 0);
static_assert(offsetof(UnsafeHashContainer, keys) == 8);
static_assert(offsetof(UnsafeHashContainer, next) == 16);
static_assert(offsetof(UnsafeHashContainer, buckets) == 24);
static_assert(offsetof(UnsafeHashContainer, count) == 32);
static_assert(offsetof(UnsafeHashContainer, capacity) == 36);
static_assert(offsetof(UnsafeHashContainer, log2MinGrowth) == 40);
static_assert(offsetof(UnsafeHashContainer, bucketCapacity) == 44);
static_assert(offsetof(UnsafeHashContainer, allocatedIndex) == 48);
static_assert(offsetof(UnsafeHashContainer, firstFreeIndex) == 52);
static_assert(offsetof(UnsafeHashContainer, valueSize) == 56);
static_assert(offsetof(UnsafeHashContainer, allocatorIndex) == 60);
static_assert(offsetof(UnsafeHashContainer, allocatorVersion) == 62);

inline constexpr int32_t kUnsafeHashContainerMaxCapacity = 0x20000000;

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

// Bucket hashing of every hash container of the library; callers mask the result with the
// bucket count - 1.
inline uint32_t HashU64Key(uint64_t key)
{
    const uint64_t h = key * 0x9e3779b97f4a7c15ull;
    return uint32_t((h >> 32) ^ (h >> 48));
}

inline uint32_t HashComponentMask(uint64_t key)
{
    return uint32_t((key >> 32) ^ key);
}

inline uint32_t HashInt32Key(int32_t key)
{
    return uint32_t(key);
}

inline uint32_t HashInt16Key(uint16_t key)
{
    return uint32_t(int32_t(int16_t(key)));
}

// Index of the new entry (the caller writes its value at values + index x valueSize), or -1
// when the key is present or the container cannot grow.
int32_t UnsafeHashContainerTryAdd(UnsafeHashContainer* container, const uint64_t* key);

// Moves every entry into a new block of the given sizes, renumbered from 0 in the order of the
// old buckets and chains. False, with the container unchanged, when that block cannot be had.
bool UnsafeHashContainerResize(UnsafeHashContainer* container, int32_t capacity, int32_t bucketCapacity);

// The entry holding key, or -1.
int32_t UnsafeHashContainerFind(const UnsafeHashContainer* container, uint64_t key);

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
