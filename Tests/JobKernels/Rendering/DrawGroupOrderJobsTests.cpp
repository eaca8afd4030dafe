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

// Adds key -> value to a FilterKey map as the host would, chained into the bucket of its hash.
void InsertFilterKey(ConcurrentHashMapData* data, const FilterKey& key, int32_t value)
{
    uint32_t h = key.k0;
    for (uint32_t field : {uint32_t(key.k1), uint32_t(key.k2), key.k3, uint32_t(key.k4), key.k5, uint32_t(key.k6)})
        h = h * 23 + field;
    h += 1313057851u;
    const int32_t entry = data->allocatedCount++;
    reinterpret_cast<FilterKey*>(data->keys)[entry] = key;
    reinterpret_cast<int32_t*>(data->values)[entry] = value;
    int32_t& head = data->buckets[h & uint32_t(data->bucketMask)];
    data->next[entry] = head;
    head = entry;
}

// SortDrawGroupsJob's input written by hand: filter groups A and B in the map (and any extra
// entries), draw groups named by their filter's k5, each array between guard elements.
struct HandSortedGroups
{
    static constexpr int32_t kGuardOffset = 777;

    HandSortedGroups(KernelTestBed& bed, std::vector<int32_t> filterCounts, std::vector<uint32_t> groupFilters,
                     int32_t preset)
        : map(bed.Allocator(), 8, bed.Host().Scheduler().ThreadIndexCount())
    {
        filterStorage.resize(8);
        for (size_t f = 0; f < filterCounts.size(); ++f)
            filterStorage[f] = FilterGroup{KeyOf(uint32_t(f)), filterCounts[f], -5};
        for (uint32_t f = 0; f < uint32_t(filterCounts.size()); ++f)
            InsertFilterKey(map.Data(), KeyOf(f), int32_t(f));
        // Around the groups: a guard before and one element of room after, whose count is large.
        groupStorage.assign(groupFilters.size() + 2, DrawGroup{});
        for (DrawGroup& group : groupStorage)
            group.instanceOffset = kGuardOffset;
        groupStorage.back().instanceCount = 1000;
        for (size_t g = 0; g < groupFilters.size(); ++g)
        {
            groupStorage[g + 1].key.filter = KeyOf(groupFilters[g]);
            groupStorage[g + 1].instanceCount = int32_t(10 + g);
        }
        sortedStorage.assign(groupFilters.size() + 2, preset);
        sortedStorage.front() = sortedStorage.back() = -99;
        filters = UnsafeVector{filterStorage.data(), int32_t(filterCounts.size()), 8, {BuiltinAllocator::NoFree, 0}, 0};
        groups = UnsafeVector{groupStorage.data() + 1,
                              int32_t(groupFilters.size()),
                              int32_t(groupFilters.size()) + 1,
                              {BuiltinAllocator::NoFree, 0},
                              0};
    }

    static FilterKey KeyOf(uint32_t filter)
    {
        FilterKey key{};
        key.k5 = filter;
        return key;
    }

    bool Sort(KernelTestBed& bed)
    {
        SortDrawGroupsJobData job = {map.Data(), &filters, &groups, sortedStorage.data() + 1,
                                     int32_t(sortedStorage.size()) - 2};
        return !bed.RunSingle(KernelId::SortDrawGroupsJob, &job).aborted;
    }

    std::vector<int32_t> Sorted() const { return {sortedStorage.begin() + 1, sortedStorage.end() - 1}; }
    const DrawGroup& Group(int32_t g) const { return groupStorage[size_t(g + 1)]; }

    HostMap<FilterKey, int32_t> map;
    std::vector<FilterGroup> filterStorage;
    std::vector<DrawGroup> groupStorage;
    std::vector<int32_t> sortedStorage;
    UnsafeVector filters{}, groups{};
};

TEST_P(DrawGroupOrderJobsTest, SortStaysInsideItsArraysWhenGroupsAndFilterGroupsDisagree)
{
    struct Case
    {
        const char* name;
        std::vector<int32_t> filterCounts; // filter groups A (k5 0), B (k5 1), ...
        std::vector<uint32_t> groupFilters;
        int32_t mapExtra; // map entry for filter k5 5 at this position, or -1 for none
        std::vector<int32_t> sorted;
        std::vector<int32_t> offsets; // per draw group; kGuardOffset where none is given
    };
    constexpr int32_t kNone = HandSortedGroups::kGuardOffset;
    // Unwritten entries keep the preset, which names no group: -1, or the room past the groups.
    for (const bool presetPastTheEnd : {false, true})
    {
        const Case cases[] = {
            // Group 1's filter key is not in the map: A's second entry is never written.
            {"missing filter key", {2, 1}, {0, 7, 1}, -1, {0, -2, 2}, {0, kNone, 10}},
            // The map names a filter group past the vector: the group is passed over.
            {"filter position past the vector", {1, 1}, {0, 5, 1}, 5, {0, 2, -2}, {0, kNone, 10}},
            // A's count of -1 puts B at offset -1: B's group has no place.
            {"negative count", {-1, 1}, {0, 1}, -1, {0, -2}, {0, kNone}},
        };
        for (const Case& c : cases)
        {
            const int32_t preset = presetPastTheEnd ? int32_t(c.groupFilters.size()) : -1;
            HandSortedGroups groups(*m_Bed, c.filterCounts, c.groupFilters, preset);
            if (c.mapExtra >= 0)
                InsertFilterKey(groups.map.Data(), HandSortedGroups::KeyOf(5), c.mapExtra);
            ASSERT_TRUE(groups.Sort(*m_Bed)) << c.name;
            std::vector<int32_t> expected = c.sorted;
            for (int32_t& entry : expected)
                entry = entry == -2 ? preset : entry;
            EXPECT_EQ(groups.Sorted(), expected) << c.name;
            EXPECT_EQ(groups.sortedStorage.front(), -99) << c.name;
            EXPECT_EQ(groups.sortedStorage.back(), -99) << c.name;
            for (int32_t g = 0; g < int32_t(c.offsets.size()); ++g)
                EXPECT_EQ(groups.Group(g).instanceOffset, c.offsets[size_t(g)]) << c.name << ", group " << g;
            EXPECT_EQ(groups.Group(-1).instanceOffset, kNone) << c.name << ": the guard before the groups";
            EXPECT_EQ(groups.Group(int32_t(c.groupFilters.size())).instanceOffset, kNone)
                << c.name << ": the room past the groups";
        }
    }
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
