// Draw groups built, trimmed and sorted from host input that names no instance, as the engine
// runs them: jobkernels.dll loaded beside the program and driven through its exported
// dispatchers, its groups equal byte for byte to those of both linked builds.
#include <gtest/gtest.h>

#include "Tests/JobKernels/Support/DrawGroupScene.h"

namespace jobkernels::testing
{
namespace
{

template <typename T>
void AppendBytes(std::vector<uint8_t>& digest, const std::vector<T>& values)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    digest.insert(digest.end(), bytes, bytes + values.size() * sizeof(T));
}

// Forty instances over two meshes, a quarter of their handles freed, stale or past slotToRow
// before the build; then removals with positions past the vector and a sort.
std::vector<uint8_t> RunDeadInputChain(KernelTestBed& bed)
{
    std::vector<uint8_t> digest;
    {
        DrawGroupScene scene(bed, 64);
        scene.AddMesh(0x900, 20, 2, {{0, 1, 0, 3}, {0, 2, 3, 3}, {0, 3, 6, 3}, {0, 4, 9, 3}});
        scene.AddMesh(0x901, 21, 1, {{0, 5, 0, 6}});
        EXPECT_TRUE(scene.RegisterMeshes());
        scene.AddMaterial(0xD1, 3, 0);
        scene.AddMaterial(0xD2, 4, 1);
        std::vector<int32_t> handles;
        for (int32_t i = 0; i < 40; ++i)
        {
            SceneInstance instance{0xE00 + uint64_t(i), i % 3 == 0 ? 0x901u : 0x900u, {0xD1}};
            if (i % 2 == 0)
                instance.materials.push_back(0xD2);
            instance.filterValue = i % 4;
            handles.push_back(scene.AddInstance(instance));
        }
        InstanceStore& store = *scene.Store().Store();
        auto* slotToRow = static_cast<int32_t*>(store.slotToRow->pointer);
        for (int32_t i = 0; i < 40; i += 4)
            slotToRow[handles[size_t(i)]] = i % 8 == 0 ? -1 : scene.RowOf(handles[size_t(i + 1)]);
        handles.push_back(63);   // never added: its entry is -1
        handles.push_back(5000); // past slotToRow
        EXPECT_TRUE(scene.Build(handles));
        for (const DrawGroupInstance& instance : scene.Instances())
            EXPECT_TRUE(instance.instanceHandle < 40 && instance.instanceHandle % 4 != 0) << instance.instanceHandle;
        const size_t built = scene.Instances().size();
        EXPECT_TRUE(scene.Remove({-3, 2, 5, 11, 1 << 20}));
        EXPECT_EQ(scene.Instances().size(), built - 3);
        EXPECT_TRUE(scene.Sort());
        AppendBytes(digest, scene.Instances());
        AppendBytes(digest, scene.DrawGroups());
        AppendBytes(digest, scene.FilterGroups());
        AppendBytes(digest, scene.Sorted());
    }
    bed.Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    EXPECT_TRUE(bed.Allocator().Errors().empty()) << bed.Allocator().Errors().front();
    EXPECT_TRUE(bed.Host().Aborts().empty());
    return digest;
}

TEST(DrawGroupJobsDll, HandlesAndPositionsThatNameNothingGiveTheGroupsOfBothLinkedBuilds)
{
    std::vector<uint8_t> fromDll;
    {
        std::string error;
        auto bed = KernelTestBed::ForDll(8, &error);
        ASSERT_NE(bed, nullptr) << error;
        fromDll = RunDeadInputChain(*bed);
    }
    ASSERT_FALSE(fromDll.empty());
    for (const KernelBuildChoice build : {KernelBuildChoice::Avx2, KernelBuildChoice::Sse2})
    {
        if (!BuildRuns(build))
            continue;
        KernelTestBed linked(build, 8);
        EXPECT_TRUE(RunDeadInputChain(linked) == fromDll) << BuildName(build);
    }
}

} // namespace
} // namespace jobkernels::testing
