/*
 * Starts programs for the tests, waits for them within a time limit and hands back exit codes and
 * output. RunSampleGameAt puts the game's output on a pipe, finds in it the handle of a second
 * process, waits for that one too and then joins the thread that drains the pipe. RunProgram is
 * the simpler path: one process writes to a file, which is read after the wait. The other
 * functions handle test folders and files, and pick report paths or stub lines out of text.
 */
#include "Tests/Support/SampleGameRun.h"

#include "Core/Win32Utility.h"
#include "Tests/Support/FileSystemFixtures.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
// On false exitCode keeps the value the caller gave it. The process is then terminated and gets up
// to five seconds to go away.
bool WaitAndReadExitCode(HANDLE process, uint32_t timeoutMs, int32_t& exitCode)
{
    if (WaitForSingleObject(process, timeoutMs) != WAIT_OBJECT_0)
    {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
        return false;
    }
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // Codes with the top bit set turn negative: 0xC0000005 becomes -1073741819.
    exitCode = int32_t(code);
    return true;
}
} // namespace

std::wstring GetProgramBesideTests(const wchar_t* fileName)
{
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + fileName;
}

std::wstring MakeTestFolder(const wchar_t* prefix)
{
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    static unsigned counter = 0;
    for (;;)
    {
        std::wstring folder = std::wstring(temp) + prefix + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                              std::to_wstring(GetTickCount()) + L"_" + std::to_wstring(++counter);
        // Creation fails on a name already taken, and the next pass tries one with a higher
        // counter.
        if (CreateDirectoryW(folder.c_str(), nullptr))
            return folder;
    }
}

void RemoveTestFolder(const std::wstring& folder)
{
    std::vector<wchar_t> from(folder.begin(), folder.end());
    // SHFileOperationW takes a list of paths closed by an empty one, so a single path needs two
    // NULs.
    from.push_back(L'\0');
    from.push_back(L'\0');
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.data();
    operation.fFlags = FOF_NO_UI;
    SHFileOperationW(&operation);
}

bool WriteTestFile(const std::wstring& path, const std::string& bytes)
{
    FILE* file = _wfopen(path.c_str(), L"wb");
    if (file == nullptr)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose runs even after a short write, and its result counts because buffered bytes may be
    // written only then.
    return fclose(file) == 0 && ok;
}

bool ReadTestFile(const std::wstring& path, std::string& bytes)
{
    return ReadFileBytes(path, bytes);
}

SampleGameRun RunSampleGame(const std::wstring& arguments, uint32_t timeoutMs)
{
    return RunSampleGameAt(GetProgramBesideTests(L"SampleGame.exe"), arguments, timeoutMs);
}

SampleGameRun RunSampleGameAt(const std::wstring& game, const std::wstring& arguments, uint32_t timeoutMs)
{
    SampleGameRun run;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0))
        return run;
    ScopedHandle outputRead(readEnd);
    ScopedHandle outputWrite(writeEnd);
    // The pipe was made with both ends inheritable; the children need just the write end.
    SetHandleInformation(outputRead.Get(), HANDLE_FLAG_INHERIT, 0);

    std::wstring commandLine =
        L"\"" + game + L"\" --parent " + std::to_wstring(GetCurrentProcessId()) + L" " + arguments;
    // CreateProcessW may write into its command line, so it gets a mutable copy with its own NUL.
    std::vector<wchar_t> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = outputWrite.Get();
    startup.hStdError = outputWrite.Get();
    PROCESS_INFORMATION process{};
    BOOL started =
        CreateProcessW(game.c_str(), writable.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
    // While this process holds a write end the pipe cannot end, and the reader thread would wait
    // in ReadFile forever.
    outputWrite.Reset();
    if (!started)
        return run;
    ScopedHandle gameThread(process.hThread);
    ScopedHandle gameProcess(process.hProcess);

    // The pipe ends when the game and the handler have both closed their copies of it.
    std::mutex outputLock;
    std::string output;
    // Drains the pipe during the waits below. Without it a full pipe would block the game in a
    // write, and the game would run into the timeout.
    std::thread reader(
        [&]
        {
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(outputRead.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
            {
                std::lock_guard<std::mutex> hold(outputLock);
                output.append(buffer, got);
            }
        });

    run.gameEnded = WaitAndReadExitCode(gameProcess.Get(), timeoutMs, run.gameExitCode);

    // The game prints the handler's handle in this process before it does anything else.
    ScopedHandle handler;
    // The game may have ended before the reader has stored its text, so the output is looked at up
    // to 100 times, 10 ms apart, for about a second in all.
    for (int attempt = 0; attempt < 100 && !handler.IsValid(); ++attempt)
    {
        std::string seen;
        {
            // Copying under the lock lets the parse below run while the reader goes on appending.
            std::lock_guard<std::mutex> hold(outputLock);
            seen = output;
        }
        unsigned long handlerPid = 0;
        unsigned long long handlerHandle = 0;
        size_t line = seen.find("handler ");
        // For "handler 1234 568" the process id is 1234 and the handle 568. If only the first
        // number has arrived, the next pass looks again.
        if (line != std::string::npos &&
            sscanf(seen.c_str() + line, "handler %lu %llu", &handlerPid, &handlerHandle) == 2)
        {
            run.handlerProcessId = uint32_t(handlerPid);
            handler.Reset(reinterpret_cast<HANDLE>(uintptr_t(handlerHandle)));
            break;
        }
        Sleep(10);
    }
    if (handler.IsValid())
        run.handlerEnded = WaitAndReadExitCode(handler.Get(), timeoutMs, run.handlerExitCode);

    // The thread uses locals of this function, so it has to end before they do. From here on
    // output is read without the lock.
    reader.join();
    // Both programs write standard output in text mode; the checks read plain line feeds.
    for (size_t i = 0; i < output.size(); ++i)
    {
        // Drops a carriage return only in front of a line feed: "a\r\nb" becomes "a\nb", while a
        // lone one stays.
        if (output[i] != '\r' || i + 1 >= output.size() || output[i + 1] != '\n')
            run.output.push_back(output[i]);
    }
    return run;
}

void RemoveCachedReports(const std::string& output)
{
    const std::string prefix = "Crash report cached at \"";
    for (size_t at = output.find(prefix); at != std::string::npos; at = output.find(prefix, at + 1))
    {
        const size_t begin = at + prefix.size();
        const std::wstring path = Widen(output.substr(begin, output.find('"', begin) - begin));
        DeleteFileW(path.c_str());
        // Swaps the last three characters for the new ending, so a path that ends in "a.gz" gives
        // "a.meta".
        DeleteFileW((path.substr(0, path.size() - 3) + L".meta").c_str());
    }
}

std::vector<std::string> ReadStubRecord(const std::wstring& stub)
{
    std::string text;
    // Tries for about ten seconds, 1000 times 10 ms, as the stub may not have written its file
    // yet. If it never appears the result is empty.
    for (int i = 0; i < 1000 && !ReadTestFile(stub + L".args.txt", text); ++i)
        Sleep(10);
    std::vector<std::string> lines;
    size_t start = 0;
    // Only text closed by a line feed counts as a line: "a\nb" gives just "a".
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

ProgramRun RunProgram(const std::wstring& program, const std::wstring& arguments, const std::wstring& outputPath,
                      const wchar_t* environment, uint32_t timeoutMs)
{
    ProgramRun run;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE sink = CreateFileW(outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (sink == INVALID_HANDLE_VALUE)
        return run;
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = sink;
    startup.hStdError = sink;
    PROCESS_INFORMATION process{};
    // With no application name, the program is taken from the quoted start of the command line.
    // The flag marks the environment block as UTF-16; a null block passes on this process's own.
    run.started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                                 const_cast<wchar_t*>(environment), nullptr, &startup, &process);
    // The child has its own inherited copy, so this one can go before the wait.
    CloseHandle(sink);
    if (!run.started)
        return run;
    run.ended = WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0;
    if (!run.ended)
        TerminateProcess(process.hProcess, 1);
    DWORD exitCode = 0;
    // After a timeout this is not a code the program chose, so ended has to be checked before
    // exitCode is used.
    GetExitCodeProcess(process.hProcess, &exitCode);
    run.exitCode = exitCode;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    ReadTestFile(outputPath, run.output);
    return run;
}
