// Crash processing is not part of this build yet. The entry point below keeps its contract
// visible, says in the log that its stage is missing and takes the path that loses nothing and
// never stalls the game: a crash is answered on the response event at once, so the game's own
// crash path goes on instead of waiting for a report that will not come; the handler keeps
// watching the game (and keeps its log file, whose keep flag attach mode has set).

#include "Core/LogOutput.h"
#include "PlatformDependent/Win/VeltoCrashHandler/ProcessCrash.h"

int32_t ProcessCrash(uint32_t processId, HANDLE process, uint64_t sharedRegionAddress, CrashHandlerSettings& settings,
                     ReentrantLock& settingsLock, bool terminate, bool waitForUser, bool skipMinidump,
                     HANDLE responseEvent)
{
    LogPrintf("Crash processing is not available in this build: the crash of PID %u is not handled.\n",
              unsigned(processId));
    if (!SetEvent(responseEvent))
        LogPrintf("ProcessCrash: SetEvent on the response event failed (%lu)\n", GetLastError());
    return kCrashGameContinues;
}
