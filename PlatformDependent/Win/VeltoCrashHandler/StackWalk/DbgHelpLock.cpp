#include "PlatformDependent/Win/VeltoCrashHandler/StackWalk/DbgHelpLock.h"

namespace
{
// All-zero is the free state, so the lock is usable before any static initialiser has run.
ReentrantLock g_DbgHelpLock;
} // namespace

ReentrantLock& DbgHelpLock()
{
    return g_DbgHelpLock;
}
