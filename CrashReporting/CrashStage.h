#pragma once

#include <cstdint>

// The steps of processing one crash, in the order they are reached; the QVR report writer
// records each with its text and its duration.
enum class CrashStage : int32_t
{
    Started = 0,
    ExceptionPopulated = 100,
    MonoStatusAcquired = 200,
    ModulesLoaded = 300,
    StackWalkComplete = 400,
    MinidumpCollected = 500,
    MinidumpSkipped = 600,
    ParentTerminated = 700,
    Completed = 1000,
};

// "Unknown stage" for any value not listed above.
const char* GetCrashStageText(CrashStage stage);

// Milliseconds between two performance-counter readings, rounded half away from zero.
uint32_t ElapsedMilliseconds(int64_t from, int64_t to, int64_t frequency);
