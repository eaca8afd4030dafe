// Block streams through the dispatchers of their create and dispose jobs, in both builds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "JobKernels/Frame/UnsafeBlockStream.h"
#include "Tests/JobKernels/Support/CustomAllocatorRecorder.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

using kernelhost::AllocationCall;

constexpr uint16_t kCustomIndex = 200;

// Builds stream handles over data records in host memory. A handle is a small value that the jobs
// receive as a copy, while the record it points to is shared, so a test can read a job's results
// through its own handle.
class UnsafeBlockStreamTest : public KernelBuildTest
{
protected:
    // A stream whose data record comes from the host's allocator of the given value.
    UnsafeBlockStream NewStream(uint32_t allocator)
    {
        auto* data = static_cast<BlockStreamData*>(m_Bed->HostBlock(sizeof(BlockStreamData), allocator));
        // Fresh host blocks are filled with 0xCD, so without this the block lists and range table
        // would start out as garbage pointers and counts.
        std::memset(data, 0, sizeof *data);
        // The allocator value holds the index in its low 16 bits and the version in the high 16: 2
        // | 1 << 16 is index 2, version 1.
        data->blockAllocator = {uint16_t(allocator), uint16_t(allocator >> 16)};
        UnsafeBlockStream stream = {};
        stream.pointer = data;
        stream.allocatorIndex = uint16_t(allocator);
        stream.allocatorVersion = uint16_t(allocator >> 16);
        return stream;
    }

    // Returns the record itself, not a copy. The reference is valid only until a destroy job frees
    // the record.
    static BlockStreamData& Data(const UnsafeBlockStream& stream)
    {
        return *static_cast<BlockStreamData*>(stream.pointer);
    }

    static bool AllZero(const void* bytes, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(bytes);
        for (size_t i = 0; i < size; ++i)
            if (p[i] != 0)
                return false;
        return true;
    }
};

// Five jobs read the same count, 3, from three kinds of source: the first element of an array, the
// length of a vector, or a pointed-to integer. The expected allocation and range table are the
// same for all of them.
TEST_P(UnsafeBlockStreamTest, EveryCreateJobMakesAZeroedRangeTableOfItsCount)
{
    // The second element differs from the count, so a job that read the wrong element would not
    // end up with 3 ranges.
    const int32_t array[] = {3, 99};
    // The vector has a length but no storage, so the job has to take its count from the length and
    // leave the elements unread.
    UnsafeVector vector = {nullptr, 3, 0, {}, 0};
    const int32_t count = 3;
    for (KernelId kernel : {KernelId::CreateBlockStreamFromArrayJobA, KernelId::CreateBlockStreamFromArrayJobB,
                            KernelId::CreateBlockStreamFromVectorJobA, KernelId::CreateBlockStreamFromVectorJobB,
                            KernelId::CreateBlockStreamFromPointerJob})
    {
        const uint32_t allocator = 2 | 1u << 16;
        UnsafeBlockStream stream = NewStream(allocator);
        CreateBlockStreamFromArrayJobData fromArray = {stream, array, 2, 0};
        CreateBlockStreamFromVectorJobData fromVector = {stream, &vector};
        CreateBlockStreamFromPointerJobData fromPointer = {stream, &count};
        // The job data must match the layout the kernel expects. The pointer is untyped, so a
        // kernel added to the list above without a branch here would be given the array version.
        void* job =
            kernel == KernelId::CreateBlockStreamFromPointerJob ? static_cast<void*>(&fromPointer)
            : kernel == KernelId::CreateBlockStreamFromVectorJobA || kernel == KernelId::CreateBlockStreamFromVectorJobB
                ? static_cast<void*>(&fromVector)
                : static_cast<void*>(&fromArray);
        m_Bed->Allocator().ClearLog();
        EXPECT_FALSE(m_Bed->RunSingle(kernel, job).aborted);

        const auto log = m_Bed->Allocator().Log();
        ASSERT_EQ(log.size(), 1u) << kKernels[int(kernel)].name;
        EXPECT_EQ(log[0].call, AllocationCall::MallocTracked);
        // 3 ranges of 24 bytes each. The alignment of 64 below is the same value that the stored
        // request holds as its base-2 logarithm, 6.
        EXPECT_EQ(log[0].size, 72u);
        EXPECT_EQ(log[0].alignment, 64);
        EXPECT_EQ(log[0].allocator, 2); // asked under the index alone
        const BlockStreamData& data = Data(stream);
        EXPECT_EQ(data.rangeCount, 3);
        EXPECT_EQ(data.rangeTable.pointer, log[0].pointer);
        EXPECT_EQ(data.rangeTable.items, 3);
        EXPECT_EQ(data.rangeTable.allocatorIndex, 2);
        EXPECT_EQ(data.rangeTable.allocatorVersion, 1);
        EXPECT_EQ(data.rangeTable.bytesPerItem, 24);
        EXPECT_EQ(data.rangeTable.allocatedItems, 3);
        EXPECT_EQ(data.rangeTable.log2Alignment, 6);
        // Fresh host blocks are filled with 0xCD, so only the job can have cleared them.
        EXPECT_TRUE(AllZero(data.rangeTable.pointer, 72)) << kKernels[int(kernel)].name;
    }
}

TEST_P(UnsafeBlockStreamTest, CreateFromArrayWithNoPositiveCountLeavesTheStreamAlone)
{
    struct Case
    {
        int32_t length;
        int32_t first;
    };
    // The first case has length 0 but a 5 behind the pointer: a job that ignored the length would
    // create five ranges instead of none. The other two have an element to read, but its value, 0
    // or -4, is not a positive count.
    for (const Case& c : {Case{0, 5}, Case{1, 0}, Case{1, -4}})
    {
        UnsafeBlockStream stream = NewStream(2);
        const BlockStreamData before = Data(stream);
        const int32_t array[] = {c.first};
        CreateBlockStreamFromArrayJobData job = {stream, array, c.length, 0};
        m_Bed->Allocator().ClearLog();
        m_Bed->RunSingle(KernelId::CreateBlockStreamFromArrayJobA, &job);
        EXPECT_TRUE(m_Bed->Allocator().Log().empty());
        EXPECT_EQ(std::memcmp(&before, &Data(stream), sizeof before), 0);
    }
}

// The recorder returns memory but leaves allocatedItems at 0. A job that cleared allocatedItems *
// 24 bytes would clear nothing, so the size has to come from the requested count: 5 * 24 = 120
// bytes.
TEST_P(UnsafeBlockStreamTest, CreateZeroesTheRangesItAskedForWhenACustomAllocatorLeavesTheCountsAlone)
{
    CustomAllocatorRecorder recorder(m_Bed->AllocatorTable(), kCustomIndex);
    UnsafeBlockStream stream = NewStream(2);
    // Only the handle switches to the custom allocator; the data record itself still comes from
    // the host's allocator 2. The range table must therefore be requested under the handle's index
    // and version.
    stream.allocatorIndex = kCustomIndex;
    stream.allocatorVersion = 9;
    const int32_t count = 5;
    CreateBlockStreamFromPointerJobData job = {stream, &count};
    m_Bed->RunSingle(KernelId::CreateBlockStreamFromPointerJob, &job);

    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // A null pointer with a non-zero item count asks for new memory. The destroy test further down
    // sees the reverse, a block with zero items, which gives it back.
    EXPECT_EQ(requests[0].pointer, nullptr);
    EXPECT_EQ(requests[0].items, 5);
    EXPECT_EQ(requests[0].allocatorIndex, kCustomIndex);
    EXPECT_EQ(requests[0].allocatorVersion, 9);
    EXPECT_EQ(requests[0].bytesPerItem, 24);
    EXPECT_EQ(requests[0].allocatedItems, 0);
    EXPECT_EQ(requests[0].log2Alignment, 6);
    const BlockStreamData& data = Data(job.stream);
    EXPECT_EQ(data.rangeCount, 5);
    EXPECT_EQ(data.rangeTable.allocatedItems, 0); // stored as the allocator returned it
    ASSERT_NE(data.rangeTable.pointer, nullptr);
    EXPECT_TRUE(AllZero(data.rangeTable.pointer, 5 * 24));
}

TEST_P(UnsafeBlockStreamTest, DestroyGivesBackEveryBlockTheRangeTableAndTheDataThenClearsTheHandle)
{
    for (KernelId kernel : {KernelId::DestroyBlockStreamJobA, KernelId::DestroyBlockStreamJobB})
    {
        DestroyBlockStreamJobData job = {NewStream(4 | 2u << 16)};
        BlockStreamData& data = Data(job.stream);
        data.blockAllocator = {1, 0}; // blocks go back whatever the index
        // Two lists of two blocks each. The array of heads lives on the test's stack, and the
        // expected frees below do not include it.
        void* lists[2];
        std::vector<void*> blocks;
        for (void*& head : lists)
        {
            // The first pointer-sized bytes of a block hold the address of the next one, and null
            // ends the list. Blocks are recorded in the order a walk from the head meets them,
            // which is also the order in which they should be freed.
            void* second = m_Bed->HostBlock(kBlockStreamBlockSize, 1);
            void* first = m_Bed->HostBlock(kBlockStreamBlockSize, 1);
            *static_cast<void**>(second) = nullptr;
            *static_cast<void**>(first) = second;
            head = first;
            blocks.push_back(first);
            blocks.push_back(second);
        }
        data.blockLists = lists;
        data.blockListCount = 2;
        const int32_t count = 2;
        CreateBlockStreamFromPointerJobData create = {job.stream, &count};
        m_Bed->RunSingle(KernelId::CreateBlockStreamFromPointerJob, &create);
        // Both addresses are saved before the destroy job runs, because it frees the record and
        // clears the handle, after which neither could be read.
        void* table = data.rangeTable.pointer;
        void* dataBlock = job.stream.pointer;

        m_Bed->Allocator().ClearLog();
        m_Bed->RunSingle(kernel, &job);
        std::vector<std::pair<void*, int32_t>> frees;
        for (const auto& event : m_Bed->Allocator().Log())
            frees.push_back({event.pointer, event.allocator});
        // The order matters as well as the set: the record goes last because it holds the block
        // lists and the table's pointer. The table's allocator value is 4 + 2 * 65536 = 131076,
        // version included, while the record is freed under plain 4.
        const std::vector<std::pair<void*, int32_t>> expected = {{blocks[0], 1}, {blocks[1], 1},       {blocks[2], 1},
                                                                 {blocks[3], 1}, {table, 4 | 2 << 16}, {dataBlock, 4}};
        // The table under the stored request's whole value, the data record under its index.
        EXPECT_EQ(frees, expected) << kKernels[int(kernel)].name;
        EXPECT_TRUE(AllZero(&job.stream, sizeof job.stream));
    }
}

TEST_P(UnsafeBlockStreamTest, DestroyOfAHandleWithoutDataChangesNothing)
{
    DestroyBlockStreamJobData job = {};
    // The non-zero fields make an unwanted clear visible. With an all-zero handle, a job that
    // reset it would look the same as one that left it alone.
    job.stream.items = 7;
    job.stream.allocatorIndex = 3;
    const DestroyBlockStreamJobData before = job;
    m_Bed->Allocator().ClearLog();
    m_Bed->RunSingle(KernelId::DestroyBlockStreamJobA, &job);
    m_Bed->RunSingle(KernelId::DestroyBlockStreamJobB, &job);
    EXPECT_TRUE(m_Bed->Allocator().Log().empty());
    EXPECT_EQ(std::memcmp(&before, &job, sizeof job), 0);
}

// Blocks, range table and record all belong to the custom allocator here, so every free must reach
// it as a request with zero items.
TEST_P(UnsafeBlockStreamTest, DestroyThroughACustomAllocatorHandsItTheStoredRequests)
{
    CustomAllocatorRecorder recorder(m_Bed->AllocatorTable(), kCustomIndex);
    auto* data = static_cast<BlockStreamData*>(recorder.Adopt(sizeof(BlockStreamData)));
    std::memset(data, 0, sizeof *data);
    data->blockAllocator = {kCustomIndex, 1};
    void* block = recorder.Adopt(kBlockStreamBlockSize);
    *static_cast<void**>(block) = nullptr;
    void* lists[] = {block};
    data->blockLists = lists;
    data->blockListCount = 1;
    DestroyBlockStreamJobData job = {};
    job.stream.pointer = data;
    job.stream.allocatorIndex = kCustomIndex;
    job.stream.items = 1;
    const int32_t count = 4;
    CreateBlockStreamFromPointerJobData create = {job.stream, &count};
    m_Bed->RunSingle(KernelId::CreateBlockStreamFromPointerJob, &create);
    // Drops the request made by the create job, so that indexes 0 to 2 below are the destroy job's
    // own: block, range table, record.
    recorder.ClearRequests();

    m_Bed->RunSingle(KernelId::DestroyBlockStreamJobA, &job);
    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].pointer, block);
    EXPECT_EQ(requests[0].items, 0);
    // A block carries no stored request of its own, so this one describes it as
    // kBlockStreamBlockSize items of one byte each.
    EXPECT_EQ(requests[0].allocatedItems, kBlockStreamBlockSize);
    EXPECT_EQ(requests[0].bytesPerItem, 1);
    EXPECT_EQ(requests[0].log2Alignment, 6);
    EXPECT_EQ(requests[1].items, 0);
    EXPECT_EQ(requests[1].bytesPerItem, 24);
    EXPECT_EQ(requests[2].pointer, data);
    EXPECT_EQ(requests[2].items, 0);
    // The two adopted blocks and the table from the create job have all been returned, so nothing
    // leaks.
    EXPECT_EQ(recorder.LiveBlocks(), 0u);
    EXPECT_TRUE(AllZero(&job.stream, sizeof job.stream));
}

// Supplies the build parameter; without it none of the TEST_P cases above would run.
INSTANTIATE_FOR_BOTH_BUILDS(UnsafeBlockStreamTest);

} // namespace
} // namespace jobkernels::testing
