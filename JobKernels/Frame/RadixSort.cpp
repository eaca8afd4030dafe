// The radix-sort kernels. The count, prefix and scatter passes exist under two hashes each with
// identical behaviour; both twins run the same code.
#include "JobKernels/Frame/RadixSort.h"

#include <immintrin.h>

#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

struct KeyRange
{
    uint64_t begin;
    uint64_t end;
};

// A last chunk shorter than chunkSize ends at keyCount.
KeyRange KeysOfChunk(const RadixSortJobData& job, int32_t chunk)
{
    if (chunk < 0 || job.chunkSize <= 0)
        return {0, 0};
    const uint64_t begin = uint64_t(chunk) * uint64_t(job.chunkSize);
    const uint64_t end = Min(begin + uint64_t(job.chunkSize), uint64_t(job.keyCount));
    return {begin, Max(begin, end)};
}

// The keys are little-endian, so the digit (key >> 8 x pass) & 0xFF is the key's byte at this
// index: the passes read it straight from memory, without shifting the key.
uint32_t DigitByte(const RadixSortJobData& job)
{
    return uint32_t(job.pass) & (job.is64Bit != 0 ? 7u : 3u);
}

template <typename Key>
void CountKeys(const RadixSortJobData& job, KeyRange range, int32_t* counts)
{
    const uint8_t* digits = static_cast<const uint8_t*>(job.keys) + DigitByte(job);
    // Four histograms break the store-to-load chain that runs of equal digits would form.
    uint32_t histogram[4][kRadixBins] = {};
    uint64_t i = range.begin;
    for (; i + 4 <= range.end; i += 4)
    {
        ++histogram[0][digits[i * sizeof(Key)]];
        ++histogram[1][digits[(i + 1) * sizeof(Key)]];
        ++histogram[2][digits[(i + 2) * sizeof(Key)]];
        ++histogram[3][digits[(i + 3) * sizeof(Key)]];
    }
    for (; i < range.end; ++i)
        ++histogram[0][digits[i * sizeof(Key)]];
    for (int32_t bin = 0; bin < kRadixBins; ++bin)
        counts[bin] += int32_t(histogram[0][bin] + histogram[1][bin] + histogram[2][bin] + histogram[3][bin]);
}

// Keys bound for one bin are gathered in a block of two 64-byte output lines, and a block wholly
// inside the chunk's share of its bin goes out with non-temporal stores: the scatter then writes
// memory without first reading every line it touches, and in runs of 128 bytes, which the
// memory takes far better than single lines spread over 256 places. Blocks at the ends of a
// bin's share are written plainly, since the neighbouring chunks' keys share them.
//
// Output positions are indices biased by the slot of the output's first key in its 64-byte
// line, so that an output block starts wherever the biased index is a multiple of kKeysPerBlock;
// a key's slot in its buffered block is its biased index modulo kKeysPerBlock.
template <typename Key>
struct ScatterBlocks
{
    static constexpr uint32_t kKeysPerBlock = 128 / uint32_t(sizeof(Key));
    alignas(128) Key block[kRadixBins][kKeysPerBlock];
    Key* cursor[kRadixBins];         // the bin's next slot in its buffered block
    uint32_t blockStart[kRadixBins]; // biased index of the buffered block's first slot
    uint32_t first[kRadixBins];      // biased index of the chunk's first key in the bin
};

template <typename Key>
void StreamBlock(Key* target, const Key* block)
{
#ifdef __AVX2__
    for (int32_t part = 0; part < 4; ++part)
        _mm256_stream_si256(reinterpret_cast<__m256i*>(target) + part,
                            _mm256_load_si256(reinterpret_cast<const __m256i*>(block) + part));
#else
    for (int32_t part = 0; part < 8; ++part)
        _mm_stream_si128(reinterpret_cast<__m128i*>(target) + part,
                         _mm_load_si128(reinterpret_cast<const __m128i*>(block) + part));
#endif
}

// Writes the buffered keys of bin from biased index begin up to, not including, end; all of
// them lie in the buffered block.
template <typename Key>
void WritePartialBlock(const ScatterBlocks<Key>& blocks, Key* biasedOutput, uint32_t bin, uint32_t begin, uint32_t end)
{
    constexpr uint32_t kMask = ScatterBlocks<Key>::kKeysPerBlock - 1;
    for (uint32_t index = begin; index < end; ++index)
        biasedOutput[index] = blocks.block[bin][index & kMask];
}

// Called when the bin's buffered block is full.
template <typename Key>
void FlushBlock(ScatterBlocks<Key>& blocks, Key* biasedOutput, uint32_t bin)
{
    constexpr uint32_t kKeysPerBlock = ScatterBlocks<Key>::kKeysPerBlock;
    const uint32_t start = blocks.blockStart[bin];
    if (start >= blocks.first[bin])
        StreamBlock(biasedOutput + start, blocks.block[bin]);
    else
        WritePartialBlock(blocks, biasedOutput, bin, blocks.first[bin], start + kKeysPerBlock);
    blocks.blockStart[bin] = start + kKeysPerBlock;
    blocks.cursor[bin] = blocks.block[bin];
}

template <typename Key>
void ScatterKeys(const RadixSortJobData& job, KeyRange range, int32_t* offsets)
{
    constexpr uint32_t kMask = ScatterBlocks<Key>::kKeysPerBlock - 1;
    const Key* keys = static_cast<const Key*>(job.keys);
    const uint8_t* digits = static_cast<const uint8_t*>(job.keys) + DigitByte(job);
    // Keys are naturally aligned, so each output index has a fixed slot in its 64-byte line.
    const uint32_t outputSlot = uint32_t((reinterpret_cast<uintptr_t>(job.output) % 64) / sizeof(Key));
    Key* biasedOutput = reinterpret_cast<Key*>(reinterpret_cast<uintptr_t>(job.output) - outputSlot * sizeof(Key));
    ScatterBlocks<Key> blocks;
    for (uint32_t bin = 0; bin < kRadixBins; ++bin)
    {
        const uint32_t first = uint32_t(offsets[bin]) + outputSlot;
        blocks.first[bin] = first;
        blocks.blockStart[bin] = first & ~kMask;
        blocks.cursor[bin] = blocks.block[bin] + (first & kMask);
    }
    for (uint64_t i = range.begin; i < range.end; ++i)
    {
        const Key key = keys[i];
        const uint32_t bin = digits[i * sizeof(Key)];
        Key* slot = blocks.cursor[bin];
        *slot = key;
        blocks.cursor[bin] = slot + 1;
        // Blocks are aligned to their size: the slot after a block's last is the next block's first.
        if ((reinterpret_cast<uintptr_t>(slot + 1) & (sizeof(blocks.block[0]) - 1)) == 0)
            FlushBlock(blocks, biasedOutput, bin);
    }
    for (uint32_t bin = 0; bin < kRadixBins; ++bin)
    {
        const uint32_t end = blocks.blockStart[bin] + uint32_t(blocks.cursor[bin] - blocks.block[bin]);
        WritePartialBlock(blocks, biasedOutput, bin, Max(blocks.first[bin], blocks.blockStart[bin]), end);
        offsets[bin] = int32_t(end - outputSlot);
    }
    // Non-temporal stores are weakly ordered: drain them before the pass is reported done.
    _mm_sfence();
}

void CountChunk(const RadixSortJobData& job, int32_t chunk)
{
    const KeyRange range = KeysOfChunk(job, chunk);
    if (range.begin == range.end)
        return;
    int32_t* counts = job.countsOrOffsets + int64_t(chunk) * kRadixBins;
    if (job.is64Bit != 0)
        CountKeys<uint64_t>(job, range, counts);
    else
        CountKeys<uint32_t>(job, range, counts);
}

void ScatterChunk(const RadixSortJobData& job, int32_t chunk)
{
    const KeyRange range = KeysOfChunk(job, chunk);
    if (range.begin == range.end)
        return;
    int32_t* offsets = job.countsOrOffsets + int64_t(chunk) * kRadixBins;
    if (job.is64Bit != 0)
        ScatterKeys<uint64_t>(job, range, offsets);
    else
        ScatterKeys<uint32_t>(job, range, offsets);
}

// Run by the group that finishes last, once every group has stored its total.
void TotalsToBases(int32_t* groups, bool signedOrder)
{
    int32_t running = 0;
    for (int32_t k = 0; k < kRadixGroups; ++k)
    {
        // As signed bytes the groups 8 to 15 (negative values) come first.
        const int32_t group = signedOrder ? (k + kRadixGroups / 2) % kRadixGroups : k;
        const int32_t total = groups[group];
        groups[group] = running;
        running += total;
    }
}

// The offsets follow the bins in ascending order and the chunks within each bin. The counts are
// read chunk by chunk, one 64-byte run of the group's 16 bins at a time, rather than bin by bin
// down the chunks: entries of one bin lie a whole chunk (1 KiB) apart and would crowd a few
// cache sets.
void PrefixGroup(const RadixPrefixJobData& job, int32_t group)
{
    if (group < 0 || group >= kRadixGroups)
        return;
    const int64_t firstBin = int64_t(group) * kRadixBinsPerGroup;
    int32_t binTotals[kRadixBinsPerGroup] = {};
    for (int32_t chunk = 0; chunk < job.chunkCount; ++chunk)
    {
        const int32_t* counts = job.counts + int64_t(chunk) * kRadixBins + firstBin;
        for (int32_t bin = 0; bin < kRadixBinsPerGroup; ++bin)
            binTotals[bin] += counts[bin];
    }
    int32_t running[kRadixBinsPerGroup];
    int32_t sum = 0;
    for (int32_t bin = 0; bin < kRadixBinsPerGroup; ++bin)
    {
        running[bin] = sum;
        sum += binTotals[bin];
    }
    for (int32_t chunk = 0; chunk < job.chunkCount; ++chunk)
    {
        const int64_t entry = int64_t(chunk) * kRadixBins + firstBin;
        for (int32_t bin = 0; bin < kRadixBinsPerGroup; ++bin)
        {
            job.offsets[entry + bin] = running[bin];
            running[bin] += job.counts[entry + bin];
            job.counts[entry + bin] = 0; // ready for the next digit's count pass
        }
    }
    job.groups[group] = sum;
    // Each group stores its total before its add, so the sixteenth to finish sees them all.
    if (AtomicFetchAdd(job.finished, 1) != kRadixGroups - 1)
        return;
    TotalsToBases(job.groups, job.pass == job.signedPass);
    AtomicStore(job.finished, 0);
}

void AddOffsetsGroup(const RadixAddOffsetsJobData& job, int32_t group)
{
    if (group < 0 || group >= kRadixGroups)
        return;
    const int32_t base = job.groups[group];
    for (int32_t chunk = 0; chunk < job.chunkCount; ++chunk)
    {
        int32_t* offsets = job.offsets + int64_t(chunk) * kRadixBins + group * kRadixBinsPerGroup;
        for (int32_t bin = 0; bin < kRadixBinsPerGroup; ++bin)
            offsets[bin] += base;
    }
}

template <typename Job, void (*PerItem)(const Job&, int32_t)>
uint64_t RunPass(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const Job& job = *static_cast<const Job*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t item = begin; item < end; ++item)
                                            PerItem(job, item);
                                    });
}

} // namespace

uint64_t RadixCountJobA(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return RunPass<RadixSortJobData, CountChunk>(jobData, ranges, jobIndex);
}

uint64_t RadixCountJobB(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return RunPass<RadixSortJobData, CountChunk>(jobData, ranges, jobIndex);
}

uint64_t RadixPrefixJobA(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return RunPass<RadixPrefixJobData, PrefixGroup>(jobData, ranges, jobIndex);
}

uint64_t RadixPrefixJobB(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return RunPass<RadixPrefixJobData, PrefixGroup>(jobData, ranges, jobIndex);
}

uint64_t RadixAddOffsetsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return RunPass<RadixAddOffsetsJobData, AddOffsetsGroup>(jobData, ranges, jobIndex);
}

uint64_t RadixScatterJobA(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return RunPass<RadixSortJobData, ScatterChunk>(jobData, ranges, jobIndex);
}

uint64_t RadixScatterJobB(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return RunPass<RadixSortJobData, ScatterChunk>(jobData, ranges, jobIndex);
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
