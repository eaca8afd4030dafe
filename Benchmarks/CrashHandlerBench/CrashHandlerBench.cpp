// The crash handler's two costs that a game feels, each against its floor in the same run,
// interleaved round by round, with medians and spreads:
// - one crash of a 16-thread sample game (15 workers 40 frames deep and the crashing thread),
//   crash event to response event, as the game measures it, against MiniDumpWriteDump alone of
//   a 16-thread sample game;
// - the handler's start-up, process start until it watches (game opened, events created, the
//   message reader waiting on standard input), against a bare Win32 program started and fed the
//   same way, and against the same bare program that first initialises COM as the handler must
//   (under Wine, ole32 brings combase, rpcrt4, user32 and gdi32 with it), with the private bytes
//   of each while it waits.
// --smoke runs one round of each, for make test. --start-only measures start-up alone, in 15
// rounds. --compare-handler <path> adds the start-up of another build of the handler to each
// round (an earlier build, say), interleaved with the rest.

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

// Start-up of a handler, or of a floor, as the sample game measures it: until the handler reads
// its standard input, and its private bytes then.
bool MeasureStart(const std::wstring& gameArguments, Series& start, Series& privateBytes)
{
    SampleGameRun run = RunSampleGame(gameArguments + L" --print-times close-pipe", 60000);
    const double watching = NumberAfter(run.output, "handler watching after ");
    const double bytes = NumberAfter(run.output, " ms, private bytes ");
    if (watching > 0)
        start.values.push_back(watching);
    if (bytes > 0)
        privateBytes.values.push_back(bytes / (1024.0 * 1024.0));
    return watching > 0 && bytes > 0;
}

std::wstring Widen(const char* text)
{
    std::wstring out;
    for (; *text != 0; ++text)
        out.push_back(wchar_t(static_cast<unsigned char>(*text)));
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    bool smoke = false;
    bool startOnly = false;
    std::wstring compared;
    for (int i = 1; i < argc; ++i)
    {
        if (strcmp(argv[i], "--smoke") == 0)
            smoke = true;
        else if (strcmp(argv[i], "--start-only") == 0)
            startOnly = true;
        else if (strcmp(argv[i], "--compare-handler") == 0 && i + 1 < argc)
            compared = Widen(argv[++i]);
    }
    const int rounds = smoke ? 1 : startOnly ? 15 : 7;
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
    if (!startOnly && !dumped.Start(L"", std::to_wstring(kCrashWorkers) + L",40,workers"))
    {
        fprintf(stderr, "CrashHandlerBench: the sample game for the dump did not get ready\n");
        return 1;
    }
    const std::wstring dumpPath = folder + L"\\floor.dmp";

    Series crash{"crash: signal to response", {}};
    Series dump{"MiniDumpWriteDump alone", {}};
    Series start{"handler start to watching", {}};
    Series comparedStart{"compared handler start to watching", {}};
    Series bareStart{"bare program start to reading", {}};
    Series comStart{"bare program with COM, to reading", {}};
    Series privateBytes{"handler private bytes (MiB)", {}};
    Series comparedPrivateBytes{"compared handler private (MiB)", {}};
    Series barePrivateBytes{"bare program private bytes (MiB)", {}};
    Series comPrivateBytes{"bare program with COM, private (MiB)", {}};
    bool ok = true;
    for (int round = 0; round < rounds; ++round)
    {
        if (!startOnly)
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
        }
        ok = MeasureStart(L"", start, privateBytes) && ok;
        ok = MeasureStart(L"--handler \"" + bare + L"\"", bareStart, barePrivateBytes) && ok;
        ok = MeasureStart(L"--handler \"" + bare + L"\" --handler-args --initialize-com", comStart, comPrivateBytes) &&
             ok;
        if (!compared.empty())
            ok = MeasureStart(L"--handler \"" + compared + L"\"", comparedStart, comparedPrivateBytes) && ok;
    }
    DeleteFileW(dumpPath.c_str());
    RemoveTestFolder(folder);

    printf("threads %d (workers %d and the crashing thread), rounds %d, interleaved %s\n", kCrashWorkers + 1,
           kCrashWorkers, rounds, startOnly ? "start/bare/bare with COM" : "crash/dump/start/bare/bare with COM");
    crash.Print("ms");
    dump.Print("ms");
    start.Print("ms");
    comparedStart.Print("ms");
    bareStart.Print("ms");
    comStart.Print("ms");
    privateBytes.Print("MiB");
    comparedPrivateBytes.Print("MiB");
    barePrivateBytes.Print("MiB");
    comPrivateBytes.Print("MiB");
    if (dump.Median() > 0)
        printf("ratio crash / dump            %5.2fx (goal at most 2x)\n", crash.Median() / dump.Median());
    if (bareStart.Median() > 0)
        printf("ratio start / bare start      %5.2fx (goal at most 1.5x)\n", start.Median() / bareStart.Median());
    if (comStart.Median() > 0)
        printf("ratio start / bare with COM   %5.2fx\n", start.Median() / comStart.Median());
    if (bareStart.Median() > 0 && comparedStart.Median() > 0)
        printf("ratio compared / bare start   %5.2fx\n", comparedStart.Median() / bareStart.Median());
    printf("private bytes while waiting   %5.2f MiB, %5.2f MiB above the bare program (goal at most 4 MiB)\n",
           privateBytes.Median(), privateBytes.Median() - barePrivateBytes.Median());
    if (!ok)
    {
        fprintf(stderr, "CrashHandlerBench: a run failed or printed no times\n");
        return 1;
    }
    return 0;
}
