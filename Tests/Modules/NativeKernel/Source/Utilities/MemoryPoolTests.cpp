/*
 * Exercises a pool that hands out fixed-size elements carved from larger bubbles, checking the
 * addresses it returns, how it grows and how it lets go of its memory. Each test builds its own
 * pool, with the element size and the bubble size as second and third arguments. The last test
 * also balances the aligned heap's counters around the pool's lifetime.
 */
#include "Core/AlignedHeap.h"
#include "Modules/NativeKernel/Source/Utilities/MemoryPool.h"

#include <gtest/gtest.h>

#include <set>

TEST(MemoryPool, ElementsComeFromBubblesAtElementStride)
{
    MemoryPool pool(true, 32, 32 * 4, kMemKernel);
    EXPECT_EQ(pool.GetBubbleCount(), 0u);
    std::set<char*> elements;
    char* first = static_cast<char*>(pool.Allocate(32));
    ASSERT_NE(first, nullptr);
    elements.insert(first);
    for (int i = 1; i < 4; ++i)
    {
        char* element = static_cast<char*>(pool.Allocate(16));
        EXPECT_EQ(element, first + 32 * i);
        elements.insert(element);
    }
    EXPECT_EQ(pool.GetBubbleCount(), 1u);
    // Four 32-byte elements use up the 128-byte bubble, so the fifth request needs a second one,
    // although it asks for only 8 bytes.
    char* fifth = static_cast<char*>(pool.Allocate(8));
    EXPECT_EQ(pool.GetBubbleCount(), 2u);
    EXPECT_EQ(elements.count(fifth), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(fifth) % 16, 0u);

    pool.Deallocate(fifth);
    EXPECT_EQ(pool.Allocate(32), fifth);
    EXPECT_EQ(pool.Allocate(33), nullptr) << "larger than an element";
}

TEST(MemoryPool, WithoutGrowthNothingIsAllocated)
{
    MemoryPool pool(false, 64, 4096, kMemKernel);
    EXPECT_EQ(pool.Allocate(8), nullptr);
    EXPECT_EQ(pool.GetBubbleCount(), 0u);
}

TEST(MemoryPool, DeallocateAllFreesEveryBubbleAndEmptiesTheList)
{
    const AlignedHeapCounters before = GetAlignedHeapCounters();
    {
        MemoryPool pool(true, 16, 64, kMemKernel, 64);
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.Allocate(16)) % 16, 0u);
        // A 64-byte bubble holds four 16-byte elements, so ten allocations take three bubbles.
        EXPECT_EQ(pool.GetBubbleCount(), 3u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.GetBubbles()[0]) % 64, 0u);
        pool.DeallocateAll();
        EXPECT_EQ(pool.GetBubbleCount(), 0u);
        EXPECT_EQ(pool.GetBubbles().capacity(), 0u);
        EXPECT_FALSE(pool.GetBubbles().owns_data());
        EXPECT_NE(pool.Allocate(16), nullptr) << "the pool grows again after a full release";
    }
    // Read after the inner scope, so that the bubble regrown by the last Allocate is already freed
    // by the pool's destructor.
    const AlignedHeapCounters after = GetAlignedHeapCounters();
    EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees);
}
