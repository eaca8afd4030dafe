#include "Core/LogOutput.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/Clock.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/KernelThread.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/WaitableTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

namespace
{
struct ThreadReport
{
    int priority = 0;
    std::wstring description;
    bool stopSeen = true;
};

using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);

uint32_t ReportingEntry(void* userData)
{
    ThreadReport& report = *static_cast<ThreadReport*>(userData);
    report.priority = GetThreadPriority(GetCurrentThread());
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    auto getDescription = reinterpret_cast<GetThreadDescriptionFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetThreadDescription")));
    PWSTR description = nullptr;
    if (getDescription != nullptr && SUCCEEDED(getDescription(GetCurrentThread(), &description)) && description)
    {
        report.description = description;
        LocalFree(description);
    }
    return 42;
}

bool RunAndWait(KernelThread& thread, KernelThread::EntryFunction entry, void* userData)
{
    KernelThread::Run(&thread, entry, userData);
    return thread.WaitForExit(10000);
}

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

std::string g_Logged;
bool CaptureLog(int, const char* text, int length)
{
    g_Logged.append(text, size_t(length));
    return false;
}

class FactoryRestorer
{
public:
    ~FactoryRestorer() { SetWaitableTimerFactory(nullptr); }
};
} // namespace

TEST(KernelThread, RunsEntryWithPriorityAndNameAndReturnsItsResult)
{
    struct Case
    {
        int32_t priorityClass;
        int expectedPriority;
    };
    const Case cases[] = {
        {KernelThread::kPriorityLowest, THREAD_PRIORITY_LOWEST},
        {KernelThread::kPriorityBelowNormal, THREAD_PRIORITY_BELOW_NORMAL},
        {KernelThread::kPriorityNormal, THREAD_PRIORITY_NORMAL},
        {3, THREAD_PRIORITY_NORMAL},
    };
    for (const Case& c : cases)
    {
        KernelThread thread;
        thread.priorityClass = c.priorityClass;
        thread.name = "Async Read \xE2\x86\x92 Worker";
        ThreadReport report;
        ASSERT_TRUE(RunAndWait(thread, &ReportingEntry, &report));
        EXPECT_FALSE(thread.IsRunning());
        DWORD exitCode = 0;
        ASSERT_TRUE(GetExitCodeThread(thread.handle, &exitCode));
        EXPECT_EQ(exitCode, 42u);
        EXPECT_EQ(report.priority, c.expectedPriority) << "class " << c.priorityClass;
        EXPECT_EQ(thread.priorityClass, c.priorityClass);
        if (!report.description.empty())
        {
            EXPECT_EQ(report.description, L"Async Read \x2192 Worker");
        }
        EXPECT_NE(thread.threadId, 0u);
    }
}

TEST(KernelThread, HighestClassFollowsWhatTheSystemGranted)
{
    KernelThread thread;
    thread.priorityClass = 5;
    ThreadReport report;
    ASSERT_TRUE(RunAndWait(thread, &ReportingEntry, &report));
    const int32_t expected = report.priority == THREAD_PRIORITY_HIGHEST  ? 5
                             : report.priority == THREAD_PRIORITY_NORMAL ? KernelThread::kPriorityNormal
                                                                         : -1;
    EXPECT_EQ(thread.priorityClass, expected) << "granted priority " << report.priority;
}

TEST(WaitableTimer, DueTimeFiresHalfAMillisecondEarly)
{
    struct Case
    {
        double seconds;
        int64_t dueTime;
    };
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
            if (timer.handle == nullptr)
            {
                EXPECT_EQ(timer.fallbackCount, 1u) << "no high-resolution timer here: the fallback slept";
            }
            else
            {
                EXPECT_EQ(timer.sleepCount, 1u);
                EXPECT_EQ(timer.fallbackCount, 0u);
            }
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
            EXPECT_EQ(timer.fallbackCount, 3u);
            EXPECT_EQ(timer.sleepCount, 0u);
        });
    worker.join();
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
            DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            KernelThread::Sleep(0.001);
            sleeping = true;
            const double start = GetSecondsSinceStart();
            KernelThread::Sleep(0.3);
            slept = GetSecondsSinceStart() - start;
        });
    while (!sleeping)
        std::this_thread::yield();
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
    EXPECT_FALSE(GetHandleInformation(timerHandle, &flags));
}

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
