/*
 * Takes, resizes and gives back the memory blocks that the kernels own. Control splits on the
 * allocator index: a custom allocator is left the whole resize through an AllocationRequest, while
 * a built-in one goes through the host's mallocTracked and freeTracked, with the copy done here.
 * The block-level helpers reduce to these two routes by their choice of item counts, where 0 new
 * items means release.
 */
#include "JobKernels/Frame/AllocatorRealloc.h"

#include "JobKernels/Frame/CopyBytes.h"
#include "JobKernels/Frame/EngineFunctionTable.h"
#include "JobKernels/Frame/IntegerMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

bool FitsInt32(int64_t value)
{
    return value >= INT32_MIN && value <= INT32_MAX;
}

void* ReallocCustom(void* pointer, int64_t allocatedItems, int64_t items, AllocatorId allocator, int64_t bytesPerItem,
                    int32_t alignment)
{
    // The request carries 32-bit counts: a size it cannot express is refused rather than
    // handed over truncated, which would yield an undersized block.
    if (!FitsInt32(items) || !FitsInt32(allocatedItems) || !FitsInt32(bytesPerItem))
        return nullptr;
    AllocationRequest request = MakeAllocationRequest(pointer, int32_t(items), allocator, int32_t(bytesPerItem),
                                                      int32_t(allocatedItems), Log2Ceil(uint32_t(alignment)));
    return CallCustomAllocator(&request);
}

} // namespace

AllocationRequest MakeAllocationRequest(void* pointer, int32_t items, AllocatorId allocator, int32_t bytesPerItem,
                                        int32_t allocatedItems, uint8_t log2Alignment)
{
    AllocationRequest request = {};
    request.pointer = pointer;
    request.items = items;
    request.allocatorIndex = allocator.index;
    request.allocatorVersion = allocator.version;
    request.bytesPerItem = bytesPerItem;
    request.allocatedItems = allocatedItems;
    request.log2Alignment = log2Alignment;
    return request;
}

void* CallCustomAllocator(AllocationRequest* request)
{
    const CustomAllocatorEntry& entry = g_KernelStatics.sharedAllocatorTable->entries[request->allocatorIndex];
    entry.function(entry.state, request);
    return request->pointer;
}

bool CanAllocateBytes(AllocatorId allocator, uint64_t byteCount)
{
    return !IsCustomAllocator(allocator) || byteCount <= uint64_t(INT32_MAX);
}

void* AllocatorRealloc(void* pointer, int64_t allocatedItems, int64_t items, AllocatorId allocator,
                       int64_t bytesPerItem, int32_t alignment)
{
    // Raised before the split, so both routes see it: an alignment of 1 becomes 64, and a custom
    // allocator then receives a log2 of 6.
    alignment = Max(alignment, 64);
    if (IsCustomAllocator(allocator))
        return ReallocCustom(pointer, allocatedItems, items, allocator, bytesPerItem, alignment);

    // Index 0 is passed on as a plain 0, which drops any version held in the id.
    const int32_t allocatorValue = allocator.index == 0 ? 0 : int32_t(AllocatorValue(allocator));
    if (items <= 0)
    {
        // The item count, not the pointer, tells whether an old block exists, so a caller that
        // releases must pass at least 1.
        if (allocatedItems > 0)
            g_EngineFunctions.freeTracked(pointer, allocatorValue);
        return nullptr;
    }
    void* block =
        g_EngineFunctions.mallocTracked(uint64_t(items) * uint64_t(bytesPerItem), alignment, allocatorValue, 1, 0);
    if (allocatedItems > 0)
    {
        // Growing 4 items of 12 bytes to 8 allocates 96 bytes and copies 48. The copy has to come
        // before the old block is freed.
        CopyBytes(block, pointer, uint64_t(Min(allocatedItems, items)) * uint64_t(bytesPerItem));
        g_EngineFunctions.freeTracked(pointer, allocatorValue);
    }
    return block;
}

void ReleaseBlock(void* block, AllocatorId allocator, int32_t bytesPerItem, int32_t allocatedItems,
                  uint8_t log2Alignment)
{
    if (IsCustomAllocator(allocator))
    {
        AllocationRequest request =
            MakeAllocationRequest(block, 0, allocator, bytesPerItem, allocatedItems, log2Alignment);
        CallCustomAllocator(&request);
        return;
    }
    if (allocator.index == BuiltinAllocator::NoFree)
        return;
    // Counts of 1 and 0 select the release branch, which does not read the item size.
    AllocatorRealloc(block, 1, 0, allocator, 1, 1);
}

void* AllocateBlock(AllocatorId allocator, int32_t count, int32_t elementSize)
{
    if (IsCustomAllocator(allocator))
    {
        AllocationRequest request = MakeAllocationRequest(nullptr, count, allocator, elementSize, 0, 6);
        return CallCustomAllocator(&request);
    }
    // The whole array is asked for as one item, so a count of 0 still reaches mallocTracked
    // instead of the release branch.
    return AllocatorRealloc(nullptr, 0, 1, allocator, int64_t(count) * elementSize, 64);
}

void ReleaseBlockDirect(void* block, AllocatorId allocator, int64_t byteCount, int32_t alignment)
{
    // A custom allocator sees one item of byteCount bytes here, with the alignment raised to 64;
    // ReleaseBlock passes its log2Alignment unchanged.
    AllocatorRealloc(block, 1, 0, allocator, byteCount, alignment);
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
