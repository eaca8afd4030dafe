// The crash handler's two costs that a game feels, each against its floor in the same run,
// interleaved round by round, with medians and spreads:
// - one crash of a 16-thread sample game (15 workers 40 frames deep and the crashing thread),
//   crash event to response event, as the game measures it, against MiniDumpWriteDump alone of
//   a 16-thread sample game;
// - the handler's start-up, process start until it watches (game opened, events created, the
//   message reader waiting on standard input), against a bare Win32 program started and fed the
//   same way, and the handler's private bytes while it waits.
// --smoke runs one round of each, for make test.

#include "Tests/Support/SampleGameRun.h"
#include "Tests/Support/StackWalkGame.h"
#include "Tools/FrameBytes/FrameBytes.h"

#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
constexpr int kCrashWorkers = 15;

struct Series
{
    const char* name;
    std::vector<double> values;

    double Median() const
    {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0.0 : sorted[sorted.size() / 2];
    }
    void Print(const char* unit) const
    {
        if (values.empty())
            return;
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        printf("%-34s median %9.1f %s   min %9.1f   max %9.1f\n", name, Median(), unit, *low, *high);
    }
};

// The number after prefix in the game's output, or -1.
double NumberAfter(const std::string& text, const char* prefix)
{
    const size_t at = text.find(prefix);
    return at == std::string::npos ? -1.0 : strtod(text.c_str() + at + strlen(prefix), nullptr);
}

std::string Narrow(const std::wstring& wide)
{
    std::string out;
    for (wchar_t c : wide)
        out.push_back(char(c));
    return out;
}

std::string Message(std::initializer_list<std::string> parts)
{
    std::string payload;
    for (const std::string& part : parts)
        payload += part + '\0';
    return MakeFrame(payload);
}

double DumpMilliseconds(StackWalkGame& game, const std::wstring& path, bool& written)
{
    const auto start = std::chrono::steady_clock::now();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    written = file != INVALID_HANDLE_VALUE && MiniDumpWriteDump(game.GetProcess(), game.GetProcessId(), file,
                                                                MiniDumpNormal, nullptr, nullptr, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void RemoveCrashFolders(const std::wstring& folder)
{
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\Crash_*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const std::wstring crash = folder + L"\\" + entry.cFileName;
        DeleteFileW((crash + L"\\crash.dmp").c_str());
        RemoveDirectoryW(crash.c_str());
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}
} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const int rounds = smoke ? 1 : 7;
    const std::wstring folder = MakeTestFolder(L"CrashHandlerBench");
    const std::wstring frames = folder + L"\\messages.bin";
    // A player crash with a report: every thread is walked; nothing is cached, no window.
    WriteTestFile(frames, Message({"SetShowDialog", "false"}) + Message({"SetCrashReportingEnabled", "false"}) +
                              Message({"SetCrashReportPath", Narrow(folder)}) +
                              Message({"SetMetaData", "ReportJson",
                                       "{\"appid\":\"5b2f7c1e-3a4d-4e8f-9b1c-0d2e3f4a5b6c\",\"name\":\"Bench\"}"}));
    const std::wstring crashArguments = L"--print-times --timeout-ms 120000 --workers " +
                                        std::to_wstring(kCrashWorkers) + L" --frames \"" + frames + L"\" crash";
    const std::wstring bare = GetProgramBesideTests(L"BareProgram.exe");

    StackWalkGame dumped;
    if (!dumped.Start(L"", std::to_wstring(kCrashWorkers) + L",40,workers"))
    {
        fprintf(stderr, "CrashHandlerBench: the sample game for the dump did not get ready\n");
        return 1;
    }
    const std::wstring dumpPath = folder + L"\\floor.dmp";

    Series crash{"crash: signal to response", {}};
    Series dump{"MiniDumpWriteDump alone", {}};
    Series start{"handler start to watching", {}};
    Series bareStart{"bare program start to reading", {}};
    Series privateBytes{"handler private bytes (MiB)", {}};
    Series barePrivateBytes{"bare program private bytes (MiB)", {}};
    bool ok = true;
    for (int round = 0; round < rounds; ++round)
    {
        SampleGameRun run = RunSampleGame(crashArguments, 180000);
        const double answered = NumberAfter(run.output, "crash answered after ");
        ok = ok && run.handlerEnded && run.handlerExitCode == 0 && answered > 0;
        if (answered > 0)
            crash.values.push_back(answered);
        RemoveCrashFolders(folder);

        bool written = false;
        dump.values.push_back(DumpMilliseconds(dumped, dumpPath, written));
        ok = ok && written;

        SampleGameRun handler = RunSampleGame(L"--print-times close-pipe", 60000);
        const double watching = NumberAfter(handler.output, "handler watching after ");
        const double bytes = NumberAfter(handler.output, " ms, private bytes ");
        ok = ok && watching > 0 && bytes > 0;
        if (watching > 0)
            start.values.push_back(watching);
        if (bytes > 0)
            privateBytes.values.push_back(bytes / (1024.0 * 1024.0));

        SampleGameRun floor = RunSampleGame(L"--handler \"" + bare + L"\" --print-times close-pipe", 60000);
        const double reading = NumberAfter(floor.output, "handler watching after ");
        const double bareBytes = NumberAfter(floor.output, " ms, private bytes ");
        ok = ok && reading > 0 && bareBytes > 0;
        if (reading > 0)
            bareStart.values.push_back(reading);
        if (bareBytes > 0)
            barePrivateBytes.values.push_back(bareBytes / (1024.0 * 1024.0));
    }
    DeleteFileW(dumpPath.c_str());
    RemoveTestFolder(folder);

    printf("threads %d (workers %d and the crashing thread), rounds %d, interleaved crash/dump/start/bare\n",
           kCrashWorkers + 1, kCrashWorkers, rounds);
    crash.Print("ms");
    dump.Print("ms");
    start.Print("ms");
    bareStart.Print("ms");
    privateBytes.Print("MiB");
    barePrivateBytes.Print("MiB");
    if (dump.Median() > 0)
        printf("ratio crash / dump            %5.2fx (goal at most 2x)\n", crash.Median() / dump.Median());
    if (bareStart.Median() > 0)
        printf("ratio start / bare start      %5.2fx (goal at most 1.3x)\n", start.Median() / bareStart.Median());
    printf("private bytes while waiting   %5.2f MiB, %5.2f MiB above the bare program (goal at most 8 MB)\n",
           privateBytes.Median(), privateBytes.Median() - barePrivateBytes.Median());
    if (!ok)
    {
        fprintf(stderr, "CrashHandlerBench: a run failed or printed no times\n");
        return 1;
    }
    return 0;
}
