/*
 * Checks that the process-wide lock shuts out a second thread while held and can be taken again
 * once unlocked.
 */
#include "Core/LockInterface.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LockInterface, StdMutexLockExcludesOtherThreads)
{
    LockInterface& lock = GetProcessStdMutexLock();
    lock.lock();
    // Starts as true so that only a refused try_lock can make the check pass.
    bool otherGotIt = true;
    std::thread other([&] { otherGotIt = lock.try_lock(); });
    other.join();
    EXPECT_FALSE(otherGotIt);
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}
