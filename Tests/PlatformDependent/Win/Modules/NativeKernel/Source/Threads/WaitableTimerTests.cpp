/*
 * Checks that timed sleeps use a waitable timer that each thread creates for itself on its first
 * sleep and closes when it ends. Most tests sleep on a new thread, so the timer's flags and
 * counters start fresh, and they read them on that same thread. A replaceable factory brings about
 * the two failures, a timer that cannot be created and one that cannot be set, and both must end
 * in a fallback that still sleeps. The factory and the log callback are shared by the whole
 * process and are put back after use.
 */
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/WaitableTimer.h"

#include "Core/LogOutput.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/Clock.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/KernelThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <windows.h>

namespace
{
// Atomic because the factory runs on the sleeping thread while the test reads the count on its
// own.
std::atomic<int> g_FactoryCalls{0};
void* FailingTimerFactory()
{
    ++g_FactoryCalls;
    return nullptr;
}

// A handle of the wrong kind: creation succeeds, setting the timer fails.
void* EventInsteadOfTimer()
{
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Needs no lock: the worker writes it, and the test reads it only after the join.
std::string g_Logged;
bool CaptureLog(int, const char* text, int length)
{
    g_Logged.append(text, size_t(length));
    return false;
}

// Puts the default factory back even when a failed assertion leaves the test early.
class FactoryRestorer
{
public:
    ~FactoryRestorer() { SetWaitableTimerFactory(nullptr); }
};
} // namespace

TEST(WaitableTimer, DueTimeFiresHalfAMillisecondEarly)
{
    struct Case
    {
        double seconds;
        int64_t dueTime;
    };
    // Due times count 100 ns units and are negative when relative. 0.001 s is 10000 units, less
    // 5000 for the early firing, so -5000. 0.0004 s gives 4000 - 5000, hence +1000. A negative
    // sleep counts as 0 and gives +5000. Values of 0 and above lie in the past for the system, so
    // no real wait follows.
    const Case cases[] = {{0.001, -5000}, {0.0005, 0}, {0.0004, 1000}, {1.0, -9995000}, {-1.0, 5000}};
    for (const Case& c : cases)
        EXPECT_EQ(ComputeSleepDueTime(c.seconds), c.dueTime) << c.seconds;
}

TEST(WaitableTimer, TimedSleepWaitsOnTheThreadsOwnTimer)
{
    std::thread worker(
        []
        {
            const double start = GetSecondsSinceStart();
            KernelThread::Sleep(0.02);
            const double slept = GetSecondsSinceStart() - start;
            WaitableTimer& timer = GetCurrentThreadWaitableTimer();
            EXPECT_EQ(timer.flags & WaitableTimer::kFlagCreated, WaitableTimer::kFlagCreated);
            // Either outcome is right, depending on the system, but exactly one of the two
            // counters may have moved.
            if (timer.handle == nullptr)
            {
                EXPECT_EQ(timer.fallbackCount, 1u) << "no high-resolution timer here: the fallback slept";
            }
            else
            {
                EXPECT_EQ(timer.sleepCount, 1u);
                EXPECT_EQ(timer.fallbackCount, 0u);
            }
            // The timer fires half a millisecond early, so a 20 ms sleep may last only 19.5 ms.
            EXPECT_GE(slept, 0.019);
            KernelThread::Sleep(0.0005);
            KernelThread::Sleep(-3.0);
            EXPECT_LE(GetSecondsSinceStart() - start, 5.0) << "tiny and negative sleeps return at once";
        });
    worker.join();
}

TEST(WaitableTimer, FailedCreationFallsBackForEveryLaterSleepWithoutRetrying)
{
    FactoryRestorer restore;
    SetWaitableTimerFactory(&FailingTimerFactory);
    g_FactoryCalls = 0;
    std::thread worker(
        []
        {
            for (int i = 0; i < 3; ++i)
                KernelThread::Sleep(0.002);
            KernelThread::Sleep(-1.0);
            const WaitableTimer& timer = GetCurrentThreadWaitableTimer();
            EXPECT_EQ(timer.handle, nullptr);
            // Three sleeps of 2 ms count as fallbacks. The negative one returns before it gets
            // that far.
            EXPECT_EQ(timer.fallbackCount, 3u);
            EXPECT_EQ(timer.sleepCount, 0u);
        });
    worker.join();
    // The failure is remembered for the thread, so three sleeps ask the factory once.
    EXPECT_EQ(g_FactoryCalls.load(), 1);
}

TEST(WaitableTimer, FailingToSetTheTimerLogsAndStillSleeps)
{
    FactoryRestorer restore;
    SetWaitableTimerFactory(&EventInsteadOfTimer);
    g_Logged.clear();
    SetLogOutputCallback(&CaptureLog);
    std::thread worker(
        []
        {
            const double start = GetSecondsSinceStart();
            KernelThread::Sleep(0.01);
            EXPECT_GE(GetSecondsSinceStart() - start, 0.009);
            EXPECT_EQ(GetCurrentThreadWaitableTimer().fallbackCount, 1u);
        });
    worker.join();
    SetLogOutputCallback(nullptr);
    EXPECT_EQ(g_Logged.rfind("Failed to set waitable timer: ", 0), 0u) << g_Logged;
    EXPECT_EQ(g_Logged.back(), '\n');
}

namespace
{
std::atomic<int> g_ApcCalls{0};
void CALLBACK CountApc(ULONG_PTR)
{
    ++g_ApcCalls;
}
} // namespace

TEST(WaitableTimer, IoCompletionDuringTheWaitKeepsWaitingForTheSameDueTime)
{
    std::atomic<bool> sleeping{false};
    double slept = 0;
    HANDLE self = nullptr;
    std::thread worker(
        [&]
        {
            // GetCurrentThread returns a pseudo handle that means the caller wherever it is used.
            // The test's thread needs a real one to queue a call to the worker.
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            // Creates the timer beforehand, so that the long sleep below goes straight into its
            // wait.
            KernelThread::Sleep(0.001);
            sleeping = true;
            const double start = GetSecondsSinceStart();
            KernelThread::Sleep(0.3);
            slept = GetSecondsSinceStart() - start;
        });
    while (!sleeping)
        std::this_thread::yield();
    // Gives the worker time to enter the long wait. A wait that ended with the queued call would
    // last about 50 ms, far below the 290 ms asked for at the end.
    Sleep(50);
    g_ApcCalls = 0;
    ASSERT_NE(QueueUserAPC(&CountApc, self, 0), 0u);
    worker.join();
    CloseHandle(self);
    EXPECT_EQ(g_ApcCalls.load(), 1);
    EXPECT_GE(slept, 0.29);
}

TEST(WaitableTimer, ThreadExitClosesTheTimerHandle)
{
    HANDLE timerHandle = nullptr;
    std::thread worker(
        [&]
        {
            KernelThread::Sleep(0.001);
            timerHandle = GetCurrentThreadWaitableTimer().handle;
        });
    worker.join();
    if (timerHandle == nullptr)
        GTEST_SKIP() << "no high-resolution timer on this system";
    DWORD flags = 0;
    // The query fails for a handle that is no longer open, which shows that the thread's exit
    // closed it.
    EXPECT_FALSE(GetHandleInformation(timerHandle, &flags));
}
