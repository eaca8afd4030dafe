// The visibility bit jobs: PackVisibilityBitsJob, GatherBitsJob, CollectClearedBitsJob,
// CollectPendingFlaggedJob (word by word, 64 items at a time) and CullByLayerAndDistanceJob.
#include "JobKernels/Rendering/VisibilityBits.h"

#include <immintrin.h>

#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/KernelMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Bytes and scattered bits are packed into 64-bit words, rows selected by word masks are listed,
// and candidates are culled by layer and distance. Three jobs split their item ranges through
// ForEachWordOfRange, while the cleared-bits job receives word indices directly. Both listing jobs
// finish a word's mask before reserving output places for it with one atomic add. Only packing ORs
// its words atomically; the other word writes are plain, so two tasks must not handle the same
// word at once. The culling job is a single sequential pass that ignores the ranges.
constexpr uint64_t kFlaggedRowBit = InstancePackedFlags::kFlaggedRowBit;

// The two ends need their own cases because shifting a 64-bit value by 64 or by a negative count
// is undefined. A count of 6 gives 0x3F.
uint64_t LowBits(int32_t count)
{
    return count >= 64 ? ~0ull : (count <= 0 ? 0 : (1ull << count) - 1);
}

// Bit i set when bytes[i] is not 0, for a full word of 64 bytes.
uint64_t NonZeroMask64(const uint8_t* bytes)
{
#ifdef __AVX2__
    const __m256i zero = _mm256_setzero_si256();
    // The compare marks the bytes that are zero, so the joined mask is inverted at the end. The
    // cast to unsigned keeps a set top bit from spreading into the upper half when the mask is
    // widened.
    const uint32_t low = uint32_t(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)), zero)));
    const uint32_t high = uint32_t(_mm256_movemask_epi8(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + 32)), zero)));
    return ~(uint64_t(high) << 32 | low);
#else
    const __m128i zero = _mm_setzero_si128();
    uint64_t zeros = 0;
    for (int32_t part = 0; part < 4; ++part)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * part));
        zeros |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))) & 0xFFFFu) << (16 * part);
    }
    return ~zeros;
#endif
}

constexpr int32_t kWordItems = 64;

// A range taken 64 items at a time: items first .. first + count - 1 go to bits 0 .. count - 1 of
// word first / 64. A range of at most 64 items is one word, as the host lays them out; a longer
// one (64-aligned from the host) fills its words in turn. An empty range is still one word, with
// no items, so that it stores or ORs an empty word as a range of its own would.
template <class Word>
void ForEachWordOfRange(int32_t begin, int32_t end, Word&& word)
{
    // The test sits after the call so that an empty range still makes one call with count 0. A
    // range 0 to 130 gives (0, 64), (64, 64) and (128, 2).
    for (int32_t first = begin;; first += kWordItems)
    {
        const int32_t left = end - first;
        word(first, left < kWordItems ? left : kWordItems);
        if (left <= kWordItems)
            return;
    }
}

// Returns the counter's value before the add, which is the first of the reserved places.
int32_t Reserve(int32_t* counter, uint64_t picked)
{
    return AtomicFetchAdd(counter, __builtin_popcountll(picked));
}

// Index 70 reads bit 6 of word 1. The index must not be negative, since it would then select a
// word before the array.
bool BitAt(const uint64_t* bits, int64_t index)
{
    return (bits[index >> 6] >> (index & 63) & 1) != 0;
}

float ClampFade(float fade)
{
    // Only NaN differs from itself. The caller's division can give it as 0 / 0, when the reach is
    // 0, or as infinity / infinity, when the limit is infinite; the item then counts as unfaded.
    if (fade != fade)
        return 1.0f;
    return fade < 0.0f ? 0.0f : (fade > 1.0f ? 1.0f : fade);
}

// Only the first three floats of B's first three columns are read; b[3], b[7], b[11] and the whole
// fourth column are left out.
PackedInstanceMatrix PackMatrix(const float* b, const float* quad, const float* pair, float fade)
{
    return {{{b[0], b[1], b[2], quad[0]},
             {b[4], b[5], b[6], quad[1]},
             {b[8], b[9], b[10], quad[2]},
             {fade, pair[0], pair[1], quad[3]}}};
}

// One word of PackVisibilityBitsJob: items first .. first + count - 1.
void PackWord(const PackVisibilityBitsJobData& job, int32_t first, int32_t count)
{
    const uint8_t* bytes = job.bytes + first;
    uint64_t w = 0;
    // The vector path always reads 64 bytes, so a shorter word goes byte by byte to stay inside
    // its range.
    if (count == kWordItems)
        w = NonZeroMask64(bytes);
    else
        for (int32_t i = 0; i < count; ++i)
            w |= uint64_t(bytes[i] != 0) << i;
    // Several jobs may fill the same words at once.
    __atomic_fetch_or(&job.words[first / 64], w, __ATOMIC_SEQ_CST);
}

// One word of GatherBitsJob, overwritten.
void GatherWord(const GatherBitsJobData& job, int32_t first, int32_t count)
{
    uint64_t w = 0;
    for (int32_t i = 0; i < count; ++i)
        w |= uint64_t(BitAt(job.inputBits, job.indices[first + i])) << i;
    // A plain store also zeroes the bits from count upward, so a word cannot be shared between
    // ranges.
    job.outputWords[first / 64] = w;
}

// One word of CollectPendingFlaggedJob: rows first .. first + count - 1.
void CollectPendingFlaggedWord(const CollectPendingFlaggedJobData& job, int32_t first, int32_t count)
{
    const InstanceStore& store = job.store;
    const int32_t word = first / 64;
    const uint64_t state = store.extraStateBits.data[word];
    // With invert, bits beyond the last row may be set here too; the loop below stops at count and
    // never looks at them.
    const uint64_t selectable = (job.invert != 0 ? ~state : state) & ~job.doneWords[word];
    uint64_t picked = 0;
    for (int32_t i = 0; i < count; ++i)
    {
        const int32_t row = first + i;
        // The slot lookup comes last, so rowToSlot is used as a bit index only for rows that
        // passed both other tests.
        if ((selectable >> i & 1) != 0 && (store.flags.data[row].bits & kFlaggedRowBit) != 0 &&
            BitAt(job.slotBits, store.rowToSlot.data[row]))
            picked |= 1ull << i;
    }
    if (picked == 0)
        return;
    // Marking the rows done keeps later runs from listing them again while these bits stay set.
    job.doneWords[word] |= picked;
    int32_t at = Reserve(job.counter, picked);
    for (; picked != 0; picked &= picked - 1, ++at)
    {
        const int32_t row = first + __builtin_ctzll(picked);
        job.outputIds[at] = store.instanceIds.data[row];
        job.outputSlots[at] = store.rowToSlot.data[row];
    }
}

} // namespace

uint64_t PackVisibilityBitsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const PackVisibilityBitsJobData*>(jobData);
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        { ForEachWordOfRange(begin, end, [&](int32_t first, int32_t count) { PackWord(job, first, count); }); });
}

uint64_t GatherBitsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const GatherBitsJobData*>(jobData);
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        { ForEachWordOfRange(begin, end, [&](int32_t first, int32_t count) { GatherWord(job, first, count); }); });
}

uint64_t CollectClearedBitsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const CollectClearedBitsJobData*>(jobData);
    const InstanceStore& store = job.store;
    const int32_t rowCount = *store.rowCount;
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t word = begin; word < end; ++word)
                                        {
                                            const int32_t first = 64 * word;
                                            // Cuts off bits past the last row. With 70 rows, word
                                            // 1 keeps its low 6 bits.
                                            const uint64_t valid = LowBits(rowCount - first);
                                            const uint64_t current = store.transformChangedBits.data[word];
                                            const uint64_t previous = store.previousTransformChangedBits.data[word];
                                            // Both words are updated before the early exit, so a
                                            // word with nothing to list still moves on. If
                                            // previous is 1110 and current is 0110, bit 3 is
                                            // listed and previous becomes 0110; with no new
                                            // changes, the next run lists bits 1 and 2.
                                            store.transformChangedBits.data[word] = 0;
                                            store.previousTransformChangedBits.data[word] = current & valid;
                                            uint64_t cleared = previous & ~current & valid;
                                            if (cleared == 0)
                                                continue;
                                            // base shifts only the output position; the shared
                                            // counter counts the listed rows without it.
                                            int32_t at = job.base + Reserve(job.counter, cleared);
                                            for (; cleared != 0; cleared &= cleared - 1)
                                                job.output[at++] =
                                                    store.rowToSlot.data[first + __builtin_ctzll(cleared)];
                                        }
                                    });
}

uint64_t CollectPendingFlaggedJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const CollectPendingFlaggedJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        ForEachWordOfRange(begin, end,
                                                           [&](int32_t first, int32_t count)
                                                           { CollectPendingFlaggedWord(job, first, count); });
                                    });
}

uint64_t CullByLayerAndDistanceJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    const auto& job = *static_cast<const CullByLayerAndDistanceJobData*>(jobData);
    // False only for NaN, which turns the global limit off.
    const bool globalLimit = job.globalMaximumDistance == job.globalMaximumDistance;
    int32_t survivors = 0;
    int32_t start = 0;
    int32_t batches = 0;
    for (int32_t c = 0; c < job.candidateCount; ++c)
    {
        const int32_t d = job.candidates[c];
        if ((job.layerMask >> (job.layers[d] & 31) & 1) == 0)
            continue;
        const BoundingSphere& sphere = job.spheres[d];
        const float dx = job.cameraPosition[0] - sphere.center[0];
        const float dy = job.cameraPosition[1] - sphere.center[1];
        const float dz = job.cameraPosition[2] - sphere.center[2];
        const float dist = SqrtF(dx * dx + dy * dy + dz * dz);
        float limit = job.distanceLimits[d].maximumDistance;
        // The global limit can only shorten an item's own limit, never extend it.
        if (globalLimit && job.globalMaximumDistance < limit)
            limit = job.globalMaximumDistance;
        // The radius is added so that an item stays until its whole sphere is past the limit.
        const float reach = limit + sphere.radius;
        if (dist > reach)
            continue;
        // With a reach of 100 and a fade fraction of 0.8, the divisor is 20: distance 80 gives 1,
        // 90 gives 0.5 and 100 gives 0. Nearer items exceed 1 and are clamped.
        const float fade = ClampFade((reach - dist) / ((1.0f - job.distanceLimits[d].fadeFraction) * reach));
        // Inputs are read at the item number d, outputs are written at the survivor count, so the
        // three output arrays stay dense and parallel.
        job.outputA[survivors] = job.matrixA[d];
        job.outputPacked[survivors] =
            PackMatrix(job.matrixB[d], job.extraQuad[d], job.extraPair[d], fade * job.fadeMultipliers[d]);
        job.outputExtraWords[survivors] = job.extraWords[d];
        ++survivors;
        if (survivors - start == kLayerDistanceBatchSize)
        {
            job.batches[batches++] = {start, survivors};
            start = survivors;
        }
    }
    // Closes the last, partly filled batch. 600 survivors give 0 to 250, 250 to 500 and 500 to
    // 600; exactly 500 add no empty batch, and no survivors give a batch count of 0.
    if (survivors != start)
        job.batches[batches++] = {start, survivors};
    *job.batchCount = batches;
    return 0;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
