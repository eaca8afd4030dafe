// Draw-command output through the dispatchers, in both builds, on the whole chain from meshes to
// commands: RegisterMeshesJob, BuildDrawGroups, SortDrawGroupsJob and BucketGroupInstancesJob,
// then per pass CountDrawCommandsJob, AllocateDrawCommandOutputJob and EmitDrawCommandsJob with
// culling bytes filled by the test. Every pass is checked against a model: each visible
// (instance, group) pair appears exactly once, in a command whose bucket, flags and arguments
// match the instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Tests/JobKernels/Support/DrawGroupScene.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

constexpr uint64_t kLodMesh = 0x700;  // two levels, two submeshes, triangles: indirect allowed
constexpr uint64_t kQuadMesh = 0x701; // one level, quads: direct only
constexpr uint64_t kPlain = 0xD1;     // material index 11
constexpr uint64_t kCrossFade = 0xD2; // 12, drawn in the neighbour level while fading
constexpr uint64_t kSorted = 0xD3;    // 13, one group per instance with a sorting position
constexpr uint64_t kMotion = 0xD4;    // 14, material bit 1
constexpr uint8_t kNotFading = 255;

struct Participation
{
    bool drawn;
    bool neighbour;
};

Participation Participates(const DrawGroupKey& key, const ScenePass& pass, int32_t handle)
{
    const uint8_t visibility = pass.visibility[size_t(handle)];
    const int32_t lod = pass.lod[size_t(handle)];
    if (visibility == 0)
        return {false, false};
    if (key.lodIndex == -1 || (lod & 63) == key.lodIndex)
        return {true, false};
    const bool neighbour = (key.drawFlags & 16) != 0 && lod >= 64 && (lod & 63) + ((lod - 128) >> 6) == key.lodIndex;
    return {neighbour, neighbour};
}

int32_t OptionalBits(const ScenePass& pass)
{
    return pass.pass.hasFadeBit + pass.pass.hasPreviousBit;
}

class DrawCommandJobsTest : public KernelBuildTestWith<KernelBuildChoice>
{
protected:
    DrawCommandJobsTest() : KernelBuildTestWith<KernelBuildChoice>(8) {}

    void SetUp() override
    {
        KernelBuildTestWith<KernelBuildChoice>::SetUp();
        if (!m_Bed)
            return;
        m_Scene = std::make_unique<DrawGroupScene>(*m_Bed, 256);
        m_Scene->AddMesh(kLodMesh, 70, 2,
                         {SubmeshRange{0, 1, 0, 30}, SubmeshRange{0, 2, 30, 12}, SubmeshRange{0, 3, 42, 6},
                          SubmeshRange{0, 4, 48, 3}});
        m_Scene->AddMesh(kQuadMesh, 71, 1, {SubmeshRange{2, 5, 0, 10}});
        ASSERT_TRUE(m_Scene->RegisterMeshes());
        m_Scene->AddMaterial(kPlain, 11, 0);
        m_Scene->AddMaterial(kCrossFade, 12, 8);
        m_Scene->AddMaterial(kSorted, 13, 1);
        m_Scene->AddMaterial(kMotion, 14, 2);
        m_Scene->SetTypeBase(1, 0, 501);
        m_Scene->SetTypeBase(2, 1000, 502);
    }

    void TearDown() override
    {
        m_Scene.reset();
        KernelBuildTestWith<KernelBuildChoice>::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // Builds, sorts and buckets the groups of every instance added so far.
    void Prepare()
    {
        std::vector<int32_t> handles(size_t(m_Scene->InstanceCount()));
        for (size_t h = 0; h < handles.size(); ++h)
            handles[h] = int32_t(h);
        ASSERT_TRUE(m_Scene->Build(handles));
        ASSERT_TRUE(m_Scene->Sort());
        ASSERT_TRUE(m_Scene->Bucket());
    }

    ScenePass Pass(uint32_t splitCount, uint8_t fade, uint8_t previous)
    {
        ScenePass pass;
        pass.pass = DrawCommandPass{splitCount, fade, previous, 0};
        const size_t n = size_t(m_Scene->InstanceCount());
        pass.visibility.assign(n, 0);
        pass.lod.assign(n, 0);
        pass.fade.assign(n, kNotFading);
        pass.instanceCapacity = 4096;
        pass.commandCapacity = 1024;
        return pass;
    }

    uint32_t ExpectedFlags(const DrawGroupKey& key, const ScenePass& pass, uint32_t bucketKey)
    {
        uint32_t flags = bucketKey & 1;
        flags |= key.drawFlags & (2 | 8 | 32 | 64);
        if (pass.pass.hasFadeBit != 0 && (bucketKey >> 1 & 1) != 0)
            flags |= 16;
        const int32_t previousBit = 1 + pass.pass.hasFadeBit;
        if (pass.pass.hasPreviousBit != 0 && (key.filter.k2 == 1 || key.filter.k2 == 2) &&
            (bucketKey >> previousBit & 1) != 0)
            flags |= 2;
        return flags;
    }

    uint32_t BucketKeyOf(const ScenePass& pass, int32_t handle)
    {
        return uint32_t(pass.visibility[size_t(handle)]) << 1 | (m_Scene->InstanceOf(handle).mirrored ? 1u : 0u);
    }

    uint32_t ExpectedWord(const ScenePass& pass, int32_t handle, bool neighbour)
    {
        uint32_t word = uint32_t(m_Scene->GpuIndexOf(handle));
        const int32_t fade = pass.fade[size_t(handle)];
        if (fade != kNotFading)
            word |= uint32_t(uint8_t(neighbour ? 127 - fade : fade - 127)) << 24;
        return word;
    }

    // The whole check of one pass; returns the number of visible pairs.
    size_t ExpectPassMatchesModel(const ScenePass& pass, const PassResult& result, const SharedIndirect& shared)
    {
        EXPECT_TRUE(result.ok);
        const auto groups = m_Scene->DrawGroups();
        const auto filters = m_Scene->FilterGroups();
        const bool passIndirect = result.allocation.commandCount > 0;
        std::map<int32_t, int32_t> handleOfGpu;
        for (int32_t h = 0; h < m_Scene->InstanceCount(); ++h)
            handleOfGpu[m_Scene->GpuIndexOf(h)] = h;

        std::vector<std::pair<int32_t, int32_t>> expected, actual;
        for (const DrawGroupInstance& instance : m_Scene->Instances())
        {
            const auto g =
                std::find_if(groups.begin(), groups.end(),
                             [&](const DrawGroup& group) { return SameDrawGroupKey(group.key, instance.key); }) -
                groups.begin();
            if (Participates(instance.key, pass, instance.instanceHandle).drawn)
                expected.emplace_back(int32_t(g), instance.instanceHandle);
        }

        // Ranges: in filter-group order, covering each kind's commands from 0 without a gap.
        int32_t nextCommand[2] = {0, 0};
        size_t range = 0;
        for (const FilterGroup& filter : filters)
        {
            int32_t commands = 0;
            for (size_t g = 0; g < groups.size(); ++g)
                if (SameFilterKey(groups[g].key.filter, filter.key))
                    commands += result.groupCommandCount[g];
            if (filter.drawGroupCount <= 0 || commands == 0)
                continue;
            const bool indirect = passIndirect && filter.key.k6 != 0;
            if (range >= result.ranges.size())
            {
                ADD_FAILURE() << "missing range";
                break;
            }
            const CommandRange& r = result.ranges[range++];
            EXPECT_EQ(r.isIndirect, indirect ? 1u : 0u);
            EXPECT_EQ(r.kind, indirect ? 0x1C : 0x1D);
            EXPECT_EQ(r.firstCommand, uint32_t(nextCommand[indirect]));
            EXPECT_EQ(r.commandCount, uint32_t(commands));
            EXPECT_EQ(r.k5, filter.key.k5);
            EXPECT_EQ(r.one, 1);
            nextCommand[indirect] += commands;
        }
        EXPECT_EQ(range, result.ranges.size());
        EXPECT_EQ(result.direct.size(), size_t(nextCommand[0]));
        EXPECT_EQ(result.indirect.size(), size_t(nextCommand[1]));
        EXPECT_EQ(result.allocation.commandCount, nextCommand[1]);

        for (size_t g = 0; g < groups.size(); ++g)
        {
            const DrawGroupKey& key = groups[g].key;
            const bool indirect = passIndirect && key.filter.k6 != 0;
            for (int32_t k = 0; k < result.groupCommandCount[g]; ++k)
            {
                const int32_t i = result.groupFirstCommand[g] + k;
                uint32_t first = 0, count = 0, splits = 0;
                int32_t flags = 0;
                if (!indirect)
                {
                    const DirectDrawCommand& c = result.direct.at(size_t(i));
                    EXPECT_EQ(c.materialIndex, uint32_t(key.materialIndex));
                    EXPECT_EQ(c.meshIndex, uint32_t(key.meshIndex));
                    EXPECT_EQ(c.lodIndex, uint16_t(key.lodIndex));
                    EXPECT_EQ(c.typeValue, key.typeRow == 1 ? 501 : 502);
                    first = c.firstInstance;
                    count = c.instanceCount;
                    splits = c.splitBits;
                    flags = c.flags;
                }
                else
                {
                    const IndirectDrawCommand& c = result.indirect.at(size_t(i));
                    const int32_t argsIndex = result.allocation.firstCommand + i;
                    const IndirectArgsRecord& args = shared.args.at(size_t(argsIndex));
                    EXPECT_EQ(c.argsOffset, uint32_t(argsIndex) * 20);
                    EXPECT_EQ(c.tagLow, uint32_t(pass.tag));
                    EXPECT_EQ(c.tagHigh, uint32_t(pass.tag >> 32));
                    EXPECT_EQ(c.firstInstance, args.firstInstance);
                    EXPECT_EQ(args.indexCount, groups[g].submesh.indexCount);
                    EXPECT_EQ(args.baseVertex, groups[g].submesh.baseVertex);
                    EXPECT_EQ(args.countAndTopology & 7, uint32_t(groups[g].submesh.topology));
                    first = args.firstInstance;
                    count = args.countAndTopology >> 3;
                    splits = c.splitBits;
                    flags = c.flags;
                    EXPECT_GE(first, uint32_t(result.allocation.firstInstance));
                    EXPECT_LE(first + count,
                              uint32_t(result.allocation.firstInstance + result.allocation.instanceCount));
                }
                EXPECT_GT(count, 0u);
                for (uint32_t p = first; p < first + count; ++p)
                {
                    uint32_t word = 0;
                    if (indirect)
                    {
                        const IndirectInstanceEntry& entry = shared.instances.at(p);
                        EXPECT_EQ(entry.commandAndSplits >> 8, uint32_t(i));
                        word = entry.word;
                    }
                    else
                    {
                        word = result.words.at(p);
                    }
                    const auto found = handleOfGpu.find(int32_t(word & 0xFFFFFF));
                    if (found == handleOfGpu.end())
                    {
                        ADD_FAILURE() << "word " << std::hex << word << " names no instance";
                        continue;
                    }
                    const int32_t handle = found->second;
                    const Participation part = Participates(key, pass, handle);
                    const uint32_t bucketKey = BucketKeyOf(pass, handle);
                    EXPECT_EQ(splits, bucketKey >> (1 + OptionalBits(pass)));
                    EXPECT_EQ(uint32_t(flags), ExpectedFlags(key, pass, bucketKey));
                    EXPECT_EQ(word, ExpectedWord(pass, handle, part.neighbour));
                    if (indirect)
                        EXPECT_EQ(shared.instances.at(p).commandAndSplits & 0xFF,
                                  uint32_t(pass.visibility[size_t(handle)]) >> OptionalBits(pass));
                    actual.emplace_back(int32_t(g), handle);
                }
            }
        }
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expected);
        return expected.size();
    }

    std::unique_ptr<DrawGroupScene> m_Scene;
};

// 48 instances over both meshes and all materials, in two filter settings.
void AddMixedInstances(DrawGroupScene& scene)
{
    for (int32_t i = 0; i < 48; ++i)
    {
        SceneInstance instance{uint64_t(0x4000 + i), i % 4 == 3 ? kQuadMesh : kLodMesh, {}};
        const uint64_t materials[] = {kPlain, kCrossFade, kMotion};
        instance.materials = {materials[i % 3]};
        if (i % 8 == 1)
            instance.materials.push_back(kSorted);
        instance.typeRow = 1 + i % 2;
        instance.filterValue = i % 5 == 0 ? 9 : 0;
        instance.flags = uint64_t(i % 3) << 39; // k2 0, 1 or 2
        instance.mirrored = i % 5 == 2;
        instance.probeIndex = int16_t(i % 7 == 0 ? 3 : -1);
        instance.center[0] = float(i);
        scene.AddInstance(instance);
    }
}

TEST_P(DrawCommandJobsTest, TwoPassesSharingTheIndirectCountersDrawEachVisiblePairOnce)
{
    AddMixedInstances(*m_Scene);
    Prepare();
    SharedIndirect shared;
    shared.stats.assign(3, DrawCommandStats{0, 0, 0});

    ScenePass first = Pass(2, 1, 1);
    first.statsStart = 0;
    first.tag = 0x1122334455667788ull;
    for (int32_t h = 0; h < m_Scene->InstanceCount(); ++h)
    {
        first.visibility[size_t(h)] = uint8_t((h * 7) % 16); // some culled, all four bits in play
        const uint8_t lods[] = {0, 1, 64 + 1, 128 + 0, 192 + 0, 128 + 1};
        first.lod[size_t(h)] = lods[h % 6];
        first.fade[size_t(h)] = h % 4 == 0 ? uint8_t(40 + h) : kNotFading;
    }
    const PassResult a = m_Scene->RunPass(first, shared);
    const size_t pairsA = ExpectPassMatchesModel(first, a, shared);
    EXPECT_GT(pairsA, 20u);
    EXPECT_GT(a.direct.size(), 0u);
    EXPECT_GT(a.indirect.size(), 0u);
    EXPECT_EQ(a.allocation.firstCommand, 0);
    EXPECT_EQ(a.allocation.firstInstance, 0);

    ScenePass second = Pass(1, 0, 0);
    second.tag = 0x99;
    for (int32_t h = 0; h < m_Scene->InstanceCount(); ++h)
        second.visibility[size_t(h)] = h % 3 == 0 ? 0 : 1;
    const PassResult b = m_Scene->RunPass(second, shared);
    ExpectPassMatchesModel(second, b, shared);
    EXPECT_EQ(b.allocation.firstCommand, a.allocation.commandCount);
    EXPECT_EQ(b.allocation.firstInstance, a.allocation.instanceCount);
    EXPECT_EQ(shared.counters.commands, a.allocation.commandCount + b.allocation.commandCount);
    EXPECT_EQ(shared.counters.instances, a.allocation.instanceCount + b.allocation.instanceCount);

    // The first pass's statistics: per split, its commands and instances.
    int32_t commands[2] = {}, instances[2] = {};
    for (const auto* list : {&a.direct})
        for (const DirectDrawCommand& c : *list)
            for (int s = 0; s < 2; ++s)
                if (c.splitBits >> s & 1)
                {
                    ++commands[s];
                    instances[s] += int32_t(c.instanceCount);
                }
    for (size_t i = 0; i < a.indirect.size(); ++i)
    {
        const uint32_t count = shared.args[size_t(a.allocation.firstCommand) + i].countAndTopology >> 3;
        for (int s = 0; s < 2; ++s)
            if (a.indirect[i].splitBits >> s & 1)
            {
                ++commands[s];
                instances[s] += int32_t(count);
            }
    }
    for (int s = 0; s < 2; ++s)
    {
        EXPECT_EQ(shared.stats[size_t(s)].commands, commands[s]) << "split " << s;
        EXPECT_EQ(shared.stats[size_t(s)].instances, instances[s]) << "split " << s;
    }
    EXPECT_EQ(shared.stats[2].commands, 0) << "the second pass keeps no statistics";

    // Removing every draw-group instance empties both maps.
    std::vector<int32_t> all(m_Scene->Instances().size());
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = int32_t(i);
    ASSERT_TRUE(m_Scene->Remove(all));
    EXPECT_EQ(m_Scene->DrawGroupMapEntries(), 0);
    EXPECT_EQ(m_Scene->FilterMapEntries(), 0);
}

TEST_P(DrawCommandJobsTest, AllCulledGivesNoCommandsAndNoStaleOutput)
{
    AddMixedInstances(*m_Scene);
    Prepare();
    SharedIndirect shared;
    DrawCommandOutput stale{};
    stale.directCommands = reinterpret_cast<DirectDrawCommand*>(0x1000);
    stale.indirectCommands = reinterpret_cast<IndirectDrawCommand*>(0x2000);
    stale.visibleInstances = reinterpret_cast<VisibleInstanceWord*>(0x3000);
    stale.sortingPositions = reinterpret_cast<float*>(0x4000);
    stale.directCommandCount = 7;
    stale.indirectCommandCount = 8;
    stale.visibleInstanceCount = 9;
    stale.rangeCount = 3;
    std::memset(stale.kept0, 0x5A, sizeof stale.kept0);
    const PassResult result = m_Scene->RunPass(Pass(2, 0, 0), shared, stale, IndirectAllocation{4, 4, 4, 4});
    EXPECT_TRUE(result.ok);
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
        instance.mirrored = i == 2;
        m_Scene->AddInstance(instance);
    }
    Prepare();
    ScenePass pass = Pass(2, 0, 0);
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
        IndirectCounters before;
        bool addsToCounters;
    };
    const Case cases[] = {
        {"no indirect instance capacity", 0, {5, 5}, false},
        {"instances do not fit", 4096, {4090, 0}, true},
        {"commands do not fit", 4096, {0, 1020}, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScenePass pass = Pass(1, 0, 0);
        pass.instanceCapacity = c.instanceCapacity;
        pass.visibility.assign(pass.visibility.size(), 1);
        SharedIndirect shared;
        shared.counters = c.before;
        const PassResult result = m_Scene->RunPass(pass, shared, {}, IndirectAllocation{1, 2, 3, 4});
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
    pass.visibility[0] = 0b111; // fading, previous change, split 0
    pass.lod[0] = 192 + 0;      // level 0, delta +1: also drawn at level 1
    pass.fade[0] = 200;
    SharedIndirect shared;
    pass.instanceCapacity = 0;
    const PassResult result = m_Scene->RunPass(pass, shared);
    ExpectPassMatchesModel(pass, result, shared);
    ASSERT_EQ(result.direct.size(), 2u);
    const auto groups = m_Scene->DrawGroups();
    for (size_t g = 0; g < groups.size(); ++g)
    {
        const DirectDrawCommand& c = result.direct[size_t(result.groupFirstCommand[g])];
        const uint32_t word = result.words[c.firstInstance];
        EXPECT_EQ(word & 0xFFFFFF, uint32_t(m_Scene->GpuIndexOf(handle)));
        EXPECT_EQ(word >> 24, groups[g].key.lodIndex == 0 ? 73u : 0xB7u) << "level " << groups[g].key.lodIndex;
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
    pass.visibility = {1, 0, 1};
    SharedIndirect shared;
    const PassResult result = m_Scene->RunPass(pass, shared);
    ExpectPassMatchesModel(pass, result, shared);
    ASSERT_EQ(result.direct.size(), 2u);
    for (const DirectDrawCommand& c : result.direct)
    {
        EXPECT_EQ(c.flags & 8, 8);
        const uint32_t word = result.words[c.firstInstance];
        const int32_t handle = int32_t(word) - m_Scene->GpuIndexOf(0);
        ASSERT_GE(c.sortingIndex, 0);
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
    const Case cases[] = {{0, 30, 10}, {1, 30, 0}, {2, 10, 4}, {3, 7, 3}, {4, 0, 0}, {4, 5, 4}, {5, 6, 6}, {9, 6, 0}};
    int32_t meshIndex = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "topology " << c.topology << ", " << c.indexCount << " indices");
        DrawGroupScene scene(*m_Bed, 8);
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
        pass.visibility = {1, 3};
        pass.lod = {0, 0};
        pass.fade = {kNotFading, kNotFading};
        pass.statsStart = 1;
        SharedIndirect shared;
        shared.stats.assign(3, DrawCommandStats{0, 0, 0});
        ASSERT_TRUE(scene.RunPass(pass, shared).ok);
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
