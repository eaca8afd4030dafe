#pragma once

#include "Tools/FrameBytes/FrameBytes.h"

#include <cstdint>
#include <string>
#include <vector>

// Runs the sample game (beside the test program) against the real crash handler and collects
// what both printed, the game's exit code and the handler's.
struct SampleGameRun
{
    bool gameEnded = false;
    bool handlerEnded = false;
    int32_t gameExitCode = 0;
    int32_t handlerExitCode = 0;
    uint32_t handlerProcessId = 0;
    // The game's and the handler's standard output together, CR LF read as LF.
    std::string output;
};

// arguments: the sample game's own command line after its program name (see the README). Every
// wait is bounded by timeoutMs; a process still running then is ended and reported as not ended.
SampleGameRun RunSampleGame(const std::wstring& arguments, uint32_t timeoutMs = 30000);
// The same with a copy of the sample game at another path.
SampleGameRun RunSampleGameAt(const std::wstring& game, const std::wstring& arguments, uint32_t timeoutMs = 30000);

// Deletes every report (and its companion) that a run's output says the handler cached.
void RemoveCachedReports(const std::string& output);

// A program run to its end with standard output and error in a file.
struct ProgramRun
{
    bool started = false;
    bool ended = false;
    uint32_t exitCode = 0;
    // What the program wrote, as it wrote it.
    std::string output;
};

// Starts "<program>" arguments with both output streams in outputPath (replaced) and the given
// environment block (nullptr: this process's), waits up to timeoutMs and ends it if it is still
// running then.
ProgramRun RunProgram(const std::wstring& program, const std::wstring& arguments, const std::wstring& outputPath,
                      const wchar_t* environment = nullptr, uint32_t timeoutMs = 60000);

// Waits (up to 10 s) for the bug reporter stub at this path to record how it was started, and
// returns the lines of "<stub>.args.txt": the whole command line, then the program and each
// argument.
std::vector<std::string> ReadStubRecord(const std::wstring& stub);

// A program that the build puts beside the running test program.
std::wstring GetProgramBesideTests(const wchar_t* fileName);

// A new empty folder under the temp folder; no trailing backslash.
std::wstring MakeTestFolder(const wchar_t* prefix);
void RemoveTestFolder(const std::wstring& folder);

// Writes bytes to a file, replacing it.
bool WriteTestFile(const std::wstring& path, const std::string& bytes);
bool ReadTestFile(const std::wstring& path, std::string& bytes);
