#pragma once
// The checks every tiled-lighting pass must pass, for the tests (the scene itself also serves
// the benchmarks, which have no test framework).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Tests/JobKernels/Support/TiledLightingScene.h"

namespace jobkernels::testing
{

// Checks the outputs of a scene run with RunAll: sampled points inside every item (between the
// near and far depths) land in tiles and bins carrying its bit and inside its depth range, and
// the masks and bins equal those recomputed from the kernels' spans and depth ranges.
inline void ExpectConservativeAndConsistent(const TiledLightingScene& scene, int samplesPerItem)
{
    const SceneSettings& settings = scene.Settings();
    EXPECT_EQ(scene.MaskWords(), scene.ReferenceMasks());
    EXPECT_EQ(scene.BinWords(), scene.ReferenceBins());
    int failures = 0;
    for (int32_t j = 0; j < scene.ItemsPerView() && failures < 10; ++j)
    {
        const std::vector<Vec3> samples = scene.SampleInside(j, samplesPerItem, 1000 + j);
        for (int32_t v = 0; v < settings.viewCount; ++v)
        {
            const DepthRange range = scene.RangeOf(v, j);
            const TileRowRange* block = scene.Block(v, j);
            for (const Vec3& world : samples)
            {
                const Vec3 point = scene.ToView(v, world);
                const double depth = -point.z;
                if (!(depth >= settings.nearDepth * 1.0001 && depth <= settings.farDepth * 0.9999))
                    continue;
                const double slack = 1e-5 * (1.0 + std::fabs(depth));
                bool ok = range.nearDepth <= depth + slack && range.farDepth >= depth - slack;
                const double binPosition =
                    (settings.linearBins ? depth : std::log2(depth)) * scene.BinScale() + scene.BinBias();
                const double fraction = binPosition - std::floor(binPosition);
                const int32_t bin = scene.BinOf(depth);
                if (bin >= 0 && bin < settings.binCount && fraction > 0.001 && fraction < 0.999)
                    ok = ok && scene.BinBit(v, bin, j);
                int32_t column = 0;
                int32_t row = 0;
                scene.TileOf(v, point, &column, &row);
                if (row >= 0 && row < settings.tileRows && column >= 0 && column < settings.tilesPerRow)
                    ok = ok && block[0].min <= row && row <= block[0].max && scene.MaskBit(v, row, column, j);
                if (!ok && failures++ < 10)
                    ADD_FAILURE() << "item " << j << " view " << v << ": point (" << point.x << ", " << point.y << ", "
                                  << point.z << ") in tile (" << column << ", " << row << "), bin " << bin
                                  << ", depth range " << range.nearDepth << ".." << range.farDepth << ", row span "
                                  << (row >= 0 && row < settings.tileRows ? block[1 + row].min : 0) << ".."
                                  << (row >= 0 && row < settings.tileRows ? block[1 + row].max : 0);
            }
        }
    }
}

} // namespace jobkernels::testing
