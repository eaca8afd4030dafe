/*
 * Starts a new process with a command line rebuilt from given arguments, selected options and the
 * analytics URL. RelaunchForUpload builds that line, writes the fallback header and only then
 * creates the process, so the header is on disk before the child can look for it. A header that
 * cannot be written does not stop the launch.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/RelaunchForUpload.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "CrashReporting/QVRMetricsHeader.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashFileHelpers.h"
#include "PlatformDependent/Win/VeltoCrashHandler/CrashReporting/PendingQVRFiles.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <vector>

namespace
{
// The unsigned cast keeps UTF-8 bytes from 0x80 up from comparing as negative and being refused.
// An empty URL passes.
bool IsSafeUrl(const EngineString& url)
{
    for (uint64_t i = 0; i < url.size(); ++i)
    {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (c == '"' || c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}
} // namespace

void AppendQuotedArgument(EngineWideString& commandLine, const wchar_t* argument)
{
    commandLine.push_back(L'"');
    size_t backslashes = 0;
    // A run of backslashes is held back until the next character decides how to write it: n of
    // them before a quote become 2n + 1, so one backslash and a quote turn into three backslashes
    // and a quote.
    for (const wchar_t* c = argument; *c != 0; ++c)
    {
        if (*c == L'\\')
        {
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows them.
        const size_t copies = *c == L'"' ? backslashes * 2 + 1 : backslashes;
        for (size_t i = 0; i < copies; ++i)
            commandLine.push_back(L'\\');
        backslashes = 0;
        commandLine.push_back(*c);
    }
    // The closing quote follows, so a trailing run is doubled; otherwise that quote would be read
    // as part of the argument.
    for (size_t i = 0; i < backslashes * 2; ++i)
        commandLine.push_back(L'\\');
    commandLine.push_back(L'"');
}

EngineWideString BuildRelaunchCommandLine(int count, wchar_t** arguments, const EngineString& qvrUrl,
                                          const wchar_t* rawCommandLine)
{
    EngineWideString commandLine;
    // CreateProcessW takes the program from the first token of this line, so arguments[0] must
    // name it and count must be at least 1.
    for (int i = 0; i < count; ++i)
    {
        AppendQuotedArgument(commandLine, arguments[i]);
        commandLine.push_back(L' ');
    }
    for (const wchar_t* option : {L"--console", L"--wait-for-debugger", L"--enable-file-log"})
    {
        if (rawCommandLine != nullptr && wcsstr(rawCommandLine, option) != nullptr)
        {
            commandLine.append(option);
            commandLine.push_back(L' ');
        }
    }
    EngineWideString argument(L"qvrUrl=");
    if (IsSafeUrl(qvrUrl))
        argument.append(ConvertUtf8ToWide(qvrUrl));
    else
    {
        // The URL itself stays out of the log: it may carry credentials.
        LogPrintf("RelaunchForUpload: the analytics URL holds a quote or a control character and is not passed on\n");
    }
    AppendQuotedArgument(commandLine, argument.c_str());
    commandLine.push_back(L' ');
    return commandLine;
}

bool WriteFallbackHeader(const EngineString& crashEventString, const EngineWideString& folder)
{
    const char* newline =
        crashEventString.empty()
            ? nullptr
            : static_cast<const char*>(memchr(crashEventString.c_str(), '\n', crashEventString.size()));
    // A line without a line feed is not accepted as a header, and an existing file stays as it is.
    if (newline == nullptr)
        return false;
    const EngineString header(crashEventString.c_str(), uint64_t(newline - crashEventString.c_str()), kMemString);
    QVRMetricsHeader parsed;
    QVRMetricsHeader::Parse(header.c_str(), header.size(), parsed);
    if (!parsed.IsValid())
        return false;
    // The name is appended directly, so folder must end in a separator for the file to land inside
    // it.
    EngineWideString path = folder;
    path.append(L".header");
    EngineWideString temporary = path;
    temporary.append(L".tmp");
    // Writing to a second file and renaming it keeps a half-written header from ever replacing a
    // complete one.
    if (!WriteWholeFile(temporary, header))
        return false;
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    DeleteFileW(temporary.c_str());
    return false;
}

int32_t RelaunchForUpload(int count, wchar_t** arguments, const CrashHandlerSettings& settings)
{
    EngineWideString commandLine = BuildRelaunchCommandLine(count, arguments, settings.qvrUrl, GetCommandLineW());
    WriteFallbackHeader(settings.crashEventString, GetPendingQVRFolder());

    // CreateProcessW may modify its command-line buffer, so it gets a writable, terminated copy.
    std::vector<wchar_t> writable(commandLine.c_str(), commandLine.c_str() + commandLine.size());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return 1;
    // Closing the handles does not end the child; it only gives up this process's references.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return 0;
}
