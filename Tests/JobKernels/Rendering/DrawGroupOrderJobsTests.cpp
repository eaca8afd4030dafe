// Ordering draw groups by filter group, bucketing instance handles into their groups' slices from
// eight workers, and selecting draw-group instances by material or by instance, in both builds.
#include <gtest/gtest.h>

#include <algorithm>

#include "Tests/JobKernels/Support/DrawGroupScene.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

constexpr uint64_t kMesh = 0x600;

class DrawGroupOrderJobsTest : public KernelBuildTestWith<KernelBuildChoice>
{
protected:
    DrawGroupOrderJobsTest() : KernelBuildTestWith<KernelBuildChoice>(8) {}

    void SetUp() override
    {
        KernelBuildTestWith<KernelBuildChoice>::SetUp();
        if (!m_Bed)
            return;
        m_Scene = std::make_unique<DrawGroupScene>(*m_Bed, 512);
        // One level, three submeshes.
        m_Scene->AddMesh(kMesh, 7, 1, {SubmeshRange{0, 0, 0, 3}, SubmeshRange{0, 0, 3, 3}, SubmeshRange{0, 0, 6, 3}});
        ASSERT_TRUE(m_Scene->RegisterMeshes());
        for (uint32_t index : {3u, 7u, 8u, 9u, 0x80000000u})
            m_Scene->AddMaterial(0xC00 + index, int32_t(index), 0);
    }

    void TearDown() override
    {
        m_Scene.reset();
        KernelBuildTestWith<KernelBuildChoice>::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // An instance of filter group filterValue drawing one submesh per material.
    int32_t Add(int32_t filterValue, std::vector<uint32_t> materialIndices)
    {
        SceneInstance instance{uint64_t(0x9000 + m_Scene->InstanceCount()), kMesh, {}};
        for (uint32_t index : materialIndices)
            instance.materials.push_back(0xC00 + index);
        instance.filterValue = filterValue;
        return m_Scene->AddInstance(instance);
    }

    std::unique_ptr<DrawGroupScene> m_Scene;
};

TEST_P(DrawGroupOrderJobsTest, FilterOffsetsAreRunningSumsOfTheirDrawGroupCounts)
{
    std::vector<int32_t> handles = {Add(0, {3, 7}), Add(1, {}), Add(2, {3, 7, 9})};
    ASSERT_TRUE(m_Scene->Build(handles));
    ASSERT_TRUE(m_Scene->Sort());
    const auto filters = m_Scene->FilterGroups();
    ASSERT_EQ(filters.size(), 3u);
    const int32_t counts[] = {2, 0, 3}, offsets[] = {0, 2, 2};
    for (size_t f = 0; f < 3; ++f)
    {
        EXPECT_EQ(filters[f].drawGroupCount, counts[f]);
        EXPECT_EQ(filters[f].drawGroupOffset, offsets[f]);
    }
    EXPECT_EQ(m_Scene->Sorted(), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    for (const auto& leak : m_Bed->Allocator().LeakReport())
        EXPECT_NE(leak.allocatorIndex, BuiltinAllocator::Scratch) << "the counters are given back";
}

TEST_P(DrawGroupOrderJobsTest, GroupsSortByFilterGroupKeepingTheirVectorOrder)
{
    // Filter A exists first (an instance without materials), then groups of B, A, B.
    const int32_t a = Add(0, {});
    const int32_t b1 = Add(1, {3});
    const int32_t a1 = Add(0, {7});
    const int32_t a2 = Add(0, {7});
    const int32_t b2 = Add(1, {3, 8});
    ASSERT_TRUE(m_Scene->Build({a, b1, a1, a2, b2}));
    // Draw groups: 0 = B/3 (two instances), 1 = A/7 (two), 2 = B/8 on submesh 1 (one).
    ASSERT_TRUE(m_Scene->Sort());
    EXPECT_EQ(m_Scene->Sorted(), (std::vector<int32_t>{1, 0, 2}));
    const auto groups = m_Scene->DrawGroups();
    EXPECT_EQ(groups[1].instanceOffset, 0);
    EXPECT_EQ(groups[0].instanceOffset, 2);
    EXPECT_EQ(groups[2].instanceOffset, 4);
}

TEST_P(DrawGroupOrderJobsTest, BucketingFromEightWorkersFillsEachGroupsSliceWithItsHandles)
{
    std::vector<int32_t> handles;
    for (int32_t i = 0; i < 300; ++i)
        handles.push_back(Add(i % 5, i % 3 == 0 ? std::vector<uint32_t>{3, 7} : std::vector<uint32_t>{9}));
    ASSERT_TRUE(m_Scene->Build(handles));
    ASSERT_TRUE(m_Scene->Sort());
    ASSERT_TRUE(m_Scene->Bucket());
    const auto bucketed = m_Scene->BucketedHandles();
    const auto instances = m_Scene->Instances();
    for (const DrawGroup& group : m_Scene->DrawGroups())
    {
        std::vector<int32_t> expected, actual(bucketed.begin() + group.instanceOffset,
                                              bucketed.begin() + group.instanceOffset + group.instanceCount);
        for (const DrawGroupInstance& instance : instances)
            if (SameDrawGroupKey(instance.key, group.key))
                expected.push_back(instance.instanceHandle);
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expected) << "group of material " << group.key.materialIndex;
    }
}

TEST_P(DrawGroupOrderJobsTest, SelectionFindsKeysOfTheSetOnly)
{
    const int32_t first = Add(0, {7});
    const int32_t second = Add(0, {8});
    const int32_t third = Add(0, {9, 0x80000000u});
    ASSERT_TRUE(m_Scene->Build({first, second, third}));
    // Positions: 0 = 7, 1 = 8, 2 = 9, 3 = 0x80000000.
    struct Case
    {
        std::vector<uint32_t> keys;
        std::vector<int32_t> positions;
    };
    const Case cases[] = {
        {{3, 7, 9}, {0, 2}}, {{}, {}}, {{3, 0x80000000u}, {3}}, {{8}, {1}}, {{1, 2, 4, 5, 6}, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<int32_t> positions;
        ASSERT_TRUE(m_Scene->SelectByMaterial(c.keys, &positions, 1));
        EXPECT_EQ(positions, c.positions) << c.keys.size() << " keys";
    }
    std::vector<int32_t> positions;
    ASSERT_TRUE(m_Scene->SelectByInstance({-4, third, 1000}, &positions));
    EXPECT_EQ(positions, (std::vector<int32_t>{2, 3}));
    ASSERT_TRUE(m_Scene->SelectByInstance({first, second}, &positions));
    EXPECT_EQ(positions, (std::vector<int32_t>{0, 1}));
}

TEST_P(DrawGroupOrderJobsTest, SelectionRangesOfMoreThan128HitsLoseNone)
{
    std::vector<int32_t> handles;
    for (int32_t i = 0; i < 300; ++i)
        handles.push_back(Add(0, {i % 2 == 0 ? 7u : 8u}));
    ASSERT_TRUE(m_Scene->Build(handles));
    std::vector<int32_t> positions;
    ASSERT_TRUE(m_Scene->SelectByMaterial({7}, &positions, 300));
    ASSERT_EQ(positions.size(), 150u);
    for (size_t i = 0; i < positions.size(); ++i)
        EXPECT_EQ(positions[i], int32_t(2 * i));
}

INSTANTIATE_FOR_BOTH_BUILDS(DrawGroupOrderJobsTest);

} // namespace
} // namespace jobkernels::testing
