#pragma once
// Small integer helpers of the container code, kept in the build's namespace so neither build
// ever calls the other's copy.
#include <cstdint>

#ifndef JOBKERNELS_BUILD_NAMESPACE
#error "kernel sources are compiled once per build, with JOBKERNELS_BUILD_NAMESPACE set"
#endif

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

template <typename T>
inline T Min(T a, T b)
{
    return b < a ? b : a;
}

template <typename T>
inline T Max(T a, T b)
{
    return a < b ? b : a;
}

// The smallest power of two at or above value (1 for values below 1).
inline int64_t NextPowerOfTwo(int64_t value)
{
    int64_t power = 1;
    while (power < value)
        power <<= 1;
    return power;
}

// The smallest n with 2^n at least value.
inline uint8_t Log2Ceil(uint64_t value)
{
    uint8_t log2 = 0;
    while (log2 < 63 && (uint64_t(1) << log2) < value)
        ++log2;
    return log2;
}

inline uint64_t RoundUpTo64(uint64_t bytes)
{
    return (bytes + 63) & ~uint64_t(63);
}

// Whether key is among the count keys, which are in ascending unsigned order.
inline bool ContainsSorted(const uint64_t* keys, int32_t count, uint64_t key)
{
    int32_t low = 0;
    int32_t high = count;
    while (low < high)
    {
        const int32_t middle = low + (high - low) / 2;
        if (keys[middle] < key)
            low = middle + 1;
        else
            high = middle;
    }
    return low < count && keys[low] == key;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
