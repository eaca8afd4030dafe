#include "Tools/KernelTestBed/RadixStreamFloor.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace jobkernels::testing
{

RadixStreamFloor::RadixStreamFloor(int threadCount) : m_ThreadCount(threadCount), m_Sinks(size_t(threadCount))
{
    for (int t = 0; t < threadCount; ++t)
        m_Threads.emplace_back([this, t] { Work(t); });
}

RadixStreamFloor::~RadixStreamFloor()
{
    RunPhase(Phase::Stop);
    for (std::thread& thread : m_Threads)
        thread.join();
}

void RadixStreamFloor::Run(void* a, void* b, uint64_t byteCount, int passes)
{
    auto* source = static_cast<uint8_t*>(a);
    auto* target = static_cast<uint8_t*>(b);
    for (int pass = 0; pass < passes; ++pass)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Source = source;
            m_Target = target;
            m_ByteCount = byteCount;
        }
        RunPhase(Phase::Read);
        RunPhase(Phase::Copy);
        std::swap(source, target);
    }
}

void RadixStreamFloor::RunPhase(Phase phase)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Phase = phase;
    m_Running = m_ThreadCount;
    ++m_Generation;
    m_Wake.notify_all();
    if (phase != Phase::Stop)
        m_Done.wait(lock, [&] { return m_Running == 0; });
}

void RadixStreamFloor::Work(int index)
{
    uint64_t seen = 0;
    for (;;)
    {
        Phase phase;
        const uint8_t* source;
        uint8_t* target;
        uint64_t byteCount;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            m_Wake.wait(lock, [&] { return m_Generation != seen; });
            seen = m_Generation;
            phase = m_Phase;
            source = m_Source;
            target = m_Target;
            byteCount = m_ByteCount;
        }
        if (phase == Phase::Stop)
            return;
        // Shares of whole 64-byte lines, as the sort's chunks are whole runs of keys.
        const uint64_t lines = (byteCount + 63) / 64;
        const uint64_t begin = std::min(byteCount, lines * uint64_t(index) / uint64_t(m_ThreadCount) * 64);
        const uint64_t end = std::min(byteCount, lines * uint64_t(index + 1) / uint64_t(m_ThreadCount) * 64);
        if (phase == Phase::Read)
        {
            uint64_t sum = 0;
            for (uint64_t i = begin; i + 8 <= end; i += 8)
            {
                uint64_t word;
                std::memcpy(&word, source + i, 8);
                sum += word;
            }
            m_Sinks[size_t(index)].value += sum;
        }
        else
        {
            std::memcpy(target + begin, source + begin, end - begin);
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (--m_Running == 0)
            m_Done.notify_all();
    }
}

} // namespace jobkernels::testing
