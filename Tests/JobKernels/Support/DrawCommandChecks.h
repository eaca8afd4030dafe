/*
 * Predicts from a pass's per-handle bytes what must be drawn, then reads the ranges, commands and
 * instance words back and compares. The small helpers each restate one rule (participation, bucket
 * key, flags, instance word), and the pass check uses them to walk from each written word back to
 * its instance. The order of calls matters: set up the scene, add the instances, prepare the
 * groups, then make and run passes, since the pass arrays are sized from the instance count at
 * that moment. The two-pass chain adds its own instances but expects the meshes and materials to
 * be there already.
 */
#pragma once
// The model of one draw-command pass and the scene the command tests share: two meshes (one with
// two levels whose groups may be drawn indirectly, one of quads that is drawn directly only), four
// materials and two instance types. ExpectPassMatchesModel checks that each visible
// (instance, group) pair appears exactly once, in a command whose bucket, flags, arguments and
// instance word match the instance. Header only: its gtest expectations belong to the test programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Tests/JobKernels/Support/DrawGroupScene.h"

namespace jobkernels::testing::commands
{

inline constexpr uint64_t kLodMesh = 0x700;  // two levels, two submeshes, triangles: indirect allowed
inline constexpr uint64_t kQuadMesh = 0x701; // one level, quads: direct only
inline constexpr uint64_t kPlain = 0xD1;     // material index 11
inline constexpr uint64_t kCrossFade = 0xD2; // 12, drawn in the neighbour level while fading
inline constexpr uint64_t kSorted = 0xD3;    // 13, one group per instance with a sorting position
inline constexpr uint64_t kMotion = 0xD4;    // 14, material bit 1
inline constexpr uint8_t kNotFading = 255;

// Whether an instance appears in a group, and whether it does so only through the level it is
// fading with. Neighbour implies drawn.
struct Participation
{
    bool drawn;
    bool neighbour;
};

inline Participation Participates(const DrawGroupKey& key, const ScenePass& pass, int32_t handle)
{
    const uint8_t visibility = pass.visibility[size_t(handle)];
    const int32_t lod = pass.lod[size_t(handle)];
    if (visibility == 0)
        return {false, false};
    // A lodIndex of -1 matches whatever level the instance is in, so such a group has no neighbour
    // case.
    if (key.lodIndex == -1 || (lod & 63) == key.lodIndex)
        return {true, false};
    // The low six bits of lod are the instance's own level and the top two give a step to the
    // neighbour: 64 is -1, 128 is 0, 192 is +1. So 65 is level 1 with neighbour 0 (1 + (-64 >>
    // 6)), and 192 is level 0 with neighbour 1. 128 steps nowhere, and its own level was already
    // taken above.
    const bool neighbour = (key.drawFlags & 16) != 0 && lod >= 64 && (lod & 63) + ((lod - 128) >> 6) == key.lodIndex;
    return {neighbour, neighbour};
}

// How many low visibility bits come before the split bits. The fade bit, if present, is first and
// the previous-change bit follows; with both, visibility 7 means fade, previous change and split
// 0. The sum works as a shift because each field is 0 or 1.
inline int32_t OptionalBits(const ScenePass& pass)
{
    return pass.pass.hasFadeBit + pass.pass.hasPreviousBit;
}

inline bool SetUpCommandScene(DrawGroupScene& scene)
{
    scene.AddMesh(
        kLodMesh, 70, 2,
        {SubmeshRange{0, 1, 0, 30}, SubmeshRange{0, 2, 30, 12}, SubmeshRange{0, 3, 42, 6}, SubmeshRange{0, 4, 48, 3}});
    scene.AddMesh(kQuadMesh, 71, 1, {SubmeshRange{2, 5, 0, 10}});
    if (!scene.RegisterMeshes())
        return false;
    scene.AddMaterial(kPlain, 11, 0);
    scene.AddMaterial(kCrossFade, 12, 8);
    scene.AddMaterial(kSorted, 13, 1);
    scene.AddMaterial(kMotion, 14, 2);
    // The values 501 and 502 must come back as typeValue in the direct commands of type rows 1 and
    // 2.
    scene.SetTypeBase(1, 0, 501);
    scene.SetTypeBase(2, 1000, 502);
    return true;
}

// Builds, sorts and buckets the groups of every instance added so far.
inline bool PrepareGroups(DrawGroupScene& scene)
{
    std::vector<int32_t> handles(size_t(scene.InstanceCount()));
    for (size_t h = 0; h < handles.size(); ++h)
        handles[h] = int32_t(h);
    // Each step works on the result of the one before, and && stops the chain at the first
    // failure.
    return scene.Build(handles) && scene.Sort() && scene.Bucket();
}

// A new pass has all instances culled, at level 0 and not fading, so a caller must set visibility
// before anything is drawn. Instances added after this call have no entry in the arrays.
inline ScenePass MakePass(const DrawGroupScene& scene, uint32_t splitCount, uint8_t fade, uint8_t previous)
{
    ScenePass pass;
    pass.pass = DrawCommandPass{splitCount, fade, previous, 0};
    const size_t n = size_t(scene.InstanceCount());
    pass.visibility.assign(n, 0);
    pass.lod.assign(n, 0);
    pass.fade.assign(n, kNotFading);
    pass.instanceCapacity = 4096;
    pass.commandCapacity = 1024;
    return pass;
}

// Derives a command's flags from the group key and the bucket key. For a mirrored instance with
// visibility 7, both optional bits on, k2 equal to 1 and no draw flags, the bucket key is 15 and
// the flags are 1 | 16 | 2 = 19.
inline uint32_t ExpectedFlags(const DrawGroupKey& key, const ScenePass& pass, uint32_t bucketKey)
{
    uint32_t flags = bucketKey & 1;
    // Bit 16 is left out of the copied bits because it depends on the instance's fade bit in this
    // pass, not on the key alone.
    flags |= key.drawFlags & (2 | 8 | 32 | 64);
    if (pass.pass.hasFadeBit != 0 && (bucketKey >> 1 & 1) != 0)
        flags |= 16;
    // The previous-change bit sits above the mirrored bit and, when there is one, the fade bit, so
    // it is bit 2 with fading and bit 1 without.
    const int32_t previousBit = 1 + pass.pass.hasFadeBit;
    if (pass.pass.hasPreviousBit != 0 && (key.filter.k2 == 1 || key.filter.k2 == 2) &&
        (bucketKey >> previousBit & 1) != 0)
        flags |= 2;
    return flags;
}

// Bit 0 is the mirrored state and the visibility byte sits above it. Instances of one group can
// share a command only if this whole key is equal, since both flags and splits are read from it.
inline uint32_t BucketKeyOf(const DrawGroupScene& scene, const ScenePass& pass, int32_t handle)
{
    return uint32_t(pass.visibility[size_t(handle)]) << 1 | (scene.InstanceOf(handle).mirrored ? 1u : 0u);
}

// The low 24 bits hold the GPU index and the top byte a signed fade. A fade of 40 gives 40 - 127 =
// -87 (0xA9) in the instance's own level and 127 - 40 = 87 (0x57) in the neighbour, so the two
// levels carry opposite values. An instance that isn't fading keeps a top byte of 0.
inline uint32_t ExpectedWord(const DrawGroupScene& scene, const ScenePass& pass, int32_t handle, bool neighbour)
{
    uint32_t word = uint32_t(scene.GpuIndexOf(handle));
    const int32_t fade = pass.fade[size_t(handle)];
    if (fade != kNotFading)
        word |= uint32_t(uint8_t(neighbour ? 127 - fade : fade - 127)) << 24;
    return word;
}

// The whole check of one pass; returns the number of visible pairs.
inline size_t ExpectPassMatchesModel(const DrawGroupScene& scene, const ScenePass& pass, const PassResult& result,
                                     const SharedIndirect& shared)
{
    EXPECT_TRUE(result.ok);
    const auto groups = scene.DrawGroups();
    const auto filters = scene.FilterGroups();
    // With no indirect commands allocated, groups whose k6 is set are expected among the direct
    // commands as well.
    const bool passIndirect = result.allocation.commandCount > 0;
    std::map<int32_t, int32_t> handleOfGpu;
    // Turns a GPU index found in a word back into a handle, which needs the indexes to be
    // distinct.
    for (int32_t h = 0; h < scene.InstanceCount(); ++h)
        handleOfGpu[scene.GpuIndexOf(h)] = h;

    std::vector<std::pair<int32_t, int32_t>> expected, actual;
    for (const DrawGroupInstance& instance : scene.Instances())
    {
        // If no group has the instance's key, g becomes groups.size(). No command can yield that
        // index, so the final comparison fails for a drawn instance.
        const auto g = std::find_if(groups.begin(), groups.end(),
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
        // A filter group whose draw groups produced no commands must not have a range.
        if (filter.drawGroupCount <= 0 || commands == 0)
            continue;
        // The bool also picks the counter, as direct and indirect commands are numbered
        // separately. Ranges of 3 direct, 2 indirect and 4 direct commands start at 0, 0 and 3.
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
    // Catches surplus ranges, which the loop above doesn't visit.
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
            // This index is relative to the pass. The argument records are shared between passes,
            // so the indirect branch adds the pass's firstCommand.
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
                // The offset is in bytes at 20 per record, so record 2 starts at 40.
                EXPECT_EQ(c.argsOffset, uint32_t(argsIndex) * 20);
                EXPECT_EQ(c.tagLow, uint32_t(pass.tag));
                EXPECT_EQ(c.tagHigh, uint32_t(pass.tag >> 32));
                EXPECT_EQ(c.firstInstance, args.firstInstance);
                EXPECT_EQ(args.indexCount, groups[g].submesh.indexCount);
                EXPECT_EQ(args.baseVertex, groups[g].submesh.baseVertex);
                // The topology takes the low three bits and the instance count the rest: 42 is
                // topology 2 with 5 instances.
                EXPECT_EQ(args.countAndTopology & 7, uint32_t(groups[g].submesh.topology));
                first = args.firstInstance;
                count = args.countAndTopology >> 3;
                splits = c.splitBits;
                flags = c.flags;
                // The instance buffer is shared too, so a command's instances must stay within the
                // stretch allocated to this pass.
                EXPECT_GE(first, uint32_t(result.allocation.firstInstance));
                EXPECT_LE(first + count, uint32_t(result.allocation.firstInstance + result.allocation.instanceCount));
            }
            EXPECT_GT(count, 0u);
            for (uint32_t p = first; p < first + count; ++p)
            {
                uint32_t word = 0;
                if (indirect)
                {
                    const IndirectInstanceEntry& entry = shared.instances.at(p);
                    // The entry names its command by the pass-relative index, not by its place in
                    // the shared arguments.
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
                const uint32_t bucketKey = BucketKeyOf(scene, pass, handle);
                // Checked for each instance against the command's single value, so an instance put
                // in the wrong bucket fails here or at the flags.
                EXPECT_EQ(splits, bucketKey >> (1 + OptionalBits(pass)));
                EXPECT_EQ(uint32_t(flags), ExpectedFlags(key, pass, bucketKey));
                EXPECT_EQ(word, ExpectedWord(scene, pass, handle, part.neighbour));
                if (indirect)
                {
                    EXPECT_EQ(shared.instances.at(p).commandAndSplits & 0xFF,
                              uint32_t(pass.visibility[size_t(handle)]) >> OptionalBits(pass));
                }
                actual.emplace_back(int32_t(g), handle);
            }
        }
    }
    // Sorting makes the order of commands irrelevant while keeping duplicates, so a pair drawn
    // twice fails just as a missing one does.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);
    return expected.size();
}

// 48 instances over both meshes and all materials, in two filter settings.
inline void AddMixedInstances(DrawGroupScene& scene)
{
    // The different moduli mix the settings. Instance 17, for example, uses the two-level mesh
    // with kMotion and kSorted, type row 2, filter value 0 and k2 2, and is mirrored. Material and
    // k2 both follow i % 3, so they change together.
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

// The whole chain on the scene: 48 instances built, sorted and bucketed, then two passes that
// share the indirect counters (the first with fade and previous-change bits, two splits and
// statistics; the second with one split), each checked against the model, and finally the
// removal of every draw-group instance, which empties both maps.
inline void RunTwoPassChain(DrawGroupScene& scene)
{
    AddMixedInstances(scene);
    ASSERT_TRUE(PrepareGroups(scene));
    SharedIndirect shared;
    // Entries 0 and 1 are for the first pass's two splits. Entry 2 must still be zero at the end.
    shared.stats.assign(3, DrawCommandStats{0, 0, 0});

    ScenePass first = MakePass(scene, 2, 1, 1);
    first.statsStart = 0;
    first.tag = 0x1122334455667788ull;
    for (int32_t h = 0; h < scene.InstanceCount(); ++h)
    {
        // As 7 and 16 share no factor, 16 consecutive handles take each value once, and handles 0,
        // 16 and 32 are culled. Values 1 to 3 are visible without a split bit, so they add to
        // neither split's statistics.
        first.visibility[size_t(h)] = uint8_t((h * 7) % 16); // some culled, all four bits in play
        // Levels 65 and 192 have a real neighbour (0 and 1); 128 and 129 have a step of 0 and the
        // first two have none.
        const uint8_t lods[] = {0, 1, 64 + 1, 128 + 0, 192 + 0, 128 + 1};
        first.lod[size_t(h)] = lods[h % 6];
        // The fades run from 40 to 84, so they can't collide with the not-fading value 255.
        first.fade[size_t(h)] = h % 4 == 0 ? uint8_t(40 + h) : kNotFading;
    }
    const PassResult a = scene.RunPass(first, shared);
    const size_t pairsA = ExpectPassMatchesModel(scene, first, a, shared);
    // Lower bounds keep the chain from passing on an empty pass or on one that used a single kind
    // of command.
    EXPECT_GT(pairsA, 20u);
    EXPECT_GT(a.direct.size(), 0u);
    EXPECT_GT(a.indirect.size(), 0u);
    EXPECT_EQ(a.allocation.firstCommand, 0);
    EXPECT_EQ(a.allocation.firstInstance, 0);

    // Without optional bits, visibility bit 0 is split 0 itself. Reusing shared makes this pass
    // allocate behind the first one.
    ScenePass second = MakePass(scene, 1, 0, 0);
    second.tag = 0x99;
    for (int32_t h = 0; h < scene.InstanceCount(); ++h)
        second.visibility[size_t(h)] = h % 3 == 0 ? 0 : 1;
    const PassResult b = scene.RunPass(second, shared);
    ExpectPassMatchesModel(scene, second, b, shared);
    EXPECT_EQ(b.allocation.firstCommand, a.allocation.commandCount);
    EXPECT_EQ(b.allocation.firstInstance, a.allocation.instanceCount);
    EXPECT_EQ(shared.counters.commands, a.allocation.commandCount + b.allocation.commandCount);
    EXPECT_EQ(shared.counters.instances, a.allocation.instanceCount + b.allocation.instanceCount);

    // The first pass's statistics: per split, its commands and instances.
    int32_t commands[2] = {}, instances[2] = {};
    // A command counts once in each split it covers: split bits 3 with 5 instances adds one
    // command and 5 instances to both.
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
        // Indirect commands don't carry their count here, so it is read from the shared arguments
        // at the first pass's offset.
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
    std::vector<int32_t> all(scene.Instances().size());
    // These are positions in scene.Instances(), which has an entry for each instance and group,
    // and not instance handles.
    for (size_t i = 0; i < all.size(); ++i)
        all[i] = int32_t(i);
    ASSERT_TRUE(scene.Remove(all));
    EXPECT_EQ(scene.DrawGroupMapEntries(), 0);
    EXPECT_EQ(scene.FilterMapEntries(), 0);
}

} // namespace jobkernels::testing::commands
