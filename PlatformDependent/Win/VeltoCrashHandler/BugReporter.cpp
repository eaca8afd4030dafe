#include "PlatformDependent/Win/VeltoCrashHandler/BugReporter.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <vector>

namespace
{
// The program named by the command line's first argument; empty when there is none.
EngineWideString GetProgram(const EngineWideString& commandLine)
{
    // CommandLineToArgvW reads an empty line as the path of this very program.
    if (wcsspn(commandLine.c_str(), L" \t") == commandLine.size())
        return EngineWideString();
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(commandLine.c_str(), &count);
    EngineWideString program;
    if (arguments != nullptr && count > 0)
        program = EngineWideString(arguments[0]);
    LocalFree(arguments);
    return program;
}
} // namespace

bool LaunchBugReporter(const EngineWideString& commandLine, const EngineString& commandTemplate, uint32_t& error)
{
    LogPrintf("Launching custom bug reporter with command line:\n  %s\n",
              ConvertWideToUtf8(commandLine.c_str()).c_str());
    error = 0;

    // The application name is taken exactly as written: no search path and no added extension.
    EngineWideString program = GetProgram(commandLine);
    DWORD attributes = program.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(program.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        error = ERROR_FILE_NOT_FOUND;
    else
    {
        std::vector<wchar_t> writable(commandLine.c_str(), commandLine.c_str() + commandLine.size() + 1);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOW;
        PROCESS_INFORMATION process{};
        if (CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &process))
        {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            return true;
        }
        error = GetLastError();
    }
    LogPrintf("Failed to launch bug reporter: \"%s\" (error %lu)\n", commandTemplate.c_str(),
              static_cast<unsigned long>(error));
    return false;
}
