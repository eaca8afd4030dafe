// FillTileLightMasksJob (per view and tile row: the bit of every item whose column span reaches
// a tile) and BinLightsByDepthJob (per view and block of 128 depth bins: the items whose depth
// range reaches each bin).
#include "JobKernels/Rendering/TileLightMasks.h"

#include <emmintrin.h>

#include "JobKernels/Frame/AllocatorRealloc.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// The toggle words of one chunk of a row's tiles (and of the tile after it): 16 KiB of stack,
// two tiles of the 2048 words that the 65536 items a 16-bit item number names can use.
constexpr int32_t kToggleWords = 4096;
constexpr int32_t kMaxUsedWords = kToggleWords / 2;

struct SpanOfItem
{
    int16_t min;
    int16_t max;
};

// The toggle words stay zero between rows: a row clears what it toggled as it reads it.
void FillRow(const FillTileLightMasksJobData& job, int32_t view, int32_t row, uint16_t* items, SpanOfItem* spans,
             uint32_t* toggles)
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
    if (count == 0)
        return;
    // Per chunk of tiles, each span toggles its bit at its first tile and after its last one; a
    // running XOR along the chunk then gives every tile's words, which are ORed into the row's
    // words as the XOR reaches them. Each mask word is thus read and written once however wide
    // the spans are. Columns -1 and tilesPerRow stand for the space beyond the edges and match no
    // tile. The toggles keep only the words the items use; words a tile has beyond them stay as
    // the host left them.
    const int32_t wordsPerTile = job.wordsPerTile;
    const int32_t used = Min((n + 31) / 32, kMaxUsedWords);
    uint32_t* rowWords = job.maskWords + int64_t(wordsPerTile) * job.tilesPerRow * (row + view * job.rowsPerView);
    const int32_t chunkTiles = Max(kToggleWords / used - 1, 1);
    for (int32_t chunk = 0; chunk < job.tilesPerRow; chunk += chunkTiles)
    {
        const int32_t tiles = Min(chunkTiles, job.tilesPerRow - chunk);
        bool any = false;
        for (int32_t i = 0; i < count; ++i)
        {
            const int32_t low = Max(int32_t(spans[i].min) - chunk, 0);
            const int32_t high = Min(int32_t(spans[i].max) - chunk, tiles - 1);
            if (high < low)
                continue;
            const uint32_t bit = 1u << (items[i] & 31);
            const int32_t word = items[i] / 32;
            toggles[low * used + word] ^= bit;
            toggles[(high + 1) * used + word] ^= bit;
            any = true;
        }
        if (!any)
            continue;
        uint32_t* out = rowWords + int64_t(chunk) * wordsPerTile;
        // Four words of every tile at a time, down the chunk, the running XOR in a register.
        int32_t w = 0;
        for (; w + 4 <= used; w += 4)
        {
            __m128i running = _mm_setzero_si128();
            for (int32_t tile = 0; tile < tiles; ++tile)
            {
                __m128i* toggle = reinterpret_cast<__m128i*>(toggles + tile * used + w);
                running = _mm_xor_si128(running, _mm_loadu_si128(toggle));
                _mm_storeu_si128(toggle, _mm_setzero_si128());
                __m128i* target = reinterpret_cast<__m128i*>(out + int64_t(tile) * wordsPerTile + w);
                _mm_storeu_si128(target, _mm_or_si128(_mm_loadu_si128(target), running));
            }
        }
        for (; w < used; ++w)
        {
            uint32_t running = 0;
            for (int32_t tile = 0; tile < tiles; ++tile)
            {
                running ^= toggles[tile * used + w];
                toggles[tile * used + w] = 0;
                out[int64_t(tile) * wordsPerTile + w] |= running;
            }
        }
        // The toggles after the chunk's last tile.
        __builtin_memset(toggles + tiles * used, 0, sizeof(uint32_t) * size_t(used));
    }
}

// The bin of a depth: log2 spacing unless linear; truncation to an integer where a NaN or a
// value below the integer range gives the smallest integer. A value beyond the integer range gives
// the largest: a far end there reaches the last bin, and a near end there lies beyond every bin.
int32_t BinOfDepth(float depth, float scale, float bias, bool linear)
{
    const float x = linear ? depth : Log2F(depth);
    const float bin = x * scale + bias;
    if (bin >= 2147483648.0f)
        return INT32_MAX;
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
    const int32_t b0 = Max(BinOfDepth(range.nearDepth, job.scale, job.bias, linear), first);
    const int32_t b1 = Min(BinOfDepth(range.farDepth, job.scale, job.bias, linear), last);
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
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            // Words per tile that cannot hold every item's bit (0 or less among them) are refused:
            // nothing is written.
            if (job.rowsPerView <= 0 || job.itemsPerView <= 0 ||
                job.wordsPerTile < (int64_t(job.itemsPerView) + 31) / 32)
                return;
            const int32_t n = job.itemsPerView;
            const int32_t scratch = BuiltinAllocator::Scratch;
            // Zeroed once; each row leaves them zero.
            uint32_t toggles[kToggleWords];
            const int32_t used = Min((n + 31) / 32, kMaxUsedWords);
            const int32_t chunkTiles = Min(Max(kToggleWords / used - 1, 1), job.tilesPerRow);
            __builtin_memset(toggles, 0, sizeof(uint32_t) * size_t(Max(chunkTiles + 1, 2) * used));
            for (int32_t i = begin; i < end; ++i)
            {
                auto* items =
                    static_cast<uint16_t*>(g_EngineFunctions.mallocTracked(uint64_t(n) * 2, 2, scratch, 1, 0));
                auto* spans =
                    static_cast<SpanOfItem*>(g_EngineFunctions.mallocTracked(uint64_t(n) * 4, 2, scratch, 1, 0));
                __builtin_memset(items, 0, size_t(n) * 2);
                __builtin_memset(spans, 0, size_t(n) * 4);
                FillRow(job, i / job.rowsPerView, i % job.rowsPerView, items, spans, toggles);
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
