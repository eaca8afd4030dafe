// One million instance transform updates on eight workers against the floor: a job over the same
// items, with the same workers and ranges, that reads every byte the kernel reads (handle, matrix,
// slot and row entries, flags, local bounds, changed bit) and writes as many bytes as it writes
// (world bounds, output handle, packed matrix, sphere). Each iteration runs the kernel and the
// floor back to back (A, B, A, B...); the counters give the median ratio of their times and its
// spread.
#define JOBKERNELS_BUILD_NAMESPACE benchfloor
#include "JobKernels/Frame/KernelBuild.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "Benchmarks/JobKernels/BenchmarkScale.h"
#include "JobKernels/Rendering/InstanceUpdates.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{
namespace
{

constexpr int32_t kWorkers = 8;
// Ranges start at multiples of this, and it equals the bit count of a changed-bits word, so a
// range never straddles two words: the range starting at item 128 uses word 2 alone.
constexpr int32_t kRangeItems = 64;

// The transform work of one frame: instances, their matrices and the outputs the host sized.
struct TransformFrame
{
    // The initializers size the store, the id map and the output arrays for count instances; the
    // body then allocates the instances through the kernel, gives each a matrix and local bounds,
    // and cuts the items into ranges.
    explicit TransformFrame(KernelTestBed& bed, int32_t count)
        : store(bed.Allocator(), count, bed.Host().Scheduler().ThreadIndexCount()),
          idMap(bed.Allocator(), count, bed.Host().Scheduler().ThreadIndexCount()),
          handles(size_t(count)),
          matrices(size_t(count)),
          outHandles(size_t(count)),
          outMatrices(size_t(count)),
          outSpheres(size_t(count))
    {
        std::vector<uint64_t> ids(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i)
            ids[size_t(i)] = uint64_t(i) + 1;
        // The list points at the memory of ids and does not own it, hence NoFree; ids has to stay
        // alive until the allocation call below returns.
        UnsafeVector list = {ids.data(), count, count, {BuiltinAllocator::NoFree, 0}, 0};
        KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
        const int16_t typeRow = 0;
        KernelSpan<const int16_t> types = {&typeRow, 1, 0};
        KernelSpan<int32_t> view = {handles.data(), count, 0};
        // One list of ids and one type row go in, and the handles come back through view into the
        // handles array. This has to precede any job, since both the kernel and the floor find an
        // instance's row through its handle.
        bed.Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(1, &lists, &types, store.Allocators(),
                                                                               store.Store(), &view, idMap.Handle());
        for (int32_t i = 0; i < count; ++i)
        {
            // The scale cycles through seven values from 1.0 to 2.5; item 9 has 9 % 7 = 2 and so
            // gets 1.5.
            const float s = 1.0f + float(i % 7) * 0.25f;
            // The 0.5 and -0.5 off the diagonal keep the matrix from being a pure scale, and
            // float(i) moves each instance to its own place.
            matrices[size_t(i)] = Matrix4x4{{s, 0, 0, 0, 0, s, 0.5f, 0, 0, -0.5f, s, 0, float(i), 2, 3, 1}};
            // Indexed by row, not by handle; every row gets the same box, so it does not matter
            // which instance sits in which row.
            store.Store()->localBounds.data[i] = AABB{{0.5f, 0, 0}, {1, 2, 1}};
        }
        // The last range takes what is left: 130 items give ranges of 64, 64 and 2. Handle and
        // matrix offsets are equal, as both arrays are in item order.
        for (int32_t first = 0; first < count; first += kRangeItems)
            ranges.push_back(TransformRange{0, uint32_t(first), uint32_t(first), std::min(kRangeItems, count - first)});
    }

    HostInstanceStore store;
    HostMap<uint64_t, int32_t> idMap;
    std::vector<int32_t> handles;
    std::vector<Matrix4x4> matrices;
    std::vector<TransformRange> ranges;
    std::vector<int32_t> outHandles;
    std::vector<PackedMatrix3x4> outMatrices;
    std::vector<BoundingSphere> outSpheres;
};

// The floor's share of a range: the same reads, summed so none can be dropped, and the same
// writes.
struct FloorJob
{
    // Both pointers are borrowed from the benchmark function, which keeps the frame alive while
    // the job runs.
    const TransformRange* ranges;
    TransformFrame* frame;
};

// Job entry with the same signature as the kernel's. The work-stealing helper hands it spans of
// range indices, not of instances, so the loops go from range to item to row.
uint64_t ReadWriteTransformBytesJob(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const FloorJob*>(data);
    TransformFrame& frame = *job.frame;
    InstanceStore& store = *frame.store.Store();
    const auto* slotToRow = static_cast<const int32_t*>(store.slotToRow->pointer);
    return benchfloor::ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t r = begin; r < end; ++r)
            {
                const TransformRange& range = job.ranges[r];
                // One load serves the whole range, because a range begins on a multiple of 64 and
                // holds at most 64 items.
                const uint64_t bits = store.transformChangedBits.data[range.handleOffset >> 6];
                for (int32_t i = 0; i < range.count; ++i)
                {
                    const uint32_t item = range.handleOffset + uint32_t(i);
                    const int32_t handle = frame.handles[item];
                    const int32_t row = slotToRow[handle];
                    const Matrix4x4& m = frame.matrices[range.matrixOffset + uint32_t(i)];
                    const AABB& local = store.localBounds.data[row];
                    // The shift binds tighter than the mask, so this takes bit i of the word,
                    // which is the item's own bit since the range starts at bit 0. The sum carries
                    // every value read into the writes below.
                    float sum = float(store.rowToSlot.data[row] + int32_t(store.flags.data[row].bits & 1) +
                                      int32_t(bits >> (i & 63) & 1));
                    for (float value : m.m)
                        sum += value;
                    for (float value : local.center)
                        sum += value;
                    for (float value : local.extents)
                        sum += value;
                    // World bounds are stored by row, while the three outputs below are stored by
                    // item.
                    store.worldBounds.data[row] = AABB{{sum, sum, sum}, {sum, sum, sum}};
                    frame.outHandles[item] = handle;
                    PackedMatrix3x4& packed = frame.outMatrices[item];
                    for (float& value : packed.m)
                        value = sum;
                    frame.outSpheres[item] = BoundingSphere{{sum, sum, sum}, sum};
                }
            }
        });
}

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// Times the kernel and the floor in each iteration, reports the kernel's time as the iteration
// time and keeps the ratio of the two for the counters.
void UpdateInstanceTransformsAgainstMemoryFloor(benchmark::State& state)
{
    KernelTestBed bed(KernelBuildChoice::Processor, kWorkers);
    const int32_t count = int32_t(BenchmarkSize(1 << 20));
    auto frame = std::make_unique<TransformFrame>(bed, count);
    InstanceStore& store = *frame->store.Store();
    // The job takes an array of matrix array pointers; here it has one entry, so the address of
    // this local serves as the array.
    const Matrix4x4* current = frame->matrices.data();
    int32_t outCount = 0;
    UpdateTransformsJobData job{frame->ranges.data(),
                                frame->handles.data(),
                                &current,
                                nullptr,
                                0,
                                1,
                                &outCount,
                                store,
                                frame->outHandles.data(),
                                frame->outMatrices.data(),
                                frame->outSpheres.data()};
    FloorJob floor{frame->ranges.data(), frame.get()};
    const JobEntry kernel = bed.Job(KernelId::UpdateInstanceTransformsJob);
    const int32_t rangeCount = int32_t(frame->ranges.size());
    // Rounds up to whole 64-bit words: 100 instances need 2 words, or 16 bytes.
    const size_t bitBytes = size_t((count + 63) / 64) * 8;
    std::vector<double> ratios;
    for (auto _ : state)
    {
        // Once per frame the host clears the changed bits, so every instance is written again.
        std::memset(store.transformChangedBits.data, 0, bitBytes);
        // Zeroed for each run so that the check against count below speaks for this iteration
        // alone.
        outCount = 0;
        const auto start = std::chrono::steady_clock::now();
        bed.Host().RunParallelFor(kernel, {.jobData = &job, .itemCount = rangeCount, .batchSize = 4});
        const auto kernelEnd = std::chrono::steady_clock::now();
        // The floor gets the same range count and batch size, so the work is split on the same
        // terms. It starts at the kernel's end stamp and overwrites the kernel's outputs, of which
        // only outCount is checked.
        bed.Host().RunParallelFor(&ReadWriteTransformBytesJob,
                                  {.jobData = &floor, .itemCount = rangeCount, .batchSize = 4});
        const auto floorEnd = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        // A kernel that left instances out would look fast, so a short count ends the benchmark
        // with an error instead of a figure.
        if (outCount != count)
            return state.SkipWithError("the kernel skipped instances");
        state.SetIterationTime(Seconds(kernelEnd - start));
        ratios.push_back(Seconds(kernelEnd - start) / Seconds(floorEnd - kernelEnd));
    }
    // Sorted so that the counters can be picked by index: with 20 ratios they are entries 10, 2
    // and 18. With a single iteration all three are the same ratio.
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_to_floor"] = ratios[ratios.size() / 2];
    state.counters["ratio_p10"] = ratios[ratios.size() / 10];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
    state.SetItemsProcessed(state.iterations() * count);
    // The frame's store and id map were built on the bed's allocator, so they go before the
    // allocator's long-lived memory is released.
    frame.reset();
    bed.Allocator().ReleaseAll(BuiltinAllocator::LongLived);
}

BENCHMARK(UpdateInstanceTransformsAgainstMemoryFloor)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace jobkernels::testing
