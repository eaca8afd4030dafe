/*
 * Starts the bug reporter from a command line built beforehand. LaunchBugReporter logs the
 * template and the value sizes, checks the length, takes the first argument as the program and has
 * it resolved to a full path. CreateProcessW gets that path and the whole line separately, so it
 * does no search of its own. Refusals and failed starts meet in one log line at the end, with the
 * Win32 error handed back to the caller.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/BugReporter.h"

#include "Core/LogOutput.h"
#include "Core/StringConversion.h"
#include "PlatformDependent/Win/VeltoCrashHandler/LoggedValue.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <vector>

namespace
{
// The program named by the command line's first argument; empty when there is none.
std::wstring GetProgram(const EngineWideString& commandLine)
{
    // CommandLineToArgvW reads an empty line as the path of this very program.
    if (wcsspn(commandLine.c_str(), L" \t") == commandLine.size())
        return std::wstring();
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(commandLine.c_str(), &count);
    std::wstring program;
    if (arguments != nullptr && count > 0)
        program = arguments[0];
    // The array and its strings are one block, so a single call frees them, after the program name
    // was copied out. A null pointer from a failed parse does no harm here.
    LocalFree(arguments);
    return program;
}

bool IsFile(const std::wstring& path)
{
    // A missing or unreadable path gives INVALID_FILE_ATTRIBUTES, which has every bit set and so
    // must be told apart from real attributes.
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring GetFullPath(const std::wstring& path)
{
    DWORD units = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (units == 0)
        return std::wstring();
    std::vector<wchar_t> buffer(units);
    DWORD written = GetFullPathNameW(path.c_str(), units, buffer.data(), nullptr);
    // The first call counts the terminator, the second does not: for "C:\a.exe" they give 9 and 8.
    // A result that reaches units means the path grew in between, for instance through a change of
    // the current folder, and the buffer was not filled.
    if (written == 0 || written >= units)
        return std::wstring();
    return std::wstring(buffer.data(), written);
}

std::wstring GetHandlerFolder()
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;)
    {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
        if (length == 0)
            return std::wstring();
        // A path that does not fit is cut and reported as the full buffer size, so only a smaller
        // length is complete. Otherwise the buffer doubles, from 260 to 520 and so on.
        if (length < buffer.size())
        {
            std::wstring path(buffer.data(), length);
            size_t separator = path.find_last_of(L"\\/");
            return separator == std::wstring::npos ? std::wstring() : path.substr(0, separator);
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The order of the list is the order of the search. A folder that cannot be read is left out and
// does not stop the search.
std::vector<std::wstring> GetSearchFolders()
{
    std::vector<std::wstring> folders;
    std::wstring handler = GetHandlerFolder();
    if (!handler.empty())
        folders.push_back(handler);
    wchar_t buffer[MAX_PATH + 1];
    UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    // When the buffer is too small the function returns the size it needs, which is above
    // MAX_PATH, and the buffer must not be used.
    if (length > 0 && length <= MAX_PATH)
        folders.emplace_back(buffer, length);
    length = GetWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (length > 0 && length <= MAX_PATH)
    {
        folders.push_back(std::wstring(buffer, length) + L"\\System");
        folders.emplace_back(buffer, length);
    }
    return folders;
}
} // namespace

bool ResolveBugReporterProgram(const std::wstring& program, std::wstring& path)
{
    if (program.empty())
        return false;
    std::wstring name = program;
    size_t nameStart = name.find_last_of(L"\\/:");
    nameStart = nameStart == std::wstring::npos ? 0 : nameStart + 1;
    // Only the file name is searched for a dot: in "my.tools\report" the name starts at 9, so the
    // folder's dot does not count and ".exe" is added.
    if (name.find(L'.', nameStart) == std::wstring::npos)
        name += L".exe";

    std::vector<std::wstring> candidates;
    if (nameStart > 0)
        candidates.push_back(name);
    else
    {
        for (const std::wstring& folder : GetSearchFolders())
            candidates.push_back(folder + L"\\" + name);
    }
    for (const std::wstring& candidate : candidates)
    {
        // A relative name is resolved against the current folder here. The caller's path is
        // written only once a file is found.
        std::wstring full = GetFullPath(candidate);
        if (!full.empty() && IsFile(full))
        {
            path = full;
            return true;
        }
    }
    return false;
}

bool LaunchBugReporter(const BugReporterCommand& command, const EngineString& commandTemplate, uint32_t& error)
{
    // The template is the game's text: like every other value it reaches the log cut.
    const std::string loggedTemplate = CapLoggedValue(commandTemplate.c_str());
    LogPrintf("Launching custom bug reporter with command line:\n  %s\n", loggedTemplate.c_str());
    // With 40 values, 32 are listed and the line after the loop reports 8 more.
    const size_t logged = std::min(command.substitutions.size(), kMaxLoggedSubstitutions);
    for (size_t i = 0; i < logged; ++i)
    {
        const SubstitutedValue& value = command.substitutions[i];
        LogPrintf("  %s: %zu bytes\n", CapLoggedValue(value.placeholder.c_str()).c_str(), value.bytes);
    }
    if (logged < command.substitutions.size())
        LogPrintf("  ... and %zu more values\n", command.substitutions.size() - logged);
    error = 0;

    std::wstring application;
    // The size leaves out the terminator, so 32,766 characters still pass and 32,767 are refused.
    if (command.commandLine.size() >= kMaxCreateProcessCommandLine)
    {
        // CreateProcessW takes at most 32,767 characters with the terminator; Wine cuts a longer
        // line without a word, so the reporter would start with arguments the game never meant.
        LogPrintf("Bug reporter command line has %zu characters, more than the %zu a process can be started with\n",
                  size_t(command.commandLine.size()), kMaxCreateProcessCommandLine - 1);
        error = ERROR_FILENAME_EXCED_RANGE;
    }
    else if (!ResolveBugReporterProgram(GetProgram(command.commandLine), application))
        error = ERROR_FILE_NOT_FOUND;
    else
    {
        const EngineWideString& commandLine = command.commandLine;
        // CreateProcessW may write into the command line, so it gets a copy of its own; the added
        // 1 brings the terminator along.
        std::vector<wchar_t> writable(commandLine.c_str(), commandLine.c_str() + commandLine.size() + 1);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOW;
        PROCESS_INFORMATION process{};
        // The reporter inherits no handles, but it does get the handler's environment and current
        // folder, as both are passed as null.
        if (CreateProcessW(application.c_str(), writable.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &process))
        {
            // Closing these handles does not end the reporter; it runs on by itself.
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            return true;
        }
        // Read before the LogPrintf below, which could overwrite it.
        error = GetLastError();
    }
    LogPrintf("Failed to launch bug reporter: \"%s\" (error %lu)\n", loggedTemplate.c_str(),
              static_cast<unsigned long>(error));
    return false;
}
