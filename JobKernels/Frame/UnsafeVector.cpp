/*
 * Manages the storage behind a type-erased growable array whose element size arrives with each
 * call. Growth runs from UnsafeVectorGrowFor, which takes a size from UnsafeVectorGrownCapacity
 * and lets UnsafeVectorSetCapacity move the elements. ReleaseBlock is told the old capacity, so
 * the capacity field must change only after the old block is released.
 */
#include "JobKernels/Frame/UnsafeVector.h"

#include "JobKernels/Frame/CopyBytes.h"
#include "JobKernels/Frame/IntegerMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

void UnsafeVectorSetCapacity(UnsafeVector* vector, const AllocatorId* allocator, int32_t capacity, int32_t elementSize,
                             int32_t elementAlignment)
{
    const int32_t newCapacity = Max(capacity, 0);
    void* storage = nullptr;
    if (newCapacity > 0)
    {
        // Built-in allocations go out under the index alone; custom allocators see the version.
        const AllocatorId target = IsCustomAllocator(*allocator) ? *allocator : AllocatorId{allocator->index, 0};
        storage = AllocateBlock(target, newCapacity, elementSize);
        // With no old block there is nothing to copy or release.
        if (vector->pointer == nullptr)
        {
            vector->pointer = storage;
            vector->capacity = newCapacity;
            vector->length = Min(vector->length, newCapacity);
            return;
        }
        if (vector->capacity > 0)
            CopyBytes(storage, vector->pointer, uint64_t(Min(newCapacity, vector->capacity)) * uint64_t(elementSize));
    }
    // Also reached for capacity 0, where storage is still null: the old block goes and the vector
    // ends empty.
    if (vector->pointer != nullptr)
        ReleaseBlock(vector->pointer, *allocator, elementSize, vector->capacity, Log2Ceil(uint32_t(elementAlignment)));
    vector->pointer = storage;
    vector->capacity = newCapacity;
    vector->length = Min(vector->length, newCapacity);
}

// Works in 64 bits because the power of two above 2^30 does not fit int32_t. With 4-byte elements,
// n = 5 gives max(5, 16) = 16 and n = 17 gives 32.
int32_t UnsafeVectorGrownCapacity(int32_t n, int32_t elementSize)
{
    // Elements above 64 bytes start from n itself.
    const int64_t capacity = NextPowerOfTwo(Max<int64_t>(n, 64 / elementSize));
    return int32_t(Min<int64_t>(capacity, kUnsafeVectorMaxCapacity));
}

void UnsafeVectorGrowFor(UnsafeVector* vector, const AllocatorId* allocator, int32_t n, int32_t elementSize,
                         int32_t elementAlignment)
{
    if (n > vector->capacity)
    {
        const int32_t capacity = UnsafeVectorGrownCapacity(n, elementSize);
        if (capacity != vector->capacity)
            UnsafeVectorSetCapacity(vector, allocator, capacity, elementSize, elementAlignment);
    }
    // Also shortens the vector when n is below its length; elements gained here are not
    // initialised.
    vector->length = n;
}

void UnsafeVectorDestroy(UnsafeVector* header, int32_t elementSize)
{
    // Copied first, since the field may be overwritten below while the header's own release still
    // needs it.
    const AllocatorId allocator = header->allocator;
    if (header->pointer != nullptr)
    {
        if (DestroyReleasesStorage(allocator))
        {
            ReleaseBlock(header->pointer, allocator, elementSize, header->capacity, 2);
            header->allocator = AllocatorId{BuiltinAllocator::Unset, 0};
        }
        header->pointer = nullptr;
        header->length = 0;
        header->capacity = 0;
    }
    ReleaseBlock(header, allocator, int32_t(sizeof(UnsafeVector)), 1, 3);
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
