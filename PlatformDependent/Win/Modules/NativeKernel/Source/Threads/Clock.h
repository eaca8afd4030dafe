#pragma once

#include <cstdint>

// Monotonic seconds since the first call, which a static initialiser makes at program start.
double GetSecondsSinceStart();

void InitStartTime();
void InitPerformanceFrequency();
void InitNanosecondsPerTick();

uint64_t GetPerformanceFrequency();
double GetNanosecondsPerTick();
