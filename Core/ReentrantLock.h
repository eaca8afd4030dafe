#pragma once

#include <atomic>
#include <cstdint>

// Recursive lock on the system's wait-on-address calls. It spins a little before it sleeps and
// needs no initialisation: all-zero is the free state, so process-wide instances are safe to use
// from static initialisers.
class ReentrantLock
{
public:
    // Scoped acquisition: locks on construction, releases one level on destruction.
    class AutoLock
    {
    public:
        explicit AutoLock(ReentrantLock& lock) : m_Lock(&lock) { m_Lock->Lock(); }
        ~AutoLock() { m_Lock->Unlock(); }
        AutoLock(const AutoLock&) = delete;
        AutoLock& operator=(const AutoLock&) = delete;

    private:
        ReentrantLock* m_Lock;
    };

    static constexpr int kSpinBudget = 200;

    constexpr ReentrantLock() = default;
    ReentrantLock(const ReentrantLock&) = delete;
    ReentrantLock& operator=(const ReentrantLock&) = delete;

    void Lock();
    // Only the owner may release.
    void Unlock();

    // 0 free, 1 held, 2 held with possible sleepers.
    int32_t GetState() const { return m_State.load(std::memory_order_relaxed); }
    bool IsHeldByCurrentThread() const;

private:
    bool SpinForLock(int32_t seen);
    void SleepForLock();

    // Changed only by compare-and-swap and exchange, which order the owner fields below.
    alignas(64) std::atomic<int32_t> m_State{0};
    // Written only by the holder; read without the lock by the owner check, which can only ever
    // see its own thread's ID there.
    alignas(64) std::atomic<uint64_t> m_Owner{0};
    int32_t m_Count = 0; // recursive acquisitions beyond the first; touched only by the holder
};

// Calls of WakeByAddressSingle made by the calling thread's releases of any ReentrantLock.
uint64_t GetReentrantLockWakeCount();
