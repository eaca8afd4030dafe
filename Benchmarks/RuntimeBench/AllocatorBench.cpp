// The runtime's string and hash-map workload with and without mimalloc set up in the process, in
// one run. The two sides are separate programs (the set-up happens when a process starts), run
// one after the other in turns, A B A B ..., so that a change in the machine's load falls on
// both. Each figure is the median of every round of its side, with the fastest and slowest
// beside it; the ratio is with / without, so above 1 means slower with the allocator in place.
//
//     AllocatorBench [--smoke]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace
{
struct Side
{
    const wchar_t* program;
    int expectedAllocator; // what the program must report, so the comparison is the real one
    std::vector<double> milliseconds;
};

std::wstring ProgramBesideThis(const wchar_t* fileName)
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return path.substr(0, path.find_last_of(L"\\/") + 1) + fileName;
}

// Runs one side once and adds its rounds; false when it fails or reports another set-up.
bool RunSide(Side& side, unsigned keyCount, unsigned rounds)
{
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return false;
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    const std::wstring program = ProgramBesideThis(side.program);
    std::wstring commandLine = L"\"" + program + L"\" " + std::to_wstring(keyCount) + L" " + std::to_wstring(rounds);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process);
    CloseHandle(writeEnd);
    if (!started)
    {
        fprintf(stderr, "AllocatorBench: cannot start %ls (error %lu)\n", program.c_str(), GetLastError());
        CloseHandle(readEnd);
        return false;
    }
    std::string output;
    char buffer[1024];
    DWORD got = 0;
    while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        output.append(buffer, got);
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD exitCode = 1;
    GetExitCodeProcess(process.hProcess, &exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);

    unsigned seen = 0;
    size_t position = 0;
    int allocator = -1;
    double milliseconds = 0;
    int consumed = 0;
    while (sscanf(output.c_str() + position, " allocator %d ms %lf%n", &allocator, &milliseconds, &consumed) == 2)
    {
        if (allocator != side.expectedAllocator)
        {
            fprintf(stderr, "AllocatorBench: %ls reports allocator %d\n", side.program, allocator);
            return false;
        }
        side.milliseconds.push_back(milliseconds);
        position += size_t(consumed);
        ++seen;
    }
    return exitCode == 0 && seen == rounds;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void Print(const Side& side, const char* name)
{
    const auto [fastest, slowest] = std::minmax_element(side.milliseconds.begin(), side.milliseconds.end());
    printf("%-26s median %9.2f ms   fastest %9.2f ms   slowest %9.2f ms   (%zu rounds)\n", name,
           Median(side.milliseconds), *fastest, *slowest, side.milliseconds.size());
}
} // namespace

int main(int argc, char** argv)
{
    const bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    const unsigned keyCount = smoke ? 20000 : 1000000;
    const unsigned turns = smoke ? 2 : 8;
    const unsigned roundsPerTurn = smoke ? 1 : 2;

    Side without{L"RuntimeWorkload.exe", 0, {}};
    Side with{L"RuntimeWorkloadWithAllocator.exe", 1, {}};
    for (unsigned turn = 0; turn < turns; ++turn)
    {
        if (!RunSide(without, keyCount, roundsPerTurn) || !RunSide(with, keyCount, roundsPerTurn))
        {
            fprintf(stderr, "AllocatorBench: a workload run failed\n");
            return 1;
        }
    }
    printf("AllocatorBench: %u string and %u integer keys, %u turns of A B\n", keyCount, keyCount, turns);
    Print(without, "without mimalloc");
    Print(with, "with mimalloc set up");
    std::vector<double> pairRatios;
    for (size_t i = 0; i < with.milliseconds.size(); ++i)
        pairRatios.push_back(with.milliseconds[i] / without.milliseconds[i]);
    const auto [lowest, highest] = std::minmax_element(pairRatios.begin(), pairRatios.end());
    printf("ratio with/without: %.3f (median of the sides); per turn %.3f to %.3f\n",
           Median(with.milliseconds) / Median(without.milliseconds), *lowest, *highest);
    return 0;
}
