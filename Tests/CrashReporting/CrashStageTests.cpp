/*
 * Checks the text given for a crash stage number and the milliseconds computed between two counter
 * readings, with one table row for each case.
 */
#include "CrashReporting/CrashStage.h"

#include <gtest/gtest.h>

#include <string>

TEST(CrashStageTests, EachStageHasItsText)
{
    struct Case
    {
        int32_t stage;
        const char* text;
    };
    // Stages match by exact number: 150 lies between two known stages and still gets the unknown
    // text.
    const Case cases[] = {
        {0, "VCH started to process crash data"},
        {100, "Exception data populated"},
        {200, "Mono status acquired"},
        {300, "Load modules complete"},
        {400, "Stack walk and crash report generation complete"},
        {500, "Minidump collected"},
        {600, "Minidump skipped"},
        {700, "Parent process terminated"},
        {1000, "Completed stack walk and crash report generation"},
        {150, "Unknown stage"},
        {-1, "Unknown stage"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(GetCrashStageText(CrashStage(c.stage))), c.text) << c.stage;
}

TEST(CrashStageTests, ElapsedTimeRoundsHalfAwayFromZero)
{
    struct Case
    {
        int64_t from;
        int64_t to;
        uint32_t milliseconds;
    };
    // A counter of 10000 ticks per second: one tick is 0.1 ms.
    const Case cases[] = {{0, 14, 1}, {14, 40, 3}, {0, 15, 2}, {0, 4, 0}, {0, 5, 1}, {100, 100, 0}, {50, 10, 0}};
    // 14 ticks are 1.4 ms and give 1, 15 ticks are 1.5 ms and give 2. A range that runs backwards,
    // 50 to 10, gives 0 and not a huge unsigned value.
    for (const Case& c : cases)
        EXPECT_EQ(ElapsedMilliseconds(c.from, c.to, 10000), c.milliseconds) << c.from << " to " << c.to;
}
