#pragma once
// The allocation layer of the kernels: every block a kernel owns is taken and given back through
// an AllocatorId, either one of the host's built-in allocators (MallocTracked/FreeTracked) or a
// custom allocator registered in the process-wide SharedAllocatorTable.
#include <cstddef>
#include <cstdint>

#include "JobKernels/Frame/KernelStatics.h"

namespace jobkernels
{

// Index 0 to 63: a built-in allocator of the host; 64 to 32767: a SharedAllocatorTable entry.
struct AllocatorId
{
    uint16_t index;
    uint16_t version; // handed to custom allocators, and the high half of a built-in value
};
static_assert(sizeof(AllocatorId) == 4);
static_assert(offsetof(AllocatorId, index) == 0 && offsetof(AllocatorId, version) == 2);

inline constexpr uint16_t kFirstCustomAllocatorIndex = 64;

namespace BuiltinAllocator
{
inline constexpr uint16_t Unset = 0;   // held by a destroyed container, which owns nothing
inline constexpr uint16_t NoFree = 1;  // no release step gives its memory back
inline constexpr uint16_t Scratch = 2; // one job's temporaries, reclaimed by the host
inline constexpr uint16_t Output = 3;  // draw-command output arrays, released by the host
inline constexpr uint16_t LongLived = 4;
inline constexpr uint16_t Reserved5 = 5;
} // namespace BuiltinAllocator

// Built by the kernels, read and updated by a custom allocator.
struct AllocationRequest
{
    void* pointer; // in: the existing block or null; out: the block after the call
    int32_t items; // 0 asks for the release of pointer
    uint16_t allocatorIndex;
    uint16_t allocatorVersion;
    int32_t bytesPerItem;
    int32_t allocatedItems; // items the existing block holds, 0 for a new block
    uint8_t log2Alignment;
    uint8_t zero[7];
};
static_assert(sizeof(AllocationRequest) == 32);
static_assert(offsetof(AllocationRequest, pointer) == 0);
static_assert(offsetof(AllocationRequest, items) == 8);
static_assert(offsetof(AllocationRequest, allocatorIndex) == 12);
static_assert(offsetof(AllocationRequest, allocatorVersion) == 14);
static_assert(offsetof(AllocationRequest, bytesPerItem) == 16);
static_assert(offsetof(AllocationRequest, allocatedItems) == 20);
static_assert(offsetof(AllocationRequest, log2Alignment) == 24);
static_assert(offsetof(AllocationRequest, zero) == 25);

// The result is ignored: the outcome is the request's pointer field.
using CustomAllocateFunction = int32_t (*)(void* state, AllocationRequest* request);

struct CustomAllocatorEntry
{
    CustomAllocateFunction function;
    void* state; // handed back to function as its first argument
};
static_assert(sizeof(CustomAllocatorEntry) == 16);
static_assert(offsetof(CustomAllocatorEntry, function) == 0 && offsetof(CustomAllocatorEntry, state) == 8);

// Indexed by the AllocatorId index. The host fills it; the kernels only read it.
struct SharedAllocatorTable
{
    CustomAllocatorEntry entries[32768];
};
static_assert(sizeof(SharedAllocatorTable) == kSharedAllocatorTableSize);

} // namespace jobkernels

// The operations exist once per build; hosts and tests that only lay out records see none.
#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

inline uint32_t AllocatorValue(AllocatorId allocator)
{
    return uint32_t(allocator.index) | uint32_t(allocator.version) << 16;
}

inline bool IsCustomAllocator(AllocatorId allocator)
{
    return allocator.index >= kFirstCustomAllocatorIndex;
}

// The destroy rule: storage is released only above NoFree, the value read as signed, so an id
// whose version has its top bit set keeps its storage.
inline bool DestroyReleasesStorage(AllocatorId allocator)
{
    return int32_t(AllocatorValue(allocator)) > 1;
}

// Allocates items x bytesPerItem bytes, moves min(allocatedItems, items) items of the old block
// into it and releases the old block; pointer 0 only allocates, items 0 only releases. The
// alignment is raised to at least 64.
void* AllocatorRealloc(void* pointer, int64_t allocatedItems, int64_t items, AllocatorId allocator,
                       int64_t bytesPerItem, int32_t alignment);

// Whether a block of byteCount bytes can be asked of the allocator in one piece: a custom
// allocator receives the size in a 32-bit field, so a larger block cannot be expressed.
bool CanAllocateBytes(AllocatorId allocator, uint64_t byteCount);

AllocationRequest MakeAllocationRequest(void* pointer, int32_t items, AllocatorId allocator, int32_t bytesPerItem,
                                        int32_t allocatedItems, uint8_t log2Alignment);

// Hands the request to the custom allocator named by its index and returns its pointer field.
void* CallCustomAllocator(AllocationRequest* request);

// The release step of the containers: a custom allocator gets a release request, NoFree keeps
// the block, every other built-in index frees it.
void ReleaseBlock(void* block, AllocatorId allocator, int32_t bytesPerItem, int32_t allocatedItems,
                  uint8_t log2Alignment);

// The allocation step of the containers: count elements of elementSize bytes, 64-byte aligned.
void* AllocateBlock(AllocatorId allocator, int32_t count, int32_t elementSize);

// Gives a block of byteCount bytes back whatever the index, NoFree included.
void ReleaseBlockDirect(void* block, AllocatorId allocator, int64_t byteCount, int32_t alignment);

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
