// The data movement kernels through their dispatchers, in both builds: wide bounds records,
// values scattered into the store by handle, byte regions from several sources, and the work
// partition of the host's vectors.
#include <gtest/gtest.h>

#include "JobKernels/Rendering/DataMovement.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{
namespace
{

// Gathers bounds, scatters values by handle, copies byte regions and cuts work into chunks on
// small hand-written inputs, then compares the results exactly. Set-up places eight instances in a
// store through the AllocateInstances kernel and derives their bounds from the handle, so the
// expected records can be written as plain numbers. The job tests fill a job struct with spans
// over local vectors and hand it to Run, which schedules it in small batches and checks the host
// for errors and aborts. The partition tests call their kernel directly on the calling thread and
// use nothing from the store.
class DataMovementJobsTest : public KernelBuildTest
{
protected:
    static constexpr int32_t kRows = 8;

    void SetUp() override
    {
        // The base set-up comes first because everything below goes through m_Bed. A skip raised
        // there does not leave this function by itself, so it is tested before m_Bed is used.
        KernelBuildTest::SetUp();
        if (IsSkipped())
            return;
        const int32_t threads = m_Bed->Host().Scheduler().ThreadIndexCount();
        m_Store = std::make_unique<HostInstanceStore>(m_Bed->Allocator(), kRows, threads);
        m_IdMap = std::make_unique<HostMap<uint64_t, int32_t>>(m_Bed->Allocator(), 16, threads);
        std::vector<uint64_t> ids = {1, 2, 3, 4, 5, 6, 7, 8};
        UnsafeVector list = {ids.data(), kRows, kRows, {BuiltinAllocator::NoFree, 0}, 0};
        KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
        const int16_t typeRow = 0;
        KernelSpan<const int16_t> types = {&typeRow, 1, 0};
        std::vector<int32_t> handles(kRows, -1);
        KernelSpan<int32_t> view = {handles.data(), kRows, 0};
        m_Bed->Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(
            1, &lists, &types, m_Store->Allocators(), m_Store->Store(), &view, m_IdMap->Handle());
        // Rows are indexed by handle here, so the tests count on handle h living in row h of this
        // fresh store. Center x and extent z vary with h: row 3 gets center (3, 1, 2) and extents
        // (3, 4, 8), which shows up a record taken from the wrong row.
        for (int32_t h = 0; h < kRows; ++h)
            m_Store->Store()->localBounds.data[h] = AABB{{float(h), 1, 2}, {3, 4, float(h) + 5}};
    }

    // gtest calls TearDown even when SetUp was skipped, so m_Bed may be null at the release.
    void TearDown() override
    {
        KernelBuildTest::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    void Run(KernelId kernel, void* job, int32_t items)
    {
        kernelhost::ParallelForJob parallel;
        parallel.jobData = job;
        parallel.itemCount = items;
        // Batches of two split even these short jobs: four items make two batches and five make
        // three, so the kernels also run on ranges that do not start at item 0.
        parallel.batchSize = 2;
        EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(kernel), parallel).errors.empty());
        EXPECT_TRUE(m_Bed->Host().Aborts().empty());
    }

    std::unique_ptr<HostInstanceStore> m_Store;
    std::unique_ptr<HostMap<uint64_t, int32_t>> m_IdMap;
};

TEST_P(DataMovementJobsTest, WideRecordsHoldLocalBoundsAndZerosForMissingHandles)
{
    std::vector<int32_t> handles = {3, -1, 0, 50};
    std::vector<WideBounds> out(handles.size());
    // The fill makes sure that zeros found later were written by the job and were not there from
    // the start.
    std::memset(out.data(), 0xCD, out.size() * sizeof(WideBounds));
    GatherWideRecordsJobData job{{handles.data(), 4}, *m_Store->Store(), {}, {out.data(), 4}};
    Run(KernelId::GatherWideRecordsJob, &job, 4);
    const WideBounds zero{};
    EXPECT_EQ(std::memcmp(&out[1], &zero, sizeof zero), 0);
    EXPECT_EQ(std::memcmp(&out[3], &zero, sizeof zero), 0) << "a handle that names no row";
    // The fourth lanes are part of the memcmp, so the job has to write them as zero too. The last
    // extent is 3 + 5 = 8.
    const WideBounds three = {{3, 1, 2, 0}, {3, 4, 8, 0}};
    EXPECT_EQ(std::memcmp(&out[0], &three, sizeof three), 0);
    EXPECT_EQ(out[2].extents[2], 5.0f);
}

TEST_P(DataMovementJobsTest, ScatteredValuesReachTheRowsOfLiveHandlesOnly)
{
    InstanceStore* store = m_Store->Store();
    // Handles -3 and 9000 lie below and above the eight rows, so their values 30 and 40 must land
    // nowhere, while 50, 20 and 70 go to rows 5, 2 and 7. The other rows keep the -1 they held
    // before the job.
    std::vector<int32_t> handles = {5, 2, -3, 9000, 7};
    std::vector<int32_t> values = {50, 20, 30, 40, 70};
    ScatterByIndexJobData job{{handles.data(), 5}, {values.data(), 5}, *store, {}};
    Run(KernelId::ScatterByIndexJob, &job, 5);
    std::vector<int32_t> after(store->probeTetrahedronIndex.data, store->probeTetrahedronIndex.data + kRows);
    EXPECT_EQ(after, (std::vector<int32_t>{-1, -1, 20, -1, -1, 50, -1, 70}));
}

TEST_P(DataMovementJobsTest, CopyCommandsMoveRegionsFromTheirSources)
{
    std::vector<uint8_t> a(64), b(64);
    for (int i = 0; i < 64; ++i)
    {
        a[size_t(i)] = uint8_t(i);
        b[size_t(i)] = uint8_t(100 + i);
    }
    UnsafeVector sources[2] = {{a.data(), 64, 64, {1, 0}, 0}, {b.data(), 64, 64, {1, 0}, 0}};
    std::vector<uint8_t> destination(64, 0xEE);
    // A command is source, source offset, destination offset and byte count, and destinationBase
    // is added to the destination offset. With base 8 the first writes at -8 + 8 = 0, the second
    // at 8 and the last at 38, while the third has count 0 and must leave byte 48 alone. The
    // regions do not overlap, so the result does not depend on which batch runs first.
    std::vector<CopyCommand> commands = {{1, 10, -8, 4}, {0, 0, 0, 20}, {0, 5, 40, 0}, {1, 0, 30, 17}};
    CopyRegionsJobData job{};
    job.commands = {commands.data(), 4};
    job.destinationBase = 8;
    job.sources = {sources, 2};
    job.destination = {destination.data(), 64};
    Run(KernelId::CopyRegionsJob, &job, 4);
    // Bytes 4 to 7, 28 to 37 and 55 to 63 belong to no region and must keep the 0xEE fill.
    std::vector<uint8_t> expected(64, 0xEE);
    for (int i = 0; i < 4; ++i)
        expected[size_t(i)] = uint8_t(110 + i);
    for (int i = 0; i < 20; ++i)
        expected[size_t(8 + i)] = uint8_t(i);
    for (int i = 0; i < 17; ++i)
        expected[size_t(38 + i)] = uint8_t(100 + i);
    EXPECT_EQ(destination, expected);
}

struct PartitionCase
{
    const char* name;
    int32_t threadCount;
    int32_t maxChunk;
    int32_t total;
    int32_t allowLarger;
    std::vector<int32_t> lengths;
    int32_t capacity;
    std::vector<WorkChunk> chunks;
};

// Turns the chunks into plain integers, four per chunk, so that gtest can compare whole lists and
// print them when they differ.
std::vector<int32_t> Flatten(const std::vector<WorkChunk>& chunks)
{
    std::vector<int32_t> values;
    for (const WorkChunk& c : chunks)
        values.insert(values.end(), {c.item, c.offset, c.runningOffset, c.count});
    return values;
}

TEST_P(DataMovementJobsTest, WorkIsCutIntoBalancedChunksWithinTheLimit)
{
    // A chunk's runningOffset counts on across the vectors while its offset restarts in each: the
    // last chunk of the first case starts at 834 in vector 1 and at 1200 + 834 = 2034 overall.
    // Vector 0, with 1200 items, stays whole when larger chunks are allowed and is otherwise cut
    // at 1000. Lengths of 0 and -4 give no chunk and do not move the running offset.
    const PartitionCase cases[] = {
        {"capped by maxChunk",
         4,
         1000,
         2500,
         0,
         {1200, 1300},
         8,
         {{0, 0, 0, 1000}, {0, 1000, 1000, 200}, {1, 0, 1200, 834}, {1, 834, 2034, 466}}},
        {"larger chunks allowed",
         4,
         1000,
         2500,
         1,
         {1200, 1300},
         8,
         {{0, 0, 0, 1200}, {1, 0, 1200, 834}, {1, 834, 2034, 466}}},
        {"only bit 0 allows larger chunks", 4, 1000, 2500, 2, {1200}, 8, {{0, 0, 0, 1000}, {0, 1000, 1000, 200}}},
        {"no threads: one target chunk",
         0,
         300,
         700,
         0,
         {0, 700, -4},
         4,
         {{1, 0, 0, 300}, {1, 300, 300, 300}, {1, 600, 600, 100}}},
        {"nothing to cut", 4, 100, 0, 0, {50}, 0, {}},
        {"a chunk limit below one", 4, 0, 50, 0, {50}, 0, {}},
    };
    for (const PartitionCase& c : cases)
    {
        std::vector<UnsafeVector> vectors;
        // The vectors have a length but no storage, as the partition is worked out from the
        // lengths alone.
        for (int32_t length : c.lengths)
            vectors.push_back(UnsafeVector{nullptr, length, length, {1, 0}, 0});
        WorkItems items = {vectors.data(), uint32_t(vectors.size())};
        UnsafeVector output = {nullptr, 0, 0, kLongLived, 0};
        UnsafeVector* outputPointer = &output;
        const int32_t result = m_Bed->Direct<signatures::PartitionWork>(KernelId::PartitionWork)(
            c.threadCount, c.maxChunk, c.total, c.allowLarger, &items, &outputPointer);
        // The return value is the number of vectors, even where no chunk is made.
        EXPECT_EQ(result, int32_t(vectors.size())) << c.name;
        EXPECT_EQ(output.capacity, c.capacity) << c.name;
        const auto* chunks = static_cast<const WorkChunk*>(output.pointer);
        EXPECT_EQ(Flatten(std::vector<WorkChunk>(chunks, chunks + output.length)), Flatten(c.chunks)) << c.name;
    }
}

TEST_P(DataMovementJobsTest, PartitionAppendsWithoutDroppingWhatTheOutputHolds)
{
    // Ten chunks already held, while the new chunk count asks for a capacity of four.
    UnsafeVector output = {nullptr, 0, 0, kLongLived, 0};
    UnsafeVector* outputPointer = &output;
    UnsafeVector vector = {nullptr, 10, 10, {1, 0}, 0};
    WorkItems items = {&vector, 1};
    auto partition = m_Bed->Direct<signatures::PartitionWork>(KernelId::PartitionWork);
    // A limit of 1 cuts ten items into ten chunks of one item each, {0, i, i, 1}.
    partition(0, 1, 10, 0, &items, &outputPointer);
    ASSERT_EQ(output.length, 10);
    // items points at this vector, so the second call sees the new length, while output still
    // holds the first ten chunks.
    vector.length = 5;
    partition(0, 100, 5, 0, &items, &outputPointer);
    ASSERT_EQ(output.length, 11);
    EXPECT_GE(output.capacity, 11);
    const auto* chunks = static_cast<const WorkChunk*>(output.pointer);
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_EQ(Flatten({chunks[i]}), (std::vector<int32_t>{0, i, i, 1})) << i;
    // The running offset starts from 0 again in each call and does not continue from the chunks
    // already held.
    EXPECT_EQ(Flatten({chunks[10]}), (std::vector<int32_t>{0, 0, 0, 5}));
}

INSTANTIATE_FOR_BOTH_BUILDS(DataMovementJobsTest);

} // namespace
} // namespace jobkernels::testing
