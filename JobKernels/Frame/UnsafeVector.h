#pragma once
// The growable array of the kernels. The header is shared with the host, so its layout is fixed;
// the storage always comes from a 64-byte aligned allocation of the vector's allocator.
#include "JobKernels/Frame/AllocatorRealloc.h"

namespace jobkernels
{

struct UnsafeVector
{
    void* pointer;  // null exactly when capacity is 0
    int32_t length; // 0 <= length <= capacity
    int32_t capacity;
    AllocatorId allocator; // of the storage and, for a heap header, of the header itself
    uint32_t unused;
};
static_assert(sizeof(UnsafeVector) == 24);
static_assert(offsetof(UnsafeVector, pointer) == 0);
static_assert(offsetof(UnsafeVector, length) == 8);
static_assert(offsetof(UnsafeVector, capacity) == 12);
static_assert(offsetof(UnsafeVector, allocator) == 16);

inline constexpr int32_t kUnsafeVectorMaxCapacity = 0x7fffffff;

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

// UnsafeVector::SetCapacity, one instance per element size and alignment. The allocator is the
// vector's own or the one that an enclosing record keeps for it.
void UnsafeVectorSetCapacity(UnsafeVector* vector, const AllocatorId* allocator, int32_t capacity, int32_t elementSize,
                             int32_t elementAlignment);

// The capacity the growth rule picks for n elements: the next power of two at or above n and at
// least 64 bytes of elements, capped at kUnsafeVectorMaxCapacity.
int32_t UnsafeVectorGrownCapacity(int32_t n, int32_t elementSize);

// The growth rule of every appending call site: makes room for n elements, then length := n.
void UnsafeVectorGrowFor(UnsafeVector* vector, const AllocatorId* allocator, int32_t n, int32_t elementSize,
                         int32_t elementAlignment);

// UnsafeVector::Destroy, for a header that itself lives in a block of the vector's allocator.
void UnsafeVectorDestroy(UnsafeVector* header, int32_t elementSize);

template <typename T>
inline void UnsafeVectorSetCapacity(UnsafeVector* vector, const AllocatorId* allocator, int32_t capacity)
{
    UnsafeVectorSetCapacity(vector, allocator, capacity, int32_t(sizeof(T)), int32_t(alignof(T)));
}

template <typename T>
inline void UnsafeVectorGrowFor(UnsafeVector* vector, const AllocatorId* allocator, int32_t n)
{
    UnsafeVectorGrowFor(vector, allocator, n, int32_t(sizeof(T)), int32_t(alignof(T)));
}

template <typename T>
inline void UnsafeVectorAppend(UnsafeVector* vector, const AllocatorId* allocator, const T& value)
{
    const int32_t index = vector->length;
    if (index < vector->capacity)
        vector->length = index + 1;
    else
        UnsafeVectorGrowFor<T>(vector, allocator, index + 1);
    static_cast<T*>(vector->pointer)[index] = value;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
