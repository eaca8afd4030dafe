// Building and removing draw groups through the dispatchers, in both builds: groups per submesh,
// LOD and material, the filter settings with their indirect rule, the two maps kept in step with
// the vectors through removals, and the per-instance scratch list given back.
#include <gtest/gtest.h>

#include <algorithm>

#include "Tests/JobKernels/Support/DrawGroupScene.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

// These are mesh ids, not the indices the draw keys carry: SetUp registers 0x500 under index 40,
// and a built key then holds meshIndex 40.
constexpr uint64_t kMesh = 0x500;
constexpr uint64_t kSingleLodMesh = 0x501;
constexpr uint64_t kStripMesh = 0x502; // topology 2

// Gives each range a distinct second value, 100 + r, so a test can tell from a draw group's
// baseVertex which entry of the mesh was picked. Entry 4, for instance, is recognised by 104.
std::vector<SubmeshRange> Ranges(int32_t count, int32_t topology)
{
    std::vector<SubmeshRange> ranges;
    for (int32_t r = 0; r < count; ++r)
        ranges.push_back(SubmeshRange{topology, uint32_t(100 + r), uint32_t(10 * r), uint32_t(3 + r)});
    return ranges;
}

// One scene per test, with three meshes and five materials that differ in the ways the key rules
// depend on. Groups, instances and maps stay in the scene between calls, so a second Build or
// Remove works on what the earlier ones left. ExpectMapsInStep can be called after any step, since
// it reads the state without changing it.
class DrawGroupJobsTest : public KernelBuildTest
{
protected:
    void SetUp() override
    {
        KernelBuildTest::SetUp();
        // Without a bed there is nothing to build the scene on, so m_Scene stays null. TearDown
        // copes with that, because resetting an empty unique_ptr does nothing.
        if (!m_Bed)
            return;
        m_Scene = std::make_unique<DrawGroupScene>(*m_Bed, 64);
        // The third argument is the level count. Six ranges over three levels make two submeshes
        // per level, while the next mesh has one level and two submeshes. The strip mesh is given
        // 0 levels and a single range.
        m_Scene->AddMesh(kMesh, 40, 3, Ranges(6, 0));
        m_Scene->AddMesh(kSingleLodMesh, 41, 1, Ranges(2, 0));
        m_Scene->AddMesh(kStripMesh, 42, 0, Ranges(1, 2));
        ASSERT_TRUE(m_Scene->RegisterMeshes());
        // The second argument comes back as materialIndex in the keys, and the third holds the
        // flag bits that shape drawFlags, instanceKey and the filter's k6.
        m_Scene->AddMaterial(0xA1, 5, 0);
        m_Scene->AddMaterial(0xA2, 6, 0);
        m_Scene->AddMaterial(0xA3, 7, 1); // one group per instance
        m_Scene->AddMaterial(0xA4, 0, 0); // draws nothing
        m_Scene->AddMaterial(0xA5, 8, 4); // bit 2
    }

    void TearDown() override
    {
        // The scene was built on a reference to the bed, so it has to go first, before the base
        // class tears down and the long-lived blocks are released.
        m_Scene.reset();
        KernelBuildTest::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // Every map entry names the position of a group with its key, every group has one entry,
    // and every filter group counts exactly its draw groups.
    void ExpectMapsInStep()
    {
        const auto filters = m_Scene->FilterGroups();
        const auto groups = m_Scene->DrawGroups();
        const auto filterEntries = m_Scene->FilterMapContents();
        const auto groupEntries = m_Scene->DrawGroupMapContents();
        // Equal sizes matter as much as the lookups below: if each key is in the map once and
        // names a group with that same key, no two entries can share a position, so equal counts
        // leave no group without an entry. A failed ASSERT here leaves only this helper, and the
        // calling test goes on.
        ASSERT_EQ(filterEntries.size(), filters.size());
        ASSERT_EQ(groupEntries.size(), groups.size());
        for (const auto& [key, position] : filterEntries)
        {
            // The cast also catches negative positions, since -1 turns into a huge unsigned value
            // and fails the comparison.
            ASSERT_LT(size_t(position), filters.size());
            EXPECT_TRUE(SameFilterKey(filters[size_t(position)].key, key));
        }
        std::vector<int32_t> counted(filters.size(), 0);
        for (const auto& [key, position] : groupEntries)
        {
            ASSERT_LT(size_t(position), groups.size());
            EXPECT_TRUE(SameDrawGroupKey(groups[size_t(position)].key, key));
            // A group whose last instance was removed must be gone from both map and vector, so a
            // count of 0 here means a removal stopped halfway.
            EXPECT_GT(groups[size_t(position)].instanceCount, 0);
            // Drawn groups are tallied per filter group by comparing keys, independently of the
            // stored drawGroupCount. A filter group without draw groups keeps a tally of 0, which
            // is a valid state after a build.
            for (const auto& [filterKey, filterPosition] : filterEntries)
                if (SameFilterKey(filterKey, key.filter))
                    ++counted[size_t(filterPosition)];
        }
        for (size_t f = 0; f < filters.size(); ++f)
            EXPECT_EQ(filters[f].drawGroupCount, counted[f]) << "filter group " << f;
        // The instance vector is the third view of the same data: the members of each group are
        // recounted by full key, so a removal that lowers the wrong group's count shows up here.
        const auto instances = m_Scene->Instances();
        for (const DrawGroup& group : groups)
        {
            const auto count =
                std::count_if(instances.begin(), instances.end(),
                              [&](const DrawGroupInstance& i) { return SameDrawGroupKey(i.key, group.key); });
            EXPECT_EQ(count, group.instanceCount);
        }
    }

    std::unique_ptr<DrawGroupScene> m_Scene;
};

TEST_P(DrawGroupJobsTest, ThreeLevelMeshDrawsTheFirstDrawnSubmeshForEachMaterialAtEveryLevel)
{
    // Two submeshes per level; from submesh 1 only one is drawn, so both materials draw it.
    const int32_t handle = m_Scene->AddInstance({0x1, kMesh, {0xA1, 0xA2}, 3, 1});
    // Two materials over three levels give six entries, with materials in the outer order and
    // levels in the inner one. Entry 4 is therefore material index 6 at level 1.
    ASSERT_TRUE(m_Scene->Build({handle}));
    const auto instances = m_Scene->Instances();
    ASSERT_EQ(instances.size(), 6u);
    for (size_t i = 0; i < instances.size(); ++i)
    {
        EXPECT_EQ(instances[i].instanceHandle, handle);
        EXPECT_EQ(instances[i].key.submeshIndex, 1);
        EXPECT_EQ(instances[i].key.lodIndex, int32_t(i % 3));
        EXPECT_EQ(instances[i].key.materialIndex, i < 3 ? 5 : 6);
        EXPECT_EQ(instances[i].key.meshIndex, 40);
        EXPECT_EQ(instances[i].key.typeRow, 3);
    }
    const auto groups = m_Scene->DrawGroups();
    ASSERT_EQ(groups.size(), 6u);
    for (size_t g = 0; g < groups.size(); ++g)
    {
        EXPECT_EQ(groups[g].instanceCount, 1);
        // Ranges are laid out by submesh first, then level. Submesh 1 at level 1 is entry 1 x 3 +
        // 1 = 4, so group 4 must show baseVertex 104.
        EXPECT_EQ(groups[g].submesh.baseVertex, 100u + 3 + g % 3) << "entry submesh x 3 + level";
    }
    ASSERT_EQ(m_Scene->FilterGroups().size(), 1u);
    EXPECT_EQ(m_Scene->FilterGroups()[0].drawGroupCount, 6);
    ExpectMapsInStep();
}

TEST_P(DrawGroupJobsTest, KeysFollowTheMaterialFlagsAndTheRow)
{
    struct Case
    {
        uint64_t material;
        int16_t probeIndex;
        uint32_t drawFlags;
        bool keyedByInstance;
    };
    m_Scene->AddMaterial(0xB1, 9, 2 | 8);
    // The rows separate what feeds drawFlags. 0x20 is present throughout, a probe index of 0 or
    // more adds 0x40, material flag 1 adds 0x08 and flags 2 | 8 add 0x12. The last row is thus
    // 0x20 + 0x40 + 0x12 = 0x72, and it shows that probe 0 counts as a probe.
    const Case cases[] = {
        {0xA1, -1, 0x20, false},
        {0xA1, 4, 0x60, false},
        {0xA3, -1, 0x28, true},
        {0xB1, 0, 0x72, false},
    };
    for (const Case& c : cases)
    {
        // The unsigned sum wraps for probe -1, giving id 0x76.
        SceneInstance instance{0x77 + uint64_t(c.probeIndex), kSingleLodMesh, {c.material}};
        instance.probeIndex = c.probeIndex;
        instance.filterValue = -3;
        // k0 0xAB, k1 0x12345678, k2 3 (bits 39..40), k3 2 (bits 34..35), k4 (bit 33).
        instance.flags = 0x00AB000000000000ull | 0x12345678ull | 3ull << 39 | 2ull << 34 | 1ull << 33;
        const int32_t handle = m_Scene->AddInstance(instance);
        ASSERT_TRUE(m_Scene->Build({handle}));
        // One material on a one-level mesh appends one entry, so the last element belongs to this
        // case even though earlier cases are still in the vector.
        const DrawGroupInstance added = m_Scene->Instances().back();
        EXPECT_EQ(added.key.drawFlags, c.drawFlags) << std::hex << c.material;
        EXPECT_EQ(added.key.lodIndex, -1);
        EXPECT_EQ(added.key.probeIndex, c.probeIndex);
        EXPECT_EQ(added.key.instanceKey, c.keyedByInstance ? instance.id : 0u);
        const FilterKey& f = added.key.filter;
        EXPECT_EQ(f.k0, 0xAB);
        EXPECT_EQ(f.k1, 0x12345678);
        EXPECT_EQ(f.k2, 3);
        EXPECT_EQ(f.k3, 2u);
        EXPECT_EQ(f.k4, 1);
        // The signed filter value is kept bit for bit: -3 becomes 0xFFFFFFFD.
        EXPECT_EQ(f.k5, uint32_t(-3));
        EXPECT_EQ(f.k6, 1);
    }
    ExpectMapsInStep();
}

TEST_P(DrawGroupJobsTest, InstancesShareGroupsUnlessTheMaterialKeysByInstance)
{
    const int32_t a = m_Scene->AddInstance({0x10, kSingleLodMesh, {0xA1, 0xA3}});
    const int32_t b = m_Scene->AddInstance({0x11, kSingleLodMesh, {0xA1, 0xA3}});
    ASSERT_TRUE(m_Scene->Build({a, b}));
    const auto groups = m_Scene->DrawGroups();
    // Four instance entries fall into three groups. The second instance's 0xA1 entry joins group
    // 0, while its 0xA3 entry carries its own id as instanceKey and so cannot match the first
    // one's.
    ASSERT_EQ(groups.size(), 3u); // shared 0xA1 (submesh 0), one 0xA3 group each (submesh 1)
    EXPECT_EQ(groups[0].instanceCount, 2);
    EXPECT_EQ(groups[1].key.instanceKey, 0x10u);
    EXPECT_EQ(groups[2].key.instanceKey, 0x11u);
    EXPECT_EQ(m_Scene->FilterGroups()[0].drawGroupCount, 3);
    ExpectMapsInStep();
}

TEST_P(DrawGroupJobsTest, InstancesThatDrawNothingAddNoDrawGroup)
{
    const int32_t noMaterials = m_Scene->AddInstance({0x20, kSingleLodMesh, {}});
    const int32_t unknownMesh = m_Scene->AddInstance({0x21, 0x999, {0xA1}});
    SceneInstance pastLastSubmesh{0x22, kSingleLodMesh, {0xA1}};
    // The mesh has submeshes 0 and 1, so a start of 2 leaves none to draw.
    pastLastSubmesh.submeshStart = 2;
    const int32_t past = m_Scene->AddInstance(pastLastSubmesh);
    SceneInstance limited{0x23, kSingleLodMesh, {0xA1}};
    limited.flags = 1ull << 42; // submesh count 0 limits the drawn count to 0
    const int32_t zeroCount = m_Scene->AddInstance(limited);
    // Neither material yields a draw: 0x999 was never added, and 0xA4 is registered with index 0.
    const int32_t unknownOrZero = m_Scene->AddInstance({0x24, kSingleLodMesh, {0x999, 0xA4}});
    ASSERT_TRUE(m_Scene->Build({-1, noMaterials, unknownMesh, past, zeroCount, unknownOrZero}));
    EXPECT_TRUE(m_Scene->DrawGroups().empty());
    EXPECT_TRUE(m_Scene->Instances().empty());
    // Those with a drawn submesh still find their filter group (one: all share the settings).
    ASSERT_EQ(m_Scene->FilterGroups().size(), 1u);
    // A build can leave a filter group with no draw groups, so code that walks filter groups must
    // accept a count of 0.
    EXPECT_EQ(m_Scene->FilterGroups()[0].drawGroupCount, 0);
    EXPECT_EQ(m_Scene->FilterMapEntries(), 1);
}

TEST_P(DrawGroupJobsTest, HandlesThatNameNoLiveRowAddNothing)
{
    // Handle h lives in row 63 - h. Each handle but the live one is broken in one way, with a row
    // that still holds an instance's data, so that a handle taken for a row would add groups.
    std::vector<int32_t> handles;
    for (int32_t i = 0; i < 6; ++i)
        handles.push_back(m_Scene->AddInstance({0x80 + uint64_t(i), kSingleLodMesh, {0xA1}}));
    // The store is edited directly to produce states AddInstance would not leave behind. The
    // array's memory is untouched when its length shrinks, so handle 5's old entry stays readable
    // and only a length check keeps it out.
    InstanceStore& store = *m_Scene->Store().Store();
    auto* slotToRow = static_cast<int32_t*>(store.slotToRow->pointer);
    const int32_t live = handles[2];
    *store.rowCount = 62;                         // handle 0's row 63 lies past the rows in use
    slotToRow[handles[1]] = -1;                   // freed
    slotToRow[handles[3]] = m_Scene->RowOf(live); // stale: that row belongs to another handle
    store.slotToRow->length = 5;                  // handle 5 lies past slotToRow, its old entry kept
    // Handle 2 sits in row 61, the last one below the row count of 62, and is the only one to
    // pass. Handle 3 points at that same row, so if its ownership went unchecked the group would
    // count two instances instead of one.
    ASSERT_TRUE(m_Scene->Build({handles[0], handles[1], live, handles[3], handles[5], 1000}));
    const auto instances = m_Scene->Instances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].instanceHandle, live);
    EXPECT_EQ(instances[0].key.instanceKey, 0u);
    ASSERT_EQ(m_Scene->DrawGroups().size(), 1u);
    EXPECT_EQ(m_Scene->DrawGroups()[0].instanceCount, 1);
    EXPECT_EQ(m_Scene->FilterGroups().size(), 1u);
    ExpectMapsInStep();
}

TEST_P(DrawGroupJobsTest, IndirectDrawingFollowsTheDeviceTopologyAndMaterialBit2)
{
    struct Case
    {
        int32_t device;
        uint64_t mesh;
        uint64_t material;
        uint8_t k6;
    };
    // Material bit 2 works in opposite directions. On device 16 it turns k6 off for a mesh that
    // otherwise has it on; on device 2 it turns k6 on for the topology 2 mesh. Topology 2 without
    // the bit gives 0 on both.
    const Case cases[] = {
        {16, kSingleLodMesh, 0xA1, 1}, {16, kSingleLodMesh, 0xA5, 0}, {16, kStripMesh, 0xA1, 0},
        {2, kStripMesh, 0xA1, 0},      {2, kStripMesh, 0xA5, 1},      {2, kSingleLodMesh, 0xA5, 1},
    };
    for (const Case& c : cases)
    {
        // Set before each Build, since the device type has to be in place when the keys are made.
        m_Bed->Host().Hooks().graphicsDeviceType = c.device;
        const int32_t handle = m_Scene->AddInstance({0x30, c.mesh, {c.material}});
        ASSERT_TRUE(m_Scene->Build({handle}));
        EXPECT_EQ(m_Scene->Instances().back().key.filter.k6, c.k6)
            << "device " << c.device << " mesh " << std::hex << c.mesh << " material " << c.material;
    }
    // All other filter fields are equal across the six builds, so k6 alone splits them, into one
    // group for 0 and one for 1.
    EXPECT_EQ(m_Scene->FilterGroups().size(), 2u);
}

TEST_P(DrawGroupJobsTest, MapsBucketKeysByTheirHashes)
{
    // The values are picked to expose slips in integer width: the id needs more than 32 bits, k1
    // has its top bit set and the probe index is negative. Material 0xA3 puts the id into the key.
    SceneInstance instance{0x1234567890ull, kMesh, {0xA3}};
    instance.flags = 0x00C1000000000000ull | 0x80000001ull | 1ull << 39 | 3ull << 34;
    instance.filterValue = 77;
    instance.probeIndex = -5;
    const int32_t handle = m_Scene->AddInstance(instance);
    ASSERT_TRUE(m_Scene->Build({handle}));
    // Folds the fields in order with 32-bit wraparound and adds the constant last. A key that is
    // zero except for k5 = 1 gives 1, then 23 after k6, then 1313057874.
    const auto hashOfFilter = [](const FilterKey& k)
    {
        uint32_t h = k.k0;
        for (uint32_t field : {uint32_t(k.k1), uint32_t(k.k2), k.k3, uint32_t(k.k4), k.k5, uint32_t(k.k6)})
            h = h * 23 + field;
        return h + 1313057851u;
    };
    // Filter and draw fields are added in pairs before each multiplication, so this is not the
    // filter hash extended with more fields. The instance key counts only by its low half,
    // 0x34567890 here, and the probe index is sign-extended, so -5 enters as 0xFFFFFFFB.
    const auto hashOfGroup = [](const DrawGroupKey& k)
    {
        const FilterKey& f = k.filter;
        uint32_t h = 23 * (f.k0 + uint32_t(k.meshIndex)) + uint32_t(f.k1) + uint32_t(k.submeshIndex);
        h = 23 * h + uint32_t(f.k2) + uint32_t(k.lodIndex);
        h = 23 * h + f.k3 + uint32_t(k.materialIndex);
        h = 23 * h + k.drawFlags + f.k4;
        h = 23 * h + f.k5 + uint32_t(k.instanceKey);
        h = 23 * h + f.k6;
        h = 23 * h + uint32_t(int32_t(k.typeRow));
        return 23 * h + uint32_t(k.probeIndex) + 1940769750u;
    };
    const FilterKey filter = m_Scene->FilterGroups()[0].key;
    EXPECT_EQ(m_Scene->FilterBucketOf(filter), int64_t(hashOfFilter(filter) & m_Scene->FilterBucketMask()));
    // The three groups, one per level, differ only in lodIndex, so each tests the hash with a
    // different value in that field.
    for (const DrawGroup& group : m_Scene->DrawGroups())
        EXPECT_EQ(m_Scene->DrawGroupBucketOf(group.key),
                  int64_t(hashOfGroup(group.key) & m_Scene->DrawGroupBucketMask()));
}

TEST_P(DrawGroupJobsTest, RemovingTheOnlyInstanceDeletesBothGroupsAndEntries)
{
    const int32_t handle = m_Scene->AddInstance({0x40, kSingleLodMesh, {0xA1}});
    ASSERT_TRUE(m_Scene->Build({handle}));
    // The removal cascades: the draw group's count reaches 0 and it is deleted, which takes its
    // filter group's drawGroupCount to 0 and deletes that too, along with both map entries.
    ASSERT_TRUE(m_Scene->Remove({0}));
    EXPECT_TRUE(m_Scene->Instances().empty());
    EXPECT_TRUE(m_Scene->DrawGroups().empty());
    EXPECT_TRUE(m_Scene->FilterGroups().empty());
    EXPECT_EQ(m_Scene->FilterMapEntries(), 0);
    EXPECT_EQ(m_Scene->DrawGroupMapEntries(), 0);
}

TEST_P(DrawGroupJobsTest, RemovalFromTheLastPositionMovesTheLastInstanceIntoEachHole)
{
    const int32_t a = m_Scene->AddInstance({0x50, kSingleLodMesh, {0xA1}});
    const int32_t b = m_Scene->AddInstance({0x51, kSingleLodMesh, {0xA1}});
    const int32_t c = m_Scene->AddInstance({0x52, kSingleLodMesh, {0xA1}});
    ASSERT_TRUE(m_Scene->Build({a, b, c}));
    // Position 1 goes first and c moves into it, leaving a, c. Then position 0 goes and c moves
    // again, leaving c alone.
    ASSERT_TRUE(m_Scene->Remove({0, 1}));
    const auto instances = m_Scene->Instances();
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].instanceHandle, c);
    EXPECT_EQ(m_Scene->DrawGroups()[0].instanceCount, 1);
    ExpectMapsInStep();
}

TEST_P(DrawGroupJobsTest, PositionsOutsideWhatIsLeftOfTheVectorRemoveNothing)
{
    const int32_t a = m_Scene->AddInstance({0x58, kSingleLodMesh, {0xA1}});
    const int32_t b = m_Scene->AddInstance({0x59, kSingleLodMesh, {0xA1}});
    const int32_t c = m_Scene->AddInstance({0x5A, kSingleLodMesh, {0xA2}});
    ASSERT_TRUE(m_Scene->Build({a, b, c}));
    // Taken from the back, 1000 and 3 lie past the three entries, 1 is replaced by c, and -1 and
    // -7 are passed over. One entry is removed, which leaves a, c.
    ASSERT_TRUE(m_Scene->Remove({-7, -1, 1, 3, 1000}));
    auto instances = m_Scene->Instances();
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances[0].instanceHandle, a);
    EXPECT_EQ(instances[1].instanceHandle, c);
    EXPECT_EQ(m_Scene->DrawGroups().size(), 2u);
    ExpectMapsInStep();
    // Position 2 is past the two left when its turn comes; 1 and 0 empty both groups.
    ASSERT_TRUE(m_Scene->Remove({0, 1, 2}));
    EXPECT_TRUE(m_Scene->Instances().empty());
    EXPECT_TRUE(m_Scene->DrawGroups().empty());
    EXPECT_TRUE(m_Scene->FilterGroups().empty());
    EXPECT_EQ(m_Scene->DrawGroupMapEntries(), 0);
    EXPECT_EQ(m_Scene->FilterMapEntries(), 0);
    // Removing from an already empty vector must still succeed and change nothing.
    ASSERT_TRUE(m_Scene->Remove({0}));
    EXPECT_TRUE(m_Scene->Instances().empty());
}

TEST_P(DrawGroupJobsTest, RemovalsThatEmptyGroupsKeepMapsAndVectorsInStep)
{
    // Filter groups told apart by filterValue; several draw groups each, removed in steps.
    std::vector<int32_t> handles;
    for (int32_t i = 0; i < 12; ++i)
    {
        SceneInstance instance{0x60 + uint64_t(i), i % 2 == 0 ? kMesh : kSingleLodMesh, {0xA1, 0xA3}};
        instance.filterValue = i % 3;
        instance.submeshCount = 2;
        handles.push_back(m_Scene->AddInstance(instance));
    }
    // The even instances add six entries each (two materials, three levels) and the odd ones two,
    // 48 in all. They form 36 draw groups: 12 shared by two instances through 0xA1, and 24 with a
    // single member through 0xA3.
    ASSERT_TRUE(m_Scene->Build(handles));
    ExpectMapsInStep();
    // Each list holds distinct positions that are in range when it is used, so the vector must
    // shrink by exactly the list's length. In the first list, 3 and 4 are instance 0's 0xA3
    // entries, each alone in its group, so both groups disappear, while position 0 only lowers a
    // shared group's count.
    for (const std::vector<int32_t>& positions :
         {std::vector<int32_t>{0, 3, 4, 10, 17}, std::vector<int32_t>{1, 2, 5, 6, 7, 8, 9}, std::vector<int32_t>{0}})
    {
        const size_t before = m_Scene->Instances().size();
        ASSERT_TRUE(m_Scene->Remove(positions));
        EXPECT_EQ(m_Scene->Instances().size(), before - positions.size());
        ExpectMapsInStep();
    }
    std::vector<int32_t> rest(m_Scene->Instances().size());
    for (size_t i = 0; i < rest.size(); ++i)
        rest[i] = int32_t(i);
    // Clearing everything with an ascending list depends on removal from the back. From the front,
    // the vector would shrink below the later positions and they would be passed over: with three
    // entries, 0 and 1 would go and 2 would miss.
    ASSERT_TRUE(m_Scene->Remove(rest));
    EXPECT_EQ(m_Scene->DrawGroupMapEntries(), 0);
    EXPECT_TRUE(m_Scene->DrawGroups().empty());
    EXPECT_TRUE(m_Scene->FilterGroups().empty());
}

TEST_P(DrawGroupJobsTest, PerInstanceMaterialListsAreGivenBack)
{
    const int32_t a = m_Scene->AddInstance({0x70, kMesh, {0xA1, 0xA2, 0xA3}});
    const int32_t b = m_Scene->AddInstance({0x71, kSingleLodMesh, {0x999}});
    // Clears what setting up the scene logged, so that the count below covers the build alone.
    m_Bed->Allocator().ClearLog();
    ASSERT_TRUE(m_Scene->Build({a, b}));
    int32_t scratchAllocations = 0;
    // Entries of size 0 are left out, so only allocations count. The allocator's index is in the
    // low 16 bits of the handle, hence the mask.
    for (const auto& event : m_Bed->Allocator().Log())
        if (event.size > 0 && (event.allocator & 0xFFFF) == BuiltinAllocator::Scratch)
            ++scratchAllocations;
    // One list per instance, whatever it holds: the second instance takes one although its only
    // material is unknown and it adds no draw group.
    EXPECT_EQ(scratchAllocations, 2);
    for (const auto& leak : m_Bed->Allocator().LeakReport())
        EXPECT_NE(leak.allocatorIndex, BuiltinAllocator::Scratch) << leak.blocks << " scratch blocks left";
}

INSTANTIATE_FOR_BOTH_BUILDS(DrawGroupJobsTest);

} // namespace
} // namespace jobkernels::testing
