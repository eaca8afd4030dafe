// LightDepthRangeJob and ProbeDepthRangeJob in both builds, through their dispatchers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/TiledLightingChecks.h"

namespace jobkernels::testing
{
namespace
{

// The camera looks down the negative z axis, so a point at z = -10 has depth 10 and positive z
// lies behind the viewer. Items are read back by index in the order they were added, with boxes
// after all lights.
class LightDepthRangeTest : public KernelBuildTest
{
protected:
    // One view (the identity camera) and the given near clamp.
    TiledLightingScene Scene(float nearClamp = 0.3f)
    {
        SceneSettings settings;
        settings.nearDepth = nearClamp;
        return TiledLightingScene(settings);
    }
};

const float kNoRotation[4] = {0, 0, 0, 1};

TEST_P(LightDepthRangeTest, LightTypesWithoutARangeGiveTheEmptyRangeWhateverTheClamp)
{
    auto scene = Scene(5.0f);
    for (const int32_t type : {1, 3, -1, 7})
    {
        scene.AddPointLight({0, 0, -10}, 4);
        // Only the type is changed after adding, so position and range stay usable: as a point
        // light this one would span 6 to 14. The near clamp of 5 must not leak into the empty
        // range either, hence the exact comparison.
        scene.Lights().back().type = type;
    }
    ASSERT_TRUE(scene.RunDepthRanges(*m_Bed));
    for (int32_t j = 0; j < scene.LightCount(); ++j)
    {
        EXPECT_EQ(scene.RangeOf(0, j).nearDepth, kEmptyRangeNear) << j;
        EXPECT_EQ(scene.RangeOf(0, j).farDepth, kEmptyRangeFar) << j;
    }
}

TEST_P(LightDepthRangeTest, SpotRangesFollowTheAxisTowardsAwayAndAcross)
{
    struct Case
    {
        const char* name;
        Vec3 direction;
        float nearDepth;
        float farDepth;
    };
    // A 60 degree spot of range 4 at depth 10: the cap reaches 6 or 14 along the axis, the apex
    // stays at 10 and the end disc (radius 2) lies 3.46 along the axis.
    const Case cases[] = {
        {"towards the viewer", {0, 0, 1}, 6.0f, 10.0f},
        {"away from the viewer", {0, 0, -1}, 10.0f, 14.0f},
        {"across the view", {1, 0, 0}, 8.0f, 12.0f},
    };
    auto scene = Scene();
    // The spots are added in case order, so light j belongs to cases[j]. The point light added
    // after them is light 3 and shows the full sphere, 10 - 4 to 10 + 4.
    for (const auto& c : cases)
        scene.AddSpotLight({0, 0, -10}, c.direction, 4.0f, 60.0f);
    scene.AddPointLight({0, 0, -10}, 4.0f);
    ASSERT_TRUE(scene.RunDepthRanges(*m_Bed));
    for (int32_t j = 0; j < 3; ++j)
    {
        // Spot ranges go through the cone's sine and cosine and get a tolerance. Across the view
        // the disc radius 4 * sin 30 = 2 gives 8 to 12.
        EXPECT_NEAR(scene.RangeOf(0, j).nearDepth, cases[j].nearDepth, 1e-5) << cases[j].name;
        EXPECT_NEAR(scene.RangeOf(0, j).farDepth, cases[j].farDepth, 1e-5) << cases[j].name;
    }
    EXPECT_EQ(scene.RangeOf(0, 3).nearDepth, 6.0f);
    EXPECT_EQ(scene.RangeOf(0, 3).farDepth, 14.0f);
}

TEST_P(LightDepthRangeTest, SpotsOfHalfTheSphereOrMoreKeepTheSpheresRange)
{
    // Range 5 at depth 20: a cone of 180 degrees or more reaches the sphere's depths on both
    // sides whatever its axis; just below 180 degrees the narrowing still applies.
    struct Case
    {
        float angle;
        Vec3 direction;
        float nearDepth;
        float farDepth;
    };
    const Case cases[] = {
        {270.0f, {0, 0, 1}, 15.0f, 25.0f}, {270.0f, {0, 0, -1}, 15.0f, 25.0f}, {180.0f, {0, 0, 1}, 15.0f, 25.0f},
        {180.0f, {1, 0, 0}, 15.0f, 25.0f}, {360.0f, {0, 1, 0}, 15.0f, 25.0f},  {359.0f, {0, 0, -1}, 15.0f, 25.0f},
    };
    auto scene = Scene();
    for (const auto& c : cases)
        scene.AddSpotLight({0, 0, -20}, c.direction, 5.0f, c.angle);
    scene.AddSpotLight({0, 0, -20}, {0, 0, -1}, 5.0f, 170.0f); // narrowed: the apex is the near end
    ASSERT_TRUE(scene.RunDepthRanges(*m_Bed));
    for (size_t j = 0; j < std::size(cases); ++j)
    {
        EXPECT_EQ(scene.RangeOf(0, int32_t(j)).nearDepth, cases[j].nearDepth) << cases[j].angle << " " << j;
        EXPECT_EQ(scene.RangeOf(0, int32_t(j)).farDepth, cases[j].farDepth) << cases[j].angle << " " << j;
    }
    // At 170 degrees the end disc lies 5 * cos 85 = 0.44 beyond the apex, at depth 20.44, so
    // nothing of the cone is nearer than the apex at 20. Without the narrowing this would be the
    // sphere's 15.
    EXPECT_NEAR(scene.RangeOf(0, int32_t(std::size(cases))).nearDepth, 20.0f, 1e-4);
}

TEST_P(LightDepthRangeTest, ALightReachingBehindTheViewerStartsAtTheNearClamp)
{
    auto scene = Scene(0.3f);
    scene.AddPointLight({0, 0, 1}, 3.0f); // behind the eye, reaching 2 in front of it
    scene.AddSpotLight({0, 0, -2}, {0, 0, 1}, 5.0f, 40.0f);
    ASSERT_TRUE(scene.RunDepthRanges(*m_Bed));
    // The sphere is centred at depth -1 and spans -4 to 2. Only the near end is raised to the
    // clamp. The spot reaches 2 - 5 = -3 and is raised in the same way.
    EXPECT_EQ(scene.RangeOf(0, 0).nearDepth, 0.3f);
    EXPECT_EQ(scene.RangeOf(0, 0).farDepth, 2.0f);
    EXPECT_EQ(scene.RangeOf(0, 1).nearDepth, 0.3f);
}

TEST_P(LightDepthRangeTest, ANaNClampLeavesNearDepthsUnclamped)
{
    auto scene = Scene(std::numeric_limits<float>::quiet_NaN());
    scene.AddPointLight({0, 0, 1}, 3.0f);
    scene.AddBox({0, 0, 0}, {1, 1, 1}, kNoRotation);
    ASSERT_TRUE(scene.RunDepthRanges(*m_Bed));
    // Comparisons with NaN are false, so the clamp must lose and the raw depth remain: -1 - 3 = -4
    // for the light and 0 - 1 = -1 for the box. Swapping the operands of a minimum or maximum in
    // the kernel could let the NaN through instead.
    EXPECT_EQ(scene.RangeOf(0, 0).nearDepth, -4.0f);
    EXPECT_EQ(scene.RangeOf(0, 1).nearDepth, -1.0f);
}

TEST_P(LightDepthRangeTest, BoxesSpanTheirCornerDepthsRotatedOnlyWhenAsked)
{
    // A quarter turn about x swaps the box's y and z extents.
    const float quarterTurn[4] = {float(std::sqrt(0.5)), 0, 0, float(std::sqrt(0.5))};
    for (const bool rotated : {false, true})
    {
        SceneSettings settings;
        settings.rotatedBoxes = rotated;
        TiledLightingScene scene(settings);
        // The same quaternion is used in both passes. Ignored, it leaves the z half extent 3 and
        // depths 7 to 13; applied, it puts the y half extent 2 along z and gives 8 to 12, with a
        // tolerance for the rounded square roots.
        scene.AddBox({1, 2, -10}, {1, 2, 3}, quarterTurn);
        ASSERT_TRUE(scene.RunDepthRanges(*m_Bed));
        const DepthRange range = scene.RangeOf(0, 0);
        if (rotated)
        {
            EXPECT_NEAR(range.nearDepth, 8.0f, 1e-5);
            EXPECT_NEAR(range.farDepth, 12.0f, 1e-5);
        }
        else
        {
            EXPECT_EQ(range.nearDepth, 7.0f);
            EXPECT_EQ(range.farDepth, 13.0f);
        }
    }
}

TEST_P(LightDepthRangeTest, EveryViewOfATwoViewPassGetsItsOwnRanges)
{
    SceneSettings settings;
    settings.viewCount = 2;
    TiledLightingScene scene(settings);
    scene.Generate(5, 30, 10);
    ASSERT_TRUE(scene.RunDepthRanges(*m_Bed));
    for (int32_t v = 0; v < 2; ++v)
        for (int32_t j = 0; j < scene.ItemsPerView(); ++j)
        {
            const DepthRange range = scene.RangeOf(v, j);
            // The seed depends on the item alone, so both views measure the same points and differ
            // only in their camera.
            const auto samples = scene.SampleInside(j, 400, 7 + j);
            double nearest = 1e30;
            double farthest = -1e30;
            for (const Vec3& p : samples)
            {
                nearest = std::min(nearest, scene.DepthOf(v, p));
                farthest = std::max(farthest, scene.DepthOf(v, p));
            }
            // An item that yields no sample points has no measured depths to compare with, and the
            // starting values of 1e30 would make the bounds meaningless.
            if (samples.empty())
                continue;
            // Conservative, and tight to within a small part of the item's size.
            const double size = farthest - nearest;
            // Sampled points lie inside the volume, so the range has to enclose them but may reach
            // a tenth of their spread further. Samples from 4 to 14 allow a near depth between
            // about 3 and 4 and a far depth between about 14 and 15. The sampled near end is
            // clamped first, as the job clamps its own.
            EXPECT_LE(range.nearDepth, std::max(nearest, double(settings.nearDepth)) + 1e-4) << v << " " << j;
            EXPECT_GE(range.farDepth, farthest - 1e-4) << v << " " << j;
            EXPECT_GE(range.nearDepth, std::max(nearest, double(settings.nearDepth)) - 0.1 * size - 1e-3) << j;
            EXPECT_LE(range.farDepth, farthest + 0.1 * size + 1e-3) << v << " " << j;
        }
}

INSTANTIATE_FOR_BOTH_BUILDS(LightDepthRangeTest);

} // namespace
} // namespace jobkernels::testing
