// The data movement kernels: wide bounds records, store values scattered by handle, byte regions
// copied from many sources, and the host's work cut into balanced chunks.
#include "JobKernels/Frame/CopyBytes.h"
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/DataMovement.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Sets the floor for the output's requested capacity: a single chunk asks for 2 * 1 = 2 elements,
// which is raised to four.
constexpr int32_t kMinChunkCapacity = 4;

// Rounds up for a >= 0 and b > 0, as PartitionWork guarantees before calling. CeilDiv(100, 30) is
// 129 / 30 = 4. The 64-bit operands keep a + b - 1 from overflowing when both come from int32
// values.
int64_t CeilDiv(int64_t a, int64_t b)
{
    return (a + b - 1) / b;
}

} // namespace

// Item i writes output record i and nothing else, so ranges can run in parallel without locking.
uint64_t GatherWideRecordsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const GatherWideRecordsJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t i = begin; i < end; ++i)
                                        {
                                            WideBounds& out = job.output.pointer[i];
                                            const int32_t row = LiveRowOfHandle(job.store, job.handles.pointer[i]);
                                            if (row < 0)
                                            {
                                                // The record is still written when the handle has no
                                                // live row, so the output never keeps stale bounds
                                                // at that position.
                                                out = WideBounds{};
                                                continue;
                                            }
                                            const AABB& bounds = job.store.localBounds.data[row];
                                            out = WideBounds{
                                                {bounds.center[0], bounds.center[1], bounds.center[2], 0.0f},
                                                {bounds.extents[0], bounds.extents[1], bounds.extents[2], 0.0f}};
                                        }
                                    });
}

// The write goes to the handle's row, not to position i. The handles of one job must therefore be
// distinct: a handle listed twice would give one row two writers, possibly on different threads.
uint64_t ScatterByIndexJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const ScatterByIndexJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t i = begin; i < end; ++i)
                                        {
                                            // A handle that names no row has nowhere to go.
                                            const int32_t row = LiveRowOfHandle(job.store, job.handles.pointer[i]);
                                            if (row >= 0)
                                                job.store.probeTetrahedronIndex.data[row] = job.values.pointer[i];
                                        }
                                    });
}

// Commands may run on different threads in no fixed order, so their destination regions must not
// overlap. Source lengths are not consulted; the offsets and byte counts have to be right when the
// commands are built.
uint64_t CopyRegionsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const CopyRegionsJobData*>(jobData);
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t c = begin; c < end; ++c)
            {
                const CopyCommand& command = job.commands.pointer[c];
                // Tested before sourceIndex is used, so an empty command may hold any index. A
                // negative count must not get past here either, because the cast to uint64_t below
                // would turn it into a huge size.
                if (command.byteCount <= 0)
                    continue;
                const auto* source = static_cast<const uint8_t*>(job.sources.pointer[command.sourceIndex].pointer);
                // Both destination parts are widened before they are added, so a base and an
                // offset that each fit in 32 bits cannot overflow in their sum.
                CopyBytes(job.destination.pointer + int64_t(job.destinationBase) + int64_t(command.destinationOffset),
                          source + int64_t(command.sourceOffset), uint64_t(command.byteCount));
            }
        });
}

// Cuts each vector into chunks near a common target size and appends them to the output; no chunk
// spans two vectors. The result is the number of vectors, not of chunks, on the early return too,
// which leaves the output untouched.
int32_t PartitionWork(int32_t threadCount, int32_t maxChunk, int32_t total, int32_t allowLarger,
                      const void* itemsPointer, void* outputPointer)
{
    const auto& items = *static_cast<const WorkItems*>(itemsPointer);
    const int32_t itemCount = int32_t(items.count);
    // No chunk can be formed from nothing or under a limit below one element.
    if (total <= 0 || maxChunk < 1 || threadCount < 0)
        return itemCount;
    UnsafeVector* output = *static_cast<UnsafeVector* const*>(outputPointer);

    // The chunk count is the smaller of what maxChunk demands and two per thread plus two. With
    // total 100, maxChunk 30 and 4 threads it is Min(4, 10) = 4; zero threads means one chunk.
    const int64_t chunks = threadCount == 0 ? 1 : Min(CeilDiv(total, maxChunk), 2 * int64_t(threadCount) + 2);
    // Never below what the output holds: the chunks are appended to it.
    const int64_t capacity = Max<int64_t>(
        Min<int64_t>(NextPowerOfTwo(Max<int64_t>(2 * chunks, kMinChunkCapacity)), kUnsafeVectorMaxCapacity),
        output->length);
    if (capacity != output->capacity)
        UnsafeVectorSetCapacity<WorkChunk>(output, &output->allocator, int32_t(capacity));

    // For total 100 and 4 chunks the target is 25 and the threshold 37. A vector of 60 gives 25,
    // then the remaining 35 whole, since it is below 37; this avoids a small leftover chunk.
    const int32_t target = int32_t(CeilDiv(total, chunks));
    const int32_t threshold = int32_t(double(target) * 1.5);
    const bool larger = (allowLarger & 1) != 0;
    int32_t running = 0;
    for (int32_t k = 0; k < itemCount; ++k)
    {
        int32_t remaining = items.vectors[k].length;
        int32_t offset = 0;
        while (remaining > 0)
        {
            int32_t count = remaining < threshold ? remaining : target;
            // Without the permission bit maxChunk is a hard limit. With maxChunk 30 the 35 left in
            // that example become 30 and 5. Target and maxChunk are both at least 1 here, so the
            // loop always advances.
            if (!larger)
                count = Min(count, maxChunk);
            UnsafeVectorAppend(output, &output->allocator, WorkChunk{k, offset, running, count});
            remaining -= count;
            offset += count;
            running += count;
        }
    }
    return itemCount;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
