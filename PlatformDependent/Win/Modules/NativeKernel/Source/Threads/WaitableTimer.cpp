/*
 * Keeps one waitable timer per thread and works out how long it is to run. The factory pointer is
 * shared between threads and therefore atomic; the timer state is thread-local and needs no lock.
 */
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/WaitableTimer.h"

#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/Win32Declarations.h"

#include <atomic>

namespace
{
std::atomic<WaitableTimerFactory> g_WaitableTimerFactory{&CreateHighResolutionWaitableTimer};

constexpr int64_t kEarlyBy100ns = 5000;
constexpr double k100nsPerSecond = 10.0 * 1000000.0;
} // namespace

WaitableTimer::~WaitableTimer()
{
    if (handle != nullptr)
        CloseHandleIfValid(handle);
}

WaitableTimer& GetCurrentThreadWaitableTimer()
{
    thread_local WaitableTimer timer;
    return timer;
}

void* CreateHighResolutionWaitableTimer()
{
    return CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
}

void SetWaitableTimerFactory(WaitableTimerFactory factory)
{
    // Null brings the built-in factory back. A thread that has already tried to create its timer
    // keeps the result.
    g_WaitableTimerFactory.store(factory != nullptr ? factory : &CreateHighResolutionWaitableTimer);
}

void* CreateThreadWaitableTimer()
{
    return g_WaitableTimerFactory.load()();
}

int64_t ComputeSleepDueTime(double seconds)
{
    // About three years; keeps the conversion to 100-nanosecond units in range.
    constexpr double kLongestSleep = 1e8;
    if (!(seconds > 0.0))
        return kEarlyBy100ns;
    // SetWaitableTimer takes negative values as relative to now: 0.01 seconds are 100,000 units,
    // which gives -95,000, or 9.5 ms.
    return kEarlyBy100ns - int64_t((seconds < kLongestSleep ? seconds : kLongestSleep) * k100nsPerSecond);
}
