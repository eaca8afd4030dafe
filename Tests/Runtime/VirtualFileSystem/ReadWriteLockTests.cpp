/*
 * Checks the counting semaphore at its upper limit and with a waiting thread, then the sharing of
 * a read lock.
 */
#include "Runtime/VirtualFileSystem/ReadWriteLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(Semaphore, ReleaseAboveTheLimitPullsTheCountBack)
{
    Semaphore semaphore(131071);
    semaphore.Release();
    // 131071 is the highest count that is kept. One more release would give 131072, so the count
    // drops to 65535; from 131070 the same call simply reaches 131071.
    EXPECT_EQ(semaphore.GetCount(), 65535);

    Semaphore belowLimit(131070);
    belowLimit.Release();
    EXPECT_EQ(belowLimit.GetCount(), 131071);
}

TEST(Semaphore, ReleaseWakesAWaitingThread)
{
    Semaphore semaphore;
    std::atomic<bool> acquired{false};
    std::thread waiter(
        [&]
        {
            semaphore.Acquire();
            acquired = true;
        });
    // The waiter has registered itself once the count went negative.
    while (semaphore.GetCount() >= 0)
        std::this_thread::yield();
    EXPECT_FALSE(acquired.load());
    semaphore.Release();
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(ReadWriteLock, ReadersShareTheLock)
{
    ReadWriteLock lock;
    lock.ReadLock();
    std::atomic<bool> secondReaderIn{false};
    std::thread reader(
        [&]
        {
            ReadLockGuard guard(lock);
            secondReaderIn = true;
        });
    // The join happens while this thread still holds its read lock. If readers shut each other
    // out, it would never return.
    reader.join();
    lock.ReadUnlock();
    EXPECT_TRUE(secondReaderIn.load());
}
