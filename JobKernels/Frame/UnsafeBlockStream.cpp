// Block-stream teardown and the jobs that create a stream's range table.
#include "JobKernels/Frame/UnsafeBlockStream.h"

#include "JobKernels/Frame/CopyBytes.h"
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

AllocatorId AllocatorOf(const AllocationRequest& request)
{
    return {request.allocatorIndex, request.allocatorVersion};
}

// Gives a block back through a stored request: a custom allocator receives the request itself,
// a built-in one the release step, under the request's whole allocator value or (the stream's
// data record) under its index alone.
void ReleaseThroughRequest(AllocationRequest* request, bool indexOnly)
{
    request->items = 0;
    if (IsCustomAllocator(AllocatorOf(*request)))
    {
        CallCustomAllocator(request);
        return;
    }
    const AllocatorId allocator = {request->allocatorIndex, indexOnly ? uint16_t(0) : request->allocatorVersion};
    if (request->pointer != nullptr && request->allocatorIndex != BuiltinAllocator::NoFree)
        AllocatorRealloc(request->pointer, 1, 0, allocator, 1, 1);
}

void CreateRangeTable(UnsafeBlockStream* stream, int32_t rangeCount)
{
    if (rangeCount < 1)
        return;
    const AllocatorId allocator = AllocatorOf(*stream);
    AllocationRequest table =
        MakeAllocationRequest(nullptr, rangeCount, allocator, int32_t(sizeof(BlockStreamRange)), 0, 6);
    if (IsCustomAllocator(allocator))
    {
        CallCustomAllocator(&table);
    }
    else
    {
        // Asked under the index alone; the stored request keeps the handle's whole value.
        table.pointer =
            AllocatorRealloc(nullptr, 0, 1, {allocator.index, 0}, int64_t(rangeCount) * table.bytesPerItem, 64);
        table.allocatedItems = rangeCount;
    }
    auto* data = static_cast<BlockStreamData*>(stream->pointer);
    data->rangeTable = table;
    data->rangeCount = rangeCount;
    // The ranges asked for are cleared even when a custom allocator left the counts alone; a
    // larger block that it reports is cleared whole.
    const uint64_t reported = table.allocatedItems > 0 && table.bytesPerItem > 0
                                  ? uint64_t(table.allocatedItems) * uint64_t(table.bytesPerItem)
                                  : 0;
    const uint64_t asked = uint64_t(rangeCount) * sizeof(BlockStreamRange);
    if (table.pointer != nullptr)
        FillBytes(table.pointer, 0, Max(reported, asked));
}

// The range count is the array's first element; an empty array creates nothing.
void CreateFromArray(CreateBlockStreamFromArrayJobData* job)
{
    if (job->length > 0)
        CreateRangeTable(&job->stream, job->array[0]);
}

void CreateFromVector(CreateBlockStreamFromVectorJobData* job)
{
    CreateRangeTable(&job->stream, job->vector->length);
}

} // namespace

void UnsafeBlockStreamDestroy(UnsafeBlockStream* handle)
{
    auto* data = static_cast<BlockStreamData*>(handle->pointer);
    if (data == nullptr)
        return;
    // Blocks go back whatever the index; each link is read before its block is given back.
    for (uint32_t list = 0; list < data->blockListCount; ++list)
    {
        for (void* block = data->blockLists[list]; block != nullptr;)
        {
            void* next = *static_cast<void**>(block);
            AllocatorRealloc(block, kBlockStreamBlockSize, 0, data->blockAllocator, 1, 16);
            block = next;
        }
    }
    if (data->rangeCount > 0)
    {
        ReleaseThroughRequest(&data->rangeTable, false);
        if (!IsCustomAllocator(AllocatorOf(data->rangeTable)))
        {
            data->rangeTable.pointer = nullptr;
            data->rangeTable.allocatedItems = 0;
        }
    }
    ReleaseThroughRequest(handle, true);
    FillBytes(handle, 0, sizeof(UnsafeBlockStream));
}

uint64_t DestroyBlockStreamJobA(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    UnsafeBlockStreamDestroy(&static_cast<DestroyBlockStreamJobData*>(jobData)->stream);
    return 0;
}

uint64_t DestroyBlockStreamJobB(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    UnsafeBlockStreamDestroy(&static_cast<DestroyBlockStreamJobData*>(jobData)->stream);
    return 0;
}

uint64_t CreateBlockStreamFromArrayJobA(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    CreateFromArray(static_cast<CreateBlockStreamFromArrayJobData*>(jobData));
    return 0;
}

uint64_t CreateBlockStreamFromArrayJobB(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    CreateFromArray(static_cast<CreateBlockStreamFromArrayJobData*>(jobData));
    return 0;
}

uint64_t CreateBlockStreamFromVectorJobA(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    CreateFromVector(static_cast<CreateBlockStreamFromVectorJobData*>(jobData));
    return 0;
}

uint64_t CreateBlockStreamFromVectorJobB(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    CreateFromVector(static_cast<CreateBlockStreamFromVectorJobData*>(jobData));
    return 0;
}

uint64_t CreateBlockStreamFromPointerJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    auto* job = static_cast<CreateBlockStreamFromPointerJobData*>(jobData);
    CreateRangeTable(&job->stream, *job->count);
    return 0;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
