/*
 * Sends the runtime's heap functions and the global new and delete to the C run time's
 * _aligned_malloc family, so a block from one of them can be released by another. The operators
 * pass through AlignedMalloc and AlignedFree, which also keep the process-wide call counts.
 */
#include "Core/AlignedHeap.h"

#include <atomic>
#include <malloc.h>
#include <new>

namespace
{
std::atomic<uint64_t> g_AllocationCalls{0}; // relaxed: statistics only
std::atomic<uint64_t> g_FreeCalls{0};       // relaxed: statistics only

// Raises small alignments and passes larger ones on: 8 becomes 16, 64 stays 64. The heap needs a
// power of two.
size_t EffectiveAlignment(size_t alignment)
{
    return alignment < kMinimumAlignment ? kMinimumAlignment : alignment;
}
} // namespace

// Size 0 becomes 1, so null means failure and nothing else. The call is counted before the
// attempt, so failed ones count too.
void* AlignedMalloc(size_t size, size_t alignment)
{
    g_AllocationCalls.fetch_add(1, std::memory_order_relaxed);
    return _aligned_malloc(size == 0 ? 1 : size, EffectiveAlignment(alignment));
}

// Resizing an existing block changes neither counter. Size 0 must become 1 here, because
// _aligned_realloc frees the block when asked for 0 bytes. The alignment must be the one the block
// was allocated with.
void* AlignedRealloc(void* block, size_t size, size_t alignment)
{
    if (block == nullptr)
        return AlignedMalloc(size, alignment);
    return _aligned_realloc(block, size == 0 ? 1 : size, EffectiveAlignment(alignment));
}

void AlignedFree(void* block)
{
    if (block == nullptr)
        return;
    g_FreeCalls.fetch_add(1, std::memory_order_relaxed);
    _aligned_free(block);
}

// Two separate loads: while other threads allocate, the pair may mix two moments.
AlignedHeapCounters GetAlignedHeapCounters()
{
    return {g_AllocationCalls.load(std::memory_order_relaxed), g_FreeCalls.load(std::memory_order_relaxed)};
}

// Global new and delete live in this file on purpose: the linker pulls every variant in as soon
// as the heap functions above are used, so no variant can fall back to the run time's malloc
// while another one uses the aligned heap.
namespace
{
// The throwing forms of new must not return null, so failure turns into bad_alloc here.
void* NewOrThrow(size_t size, size_t alignment)
{
    void* block = AlignedMalloc(size, alignment);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
} // namespace

void* operator new(size_t size)
{
    return NewOrThrow(size, kMinimumAlignment);
}
void* operator new[](size_t size)
{
    return NewOrThrow(size, kMinimumAlignment);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return AlignedMalloc(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return AlignedMalloc(size);
}
void* operator new(size_t size, std::align_val_t alignment)
{
    return NewOrThrow(size, size_t(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment)
{
    return NewOrThrow(size, size_t(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AlignedMalloc(size, size_t(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return AlignedMalloc(size, size_t(alignment));
}

void operator delete(void* block) noexcept
{
    AlignedFree(block);
}
void operator delete[](void* block) noexcept
{
    AlignedFree(block);
}
// Size and alignment are ignored in the delete variants, since _aligned_free needs only the
// pointer.
void operator delete(void* block, size_t) noexcept
{
    AlignedFree(block);
}
void operator delete[](void* block, size_t) noexcept
{
    AlignedFree(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    AlignedFree(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    AlignedFree(block);
}
void operator delete(void* block, std::align_val_t) noexcept
{
    AlignedFree(block);
}
void operator delete[](void* block, std::align_val_t) noexcept
{
    AlignedFree(block);
}
void operator delete(void* block, size_t, std::align_val_t) noexcept
{
    AlignedFree(block);
}
void operator delete[](void* block, size_t, std::align_val_t) noexcept
{
    AlignedFree(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    AlignedFree(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept
{
    AlignedFree(block);
}
