#pragma once
// The least the parallel radix sort can cost on its workers, as a baseline for its benchmarks:
// per digit, the same number of persistent threads each read their share of the keys once (the
// count pass), meet, read the share again and write it to the other array (the scatter pass),
// and meet again; then the arrays swap. Same threads, woken per pass as the host wakes its
// workers, same bytes read and written, none of the sort's work.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace jobkernels::testing
{

class RadixStreamFloor
{
public:
    explicit RadixStreamFloor(int threadCount);
    ~RadixStreamFloor();
    RadixStreamFloor(const RadixStreamFloor&) = delete;
    RadixStreamFloor& operator=(const RadixStreamFloor&) = delete;

    // passes digits over byteCount bytes, from a into b and back, as the sort moves its keys.
    // The caller waits, as the host's caller waits for its workers.
    void Run(void* a, void* b, uint64_t byteCount, int passes);

private:
    enum class Phase
    {
        Read,
        Copy,
        Stop
    };

    void RunPhase(Phase phase);
    void Work(int index);

    struct alignas(64) Sink
    {
        uint64_t value = 0; // written only by its own thread
    };

    const int m_ThreadCount;
    std::vector<Sink> m_Sinks;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::condition_variable m_Done;
    uint64_t m_Generation = 0; // guarded by m_Mutex: bumped once per phase by the caller
    int m_Running = 0;         // guarded by m_Mutex: workers still on the phase
    // Guarded by m_Mutex; set by the caller with the generation, read by the workers after it.
    Phase m_Phase = Phase::Read;
    const uint8_t* m_Source = nullptr;
    uint8_t* m_Target = nullptr;
    uint64_t m_ByteCount = 0;
    std::vector<std::thread> m_Threads;
};

} // namespace jobkernels::testing
