#pragma once

#include "Core/DynamicArray.h"

#include <windows.h>

#include <cstdint>

// The watched game's threads, opened for walking, in the order the tool-help snapshot lists them.
// The threads are not suspended here: the walker suspends each one while it collects its frames.
// Releasing the snapshot closes every thread handle, then the snapshot handle.
class ThreadSnapshot
{
public:
    static constexpr DWORD kThreadAccess = THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT | THREAD_SUSPEND_RESUME;

    ThreadSnapshot() = default;
    ThreadSnapshot(const ThreadSnapshot&) = delete;
    ThreadSnapshot& operator=(const ThreadSnapshot&) = delete;
    ~ThreadSnapshot();

    // Takes the threads of processId; when that is this process (or 0), the calling thread is
    // left out. A thread that cannot be opened is skipped. False when no snapshot could be taken.
    bool Take(uint32_t processId);

    const dynamic_array<HANDLE>& GetThreads() const { return m_Threads; }

private:
    HANDLE m_Snapshot = INVALID_HANDLE_VALUE;
    dynamic_array<HANDLE> m_Threads;
};
