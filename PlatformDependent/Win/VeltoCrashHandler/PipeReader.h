#pragma once

#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/VeltoCrashHandler/MessageSink.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

// Reads the game's messages from standard input on a thread of its own and hands each whole
// message to the sink under the delivery lock, so that a forced stop never kills the thread in
// the middle of a message.
class PipeReader
{
public:
    // Exit code of a reader that met a length over the limit: a broken stream, never a normal
    // end, so that attach mode reports it.
    static constexpr uint32_t kFrameTooLongExitCode = ERROR_INVALID_DATA;
    // Cancelling a blocking read is retried this many times, one second apart, before the stop
    // falls back to ending the thread by force.
    static constexpr int kMaxCancelAttempts = 5;
    static constexpr DWORD kStopWaitMs = 1000;
    // Bound on the wait for a thread whose read was cancelled.
    static constexpr DWORD kCancelledExitWaitMs = 5000;

    PipeReader();
    ~PipeReader();
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Takes ownership of the pipe handle. A thread that cannot be created leaves a null thread
    // handle, which makes the caller's wait fail.
    bool Start(HANDLE pipe, MessageSink* sink);
    // The reader thread's exit code; 0 when it was never started or had to be ended by force.
    // The thread handle stays open.
    uint32_t Stop();
    HANDLE GetThreadHandle() const { return m_Thread.Get(); }

    static DWORD WINAPI ThreadMain(void* parameter);

private:
    class LockedSink;

    bool WaitForThread(DWORD milliseconds) const;
    bool CancelBlockingRead();
    uint32_t ReadThreadExitCode() const;
    uint32_t EndThreadByForce();
    void ClosePipe();

    ScopedHandle m_Pipe;   // written by Start and Stop on the main thread
    ScopedHandle m_Thread; // written by Start on the main thread
    MessageSink* m_Sink;   // set before the thread starts, then read-only
    CRITICAL_SECTION m_DeliveryLock;
    std::atomic<bool> m_Stop; // set by the stopping thread, read between messages
};
