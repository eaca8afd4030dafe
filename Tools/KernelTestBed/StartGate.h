#pragma once
// Lets a fixed number of threads start a stress section together. The C++ library's barrier
// waits on the atomic-wait fallback of the Windows threads layer, which can miss a wake-up and
// leave a thread blocked for good; this gate only spins and yields, so it cannot.
#include <atomic>
#include <thread>

namespace jobkernels::testing
{

class StartGate
{
public:
    explicit StartGate(int threadCount) : m_ThreadCount(threadCount) {}
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;

    // Returns once every thread has arrived.
    void ArriveAndWait()
    {
        m_Arrived.fetch_add(1, std::memory_order_acq_rel);
        while (m_Arrived.load(std::memory_order_acquire) < m_ThreadCount)
            std::this_thread::yield();
    }

private:
    const int m_ThreadCount;
    std::atomic<int> m_Arrived{0}; // atomic: every thread adds itself once
};

} // namespace jobkernels::testing
