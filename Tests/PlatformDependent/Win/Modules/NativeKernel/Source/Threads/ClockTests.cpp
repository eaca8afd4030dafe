/*
 * Checks the performance clock: the tick length must equal 1e9 divided by the frequency, and
 * seconds read on four threads must lie between a reading taken before they start and one taken
 * after they are joined, so all threads share one time base.
 */
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/Clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

TEST(Clock, SecondsSinceStartAreMonotonicAcrossThreads)
{
    EXPECT_GT(GetPerformanceFrequency(), 0u);
    EXPECT_DOUBLE_EQ(GetNanosecondsPerTick(), 1e9 / double(GetPerformanceFrequency()));
    std::vector<double> readings(4, 0.0);
    std::vector<std::thread> threads;
    const double before = GetSecondsSinceStart();
    for (size_t t = 0; t < readings.size(); ++t)
        threads.emplace_back([&readings, t] { readings[t] = GetSecondsSinceStart(); });
    for (std::thread& thread : threads)
        thread.join();
    const double after = GetSecondsSinceStart();
    EXPECT_GT(before, 0.0);
    for (double reading : readings)
    {
        EXPECT_GE(reading, before);
        EXPECT_LE(reading, after);
    }
}
