/*
 * Runs one thread's stack walk so that an exception raised on the way becomes a false result.
 * WalkOneThread announces the thread and calls WalkThreadSafely, which runs WalkInsideGuard under
 * the structured-exception guard; a GuardedWalk carries the arguments in and the C++ exception
 * flag out. A failed walk is logged and noted in the context, and the listeners still get their
 * closing event.
 */
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashThreadWalk.h"

#include "Core/Format.h"
#include "Core/LogOutput.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/CrashStackWalker.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StackWalkListener.h"
#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/StructuredExceptionGuard.h"

namespace
{
// The code under which the compiler's runtime raises a C++ exception.
constexpr uint32_t kCppExceptionCode = 0x20474343;

struct GuardedWalk
{
    CrashStackWalker* walker;
    HANDLE thread;
    bool threw;
};

bool WalkInsideGuard(void* opaque)
{
    auto& walk = *static_cast<GuardedWalk*>(opaque);
    // C++ exceptions cannot pass the guard's frame: they end here.
    try
    {
        walk.walker->WalkThread(walk.thread);
        return true;
    }
    catch (...)
    {
        walk.threw = true;
        return false;
    }
}
} // namespace

bool WalkThreadSafely(CrashStackWalker& walker, HANDLE thread)
{
    GuardedWalk walk{&walker, thread, false};
    bool walked = false;
    uint32_t code = 0;
    const bool completed = CallWithStructuredExceptionGuard(&WalkInsideGuard, &walk, 0, walked, code);
    // The guarded function also returns normally after catching a C++ exception, so threw has to
    // be tested as well.
    if (completed && !walk.threw)
        return true;
    if (walk.threw)
        code = kCppExceptionCode;
    // Frames between the fault and the guard did not clean up after themselves.
    walker.AbandonWalk();
    LogPrintf("Exception 0x%08X during stack walk\n", unsigned(code));
    return false;
}

void WalkOneThread(ThreadWalkContext& context, HANDLE thread, bool crashed)
{
    const DWORD threadId = GetThreadId(thread);
    context.listeners->OnBeginThread(context.threadIndex, Format("Thread %d", int(threadId)), crashed);
    // Advanced before the walk, so a failed walk still uses up its index and the next thread gets
    // a new one.
    ++context.threadIndex;
    if (!WalkThreadSafely(*context.walker, thread))
    {
        LogPrintf("Exception encountered during stack walk of thread %d\n", int(threadId));
        context.allWalksSucceeded = false;
    }
    context.listeners->OnEndThread();
}
