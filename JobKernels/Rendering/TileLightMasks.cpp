// FillTileLightMasksJob (per view and tile row: the bit of every item whose column span reaches
// a tile) and BinLightsByDepthJob (per view and block of 128 depth bins: the items whose depth
// range reaches each bin).
#include "JobKernels/Rendering/TileLightMasks.h"

#include "JobKernels/Frame/AllocatorRealloc.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

struct SpanOfItem
{
    int16_t min;
    int16_t max;
};

void FillRow(const FillTileLightMasksJobData& job, int32_t view, int32_t row, uint16_t* items, SpanOfItem* spans)
{
    const int32_t n = job.itemsPerView;
    int32_t count = 0;
    for (int32_t j = 0; j < n; ++j)
    {
        const TileRowRange& entry = job.ranges[int64_t(view * n + j) * job.rowsPerItem + 1 + row];
        if (entry.max < entry.min)
            continue;
        items[count] = uint16_t(j);
        spans[count] = {entry.min, entry.max};
        ++count;
    }
    uint32_t* rowWords = job.maskWords + int64_t(job.wordsPerTile) * job.tilesPerRow * (row + view * job.rowsPerView);
    for (int32_t i = 0; i < count; ++i)
    {
        // Columns -1 and tilesPerRow stand for the space beyond the edges and match no tile.
        const int32_t first = spans[i].min < 0 ? 0 : spans[i].min;
        const int32_t last = spans[i].max >= job.tilesPerRow ? job.tilesPerRow - 1 : spans[i].max;
        const uint32_t bit = 1u << (items[i] & 31);
        uint32_t* word = rowWords + items[i] / 32 + int64_t(first) * job.wordsPerTile;
        for (int32_t t = first; t <= last; ++t, word += job.wordsPerTile)
            *word |= bit;
    }
}

// The bin of a depth: log2 spacing unless linear; truncation to an integer where a NaN or a
// value below the integer range gives the smallest integer. A far end beyond the integer range
// reaches the last bin: it must not become the smallest integer, which would drop the item from
// every bin.
int32_t BinOfDepth(float depth, float scale, float bias, bool linear, bool farEnd)
{
    const float x = linear ? depth : Log2F(depth);
    const float bin = x * scale + bias;
    if (bin >= 2147483648.0f)
        return farEnd ? INT32_MAX : INT32_MIN;
    if (!(bin >= -2147483648.0f))
        return INT32_MIN;
    return int32_t(bin);
}

void BinItem(const BinLightsByDepthJobData& job, uint32_t* viewWords, int32_t first, int32_t last, DepthRange range,
             int32_t item, int32_t headerWord)
{
    if (range.nearDepth > range.farDepth)
        return;
    const bool linear = job.linear != 0;
    const int32_t b0 = Max(BinOfDepth(range.nearDepth, job.scale, job.bias, linear, false), first);
    const int32_t b1 = Min(BinOfDepth(range.farDepth, job.scale, job.bias, linear, true), last);
    const int32_t stride = 2 + job.wordsPerBin;
    const uint32_t bit = 1u << (item & 31);
    for (int32_t b = b0; b <= b1; ++b)
    {
        uint32_t* bin = viewWords + int64_t(stride) * b;
        const uint32_t header = bin[headerWord];
        const uint32_t low = Min(header & 0xFFFFu, uint32_t(item));
        const uint32_t high = Max(header >> 16, uint32_t(item));
        bin[headerWord] = low | (high << 16);
        bin[2 + item / 32] |= bit;
    }
}

void BinBlock(const BinLightsByDepthJobData& job, int32_t view, int32_t block)
{
    const int32_t first = kBinsPerBlock * block;
    const int32_t last = Min(first + kBinsPerBlock, job.binCount) - 1;
    const int32_t stride = 2 + job.wordsPerBin;
    uint32_t* viewWords = job.binWords + int64_t(stride) * view * job.binCount;
    for (int32_t b = first; b <= last; ++b)
    {
        viewWords[int64_t(stride) * b] = kEmptyZBinHeaderWord;
        viewWords[int64_t(stride) * b + 1] = kEmptyZBinHeaderWord;
    }
    const int32_t c = job.lightsPerView;
    const int32_t d = job.extrasPerView;
    for (int32_t j = 0; j < c; ++j)
        BinItem(job, viewWords, first, last, job.ranges[int64_t(view) * c + j], j, 0);
    for (int32_t k = 0; k < d; ++k)
        BinItem(job, viewWords, first, last, job.ranges[int64_t(job.viewCount) * c + int64_t(view) * d + k], c + k, 1);
}

} // namespace

uint64_t FillTileLightMasksJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const FillTileLightMasksJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        if (job.rowsPerView <= 0 || job.itemsPerView <= 0)
                                            return;
                                        const int32_t n = job.itemsPerView;
                                        const int32_t scratch = BuiltinAllocator::Scratch;
                                        for (int32_t i = begin; i < end; ++i)
                                        {
                                            auto* items = static_cast<uint16_t*>(
                                                g_EngineFunctions.mallocTracked(uint64_t(n) * 2, 2, scratch, 1, 0));
                                            auto* spans = static_cast<SpanOfItem*>(
                                                g_EngineFunctions.mallocTracked(uint64_t(n) * 4, 2, scratch, 1, 0));
                                            __builtin_memset(items, 0, size_t(n) * 2);
                                            __builtin_memset(spans, 0, size_t(n) * 4);
                                            FillRow(job, i / job.rowsPerView, i % job.rowsPerView, items, spans);
                                            g_EngineFunctions.freeTracked(spans, scratch);
                                            g_EngineFunctions.freeTracked(items, scratch);
                                        }
                                    });
}

uint64_t BinLightsByDepthJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const BinLightsByDepthJobData*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        if (job.blocksPerView <= 0)
                                            return;
                                        for (int32_t i = begin; i < end; ++i)
                                            BinBlock(job, i / job.blocksPerView, i % job.blocksPerView);
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
