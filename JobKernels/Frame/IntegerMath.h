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

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
