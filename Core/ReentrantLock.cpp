#include "Core/ReentrantLock.h"

#include "Core/CpuFeatureFlags.h"

#include <immintrin.h>
#include <windows.h>
#include <x86intrin.h>

namespace
{
// Per thread, so that a contended release touches no line that other threads share.
thread_local uint64_t t_WakeCount = 0;

constexpr int kMonitorXChunk = 64;
constexpr unsigned kMonitorXCyclesPerUnit = 32;
constexpr unsigned kMwaitxTimerEnable = 2;
constexpr DWORD kSleepTimeoutMs = 0xFFFFFFFE;

// Waits in hardware until the state word changes or the timer runs out.
__attribute__((target("mwaitx"))) bool WaitForChangeMonitorX(std::atomic<int32_t>& state, int32_t seen, int& budget)
{
    while (budget > 0)
    {
        const int chunk = budget < kMonitorXChunk ? budget : kMonitorXChunk;
        budget -= chunk;
        _mm_monitorx(static_cast<void*>(&state), 0, 0);
        if (state.load(std::memory_order_relaxed) != seen)
            return true;
        _mm_mwaitx(kMwaitxTimerEnable, 0, unsigned(chunk) * kMonitorXCyclesPerUnit);
        if (state.load(std::memory_order_relaxed) != seen)
            return true;
    }
    return false;
}

bool WaitForChangePause(std::atomic<int32_t>& state, int32_t seen, int& budget)
{
    while (budget > 0)
    {
        --budget;
        _mm_pause();
        if (state.load(std::memory_order_relaxed) != seen)
            return true;
    }
    return false;
}
} // namespace

bool ReentrantLock::IsHeldByCurrentThread() const
{
    return m_Owner.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

void ReentrantLock::Lock()
{
    // The free lock costs one compare-and-swap; the thread ID is read once per call.
    const uint64_t self = GetCurrentThreadId();
    if (m_Owner.load(std::memory_order_relaxed) == self)
    {
        ++m_Count;
        return;
    }
    int32_t seen = m_State.load(std::memory_order_relaxed);
    if (seen == 0 && m_State.compare_exchange_strong(seen, 1, std::memory_order_acquire))
    {
        m_Owner.store(self, std::memory_order_relaxed);
        return;
    }
    if (!SpinForLock(seen))
        SleepForLock();
    m_Owner.store(self, std::memory_order_relaxed);
}

// Spends the spin budget waiting for the state to change; true once the lock is taken.
bool ReentrantLock::SpinForLock(int32_t seen)
{
    const bool monitorX = CpuHasMonitorX();
    int budget = kSpinBudget;
    for (;;)
    {
        const bool changed =
            monitorX ? WaitForChangeMonitorX(m_State, seen, budget) : WaitForChangePause(m_State, seen, budget);
        if (!changed)
            return false;
        seen = m_State.load(std::memory_order_relaxed);
        while (seen == 0)
        {
            if (m_State.compare_exchange_strong(seen, 1, std::memory_order_acquire))
                return true;
        }
    }
}

// Returns with the lock held.
void ReentrantLock::SleepForLock()
{
    int32_t seen = m_State.load(std::memory_order_relaxed);
    for (;;)
    {
        if (seen == 2)
            break;
        const int32_t target = seen == 0 ? 1 : 2;
        if (m_State.compare_exchange_strong(seen, target, std::memory_order_acquire))
        {
            if (target == 1)
                return;
            break;
        }
    }
    int32_t compare = 2;
    do
    {
        // A bounded wait re-checks the word even if a wake were ever missed.
        WaitOnAddress(&m_State, &compare, sizeof(compare), kSleepTimeoutMs);
    } while (m_State.exchange(2, std::memory_order_acquire) != 0);
}

void ReentrantLock::Unlock()
{
    if (m_Count > 0)
    {
        --m_Count;
        return;
    }
    m_Owner.store(0, std::memory_order_relaxed);
    if (m_State.exchange(0, std::memory_order_release) == 2)
    {
        ++t_WakeCount;
        WakeByAddressSingle(&m_State);
    }
}

uint64_t GetReentrantLockWakeCount()
{
    return t_WakeCount;
}
