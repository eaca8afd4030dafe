/*
 * Checks that resizing a message ring keeps the newest lines in order, and that its wrapped flag
 * and next-write index still fit the slots afterwards.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/LogMessageRing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
TEST(LogMessageRing, ResizeKeepsTheNewestLinesOldestFirst)
{
    auto line = [](int n)
    {
        LogMessage entry;
        entry.message = EngineString(("line " + std::to_string(n)).c_str());
        return entry;
    };
    auto texts = [](const LogMessageRing& ring)
    {
        std::vector<std::string> out;
        for (const LogMessage& entry : ring.Snapshot())
            out.push_back(entry.message.c_str());
        return out;
    };

    // Three lines fit in five slots, so nothing is dropped and the next write goes to index 3.
    LogMessageRing partial;
    for (int i = 1; i <= 3; ++i)
        partial.Record(line(i));
    partial.Resize(5);
    EXPECT_EQ(texts(partial), (std::vector<std::string>{"line 1", "line 2", "line 3"}));
    EXPECT_FALSE(partial.IsWrapped());
    EXPECT_EQ(partial.GetNext(), 3);

    LogMessageRing full;
    for (int i = 1; i <= 13; ++i)
        full.Record(line(i));
    full.Resize(5);
    EXPECT_EQ(texts(full), (std::vector<std::string>{"line 9", "line 10", "line 11", "line 12", "line 13"}));
    EXPECT_TRUE(full.IsWrapped());
    EXPECT_EQ(full.GetNext(), 0);
    full.Record(line(14));
    EXPECT_EQ(texts(full).front(), "line 10");

    // Asking for 60 slots leaves 50, so after 55 lines the oldest kept is 55 - 50 + 1 = 6.
    LogMessageRing largest;
    largest.Resize(50);
    for (int i = 1; i <= 55; ++i)
        largest.Record(line(i));
    largest.Resize(60);
    EXPECT_EQ(largest.GetSlotCount(), 50u);
    std::vector<std::string> kept = texts(largest);
    ASSERT_EQ(kept.size(), 50u);
    EXPECT_EQ(kept.front(), "line 6");
    EXPECT_EQ(kept.back(), "line 55");
    EXPECT_TRUE(largest.IsWrapped());
    EXPECT_EQ(largest.GetNext(), 0);
}
} // namespace
