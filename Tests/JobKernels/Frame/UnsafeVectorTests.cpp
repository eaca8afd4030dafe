// Unsafe vectors, operated as the kernels of the SSE2 build operate them.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include <gtest/gtest.h>

#include "JobKernels/Frame/UnsafeVector.h"
#include "Tests/JobKernels/Support/CustomAllocatorRecorder.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{
namespace
{

using kernelhost::AllocationCall;
using namespace jobkernels::sse2;

// Runs append, grow and set-capacity on an untyped vector and checks its capacity, length and the
// requests that reach the allocator. The vector does not record its element type: a call names it
// or deduces it from the appended value, so one vector must be used with the same type throughout.
// Element supplies types of chosen size and alignment for this. Storage is given back by setting
// the capacity to zero, which has to happen before TearDown ends a test that uses the bed's
// tracked allocator.
template <size_t Size, size_t Align>
struct alignas(Align) Element
{
    uint8_t bytes[Size];
};

class UnsafeVectorTest : public ::testing::Test
{
protected:
    UnsafeVectorTest() : m_Bed(KernelBuildChoice::Sse2) {}

    void TearDown() override
    {
        const auto errors = m_Bed.Allocator().Errors();
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    KernelTestBed m_Bed;
};

// Appends one element to an empty vector and releases it again. An ASSERT in here returns from
// this helper alone, so the caller goes on to its next element type.
template <typename T>
void ExpectFirstAppendAllocates(KernelTestBed& bed, int32_t capacity)
{
    // The nonzero version 7 lets the check on the logged allocator show that the version is
    // dropped.
    UnsafeVector vector = {nullptr, 0, 0, {2, 7}, 0};
    bed.Allocator().ClearLog();
    UnsafeVectorAppend(&vector, &vector.allocator, T{});
    EXPECT_EQ(vector.capacity, capacity) << sizeof(T);
    EXPECT_EQ(vector.length, 1);
    const auto log = bed.Allocator().Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].size, uint64_t(capacity) * sizeof(T));
    EXPECT_EQ(log[0].alignment, 64);
    EXPECT_EQ(log[0].allocator, 2); // built-in allocations carry the index alone
    UnsafeVectorSetCapacity<T>(&vector, &vector.allocator, 0);
}

TEST_F(UnsafeVectorTest, FirstAppendAllocatesAtLeastSixtyFourBytesOfElements)
{
    ExpectFirstAppendAllocates<int32_t>(m_Bed, 16);
    ExpectFirstAppendAllocates<uint64_t>(m_Bed, 8);
    // 64 / 20 gives 3 elements, rounded up to the power of two 4. An 88-byte element exceeds 64
    // bytes, so its capacity is the minimum of 1.
    ExpectFirstAppendAllocates<Element<20, 4>>(m_Bed, 4);
    ExpectFirstAppendAllocates<Element<88, 8>>(m_Bed, 1);
}

TEST_F(UnsafeVectorTest, SeventeenthAppendDoublesTheCapacityAndKeepsTheElements)
{
    UnsafeVector vector = {nullptr, 0, 0, {2, 0}, 0};
    // Sixteen 4-byte elements fill the first 64-byte block exactly, so the next append must grow.
    for (int32_t i = 0; i < 16; ++i)
        UnsafeVectorAppend(&vector, &vector.allocator, 100 + i);
    void* old = vector.pointer;
    m_Bed.Allocator().ClearLog();
    UnsafeVectorAppend(&vector, &vector.allocator, 116);
    EXPECT_EQ(vector.capacity, 32);
    EXPECT_EQ(vector.length, 17);
    for (int32_t i = 0; i < 17; ++i)
        EXPECT_EQ(static_cast<int32_t*>(vector.pointer)[i], 100 + i);
    const auto log = m_Bed.Allocator().Log();
    ASSERT_EQ(log.size(), 2u);
    // The new block, 32 * 4 = 128 bytes, is obtained before the old one is freed, so the elements
    // can be copied between them.
    EXPECT_EQ(log[0].call, AllocationCall::MallocTracked);
    EXPECT_EQ(log[0].size, 128u);
    EXPECT_EQ(log[1].call, AllocationCall::FreeTracked);
    EXPECT_EQ(log[1].pointer, old);
    UnsafeVectorSetCapacity<int32_t>(&vector, &vector.allocator, 0);
    EXPECT_EQ(vector.pointer, nullptr);
    EXPECT_EQ(vector.length, 0);
}

TEST_F(UnsafeVectorTest, SetCapacityBelowTheLengthTruncatesIt)
{
    UnsafeVector vector = {nullptr, 0, 0, {2, 0}, 0};
    // Growing for 20 raises the length by 20 as well as rounding the capacity up to 32.
    UnsafeVectorGrowFor<int32_t>(&vector, &vector.allocator, 20);
    EXPECT_EQ(vector.length, 20);
    EXPECT_EQ(vector.capacity, 32);
    UnsafeVectorSetCapacity<int32_t>(&vector, &vector.allocator, 5);
    // An explicit capacity is taken as given, not rounded to a power of two or raised to 64 bytes.
    EXPECT_EQ(vector.capacity, 5);
    EXPECT_EQ(vector.length, 5);
    // A negative capacity counts as zero and releases the storage.
    UnsafeVectorSetCapacity<int32_t>(&vector, &vector.allocator, -3);
    EXPECT_EQ(vector.capacity, 0);
    EXPECT_EQ(vector.pointer, nullptr);
}

TEST_F(UnsafeVectorTest, SetCapacityZeroOnNoFreeClearsWithoutReleasing)
{
    void* storage = m_Bed.HostBlock(64, 1);
    UnsafeVector vector = {storage, 4, 16, {1, 0}, 0};
    m_Bed.Allocator().ClearLog();
    UnsafeVectorSetCapacity<int32_t>(&vector, &vector.allocator, 0);
    EXPECT_TRUE(m_Bed.Allocator().Log().empty());
    EXPECT_EQ(vector.pointer, nullptr);
    EXPECT_EQ(vector.capacity, 0);
    EXPECT_EQ(vector.length, 0);
    // The vector has dropped its pointer without freeing the block, so the test has to release it.
    m_Bed.Allocator().Release(storage);
}

TEST_F(UnsafeVectorTest, ACustomAllocatorSeesElementCountsAndTheElementAlignment)
{
    constexpr uint16_t kIndex = 400;
    CustomAllocatorRecorder recorder(m_Bed.AllocatorTable(), kIndex);
    UnsafeVector vector = {nullptr, 0, 0, {kIndex, 3}, 0};
    using Pair = Element<8, 4>;
    UnsafeVectorGrowFor<Pair>(&vector, &vector.allocator, 3);
    void* first = vector.pointer;
    UnsafeVectorGrowFor<Pair>(&vector, &vector.allocator, 9);
    const auto requests = recorder.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Three 8-byte elements are raised to 64 / 8 = 8. The final 6 is the base-2 logarithm of the
    // 64-byte alignment, and the custom allocator receives the full handle, version included.
    EXPECT_EQ(Describe(requests[0]), Describe(Request(nullptr, 8, {kIndex, 3}, 8, 0, 6)));
    EXPECT_EQ(Describe(requests[1]), Describe(Request(nullptr, 16, {kIndex, 3}, 8, 0, 6)));
    // The old storage goes back by the release step, described by the element's own alignment.
    EXPECT_EQ(Describe(requests[2]), Describe(Request(first, 0, {kIndex, 3}, 8, 8, 2)));
    // The vector still holds its 16-element block.
    EXPECT_EQ(recorder.LiveBlocks(), 1u);
}

// Needs no bed, since the function computes a capacity without allocating.
TEST(UnsafeVectorGrowthTest, CapacityIsTheNextPowerOfTwoCappedAtTheLargestCount)
{
    struct Case
    {
        int32_t n;
        int32_t elementSize;
        int32_t expected;
    };
    const Case cases[] = {
        {1, 4, 16}, {17, 4, 32}, {1, 112, 1}, {3, 72, 4}, {0x40000001, 4, 0x7fffffff}, {0x7fffffff, 1, 0x7fffffff},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UnsafeVectorGrownCapacity(c.n, c.elementSize), c.expected) << c.n << " x " << c.elementSize;
}

} // namespace
} // namespace jobkernels::testing
