// The allocation layer, called as the kernels of the SSE2 build call it, against the host's
// tracking allocator and a recording custom allocator.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include <gtest/gtest.h>

#include <vector>

#include "JobKernels/Frame/AllocatorRealloc.h"
#include "Tests/JobKernels/Support/CustomAllocatorRecorder.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{
namespace
{

using kernelhost::AllocationCall;
using namespace jobkernels::sse2;

// The tests below use indices 0 to 4 for the built-in allocators. Index 300 reaches the
// CustomAllocatorRecorder that a test sets up on the bed's allocator table.
constexpr uint16_t kCustomIndex = 300;

class AllocatorReallocTest : public ::testing::Test
{
protected:
    AllocatorReallocTest() : m_Bed(KernelBuildChoice::Sse2) {}

    // Runs after every test body, so misuse noticed by the tracking allocator fails a test even
    // when its own expectations hold. The streamed errors.front() is evaluated only when the check
    // fails, so it is not called on an empty list.
    void TearDown() override
    {
        const auto errors = m_Bed.Allocator().Errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    std::vector<kernelhost::AllocationEvent> Log() { return m_Bed.Allocator().Log(); }

    KernelTestBed m_Bed;
};

TEST_F(AllocatorReallocTest, AlignmentIsRaisedToSixtyFourAndLargerOnesKept)
{
    struct Case
    {
        int32_t alignment;
        int32_t expected;
    };
    // 64 is the floor: 1 and 16 are raised to it, 64 stays, and 128 is already larger and passes
    // through unchanged.
    for (const Case& c : {Case{1, 64}, Case{16, 64}, Case{64, 64}, Case{128, 128}})
    {
        m_Bed.Allocator().ClearLog();
        void* block = AllocatorRealloc(nullptr, 0, 1, {2, 0}, 100, c.alignment);
        const auto log = Log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].call, AllocationCall::MallocTracked);
        EXPECT_EQ(log[0].size, 100u);
        EXPECT_EQ(log[0].alignment, c.expected) << c.alignment;
        EXPECT_EQ(log[0].pointer, block);
        // A new count of 0 turns the call into a release. The item size and alignment given here
        // differ from those of the allocation. The ClearLog at the top of the loop keeps this free
        // out of the next case's log.
        AllocatorRealloc(block, 1, 0, {2, 0}, 1, 1);
    }
}

TEST_F(AllocatorReallocTest, ACustomAllocatorReceivesTheLogarithmOfTheRaisedAlignment)
{
    CustomAllocatorRecorder recorder(m_Bed.AllocatorTable(), kCustomIndex);
    // Each pass sends an allocation and then a release, so requests 0 and 2 are the allocations
    // and 1 and 3 the releases. Alignment 16 is raised to 64, which is 2^6, and 128 is 2^7, hence
    // the expected 6 and 7.
    for (int32_t alignment : {16, 128})
    {
        void* block = AllocatorRealloc(nullptr, 0, 3, {kCustomIndex, 4}, 8, alignment);
        AllocatorRealloc(block, 3, 0, {kCustomIndex, 4}, 8, alignment);
    }
    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].log2Alignment, 6);
    EXPECT_EQ(requests[2].log2Alignment, 7);
    EXPECT_EQ(requests[0].items, 3);
    EXPECT_EQ(requests[0].bytesPerItem, 8);
    EXPECT_EQ(requests[0].allocatedItems, 0);
    EXPECT_EQ(requests[0].allocatorVersion, 4);
    // A release is recognised by its zero item count. The old count, 3, travels in allocatedItems,
    // so the custom allocator can tell how large the block was.
    EXPECT_EQ(requests[1].items, 0);
    EXPECT_EQ(requests[1].allocatedItems, 3);
    EXPECT_EQ(recorder.LiveBlocks(), 0u);
}

// Resizing takes a new block, copies min(from, to) items and frees the old block, in that order.
// Both cases have a minimum of 4, so one loop over four items checks the copy for shrinking and
// for growing.
TEST_F(AllocatorReallocTest, ResizingABuiltInBlockMovesTheSmallerCountThenFreesTheOldBlock)
{
    struct Case
    {
        int64_t from;
        int64_t to;
    };
    for (const Case& c : {Case{10, 4}, Case{4, 10}})
    {
        auto* old = static_cast<int32_t*>(AllocatorRealloc(nullptr, 0, c.from, {3, 0}, 4, 4));
        for (int32_t i = 0; i < c.from; ++i)
            old[i] = 1000 + i;
        // Cleared after the first allocation, so that the log holds just the two calls of the
        // resize: the new block, then the free of the old one.
        m_Bed.Allocator().ClearLog();
        auto* grown = static_cast<int32_t*>(AllocatorRealloc(old, c.from, c.to, {3, 0}, 4, 4));
        const auto log = Log();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].call, AllocationCall::MallocTracked);
        EXPECT_EQ(log[0].size, uint64_t(c.to) * 4);
        EXPECT_EQ(log[1].call, AllocationCall::FreeTracked);
        EXPECT_EQ(log[1].pointer, old);
        for (int32_t i = 0; i < 4; ++i)
            EXPECT_EQ(grown[i], 1000 + i);
        if (c.to > c.from)
        {
            EXPECT_EQ(grown[4], int32_t(0xCDCDCDCD)); // not copied: still the host's fill
        }
        AllocatorRealloc(grown, c.to, 0, {3, 0}, 4, 4);
    }
}

TEST_F(AllocatorReallocTest, ReleaseStepSkipsNoFreeWhileDirectReleaseReachesTheHost)
{
    void* block = m_Bed.HostBlock(32, 1);
    m_Bed.Allocator().ClearLog();
    // Index 1 stands for NoFree. The release step makes no host call for it, so the block is still
    // live and can be given back by AllocatorRealloc below, which does not make that exception.
    ReleaseBlock(block, {1, 0}, 1, 1, 0);
    EXPECT_TRUE(Log().empty());

    AllocatorRealloc(block, 1, 0, {1, 0}, 1, 1);
    auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].call, AllocationCall::FreeTracked);
    EXPECT_EQ(log[0].pointer, block);
    EXPECT_EQ(log[0].allocator, 1);
}

TEST_F(AllocatorReallocTest, BuiltInIndexZeroIsPassedAsValueZeroWhateverTheVersion)
{
    void* block = m_Bed.HostBlock(32, 0);
    m_Bed.Allocator().ClearLog();
    // Version 5 would add 5 << 16 = 327680 to the value if it were packed as for other indices.
    // The host must see plain 0.
    ReleaseBlock(block, {0, 5}, 1, 1, 0);
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].pointer, block);
    EXPECT_EQ(log[0].allocator, 0);
}

TEST_F(AllocatorReallocTest, BuiltInValueCarriesTheVersionInItsHighHalf)
{
    m_Bed.Allocator().ClearLog();
    void* block = AllocatorRealloc(nullptr, 0, 1, {4, 3}, 16, 64);
    AllocatorRealloc(block, 1, 0, {4, 3}, 1, 1);
    const auto log = Log();
    ASSERT_EQ(log.size(), 2u);
    // The shift binds tighter than the OR: 3 << 16 is 196608, and with index 4 the value is
    // 196612. The release has to pass the same value as the allocation.
    EXPECT_EQ(log[0].allocator, 4 | 3 << 16);
    EXPECT_EQ(log[1].allocator, 4 | 3 << 16);
}

TEST_F(AllocatorReallocTest, ACustomAllocatorThatWritesNoPointerHandsBackThePointerPassedIn)
{
    CustomAllocatorRecorder recorder(m_Bed.AllocatorTable(), kCustomIndex);
    recorder.SetWritesPointer(false);
    EXPECT_EQ(AllocatorRealloc(nullptr, 0, 1, {kCustomIndex, 0}, 64, 64), nullptr);
    int32_t existing[4] = {};
    // The old pointer comes back although 8 items were asked for in place of 4, so a non-null
    // result alone does not tell a caller that the block has grown.
    EXPECT_EQ(AllocatorRealloc(existing, 4, 8, {kCustomIndex, 0}, 4, 64), existing);
    EXPECT_EQ(AllocateBlock({kCustomIndex, 0}, 2, 8), nullptr);
}

TEST_F(AllocatorReallocTest, ACustomRequestBeyondThirtyTwoBitCountsIsRefusedUnsent)
{
    CustomAllocatorRecorder recorder(m_Bed.AllocatorTable(), kCustomIndex);
    // Item size and item count are each tried beyond the signed 32-bit range: 3 << 30 is
    // 3221225472 bytes in one item, and 1 << 32 is the count of one-byte items. The int64_t casts
    // keep the shifts themselves from overflowing. The empty request list then shows that the
    // refusal comes before the allocator is called.
    EXPECT_EQ(AllocatorRealloc(nullptr, 0, 1, {kCustomIndex, 0}, int64_t(3) << 30, 64), nullptr);
    EXPECT_EQ(AllocatorRealloc(nullptr, 0, int64_t(1) << 32, {kCustomIndex, 0}, 1, 64), nullptr);
    EXPECT_TRUE(recorder.Requests().empty());
    // The limit for a custom allocator is 2^31 - 1 bytes: 2147483647 is accepted and 2147483648
    // refused. A built-in index is not held to it and accepts 2^40.
    EXPECT_FALSE(CanAllocateBytes({kCustomIndex, 0}, uint64_t(1) << 31));
    EXPECT_TRUE(CanAllocateBytes({kCustomIndex, 0}, (uint64_t(1) << 31) - 1));
    EXPECT_TRUE(CanAllocateBytes({2, 0}, uint64_t(1) << 40));
}
} // namespace
} // namespace jobkernels::testing
