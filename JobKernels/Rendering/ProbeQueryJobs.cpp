// The light-probe query kernels: collecting the instances that need a probe lookup, and running
// the lookups through the host in batches of eight.
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/ProbeQueries.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Two work-stealing jobs serve light-probe lookups. The first resolves handles to store rows,
// picks the live rows that have no probe index and whose flags ask for probes, and appends a
// handle, a position and a tetrahedron index for each to parallel arrays. Its tasks share one
// atomic counter, so chunks land in the order they reserve. The second cuts its queries into
// batches and hands each batch to a host function, with output pointers for light probes and
// occlusion.
constexpr int32_t kMaskItems = 64;

bool WantsProbeQuery(const InstanceStore& store, int32_t row)
{
    return store.probeIndex.data[row] < 0 &&
           (store.flags.data[row].RendererFlags() & kProbeUsageMask) == kWantsProbeQueries;
}

// Works in two passes: the first marks the chosen items in a bit mask, the second writes them. The
// number of hits is then known before any output, and one atomic add covers the whole chunk. count
// must not exceed 64.
void CollectChunk(const CollectProbeQueriesJobData& job, int32_t first, int32_t count)
{
    const InstanceStore& store = job.store;
    uint64_t selection = 0;
    int32_t rows[kMaskItems];
    for (int32_t i = 0; i < count; ++i)
    {
        // The row is kept for the second pass; it can be negative, but such an item never gets its
        // bit and so is never used as an index.
        rows[i] = LiveRowOfHandle(store, job.handles.pointer[first + i]);
        if (rows[i] >= 0 && WantsProbeQuery(store, rows[i]))
            selection |= uint64_t(1) << i;
    }
    if (selection == 0)
        return;
    // With the counter at 10 and items 1, 2 and 4 selected, the counter moves to 13 and the items
    // go to places 10, 11 and 12.
    int32_t place = AtomicFetchAdd(job.outCount, __builtin_popcountll(selection));
    for (; selection != 0; selection &= selection - 1, ++place)
    {
        const int32_t i = __builtin_ctzll(selection);
        const AABB& bounds = store.worldBounds.data[rows[i]];
        job.outHandles.pointer[place] = job.handles.pointer[first + i];
        job.outPositions.pointer[place] = ProbePosition{bounds.center[0], bounds.center[1], bounds.center[2]};
        job.outTetrahedronIndices.pointer[place] = store.probeTetrahedronIndex.data[rows[i]];
    }
}

} // namespace

uint64_t CollectProbeQueriesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const CollectProbeQueriesJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        // The selection mask holds 64 items.
                                        for (int32_t first = begin; first < end; first += kMaskItems)
                                            CollectChunk(job, first, Min(end - first, kMaskItems));
                                    });
}

uint64_t InterpolateProbesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const InterpolateProbesJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t k = begin; k < end; ++k)
                                        {
                                            // k numbers batches, not queries. With 20 queries in
                                            // batches of 8, k = 2 starts at 16 and takes 4; k = 3
                                            // would give n = -4 and is skipped.
                                            const int32_t first = k * kProbeQueryBatch;
                                            const int32_t n = Min(first + kProbeQueryBatch, job.count) - first;
                                            if (n <= 0)
                                                continue;
                                            g_EngineFunctions.calculateInterpolatedProbes(
                                                reinterpret_cast<const void*>(uintptr_t(job.query)),
                                                &job.positions.pointer[first].x, job.tetrahedronIndices.pointer + first,
                                                job.lightProbes.pointer + first, job.occlusion.pointer + first, n);
                                        }
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
