// PrepareCullingContext in both builds, through its dispatcher: receiver and silhouette planes,
// split spheres, plane packets and the LOD scale factors.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "JobKernels/Rendering/CullingContext.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

struct Prepared
{
    std::vector<CullingPlane> receivers;
    int32_t lightFacingCount;
    std::vector<SplitSphere> spheres;
    std::vector<SoaPlanes4> packets;
    std::vector<int32_t> counts;
    float lodScale;
    float pixelScale;
};

class CullingContextTest : public KernelBuildTest
{
protected:
    Prepared Prepare(const CullingViewParams& params, float lodBias = 2.0f)
    {
        ReceiverPlaneList receivers = {};
        SplitSphereSet spheres = {};
        SplitPacketLists packets = {};
        Prepared out = {};
        auto* prepare = m_Bed->Direct<signatures::PrepareCullingContext>(KernelId::PrepareCullingContext);
        prepare(lodBias, 3.0f, &params, &receivers, &spheres, &packets, &out.lodScale, &out.pixelScale);
        auto* r = static_cast<const CullingPlane*>(receivers.planes->pointer);
        out.receivers.assign(r, r + receivers.planes->length);
        out.lightFacingCount = receivers.lightFacingCount;
        auto* s = static_cast<const SplitSphere*>(spheres.spheres->pointer);
        out.spheres.assign(s, s + spheres.spheres->length);
        auto* c = static_cast<const int32_t*>(packets.packetCounts->pointer);
        out.counts.assign(c, c + packets.packetCounts->length);
        auto* p = static_cast<const SoaPlanes4*>(packets.packets->pointer);
        int32_t used = 0;
        for (int32_t count : out.counts)
            used += count;
        out.packets.assign(p, p + used);
        EXPECT_EQ(m_Bed->Allocator().ReleaseAll(BuiltinAllocator::Output) > 0, true);
        return out;
    }

    // Six faces of a box of half size 10 around the origin, normals inward.
    void BoxPlanes()
    {
        m_Planes = {{{1, 0, 0}, 10},  {{-1, 0, 0}, 10}, {{0, 1, 0}, 10},
                    {{0, -1, 0}, 10}, {{0, 0, 1}, 10},  {{0, 0, -1}, 10}};
    }

    CullingSplitRecord Split(int32_t offset, int32_t count, float radius)
    {
        CullingSplitRecord split = {};
        split.sphereCenter[2] = -5.0f;
        split.sphereRadius = radius;
        split.planeOffset = offset;
        split.planeCount = count;
        split.insideFactor = 0.5f;
        split.projection[0] = split.projection[5] = split.projection[10] = split.projection[15] = 1.0f;
        return split;
    }

    CullingViewParams Params(uint32_t splitCount)
    {
        CullingViewParams params = {};
        params.planes = m_Planes.data();
        params.splits = m_Splits.data();
        params.splitCount = splitCount;
        params.fieldOfView = 90.0f;
        params.pixelHeight = 1000;
        params.lightMatrix[0] = params.lightMatrix[5] = params.lightMatrix[10] = params.lightMatrix[15] = 1.0f;
        return params;
    }

    std::vector<CullingPlane> m_Planes;
    std::vector<CullingSplitRecord> m_Splits;
};

TEST_P(CullingContextTest, FivePlanesMakeTwoPacketsTheSecondRepeatingTheLastPlane)
{
    BoxPlanes();
    m_Splits = {Split(0, 5, 1.0f)};
    const Prepared out = Prepare(Params(1));
    ASSERT_EQ(out.counts, std::vector<int32_t>{2});
    EXPECT_TRUE(out.receivers.empty()); // not a shadow view
    for (int lane = 0; lane < 4; ++lane)
    {
        EXPECT_EQ(out.packets[0].normalX[lane], m_Planes[lane].normal[0]);
        EXPECT_EQ(out.packets[1].normalZ[lane], 1.0f) << lane;
        EXPECT_EQ(out.packets[1].distance[lane], 10.0f);
        EXPECT_EQ(out.packets[0].absNormalX[lane], std::fabs(m_Planes[lane].normal[0]));
    }
    EXPECT_EQ(out.packets[0].absNormalX[1], 1.0f); // |-1|
}

TEST_P(CullingContextTest, ScaleFactorsFollowTheProjection)
{
    BoxPlanes();
    m_Splits = {Split(0, 6, 1.0f)};
    CullingViewParams params = Params(1);
    Prepared out = Prepare(params, 2.0f);
    EXPECT_NEAR(out.lodScale, 1.0f, 1e-6); // tan 45 = 1: (1 + 1) / 2
    EXPECT_NEAR(out.pixelScale, 3.0f * 2.0f / 1000.0f, 1e-7);
    params.orthographic = 1;
    params.orthographicSize = 25.0f;
    out = Prepare(params, 2.0f);
    EXPECT_EQ(out.lodScale, 25.0f);
}

TEST_P(CullingContextTest, ShadowSplitsUseSpheresOnlyWhenEveryRadiusIsPositive)
{
    BoxPlanes();
    m_Planes.push_back({{0, 0, 1}, 3});
    m_Splits = {Split(6, 1, 4.0f), Split(6, 1, 6.0f)};
    CullingViewParams params = Params(2);
    params.viewType = kShadowViewType;
    params.facingPlaneCount = 6;
    // Forward mostly along -z, tilted so that no face is edge-on: +x, +y and -z face away.
    params.lightMatrix[8] = 0.1f;
    params.lightMatrix[9] = 0.2f;
    params.lightMatrix[10] = -1.0f;
    Prepared out = Prepare(params);
    ASSERT_EQ(out.spheres.size(), 2u);
    EXPECT_EQ(out.spheres[1].radius, 6.0f);
    EXPECT_EQ(out.spheres[1].center[2], 5.0f); // row 2 of the light matrix is (0.1, 0.2, -1)
    EXPECT_EQ(out.lightFacingCount, 3);
    // The box's outline seen from the light: six edges between a kept face and one facing away.
    EXPECT_EQ(out.receivers.size(), 9u);
    EXPECT_EQ(out.counts, (std::vector<int32_t>{1, 1})); // the split plane only

    m_Splits[1].sphereRadius = 0.0f;
    out = Prepare(params);
    EXPECT_TRUE(out.spheres.empty());
    // Without spheres every split also carries all nine receiver planes: (1 + 9 + 3) / 4.
    EXPECT_EQ(out.counts, (std::vector<int32_t>{3, 3}));
}

TEST_P(CullingContextTest, CubeLightTestsFacingThroughItsPosition)
{
    BoxPlanes();
    m_Splits.assign(6, Split(0, 6, 2.0f));
    for (auto& split : m_Splits)
        split.projection[11] = -1.0f; // perspective
    CullingViewParams params = Params(6);
    params.viewType = kShadowViewType;
    params.facingPlaneCount = 6;
    struct Case
    {
        float x;
        int32_t facing;
        size_t total;
    };
    // Inside the box every plane faces the light; outside beyond x = 10 one plane faces away,
    // and the four planes around it gain silhouettes.
    const Case cases[] = {{0.0f, 6, 6}, {30.0f, 5, 9}};
    for (const auto& c : cases)
    {
        params.lightMatrix[12] = c.x;
        const Prepared out = Prepare(params);
        EXPECT_EQ(out.lightFacingCount, c.facing) << c.x;
        EXPECT_EQ(out.receivers.size(), c.total) << c.x;
        for (size_t i = size_t(c.facing); i < out.receivers.size(); ++i)
        {
            const float* n = out.receivers[i].normal;
            EXPECT_NEAR(n[0] * n[0] + n[1] * n[1] + n[2] * n[2], 1.0f, 1e-5);
            // Silhouette planes contain the light's position.
            EXPECT_NEAR(n[0] * c.x + out.receivers[i].distance, 0.0f, 1e-3);
        }
    }
}

INSTANTIATE_FOR_BOTH_BUILDS(CullingContextTest);

} // namespace
} // namespace jobkernels::testing
