/*
 * Replays the memory traffic of a chunked radix sort without looking at any digit. Run publishes
 * the sizes and buffers, then sends each pass through four phases; RunPhase wakes the threads by
 * raising a generation number and waits until the last one reports back. Within a phase the
 * threads work without locks, because ShareOf gives each its own chunks or bin groups. The
 * destructor sends a final Stop phase and joins the threads. Calls to Run must not overlap, since
 * they share the tables and the phase state.
 */
#include "Tools/KernelTestBed/RadixStreamFloor.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace jobkernels::testing
{

namespace
{

constexpr int64_t kBins = 256;
constexpr int64_t kGroups = 16;

// Whole 64-byte lines of the target go out with non-temporal stores, the rest plainly.
void StreamCopy(uint8_t* target, const uint8_t* source, uint64_t byteCount)
{
    // Bytes up to the next 64-byte boundary of the target: an address 40 past one gives 24, an
    // aligned one 0. The streaming stores below need an aligned target, while the source may lie
    // anywhere.
    const uint64_t head = std::min<uint64_t>(byteCount, (64 - reinterpret_cast<uintptr_t>(target) % 64) % 64);
    std::memcpy(target, source, head);
    uint64_t done = head;
    for (; done + 64 <= byteCount; done += 64)
        for (int part = 0; part < 4; ++part)
            _mm_stream_si128(reinterpret_cast<__m128i*>(target + done) + part,
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + done) + part));
    std::memcpy(target + done, source + done, byteCount - done);
}

// The items [begin, end) of a phase over count items that thread index of threadCount takes.
std::pair<int64_t, int64_t> ShareOf(int64_t count, int index, int threadCount)
{
    // Neighbouring shares meet exactly, since one's end is the next one's begin: 16 groups over 6
    // threads start at 0, 2, 5, 8, 10 and 13. With more threads than items some shares are empty.
    return {count * index / threadCount, count * (index + 1) / threadCount};
}

} // namespace

RadixStreamFloor::RadixStreamFloor(int threadCount) : m_ThreadCount(threadCount), m_Sinks(size_t(threadCount))
{
    // Started in the body, when all the members the threads use have been constructed.
    for (int t = 0; t < threadCount; ++t)
        m_Threads.emplace_back([this, t] { Work(t); });
}

RadixStreamFloor::~RadixStreamFloor()
{
    // Returns without waiting, because a stopping worker leaves Work without counting itself down;
    // the joins do the waiting.
    RunPhase(Phase::Stop);
    for (std::thread& thread : m_Threads)
        thread.join();
}

void RadixStreamFloor::Run(void* a, void* b, uint64_t keyCount, uint32_t keyBytes, int32_t chunkSize, int passes)
{
    auto* source = static_cast<uint8_t*>(a);
    auto* target = static_cast<uint8_t*>(b);
    const int64_t chunk = std::max<int64_t>(chunkSize, 1);
    const int64_t chunkCount = (int64_t(keyCount) + chunk - 1) / chunk;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_KeyCount = keyCount;
        m_KeyBytes = keyBytes;
        m_ChunkSize = chunk;
        m_ChunkCount = chunkCount;
        const uint64_t lastChunk = chunkCount == 0 ? 0 : keyCount - uint64_t(chunkCount - 1) * uint64_t(chunk);
        // Only the last chunk can be short, so the others add equal runs. With 2560 keys in chunks
        // of 1024, two chunks add 4 keys to each bin and the last, of 512, adds 2: 10 keys per
        // bin.
        m_BinKeys = chunkCount == 0 ? 0 : uint64_t(chunkCount - 1) * uint64_t(chunk / kBins) + lastChunk / kBins;
        // The values never steer the scatter; the tables only give the two middle phases entries
        // to read and write.
        m_Counts.assign(size_t(chunkCount * kBins), 1);
        m_Offsets.assign(size_t(chunkCount * kBins), 0);
    }
    for (int pass = 0; pass < passes; ++pass)
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Source = source;
            m_Target = target;
        }
        RunPhase(Phase::Count);
        RunPhase(Phase::Prefix);
        RunPhase(Phase::AddOffsets);
        RunPhase(Phase::Scatter);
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
    // Waiting releases the mutex, which the workers need to pick up the phase. Returning only at
    // zero keeps the next phase from overwriting m_Phase or the buffers while a worker still uses
    // them.
    if (phase != Phase::Stop)
        m_Done.wait(lock, [&] { return m_Running == 0; });
}

void RadixStreamFloor::Work(int index)
{
    uint64_t seen = 0;
    for (;;)
    {
        Phase phase;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            // Comparing generations ignores spurious wake-ups and also catches a phase announced
            // before this thread began to wait.
            m_Wake.wait(lock, [&] { return m_Generation != seen; });
            seen = m_Generation;
            phase = m_Phase;
        }
        switch (phase)
        {
        case Phase::Stop:
            return;
        case Phase::Count:
            Count(index);
            break;
        case Phase::Prefix:
            Prefix(index);
            break;
        case Phase::AddOffsets:
            AddOffsets(index);
            break;
        case Phase::Scatter:
            Scatter(index);
            break;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (--m_Running == 0)
            m_Done.notify_all();
    }
}

void RadixStreamFloor::Count(int index) const
{
    const auto [firstChunk, endChunk] = ShareOf(m_ChunkCount, index, m_ThreadCount);
    // Clamped to the key count because the last chunk may be short, then turned from keys into
    // bytes.
    const uint64_t begin = std::min(m_KeyCount, uint64_t(firstChunk * m_ChunkSize)) * m_KeyBytes;
    const uint64_t end = std::min(m_KeyCount, uint64_t(endChunk * m_ChunkSize)) * m_KeyBytes;
    uint64_t sum = 0;
    for (uint64_t i = begin; i + 8 <= end; i += 8)
    {
        uint64_t word;
        std::memcpy(&word, m_Source + i, 8);
        sum += word;
    }
    // Each sink is its own thread's: the sum keeps the reads.
    const_cast<Sink&>(m_Sinks[size_t(index)]).value += sum;
}

void RadixStreamFloor::Prefix(int index)
{
    const auto [firstGroup, endGroup] = ShareOf(kGroups, index, m_ThreadCount);
    // A group is 16 neighbouring bins, so group 3 covers entries 48 to 63 of every chunk's 256.
    // The thread visits its groups in each chunk in turn.
    for (int64_t chunk = 0; chunk < m_ChunkCount; ++chunk)
        for (int64_t entry = chunk * kBins + firstGroup * (kBins / kGroups);
             entry < chunk * kBins + endGroup * (kBins / kGroups); ++entry)
        {
            m_Offsets[size_t(entry)] = m_Counts[size_t(entry)];
            m_Counts[size_t(entry)] = 0;
        }
}

void RadixStreamFloor::AddOffsets(int index)
{
    const auto [firstGroup, endGroup] = ShareOf(kGroups, index, m_ThreadCount);
    for (int64_t chunk = 0; chunk < m_ChunkCount; ++chunk)
        for (int64_t entry = chunk * kBins + firstGroup * (kBins / kGroups);
             entry < chunk * kBins + endGroup * (kBins / kGroups); ++entry)
            m_Offsets[size_t(entry)] += 1;
}

void RadixStreamFloor::Scatter(int index) const
{
    const auto [firstChunk, endChunk] = ShareOf(m_ChunkCount, index, m_ThreadCount);
    const uint64_t runKeys = uint64_t(m_ChunkSize / kBins);
    const uint64_t restKeys = uint64_t(m_ChunkSize % kBins);
    for (int64_t chunk = firstChunk; chunk < endChunk; ++chunk)
    {
        const uint64_t begin = uint64_t(chunk * m_ChunkSize);
        const uint64_t length = std::min(m_KeyCount, begin + uint64_t(m_ChunkSize)) - begin;
        const uint64_t run = length / kBins;
        const uint8_t* source = m_Source + begin * m_KeyBytes;
        for (int64_t bin = 0; bin < kBins; ++bin)
        {
            // Inside a bin's region the chunks' runs lie in chunk order. With 2560 keys in chunks
            // of 1024, bin 2 of chunk 1 starts at key 2 * 10 + 1 * 4 = 24. No two runs overlap, so
            // threads can write side by side.
            const uint64_t target = uint64_t(bin) * m_BinKeys + uint64_t(chunk) * runKeys;
            StreamCopy(m_Target + target * m_KeyBytes, source + uint64_t(bin) * run * m_KeyBytes, run * m_KeyBytes);
        }
        // Keys beyond the chunk's 256 equal runs follow all the bins' regions.
        const uint64_t rest = kBins * m_BinKeys + uint64_t(chunk) * restKeys;
        std::memcpy(m_Target + rest * m_KeyBytes, source + kBins * run * m_KeyBytes,
                    (length - kBins * run) * m_KeyBytes);
    }
    // Non-temporal stores are weakly ordered: drained before the phase is reported done.
    _mm_sfence();
}

} // namespace jobkernels::testing
