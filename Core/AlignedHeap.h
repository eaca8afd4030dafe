#pragma once

#include <cstddef>
#include <cstdint>

// Every allocation of the runtime comes from the C run time's aligned heap, never with less than
// 16-byte alignment, so blocks can be resized with AlignedRealloc and released with AlignedFree
// whoever allocated them. Global new and delete map onto the same heap.
constexpr size_t kMinimumAlignment = 16;

void* AlignedMalloc(size_t size, size_t alignment = kMinimumAlignment);
void* AlignedRealloc(void* block, size_t size, size_t alignment = kMinimumAlignment);
void AlignedFree(void* block);

// Process-wide call counts, for checking that code frees exactly what it owns.
struct AlignedHeapCounters
{
    uint64_t allocations; // AlignedMalloc calls, and AlignedRealloc calls on a null block
    uint64_t frees;       // AlignedFree calls on a non-null block
};
AlignedHeapCounters GetAlignedHeapCounters();
