// The single-threaded hash container, operated as the kernels of the SSE2 build operate it.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "JobKernels/Frame/UnsafeHashContainer.h"
#include "Tests/JobKernels/Support/CustomAllocatorRecorder.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{
namespace
{

using kernelhost::AllocationCall;
using namespace jobkernels::sse2;

// Adds keys to a single-threaded hash container, looks them up, resizes it, and checks entry
// indices, capacities and the allocator's log. A test takes an unallocated container from
// NewContainer, lets the first add create its storage, then reads the fields and raw arrays
// directly. Values, keys, links and buckets share one block, so an entry index addresses a value,
// a key and a link alike, and a resize can renumber entries. Containers made by NewContainer stay
// in the fixture, which releases their blocks in its destructor.
class UnsafeHashContainerTest : public ::testing::Test
{
protected:
    UnsafeHashContainerTest() : m_Bed(KernelBuildChoice::Sse2) {}

    ~UnsafeHashContainerTest() override
    {
        // The destructor body runs before the members are destroyed, so the bed's allocator still
        // exists here. A new count of 0 turns the reallocation into a release, and freeing values
        // frees the keys, links and buckets with it. A container whose growth was refused still
        // has null values and is skipped.
        for (UnsafeHashContainer& container : m_Containers)
            if (container.values != nullptr)
                AllocatorRealloc(container.values, 1, 0, {container.allocatorIndex, container.allocatorVersion}, 1, 1);
    }

    void TearDown() override
    {
        const auto errors = m_Bed.Allocator().Errors();
        // The streamed front() is evaluated only when the expectation fails, so it is not called
        // on an empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    UnsafeHashContainer& NewContainer(uint32_t log2MinGrowth, int32_t valueSize, uint16_t allocator = 2)
    {
        UnsafeHashContainer container = {};
        container.log2MinGrowth = log2MinGrowth;
        container.valueSize = valueSize;
        // -1 marks an empty free list. The zero left by the initializer would offer entry 0 as
        // free.
        container.firstFreeIndex = -1;
        container.allocatorIndex = allocator;
        m_Containers.push_back(container);
        // The reference stays valid when a test asks for more containers, because push_back on a
        // deque does not move existing elements.
        return m_Containers.back();
    }

    static int32_t ValueOf(const UnsafeHashContainer& container, int32_t index)
    {
        int32_t value;
        // Copies bytes because a value may be unaligned, and widens the index first so the offset
        // is computed in 64 bits. It reads four bytes whatever valueSize is, so it suits
        // containers with values of at least that size.
        std::memcpy(&value, container.values + int64_t(index) * container.valueSize, sizeof value);
        return value;
    }

    KernelTestBed m_Bed;
    std::deque<UnsafeHashContainer> m_Containers; // the blocks they hold are released at the end
};

TEST_F(UnsafeHashContainerTest, FirstAddGrowsByTheMinimumStep)
{
    // A growth exponent of 8 gives 1 << 8 = 256 entries on the first add, with two buckets per
    // entry.
    UnsafeHashContainer& container = NewContainer(8, 4);
    const uint64_t key = 42;
    EXPECT_EQ(UnsafeHashContainerTryAdd(&container, &key), 0);
    EXPECT_EQ(container.capacity, 256);
    EXPECT_EQ(container.bucketCapacity, 512);
    EXPECT_EQ(container.count, 1);
}

TEST_F(UnsafeHashContainerTest, WithoutAGrowthStepCapacityAndBucketsDouble)
{
    UnsafeHashContainer& container = NewContainer(0, 0);
    // Capacity after each add: key 0 grows 0 to 1, key 1 to 2, key 2 to 4, key 3 fits, and key 4
    // grows it to 8.
    const int32_t capacities[] = {1, 2, 4, 4, 8};
    for (uint64_t key = 0; key < 5; ++key)
    {
        EXPECT_EQ(UnsafeHashContainerTryAdd(&container, &key), int32_t(key));
        EXPECT_EQ(container.capacity, capacities[key]);
        EXPECT_EQ(container.bucketCapacity, 2 * capacities[key]);
    }
}

TEST_F(UnsafeHashContainerTest, OddValueSizesKeepEveryKeyAndValue)
{
    // Values of 3 bytes leave the keys and links of the first, small blocks unaligned.
    UnsafeHashContainer& container = NewContainer(0, 3);
    for (uint64_t key = 0; key < 20; ++key)
    {
        const int32_t index = UnsafeHashContainerTryAdd(&container, &key);
        ASSERT_GE(index, 0);
        // Stores the three low bytes of the key on this little-endian target, enough for keys
        // below 2^24.
        std::memcpy(container.values + int64_t(index) * 3, &key, 3);
    }
    // Looking up after the last add makes the early entries prove that they survived several
    // resizes.
    for (uint64_t key = 0; key < 20; ++key)
    {
        const int32_t index = UnsafeHashContainerFind(&container, key);
        ASSERT_GE(index, 0);
        // Zeroed first because the copy fills three of the eight bytes.
        uint64_t value = 0;
        std::memcpy(&value, container.values + int64_t(index) * 3, 3);
        EXPECT_EQ(value, key);
    }
}

TEST_F(UnsafeHashContainerTest, AddingAPresentKeyFailsAndLeavesTheCount)
{
    // An exponent of 4 leaves room for 16 entries, so the second add returns -1 for the duplicate
    // and not for lack of space.
    UnsafeHashContainer& container = NewContainer(4, 0);
    const uint64_t key = 0xDEADBEEFull;
    EXPECT_GE(UnsafeHashContainerTryAdd(&container, &key), 0);
    EXPECT_EQ(UnsafeHashContainerTryAdd(&container, &key), -1);
    EXPECT_EQ(container.count, 1);
}

TEST_F(UnsafeHashContainerTest, KeysAndValuesSurviveAResizeRenumberedInChainOrder)
{
    UnsafeHashContainer& container = NewContainer(0, 4);
    for (uint64_t key = 1; key <= 8; ++key)
    {
        const int32_t index = UnsafeHashContainerTryAdd(&container, &key);
        ASSERT_GE(index, 0);
        const int32_t value = int32_t(key * 10);
        std::memcpy(container.values + int64_t(index) * 4, &value, 4);
    }
    ASSERT_EQ(container.capacity, 8);
    // The order a resize visits: buckets ascending, each chain from its head.
    std::vector<uint64_t> expectedOrder;
    // Must run before the resize, which replaces the arrays walked here. A negative link ends a
    // chain.
    for (int32_t bucket = 0; bucket < container.bucketCapacity; ++bucket)
        for (int32_t i = container.buckets[bucket]; i >= 0; i = container.next[i])
        {
            uint64_t key;
            std::memcpy(&key, container.keys + int64_t(i) * 8, 8);
            expectedOrder.push_back(key);
        }
    void* oldBlock = container.values;
    m_Bed.Allocator().ClearLog();
    ASSERT_TRUE(UnsafeHashContainerResize(&container, 64, 128));
    const auto log = m_Bed.Allocator().Log();
    ASSERT_EQ(log.size(), 2u);
    // An entry takes 4 value + 8 key + 4 link bytes, a bucket 4: 64 * 16 + 128 * 4 = 1536.
    EXPECT_EQ(log[0].size, 64u * 16 + 128u * 4);
    EXPECT_EQ(log[1].pointer, oldBlock);

    for (int32_t index = 0; index < int32_t(expectedOrder.size()); ++index)
    {
        // The new index is the key's position in the walk of the old chains, so an index kept from
        // before a resize may name another entry.
        EXPECT_EQ(UnsafeHashContainerFind(&container, expectedOrder[index]), index);
        EXPECT_EQ(ValueOf(container, index), int32_t(expectedOrder[index] * 10));
    }
    const uint64_t absent = 99;
    EXPECT_EQ(UnsafeHashContainerFind(&container, absent), -1);
}

TEST_F(UnsafeHashContainerTest, ResizeReleasesTheOldBlockEvenForNoFree)
{
    UnsafeHashContainer& container = NewContainer(0, 0, BuiltinAllocator::NoFree);
    const uint64_t first = 1;
    const uint64_t second = 2;
    UnsafeHashContainerTryAdd(&container, &first);
    void* oldBlock = container.values;
    m_Bed.Allocator().ClearLog();
    // The first add left a capacity of 1, so this one has to move to a larger block.
    UnsafeHashContainerTryAdd(&container, &second);
    const auto log = m_Bed.Allocator().Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].call, AllocationCall::FreeTracked);
    EXPECT_EQ(log[1].pointer, oldBlock);
    EXPECT_EQ(log[1].allocator, 1);
}

TEST_F(UnsafeHashContainerTest, EntriesTheHostFreedAreTakenBeforeGrowing)
{
    UnsafeHashContainer& container = NewContainer(0, 0);
    for (uint64_t key = 0; key < 4; ++key)
        UnsafeHashContainerTryAdd(&container, &key);
    ASSERT_EQ(container.capacity, 4);
    // The host unlinked key 2 (entry 2) and listed the entry as free.
    int32_t* link = &container.buckets[HashU64Key(2) & uint32_t(container.bucketCapacity - 1)];
    while (*link != 2)
        link = &container.next[*link];
    *link = container.next[2];
    // Free entries are chained through next, so entry 2 becomes a list of one. The four entries
    // are otherwise handed out, and without this list the next add would have to grow.
    container.firstFreeIndex = 2;
    container.next[2] = -1;
    container.count = 3;
    const uint64_t key = 77;
    EXPECT_EQ(UnsafeHashContainerTryAdd(&container, &key), 2);
    EXPECT_EQ(container.capacity, 4);
    EXPECT_EQ(container.firstFreeIndex, -1);
}

TEST_F(UnsafeHashContainerTest, AFullContainerAtTheLargestCapacityRefusesNewKeys)
{
    int32_t bucket = -1;
    // Kept out of m_Containers because values points at a local variable, which the destructor
    // must not release.
    UnsafeHashContainer full = {};
    full.values = reinterpret_cast<uint8_t*>(&bucket);
    full.buckets = &bucket;
    full.capacity = kUnsafeHashContainerMaxCapacity;
    full.allocatedIndex = kUnsafeHashContainerMaxCapacity;
    full.count = kUnsafeHashContainerMaxCapacity;
    // One bucket sends any hash to bucket 0, whose -1 ends the search before the null keys and
    // next arrays are read.
    full.bucketCapacity = 1;
    full.firstFreeIndex = -1;
    full.allocatorIndex = 2;
    m_Bed.Allocator().ClearLog();
    const uint64_t key = 5;
    EXPECT_EQ(UnsafeHashContainerTryAdd(&full, &key), -1);
    EXPECT_TRUE(m_Bed.Allocator().Log().empty());
}

TEST_F(UnsafeHashContainerTest, GrowthPastAThirtyTwoBitByteCountIsRefusedUnsent)
{
    constexpr uint16_t kIndex = 500;
    CustomAllocatorRecorder recorder(m_Bed.AllocatorTable(), kIndex);
    // A huge growth step is clamped to the largest capacity, whose block a custom allocator
    // cannot be asked for in one 32-bit size.
    UnsafeHashContainer& container = NewContainer(200, 0, kIndex);
    const uint64_t key = 1;
    EXPECT_EQ(UnsafeHashContainerTryAdd(&container, &key), -1);
    EXPECT_TRUE(recorder.Requests().empty());
    // A refused growth leaves the container as it was, so it can still be used or dropped without
    // a release.
    EXPECT_EQ(container.capacity, 0);
    EXPECT_EQ(container.values, nullptr);
}

} // namespace
} // namespace jobkernels::testing
