// RasterizeLightTilesJob in both builds, through its dispatcher: the spans of single lights and
// boxes, and generated passes checked against points sampled inside every volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/TiledLightingChecks.h"

namespace jobkernels::testing
{
namespace
{

const float kNoRotation[4] = {0, 0, 0, 1};

uint32_t Word(TileRowRange entry)
{
    uint32_t word;
    std::memcpy(&word, &entry, sizeof(word));
    return word;
}

class LightTileRasterizationTest : public KernelBuildTest
{
};

TEST_P(LightTileRasterizationTest, ItemsOutsideTheDepthsOrWithoutARangeLeaveTheirBlocksEmpty)
{
    TiledLightingScene scene{SceneSettings{}};
    scene.AddPointLight({0, 0, -10}, 3);
    scene.Lights().back().type = 1;
    scene.AddPointLight({0, 0, -10}, 3);
    scene.Lights().back().type = 3;
    scene.AddPointLight({0, 0, -70}, 5);                // beyond the far depth
    scene.AddPointLight({0, 0, 0.5}, 0.6f);             // in front of the near depth
    scene.AddSpotLight({0, 0, -80}, {0, 0, -1}, 5, 60); // beyond, pointing away
    scene.AddBox({0, 0, -75}, {2, 2, 2}, kNoRotation);  // no corner or edge between the depths
    ASSERT_TRUE(scene.RunRasterization(*m_Bed));
    for (int32_t j = 0; j < scene.ItemsPerView(); ++j)
        for (int32_t e = 0; e < scene.RowsPerItem(); ++e)
            ASSERT_EQ(Word(scene.Block(0, j)[e]), kEmptyTileRowRange) << "item " << j << " entry " << e;
}

TEST_P(LightTileRasterizationTest, AScreenFillingSphereSpansEveryRowBeyondBothEdges)
{
    for (const bool orthographic : {false, true})
    {
        SceneSettings settings;
        settings.orthographic = orthographic;
        TiledLightingScene scene(settings);
        scene.AddPointLight({0, 0, -1}, 30);
        ASSERT_TRUE(scene.RunRasterization(*m_Bed));
        const TileRowRange* block = scene.Block(0, 0);
        EXPECT_EQ(block[0].min, 0);
        EXPECT_EQ(block[0].max, settings.tileRows - 1);
        for (int32_t r = 0; r < settings.tileRows; ++r)
        {
            EXPECT_EQ(block[1 + r].min, -1) << r;
            EXPECT_EQ(block[1 + r].max, settings.tilesPerRow) << r;
        }
    }
}

TEST_P(LightTileRasterizationTest, ABoxThroughTheNearPlaneIsClippedThere)
{
    // The box runs from depth 0 (the eye) to depth 1; only its part beyond the near depth 0.3
    // counts, and that part reaches projected x = 0.14 / 0.3 at the near plane.
    SceneSettings settings;
    TiledLightingScene scene(settings);
    scene.AddBox({0.09, 0, -0.5}, {0.05, 0.05, 0.5}, kNoRotation);
    ASSERT_TRUE(scene.RunRasterization(*m_Bed));
    const TileRowRange* block = scene.Block(0, 0);
    const int32_t middleRow = settings.tileRows / 2;
    int32_t nearColumn = 0;
    int32_t farColumn = 0;
    int32_t row = 0;
    scene.TileOf(0, {0.139, 0, -0.3001}, &nearColumn, &row);
    scene.TileOf(0, {0.041, 0, -0.999}, &farColumn, &row);
    EXPECT_EQ(row, middleRow);
    EXPECT_GE(block[1 + middleRow].max, nearColumn);
    EXPECT_LE(block[1 + middleRow].min, farColumn);
    EXPECT_LE(block[1 + middleRow].max, nearColumn + 1);
    // Rows the clipped box cannot reach stay empty.
    EXPECT_EQ(Word(block[1]), kEmptyTileRowRange);
    EXPECT_EQ(Word(block[settings.tileRows]), kEmptyTileRowRange);
}

TEST_P(LightTileRasterizationTest, ABoxRotationIsIgnoredUnlessAsked)
{
    const float turn[4] = {0, float(std::sin(0.4)), 0, float(std::cos(0.4))};
    std::vector<std::vector<uint32_t>> blocks;
    for (const auto& [rotated, rotation] :
         {std::pair{false, turn}, std::pair{false, kNoRotation}, std::pair{true, turn}})
    {
        SceneSettings settings;
        settings.rotatedBoxes = rotated;
        TiledLightingScene scene(settings);
        scene.AddBox({-2, 1, -12}, {4, 0.5, 0.5}, rotation);
        ASSERT_TRUE(scene.RunRasterization(*m_Bed));
        std::vector<uint32_t> words;
        for (int32_t e = 0; e < scene.RowsPerItem(); ++e)
            words.push_back(Word(scene.Block(0, 0)[e]));
        blocks.push_back(words);
    }
    EXPECT_EQ(blocks[0], blocks[1]);
    EXPECT_NE(blocks[2], blocks[1]);
}

TEST_P(LightTileRasterizationTest, SpotsTowardsAwayAndAcrossCoverTheirConesOnly)
{
    // A narrow spot 10 deep pointing across the view covers tiles on one side of its apex only.
    SceneSettings settings;
    TiledLightingScene scene(settings);
    scene.AddSpotLight({0, 0, -10}, {1, 0, 0}, 6, 20);
    scene.AddSpotLight({0, 0, -10}, {0, 0, 1}, 6, 30);  // towards the viewer
    scene.AddSpotLight({0, 0, -10}, {0, 0, -1}, 6, 30); // away from the viewer
    ASSERT_TRUE(scene.RunAll(*m_Bed));
    int32_t apexColumn = 0;
    int32_t row = 0;
    scene.TileOf(0, {0, 0, -10}, &apexColumn, &row);
    const TileRowRange* across = scene.Block(0, 0);
    EXPECT_GE(across[1 + row].min, apexColumn);
    EXPECT_GT(across[1 + row].max, apexColumn + 1);
    EXPECT_EQ(Word(across[1]), kEmptyTileRowRange);
    // Seen along its axis a spot covers about its disc: wider towards the viewer.
    const TileRowRange towards = scene.Block(0, 1)[1 + row];
    const TileRowRange away = scene.Block(0, 2)[1 + row];
    EXPECT_GE(towards.max - towards.min, away.max - away.min);
    ExpectConservativeAndConsistent(scene, 3000);
}

TEST_P(LightTileRasterizationTest, LightsBehindTheViewerCoverWhatReachesPastTheNearDepth)
{
    SceneSettings settings;
    TiledLightingScene scene(settings);
    scene.AddPointLight({0, 0, 1}, 3);          // around the eye: the whole screen
    scene.AddPointLight({0.6, 0.2, 0.5}, 1.0f); // behind, crossing the near plane off centre
    scene.AddPointLight({0, 0, 2}, 1.0f);       // wholly behind: nothing
    scene.AddSpotLight({0, 0, 1}, {0, 0, -1}, 5, 50);
    scene.AddSpotLight({0.3, 0, 2}, {0.1, 0, -1}, 6, 30);
    scene.AddSpotLight({0, 0, 1}, {0, 0, 1}, 5, 50); // pointing away from the view
    ASSERT_TRUE(scene.RunAll(*m_Bed));
    ExpectConservativeAndConsistent(scene, 4000);
    EXPECT_EQ(scene.Block(0, 0)[1].min, -1);
    EXPECT_EQ(scene.Block(0, 0)[1].max, settings.tilesPerRow);
    for (const int32_t j : {2, 5})
        for (int32_t e = 0; e < scene.RowsPerItem(); ++e)
            EXPECT_EQ(Word(scene.Block(0, j)[e]), kEmptyTileRowRange) << j << " " << e;
}

TEST_P(LightTileRasterizationTest, ABoundaryCrossedByTheOutlineWidensBothRowsMeetingThere)
{
    // A sphere centred on a row boundary: both rows that meet there reach its widest columns.
    SceneSettings settings;
    TiledLightingScene scene(settings);
    const double boundaryY = (-settings.halfHeight + 5.0 / settings.tileRows * 2 * settings.halfHeight) * 20;
    scene.AddPointLight({0.3, boundaryY, -20}, 4);
    ASSERT_TRUE(scene.RunRasterization(*m_Bed));
    const TileRowRange* block = scene.Block(0, 0);
    EXPECT_EQ(block[1 + 4].min, block[1 + 5].min);
    EXPECT_EQ(block[1 + 4].max, block[1 + 5].max);
    int32_t column = 0;
    int32_t row = 0;
    scene.TileOf(0, {0.3 + 3.99, boundaryY, -20}, &column, &row);
    EXPECT_GE(block[1 + 4].max, column);
    EXPECT_LE(block[1 + 4].max, column + 1);
}

// Spots of every shape against a brute-force recomputation of their extents: dense points inside
// each cone (shrunk 0.2% inside its outline in range and angle, far more than the kernels'
// single-precision rounding) projected to tiles. Every such tile must lie in the item's rows and
// in its row's column span (off-screen columns clamped to -1 and tiles per row, as the spans
// store them), and every marked tile must touch a tile some point reaches or, where the volume is
// too thin for the points to find it, a tile whose view rays meet the volume.
struct SpotExtent
{
    std::vector<int32_t> low;  // per row, the smallest clamped column reached
    std::vector<int32_t> high; // per row, the largest
    std::vector<uint8_t> reached;
};

SpotExtent SampledExtent(const TiledLightingScene& scene, int32_t view, int32_t item, int count)
{
    const SceneSettings& settings = scene.Settings();
    SpotExtent extent = {std::vector<int32_t>(settings.tileRows, INT32_MAX),
                         std::vector<int32_t>(settings.tileRows, INT32_MIN),
                         std::vector<uint8_t>(size_t(settings.tileRows) * settings.tilesPerRow, 0)};
    for (const Vec3& world : scene.SampleInside(item, count, 4242 + item))
    {
        const Vec3 point = scene.ToView(view, world);
        if (!(-point.z >= settings.nearDepth * 1.0001 && -point.z <= settings.farDepth * 0.9999))
            continue;
        int32_t column = 0;
        int32_t row = 0;
        scene.TileOf(view, point, &column, &row);
        if (row < 0 || row >= settings.tileRows)
            continue;
        column = std::clamp(column, -1, settings.tilesPerRow);
        extent.low[row] = std::min(extent.low[row], column);
        extent.high[row] = std::max(extent.high[row], column);
        if (column >= 0 && column < settings.tilesPerRow)
            extent.reached[size_t(row) * settings.tilesPerRow + column] = 1;
    }
    return extent;
}

// Whether light j's volume between the near and far depths reaches the tile (column, row) or a
// neighbour: view rays through an 8 x 8 grid of each of the nine tiles, marched in 400 steps from
// the near to the far depth.
bool VolumeReachesAround(const TiledLightingScene& scene, int32_t view, int32_t j, int32_t column, int32_t row)
{
    const SceneSettings& settings = scene.Settings();
    const TiledLight& light = scene.Lights()[j];
    const Vec3 apex = scene.ToView(view, {light.position[0], light.position[1], light.position[2]});
    const Vec3 tip = scene.ToView(view, {light.position[0] + light.direction[0], light.position[1] + light.direction[1],
                                         light.position[2] + light.direction[2]});
    Vec3 axis = {tip.x - apex.x, tip.y - apex.y, tip.z - apex.z};
    const double length = std::sqrt(axis.x * axis.x + axis.y * axis.y + axis.z * axis.z);
    axis = {axis.x / length, axis.y / length, axis.z / length};
    // Point lights and spots of 180 degrees or more: the whole sphere.
    const bool cone = light.type == kSpotLight && light.spotAngle < 180.0f;
    const double cosine = cone ? std::cos(light.spotAngle * 3.14159265358979323846 / 360.0) : -2.0;
    constexpr int kGrid = 8;
    constexpr int kSteps = 400;
    for (int32_t r = row - 1; r <= row + 1; ++r)
        for (int32_t c = column - 1; c <= column + 1; ++c)
            for (int gy = 0; gy < kGrid; ++gy)
                for (int gx = 0; gx < kGrid; ++gx)
                {
                    const double px = ((c + (gx + 0.5) / kGrid) / settings.tilesPerRow - 0.5) * 2 * settings.halfWidth;
                    const double py = ((r + (gy + 0.5) / kGrid) / settings.tileRows - 0.5) * 2 * settings.halfHeight;
                    for (int k = 0; k <= kSteps; ++k)
                    {
                        const double f = double(k) / kSteps;
                        const double depth =
                            settings.orthographic
                                ? settings.nearDepth + f * (settings.farDepth - settings.nearDepth)
                                : settings.nearDepth * std::pow(double(settings.farDepth) / settings.nearDepth, f);
                        const double scale = settings.orthographic ? 1.0 : depth;
                        const Vec3 w = {px * scale - apex.x, py * scale - apex.y, -depth - apex.z};
                        const double distance = std::sqrt(w.x * w.x + w.y * w.y + w.z * w.z);
                        if (distance <= light.range &&
                            (w.x * axis.x + w.y * axis.y + w.z * axis.z) >= cosine * distance)
                            return true;
                    }
                }
    return false;
}

void ExpectSpansHoldTheSampledExtent(const TiledLightingScene& scene, int samples)
{
    const SceneSettings& settings = scene.Settings();
    int failures = 0;
    for (int32_t v = 0; v < settings.viewCount; ++v)
        for (int32_t j = 0; j < scene.LightCount() && failures < 40; ++j)
        {
            const TiledLight& light = scene.Lights()[j];
            const SpotExtent extent = SampledExtent(scene, v, j, samples);
            const TileRowRange* block = scene.Block(v, j);
            for (int32_t r = 0; r < settings.tileRows; ++r)
            {
                const TileRowRange span = block[1 + r];
                if (extent.low[r] <= extent.high[r] &&
                    !(block[0].min <= r && r <= block[0].max && span.min <= extent.low[r] &&
                      extent.high[r] <= span.max) &&
                    failures++ < 40)
                    ADD_FAILURE() << "light " << j << " (angle " << light.spotAngle << ", range " << light.range
                                  << ") view " << v << " row " << r << ": points reach columns " << extent.low[r]
                                  << ".." << extent.high[r] << ", span " << span.min << ".." << span.max << ", rows "
                                  << block[0].min << ".." << block[0].max;
                // Tight: a marked tile touches a reached one. Spots of 180 degrees or more are
                // bounded by their spheres.
                if (light.spotAngle >= 180.0f)
                    continue;
                for (int32_t t = std::max<int32_t>(span.min, 0);
                     t <= std::min<int32_t>(span.max, settings.tilesPerRow - 1); ++t)
                {
                    bool near = false;
                    for (int32_t dr = -1; dr <= 1; ++dr)
                        for (int32_t dc = -1; dc <= 1; ++dc)
                            if (r + dr >= 0 && r + dr < settings.tileRows && t + dc >= 0 &&
                                t + dc < settings.tilesPerRow)
                                near = near || extent.reached[size_t(r + dr) * settings.tilesPerRow + t + dc];
                    if (!near && !VolumeReachesAround(scene, v, j, t, r) && failures++ < 40)
                        ADD_FAILURE() << "light " << j << " (angle " << light.spotAngle << ") view " << v
                                      << " marks tile (" << t << ", " << r << ") far from its points";
                }
            }
        }
}

TEST_P(LightTileRasterizationTest, SpotSpansHoldTheBruteForceExtentAndStayTight)
{
    for (const bool orthographic : {false, true})
        for (const int32_t views : {1, 2})
        {
            SCOPED_TRACE(::testing::Message()
                         << (orthographic ? "orthographic" : "perspective") << ", " << views << " views");
            SceneSettings settings;
            settings.viewCount = views;
            settings.orthographic = orthographic;
            settings.tilesPerRow = 24;
            settings.tileRows = 14;
            if (orthographic)
            {
                settings.halfWidth = 16;
                settings.halfHeight = 9;
            }
            TiledLightingScene scene(settings);
            AddSpotsOfEveryShape(scene, 17 + views, orthographic);
            ASSERT_TRUE(scene.RunRasterization(*m_Bed));
            ExpectSpansHoldTheSampledExtent(scene, 30000);
        }
}

TEST_P(LightTileRasterizationTest, NonFiniteSpotsMarkOnlyWhatTheirFiniteCandidatesGive)
{
    // A NaN or infinite angle leaves no candidate of the cone but the apex; an infinite range
    // and NaN positions must not crash. Both builds give the same spans (compared below).
    TiledLightingScene scene{SceneSettings{}};
    AddNonFiniteLights(scene);
    ASSERT_TRUE(scene.RunRasterization(*m_Bed));
    int32_t column = 0;
    int32_t row = 0;
    scene.TileOf(0, {1.3, 0.7, -10}, &column, &row);
    for (const int32_t j : {0, 1, 2})
        for (int32_t e = 0; e < scene.RowsPerItem(); ++e)
        {
            const TileRowRange expected = e == 0 ? TileRowRange{int16_t(row), int16_t(row)}
                                                 : (e == 1 + row ? TileRowRange{int16_t(column), int16_t(column)}
                                                                 : TileRowRange{0x7FFF, -0x8000});
            EXPECT_EQ(Word(scene.Block(0, j)[e]), Word(expected)) << "light " << j << " entry " << e;
        }
    for (int32_t e = 0; e < scene.RowsPerItem(); ++e)
        EXPECT_EQ(Word(scene.Block(0, 5)[e]), kEmptyTileRowRange) << e;
    // An infinite sphere reaches beyond both edges of every row.
    const TileRowRange* sphere = scene.Block(0, 7);
    EXPECT_EQ(Word(sphere[0]), Word(TileRowRange{0, int16_t(scene.Settings().tileRows - 1)}));
    for (int32_t r = 0; r < scene.Settings().tileRows; ++r)
        EXPECT_EQ(Word(sphere[1 + r]), Word(TileRowRange{-1, int16_t(scene.Settings().tilesPerRow)})) << r;
}

struct PassCase
{
    const char* name;
    int32_t viewCount;
    bool orthographic;
    int32_t tilesPerRow;
    int32_t tileRows;
};

class TiledLightingPassTest : public KernelBuildTest
{
};

TEST_P(TiledLightingPassTest, GeneratedPassesAreConservativeAndTight)
{
    const PassCase cases[] = {
        {"one view", 1, false, 16, 9},
        {"two views", 2, false, 24, 14},
        {"orthographic", 1, true, 16, 9},
        {"orthographic, two views", 2, true, 10, 7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        SceneSettings settings;
        settings.viewCount = c.viewCount;
        settings.orthographic = c.orthographic;
        settings.tilesPerRow = c.tilesPerRow;
        settings.tileRows = c.tileRows;
        if (c.orthographic)
        {
            settings.halfWidth = 16;
            settings.halfHeight = 9;
        }
        TiledLightingScene scene(settings);
        scene.Generate(31 + c.viewCount, 48, 16);
        ASSERT_TRUE(scene.RunAll(*m_Bed));
        ExpectConservativeAndConsistent(scene, 1500);

        // Tight: every marked tile lies next to a tile that a sampled point of the item reaches.
        for (int32_t v = 0; v < c.viewCount; ++v)
            for (int32_t j = 0; j < scene.ItemsPerView(); ++j)
            {
                const bool light = j < scene.LightCount();
                if (light && scene.Lights()[j].type != kPointLight && scene.Lights()[j].type != kSpotLight)
                    continue;
                const int32_t reach = 1;
                std::vector<uint8_t> reached(size_t(c.tilesPerRow) * c.tileRows, 0);
                for (const Vec3& p : scene.SampleInside(j, 6000, 77 + j))
                {
                    const Vec3 q = scene.ToView(v, p);
                    int32_t column = 0;
                    int32_t row = 0;
                    scene.TileOf(v, q, &column, &row);
                    if (-q.z < settings.nearDepth || -q.z > settings.farDepth)
                        continue;
                    for (int32_t dr = -reach; dr <= reach; ++dr)
                        for (int32_t dc = -reach; dc <= reach; ++dc)
                            if (row + dr >= 0 && row + dr < c.tileRows && column + dc >= 0 &&
                                column + dc < c.tilesPerRow)
                                reached[size_t(row + dr) * c.tilesPerRow + column + dc] = 1;
                }
                for (int32_t r = 0; r < c.tileRows; ++r)
                    for (int32_t t = 0; t < c.tilesPerRow; ++t)
                        if (scene.MaskBit(v, r, t, j) && !reached[size_t(r) * c.tilesPerRow + t])
                        {
                            EXPECT_TRUE(light && VolumeReachesAround(scene, v, j, t, r))
                                << "item " << j << " view " << v << " marks tile (" << t << ", " << r << ")";
                        }
            }
    }
}

INSTANTIATE_FOR_BOTH_BUILDS(LightTileRasterizationTest);
INSTANTIATE_FOR_BOTH_BUILDS(TiledLightingPassTest);

} // namespace
} // namespace jobkernels::testing

namespace jobkernels::testing
{
namespace
{

TEST(TiledLightingBuildsTest, BothBuildsGiveTheSameOutputs)
{
    if (!BuildRuns(KernelBuildChoice::Avx2))
        GTEST_SKIP() << "this processor cannot run the AVX2 build";
    for (const bool orthographic : {false, true})
    {
        SceneSettings settings;
        settings.viewCount = 2;
        settings.orthographic = orthographic;
        if (orthographic)
        {
            settings.halfWidth = 16;
            settings.halfHeight = 9;
        }
        std::vector<TiledLightingScene> scenes;
        for (const KernelBuildChoice build : {KernelBuildChoice::Avx2, KernelBuildChoice::Sse2})
        {
            KernelTestBed bed(build); // one kernel host at a time
            scenes.emplace_back(settings);
            scenes.back().Generate(808, 60, 20);
            AddSpotsOfEveryShape(scenes.back(), 808, orthographic);
            AddNonFiniteLights(scenes.back());
            ASSERT_TRUE(scenes.back().RunAll(bed));
        }
        const auto words = [](const std::vector<TileRowRange>& ranges)
        {
            std::vector<uint32_t> out;
            for (const TileRowRange& range : ranges)
                out.push_back(Word(range));
            return out;
        };
        EXPECT_EQ(words(scenes[0].RowRanges()), words(scenes[1].RowRanges()));
        EXPECT_EQ(scenes[0].MaskWords(), scenes[1].MaskWords());
        EXPECT_EQ(scenes[0].BinWords(), scenes[1].BinWords());
        ASSERT_EQ(scenes[0].DepthRanges().size(), scenes[1].DepthRanges().size());
        EXPECT_EQ(0, std::memcmp(scenes[0].DepthRanges().data(), scenes[1].DepthRanges().data(),
                                 scenes[0].DepthRanges().size() * sizeof(DepthRange)));
    }
}

} // namespace
} // namespace jobkernels::testing
