// The draw-group and draw-command chain as the engine runs it: jobkernels.dll loaded beside the
// program and driven through its exported dispatchers on eight workers, from registering the
// meshes to two passes of commands that share the indirect counters, each checked against the model.
#include <gtest/gtest.h>

#include "Tests/JobKernels/Support/DrawCommandChecks.h"

namespace jobkernels::testing
{
namespace
{

TEST(DrawCommandsDll, TwoPassesFromMeshesToCommandsDrawEachVisiblePairOnce)
{
    std::string error;
    auto bed = KernelTestBed::ForDll(8, &error);
    ASSERT_NE(bed, nullptr) << error;
    {
        DrawGroupScene scene(*bed, 256);
        ASSERT_TRUE(commands::SetUpCommandScene(scene));
        commands::RunTwoPassChain(scene);
    }
    EXPECT_TRUE(bed->Host().Aborts().empty());
    bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    EXPECT_TRUE(bed->Allocator().Errors().empty()) << bed->Allocator().Errors().front();
}

} // namespace
} // namespace jobkernels::testing
