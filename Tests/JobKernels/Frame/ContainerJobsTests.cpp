// The dispose and free jobs through their dispatchers, in both builds: what each gives back is
// read from the host's allocation log (or a custom allocator's requests).
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "JobKernels/Frame/ContainerJobs.h"
#include "Tests/JobKernels/Support/CustomAllocatorRecorder.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

using kernelhost::AllocationCall;
using Free = std::pair<void*, int32_t>;

constexpr uint16_t kCustomIndex = 100;

// Each test builds a container in host memory, runs its job through Run and compares Frees with an
// expected list. KernelBuildTest supplies m_Bed for the build under test. Blocks that a job is
// meant to keep are released by the test itself afterwards.
class ContainerJobsTest : public KernelBuildTest
{
protected:
    void* Block(uint64_t size, uint32_t allocatorValue) { return m_Bed->HostBlock(size, allocatorValue); }

    // Returns raw host memory of the size of T and runs no constructor, so a test must assign the
    // fields that the job will read before it calls Run.
    template <typename T>
    T* Header(uint32_t allocatorValue)
    {
        return static_cast<T*>(Block(sizeof(T), allocatorValue));
    }

    // The log is cleared just before the job starts, so the allocations made while setting up do
    // not appear in Frees. It also means that Frees covers the latest Run and nothing earlier.
    kernelhost::JobOutcome Run(KernelId kernel, void* jobData)
    {
        m_Bed->Allocator().ClearLog();
        return m_Bed->RunSingle(kernel, jobData);
    }

    // Every call the jobs made of the host's allocators, all of them frees.
    std::vector<Free> Frees() const
    {
        // Entries keep the order of the log, so comparing the result with an expected vector
        // checks the order of the frees as well as their pointers and allocator values.
        std::vector<Free> frees;
        for (const auto& event : m_Bed->Allocator().Log())
        {
            EXPECT_EQ(event.call, AllocationCall::FreeTracked);
            frees.push_back({event.pointer, event.allocator});
        }
        return frees;
    }
};

TEST_P(ContainerJobsTest, NullContainersAbortWithTheirMessagesAndReleaseNothing)
{
    struct Case
    {
        KernelId kernel;
        const char* message;
    };
    const Case cases[] = {
        {KernelId::DestroyUnsafeQueueJob, "UnsafeQueue has yet to be created or has been destroyed!"},
        {KernelId::DestroyUnsafeRingQueueJob, "UnsafeRingQueue has yet to be created or has been destroyed!"},
        {KernelId::DestroyUnsafeBitArrayJob, "UnsafeBitArray has yet to be created or has been destroyed!"},
        {KernelId::DestroyUnsafeTextJob, "UnsafeText has yet to be created or has been destroyed!"},
        {KernelId::DestroyHashContainerJob, "Hash based container has yet to be created or has been destroyed!"},
    };
    for (const Case& c : cases)
    {
        // One record type serves all five jobs, since each is to stop at the null pointer. The
        // allocator index 2 is one that would normally lead to a free, so the empty log is due to
        // the abort and not to NoFree.
        PointerAndAllocatorJobData<void> record = {nullptr, {2, 0}, 0};
        // The host keeps its aborts across the loop, so each case is measured as growth by one and
        // the message is read from the last entry.
        const size_t abortsBefore = m_Bed->Host().Aborts().size();
        EXPECT_TRUE(Run(c.kernel, &record).aborted) << c.message;
        const auto aborts = m_Bed->Host().Aborts();
        ASSERT_EQ(aborts.size(), abortsBefore + 1);
        EXPECT_EQ(aborts.back().exceptionType, "System.InvalidOperationException");
        EXPECT_EQ(aborts.back().message, c.message);
        EXPECT_TRUE(m_Bed->Allocator().Log().empty()) << c.message;
    }
}

TEST_P(ContainerJobsTest, TextReleasesItsBytesOnlyAboveNoFreeAndAlwaysItsHeader)
{
    struct Case
    {
        uint32_t allocator;
        bool bytesReleased;
    };
    // The value packs the index in the low 16 bits and the version in the high 16. For example, 4
    // | 3 << 16 is 196612, above 1, so the bytes are freed. 2 | 0x8000 << 16 is 0x80000002,
    // negative when read as int32_t, so it falls below the limit and the bytes are kept although
    // the index is 2.
    const Case cases[] = {
        {2, true},  {4 | 3u << 16, true},       {1, false},
        {0, false}, {2 | 0x8000u << 16, false}, // negative as a signed value
    };
    for (const Case& c : cases)
    {
        auto* text = Header<UnsafeText>(c.allocator);
        void* bytes = Block(40, c.allocator);
        *text = {bytes, 5, 40, {uint16_t(c.allocator), uint16_t(c.allocator >> 16)}, 0};
        DestroyContainerJobData<UnsafeText> job = {text};
        EXPECT_FALSE(Run(KernelId::DestroyUnsafeTextJob, &job).aborted);
        std::vector<Free> expected;
        if (c.bytesReleased)
            expected.push_back({bytes, int32_t(c.allocator)});
        // The header is expected back in every case, even for index 1 and for the negative value,
        // because it goes by direct release and not by the release step.
        expected.push_back({text, int32_t(c.allocator)});
        EXPECT_EQ(Frees(), expected) << c.allocator;
        // The job left these bytes alone, so the test gives them back and no case leaves a block
        // behind.
        if (!c.bytesReleased)
            m_Bed->Allocator().Release(bytes);
    }
}

TEST_P(ContainerJobsTest, TextOfACustomAllocatorGoesBackByReleaseStepThenDirectRelease)
{
    CustomAllocatorRecorder recorder(m_Bed->AllocatorTable(), kCustomIndex);
    // Both blocks are taken from the recorder and not from the host, so its live count at the end
    // covers the header as well as the bytes.
    auto* text = static_cast<UnsafeText*>(recorder.Adopt(sizeof(UnsafeText)));
    void* bytes = recorder.Adopt(64);
    *text = {bytes, 3, 64, {kCustomIndex, 7}, 0};
    DestroyContainerJobData<UnsafeText> job = {text};
    Run(KernelId::DestroyUnsafeTextJob, &job);

    const AllocatorId allocator = {kCustomIndex, 7};
    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The bytes by the release step (1 byte per item, the capacity, log2 alignment 0), the
    // header by direct release (24 bytes as one item, alignment raised to 64).
    EXPECT_EQ(Describe(requests[0]), Describe(Request(bytes, 0, allocator, 1, 64, 0)));
    EXPECT_EQ(Describe(requests[1]), Describe(Request(text, 0, allocator, 24, 1, 6)));
    EXPECT_EQ(recorder.LiveBlocks(), 0u);
}

// The blocks form a singly linked list whose link is the first pointer-sized field of each block.
// The job starts at state->firstBlock and stops at null. It has to read a block's link before
// freeing that block, and the state before freeing the state, which is why the header comes last.
TEST_P(ContainerJobsTest, QueueReleasesEveryBlockThenTheStateThenTheHeader)
{
    const uint32_t allocator = 2;
    void* blocks[3];
    for (void*& block : blocks)
        block = Block(16, allocator);
    *static_cast<void**>(blocks[0]) = blocks[1];
    *static_cast<void**>(blocks[1]) = blocks[2];
    *static_cast<void**>(blocks[2]) = nullptr;
    auto* state = Header<UnsafeQueueState>(allocator);
    state->firstBlock = blocks[0];
    auto* queue = Header<UnsafeQueue>(allocator);
    *queue = {state, {2, 0}, 0};
    DestroyContainerJobData<UnsafeQueue> job = {queue};
    Run(KernelId::DestroyUnsafeQueueJob, &job);
    const std::vector<Free> expected = {{blocks[0], 2}, {blocks[1], 2}, {blocks[2], 2}, {state, 2}, {queue, 2}};
    EXPECT_EQ(Frees(), expected);
}

// This job is given the state directly and no queue header, so the expected list ends with the
// state. Unlike the text job, it frees the blocks for index 1 too.
TEST_P(ContainerJobsTest, QueueDataReleasesTheBlocksAndTheStateEvenForNoFree)
{
    void* block = Block(16, 1);
    *static_cast<void**>(block) = nullptr;
    auto* state = Header<UnsafeQueueState>(1);
    state->firstBlock = block;
    DestroyQueueDataJobData job = {state, {1, 0}, 0};
    Run(KernelId::DestroyQueueDataJob, &job);
    const std::vector<Free> expected = {{block, 1}, {state, 1}};
    EXPECT_EQ(Frees(), expected);
}

TEST_P(ContainerJobsTest, RingQueueReleasesItsBufferOnlyAboveNoFree)
{
    struct Case
    {
        uint32_t allocator;
        bool bufferReleased;
    };
    // The buffer is released for indices above 1 only: 0 and 1 keep it, 3 frees it. The ring
    // header is freed in all three cases.
    for (const Case& c : {Case{0, false}, Case{1, false}, Case{3, true}})
    {
        void* buffer = Block(64, c.allocator);
        auto* ring = Header<UnsafeRingQueue>(c.allocator);
        *ring = {buffer, {uint16_t(c.allocator), 0}, {}};
        DestroyContainerJobData<UnsafeRingQueue> job = {ring};
        Run(KernelId::DestroyUnsafeRingQueueJob, &job);
        std::vector<Free> expected;
        if (c.bufferReleased)
            expected.push_back({buffer, int32_t(c.allocator)});
        expected.push_back({ring, int32_t(c.allocator)});
        EXPECT_EQ(Frees(), expected) << c.allocator;
        if (!c.bufferReleased)
            m_Bed->Allocator().Release(buffer);
    }
}

// The words and the header get different allocators, 2 and 4, so the expected pairs show which
// record each free took its value from: the array's own field for the words, the job data for the
// header.
TEST_P(ContainerJobsTest, BitArrayReleasesItsWordsByTheirAllocatorAndItsHeaderByTheJobs)
{
    void* words = Block(64, 2);
    auto* bits = Header<UnsafeBitArray>(4);
    *bits = {static_cast<uint64_t*>(words), 512, 0, {2, 0}, 0};
    DestroyUnsafeBitArrayJobData job = {bits, {4, 0}, 0};
    Run(KernelId::DestroyUnsafeBitArrayJob, &job);
    const std::vector<Free> expected = {{words, 2}, {bits, 4}};
    EXPECT_EQ(Frees(), expected);

    void* kept = Block(64, 1);
    auto* noFree = Header<UnsafeBitArray>(4);
    *noFree = {static_cast<uint64_t*>(kept), 512, 0, {1, 0}, 0};
    // Only the pointer changes, so the job still carries allocator 4. The array's own index is now
    // 1, which keeps the words, while the header is freed with 4 as before.
    job.pointer = noFree;
    Run(KernelId::DestroyUnsafeBitArrayJob, &job);
    EXPECT_EQ(Frees(), std::vector<Free>({{noFree, 4}}));
    m_Bed->Allocator().Release(kept);
}

TEST_P(ContainerJobsTest, HashContainerReleasesItsBlockWhateverTheIndexThenItsHeader)
{
    // Index 1 is the case that matters: the text and ring queue jobs keep their storage for it,
    // but here the storage is freed just as for index 2.
    for (uint32_t allocator : {1u, 2u})
    {
        void* storage = Block(256, allocator);
        auto* map = Header<UnsafeHashContainer>(allocator);
        *map = {};
        // The storage is found through the values pointer. The container holds an allocator index
        // here and no version is set, so the value the host sees is the bare index.
        map->values = static_cast<uint8_t*>(storage);
        map->allocatorIndex = uint16_t(allocator);
        DestroyContainerJobData<UnsafeHashContainer> job = {map};
        Run(KernelId::DestroyHashContainerJob, &job);
        EXPECT_EQ(Frees(), std::vector<Free>({{storage, int32_t(allocator)}, {map, int32_t(allocator)}})) << allocator;
    }
}

TEST_P(ContainerJobsTest, VectorFollowsTheDestroyRuleForStorageAndTheReleaseStepForItsHeader)
{
    struct Case
    {
        uint32_t allocator;
        bool storageReleased;
        bool headerReleased;
    };
    // The two rules differ at index 0: the storage is kept but the header is freed. Index 1 keeps
    // both, and index 2 frees both, storage first.
    for (const Case& c : {Case{0, false, true}, Case{1, false, false}, Case{2, true, true}})
    {
        void* storage = Block(64, c.allocator);
        auto* vector = Header<UnsafeVector>(c.allocator);
        *vector = {storage, 3, 16, {uint16_t(c.allocator), 0}, 0};
        DestroyContainerJobData<UnsafeVector> job = {vector};
        Run(KernelId::DestroyUnsafeVectorJob, &job);
        std::vector<Free> expected;
        if (c.storageReleased)
            expected.push_back({storage, int32_t(c.allocator)});
        if (c.headerReleased)
            expected.push_back({vector, int32_t(c.allocator)});
        EXPECT_EQ(Frees(), expected) << c.allocator;
        // The header may be read here only because the job did not free it. In the other cases the
        // pointer is already dead and must not be followed.
        if (!c.headerReleased)
        {
            // NoFree: the header survives with its fields cleared and its allocator kept.
            EXPECT_EQ(vector->pointer, nullptr);
            EXPECT_EQ(vector->length, 0);
            EXPECT_EQ(vector->capacity, 0);
            EXPECT_EQ(vector->allocator.index, 1);
            m_Bed->Allocator().Release(vector);
        }
        if (!c.storageReleased)
            m_Bed->Allocator().Release(storage);
    }
}

TEST_P(ContainerJobsTest, VectorOfACustomAllocatorSendsTwoReleaseRequests)
{
    CustomAllocatorRecorder recorder(m_Bed->AllocatorTable(), kCustomIndex);
    auto* vector = static_cast<UnsafeVector*>(recorder.Adopt(sizeof(UnsafeVector)));
    void* storage = recorder.Adopt(64);
    *vector = {storage, 3, 16, {kCustomIndex, 2}, 0};
    DestroyContainerJobData<UnsafeVector> job = {vector};
    Run(KernelId::DestroyUnsafeVectorJob, &job);
    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The storage is described by capacity, not length: 16 items of 4 bytes with log2 alignment 2,
    // so 4-byte alignment, although only 3 items are in use. The header is one item of 24 bytes
    // with log2 alignment 3, or 8 bytes. It is not raised to 64, which sets it apart from the text
    // header's direct release.
    EXPECT_EQ(Describe(requests[0]), Describe(Request(storage, 0, {kCustomIndex, 2}, 4, 16, 2)));
    EXPECT_EQ(Describe(requests[1]), Describe(Request(vector, 0, {kCustomIndex, 2}, 24, 1, 3)));
    EXPECT_EQ(recorder.LiveBlocks(), 0u);
    // With a custom index the job talks to the registered allocator alone, so the host's built-in
    // allocator sees no call.
    EXPECT_TRUE(m_Bed->Allocator().Log().empty());
}

TEST_P(ContainerJobsTest, BufferAndHeaderTwinsReleaseTheBufferThenTheRecord)
{
    // Both kernels have to behave alike. The first record uses index 1, which shows that neither
    // the buffer nor the record is held back for NoFree.
    for (KernelId kernel : {KernelId::DestroyBufferAndHeaderJobA, KernelId::DestroyBufferAndHeaderJobB})
    {
        void* buffer = Block(128, 1);
        auto* record = Header<BufferWithHeader>(1);
        record->buffer = buffer;
        DestroyBufferAndHeaderJobData job = {record, {1, 0}, 0};
        Run(kernel, &job);
        EXPECT_EQ(Frees(), std::vector<Free>({{buffer, 1}, {record, 1}}));

        auto* bare = Header<BufferWithHeader>(2);
        // A null buffer is skipped without a host call or an abort, and the record is still
        // released.
        bare->buffer = nullptr;
        job = {bare, {2, 0}, 0};
        Run(kernel, &job);
        EXPECT_EQ(Frees(), std::vector<Free>({{bare, 2}}));
    }
}

// A releases directly, so even a block of index 1 reaches the host. B goes through the release
// step, which keeps index 1 and frees index 2. The block that B kept is given back by the test.
TEST_P(ContainerJobsTest, FreeAllocationAGivesBackNoFreeBlocksAndBKeepsThem)
{
    void* a = Block(32, 1);
    FreeAllocationJobData job = {a, {1, 0}, 0};
    Run(KernelId::FreeAllocationJobA, &job);
    EXPECT_EQ(Frees(), std::vector<Free>({{a, 1}}));

    void* b = Block(32, 1);
    job = {b, {1, 0}, 0};
    Run(KernelId::FreeAllocationJobB, &job);
    EXPECT_TRUE(Frees().empty());
    m_Bed->Allocator().Release(b);

    void* scratch = Block(32, 2);
    job = {scratch, {2, 0}, 0};
    Run(KernelId::FreeAllocationJobB, &job);
    EXPECT_EQ(Frees(), std::vector<Free>({{scratch, 2}}));

    // Index 2 would be freed by either job, so it is the null pointer that leads to no free here.
    job = {nullptr, {2, 0}, 0};
    Run(KernelId::FreeAllocationJobA, &job);
    Run(KernelId::FreeAllocationJobB, &job);
    EXPECT_TRUE(Frees().empty());
}

TEST_P(ContainerJobsTest, FreeAllocationTwinsDescribeTheBlockDifferentlyToACustomAllocator)
{
    CustomAllocatorRecorder recorder(m_Bed->AllocatorTable(), kCustomIndex);
    void* a = recorder.Adopt(32);
    void* b = recorder.Adopt(32);
    // The 32 bytes adopted do not show in the requests: both describe one item of one byte, and
    // they differ only in log2 alignment, 6 from A and 0 from B. A custom allocator therefore
    // cannot learn the block's size from these jobs.
    FreeAllocationJobData job = {a, {kCustomIndex, 5}, 0};
    Run(KernelId::FreeAllocationJobA, &job);
    job.pointer = b;
    Run(KernelId::FreeAllocationJobB, &job);
    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Direct release raises the alignment to 64; the release step describes one byte.
    EXPECT_EQ(Describe(requests[0]), Describe(Request(a, 0, {kCustomIndex, 5}, 1, 1, 6)));
    EXPECT_EQ(Describe(requests[1]), Describe(Request(b, 0, {kCustomIndex, 5}, 1, 1, 0)));
    EXPECT_EQ(recorder.LiveBlocks(), 0u);
}

// TEST_P only defines the test bodies. Without this instantiation they would have no parameter and
// would not run.
INSTANTIATE_FOR_BOTH_BUILDS(ContainerJobsTest);

} // namespace
} // namespace jobkernels::testing
