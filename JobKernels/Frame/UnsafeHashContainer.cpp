/*
 * Finds, adds and rehashes entries of a chained hash map whose values, keys, links and bucket
 * heads share one block. Adding looks the key up first, grows the block only when no entry index
 * is left, then links the new entry into its chain. A resize fills a fresh block through that same
 * insertion step, so entry indices and pointers into the block don't survive an addition that
 * grows it.
 */
#include "JobKernels/Frame/UnsafeHashContainer.h"

#include "JobKernels/Frame/CopyBytes.h"
#include "JobKernels/Frame/IntegerMath.h"

#include <cstring>

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// The parts follow one another without gaps, so after values of an odd size the keys, links
// and heads of a small container sit unaligned: every access goes through a byte copy.
int32_t LoadIndex(const int32_t* slot)
{
    int32_t value;
    std::memcpy(&value, slot, sizeof value);
    return value;
}

void StoreIndex(int32_t* slot, int32_t value)
{
    std::memcpy(slot, &value, sizeof value);
}

uint64_t KeyAt(const UnsafeHashContainer& container, int32_t index)
{
    uint64_t key;
    // Widened before multiplying: at the largest capacity the key offsets come close to 2^32 and
    // would overflow 32 bits.
    std::memcpy(&key, container.keys + int64_t(index) * 8, sizeof key);
    return key;
}

uint8_t* ValueAt(const UnsafeHashContainer& container, int32_t index)
{
    return container.values + int64_t(index) * container.valueSize;
}

// Takes an entry and links it at the head of the key's chain; the caller has made room.
int32_t InsertEntry(UnsafeHashContainer* container, uint64_t key)
{
    // Freed indices are used up before a fresh one is taken from allocatedIndex.
    int32_t index = container->firstFreeIndex;
    if (index >= 0)
        container->firstFreeIndex = LoadIndex(&container->next[index]);
    else
        index = container->allocatedIndex++;
    std::memcpy(container->keys + int64_t(index) * 8, &key, sizeof key);
    // The mask picks a bucket only because the bucket count is a power of two: 32 buckets give the
    // mask 31.
    int32_t* head = &container->buckets[HashU64Key(key) & (uint32_t(container->bucketCapacity) - 1)];
    // The old head must be saved as this entry's link before the head is overwritten, or the rest
    // of the chain would be lost.
    StoreIndex(&container->next[index], LoadIndex(head));
    StoreIndex(head, index);
    ++container->count;
    return index;
}

bool Grow(UnsafeHashContainer* container)
{
    if (container->capacity >= kUnsafeHashContainerMaxCapacity)
        return false;
    // A step beyond the largest capacity cannot be honoured; clamping it keeps the shift defined
    // and every size within 32 bits.
    const int64_t step = int64_t(1) << Min<uint32_t>(container->log2MinGrowth & 0xFF, 29);
    // With capacity 4, count 4 and log2MinGrowth 3, the step is 8 and the target 12, which rounds
    // up to 16 entries and 32 buckets.
    const int64_t target = Max(Max(int64_t(container->capacity) + step, int64_t(container->count)), step);
    const int64_t capacity =
        Min<int64_t>(Max(NextPowerOfTwo(target), int64_t(container->count)), kUnsafeHashContainerMaxCapacity);
    const int64_t bucketCapacity = capacity * 2;
    if ((capacity != container->capacity || bucketCapacity != container->bucketCapacity) &&
        !UnsafeHashContainerResize(container, int32_t(capacity), int32_t(bucketCapacity)))
        return false;
    // The rebuild leaves the free list empty and allocatedIndex equal to the entries carried over,
    // so this tells whether a fresh index is left.
    return container->allocatedIndex < container->capacity;
}

} // namespace

int32_t UnsafeHashContainerFind(const UnsafeHashContainer* container, uint64_t key)
{
    if (container->allocatedIndex <= 0 || container->bucketCapacity <= 0)
        return -1;
    const uint32_t mask = uint32_t(container->bucketCapacity) - 1;
    // As unsigned, the end marker -1 becomes 0xFFFFFFFF, so one comparison stops the walk both
    // there and at an index outside the block.
    for (int32_t i = LoadIndex(&container->buckets[HashU64Key(key) & mask]);
         uint32_t(i) < uint32_t(container->capacity); i = LoadIndex(&container->next[i]))
    {
        if (KeyAt(*container, i) == key)
            return i;
    }
    return -1;
}

int32_t UnsafeHashContainerTryAdd(UnsafeHashContainer* container, const uint64_t* key)
{
    if (UnsafeHashContainerFind(container, *key) >= 0)
        return -1;
    // Tested after the lookup, so a duplicate key never causes a resize.
    if (container->allocatedIndex >= container->capacity && container->firstFreeIndex < 0 && !Grow(container))
        return -1;
    return InsertEntry(container, *key);
}

bool UnsafeHashContainerResize(UnsafeHashContainer* container, int32_t capacity, int32_t bucketCapacity)
{
    if (capacity < container->count || bucketCapacity <= 0)
        return false;
    const int64_t valueSize = Max(container->valueSize, 0);
    // The 12 is an 8-byte key plus a 4-byte link. 16 entries with 4-byte values and 32 buckets
    // take 16 x 16 + 32 x 4 = 384 bytes.
    const uint64_t byteCount = uint64_t(capacity) * uint64_t(valueSize + 12) + uint64_t(bucketCapacity) * 4;
    const AllocatorId allocator = {container->allocatorIndex, container->allocatorVersion};
    if (!CanAllocateBytes(allocator, byteCount))
        return false;
    auto* block = static_cast<uint8_t*>(AllocatorRealloc(nullptr, 0, 1, allocator, int64_t(byteCount), 64));
    if (block == nullptr)
        return false;

    // Keeps the old pointers and sizes, which the walk below needs once the record describes the
    // new block.
    const UnsafeHashContainer old = *container;
    container->values = block;
    container->keys = block + int64_t(capacity) * valueSize;
    container->next = reinterpret_cast<int32_t*>(container->keys + int64_t(capacity) * 8);
    container->buckets = container->next + capacity;
    container->capacity = capacity;
    container->bucketCapacity = bucketCapacity;
    // Links and heads are adjacent, so one fill sets both to -1.
    FillBytes(container->next, 0xFF, (uint64_t(capacity) + uint64_t(bucketCapacity)) * 4);
    container->count = 0;
    container->allocatedIndex = 0;
    container->firstFreeIndex = -1;
    if (old.values == nullptr)
        return true;

    // Only chained entries are reached, so freed ones are dropped here.
    for (int32_t bucket = 0; bucket < old.bucketCapacity; ++bucket)
    {
        for (int32_t i = LoadIndex(&old.buckets[bucket]); uint32_t(i) < uint32_t(old.capacity);
             i = LoadIndex(&old.next[i]))
        {
            const int32_t index = InsertEntry(container, KeyAt(old, i));
            CopyBytes(ValueAt(*container, index), ValueAt(old, i), uint64_t(valueSize));
        }
    }
    // Resizes give the old block back whatever the index, NoFree included.
    AllocatorRealloc(old.values, 1, 0, allocator, 1, 1);
    return true;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
