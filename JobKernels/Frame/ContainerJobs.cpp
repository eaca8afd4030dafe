// The dispose jobs of the host's native containers and the two jobs that free one bare
// allocation. Five of them refuse a container that was never created or is already destroyed.
#include "JobKernels/Frame/ContainerJobs.h"

#include "JobKernels/Frame/KernelBuild.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

template <typename Container>
Container* HeaderOf(void* jobData)
{
    return static_cast<DestroyContainerJobData<Container>*>(jobData)->header;
}

// Views the job data in place without copying it. The record is const, but the target it points to
// stays writable, which the dispose jobs rely on.
template <typename Target>
const PointerAndAllocatorJobData<Target>& RecordOf(void* jobData)
{
    return *static_cast<const PointerAndAllocatorJobData<Target>*>(jobData);
}

// Gives back the chain of blocks first and the state last, because the state holds the head of the
// chain. An empty chain releases just the state. The state must not be null.
void ReleaseQueueState(UnsafeQueueState* state, AllocatorId allocator)
{
    // Each block's link is read before the block is given back.
    for (void* block = state->firstBlock; block != nullptr;)
    {
        void* next = *static_cast<void**>(block);
        // Built-in allocators ignore the size; a custom one is told of a single 16-byte item per
        // block.
        ReleaseBlockDirect(block, allocator, 16, 8);
        block = next;
    }
    ReleaseBlockDirect(state, allocator, int64_t(sizeof(UnsafeQueueState)), 8);
}

// Shared by the two buffer-and-header jobs. The header pointer is read without a null test, so the
// record must name a live header; a null buffer is allowed and skipped.
void DestroyBufferAndHeader(void* jobData)
{
    const auto& record = RecordOf<BufferWithHeader>(jobData);
    if (record.pointer->buffer != nullptr)
        ReleaseBlockDirect(record.pointer->buffer, record.allocator, 1, 1);
    ReleaseBlockDirect(record.pointer, record.allocator, int64_t(sizeof(BufferWithHeader)), 8);
}

} // namespace

uint64_t DestroyUnsafeTextJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    UnsafeText* header = HeaderOf<UnsafeText>(jobData);
    if (header == nullptr)
        TorvoAbort(kInvalidOperationException, "UnsafeText has yet to be created or has been destroyed!");
    // Copied first because the header's own field may be reset to Unset below, while the header
    // itself must still go back to the allocator it came from.
    const AllocatorId allocator = header->allocator;
    if (header->pointer != nullptr)
    {
        // A NoFree id with version 0 has the value 1 and fails this test, so the bytes stay and
        // the header just forgets them. With version 1 the value is 65537 and passes, but
        // ReleaseBlock then keeps the block because it looks at the index alone.
        if (DestroyReleasesStorage(allocator))
        {
            ReleaseBlock(header->pointer, allocator, 1, header->capacity, 0);
            header->allocator = AllocatorId{BuiltinAllocator::Unset, 0};
        }
        header->pointer = nullptr;
        header->length = 0;
        header->capacity = 0;
    }
    // Runs even when the text had no bytes, and for NoFree too, since this call does not apply the
    // destroy rule.
    ReleaseBlockDirect(header, allocator, int64_t(sizeof(UnsafeText)), 8);
    return 0;
}

uint64_t DestroyUnsafeQueueJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    UnsafeQueue* header = HeaderOf<UnsafeQueue>(jobData);
    if (header == nullptr)
        TorvoAbort(kInvalidOperationException, "UnsafeQueue has yet to be created or has been destroyed!");
    if (header->state != nullptr)
    {
        // The destroy rule is not consulted for queues: the state and its blocks are given back
        // whatever the allocator value is.
        ReleaseQueueState(header->state, header->allocator);
        header->state = nullptr;
    }
    // The header's allocator was never reset on this path, so it can be read directly from the
    // header as the call is made.
    ReleaseBlockDirect(header, header->allocator, int64_t(sizeof(UnsafeQueue)), 8);
    return 0;
}

// Releases a queue's state and blocks when there is no header to free; the allocator therefore
// comes from the job record.
uint64_t DestroyQueueDataJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    const auto& record = RecordOf<UnsafeQueueState>(jobData);
    ReleaseQueueState(record.pointer, record.allocator);
    return 0;
}

uint64_t DestroyUnsafeRingQueueJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    UnsafeRingQueue* header = HeaderOf<UnsafeRingQueue>(jobData);
    if (header == nullptr)
        TorvoAbort(kInvalidOperationException, "UnsafeRingQueue has yet to be created or has been destroyed!");
    const AllocatorId allocator = header->allocator;
    if (header->buffer != nullptr)
    {
        if (DestroyReleasesStorage(allocator))
        {
            // Goes straight to the direct release, so once the destroy rule has passed, the index
            // is not checked for NoFree again, unlike the text job.
            ReleaseBlockDirect(header->buffer, allocator, 4, 4);
            header->allocator = AllocatorId{BuiltinAllocator::Unset, 0};
        }
        header->buffer = nullptr;
    }
    ReleaseBlockDirect(header, allocator, int64_t(sizeof(UnsafeRingQueue)), 8);
    return 0;
}

uint64_t DestroyUnsafeBitArrayJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    const auto& record = RecordOf<UnsafeBitArray>(jobData);
    UnsafeBitArray* header = record.pointer;
    if (header == nullptr)
        TorvoAbort(kInvalidOperationException, "UnsafeBitArray has yet to be created or has been destroyed!");
    if (header->words != nullptr)
    {
        // Two allocators are in play: the one in the header owns the words, the one in the record
        // owns the header. Resetting the first below therefore cannot affect the final release,
        // and no copy is needed.
        if (DestroyReleasesStorage(header->allocator))
        {
            ReleaseBlockDirect(header->words, header->allocator, 8, 8);
            header->allocator = AllocatorId{BuiltinAllocator::Unset, 0};
        }
        header->words = nullptr;
        header->length = 0;
    }
    ReleaseBlockDirect(header, record.allocator, int64_t(sizeof(UnsafeBitArray)), 8);
    return 0;
}

uint64_t DestroyHashContainerJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    UnsafeHashContainer* header = HeaderOf<UnsafeHashContainer>(jobData);
    if (header == nullptr)
        TorvoAbort(kInvalidOperationException, "Hash based container has yet to be created or has been destroyed!");
    // Rebuilt from two separate header fields, and used for both the values block and the header.
    const AllocatorId allocator = {header->allocatorIndex, header->allocatorVersion};
    // Of the four pointers, only values is given back; keys, next and buckets are merely cleared
    // below.
    if (header->values != nullptr)
        ReleaseBlockDirect(header->values, allocator, 1, 1);
    header->bucketCapacity = 0;
    header->values = nullptr;
    header->keys = nullptr;
    header->next = nullptr;
    header->buckets = nullptr;
    header->count = 0;
    header->capacity = 0;
    // Comes after the fields are cleared, since the header may not be touched once its block is
    // released.
    ReleaseBlockDirect(header, allocator, int64_t(sizeof(UnsafeHashContainer)), 8);
    return 0;
}

// Passes the header on as it stands, without the null test that the other header-only jobs make
// here.
uint64_t DestroyUnsafeVectorJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    UnsafeVectorDestroy(HeaderOf<UnsafeVector>(jobData), 4);
    return 0;
}

uint64_t DestroyBufferAndHeaderJobA(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    DestroyBufferAndHeader(jobData);
    return 0;
}

uint64_t DestroyBufferAndHeaderJobB(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    DestroyBufferAndHeader(jobData);
    return 0;
}

uint64_t FreeAllocationJobA(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    // Gives the block back whatever the index, NoFree included.
    const auto& record = RecordOf<void>(jobData);
    // The record carries no size, so one item of one byte is named. The count of 1 matters: with
    // 0, AllocatorRealloc would free nothing for a built-in index.
    if (record.pointer != nullptr)
        ReleaseBlockDirect(record.pointer, record.allocator, 1, 1);
    return 0;
}

uint64_t FreeAllocationJobB(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    // The release step: NoFree keeps the block.
    const auto& record = RecordOf<void>(jobData);
    // A custom allocator gets a log2 alignment of 0 here, against 6 through the direct release of
    // job A.
    if (record.pointer != nullptr)
        ReleaseBlock(record.pointer, record.allocator, 1, 1, 0);
    return 0;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
