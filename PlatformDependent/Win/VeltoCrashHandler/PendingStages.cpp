// Upload mode and the relaunch for upload are not part of this build yet. Each entry point below
// keeps its contract visible, says in the log that its stage is missing and takes the path that
// loses nothing: nothing is uploaded or relaunched.

#include "Core/LogOutput.h"
#include "PlatformDependent/Win/VeltoCrashHandler/RelaunchForUpload.h"
#include "PlatformDependent/Win/VeltoCrashHandler/UploadMode.h"

int32_t RunUploadMode(int count, wchar_t** arguments)
{
    LogPrintf("Upload mode is not available in this build: nothing is uploaded.\n");
    return 0;
}

bool RelaunchForUpload(int count, wchar_t** arguments, const CrashHandlerSettings& settings)
{
    return false;
}
