// The free-slot table as the SSE2 build's kernels operate it: reuse order, growth of the word
// map, and releases of slots that are not handed out.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include <gtest/gtest.h>

#include <vector>

#include "JobKernels/Rendering/FreeSlotTable.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{
namespace
{

using namespace jobkernels::sse2;

// Calls the table's take and release functions directly: slots are taken, chosen ones are
// released, and the counter, the two lists and the next slots taken show what the releases did.
// Both lists start empty, so the first takes give fresh slots counting up from 0. One table and
// one set of counters serve a whole test, so each expected value depends on the calls before it.
class FreeSlotTableTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        const auto errors = m_Bed.Allocator().Errors();
        // The message is evaluated only when the check fails, so front() is not called on an empty
        // list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    std::vector<int32_t> Take(int count)
    {
        std::vector<int32_t> slots;
        for (int i = 0; i < count; ++i)
            slots.push_back(FreeSlotTableTake(&m_Table));
        return slots;
    }

    KernelTestBed m_Bed{KernelBuildChoice::Sse2, 1};
    FreeSlotCounters m_Counters{};
    FreeSlotTable m_Table{&m_Counters,
                          {0xA5A5A5A5u, 0xA5A5A5A5u},
                          {nullptr, 0, 0, {BuiltinAllocator::LongLived, 0}, 0},
                          {nullptr, 0, 0, {BuiltinAllocator::LongLived, 0}, 0}};
};

TEST_F(FreeSlotTableTest, WordsComeBackLastEnteredFirstAndLowestSlotFirst)
{
    // Hands out 0 to 99, so the slots released next are valid and the next fresh slot is 100. A
    // word covers 32 slots: 70 and 64 fall in word 2, 5 and 3 in word 0, 37 in word 1.
    Take(100);
    for (int32_t slot : {70, 5, 37, 3, 64})
        FreeSlotTableRelease(&m_Table, slot);
    EXPECT_EQ(m_Counters.freeCount, 5);
    // Entries: word 2 {70, 64}, word 0 {5, 3}, word 1 {37}.
    EXPECT_EQ(Take(6), (std::vector<int32_t>{37, 3, 5, 64, 70, 100}));
    EXPECT_EQ(m_Counters.freeCount, 0);
    EXPECT_EQ(m_Table.freeWords.length, 0);
    EXPECT_EQ(m_Table.freeWords.capacity, 8);
}

TEST_F(FreeSlotTableTest, WordMapGrowsToCoverTheWordWithTheNewEntriesEmpty)
{
    Take(2000);
    FreeSlotTableRelease(&m_Table, 1999); // word 62
    ASSERT_EQ(m_Table.wordToEntry.length, 63);
    EXPECT_EQ(m_Table.wordToEntry.capacity, 64);
    const auto* entries = static_cast<const int32_t*>(m_Table.wordToEntry.pointer);
    for (int32_t word = 0; word < 62; ++word)
        EXPECT_EQ(entries[word], -1) << word;
    EXPECT_EQ(entries[62], 0);
    // Word 0 is already inside the map, so the array does not move and entries stays valid. It is
    // the second word to enter, hence index 1.
    FreeSlotTableRelease(&m_Table, 3);
    EXPECT_EQ(m_Table.wordToEntry.length, 63);
    EXPECT_EQ(entries[0], 1);
}

TEST_F(FreeSlotTableTest, ReleasingASlotThatIsNotHandedOutChangesNothing)
{
    Take(10);
    FreeSlotTableRelease(&m_Table, 4);
    // In turn: already free, the next fresh slot, far past the slots in use, and negative.
    for (int32_t slot : {4, 10, 500, -1})
        FreeSlotTableRelease(&m_Table, slot);
    EXPECT_EQ(m_Counters.freeCount, 1);
    // Each slot is handed out once: the free 4, then fresh ones.
    EXPECT_EQ(Take(3), (std::vector<int32_t>{4, 10, 11}));
    EXPECT_EQ(m_Counters.freeCount, 0);
}

} // namespace
} // namespace jobkernels::testing
