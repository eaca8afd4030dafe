#pragma once
// The job records of FillTileLightMasksJob and BinLightsByDepthJob, the last steps of tiled
// lighting. Within a view the items are numbered lights first, then the extra items (probe
// boxes); item j is bit j of every output. The host clears the mask and bin bit words before the
// jobs run; the jobs only OR bits in (and set the bin headers of their own bins).
//
// Tile mask words: wordsPerTile u32 per tile; tile t of row r of view v starts at word
// wordsPerTile x (tilesPerRow x (r + v x rowsPerView) + t).
// Depth bins: per bin a ZBinHeader and wordsPerBin bit words; bin b of view v starts at word
// (2 + wordsPerBin) x (v x binCount + b).
#include <cstddef>
#include <cstdint>

#include "JobKernels/Rendering/LightDepthRange.h"
#include "JobKernels/Rendering/LightTileRasterization.h"

namespace jobkernels
{

// Each word holds the smallest item index reaching the bin in its low half and the largest in
// its high half.
struct ZBinHeader
{
    uint32_t lights;
    uint32_t extras;
};
static_assert(sizeof(ZBinHeader) == 8);
static_assert(offsetof(ZBinHeader, lights) == 0 && offsetof(ZBinHeader, extras) == 4);

// Smallest 0xFFFF, largest 0: no item reaches the bin.
inline constexpr uint32_t kEmptyZBinHeaderWord = 0x0000FFFFu;
inline constexpr int32_t kBinsPerBlock = 128;

struct FillTileLightMasksJobData
{
    const TileRowRange* ranges;
    uint32_t* maskWords;
    int32_t rowsPerItem;  // TileRowRange entries per (view, item)
    int32_t itemsPerView; // n
    int32_t wordsPerTile; // at least ceil(n / 32)
    int32_t tilesPerRow;
    int32_t rowsPerView; // tile rows
};
static_assert(sizeof(FillTileLightMasksJobData) == 40);
static_assert(offsetof(FillTileLightMasksJobData, maskWords) == 8);
static_assert(offsetof(FillTileLightMasksJobData, rowsPerItem) == 16);
static_assert(offsetof(FillTileLightMasksJobData, itemsPerView) == 20);
static_assert(offsetof(FillTileLightMasksJobData, wordsPerTile) == 24);
static_assert(offsetof(FillTileLightMasksJobData, tilesPerRow) == 28);
static_assert(offsetof(FillTileLightMasksJobData, rowsPerView) == 32);

struct BinLightsByDepthJobData
{
    uint32_t* binWords;
    // The lights of all views (view-major), then the extra items of all views.
    const DepthRange* ranges;
    float scale; // bin = depth (or log2 depth) x scale + bias
    float bias;
    int32_t binCount; // per view
    int32_t wordsPerBin;
    int32_t lightsPerView; // c
    int32_t extrasPerView; // d
    int32_t blocksPerView; // ceil(binCount / 128)
    int32_t viewCount;
    uint8_t linear; // zero: bins are spaced in log2 of the depth
};
static_assert(sizeof(BinLightsByDepthJobData) == 56);
static_assert(offsetof(BinLightsByDepthJobData, ranges) == 8);
static_assert(offsetof(BinLightsByDepthJobData, scale) == 16);
static_assert(offsetof(BinLightsByDepthJobData, bias) == 20);
static_assert(offsetof(BinLightsByDepthJobData, binCount) == 24);
static_assert(offsetof(BinLightsByDepthJobData, wordsPerBin) == 28);
static_assert(offsetof(BinLightsByDepthJobData, lightsPerView) == 32);
static_assert(offsetof(BinLightsByDepthJobData, extrasPerView) == 36);
static_assert(offsetof(BinLightsByDepthJobData, blocksPerView) == 40);
static_assert(offsetof(BinLightsByDepthJobData, viewCount) == 44);
static_assert(offsetof(BinLightsByDepthJobData, linear) == 48);

} // namespace jobkernels
