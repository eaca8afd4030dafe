// The tiled-lighting chains as the engine runs them: jobkernels.dll loaded beside the program,
// its kernels reached through the exported dispatchers, on generated one- and two-view passes.
#include <gtest/gtest.h>

#include <cstring>

#include "Tools/KernelTestBed/KernelTestBed.h"
#include "Tests/JobKernels/Support/TiledLightingChecks.h"

namespace jobkernels::testing
{
namespace
{

TEST(TiledLightingDllTest, ChainsAreConservativeAndMatchTheLinkedLibrary)
{
    for (const int32_t views : {1, 2})
    {
        SCOPED_TRACE(::testing::Message() << views << " views");
        std::string error;
        auto dll = KernelTestBed::ForDll(6, &error);
        ASSERT_NE(dll, nullptr) << error;
        SceneSettings settings;
        settings.viewCount = views;
        settings.tilesPerRow = 30;
        settings.tileRows = 17;
        TiledLightingScene scene(settings);
        scene.Generate(400 + views, 90, 30);
        AddSpotsOfEveryShape(scene, 400 + views, false);
        AddNonFiniteLights(scene);
        ASSERT_TRUE(scene.RunAll(*dll));
        ExpectConservativeAndConsistent(scene, 500);
        EXPECT_TRUE(dll->Allocator().Errors().empty());
        dll.reset(); // one kernel host at a time

        // The same pass through the linked library's build for this processor.
        KernelTestBed linked(KernelBuildChoice::Processor, 3);
        TiledLightingScene again(settings);
        again.Generate(400 + views, 90, 30);
        AddSpotsOfEveryShape(again, 400 + views, false);
        AddNonFiniteLights(again);
        ASSERT_TRUE(again.RunAll(linked));
        ASSERT_EQ(scene.RowRanges().size(), again.RowRanges().size());
        EXPECT_EQ(0, std::memcmp(scene.RowRanges().data(), again.RowRanges().data(),
                                 scene.RowRanges().size() * sizeof(TileRowRange)));
        EXPECT_EQ(scene.MaskWords(), again.MaskWords());
        EXPECT_EQ(scene.BinWords(), again.BinWords());
    }
}

} // namespace
} // namespace jobkernels::testing
