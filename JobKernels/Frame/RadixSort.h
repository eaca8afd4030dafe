#pragma once
// The job records of the parallel least-significant-digit radix sort, one byte (256 bins) per
// digit. Per digit the host runs count, prefix, add-offsets and scatter, each over many threads,
// then swaps input and output. Counts and offsets are per chunk: entry chunk x 256 + digit. The
// 256 bins form 16 groups of 16 for the prefix and add-offsets passes.
#include <cstddef>
#include <cstdint>

namespace jobkernels
{

inline constexpr int32_t kRadixBins = 256;
inline constexpr int32_t kRadixGroups = 16;
inline constexpr int32_t kRadixBinsPerGroup = kRadixBins / kRadixGroups;

// Shared by the count and the scatter pass.
struct RadixSortJobData
{
    int32_t pass;      // byte index of the digit
    int32_t chunkSize; // keys per chunk
    uint32_t is64Bit;  // non-zero for 64-bit keys
    uint32_t reserved0;
    const void* keys;
    uint32_t keyCount;
    uint32_t reserved1;
    int32_t* countsOrOffsets; // counts in the count pass, offsets in the scatter pass
    uint64_t reserved2;
    void* output; // scatter pass only
};
static_assert(sizeof(RadixSortJobData) == 56);
static_assert(offsetof(RadixSortJobData, pass) == 0);
static_assert(offsetof(RadixSortJobData, chunkSize) == 4);
static_assert(offsetof(RadixSortJobData, is64Bit) == 8);
static_assert(offsetof(RadixSortJobData, keys) == 16);
static_assert(offsetof(RadixSortJobData, keyCount) == 24);
static_assert(offsetof(RadixSortJobData, countsOrOffsets) == 32);
static_assert(offsetof(RadixSortJobData, output) == 48);

struct RadixPrefixJobData
{
    uint32_t pass;
    int32_t chunkCount;
    uint32_t signedPass; // the pass whose groups are ordered as signed bytes
    uint8_t reserved0[20];
    int32_t* finished; // groups finished in this pass; 0 at its start, 0 again at its end
    uint64_t reserved1;
    int32_t* groups; // 16 group totals, turned into group bases by the last group
    uint64_t reserved2;
    int32_t* counts;
    uint64_t reserved3;
    int32_t* offsets;
};
static_assert(sizeof(RadixPrefixJobData) == 88);
static_assert(offsetof(RadixPrefixJobData, pass) == 0);
static_assert(offsetof(RadixPrefixJobData, chunkCount) == 4);
static_assert(offsetof(RadixPrefixJobData, signedPass) == 8);
static_assert(offsetof(RadixPrefixJobData, finished) == 32);
static_assert(offsetof(RadixPrefixJobData, groups) == 48);
static_assert(offsetof(RadixPrefixJobData, counts) == 64);
static_assert(offsetof(RadixPrefixJobData, offsets) == 80);

struct RadixAddOffsetsJobData
{
    int32_t chunkCount;
    uint32_t reserved0;
    const int32_t* groups; // the 16 group bases
    uint64_t reserved1;
    int32_t* offsets;
};
static_assert(sizeof(RadixAddOffsetsJobData) == 32);
static_assert(offsetof(RadixAddOffsetsJobData, chunkCount) == 0);
static_assert(offsetof(RadixAddOffsetsJobData, groups) == 8);
static_assert(offsetof(RadixAddOffsetsJobData, offsets) == 24);

} // namespace jobkernels
