/*
 * Tests a recursive lock through its state word, its count of wake calls and its effect on shared
 * data. State 0 is free, and state 2 is held with other threads possibly asleep. One test walks a
 * single waiter through sleep, wake and release step by step; another lets eight threads compete
 * for a plain counter.
 */
#include "Core/ReentrantLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace
{
// Polls instead of sleeping a fixed time, so the test waits only as long as it must and fails
// rather than hangs.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

TEST(ReentrantLock, StateWordAndOwnerFieldsLiveOnSeparateCacheLines)
{
    // Two separate cache lines of 64 bytes need at least 128 bytes.
    EXPECT_GE(sizeof(ReentrantLock), 128u);
    EXPECT_EQ(alignof(ReentrantLock), 64u);
    ReentrantLock lock;
    EXPECT_EQ(lock.GetState(), 0);
}

TEST(ReentrantLock, RecursiveHoldReleasesAfterLastGuardAndWakesTheWaiterOnce)
{
    ReentrantLock lock;
    std::atomic<bool> acquired{false};
    std::atomic<bool> release{false};
    lock.Lock();
    lock.Lock();
    lock.Lock();
    EXPECT_TRUE(lock.IsHeldByCurrentThread());
    // The count belongs to the calling thread: the waiter's own wake call later on does not show
    // up in this thread's number. Only differences are compared, since earlier tests may have
    // raised it.
    const uint64_t wakesBefore = GetReentrantLockWakeCount();

    // The starting value cannot be mistaken for a real count if the thread never stores one.
    std::atomic<uint64_t> waiterWakes{~0ull}; // wake calls made by the waiter's own release
    std::thread waiter(
        [&]
        {
            const uint64_t before = GetReentrantLockWakeCount();
            {
                ReentrantLock::AutoLock guard(lock);
                acquired = true;
                // Keeps the lock held until the main thread has looked at its state.
                WaitUntil([&] { return release.load(); });
            }
            waiterWakes = GetReentrantLockWakeCount() - before;
        });
    // Must come before the unlocks: without a waiter registered in the state, the last Unlock
    // would have nobody to wake.
    ASSERT_TRUE(WaitUntil([&] { return lock.GetState() == 2; })) << "the waiter never went to sleep";

    // Three Lock calls need three Unlock calls. After two of them the lock is still held, so the
    // waiter stays out and no wake is made.
    lock.Unlock();
    lock.Unlock();
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(GetReentrantLockWakeCount(), wakesBefore);
    // The outermost release frees the lock and makes exactly one wake call.
    lock.Unlock();
    EXPECT_EQ(GetReentrantLockWakeCount(), wakesBefore + 1);
    ASSERT_TRUE(WaitUntil([&] { return acquired.load(); }));
    // The woken thread holds the lock with state 2, since others might still sleep.
    EXPECT_EQ(lock.GetState(), 2);
    EXPECT_FALSE(lock.IsHeldByCurrentThread());
    release = true;
    // The waiter stores its count after its guard is gone, so it has to finish before that count
    // and the state are read.
    waiter.join();
    EXPECT_EQ(lock.GetState(), 0);
    // Its release, with state 2, wakes although nobody waits.
    EXPECT_EQ(waiterWakes.load(), 1u);
    EXPECT_EQ(GetReentrantLockWakeCount(), wakesBefore + 1);
}

TEST(ReentrantLock, EightContendingThreadsKeepACounterExact)
{
    ReentrantLock lock;
    uint64_t counter = 0; // guarded by lock
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    ReentrantLock::AutoLock outer(lock);
                    // The value is read here and written back further down. If two threads were
                    // ever inside together, one would overwrite the other's increment and the
                    // total would fall short.
                    const uint64_t seen = counter;
                    // Every 64th round gives up the processor while holding the lock, which makes
                    // the others run into it.
                    if ((i & 63) == 0)
                        std::this_thread::yield();
                    // Takes the lock a second time on the same thread; its release must not let
                    // others in, as the outer guard still holds it.
                    ReentrantLock::AutoLock inner(lock);
                    counter = seen + 1;
                }
            });
    }
    for (std::thread& thread : threads)
        thread.join();
    // 8 * 20000 = 160000 increments, none lost.
    EXPECT_EQ(counter, uint64_t(kThreads) * kRounds);
    EXPECT_EQ(lock.GetState(), 0);
}
