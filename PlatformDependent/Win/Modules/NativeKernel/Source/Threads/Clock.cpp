#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/Clock.h"

#include <windows.h>

namespace
{
// Written by the static initialisers below, before WinMain and before any other thread.
uint64_t g_PerformanceFrequency = 0;
uint64_t g_NanosecondsNumerator = 0;
double g_NanosecondsPerTick = 0.0;

uint64_t ReadCounter()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return uint64_t(counter.QuadPart);
}

// Run in this order: the start value is taken first, so its first result is 0 and dropped.
struct ClockInitializer
{
    ClockInitializer()
    {
        InitStartTime();
        InitPerformanceFrequency();
        InitNanosecondsPerTick();
    }
} g_ClockInitializer;
} // namespace

double GetSecondsSinceStart()
{
    static const uint64_t start = ReadCounter();
    return double(ReadCounter() - start) * g_NanosecondsPerTick / 1e9;
}

void InitStartTime()
{
    static_cast<void>(GetSecondsSinceStart());
}

void InitPerformanceFrequency()
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    g_PerformanceFrequency = uint64_t(frequency.QuadPart);
    g_NanosecondsNumerator = 1000000000ull;
}

void InitNanosecondsPerTick()
{
    g_NanosecondsPerTick =
        g_PerformanceFrequency == 0 ? 0.0 : double(g_NanosecondsNumerator) / double(g_PerformanceFrequency);
}

uint64_t GetPerformanceFrequency()
{
    return g_PerformanceFrequency;
}

double GetNanosecondsPerTick()
{
    return g_NanosecondsPerTick;
}
