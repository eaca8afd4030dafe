#pragma once
// One measured fill of an exactly sized concurrent map: distinct u64 keys inserted from several
// threads at once, each under its own thread index, as a parallel kernel inserts them. The map
// is grown through the host's scratch allocator, so a host must be bound.
#include <cstdint>
#include <unordered_map>

#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"

namespace jobkernels::testing
{

class ConcurrentMapFill
{
public:
    // threadIndexCount: the host's get_ThreadIndexCount(), at least threads.
    ConcurrentMapFill(int64_t keys, int threads, int32_t threadIndexCount);
    ~ConcurrentMapFill();
    ConcurrentMapFill(const ConcurrentMapFill&) = delete;
    ConcurrentMapFill& operator=(const ConcurrentMapFill&) = delete;

    // An empty map of exactly keys entries.
    void Prepare();
    // The measured part: every thread inserts its share; returns the insertions refused.
    int64_t Run();
    // Whether every key is found with its value.
    bool AllPresent() const;
    // Gives the map's block back.
    void Release();

    static uint64_t KeyOf(int64_t i) { return uint64_t(i) * 0x9E3779B97F4A7C15ull + 1; }

private:
    int64_t m_Keys;
    int m_Threads;
    int32_t m_ThreadIndexCount;
    ConcurrentHashMapData* m_Data;
};

// Single-thread insertion of the same keys into map, reserved first.
void FillUnorderedMap(std::unordered_map<uint64_t, int32_t>& map, int64_t keys);

} // namespace jobkernels::testing
