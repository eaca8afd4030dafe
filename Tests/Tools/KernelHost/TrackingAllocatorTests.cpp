/*
 * Drives the allocator through runs of allocations and frees, then compares what it reports about
 * itself: the error list, leak report, call log and live-block count. Misuse ends up as an entry
 * in the error list, so one test can provoke several mistakes in a row and read them back in
 * order. The allocator argument can carry extra bits from bit 16 upwards, which the leak report
 * leaves out when it groups blocks by index.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "Tools/KernelHost/TrackingAllocator.h"

using namespace kernelhost;

TEST(TrackingAllocator, BlocksHaveTheAskedAlignmentAndAreFilled)
{
    TrackingAllocator allocator(0xAB);
    for (int32_t alignment : {1, 4, 16, 64, 256, 4096})
    {
        auto* block = static_cast<unsigned char*>(allocator.Allocate(AllocationCall::MallocTracked, 100, alignment, 4));
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
        EXPECT_EQ(block[0], 0xAB);
        // The last of the 100 bytes, so the fill must cover the whole block and not just its
        // start.
        EXPECT_EQ(block[99], 0xAB);
        allocator.FreeTracked(block, 4);
    }
    EXPECT_TRUE(allocator.Errors().empty());
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
}

TEST(TrackingAllocator, MisuseIsCaughtAndReported)
{
    TrackingAllocator allocator;
    EXPECT_EQ(allocator.Allocate(AllocationCall::MallocTracked, 8, 3, 4), nullptr);
    EXPECT_EQ(allocator.Allocate(AllocationCall::MallocTracked, 8, 0, 4), nullptr);
    // The first free is valid; the second, of the same pointer, must be told apart from a pointer
    // that was never handed out, such as &local below.
    void* block = allocator.Allocate(AllocationCall::MallocTracked, 8, 8, 2);
    allocator.FreeTracked(block, 2);
    allocator.FreeTracked(block, 2);
    int local = 0;
    allocator.FreeTracked(&local, 2);
    // The shift binds first, so this is 0x70002: index 2 with extra bits above it. Freeing it
    // under 3 is the mismatch.
    void* other = allocator.Allocate(AllocationCall::MallocTracked, 8, 8, 2 | 7 << 16);
    allocator.FreeTracked(other, 3);
    allocator.FreeTracked(nullptr, 2);

    const auto errors = allocator.Errors();
    // Two bad alignments, the double free, the unknown pointer and the wrong allocator make five;
    // freeing null adds nothing.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_NE(errors[0].find("alignment 3"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("alignment 0"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find("double free"), std::string::npos) << errors[2];
    EXPECT_NE(errors[3].find("unknown block"), std::string::npos) << errors[3];
    EXPECT_NE(errors[4].find("another allocator"), std::string::npos) << errors[4];
}

TEST(TrackingAllocator, LeakReportCountsLiveBlocksPerAllocatorIndex)
{
    TrackingAllocator allocator;
    allocator.Allocate(AllocationCall::MallocTracked, 10, 16, 2);
    // 0x10002 counts under index 2 as well, hence two blocks and 10 + 20 = 30 bytes there. Index 4
    // gets no entry, as its one block is freed before the report.
    allocator.Allocate(AllocationCall::MallocTracked, 20, 16, 2 | 1 << 16);
    void* freed = allocator.Allocate(AllocationCall::MallocTracked, 40, 16, 4);
    allocator.Allocate(AllocationCall::Malloc, 7, 4, 3);
    allocator.FreeTracked(freed, 4);

    const auto report = allocator.LeakReport();
    ASSERT_EQ(report.size(), 2u);
    EXPECT_EQ(report[0].allocatorIndex, 2);
    EXPECT_EQ(report[0].blocks, 2u);
    EXPECT_EQ(report[0].bytes, 30u);
    EXPECT_EQ(report[1].allocatorIndex, 3);
    EXPECT_EQ(report[1].bytes, 7u);

    EXPECT_EQ(allocator.ReleaseAll(2), 2u);
    EXPECT_EQ(allocator.LiveBlocks(), 1u);
    EXPECT_TRUE(allocator.Errors().empty());
}

TEST(TrackingAllocator, LogRecordsEveryCallInOrder)
{
    TrackingAllocator allocator;
    void* block = allocator.Allocate(AllocationCall::MallocTracked, 24, 8, 0x10004);
    allocator.FreeTracked(block, 0x10004);
    const auto log = allocator.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].call, AllocationCall::MallocTracked);
    EXPECT_EQ(log[0].pointer, block);
    EXPECT_EQ(log[0].size, 24u);
    EXPECT_EQ(log[0].alignment, 8);
    // The log keeps the argument as passed, not cut down to index 4.
    EXPECT_EQ(log[0].allocator, 0x10004);
    EXPECT_EQ(log[1].call, AllocationCall::FreeTracked);
    EXPECT_EQ(log[1].pointer, block);
}

TEST(TrackingAllocator, ManyThreadsAllocateAndFreeSafely)
{
    TrackingAllocator allocator;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(
            [&allocator, t]
            {
                std::vector<void*> blocks;
                for (int i = 0; i < 500; ++i)
                    blocks.push_back(allocator.Allocate(AllocationCall::MallocTracked, 16 + i, 64, t));
                for (void* block : blocks)
                    allocator.FreeTracked(block, t);
            });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(allocator.LiveBlocks(), 0u);
    EXPECT_TRUE(allocator.Errors().empty());
    // 500 allocations and 500 frees from each of the 8 threads.
    EXPECT_EQ(allocator.Log().size(), 8u * 1000u);
}
