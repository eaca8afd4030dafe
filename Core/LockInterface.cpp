/*
 * Holds one process-wide mutex lock, whose first-call construction C++ serialises between threads.
 */
#include "Core/LockInterface.h"

StdMutexLock& GetProcessStdMutexLock()
{
    static StdMutexLock lock;
    return lock;
}
