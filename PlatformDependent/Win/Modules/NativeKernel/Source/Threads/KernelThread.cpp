/*
 * Starts threads and gives them a sleep on high-resolution timers. Run fills in the object and
 * resumes a suspended thread; ThreadEntry, already on that thread, applies the priority and name,
 * calls the entry function and clears the running flag. Sleep uses no KernelThread object: it
 * works on the calling thread's own WaitableTimer and goes to SleepEx when that timer is missing
 * or fails.
 */
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/KernelThread.h"

#include "Core/Format.h"
#include "Core/LogRecord.h"
#include "Core/StringConversion.h"
#include "Core/Win32Utility.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/WaitableTimer.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Threads/Win32Declarations.h"

#include <climits>
#include <cmath>

namespace
{
int Win32PriorityOf(int32_t priorityClass, bool& known)
{
    known = true;
    switch (priorityClass)
    {
    case 0:
        return THREAD_PRIORITY_LOWEST;
    case 1:
        return THREAD_PRIORITY_BELOW_NORMAL;
    case 4:
    case 5:
        return THREAD_PRIORITY_HIGHEST;
    default:
        // Classes 2 and 3 end up here too, and ApplyPriority then leaves the thread at the
        // priority it was created with.
        known = false;
        return THREAD_PRIORITY_NORMAL;
    }
}

bool ClassOfWin32Priority(int priority, int32_t& priorityClass)
{
    switch (priority)
    {
    case THREAD_PRIORITY_LOWEST:
        priorityClass = 0;
        return true;
    case THREAD_PRIORITY_BELOW_NORMAL:
        priorityClass = 1;
        return true;
    case THREAD_PRIORITY_NORMAL:
        priorityClass = 2;
        return true;
    case THREAD_PRIORITY_HIGHEST:
        priorityClass = 4;
        return true;
    default:
        return false;
    }
}

void ApplyPriority(KernelThread& thread)
{
    bool known = false;
    const int requested = Win32PriorityOf(thread.priorityClass, known);
    if (!known)
        return;
    HANDLE self = GetCurrentThread();
    SetThreadPriority(self, requested);
    // Read back so that priorityClass tells what the system granted: if class 4 asked for highest
    // and the thread is still at normal, the class becomes 2. A granted class 5 stays 5, since the
    // two values match.
    const int actual = GetThreadPriority(self);
    if (actual != THREAD_PRIORITY_ERROR_RETURN && actual != requested)
        ClassOfWin32Priority(actual, thread.priorityClass);
}

// Absent before Windows 10 1607; looked up once.
void ApplyDescription(const EngineString& name)
{
    if (name.empty())
        return;
    static const SetThreadDescriptionFunction setDescription = []
    {
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        return kernel ? reinterpret_cast<SetThreadDescriptionFunction>(
                            reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")))
                      : nullptr;
    }();
    if (setDescription == nullptr)
        return;
    const EngineWideString wide = ConvertUtf8ToWide(name);
    setDescription(GetCurrentThread(), wide.c_str());
}

// Negative, NaN and tiny requests do not wait; huge ones are capped below INFINITE.
DWORD FallbackMilliseconds(double seconds)
{
    const double ms = seconds * 1000.0;
    if (!(ms > 0.0))
        return 0;
    if (ms >= double(INT_MAX))
        return DWORD(INT_MAX);
    return DWORD(int(ms));
}

void FallbackSleep(WaitableTimer& timer, double seconds)
{
    ++timer.fallbackCount;
    // Alertable, so a queued APC ends this sleep early; the timer loop in Sleep waits out the rest
    // instead.
    SleepEx(FallbackMilliseconds(seconds), TRUE);
}

void RaiseTimerFailure(const char* format, const std::source_location& location = std::source_location::current())
{
    // Read first, because formatting or logging could overwrite the thread's last error.
    const EngineString error = GetWin32ErrorText(GetLastError());
    const EngineString message = Format(format, error.c_str());
    RaiseLogRecord(message.c_str(), location);
}
} // namespace

KernelThread::~KernelThread()
{
    // Closing our handle never affects the thread itself.
    CloseHandleIfValid(handle);
}

void KernelThread::Run(KernelThread* thread, EntryFunction entry, void* userData)
{
    thread->userData = userData;
    thread->entry = entry;
    thread->stop.store(false, std::memory_order_relaxed);
    // Set before the thread can run: set after ResumeThread, it could overwrite the false written
    // by an entry function that had already returned.
    thread->running.store(true, std::memory_order_release);
    DWORD id = 0;
    // Suspended, so that handle and threadId are stored before the entry function can read them.
    thread->handle = CreateThread(nullptr, 0, &KernelThread::ThreadEntry, thread, CREATE_SUSPENDED, &id);
    thread->threadId = id;
    if (thread->handle != nullptr)
        ResumeThread(thread->handle);
    else
        thread->running.store(false, std::memory_order_release);
}

unsigned long __stdcall KernelThread::ThreadEntry(void* parameter)
{
    KernelThread& thread = *static_cast<KernelThread*>(parameter);
    ApplyPriority(thread);
    ApplyDescription(thread.name);
    const uint32_t result = thread.entry(thread.userData);
    // Pairs with the acquire in IsRunning: whoever reads this false also sees what the entry
    // function wrote. The thread itself ends a little later, and that is what WaitForExit waits
    // for.
    thread.running.store(false, std::memory_order_release);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return result;
}

bool KernelThread::WaitForExit(uint32_t timeoutMs)
{
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return true;
    return WaitForSingleObject(handle, timeoutMs) == WAIT_OBJECT_0;
}

void KernelThread::Sleep(double seconds)
{
    if (seconds == 0.0)
    {
        SleepEx(0, TRUE);
        return;
    }
    // A negative or NaN request waits for nothing, on either path.
    if (!(seconds > 0.0))
        return;
    WaitableTimer& timer = GetCurrentThreadWaitableTimer();
    if ((timer.flags & WaitableTimer::kFlagCreated) == 0)
    {
        // Marked before the outcome is known, so a thread whose timer could not be created does
        // not try again on each sleep.
        timer.flags |= WaitableTimer::kFlagCreated;
        timer.sleepCount = 0;
        timer.handle = CreateThreadWaitableTimer();
    }
    if (timer.handle == nullptr)
    {
        FallbackSleep(timer, seconds);
        return;
    }
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = ComputeSleepDueTime(seconds);
    // Requests of up to 0.5 ms end here. SetWaitableTimer would take a positive value as an
    // absolute time, not as a delay.
    if (!(dueTime.QuadPart < 0))
        return;
    ++timer.sleepCount;
    if (!SetWaitableTimer(timer.handle, &dueTime, 0, nullptr, nullptr, FALSE))
    {
        RaiseTimerFailure("Failed to set waitable timer: %s");
        FallbackSleep(timer, seconds);
        return;
    }
    for (;;)
    {
        const DWORD result = WaitForSingleObjectEx(timer.handle, INFINITE, TRUE);
        if (result == WAIT_OBJECT_0)
            return;
        // An APC ran; the timer is still set, so the next wait covers just the time left.
        if (result == WAIT_IO_COMPLETION)
            continue;
        RaiseTimerFailure("Waiting on waitable timer failed: %s");
        FallbackSleep(timer, seconds);
        return;
    }
}
