// The program's entry: common options, the log file, process set-up, the choice of mode and the
// tear-down, all on the main thread.

#include "Core/LogOutput.h"
#include "Core/StartupList.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocSetup.h"
#include "PlatformDependent/Win/VeltoCrashHandler/AttachMode.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CommandLineOptions.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashHandlerSettings.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LogFile.h"
#include "PlatformDependent/Win/VeltoCrashHandler/RelaunchForUpload.h"
#include "PlatformDependent/Win/VeltoCrashHandler/UploadMode.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

namespace
{
constexpr UINT kInvalidParameterExitCode = 0x80070057;
constexpr UINT kAbortExitCode = 0x80004005;
constexpr DWORD kDebuggerPollMs = 500;

void OnInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t)
{
    LogPrintf("Crash handler abnormally terminating due to invalid parameter handler\n");
    TerminateProcess(GetCurrentProcess(), kInvalidParameterExitCode);
}

void OnAbortSignal(int)
{
    LogPrintf("Crash handler abnormally terminating due to abort()\n");
    TerminateProcess(GetCurrentProcess(), kAbortExitCode);
}

void UseNewConsole()
{
    if (!AllocConsole())
        return;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return;
    if (freopen("CONOUT$", "w", stdout) != nullptr)
        setvbuf(stdout, nullptr, _IONBF, 0);
}

void WaitForDebugger()
{
    if (IsDebuggerPresent())
        return;
    LogPrintf("[CRASH HANDLER] Waiting for debugger...\n");
    while (!IsDebuggerPresent())
        Sleep(kDebuggerPollMs);
}

int32_t RunMode(int count, wchar_t** arguments)
{
    if (!RemoveOption(count, arguments, L"--attach"))
        return RunUploadMode(count, arguments);

    auto settings = std::make_unique<CrashHandlerSettings>();
    int32_t code = RunAttachMode(count, arguments, *settings);
    if (code < 0)
        LogPrintf("VeltoCrashHandler: Crash handling completed with error code %d\n", int(code));
    else
    {
        LogPrintf("VeltoCrashHandler: Crash handling completed successfully\n");
        RelaunchForUpload(count, arguments, *settings);
    }
    return code;
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    RunStartupInitPass(GetStartupList());
    // mimalloc set itself up before WinMain; asking keeps it linked into the program.
    if (!IsMimallocSetUp())
        LogPrintf("mimalloc is not set up\n");

    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);

    LogFile logFile;
    if (RemoveOption(count, arguments, L"--enable-file-log"))
        logFile.Open(wcsstr(GetCommandLineW(), L"--attach") != nullptr ? "attach" : "upload");

    int32_t exitCode = 1;
    HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com))
        LogPrintf("CoInitializeEx failed with code 0x%0x\n", unsigned(com));
    else
    {
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        _set_invalid_parameter_handler(&OnInvalidParameter);
        // msvcrt has no _set_abort_behavior; the universal C run time has it, but the C++ library
        // the cross compiler ships is built against msvcrt and breaks when mixed with it. The
        // SIGABRT handler ends the process with its code instead.
        signal(SIGABRT, &OnAbortSignal);

        if (RemoveOption(count, arguments, L"--console"))
            UseNewConsole();
        if (RemoveOption(count, arguments, L"--wait-for-debugger"))
            WaitForDebugger();
        exitCode = RunMode(count, arguments);
    }

    logFile.Close();
    RunStartupCleanupPass(GetStartupList());
    return exitCode;
}
