/*
 * Checks the heap through its own counters and through the addresses it returns. Counter tests
 * take a snapshot before and after an action and compare the differences, because other code in
 * the process has already moved the totals.
 */
#include "Core/AlignedHeap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Its alignment exceeds what plain new guarantees, so new picks the overload that takes an
// alignment.
struct alignas(64) CacheLine
{
    char bytes[64];
};

// Publishing the pointer keeps the compiler from eliding a new/delete pair.
void* volatile g_Escape;
} // namespace

TEST(AlignedHeap, GlobalNewAndDeleteGoThroughTheAlignedHeap)
{
    struct Case
    {
        const char* name;
        void (*use)();
    };
    const Case cases[] = {
        {"new/delete",
         []
         {
             int* value = new int(5);
             g_Escape = value;
             delete value;
         }},
        {"new[]/delete[]",
         []
         {
             char* text = new char[300];
             g_Escape = text;
             delete[] text;
         }},
        {"standard container", [] { std::vector<int>(1000).swap(*std::make_unique<std::vector<int>>()); }},
        {"standard string", [] { std::string(200, 's').swap(*std::make_unique<std::string>()); }},
    };
    for (const Case& c : cases)
    {
        const AlignedHeapCounters before = GetAlignedHeapCounters();
        c.use();
        const AlignedHeapCounters after = GetAlignedHeapCounters();
        // Only a lower bound, since a library container may allocate more than once per use. The
        // next check requires as many frees as allocations.
        EXPECT_GT(after.allocations, before.allocations) << c.name;
        EXPECT_EQ(after.allocations - before.allocations, after.frees - before.frees) << c.name;
    }
}

TEST(AlignedHeap, BlocksAreAlignedToAtLeastSixteenBytes)
{
    // Sizes that are no multiple of 16 show that alignment does not follow from the request.
    for (size_t size : {1u, 3u, 17u, 1000u})
    {
        std::unique_ptr<char[]> block(new char[size]);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.get()) % 16, 0u) << size;
    }
    std::unique_ptr<CacheLine> line(new CacheLine);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(line.get()) % 64, 0u);
    void* wide = AlignedMalloc(10, 256);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wide) % 256, 0u);
    AlignedFree(wide);
}

TEST(AlignedHeap, ReallocKeepsContentsAndNullBehavesAsMalloc)
{
    char* block = static_cast<char*>(AlignedRealloc(nullptr, 8));
    ASSERT_NE(block, nullptr);
    // Seven characters and the NUL fill the 8 bytes exactly.
    memcpy(block, "content", 8);
    block = static_cast<char*>(AlignedRealloc(block, 100000));
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, "content");
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    // Taken after the reallocations, so two calls to AlignedFree must add just one free: the null
    // one is not counted.
    const AlignedHeapCounters before = GetAlignedHeapCounters();
    AlignedFree(block);
    AlignedFree(nullptr);
    EXPECT_EQ(GetAlignedHeapCounters().frees, before.frees + 1);
}
