// The radix-sort kernels. The count, prefix and scatter passes exist under two hashes each with
// identical behaviour; both twins run the same code.
#include "JobKernels/Frame/RadixSort.h"

#include <emmintrin.h>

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

uint32_t DigitShift(const RadixSortJobData& job)
{
    return (uint32_t(job.pass) & (job.is64Bit != 0 ? 7u : 3u)) * 8;
}

template <typename Key>
void CountKeys(const RadixSortJobData& job, KeyRange range, int32_t* counts)
{
    const Key* keys = static_cast<const Key*>(job.keys);
    const uint32_t shift = DigitShift(job);
    // Two histograms break the store-to-load chain that runs of equal digits would form.
    uint32_t histogram[2][kRadixBins] = {};
    uint64_t i = range.begin;
    for (; i + 2 <= range.end; i += 2)
    {
        ++histogram[0][uint32_t(keys[i] >> shift) & 0xFF];
        ++histogram[1][uint32_t(keys[i + 1] >> shift) & 0xFF];
    }
    if (i < range.end)
        ++histogram[0][uint32_t(keys[i] >> shift) & 0xFF];
    for (int32_t bin = 0; bin < kRadixBins; ++bin)
        counts[bin] += int32_t(histogram[0][bin] + histogram[1][bin]);
}

// Keys bound for one bin are gathered per 64-byte output line and a line wholly inside the
// chunk's share goes out with non-temporal stores: the scatter then writes memory without first
// reading every line it touches. Lines at the ends of a bin's share are written plainly, since
// the neighbouring chunk's keys share them.
template <typename Key>
struct ScatterLines
{
    static constexpr int32_t kKeysPerLine = 64 / int32_t(sizeof(Key));
    alignas(64) Key line[kRadixBins][kKeysPerLine];
    int32_t position[kRadixBins]; // output index of the line's first slot in use
    uint8_t first[kRadixBins];    // slots before it belong to the line's previous owner
    uint8_t fill[kRadixBins];
};

template <typename Key>
void StreamLine(Key* target, const Key* line)
{
    for (int32_t part = 0; part < 4; ++part)
        _mm_stream_si128(reinterpret_cast<__m128i*>(target) + part,
                         _mm_load_si128(reinterpret_cast<const __m128i*>(line) + part));
}

template <typename Key>
void FlushLine(ScatterLines<Key>& lines, Key* output, uint32_t bin)
{
    const int32_t first = lines.first[bin];
    const int32_t count = lines.fill[bin] - first;
    Key* target = output + lines.position[bin];
    const bool whole = count == ScatterLines<Key>::kKeysPerLine && (reinterpret_cast<uintptr_t>(target) & 63) == 0;
    if (whole)
        StreamLine(target, lines.line[bin]);
    else
        for (int32_t slot = 0; slot < count; ++slot)
            target[slot] = lines.line[bin][first + slot];
    lines.position[bin] += count;
    lines.first[bin] = 0;
    lines.fill[bin] = 0;
}

template <typename Key>
void ScatterKeys(const RadixSortJobData& job, KeyRange range, int32_t* offsets)
{
    constexpr int32_t kKeysPerLine = ScatterLines<Key>::kKeysPerLine;
    const Key* keys = static_cast<const Key*>(job.keys);
    Key* output = static_cast<Key*>(job.output);
    const uint32_t shift = DigitShift(job);
    ScatterLines<Key> lines;
    // Keys are naturally aligned, so each output index has a fixed slot in its 64-byte line.
    const int32_t outputSlot = int32_t((reinterpret_cast<uintptr_t>(output) % 64) / sizeof(Key));
    for (int32_t bin = 0; bin < kRadixBins; ++bin)
    {
        lines.position[bin] = offsets[bin];
        lines.first[bin] = uint8_t((int64_t(outputSlot) + offsets[bin]) % kKeysPerLine);
        lines.fill[bin] = lines.first[bin];
    }
    for (uint64_t i = range.begin; i < range.end; ++i)
    {
        const Key key = keys[i];
        const uint32_t bin = uint32_t(key >> shift) & 0xFF;
        lines.line[bin][lines.fill[bin]++] = key;
        if (lines.fill[bin] == kKeysPerLine)
            FlushLine(lines, output, bin);
    }
    for (uint32_t bin = 0; bin < kRadixBins; ++bin)
    {
        FlushLine(lines, output, bin);
        offsets[bin] = lines.position[bin];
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

void PrefixGroup(const RadixPrefixJobData& job, int32_t group)
{
    if (group < 0 || group >= kRadixGroups)
        return;
    int32_t sum = 0;
    for (int32_t bin = group * kRadixBinsPerGroup; bin < (group + 1) * kRadixBinsPerGroup; ++bin)
    {
        for (int32_t chunk = 0; chunk < job.chunkCount; ++chunk)
        {
            const int64_t entry = int64_t(chunk) * kRadixBins + bin;
            job.offsets[entry] = sum;
            sum += job.counts[entry];
            job.counts[entry] = 0; // ready for the next digit's count pass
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
