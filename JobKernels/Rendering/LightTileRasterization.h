#pragma once
// The job record of RasterizeLightTilesJob and its output. For every (view, item) of a tiled
// lighting pass (the lights first, then the probe boxes) the job writes one block of rowsPerItem
// TileRowRange entries: entry 0 the tile rows the item reaches, entry 1 + r the tile columns it
// reaches in tile row r. The spans are conservative: every tile onto which the part of the
// item's volume between the near and far depths projects lies inside them. Columns -1 and
// tilesPerRow stand for "beyond the left / right edge".
#include <cstddef>
#include <cstdint>

#include "JobKernels/Rendering/LightDepthRange.h"

namespace jobkernels
{

struct TileRowRange
{
    int16_t min;
    int16_t max;
};
static_assert(sizeof(TileRowRange) == 4);
static_assert(offsetof(TileRowRange, min) == 0 && offsetof(TileRowRange, max) == 2);

// (0x7fff, -0x8000): the empty span, read as one 32-bit word.
inline constexpr uint32_t kEmptyTileRowRange = 0x80007FFFu;

struct RasterizeLightTilesJobData
{
    const TiledLight* lights;
    int32_t lightCount;
    const TiledProbeBox* boxes;
    uint8_t rotated;
    TileRowRange* output;
    int32_t itemsPerView; // lightCount + box count
    int32_t rowsPerItem;  // tileRows + 1
    float views[2][16];
    float tileScale[2]; // normalized screen coordinates to tile units
    float rowScale;
    float firstRowY[2]; // per view: tile row boundary r lies at y = first + r x rowScale x (last - first)
    float lastRowY[2];
    float screenTransform[2][4]; // per view: scale x, scale y, offset x, offset y
    int32_t tilesPerRow;
    int32_t tileRows;
    float nearDepth;
    float farDepth;
    uint8_t orthographic; // non-zero: projected position (x, y) instead of (x, y) / depth
};
static_assert(sizeof(RasterizeLightTilesJobData) == 256);
static_assert(offsetof(RasterizeLightTilesJobData, lightCount) == 8);
static_assert(offsetof(RasterizeLightTilesJobData, boxes) == 16);
static_assert(offsetof(RasterizeLightTilesJobData, rotated) == 24);
static_assert(offsetof(RasterizeLightTilesJobData, output) == 32);
static_assert(offsetof(RasterizeLightTilesJobData, itemsPerView) == 40);
static_assert(offsetof(RasterizeLightTilesJobData, rowsPerItem) == 44);
static_assert(offsetof(RasterizeLightTilesJobData, views) == 48);
static_assert(offsetof(RasterizeLightTilesJobData, tileScale) == 176);
static_assert(offsetof(RasterizeLightTilesJobData, rowScale) == 184);
static_assert(offsetof(RasterizeLightTilesJobData, firstRowY) == 188);
static_assert(offsetof(RasterizeLightTilesJobData, lastRowY) == 196);
static_assert(offsetof(RasterizeLightTilesJobData, screenTransform) == 204);
static_assert(offsetof(RasterizeLightTilesJobData, tilesPerRow) == 236);
static_assert(offsetof(RasterizeLightTilesJobData, tileRows) == 240);
static_assert(offsetof(RasterizeLightTilesJobData, nearDepth) == 244);
static_assert(offsetof(RasterizeLightTilesJobData, farDepth) == 248);
static_assert(offsetof(RasterizeLightTilesJobData, orthographic) == 252);

} // namespace jobkernels
