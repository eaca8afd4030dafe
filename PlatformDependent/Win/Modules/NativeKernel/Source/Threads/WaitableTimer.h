#pragma once

#include <cstdint>

// The per-thread timer behind KernelThread::Sleep. Each thread that sleeps gets one on its first
// timed sleep; the run time's thread-exit destructors close it.
class WaitableTimer
{
public:
    static constexpr uint32_t kFlagCreated = 1;

    WaitableTimer() = default;
    ~WaitableTimer();
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    uint32_t flags = 0;         // kFlagCreated once creation was tried, whatever its outcome
    void* handle = nullptr;     // null when creation failed
    uint32_t sleepCount = 0;    // timed sleeps on the timer
    uint32_t fallbackCount = 0; // sleeps that went to SleepEx instead
};

// The calling thread's timer state.
WaitableTimer& GetCurrentThreadWaitableTimer();

// Creates the high-resolution timer of one thread; null on failure. Replaceable so that the
// fallback without a timer can be exercised where the system does offer one.
using WaitableTimerFactory = void* (*)();
void* CreateHighResolutionWaitableTimer();
void SetWaitableTimerFactory(WaitableTimerFactory factory);
// Through the installed factory.
void* CreateThreadWaitableTimer();

// The relative due time in 100-nanosecond units for a sleep of seconds: 0.5 ms early. Zero or
// more means the sleep is too short to wait for at all.
int64_t ComputeSleepDueTime(double seconds);
