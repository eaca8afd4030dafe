/*
 * Runs startup and cleanup passes over small hand-made lists whose callbacks append to a shared
 * string, so that the string shows which ran and in what order. Records are linked first, then an
 * init pass marks them done, and a cleanup pass visits the done ones in reverse and clears the
 * mark. Lists hold pointers to records on the test's stack, so each test uses lists of its own.
 */
#include "Core/StartupList.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Shared by every callback here, so it is cleared before each pass that is checked.
std::string g_Calls;

void RecordInit(void* userData)
{
    g_Calls += "i" + std::string(static_cast<const char*>(userData)) + " ";
}

void RecordCleanup(void* userData, StartupRecord*)
{
    g_Calls += "c" + std::string(static_cast<const char*>(userData)) + " ";
}

// The tag travels as the user data pointer; its const is cast away only to fit that type, and the
// callbacks just read it. The record starts as not done and unlinked.
StartupRecord MakeRecord(int32_t priority, const char* tag, bool withInit = true)
{
    return StartupRecord{
        priority, const_cast<char*>(tag), withInit ? &RecordInit : nullptr, &RecordCleanup, false, nullptr, nullptr};
}
} // namespace

TEST(StartupList, InitRunsByPriorityAndCleanupInReverse)
{
    StartupList list{nullptr};
    // Linked in the order 1, -1, 0, so the sorted result cannot come from link order.
    StartupRecord records[3] = {MakeRecord(1, "1"), MakeRecord(-1, "-1"), MakeRecord(0, "0")};
    for (StartupRecord& record : records)
        LinkStartupRecord(list, &record);
    g_Calls.clear();
    RunStartupInitPass(list);
    EXPECT_EQ(g_Calls, "i-1 i0 i1 ");
    for (StartupRecord& record : records)
        EXPECT_TRUE(record.done);

    g_Calls.clear();
    RunStartupCleanupPass(list);
    EXPECT_EQ(g_Calls, "c1 c0 c-1 ");
    for (StartupRecord& record : records)
        EXPECT_FALSE(record.done);
}

TEST(StartupList, EqualPrioritiesRunInAddressOrderWhateverTheLinkOrder)
{
    // Elements of one array have rising addresses, which makes a, b, c the expected order for
    // equal priorities.
    StartupRecord records[3] = {MakeRecord(0, "a"), MakeRecord(0, "b"), MakeRecord(0, "c")};
    const int linkOrders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}};
    for (const auto& order : linkOrders)
    {
        StartupList list{nullptr};
        for (int index : order)
        {
            // The same records serve every round. Without this reset they would still be done from
            // the round before, and the init pass would skip them.
            records[index].done = false;
            LinkStartupRecord(list, &records[index]);
        }
        g_Calls.clear();
        RunStartupInitPass(list);
        EXPECT_EQ(g_Calls, "ia ib ic ");
    }
}

TEST(StartupList, CleanupRunsOnlyForRecordsThatRan)
{
    StartupList list{nullptr};
    StartupRecord withoutInit = MakeRecord(0, "noinit", false);
    StartupRecord normal = MakeRecord(0, "normal");
    LinkStartupRecord(list, &withoutInit);
    LinkStartupRecord(list, &normal);
    g_Calls.clear();
    RunStartupInitPass(list);
    EXPECT_EQ(g_Calls, std::string("inormal "));
    EXPECT_TRUE(withoutInit.done) << "a record without init is still marked done";

    g_Calls.clear();
    RunStartupInitPass(list);
    EXPECT_EQ(g_Calls, "") << "a second init pass runs nothing again";

    // Has the lowest priority but joins after the init passes, so it is never marked done and
    // cleanup has to skip it.
    StartupRecord late = MakeRecord(-1000000, "late", false);
    LinkStartupRecord(list, &late);
    g_Calls.clear();
    RunStartupCleanupPass(list);
    EXPECT_EQ(g_Calls.find("clate"), std::string::npos) << "linked after the init pass, never done";
    // Only presence is checked: both records have priority 0 and are separate variables, so their
    // address order, and with it their run order, is not fixed.
    EXPECT_NE(g_Calls.find("cnoinit"), std::string::npos);
    EXPECT_NE(g_Calls.find("cnormal"), std::string::npos);
}

TEST(StartupList, UnlinkingKeepsTheListConnected)
{
    StartupList list{nullptr};
    StartupRecord records[3] = {MakeRecord(0, "x"), MakeRecord(1, "y"), MakeRecord(2, "z")};
    for (StartupRecord& record : records)
        LinkStartupRecord(list, &record);
    // Removes the middle record, then the last, then below the head, so each position in the list
    // is unlinked once.
    UnlinkStartupRecord(list, &records[1]);
    UnlinkStartupRecord(list, &records[2]);
    g_Calls.clear();
    RunStartupInitPass(list);
    EXPECT_EQ(g_Calls, "ix ");
    EXPECT_EQ(list.head, &records[0]);
    UnlinkStartupRecord(list, &records[0]);
    EXPECT_EQ(list.head, nullptr);
}
