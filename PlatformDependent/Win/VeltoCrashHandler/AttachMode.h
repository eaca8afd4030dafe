#pragma once

#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"

#include <cstdint>

enum AttachExitCode : int32_t
{
    kAttachUsage = -900,
    kAttachCannotOpenProcess = -899,
    kAttachCannotCreateEvents = -898,
    kAttachWaitFailed = -897,
    kAttachNoExitCode = -896,
    kAttachCrashDataUnreadable = -895,
    kAttachCrashDataCorrupt = -894,
    kAttachNoStdinPipe = -892,
    kAttachMessageThreadFailed = -891,
    kAttachNormalEnd = 0,
    kAttachBugReporterStarted = 1,
};

// Watches one game process: arguments are the program name, the process ID and the address of
// its crash record, after the common options and "--attach" were taken out; this removes its
// own options from the same array. Returns the program's exit code.
int32_t RunAttachMode(int count, wchar_t** arguments, CrashHandlerSettings& settings);
