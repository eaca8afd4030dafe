/*
 * Supplies the text of a crash stage and turns two counter readings into its duration, held within
 * the range of uint32_t.
 */
#include "CrashReporting/CrashStage.h"

#include <cmath>

const char* GetCrashStageText(CrashStage stage)
{
    switch (stage)
    {
    case CrashStage::Started:
        return "VCH started to process crash data";
    case CrashStage::ExceptionPopulated:
        return "Exception data populated";
    case CrashStage::MonoStatusAcquired:
        return "Mono status acquired";
    case CrashStage::ModulesLoaded:
        return "Load modules complete";
    case CrashStage::StackWalkComplete:
        return "Stack walk and crash report generation complete";
    case CrashStage::MinidumpCollected:
        return "Minidump collected";
    case CrashStage::MinidumpSkipped:
        return "Minidump skipped";
    case CrashStage::ParentTerminated:
        return "Parent process terminated";
    case CrashStage::Completed:
        return "Completed stack walk and crash report generation";
    }
    return "Unknown stage";
}

uint32_t ElapsedMilliseconds(int64_t from, int64_t to, int64_t frequency)
{
    // Keeps the division below from meeting a zero frequency.
    if (frequency <= 0)
        return 0;
    // With a frequency of 1024, 64 ticks are 62.5 ms and round to 63.
    const double milliseconds = std::round(double(to - from) / double(frequency) * 1000.0);
    // A second reading earlier than the first counts as no time.
    if (milliseconds <= 0)
        return 0;
    // The limit is tested before the cast, because converting a double that does not fit is
    // undefined.
    return milliseconds >= 4294967295.0 ? UINT32_MAX : uint32_t(milliseconds);
}
