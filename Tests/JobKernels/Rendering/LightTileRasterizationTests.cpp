// RasterizeLightTilesJob in both builds, through its dispatcher: the spans of single lights and
// boxes, and generated passes checked against points sampled inside every volume.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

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

        // Tight: every marked tile lies next to a tile that a sampled point of the item reaches
        // (within two tiles for spots, whose bound is a polytope around the cone).
        for (int32_t v = 0; v < c.viewCount; ++v)
            for (int32_t j = 0; j < scene.ItemsPerView(); ++j)
            {
                const bool light = j < scene.LightCount();
                if (light && scene.Lights()[j].type != kPointLight && scene.Lights()[j].type != kSpotLight)
                    continue;
                const int32_t reach = light && scene.Lights()[j].type == kSpotLight ? 2 : 1;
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
                        if (scene.MaskBit(v, r, t, j))
                        {
                            EXPECT_TRUE(reached[size_t(r) * c.tilesPerRow + t])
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
