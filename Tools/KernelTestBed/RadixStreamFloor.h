#pragma once
// The least the parallel radix sort can cost on its workers, as a baseline for its benchmarks.
// Per digit it runs the sort's four passes on the same number of persistent threads, each woken
// as the host wakes its workers and met again at the end of the pass, moving the same bytes in
// the same places but doing none of the sort's work:
// - count: each thread reads its chunks of the keys once;
// - prefix and add-offsets: each thread takes its share of the 16 groups and reads and writes
//   their entries of a per-chunk count table and offset table of the sort's size (the prefix
//   also clears the counts);
// - scatter: each thread reads its chunks again and writes every key once, to where a uniform
//   spread of digits sends it: a chunk's keys go out as 256 runs, one into each bin's region of
//   the other array, at the place the chunk's share of that bin takes there. The runs are
//   written whole and in turn, lines streamed past the caches, which is the cheapest order any
//   scatter of those chunks into those places can have.
// Then the arrays swap, as the sort's do.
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

    // passes digits over keyCount keys of keyBytes bytes (4 or 8) in chunks of chunkSize keys,
    // from a into b and back, as the sort moves its keys. The caller waits, as the host's caller
    // waits for its workers.
    void Run(void* a, void* b, uint64_t keyCount, uint32_t keyBytes, int32_t chunkSize, int passes);

private:
    enum class Phase
    {
        Count,
        Prefix,
        AddOffsets,
        Scatter,
        Stop
    };

    void RunPhase(Phase phase);
    void Work(int index);
    void Count(int index) const;
    void Prefix(int index);
    void AddOffsets(int index);
    void Scatter(int index) const;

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
    // Set by the caller under m_Mutex before it bumps the generation; read by the workers after
    // they have seen the new generation, constant while a phase runs.
    Phase m_Phase = Phase::Count;
    const uint8_t* m_Source = nullptr;
    uint8_t* m_Target = nullptr;
    uint64_t m_KeyCount = 0;
    uint32_t m_KeyBytes = 4;
    int64_t m_ChunkSize = 1;
    int64_t m_ChunkCount = 0;
    uint64_t m_BinKeys = 0; // keys in each bin's region: the sum of the chunks' runs
    // The tables of the prefix and add-offsets phases, chunk after chunk, 256 entries each; a
    // group's entries are written only by the thread that takes the group.
    std::vector<int32_t> m_Counts;
    std::vector<int32_t> m_Offsets;
    std::vector<std::thread> m_Threads;
};

} // namespace jobkernels::testing
