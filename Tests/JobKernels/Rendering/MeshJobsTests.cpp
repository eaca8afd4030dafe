// The mesh registry's kernels through their dispatchers, in both builds: registration from eight
// workers with repeated ids, rebuilding changed records, and the instances a change affects.
#include <gtest/gtest.h>

#include <cmath>

#include "JobKernels/Rendering/MeshRecord.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingChains.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{
namespace
{

// Feeds small hand-built inputs to the mesh registry's kernels and reads the resulting records and
// hit lists back. Register turns ids and descriptors into the job's arrays and leaves the submesh
// ranges in m_Ranges, so that a test can edit a copy and hand it to the update kernel. The
// fixture's tests run once per build, while a separate test compares the output bytes of both
// builds.
class MeshJobsTest : public KernelBuildTest
{
protected:
    void TearDown() override
    {
        KernelBuildTest::TearDown();
        // TearDown also runs after a skipped set-up, when there may be no bed. Range lists still
        // on the long-lived heap are released here, since the tests do not free them.
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    int32_t Threads() { return m_Bed->Host().Scheduler().ThreadIndexCount(); }

    // One item per descriptor; ranges numbered from first.
    void Register(HostMap<uint64_t, MeshRecord>& map, std::vector<uint64_t> ids,
                  std::vector<MeshDescriptor> descriptors)
    {
        std::vector<int32_t> meshIndices, firstRanges;
        m_Ranges.clear();
        for (size_t i = 0; i < ids.size(); ++i)
        {
            meshIndices.push_back(int32_t(40 + i));
            firstRanges.push_back(int32_t(m_Ranges.size()));
            // A lodCount of 0 still counts as one level: 2 submeshes with 3 levels take 6 ranges,
            // 3 submeshes with 0 levels take 3. With fewer entries here the kernel would read into
            // the next mesh's ranges.
            const int32_t count = int32_t(descriptors[i].submeshCount) * std::max(1, descriptors[i].lodCount);
            for (int32_t r = 0; r < count; ++r)
                m_Ranges.push_back(SubmeshRange{4, uint32_t(r), uint32_t(r * 6), 6});
        }
        RegisterMeshesJobData job = {
            ids.data(), meshIndices.data(), descriptors.data(), firstRanges.data(), m_Ranges.data(), map.Data(), 0};
        kernelhost::ParallelForJob parallel;
        parallel.jobData = &job;
        parallel.itemCount = int32_t(ids.size());
        parallel.jobDataSize = sizeof(job);
        parallel.threadIndexOffset = int32_t(offsetof(RegisterMeshesJobData, threadIndex));
        EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::RegisterMeshesJob), parallel).errors.empty());
    }

    std::vector<SubmeshRange> m_Ranges;
};

TEST_P(MeshJobsTest, ChainOfRegisterUpdateAndFindAffectedOnEightWorkersFollowsTheModel)
{
    // The old bed goes first: assigning straight from make_unique would construct the new one
    // while the old still exists, and only one kernel host may live at a time.
    m_Bed.reset();
    m_Bed = std::make_unique<KernelTestBed>(GetParam(), 8);
    EXPECT_FALSE(RunMeshChain(*m_Bed).empty());
}

TEST_P(MeshJobsTest, RangeListsOfFourOrMoreGoToTheHeapWithPowerOfTwoCapacity)
{
    HostMap<uint64_t, MeshRecord> map(m_Bed->Allocator(), 64, Threads());
    // Mesh 1 has 2 x 3 = 6 ranges, which go to the heap with the capacity rounded up to 8. Mesh 2
    // has 3 x max(1, 0) = 3, the longest list that stays inline, so its heap pointer is null.
    Register(map, {1, 2}, {MeshDescriptor{2, 3, 1.0f, 0.0f}, MeshDescriptor{3, 0, 1.0f, 0.0f}});
    const MeshRecord* heap = map.Find(1);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(heap->ranges.length, 6);
    EXPECT_EQ(heap->ranges.isInline, 0);
    EXPECT_EQ(heap->ranges.inlineLength, 0);
    EXPECT_EQ(heap->ranges.heap.capacity, 8);
    EXPECT_EQ(heap->ranges.heap.allocator.index, BuiltinAllocator::LongLived);
    EXPECT_EQ(heap->meshIndex, 40);
    const MeshRecord* inlined = map.Find(2);
    ASSERT_NE(inlined, nullptr);
    EXPECT_EQ(inlined->ranges.length, 3);
    EXPECT_EQ(inlined->ranges.isInline, 1);
    EXPECT_EQ(inlined->ranges.inlineLength, 3);
    EXPECT_EQ(inlined->ranges.heap.pointer, nullptr);
    EXPECT_EQ(inlined->ranges.Data()[2].indexStart, 12u);
}

TEST_P(MeshJobsTest, UpdateRebuildsOnlyChangedMeshesAndReleasesTheirOldLists)
{
    HostMap<uint64_t, MeshRecord> map(m_Bed->Allocator(), 64, Threads());
    Register(map, {1, 2}, {MeshDescriptor{2, 3, 1.0f, 0.0f}, MeshDescriptor{1, 1, 1.0f, 0.0f}});
    // Taken before the update, because the rebuild replaces the list pointer in the record.
    void* oldHeap = map.Find(1)->ranges.heap.pointer;
    const MeshRecord before = *map.Find(2);

    // Mesh 2 comes with the data it was registered with, so it must stay out of the changed set.
    // Mesh 1 comes twice with the same edited data and must still be listed once.
    std::vector<uint64_t> ids = {2, 1, 1};
    std::vector<MeshDescriptor> descriptors = {MeshDescriptor{1, 1, 1.0f, 0.0f}, MeshDescriptor{2, 3, 1.0f, 0.0f},
                                               MeshDescriptor{2, 3, 1.0f, 0.0f}};
    std::vector<SubmeshRange> ranges = m_Ranges;
    ranges[2].indexCount = 99; // mesh 1, submesh 0 level 2
    // Register put the six ranges of mesh 1 at 0 to 5 and the single range of mesh 2 at 6; the
    // starts follow the order of ids here.
    std::vector<int32_t> first = {6, 0, 0};
    HostSet changed;
    KernelSpan<const uint64_t> view = {ids.data(), int32_t(ids.size()), 0};
    m_Bed->Direct<signatures::UpdateMeshes>(KernelId::UpdateMeshes)(&view, descriptors.data(), first.data(),
                                                                    ranges.data(), map.Handle(), changed.Get());
    EXPECT_EQ(changed.Keys(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(std::memcmp(map.Find(2), &before, sizeof before), 0);
    const MeshRecord* rebuilt = map.Find(1);
    EXPECT_EQ(rebuilt->meshIndex, 40);
    EXPECT_EQ(rebuilt->ranges.Data()[2].indexCount, 99u);
    EXPECT_FALSE(m_Bed->Allocator().IsLive(oldHeap));
    EXPECT_TRUE(m_Bed->Allocator().IsLive(rebuilt->ranges.heap.pointer));
}

TEST_P(MeshJobsTest, RangesOfMoreThan128HitsLoseNone)
{
    // One range of 300 rows, every row hit: the per-range buffers fill and are flushed more than once.
    constexpr int32_t kRows = 300;
    HostInstanceStore store(m_Bed->Allocator(), kRows, Threads());
    *store.Store()->rowCount = kRows;
    // Even rows have the mesh in the set, odd rows match by material only. Even rows carry the
    // wanted material too, yet are expected in the mesh list alone.
    for (int32_t row = 0; row < kRows; ++row)
    {
        store.Store()->instanceIds.data[row] = uint64_t(row);
        store.Store()->meshIds.data[row] = row % 2 == 0 ? 0x77 : 0x78;
        store.Store()->materialIds.data[row] = MaterialIdList{};
        store.Store()->materialIds.data[row].length = 1;
        store.Store()->materialIds.data[row].isInline = 1;
        store.Store()->materialIds.data[row].inlineArea.entries[0] = 0x99;
    }
    HostSet meshes(m_Bed->Allocator(), {0x77});
    HostSet materials(m_Bed->Allocator(), {0x99});
    std::vector<uint64_t> materialOut(kRows), meshOut(kRows);
    KernelSpan<uint64_t> materialHits = {materialOut.data(), 0, 0}, meshHits = {meshOut.data(), 0, 0};
    FindAffectedInstancesJobData job = {*store.Store(), *materials.Get(), *meshes.Get(), nullptr, 0,
                                        &materialHits,  &meshHits};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = kRows;
    // A single batch in a single job keeps the hits in row order, which the checks by index below
    // rely on. Each list gets 150 hits, a full buffer of 128 and a remainder of 22.
    parallel.batchSize = kRows;
    parallel.jobCount = 1;
    EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::FindAffectedInstancesJob), parallel).errors.empty());
    ASSERT_EQ(meshHits.length, kRows / 2);
    ASSERT_EQ(materialHits.length, kRows / 2);
    for (int32_t i = 0; i < kRows / 2; ++i)
    {
        EXPECT_EQ(meshOut[size_t(i)], uint64_t(2 * i));
        EXPECT_EQ(materialOut[size_t(i)], uint64_t(2 * i + 1));
    }
}

TEST(MeshJobsBuilds, BothBuildsGiveIdenticalBytes)
{
    if (!BuildRuns(KernelBuildChoice::Avx2))
        GTEST_SKIP() << "this processor cannot run the avx2 build";
    std::vector<uint8_t> avx2, sse2;
    {
        // The braces end this bed before the next one starts. Equal bytes also require that the
        // chain's output does not depend on how the eight workers share the items.
        KernelTestBed bed(KernelBuildChoice::Avx2, 8);
        avx2 = RunMeshChain(bed);
    }
    {
        KernelTestBed bed(KernelBuildChoice::Sse2, 8);
        sse2 = RunMeshChain(bed);
    }
    EXPECT_EQ(avx2, sse2);
}

INSTANTIATE_FOR_BOTH_BUILDS(MeshJobsTest);

} // namespace
} // namespace jobkernels::testing
