// A culling pass as the engine runs it: jobkernels.dll loaded beside the program, the pass's
// context prepared, its instances culled on eight workers and the visibility bytes packed into
// words, all through the exported dispatchers; the bytes match the scalar reference and the words
// match the bytes.
#include <gtest/gtest.h>

#include "JobKernels/Rendering/VisibilityBits.h"
#include "Tests/JobKernels/Support/CullingScene.h"

namespace jobkernels::testing
{
namespace
{

TEST(InstanceCullingDll, CameraAndShadowPassesMatchTheReferenceAndPackIntoWords)
{
    std::string error;
    auto bed = KernelTestBed::ForDll(8, &error);
    ASSERT_NE(bed, nullptr) << error;
    constexpr int32_t kRows = 3000;
    CullingScene scene(bed->Allocator(), kRows, 404);
    for (const bool shadow : {false, true})
    {
        const CullingPassSetup setup = shadow ? scene.ShadowPass(*bed) : scene.CameraPass(*bed);
        const CullingOutput before = scene.Output();
        ASSERT_TRUE(scene.Run(*bed, setup));
        EXPECT_TRUE(scene.Output() == CullReference(setup, before)) << (shadow ? "shadow" : "camera");

        std::vector<uint64_t> words((kRows + 63) / 64, 0);
        PackVisibilityBitsJobData pack = {scene.Output().visibility.data(), words.data()};
        const auto outcome =
            bed->Host().RunParallelFor(bed->Job(KernelId::PackVisibilityBitsJob),
                                       {.jobData = &pack, .itemCount = kRows, .batchSize = 64, .alignment = 64});
        ASSERT_TRUE(outcome.errors.empty());
        for (int32_t slot = 0; slot < kRows; ++slot)
            ASSERT_EQ((words[slot / 64] >> (slot % 64) & 1) != 0, scene.Output().visibility[slot] != 0) << slot;
    }
    bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    EXPECT_TRUE(bed->Allocator().Errors().empty());
    EXPECT_TRUE(bed->Host().Aborts().empty());
}

} // namespace
} // namespace jobkernels::testing
