#pragma once

#include "Tools/SampleGame/WalkFixtureInfo.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// The sample game running its walk fixtures without a crash handler ("--no-handler ... stacks"),
// opened for walking as the crash handler opens the game; the fixtures' ids and addresses come
// from its ready line. The game is ended on destruction.
class StackWalkGame : public WalkFixtureInfo
{
public:
    StackWalkGame() = default;
    ~StackWalkGame();
    StackWalkGame(const StackWalkGame&) = delete;
    StackWalkGame& operator=(const StackWalkGame&) = delete;

    // options: raw options before the action (for example "--runtime <dll>"); stacks: the
    // action's value "<threads>,<depth>"; program: another copy of the game, empty for the one
    // beside the tests. False when the game did not get ready.
    bool Start(const std::wstring& options = L"", const std::wstring& stacks = L"4,40",
               const std::wstring& program = L"");
    void Stop();

    HANDLE GetProcess() const { return m_Process; }
    DWORD GetProcessId() const { return m_ProcessId; }
    // Every thread of the game, in tool-help order.
    std::vector<DWORD> GetThreadIds() const;
    // A thread opened with the rights the crash handler uses; the caller closes it.
    static HANDLE OpenForWalk(DWORD threadId);

    std::string readyLine;

private:
    bool ReadReadyLine(HANDLE output);

    HANDLE m_Process = nullptr;
    HANDLE m_Job = nullptr; // kills the game when the test ends, however it ends
    DWORD m_ProcessId = 0;
};

// The suspend count a thread has now (0 when nobody holds it suspended).
DWORD GetSuspendCount(DWORD threadId);
