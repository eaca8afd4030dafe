// The chain from meshes to draw commands with real culling between: RegisterMeshesJob,
// BuildDrawGroups, SortDrawGroupsJob and BucketGroupInstancesJob, then PrepareCullingContext and
// CullInstancesJob for a camera pass whose fade and previous-change bits and mesh-LOD cross-fades
// feed CountDrawCommandsJob, AllocateDrawCommandOutputJob and EmitDrawCommandsJob, in both builds.
#include <gtest/gtest.h>

#include <algorithm>

#include "Tests/JobKernels/Support/CullingScene.h"
#include "Tests/JobKernels/Support/DrawCommandChecks.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

class CulledDrawCommandsTest : public KernelBuildTestWith<KernelBuildChoice>
{
protected:
    CulledDrawCommandsTest() : KernelBuildTestWith<KernelBuildChoice>(8) {}

    void TearDown() override
    {
        KernelBuildTestWith<KernelBuildChoice>::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }
};

TEST_P(CulledDrawCommandsTest, CulledCameraPassDrawsEachVisiblePairOnce)
{
    constexpr int32_t kInstances = 48; // rows 0..47, as culling walks them
    DrawGroupScene scene(*m_Bed, kInstances);
    ASSERT_TRUE(commands::SetUpCommandScene(scene));
    commands::AddMixedInstances(scene);
    ASSERT_EQ(scene.InstanceCount(), kInstances);
    HostInstanceStore& host = scene.Store();
    InstanceStore& store = *host.Store();
    for (int32_t h = 0; h < kInstances; ++h)
    {
        const int32_t row = scene.RowOf(h);
        store.lodGroupIndex.data[row] = -1;
        store.lodMask.data[row] = 0;
        store.meshLodSettings.data[row] = MeshLodSettings{-1, 0.0f};
        host.SetBit(store.rendererBits, row, true);
        host.SetBit(store.previousTransformChangedBits, row, h % 3 == 0);
        // Spread in front of the camera, every sixth far outside its volume.
        const float x = h % 6 == 5 ? 900.0f : float(h % 8) * 4.0f - 14.0f;
        store.worldBounds.data[row] = AABB{{x, float(h % 3), -2.0f - float(h)}, {0.5f, 0.5f, 0.5f}};
    }
    ASSERT_TRUE(commands::PrepareGroups(scene));

    CullingScene culling(m_Bed->Allocator(), kInstances, 11);
    CullingPassSetup setup = culling.CameraPass(*m_Bed);
    setup.store = store;
    setup.meshes = scene.MeshMapData();
    ASSERT_TRUE(culling.Run(*m_Bed, setup));
    const CullingOutput& culled = culling.Output();

    ScenePass pass;
    pass.pass = DrawCommandPass{1, 1, 1, 0};
    pass.visibility = culled.visibility;
    pass.lod = culled.meshLod;
    pass.fade = culled.fade;
    pass.instanceCapacity = 4096;
    pass.commandCapacity = 1024;
    pass.tag = 0x5151;
    const auto culledCount = std::count(pass.visibility.begin(), pass.visibility.end(), uint8_t(0));
    EXPECT_GT(culledCount, 0) << "some instances lie outside the camera";
    EXPECT_LT(culledCount, kInstances) << "some instances are in view";

    SharedIndirect shared;
    const PassResult result = scene.RunPass(pass, shared);
    EXPECT_GT(commands::ExpectPassMatchesModel(scene, pass, result, shared), 0u);
    EXPECT_GT(result.direct.size(), 0u);
    EXPECT_GT(result.indirect.size(), 0u);
}

INSTANTIATE_FOR_BOTH_BUILDS(CulledDrawCommandsTest);

} // namespace
} // namespace jobkernels::testing
