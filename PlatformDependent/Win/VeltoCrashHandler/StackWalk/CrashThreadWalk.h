#pragma once

#include <windows.h>

#include <cstdint>

class CrashStackWalker;
class StackWalkListener;

// What crash processing carries from one thread's walk to the next.
struct ThreadWalkContext
{
    StackWalkListener* listeners = nullptr; // not owned; the crash's listener list
    CrashStackWalker* walker = nullptr;     // not owned
    uint32_t threadIndex = 0;               // walked threads so far, from 0
    bool allWalksSucceeded = true;
};

// Walks one thread inside a structured-exception guard. A structured exception (a fault in the
// symbol engine or in the scripting runtime's code) or a ReadException thrown from the runtime's
// callbacks ends the walk: the walker resumes the thread it suspended and releases DbgHelpLock,
// "Exception 0x%08X during stack walk" is logged and the result is false.
bool WalkThreadSafely(CrashStackWalker& walker, HANDLE thread);

// Brackets one guarded walk with the listeners' OnBeginThread ("Thread <id>") and OnEndThread.
void WalkOneThread(ThreadWalkContext& context, HANDLE thread, bool crashed);
