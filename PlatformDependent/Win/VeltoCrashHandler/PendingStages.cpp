// Crash processing, upload mode and the relaunch for upload are not part of this build yet. Each
// entry point below keeps its contract visible, says in the log that its stage is missing and
// takes the path that loses nothing and never stalls the game: a crash is answered on the
// response event at once, so the game's own crash path goes on instead of waiting for a
// report that will not come; the handler keeps watching the game (and keeps its log file,
// whose keep flag attach mode has set); nothing is uploaded or relaunched.

#include "Core/LogOutput.h"
#include "PlatformDependent/Win/VeltoCrashHandler/ProcessCrash.h"
#include "PlatformDependent/Win/VeltoCrashHandler/RelaunchForUpload.h"
#include "PlatformDependent/Win/VeltoCrashHandler/UploadMode.h"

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

int32_t RunUploadMode(int count, wchar_t** arguments)
{
    LogPrintf("Upload mode is not available in this build: nothing is uploaded.\n");
    return 0;
}

bool RelaunchForUpload(int count, wchar_t** arguments, const CrashHandlerSettings& settings)
{
    return false;
}
