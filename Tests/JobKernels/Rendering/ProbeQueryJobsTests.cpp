// The light-probe query kernels through their dispatchers, in both builds: which instances are
// listed and how their entries are reserved, and the host lookups in batches of eight.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "JobKernels/Rendering/KernelSpan.h"
#include "JobKernels/Rendering/ProbeQueries.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{
namespace
{

// Runs the light-probe kernels on small inputs and checks what they write. The fixture allocates
// 160 instances through the AllocateInstances kernel, and the listing test then overwrites their
// probe, flag and bounds columns to decide which ones qualify. The interpolation test leaves the
// store alone and replaces a host hook to record the arguments of each call. Ranges and calls may
// finish in any order, so neither test relies on which came first.
InstancePackedFlags WithRendererFlags(uint16_t renderer)
{
    // Bits 32 to 47 of the defaults are replaced and the rest kept, so 0x10 becomes bit 36. The
    // widening must precede the shift, as shifting an int by 32 is undefined.
    return InstancePackedFlags{(InstancePackedFlags::kDefault & ~(uint64_t(0xFFFF) << 32)) | uint64_t(renderer) << 32};
}

class ProbeQueryJobsTest : public KernelBuildTest
{
protected:
    static constexpr int32_t kRows = 160;

    void SetUp() override
    {
        KernelBuildTest::SetUp();
        // A skip in the base set-up does not leave this function, so it must return before using
        // m_Bed.
        if (IsSkipped())
            return;
        const int32_t threads = m_Bed->Host().Scheduler().ThreadIndexCount();
        m_Store = std::make_unique<HostInstanceStore>(m_Bed->Allocator(), kRows, threads);
        m_IdMap = std::make_unique<HostMap<uint64_t, int32_t>>(m_Bed->Allocator(), 256, threads);
        std::vector<uint64_t> ids(kRows);
        for (int32_t i = 0; i < kRows; ++i)
            ids[size_t(i)] = uint64_t(i) + 1;
        // The std::vector owns the ids, so the list names the NoFree allocator and disposing of it
        // must not release them.
        UnsafeVector list = {ids.data(), kRows, kRows, {BuiltinAllocator::NoFree, 0}, 0};
        KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
        const int16_t typeRow = 0;
        KernelSpan<const int16_t> types = {&typeRow, 1, 0};
        std::vector<int32_t> handles(kRows, -1);
        KernelSpan<int32_t> view = {handles.data(), kRows, 0};
        m_Bed->Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(
            1, &lists, &types, m_Store->Allocators(), m_Store->Store(), &view, m_IdMap->Handle());
    }

    void TearDown() override
    {
        KernelBuildTest::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    std::unique_ptr<HostInstanceStore> m_Store;
    std::unique_ptr<HostMap<uint64_t, int32_t>> m_IdMap;
};

TEST_P(ProbeQueryJobsTest, InstancesWantingProbesWithoutOneAreListedInHandleOrderPerRange)
{
    InstanceStore* store = m_Store->Store();
    // Handle h: probe index, renderer flags; the selected ones are h % 4 == 0 below 128.
    std::vector<int32_t> expected;
    // By h % 4: 0 has no probe and flags 0x10, so it is listed; 1 has a probe; 2 has flags 0x30,
    // refused although they contain 0x10; 3 has no renderer flags. That leaves the 32 multiples of
    // 4 below 128, less handle 64, so 31 entries.
    for (int32_t h = 0; h < kRows; ++h)
    {
        store->probeIndex.data[h] = h % 4 == 1 ? int16_t(0) : int16_t(-1);
        store->flags.data[h] = WithRendererFlags(h % 4 == 2 ? 0x30 : h % 4 == 3 ? 0x0 : 0x10);
        store->worldBounds.data[h] = AABB{{float(h), float(2 * h), -1}, {1, 1, 1}};
        store->probeTetrahedronIndex.data[h] = 1000 + h;
        if (h >= 128)
            store->probeIndex.data[h] = 3; // the last range selects nothing
        if (h % 4 == 1 && h < 128)
            store->flags.data[h] = WithRendererFlags(0x10); // wants probes but has one
        if (h % 4 == 0 && h < 128 && h != 64)
            expected.push_back(h);
    }
    std::vector<int32_t> handles(kRows);
    // Slot 64 holds -1 and must be passed over, although row 64 itself would qualify.
    for (int32_t i = 0; i < kRows; ++i)
        handles[size_t(i)] = i == 64 ? -1 : i;
    int32_t count = 0;
    std::vector<int32_t> outHandles(kRows, -9), outTetrahedra(kRows, -9);
    std::vector<ProbePosition> outPositions(kRows);
    CollectProbeQueriesJobData job{
        {handles.data(), 0},     *store, {}, &count, {outHandles.data(), 0}, {outTetrahedra.data(), 0},
        {outPositions.data(), 0}};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = kRows;
    // Ranges start at multiples of 64: items 0 to 63 yield 16 entries, 64 to 127 yield 15, and 128
    // to 159 none.
    parallel.batchSize = 64;
    parallel.alignment = 64;
    EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::CollectProbeQueriesJob), parallel).errors.empty());

    ASSERT_EQ(count, int32_t(expected.size()));
    // Each range's entries are contiguous and ascending; ranges land in reservation order.
    std::vector<int32_t> got(outHandles.begin(), outHandles.begin() + count);
    for (int32_t i = 1; i < count; ++i)
    {
        // Valid handles equal their item index, so handle / 64 names the range; neighbours from
        // different ranges may stand in either order.
        if (got[size_t(i)] / 64 == got[size_t(i - 1)] / 64)
        {
            EXPECT_LT(got[size_t(i - 1)], got[size_t(i)]);
        }
    }
    for (int32_t i = 0; i < count; ++i)
    {
        const int32_t h = got[size_t(i)];
        EXPECT_EQ(outTetrahedra[size_t(i)], 1000 + h);
        EXPECT_EQ(outPositions[size_t(i)].x, float(h));
        EXPECT_EQ(outPositions[size_t(i)].y, float(2 * h));
        EXPECT_EQ(outPositions[size_t(i)].z, -1.0f);
    }
    // Sorted only now, because the checks above pair got[i] with slot i of the other outputs.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // Slot 31, the first after the counted entries, must still hold its fill value.
    EXPECT_EQ(outHandles[size_t(count)], -9);
}

TEST_P(ProbeQueryJobsTest, TenPositionsAreInterpolatedInCallsOfEightAndTwo)
{
    struct Call
    {
        const void* query;
        const float* positions;
        int32_t* tetrahedra;
        void* lightProbes;
        void* occlusion;
        int32_t count;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    m_Bed->Host().Hooks().calculateInterpolatedProbes =
        [&](const void* query, const float* positions, int32_t* tetrahedra, void* light, void* occlusion, int32_t n)
    {
        // Calls may come from several workers at once, so the shared list needs the lock.
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(Call{query, positions, tetrahedra, light, occlusion, n});
        // Adding 1 in place exposes gaps and overlaps: each entry starts at 5 and must end at 6,
        // while one passed twice would reach 7.
        for (int32_t i = 0; i < n; ++i)
            tetrahedra[i] += 1;
    };
    constexpr int32_t kCount = 10;
    std::vector<ProbePosition> positions(kCount);
    std::vector<int32_t> tetrahedra(kCount, 5);
    std::vector<LightProbeValues> light(kCount);
    std::vector<OcclusionValues> occlusion(kCount);
    InterpolateProbesJobData job{kCount,
                                 0,
                                 0xABCDEF,
                                 {},
                                 {positions.data(), 0},
                                 {tetrahedra.data(), 0},
                                 {light.data(), 0},
                                 {occlusion.data(), 0}};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    // One item is a batch of up to eight positions: (10 + 7) / 8 = 2, with item 0 covering 0 to 7
    // and item 1 covering 8 and 9.
    parallel.itemCount = (kCount + 7) / 8;
    parallel.batchSize = 1;
    EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::InterpolateProbesJob), parallel).errors.empty());

    ASSERT_EQ(calls.size(), 2u);
    // The two calls may be recorded in either order; their counts differ, so sorting by count puts
    // the batch of eight first.
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.count > b.count; });
    const int32_t first[2] = {0, 8};
    const int32_t counts[2] = {8, 2};
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(calls[size_t(i)].query, reinterpret_cast<const void*>(uintptr_t(0xABCDEF)));
        EXPECT_EQ(calls[size_t(i)].count, counts[i]);
        // The hook receives plain floats, so the expected address is the x of position 0, then of
        // position 8.
        EXPECT_EQ(calls[size_t(i)].positions, &positions[size_t(first[i])].x);
        EXPECT_EQ(calls[size_t(i)].tetrahedra, &tetrahedra[size_t(first[i])]);
        EXPECT_EQ(calls[size_t(i)].lightProbes, &light[size_t(first[i])]);
        EXPECT_EQ(calls[size_t(i)].occlusion, &occlusion[size_t(first[i])]);
    }
    EXPECT_EQ(tetrahedra, std::vector<int32_t>(kCount, 6));
    EXPECT_TRUE(m_Bed->Host().Errors().empty());
}

INSTANTIATE_FOR_BOTH_BUILDS(ProbeQueryJobsTest);

} // namespace
} // namespace jobkernels::testing
