#pragma once

#include "Core/EngineString.h"
#include "CrashReporting/CrashReport.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StackWalkListener.h"

#include <cstdint>
#include <memory>

// Turns the walk into the native crash of a crash report: one Thread per walked thread (opened
// by OnBeginThread, added by OnEndThread), one StackFrame per frame event, the Last event
// included. At most kMaxFramesPerThread frames per thread and kMaxThreads threads per report;
// the rest is dropped without a message.
//
// In the editor, frames whose loaded image path contains the user-code folder (two levels above
// the crash handler's own folder) are marked in_user_folder, which selects them for the crash
// hash; in a player every frame is marked. Created per crash on ProcessCrash's stack, called on
// the main thread only.
class CrashReportWalkListener : public StackWalkListener
{
public:
    static constexpr uint64_t kMaxFramesPerThread = 2048;
    static constexpr uint64_t kMaxThreads = 1024;

    // report is not owned and may be null, and then every event is ignored. A bound report gets
    // has_native_crash set.
    explicit CrashReportWalkListener(CrashReport* report);
    CrashReportWalkListener(const CrashReportWalkListener&) = delete;
    CrashReportWalkListener& operator=(const CrashReportWalkListener&) = delete;
    ~CrashReportWalkListener();

    void OnDbgHelpError(const char* function, const char* text, uint64_t address) override {}
    void OnOutput(const char* text) override {}
    void OnCallstackEntry(FrameEventKind kind, const CallstackEntry& entry) override;
    void OnBeginThread(uint32_t index, const EngineString& name, bool crashed) override;
    void OnEndThread() override;

    // Backslash-separated; empty in a player.
    const EngineString& GetUserCodeFolder() const { return m_UserCodeFolder; }

private:
    CrashReport* m_Report;                // not owned
    std::unique_ptr<Thread> m_OpenThread; // null while no thread is open
    EngineString m_UserCodeFolder;
};
