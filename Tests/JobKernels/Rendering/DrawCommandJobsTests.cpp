// Draw-command output through the dispatchers, in both builds, on the whole chain from meshes to
// commands: RegisterMeshesJob, BuildDrawGroups, SortDrawGroupsJob and BucketGroupInstancesJob,
// then per pass CountDrawCommandsJob, AllocateDrawCommandOutputJob and EmitDrawCommandsJob with
// culling bytes filled by the test. Every pass is checked against a model: each visible
// (instance, group) pair appears exactly once, in a command whose bucket, flags and arguments
// match the instance.
#include <gtest/gtest.h>

#include <functional>

#include "Tests/JobKernels/Support/DrawCommandChecks.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

using namespace commands;

// Runs the draw-command jobs over small scenes and checks commands, ranges, instance words,
// counters and statistics. Set-up creates a shared scene with its meshes and materials; a test
// adds instances, calls Prepare to build the groups, shapes a ScenePass through its visibility,
// LOD and fade bytes, and runs it with a SharedIndirect that carries the indirect counters and
// statistics. Most tests hand the result to the model check and then look at the details peculiar
// to their case. The statistics test builds a scene of its own per topology, since the topology
// belongs to the mesh.
class DrawCommandJobsTest : public KernelBuildTestWith<KernelBuildChoice>
{
protected:
    DrawCommandJobsTest() : KernelBuildTestWith<KernelBuildChoice>(8) {}

    void SetUp() override
    {
        KernelBuildTestWith<KernelBuildChoice>::SetUp();
        // Without a bed there is nothing to build a scene on, and m_Scene stays null.
        if (!m_Bed)
            return;
        m_Scene = std::make_unique<DrawGroupScene>(*m_Bed, 256);
        ASSERT_TRUE(SetUpCommandScene(*m_Scene));
    }

    void TearDown() override
    {
        // The scene was built on *m_Bed, so it goes before the base teardown and before the
        // long-lived memory is released.
        m_Scene.reset();
        KernelBuildTestWith<KernelBuildChoice>::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // The tests call this after their last AddInstance, because the groups are built from the
    // instances present at that moment. A failed ASSERT here leaves only this helper: the test
    // body goes on, with the failure recorded.
    void Prepare() { ASSERT_TRUE(PrepareGroups(*m_Scene)); }
    // Nonzero fade and previous each put one extra bit below the split mask in a visibility byte.
    // Split 0 is bit 0 for Pass(1, 0, 0) but bit 2 for Pass(1, 1, 1).
    ScenePass Pass(uint32_t splitCount, uint8_t fade, uint8_t previous)
    {
        return MakePass(*m_Scene, splitCount, fade, previous);
    }
    size_t ExpectPassMatchesModel(const ScenePass& pass, const PassResult& result, const SharedIndirect& shared)
    {
        // The qualification is needed because this method hides the function of the same name in
        // commands.
        return commands::ExpectPassMatchesModel(*m_Scene, pass, result, shared);
    }

    std::unique_ptr<DrawGroupScene> m_Scene;
};

TEST_P(DrawCommandJobsTest, TwoPassesSharingTheIndirectCountersDrawEachVisiblePairOnce)
{
    RunTwoPassChain(*m_Scene);
}

TEST_P(DrawCommandJobsTest, AllCulledGivesNoCommandsAndNoStaleOutput)
{
    AddMixedInstances(*m_Scene);
    Prepare();
    SharedIndirect shared;
    // The output starts with made-up nonzero pointers and counts, so the nulls and zeros expected
    // below can come only from the jobs having written them. The addresses are compared and not
    // followed.
    DrawCommandOutput stale{};
    stale.directCommands = reinterpret_cast<DirectDrawCommand*>(0x1000);
    stale.indirectCommands = reinterpret_cast<IndirectDrawCommand*>(0x2000);
    stale.visibleInstances = reinterpret_cast<VisibleInstanceWord*>(0x3000);
    stale.sortingPositions = reinterpret_cast<float*>(0x4000);
    stale.directCommandCount = 7;
    stale.indirectCommandCount = 8;
    stale.visibleInstanceCount = 9;
    stale.rangeCount = 3;
    // These bytes are the counterpart: the jobs must leave them as they were, which the check of
    // byte 15 samples.
    std::memset(stale.kept0, 0x5A, sizeof stale.kept0);
    const PassResult result = m_Scene->RunPass(Pass(2, 0, 0), shared, stale, IndirectAllocation{4, 4, 4, 4});
    EXPECT_TRUE(result.ok);
    // A group without commands still gets its two entries written as 0, so later readers of the
    // per-group arrays need no special case.
    for (size_t g = 0; g < result.groupCommandCount.size(); ++g)
    {
        EXPECT_EQ(result.groupFirstSlot[g], 0);
        EXPECT_EQ(result.groupCommandCount[g], 0);
    }
    const DrawCommandOutput& out = result.output;
    EXPECT_EQ(out.directCommands, nullptr);
    EXPECT_EQ(out.indirectCommands, nullptr);
    EXPECT_EQ(out.visibleInstances, nullptr);
    EXPECT_EQ(out.sortingPositions, nullptr);
    EXPECT_EQ(out.directCommandCount, 0);
    EXPECT_EQ(out.indirectCommandCount, 0);
    EXPECT_EQ(out.visibleInstanceCount, 0);
    EXPECT_EQ(out.rangeCount, 0);
    EXPECT_EQ(out.kept0[15], 0x5A);
    EXPECT_EQ(result.allocation.commandCount, 0);
    EXPECT_EQ(result.allocation.firstCommand, 0);
}

TEST_P(DrawCommandJobsTest, MirroredInstancesGetACommandOfTheirOwn)
{
    for (int32_t i = 0; i < 4; ++i)
    {
        SceneInstance instance{uint64_t(0x100 + i), kQuadMesh, {kPlain}};
        // Only handle 2 is mirrored. The group splits into a command for the other three and one
        // for it, told apart by bit 0 of the flags.
        instance.mirrored = i == 2;
        m_Scene->AddInstance(instance);
    }
    Prepare();
    ScenePass pass = Pass(2, 0, 0);
    // The pass has two splits, so 3 means visible in both, and the same value has to come out as
    // splitBits.
    pass.visibility = {3, 3, 3, 3};
    SharedIndirect shared;
    const PassResult result = m_Scene->RunPass(pass, shared);
    ExpectPassMatchesModel(pass, result, shared);
    ASSERT_EQ(result.direct.size(), 2u);
    EXPECT_EQ(result.direct[0].flags & 1, 0);
    EXPECT_EQ(result.direct[0].instanceCount, 3u);
    EXPECT_EQ(result.direct[1].flags & 1, 1);
    EXPECT_EQ(result.direct[1].instanceCount, 1u);
    EXPECT_EQ(result.direct[1].splitBits, 3);
    // Words 0 to 2 belong to the first command's three instances, which puts the mirrored one at
    // word 3.
    EXPECT_EQ(result.words[3], uint32_t(m_Scene->GpuIndexOf(2)));
}

TEST_P(DrawCommandJobsTest, WithoutIndirectSpaceEveryRangeIsDirect)
{
    AddMixedInstances(*m_Scene);
    Prepare();
    struct Case
    {
        const char* name;
        int32_t instanceCapacity;
        int32_t indirectEnabled;
        IndirectCounters before;
        bool addsToCounters;
    };
    // Two kinds of refusal are covered. With no capacity or with indirect output off, the shared
    // counters stay untouched. When the space runs out, the pass has already added its needs to
    // the counters and they stay raised: starting at 4090 of 4096 instances leaves room for six,
    // too few for this scene. An enable word of -1 counts as off, just like 0.
    const Case cases[] = {
        {"no indirect instance capacity", 0, 1, {5, 5}, false},
        {"instances do not fit", 4096, 1, {4090, 0}, true},
        {"commands do not fit", 4096, 1, {0, 1020}, true},
        {"indirect output disabled", 4096, 0, {5, 5}, false},
        {"indirect-enabled word negative", 4096, -1, {0, 0}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScenePass pass = Pass(1, 0, 0);
        pass.instanceCapacity = c.instanceCapacity;
        pass.indirectEnabled = c.indirectEnabled;
        pass.visibility.assign(pass.visibility.size(), 1);
        SharedIndirect shared;
        shared.counters = c.before;
        // The allocation starts as {1, 2, 3, 4}, so the zeros checked below show that a refused
        // pass resets it.
        const PassResult result = m_Scene->RunPass(pass, shared, {}, IndirectAllocation{1, 2, 3, 4});
        // The model check still expects every visible pair, so falling back to direct output must
        // not lose an instance.
        ExpectPassMatchesModel(pass, result, shared);
        EXPECT_TRUE(result.indirect.empty());
        EXPECT_EQ(result.output.indirectCommands, nullptr);
        for (const CommandRange& range : result.ranges)
            EXPECT_EQ(range.isIndirect, 0u);
        EXPECT_EQ(result.allocation.firstCommand, 0);
        EXPECT_EQ(result.allocation.instanceCount, 0);
        const bool changed =
            shared.counters.commands != c.before.commands || shared.counters.instances != c.before.instances;
        EXPECT_EQ(changed, c.addsToCounters);
    }
}

// A bucketed handle whose store entry names no live row (the host freed it, or its slotToRow
// entry is stale) is drawn by neither kind of output, and count and emit agree on it: the pass
// is the one in which that handle was culled.
TEST_P(DrawCommandJobsTest, HandlesThatNameNoLiveRowAddNothing)
{
    for (int32_t i = 0; i < 8; ++i)
    {
        SceneInstance instance{uint64_t(0x500 + i), kLodMesh, {kPlain}};
        instance.mirrored = i % 3 == 0;
        m_Scene->AddInstance(instance);
    }
    // The groups are bucketed while the store is intact. The damage done later therefore reaches
    // count and emit through handles that are already in the buckets.
    Prepare();
    InstanceStore& store = *m_Scene->Store().Store();
    auto* slotToRow = static_cast<int32_t*>(store.slotToRow->pointer);
    struct Case
    {
        const char* name;
        std::function<void()> corrupt;
        std::vector<int32_t> dropped;
    };
    // The row-count case drops handles 0 to 5 and keeps 6 and 7, so it relies on rows that do not
    // follow handle order: 6 and 7 must sit below RowOf(5) and the others at or above it. In the
    // case of a row held by another handle, handle 2 must still be drawn once from the row that 5
    // now points at.
    const Case cases[] = {
        {"freed handle", [&] { slotToRow[5] = -1; }, {5}},
        {"row past every array", [&] { slotToRow[5] = 1 << 20; }, {5}},
        {"row held by another handle", [&] { slotToRow[5] = m_Scene->RowOf(2); }, {5}},
        {"rows past the row count", [&] { *store.rowCount = m_Scene->RowOf(5); }, {0, 1, 2, 3, 4, 5}},
        {"handles past slotToRow", [&] { store.slotToRow->length = 6; }, {6, 7}},
    };
    // The copy is taken at full length before any case runs, since one case shortens slotToRow.
    const std::vector<int32_t> saved(slotToRow, slotToRow + store.slotToRow->length);
    const int32_t savedLength = store.slotToRow->length;
    const int32_t savedRowCount = *store.rowCount;
    for (const Case& c : cases)
    {
        // Capacity 0 forces direct output and 4096 leaves room for indirect output, so both ways
        // of emitting meet the same damage.
        for (const int32_t capacity : {0, 4096})
        {
            SCOPED_TRACE(::testing::Message() << c.name << (capacity > 0 ? ", indirect" : ", direct"));
            ScenePass pass = Pass(2, 0, 0);
            pass.instanceCapacity = capacity;
            // The masks cycle through 1, 2 and 3, so the instances fall into commands with
            // different splits as well as different mirroring.
            for (size_t h = 0; h < pass.visibility.size(); ++h)
                pass.visibility[h] = uint8_t(1 + h % 3);
            c.corrupt();
            SharedIndirect shared;
            const PassResult result = m_Scene->RunPass(pass, shared);
            // The store is repaired right after the run, so that the model check and the next case
            // work on intact rows.
            std::copy(saved.begin(), saved.end(), slotToRow);
            store.slotToRow->length = savedLength;
            *store.rowCount = savedRowCount;

            ScenePass culled = pass;
            for (const int32_t h : c.dropped)
                culled.visibility[size_t(h)] = 0;
            // Each instance contributes one visible pair, so the count is 7 for the first three
            // cases, 2 for the shortened row count and 6 for the shortened slotToRow.
            EXPECT_EQ(ExpectPassMatchesModel(culled, result, shared), 8 - c.dropped.size());
            // The indirect allocation must be counted without the dropped handles too; otherwise
            // it would reserve words that emit does not fill.
            EXPECT_EQ(result.allocation.instanceCount, capacity > 0 ? int32_t(8 - c.dropped.size()) : 0);
        }
    }
}

TEST_P(DrawCommandJobsTest, APassOfIndirectGroupsOnlyHasNoDirectOutput)
{
    for (int32_t i = 0; i < 6; ++i)
        m_Scene->AddInstance({uint64_t(0x200 + i), kLodMesh, {kPlain}});
    Prepare();
    ScenePass pass = Pass(1, 0, 0);
    pass.visibility.assign(6, 1);
    pass.tag = 0xABCDEF0123456789ull;
    SharedIndirect shared;
    const PassResult result = m_Scene->RunPass(pass, shared);
    EXPECT_EQ(ExpectPassMatchesModel(pass, result, shared), 6u);
    EXPECT_EQ(result.output.directCommands, nullptr);
    EXPECT_EQ(result.output.visibleInstances, nullptr);
    EXPECT_EQ(result.output.directCommandCount, 0);
    // Six instances at the same level with the same state share a single command.
    ASSERT_EQ(result.indirect.size(), 1u); // level 0 only
    ASSERT_EQ(result.ranges.size(), 1u);
    EXPECT_EQ(result.ranges[0].isIndirect, 1u);
}

TEST_P(DrawCommandJobsTest, FadingInstancesCarryTheirStepSignedByTheLevelTheyAreDrawnIn)
{
    SceneInstance instance{0x300, kLodMesh, {kCrossFade}};
    instance.flags = 1ull << 39; // k2 = 1: the previous-change bit sets the motion flag
    const int32_t handle = m_Scene->AddInstance(instance);
    Prepare();
    ScenePass pass = Pass(1, 1, 1);
    // The three low bits are, from bit 0 up, fading, previous change and split 0.
    pass.visibility[0] = 0b111; // fading, previous change, split 0
    pass.lod[0] = 192 + 0;      // level 0, delta +1: also drawn at level 1
    pass.fade[0] = 200;
    SharedIndirect shared;
    // This sends the LOD mesh to direct output, where the packed instance words can be read from
    // result.words.
    pass.instanceCapacity = 0;
    const PassResult result = m_Scene->RunPass(pass, shared);
    ExpectPassMatchesModel(pass, result, shared);
    // One instance gives two commands, one in the group of each level it is drawn at.
    ASSERT_EQ(result.direct.size(), 2u);
    const auto groups = m_Scene->DrawGroups();
    for (size_t g = 0; g < groups.size(); ++g)
    {
        const DirectDrawCommand& c = result.direct[size_t(result.groupFirstCommand[g])];
        const uint32_t word = result.words[c.firstInstance];
        EXPECT_EQ(word & 0xFFFFFF, uint32_t(m_Scene->GpuIndexOf(handle)));
        // The top byte holds the fade step and the low 24 bits the GPU index. Fade byte 200 gives
        // 73 at level 0 and 0xB7 at level 1, which is -73 as a signed byte, so the two levels
        // carry opposite steps.
        EXPECT_EQ(word >> 24, groups[g].key.lodIndex == 0 ? 73u : 0xB7u) << "level " << groups[g].key.lodIndex;
        // The comparison is exact, so the mirrored bit (1) and the sorting bit (8) must be clear.
        EXPECT_EQ(c.flags, 2 | 16 | 32);
    }
}

TEST_P(DrawCommandJobsTest, SortingPositionIsTheCenterOfTheInstancesOwnRow)
{
    for (int32_t i = 0; i < 3; ++i)
    {
        SceneInstance instance{uint64_t(0x400 + i), kQuadMesh, {kSorted}};
        instance.center[0] = 10.0f + float(i);
        instance.center[1] = -float(i);
        instance.center[2] = 0.5f;
        m_Scene->AddInstance(instance);
    }
    Prepare();
    ScenePass pass = Pass(1, 0, 0);
    // Culling the middle instance makes the order of output differ from the handles: the second
    // position written must be that of handle 2, (12, -2, 0.5).
    pass.visibility = {1, 0, 1};
    SharedIndirect shared;
    const PassResult result = m_Scene->RunPass(pass, shared);
    ExpectPassMatchesModel(pass, result, shared);
    // Two visible instances of one group give two commands, each with a sorting position of its
    // own.
    ASSERT_EQ(result.direct.size(), 2u);
    for (const DirectDrawCommand& c : result.direct)
    {
        EXPECT_EQ(c.flags & 8, 8);
        const uint32_t word = result.words[c.firstInstance];
        // This gets the handle back from the word. It works because nothing fades here, which
        // leaves the top byte 0, and because GPU indices are taken to rise by one with the handle.
        const int32_t handle = int32_t(word) - m_Scene->GpuIndexOf(0);
        ASSERT_GE(c.sortingIndex, 0);
        // A position is three floats starting at sortingIndex, so the last of them has to be
        // inside the array.
        ASSERT_LT(size_t(c.sortingIndex) + 2, result.sortingPositions.size());
        EXPECT_EQ(result.sortingPositions[size_t(c.sortingIndex)], 10.0f + float(handle));
        EXPECT_EQ(result.sortingPositions[size_t(c.sortingIndex) + 1], -float(handle));
        EXPECT_EQ(result.sortingPositions[size_t(c.sortingIndex) + 2], 0.5f);
    }
}

TEST_P(DrawCommandJobsTest, StatisticsCountPrimitivesByTopology)
{
    struct Case
    {
        int32_t topology;
        uint32_t indexCount;
        int32_t primitives;
    };
    // Incomplete primitives are dropped: 10 indices of topology 2 make two full groups of four and
    // so 4 primitives, and 7 indices of topology 3 make 3. Topology 4 gives one less than its
    // index count but 0, not -1, for an empty mesh. Topologies 1 and 9 count no primitives.
    const Case cases[] = {{0, 30, 10}, {1, 30, 0}, {2, 10, 4}, {3, 7, 3}, {4, 0, 0}, {4, 5, 4}, {5, 6, 6}, {9, 6, 0}};
    int32_t meshIndex = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "topology " << c.topology << ", " << c.indexCount << " indices");
        DrawGroupScene scene(*m_Bed, 8);
        // Each case registers a mesh with its own id and index, the id being 0x800 plus the index.
        const uint64_t mesh = 0x800 + uint64_t(meshIndex);
        scene.AddMesh(mesh, meshIndex++, 1, {SubmeshRange{c.topology, 0, 0, c.indexCount}});
        ASSERT_TRUE(scene.RegisterMeshes());
        scene.AddMaterial(kPlain, 11, 4);
        for (int32_t i = 0; i < 2; ++i)
            scene.AddInstance({uint64_t(i), mesh, {kPlain}});
        ASSERT_TRUE(scene.Build({0, 1}));
        ASSERT_TRUE(scene.Sort());
        ASSERT_TRUE(scene.Bucket());
        ScenePass pass;
        pass.pass = DrawCommandPass{2, 0, 0, 0};
        // Instance 0 is visible in split 0 and instance 1 in both splits. Their masks differ, so
        // they end up in two commands.
        pass.visibility = {1, 3};
        pass.lod = {0, 0};
        pass.fade = {kNotFading, kNotFading};
        // Statistics go to one entry per split from statsStart on: split 0 to entry 1, split 1 to
        // entry 2. Entry 0 lies before the start and must stay zero.
        pass.statsStart = 1;
        SharedIndirect shared;
        shared.stats.assign(3, DrawCommandStats{0, 0, 0});
        ASSERT_TRUE(scene.RunPass(pass, shared).ok);
        // A command counts in every split of its mask. Split 0 therefore sees both commands and
        // twice the primitives, while split 1 sees just the command of instance 1.
        EXPECT_EQ(shared.stats[1].commands, 2);
        EXPECT_EQ(shared.stats[1].instances, 2);
        EXPECT_EQ(shared.stats[1].primitives, 2 * c.primitives);
        EXPECT_EQ(shared.stats[2].commands, 1);
        EXPECT_EQ(shared.stats[2].instances, 1);
        EXPECT_EQ(shared.stats[2].primitives, c.primitives);
        EXPECT_EQ(shared.stats[0].commands, 0);
    }
}

INSTANTIATE_FOR_BOTH_BUILDS(DrawCommandJobsTest);

} // namespace
} // namespace jobkernels::testing
