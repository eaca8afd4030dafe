/*
 * Collects open handles to the threads of one process; they stay open until the destructor closes
 * them together with the snapshot.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/ThreadSnapshot.h"

#include <tlhelp32.h>

namespace
{
// The entry size set before each call; an entry is taken only when it reports at least the
// fields up to and including its owner process.
constexpr DWORD kThreadEntrySize = 28;
// Four 32-bit fields, the last being the owner process.
constexpr DWORD kMinimumEntrySize = 16;
} // namespace

ThreadSnapshot::~ThreadSnapshot()
{
    for (HANDLE thread : m_Threads)
        CloseHandle(thread);
    if (m_Snapshot != INVALID_HANDLE_VALUE)
        CloseHandle(m_Snapshot);
}

bool ThreadSnapshot::Take(uint32_t processId)
{
    const DWORD self = GetCurrentProcessId();
    const bool watchingSelf = processId == 0 || processId == self;
    // A thread snapshot covers the whole system whatever id is passed, so the loop has to filter
    // by owner.
    m_Snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, watchingSelf ? 0 : processId);
    if (m_Snapshot == INVALID_HANDLE_VALUE)
        return false;
    const DWORD owner = watchingSelf ? self : processId;
    const DWORD callingThread = GetCurrentThreadId();
    THREADENTRY32 entry{};
    entry.dwSize = kThreadEntrySize;
    for (BOOL more = Thread32First(m_Snapshot, &entry); more; more = Thread32Next(m_Snapshot, &entry))
    {
        // When the process watches itself, the calling thread is left out.
        const bool taken = entry.dwSize >= kMinimumEntrySize && entry.th32OwnerProcessID == owner &&
                           !(watchingSelf && entry.th32ThreadID == callingThread);
        if (taken)
        {
            // A thread that cannot be opened, for instance because it has ended since the
            // snapshot, is skipped without failing Take.
            HANDLE thread = OpenThread(kThreadAccess, FALSE, entry.th32ThreadID);
            if (thread != nullptr)
                m_Threads.push_back(thread);
        }
        // The call may have changed dwSize, and the next one needs the full size again.
        entry.dwSize = kThreadEntrySize;
    }
    return true;
}
