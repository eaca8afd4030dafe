// Walks every thread of the sample game (16 threads 40 frames deep besides its fixture threads,
// symbols on) and writes a minidump of the same process, interleaved round by round, and prints
// each side's median with its spread and the ratio walk / dump. The naive walk (no symbol cache)
// runs in the same rounds for comparison. --smoke runs one small round, for make test.
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StackWalkListener.h"
#include "Tests/Support/SampleGameRun.h"
#include "Tests/Support/StackWalkGame.h"

#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Counts what the walk delivers, so that both walks can be checked to do the same work.
class CountingListener final : public StackWalkListener
{
public:
    void OnDbgHelpError(const char*, const char*, uint64_t) override {}
    void OnOutput(const char*) override {}
    void OnCallstackEntry(FrameEventKind, const CallstackEntry&) override { ++frames; }
    void OnBeginThread(uint32_t, const EngineString&, bool) override {}
    void OnEndThread() override {}
    uint64_t frames = 0;
};

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One crash's walk: a fresh walker, its module load, and every thread.
double WalkAll(StackWalkGame& game, bool cached, uint64_t& frames)
{
    const auto start = std::chrono::steady_clock::now();
    CountingListener listener;
    CrashStackWalker walker(game.GetProcess(), CrashStackWalker::kCrashOptions, CrashStackWalker::kCrashMaxRecursion,
                            nullptr);
    walker.SetSymbolCacheEnabled(cached);
    walker.SetMemoryCacheEnabled(cached);
    walker.LoadModules(false);
    walker.SetListener(&listener);
    for (DWORD id : game.GetThreadIds())
    {
        HANDLE thread = StackWalkGame::OpenForWalk(id);
        if (thread == nullptr)
            continue;
        walker.WalkThread(thread);
        CloseHandle(thread);
    }
    frames = listener.frames;
    return Seconds(start);
}

double WriteDump(StackWalkGame& game, const std::wstring& path, bool& written)
{
    const auto start = std::chrono::steady_clock::now();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    written = file != INVALID_HANDLE_VALUE && MiniDumpWriteDump(game.GetProcess(), game.GetProcessId(), file,
                                                                MiniDumpNormal, nullptr, nullptr, nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    return Seconds(start);
}

struct Series
{
    const char* name;
    std::vector<double> seconds;

    double Median() const
    {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        return sorted[sorted.size() / 2];
    }
    void Print() const
    {
        const auto [low, high] = std::minmax_element(seconds.begin(), seconds.end());
        printf("%-22s median %8.1f ms   min %8.1f ms   max %8.1f ms\n", name, Median() * 1e3, *low * 1e3, *high * 1e3);
    }
};
} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && strcmp(argv[1], "--smoke") == 0;
    const int rounds = smoke ? 1 : 7;
    StackWalkGame game;
    if (!game.Start(L"", smoke ? L"2,10,workers" : L"16,40,workers"))
    {
        fprintf(stderr, "StackWalkBench: the sample game did not get ready\n");
        return 1;
    }
    const std::wstring folder = MakeTestFolder(L"StackWalkBench");
    const std::wstring dump = folder + L"\\bench.dmp";

    Series walk{"walk (symbol cache)", {}};
    Series naive{"walk (naive)", {}};
    Series dumps{"MiniDumpWriteDump", {}};
    uint64_t frames = 0;
    uint64_t naiveFrames = 0;
    bool written = true;
    for (int round = 0; round < rounds; ++round)
    {
        walk.seconds.push_back(WalkAll(game, true, frames));
        bool ok = false;
        dumps.seconds.push_back(WriteDump(game, dump, ok));
        written = written && ok;
        naive.seconds.push_back(WalkAll(game, false, naiveFrames));
    }
    RemoveTestFolder(folder);

    printf("threads %zu, frames per walk %llu (naive %llu), rounds %d, interleaved walk/dump/naive\n",
           game.GetThreadIds().size(), static_cast<unsigned long long>(frames),
           static_cast<unsigned long long>(naiveFrames), rounds);
    walk.Print();
    dumps.Print();
    naive.Print();
    printf("ratio walk / dump   %5.2fx\n", walk.Median() / dumps.Median());
    printf("ratio naive / dump  %5.2fx\n", naive.Median() / dumps.Median());
    if (!written || frames == 0 || frames != naiveFrames)
    {
        fprintf(stderr, "StackWalkBench: the dump failed or the walks differ\n");
        return 1;
    }
    return 0;
}
