// CullInstancesJob in both builds, through its dispatcher, over a generated scene checked against
// the scalar reference, and row by row for the splits, LOD fades and mesh-LOD cross-fades.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>

#include "Tests/JobKernels/Support/CullingScene.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

// Runs the culling job over generated scenes and compares visibility, mesh LOD, fade and counters
// with a scalar reference or with tables of hand-worked cases. A test takes a pass setup from the
// scene, edits the setup and the instance store, resets the output where an earlier run has used
// it, and then runs the job. The store is indexed by row and the output by slot, with rowToSlot
// linking the two. The current mesh LOD and fade state are both input and output, so their
// contents before a run affect its result.
constexpr int32_t kSceneRows = 5000;

class InstanceCullingTest : public KernelBuildTest
{
protected:
    InstanceCullingTest() : KernelBuildTest(8) {}

    void TearDown() override
    {
        KernelBuildTest::TearDown();
        // The bed pointer is tested because teardown can also run for a test that has no bed.
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // One visible row 0 in front of the camera, no LOD group, one split without planes.
    CullingPassSetup OneRow(CullingScene& scene)
    {
        // The pass is built first and then overridden. The changes to the store persist in the
        // scene, so a test with several cases calls this again for each one to undo the previous
        // case.
        CullingPassSetup setup = scene.CameraPass(*m_Bed);
        InstanceStore& store = scene.Store();
        // Sets bit 0 and clears the other 63 bits of the word, so row 0 is the only row of that
        // word left to cull.
        store.rendererBits.data[0] = 1;
        store.flags.data[0].bits = 1ull << 34;
        store.probeIndex.data[0] = -1;
        store.lodGroupIndex.data[0] = -1;
        store.lodMask.data[0] = 0;
        store.worldBounds.data[0] = {{0, 0, -10}, {1, 1, 1}};
        store.meshIds.data[0] = 999; // not registered
        // Static because the returned setup keeps a pointer to it after this function ends. One
        // count is enough, as there is one split.
        static const int32_t kNoPackets = 0;
        setup.packetCounts = &kNoPackets;
        setup.splitCount = 1;
        // With the camera at the origin, the distance to a point on the z axis is simply its |z|.
        setup.cameraPosition[0] = setup.cameraPosition[1] = setup.cameraPosition[2] = 0.0f;
        return setup;
    }

    // Puts the row into LOD group 0 with the given level mask. Call it after OneRow, which sets
    // the row's group index back to -1. The returned record is the scene's own, so the caller can
    // fill in the position, fade ranges and forced levels.
    LodGroupCullRecord& Group(CullingScene& scene, int32_t row, uint8_t mask)
    {
        scene.Store().lodGroupIndex.data[row] = 0;
        scene.Store().lodMask.data[row] = mask;
        LodGroupCullRecord& rec = scene.LodGroups()[0];
        // Clears the fade ranges and forced levels left by the previous case.
        rec = {};
        for (int k = 0; k < kMaxLodLevels; ++k)
            rec.distancesSquared[k] = float((k + 1) * 10) * float((k + 1) * 10);
        return rec;
    }
};

TEST_P(InstanceCullingTest, CameraAndFourSplitShadowPassesMatchTheScalarReference)
{
    CullingScene scene(m_Bed->Allocator(), kSceneRows, 2026);
    for (const bool shadow : {false, true})
    {
        const CullingPassSetup setup = shadow ? scene.ShadowPass(*m_Bed) : scene.CameraPass(*m_Bed);
        // Copied after the pass is built and before it runs. The reference needs the same starting
        // bytes, because culled instances keep theirs and the mesh-LOD state carries over.
        const CullingOutput before = scene.Output();
        ASSERT_TRUE(scene.Run(*m_Bed, setup));
        const CullingOutput expected = CullReference(setup, before);
        const CullingOutput& got = scene.Output();
        int32_t visible = 0;
        for (int32_t slot = 0; slot < kSceneRows; ++slot)
        {
            ASSERT_EQ(got.visibility[slot], expected.visibility[slot]) << "slot " << slot << (shadow ? " shadow" : "");
            ASSERT_EQ(got.meshLod[slot], expected.meshLod[slot]) << "slot " << slot;
            ASSERT_EQ(got.fade[slot], expected.fade[slot]) << "slot " << slot;
            if (got.visibility[slot] == 0)
            {
                // A culled instance keeps its other bytes.
                EXPECT_EQ(got.meshLod[slot], 0xA5);
                EXPECT_EQ(got.fade[slot], 0xA5);
            }
            visible += got.visibility[slot] != 0;
        }
        // Compared as whole arrays, so the state of culled instances has to match too.
        EXPECT_EQ(got.currentMeshLod, expected.currentMeshLod);
        EXPECT_EQ(got.fadeState, expected.fadeState);
        if (shadow)
        {
            // A shadow pass leaves the counters at zero, so the counter checks below apply to the
            // camera pass only.
            EXPECT_EQ(std::accumulate(got.counters.counts, got.counters.counts + 12, 0), 0);
            continue;
        }
        // Keeps the comparison meaningful: a scene that is almost all visible or almost all culled
        // would exercise few of the paths.
        EXPECT_GT(visible, kSceneRows / 10);
        EXPECT_LT(visible, kSceneRows * 9 / 10);
        // The first eight counters are the possible outcomes of a row, and a sum equal to the row
        // count shows that no row is missed or counted twice.
        EXPECT_EQ(std::accumulate(got.counters.counts, got.counters.counts + 8, 0), kSceneRows);
        EXPECT_EQ(got.counters.counts[kDrawn], visible);
        for (int32_t c = 0; c < kCullingCounterCount; ++c)
            EXPECT_EQ(got.counters.counts[c], expected.counters.counts[c]) << "counter " << c;
    }
}

TEST_P(InstanceCullingTest, SplitCountZeroCullsEverythingAndASplitWithoutPacketsKeepsAll)
{
    CullingScene scene(m_Bed->Allocator(), 640, 7);
    CullingPassSetup setup = scene.CameraPass(*m_Bed);
    setup.splitCount = 0;
    ASSERT_TRUE(scene.Run(*m_Bed, setup));
    const CullingCounters& counters = scene.Output().counters;
    EXPECT_EQ(counters.counts[kDrawn], 0);
    // With no splits, these four outcomes account for all 640 rows: a row that passes the renderer
    // bit, layer and caster or tag tests ends at the split test and does not reach the LOD or
    // occlusion tests.
    EXPECT_EQ(counters.counts[kCulledBySplits] + counters.counts[kCulledByRendererBit] +
                  counters.counts[kCulledByLayer] + counters.counts[kCulledByCasterOrTag],
              640);
    // Makes sure that a good share of the rows gets as far as the split test.
    EXPECT_GT(counters.counts[kCulledBySplits], 300);

    scene.ResetOutput(&setup);
    static const int32_t kNoPackets = 0;
    // One split with zero plane packets has nothing to reject a row with, unlike zero splits,
    // which reject every row that reaches them.
    setup.splitCount = 1;
    setup.packetCounts = &kNoPackets;
    ASSERT_TRUE(scene.Run(*m_Bed, setup));
    EXPECT_EQ(scene.Output().counters.counts[kCulledBySplits], 0);
    EXPECT_EQ(scene.Output(), CullReference(setup,
                                            [&]
                                            {
                                                // No copy was taken before this run, so the starting
                                                // state is rebuilt from the result by refilling its
                                                // arrays with their initial values.
                                                CullingOutput before = scene.Output();
                                                before.visibility.assign(640, 0xA5);
                                                before.meshLod.assign(640, 0xA5);
                                                before.fade.assign(640, 0xA5);
                                                before.currentMeshLod.assign(640, kNoMeshLod);
                                                before.fadeState.assign(640, kCrossFadeFinished);
                                                return before;
                                            }()));
}

TEST_P(InstanceCullingTest, LodBandsGiveTheFadeValuesOfTheirRanges)
{
    struct Case
    {
        const char* name;
        uint8_t mask;
        float distance; // of the reference position
        float fadeRange;
        uint8_t forced;
        int32_t fade; // 127 culled
    };
    // Band 0 ends at 10; with a fade range of 4 the zone starts at 6.
    const Case cases[] = {
        {"own LOD outside the zone", 0x01, 5.0f, 4.0f, 0, 255},
        {"own LOD halfway into the zone", 0x01, 8.0f, 4.0f, 0, 191},
        {"own LOD at the edge", 0x01, 10.0f, 4.0f, 0, 128},
        {"next LOD only, halfway", 0x02, 8.0f, 4.0f, 0, 64},
        {"next LOD only, outside the zone", 0x02, 5.0f, 4.0f, 0, 127},
        {"both LODs", 0x03, 8.0f, 4.0f, 0, 255},
        {"mask 0 with a group", 0x00, 5.0f, 4.0f, 0, 127},
        {"beyond the last LOD of the mask", 0x01, 15.0f, 4.0f, 0, 127},
        {"nearer than the first band of the mask", 0x08, 5.0f, 4.0f, 0, 127},
        {"forced LOD ignores distance", 0x04, 500.0f, 4.0f, 0x06, 255},
        {"mask misses every forced LOD", 0x01, 5.0f, 4.0f, 0x06, 127},
    };
    CullingScene scene(m_Bed->Allocator(), 1, 3);
    for (const auto& c : cases)
    {
        CullingPassSetup setup = OneRow(scene);
        LodGroupCullRecord& rec = Group(scene, 0, c.mask);
        // LOD distance is measured to this position and not to the bounds, which stay at z = -10.
        // That lets the distance vary from 5 to 500 while the box stays in place.
        rec.referencePosition[2] = -c.distance;
        rec.fadeRanges[0] = c.fadeRange;
        rec.forcedLodMask = c.forced;
        scene.ResetOutput(&setup);
        ASSERT_TRUE(scene.Run(*m_Bed, setup));
        const CullingOutput& out = scene.Output();
        if (c.fade == 127)
        {
            EXPECT_EQ(out.visibility[0], 0) << c.name;
            EXPECT_EQ(out.counters.counts[kCulledByLod], 1) << c.name;
            continue;
        }
        EXPECT_EQ(out.fade[0], c.fade) << c.name;
        // Bit 0 of the visibility byte marks a fading instance, so it is set exactly when the fade
        // value is below 255.
        EXPECT_EQ(out.visibility[0] & 1, c.fade < 255 ? 1 : 0) << c.name;
        // The counter follows the band the distance falls in, not the level drawn: mask 0x02 at
        // distance 8 still counts in band 0. The culled cases have already left the loop, so the
        // builtin is not given 0, for which its result is undefined.
        const int32_t band = c.forced != 0 ? __builtin_ctz(c.mask & c.forced) : 0;
        EXPECT_EQ(out.counters.counts[kDrawnInLodBand0 + band], 1) << c.name;
    }
}

TEST_P(InstanceCullingTest, MeshLodCrossFadeStartsHoldsAndReportsFades)
{
    struct Case
    {
        const char* name;
        uint8_t current;
        uint8_t state;
        int32_t forced; // level the selection gives
        uint8_t meshLod;
        uint8_t fade;
        uint8_t currentAfter;
        uint8_t stateAfter;
    };
    // A current level of 255 means none is stored yet, and a state of 255 means no fade is under
    // way. Starting a fade stores the new level but still draws the old one in that pass, with
    // state 1 towards a coarser level and 128 towards a finer one.
    const Case cases[] = {
        {"first pass stores the level", 255, 255, 2, 2, 255, 2, 255},
        {"equal level", 2, 255, 2, 2, 255, 2, 255},
        {"coarser level starts a fade", 1, 255, 3, 1, 255, 3, 1},
        {"finer level starts a fade", 3, 255, 1, 3, 255, 1, 128},
        {"a started fade holds the old level", 3, 128, 1, 3, 255, 3, 128},
        {"a running fade is reported", 2, 0x90, 1, 0x80 | 2 | 0x40, 0x90, 2, 0x90},
    };
    CullingScene scene(m_Bed->Allocator(), 1, 4);
    MeshRecord mesh = {};
    mesh.lodCount = 4;
    // OneRow gives the row mesh id 999, so this entry is the one it finds. Four LODs make the
    // forced levels 1 to 3 valid.
    scene.Meshes().Insert(999, mesh);
    for (const auto& c : cases)
    {
        CullingPassSetup setup = OneRow(scene);
        scene.Store().meshLodSettings.data[0] = {c.forced, 0.0f};
        scene.ResetOutput(&setup);
        // Set after the reset, which would otherwise overwrite the state this case starts from.
        scene.Output().currentMeshLod[0] = c.current;
        scene.Output().fadeState[0] = c.state;
        ASSERT_TRUE(scene.Run(*m_Bed, setup));
        const CullingOutput& out = scene.Output();
        EXPECT_EQ(out.meshLod[0], c.meshLod) << c.name;
        EXPECT_EQ(out.fade[0], c.fade) << c.name;
        EXPECT_EQ(out.visibility[0] & 1, c.fade < 255 ? 1 : 0) << c.name;
        EXPECT_EQ(out.currentMeshLod[0], c.currentAfter) << c.name;
        EXPECT_EQ(out.fadeState[0], c.stateAfter) << c.name;
    }
}

TEST_P(InstanceCullingTest, MeshLodComesFromTheConcurrentMeshMap)
{
    CullingScene scene(m_Bed->Allocator(), 1, 5);
    MeshRecord mesh = {};
    mesh.lodCount = 6;
    mesh.lodSlope = 1.0f;
    scene.Meshes().Insert(999, mesh);
    CullingPassSetup setup = OneRow(scene);
    // Without cross-fading the level byte is the selected level itself, independent of the stored
    // state.
    setup.meshLodCrossFade = 0;
    // Extent 1 in x: s2 = 4; at distance 16 with scale 1 the ratio is 8, log2 3.
    scene.Store().worldBounds.data[0] = {{0, 0, -16}, {1, 0, 0}};
    setup.meshLodDistanceScale = 1.0f;
    scene.ResetOutput(&setup);
    ASSERT_TRUE(scene.Run(*m_Bed, setup));
    EXPECT_EQ(scene.Output().meshLod[0], 3);
    // A mesh id that the map does not hold falls back to level 0 and does not cull the row.
    scene.Store().meshIds.data[0] = 12345; // missing key
    scene.ResetOutput(&setup);
    ASSERT_TRUE(scene.Run(*m_Bed, setup));
    EXPECT_EQ(scene.Output().meshLod[0], 0);
}

// The mesh-LOD level is the floor of offset + slope x log2(distance ratio): rows whose log2 lies just
// below a step of the level (at and between powers of two) catch a log2 that is off in its last
// digits, and rows at the camera, out at infinity or with a NaN centre give the ratios whose log2
// is -infinity, +infinity or NaN.
TEST_P(InstanceCullingTest, MeshLodNearPowersOfTwoAndAtDegenerateRatiosMatchesTheScalarReference)
{
    constexpr int32_t kRows = 1024;
    CullingScene scene(m_Bed->Allocator(), kRows, 11);
    MeshRecord steep = {};
    steep.lodCount = 8;
    steep.lodSlope = 1.0f;
    MeshRecord flat = {};
    flat.lodCount = 8;
    flat.lodOffset = 1.5f; // slope 0: an infinite log2 gives NaN, read as 0
    MeshRecord quarter = steep;
    quarter.lodOffset = 0.25f; // its steps lie a quarter below the powers of two, away from log2's exact points
    scene.Meshes().Insert(5000, steep);
    scene.Meshes().Insert(5002, quarter);
    scene.Meshes().Insert(5001, flat);
    CullingPassSetup setup = OneRow(scene);
    setup.meshLodCrossFade = 0;
    setup.meshLodDistanceScale = 1.0f;
    InstanceStore& store = scene.Store();
    // OneRow left only row 0 enabled in the first word, so this has to follow it to bring in all
    // 1024 rows.
    for (int32_t word = 0; word < (kRows + 63) / 64; ++word)
        store.rendererBits.data[word] = ~0ull;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Degenerate
    {
        float center;
        uint64_t mesh;
        float bias;
        uint8_t level;
    };
    const Degenerate degenerate[] = {
        {0.0f, 5001, 0.0f, 0},  // ratio 0: 0 x -infinity
        {1e30f, 5001, 0.0f, 0}, // ratio +infinity: 0 x +infinity
        {nan, 5000, 0.0f, 0},   // NaN ratio
        {0.0f, 5000, 2.5f, 2},  // -infinity clamps to 0 before the bias
        {1e30f, 5000, 0.0f, 7}, // +infinity clamps to the last level
    };
    constexpr int32_t kDegenerate = int32_t(std::size(degenerate));
    for (int32_t row = 0; row < kRows; ++row)
    {
        store.flags.data[row].bits = 1ull << 34;
        store.probeIndex.data[row] = -1;
        store.lodGroupIndex.data[row] = -1;
        store.lodMask.data[row] = 0;
        store.meshLodSettings.data[row] = {-1, 0.0f};
        const bool quartered = row % 2 != 0;
        store.meshIds.data[row] = quartered ? 5002 : 5000;
        // Extent 0.5: s2 = 1, so the ratio is the distance; its log2 just below a step of the
        // level, k or k - 0.25, by 1e-6 to 1e-3.
        const int32_t k = 1 + row % 6;
        const double below = 1e-6 * std::pow(1.04, double(row / 6));
        // Rounding the distance to float shifts its log2 by less than 1e-7, so even the smallest
        // gap of 1e-6 stays below the step.
        const double distance = std::exp2(double(k) - (quartered ? 0.25 : 0.0) - below);
        store.worldBounds.data[row] = {{0, 0, -float(distance)}, {0.5f, 0, 0}};
    }
    for (int32_t i = 0; i < kDegenerate; ++i)
    {
        // The last five rows are overwritten. A centre at 1e30 overflows to infinity when squared
        // in float, and its positive z does not matter because the split has no planes.
        const int32_t row = kRows - kDegenerate + i;
        store.worldBounds.data[row].center[2] = degenerate[i].center;
        store.meshIds.data[row] = degenerate[i].mesh;
        store.meshLodSettings.data[row].levelBias = degenerate[i].bias;
    }
    for (const bool negativeScale : {false, true})
    {
        // An orthographic pass with a negative scale gives every row a negative ratio: its NaN log2
        // leaves only the bias.
        setup.orthographic = negativeScale ? 1 : 0;
        setup.meshLodDistanceScale = negativeScale ? -1.0f : 1.0f;
        scene.ResetOutput(&setup);
        const CullingOutput before = scene.Output();
        ASSERT_TRUE(scene.Run(*m_Bed, setup));
        const CullingOutput expected = CullReference(setup, before);
        const CullingOutput& got = scene.Output();
        int32_t belowPowers = 0;
        for (int32_t row = 0; row < kRows; ++row)
        {
            const int32_t slot = store.rowToSlot.data[row];
            ASSERT_NE(got.visibility[slot], 0) << "row " << row;
            ASSERT_EQ(got.meshLod[slot], expected.meshLod[slot]) << "row " << row << (negativeScale ? " negative" : "");
            // Only the row with bias 2.5 gives 2 here; the others have bias 0 and give level 0.
            if (negativeScale)
                EXPECT_EQ(got.meshLod[slot], int32_t(store.meshLodSettings.data[row].levelBias)) << "row " << row;
            else if (row >= kRows - kDegenerate)
                EXPECT_EQ(got.meshLod[slot], degenerate[row - kRows + kDegenerate].level) << "row " << row;
            else
                belowPowers += got.meshLod[slot] == row % 6;
        }
        if (!negativeScale)
            EXPECT_GT(belowPowers, 100); // rows that sit just below their power of two
    }
}

TEST_P(InstanceCullingTest, ANegativeFirstLodSelectsFromLodZero)
{
    CullingScene scene(m_Bed->Allocator(), 2000, 8);
    CullingPassSetup setup = scene.CameraPass(*m_Bed);
    ASSERT_TRUE(scene.Run(*m_Bed, setup));
    // A copy, since the second run overwrites the scene's output.
    const CullingOutput fromZero = scene.Output();
    setup.firstLod = -1;
    // The reset gives the second run the same starting mesh-LOD state, so a difference could come
    // only from firstLod.
    scene.ResetOutput(&setup);
    ASSERT_TRUE(scene.Run(*m_Bed, setup));
    EXPECT_TRUE(scene.Output() == fromZero);
}

TEST_P(InstanceCullingTest, LayerMaskZeroAndTheOcclusionTestCullWithTheirCounters)
{
    CullingScene scene(m_Bed->Allocator(), 640, 9);
    CullingPassSetup setup = scene.CameraPass(*m_Bed);
    setup.layerMask = 0;
    ASSERT_TRUE(scene.Run(*m_Bed, setup));
    const CullingCounters& counters = scene.Output().counters;
    // With no layer allowed, a row fails either on its renderer bit or on its layer, and no later
    // test sees it.
    EXPECT_EQ(counters.counts[kCulledByRendererBit] + counters.counts[kCulledByLayer], 640);
    EXPECT_EQ(counters.counts[kDrawn], 0);

    // The host's occlusion test sees each surviving row's bounds and hides those with x < 0.
    setup.layerMask = ~0u;
    int context = 0;
    setup.occlusionContext = &context;
    m_Bed->Host().Hooks().occlusionTestAABB = [&](void* given, const float* box)
    { return given == &context && box[0] >= 0.0f ? 1u : 0u; };
    scene.ResetOutput(&setup);
    ASSERT_TRUE(scene.Run(*m_Bed, setup));
    const CullingOutput& out = scene.Output();
    EXPECT_GT(out.counters.counts[kCulledByOcclusion], 0);
    // Covers rows culled by earlier tests as well, as those have visibility 0 too.
    for (int32_t row = 0; row < 640; ++row)
        if (scene.Store().worldBounds.data[row].center[0] < 0.0f)
            EXPECT_EQ(out.visibility[scene.Store().rowToSlot.data[row]], 0) << row;
    EXPECT_EQ(std::accumulate(out.counters.counts, out.counters.counts + 8, 0), 640);
}

INSTANTIATE_FOR_BOTH_BUILDS(InstanceCullingTest);

TEST(InstanceCullingBuilds, Avx2AndSse2BuildsGiveIdenticalBytes)
{
    if (!BuildRuns(KernelBuildChoice::Avx2))
        GTEST_SKIP() << "this processor cannot run the AVX2 build";
    // Indexed by build, then by pass: 0 is the camera pass and 1 the shadow pass.
    CullingOutput outputs[2][2];
    int index = 0;
    for (const auto build : {KernelBuildChoice::Avx2, KernelBuildChoice::Sse2})
    {
        KernelTestBed bed(build, 8);
        // The same seed gives both builds the same scene, so a difference in the output comes from
        // the build.
        CullingScene scene(bed.Allocator(), kSceneRows, 99);
        for (int pass = 0; pass < 2; ++pass)
        {
            const CullingPassSetup setup = pass == 0 ? scene.CameraPass(bed) : scene.ShadowPass(bed);
            ASSERT_TRUE(scene.Run(bed, setup));
            // Copied out because the scene and its bed end with this iteration.
            outputs[index][pass] = scene.Output();
        }
        bed.Allocator().ReleaseAll(BuiltinAllocator::LongLived);
        ++index;
    }
    EXPECT_TRUE(outputs[0][0] == outputs[1][0]);
    EXPECT_TRUE(outputs[0][1] == outputs[1][1]);
}

} // namespace
} // namespace jobkernels::testing
