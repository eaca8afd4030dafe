// Draw-command output: counting the buckets of every draw group's visible instances, laying the
// commands out per filter group with the pass's indirect reservation, and writing the commands,
// indirect arguments, per-instance words and sorting positions.
#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/DrawCommand.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

using TypeValueMap = UnsafeConcurrentHashMapOps<Int16MapKey, int32_t>;

// These three bits are derived from the bucket key in CommandFlags, whereas the mask below them
// passes draw-group flags through at their own bit positions.
constexpr uint32_t kCommandFlagMirror = 1u << 0;
constexpr uint32_t kCommandFlagMotion = 1u << 1;
constexpr uint32_t kCommandFlagFading = 1u << 4;
constexpr uint32_t kCommandFlagsFromDrawFlags = kDrawFlagSortingPosition | kDrawFlagAlways | kDrawFlagUsesProbe;
constexpr uint8_t kNotFading = 255;

// Describes how a bucket key is read for one pass. Bit 0 is the mirror bit, then come the optional
// bits, fading before previous-change, then the split bits. Counting and emitting must use the
// same layout, as the keys stored per slot are decoded with it.
struct BucketLayout
{
    int32_t optionalBits; // fading and previous-change bits below the split bits
    int32_t keyCount;     // 2^(visibility bits + 1), at most kMaxBucketKeys
    uint32_t keyMask;
};

// Four splits with a fade bit but no previous-change bit need 4 + 1 + 1 = 6 bits: 64 keys and mask
// 63. Eight splits with both optional bits would need 11, which is clamped to 9, giving 512 keys.
BucketLayout LayoutOf(const DrawCommandPass& pass)
{
    const int32_t optional = (pass.hasFadeBit != 0 ? 1 : 0) + (pass.hasPreviousBit != 0 ? 1 : 0);
    // A visibility byte has 8 bits, so keys never need more than 9.
    const int32_t bits = int32_t(Min<uint32_t>(pass.splitCount + uint32_t(optional) + 1, 9));
    return BucketLayout{optional, 1 << bits, uint32_t((1 << bits) - 1)};
}

// What the per-instance loops read, taken out of the job record once per call: the loops write
// through pointers that could alias the record, so the compiler would reload each of them per
// instance otherwise.
struct InstanceInputs
{
    const uint8_t* visibility;
    const uint8_t* lodBytes;
    const uint8_t* fadeBytes;
    // Indexed by instance handle and gives a row. rowToSlot is the reverse mapping, and TakesPart
    // requires the two to agree before it trusts a row.
    const int32_t* slotToRow;
    const int32_t* rowToSlot;
    // One bit per row, 64 rows to a word; a set bit marks an instance that needs the mirrored
    // command.
    const uint64_t* mirrorBits;
    const InstanceRef* refs;
    const int32_t* typeIndexOfRow;  // emitting only
    const int32_t* typeBaseIndices; // emitting only
    int32_t handleCount;            // entries of slotToRow
    int32_t rowCount;
};

// The two emitting-only pointers stay null here and are filled in by EmitDrawCommandsJob, so
// WordOf must not be called with the inputs of the counting job. The counts are snapshots: the
// store must not gain or lose rows while a kernel runs.
InstanceInputs InputsOf(const DrawCommandJobData& job)
{
    InstanceInputs in{};
    in.visibility = job.visibility;
    in.lodBytes = job.lodBytes;
    in.fadeBytes = job.fadeBytes;
    in.slotToRow = static_cast<const int32_t*>(job.store.slotToRow->pointer);
    in.rowToSlot = job.store.rowToSlot.data;
    in.mirrorBits = job.store.negativeDeterminantBits.data;
    in.refs = job.store.instanceRefs.data;
    in.handleCount = job.store.slotToRow->length;
    in.rowCount = *job.store.rowCount;
    return in;
}

// The row of instance handle when it takes part in a draw group of LOD lodIndex, else -1;
// neighbour is set when it does only through a cross-fade into that LOD. A handle that names no
// live row (outside slotToRow, freed, or naming a row that another handle holds) takes no part,
// and nothing past the store's arrays is read for it.
inline int32_t TakesPart(const InstanceInputs& in, const DrawGroupKey& key, int32_t handle, bool* neighbour)
{
    *neighbour = false;
    // The unsigned comparison rejects negative handles together with those past the end. It has to
    // come first, because the visibility byte is indexed by the same handle.
    if (uint32_t(handle) >= uint32_t(in.handleCount) || in.visibility[handle] == 0)
        return -1;
    const int32_t row = in.slotToRow[handle];
    // A freed handle can still hold an old row number, and that row may since have gone to another
    // instance. Only the back reference from the row shows that the handle still owns it.
    if (uint32_t(row) >= uint32_t(in.rowCount) || in.rowToSlot[row] != handle)
        return -1;
    // A group with LOD index -1 is not tied to a level, so any visible live instance belongs to it
    // and the LOD byte is not read.
    if (key.lodIndex == -1)
        return row;
    // The low six bits are the instance's own level and the top two select a cross-fade neighbour.
    // Byte 66 is level 2 with (66 - 128) >> 6 = -1, so it also joins level 1. Byte 194 is level 2
    // with (194 - 128) >> 6 = 1, so it also joins level 3.
    const int32_t lod = in.lodBytes[handle];
    const int32_t level = lod & 63;
    if (level == key.lodIndex)
        return row;
    if ((key.drawFlags & kDrawFlagNeighbourLod) == 0 || lod < 64)
        return -1;
    *neighbour = level + ((lod - 128) >> 6) == key.lodIndex;
    return *neighbour ? row : -1;
}

// Visibility is looked up by handle, the mirror bit by row. Visibility 0b101 on a mirrored row
// gives 0b1011 = 11. The mask drops bits the pass does not define and keeps the key inside the
// per-key arrays, which are set up for keyCount entries only.
inline uint32_t BucketKeyOf(const InstanceInputs& in, const BucketLayout& layout, int32_t handle, int32_t row)
{
    const uint32_t mirror = uint32_t(in.mirrorBits[row >> 6] >> (row & 63)) & 1;
    return (uint32_t(in.visibility[handle]) << 1 | mirror) & layout.keyMask;
}

// Integer division drops an incomplete last primitive: 10 indices with topology 2 give (10 / 4) *
// 2 = 4. Topology 4 clamps to one index before subtracting, so an empty range yields 0 and not -1.
// An unlisted topology counts as 0.
int32_t PrimitivesPerInstance(const SubmeshRange& range)
{
    const int32_t n = int32_t(range.indexCount);
    switch (range.topology)
    {
    case 0:
        return n / 3;
    case 2:
        return (n / 4) * 2;
    case 3:
        return n / 2;
    case 4:
        return Max(n, 1) - 1;
    case 5:
        return n;
    default:
        return 0;
    }
}

// Tallies per split in local arrays first, so the shared statistics see at most three atomic adds
// per split and group rather than some for every command. A command visible in several splits is
// counted in each of them.
void AddStatistics(const DrawCommandJobData& job, const BucketLayout& layout, const DrawGroup& group, int32_t firstSlot,
                   int32_t commandCount)
{
    int32_t commands[8] = {};
    int32_t instances[8] = {};
    const int32_t splits = int32_t(Min<uint32_t>(job.pass.splitCount, 8));
    for (int32_t k = 0; k < commandCount; ++k)
    {
        // Shifts out the mirror bit and the optional bits. Without optional bits, key 0b1011
        // leaves 0b101, so the command counts for splits 0 and 2.
        const uint32_t splitBits = uint32_t(job.slotBucketKey[firstSlot + k]) >> (1 + layout.optionalBits);
        for (int32_t s = 0; s < splits; ++s)
        {
            if ((splitBits >> s & 1) == 0)
                continue;
            ++commands[s];
            instances[s] += job.slotVisibleCount[firstSlot + k];
        }
    }
    const int32_t primitives = PrimitivesPerInstance(group.submesh);
    for (int32_t s = 0; s < splits; ++s)
    {
        DrawCommandStats& stats = job.stats[job.statsStart + s];
        if (commands[s] > 0)
            AtomicFetchAdd(&stats.commands, commands[s]);
        if (instances[s] > 0)
        {
            AtomicFetchAdd(&stats.instances, instances[s]);
            // Multiplied as unsigned, so a very large product wraps around instead of being a
            // signed overflow.
            AtomicFetchAdd(&stats.primitives, int32_t(uint32_t(instances[s]) * uint32_t(primitives)));
        }
    }
}

// Builds a histogram of bucket keys over the group's instances, then packs the keys that occurred
// into consecutive command slots. EmitGroup later repeats the same tests on the same handles, so
// visibility, LOD bytes and the store must stay unchanged between the two kernels.
void CountGroup(const DrawCommandJobData& job, const InstanceInputs& in, const BucketLayout& layout, int32_t g)
{
    const DrawGroup& group = static_cast<const DrawGroup*>(job.drawGroups->pointer)[g];
    int32_t counters[kMaxBucketKeys];
    // One bit per key that occurred. It lets the code below find the occupied buckets without
    // scanning up to 512 counters.
    uint64_t used[kMaxBucketKeys / 64] = {};
    for (int32_t key = 0; key < layout.keyCount; ++key)
        counters[key] = 0;
    const int32_t* handles = job.bucketedHandles + group.instanceOffset;
    for (int32_t k = 0; k < group.instanceCount; ++k)
    {
        bool neighbour = false;
        const int32_t row = TakesPart(in, group.key, handles[k], &neighbour);
        if (row < 0)
            continue;
        const uint32_t key = BucketKeyOf(in, layout, handles[k], row);
        ++counters[key];
        used[key >> 6] |= 1ull << (key & 63);
    }
    int32_t commandCount = 0;
    for (uint64_t word : used)
        commandCount += __builtin_popcountll(word);
    // An empty group reserves no slots, but its two entries are still written, because the later
    // kernels read them for groups that draw nothing as well.
    if (commandCount == 0)
    {
        job.groupFirstSlot[g] = 0;
        job.groupCommandCount[g] = 0;
        return;
    }
    // Reserves one contiguous run of slots with a single atomic add. Which group gets which run
    // depends on thread timing, so later code must go through groupFirstSlot and never assume that
    // slots follow group order.
    const int32_t first = AtomicFetchAdd(job.slotCounter, commandCount);
    job.groupFirstSlot[g] = first;
    job.groupCommandCount[g] = commandCount;
    int32_t slot = first;
    // The extra word covers key counts below 64: 4 / 64 + 1 = 1 word. For 512 keys the sum would
    // be 9, and the second condition stops at the 8 words that exist.
    for (int32_t word = 0; word < layout.keyCount / 64 + 1 && word < kMaxBucketKeys / 64; ++word)
    {
        // Takes the lowest set bit, then clears it, so a group's slots are in ascending key order.
        // The k-th slot of a group becomes its k-th command in EmitGroup.
        for (uint64_t bits = used[word]; bits != 0; bits &= bits - 1)
        {
            const int32_t key = word * 64 + __builtin_ctzll(bits);
            job.slotBucketKey[slot] = uint16_t(key);
            job.slotVisibleCount[slot] = counters[key];
            ++slot;
        }
    }
    // Has to follow the loop above, since the statistics are computed from the slot keys and
    // counts it just stored.
    if (job.statsStart >= 0 && job.stats != nullptr)
        AddStatistics(job, layout, group, first, commandCount);
}

// While the layout runs, these totals are also the next free position in each array; at the end
// they are the sizes to allocate.
struct LayoutTotals
{
    int32_t directCommands = 0;
    int32_t directInstances = 0;
    int32_t indirectCommands = 0;
    int32_t indirectInstances = 0;
    int32_t ranges = 0;
};

// Places every filter group's commands and instances in its kind's arrays and writes its range.
LayoutTotals LayOutCommands(const DrawCommandJobData& job, bool allDirect)
{
    // The totals start at zero on each call, and the positions and ranges are overwritten from the
    // beginning. That is why the allocation job can call this again with allDirect set when its
    // reservation fails.
    LayoutTotals totals;
    const auto* filterGroups = static_cast<const FilterGroup*>(job.filterGroups->pointer);
    for (int32_t f = 0; f < job.filterGroups->length; ++f)
    {
        const FilterGroup& filter = filterGroups[f];
        if (filter.drawGroupCount <= 0)
            continue;
        const bool indirect = !allDirect && filter.key.k6 != 0;
        // References to the running totals of the chosen kind, so the same loop serves direct and
        // indirect groups and each kind is numbered from zero within the pass.
        int32_t& commands = indirect ? totals.indirectCommands : totals.directCommands;
        int32_t& instances = indirect ? totals.indirectInstances : totals.directInstances;
        const int32_t firstCommand = commands;
        for (int32_t j = 0; j < filter.drawGroupCount; ++j)
        {
            // Follows the sorted order, which places the commands of one filter group next to each
            // other, so that a single range can cover them.
            const int32_t g = job.sortedDrawGroups[filter.drawGroupOffset + j];
            job.groupFirstCommand[g] = commands;
            const int32_t firstSlot = job.groupFirstSlot[g];
            // Instance positions are a running sum of the visible counts. Slots with 3 and 5
            // instances start at 0 and 3, and the next slot starts at 8.
            for (int32_t s = firstSlot; s < firstSlot + job.groupCommandCount[g]; ++s)
            {
                job.slotFirstInstance[s] = instances;
                instances += job.slotVisibleCount[s];
            }
            commands += job.groupCommandCount[g];
        }
        // A filter group whose draw groups are all empty gets no range. The ranges therefore stay
        // dense, and a range's index need not match its filter group's index.
        if (commands == firstCommand)
            continue;
        CommandRange range{};
        range.isIndirect = indirect ? 1 : 0;
        range.firstCommand = uint32_t(firstCommand);
        range.commandCount = uint32_t(commands - firstCommand);
        range.k1 = uint32_t(filter.key.k1);
        range.k5 = filter.key.k5;
        range.k0 = filter.key.k0;
        range.kind = indirect ? kRangeKindIndirect : kRangeKindDirect;
        range.k2 = uint8_t(filter.key.k2);
        range.k3 = uint8_t(filter.key.k3);
        range.one = 1;
        range.k4 = filter.key.k4;
        job.output->ranges[totals.ranges++] = range;
    }
    return totals;
}

// A count of zero gives a null pointer rather than an empty block. The count is widened before the
// multiplication, so the byte size is computed in 64 bits.
void* AllocateOutput(int32_t count, uint64_t elementSize)
{
    if (count <= 0)
        return nullptr;
    return g_EngineFunctions.unsafeMalloc(uint64_t(count) * elementSize, 4, BuiltinAllocator::Output, 0);
}

struct GroupEmitter
{
    const DrawCommandJobData& job;
    const BucketLayout& layout;
    bool indirect;
    IndirectAllocation allocation;
};

// Combines what differs per bucket (mirror, fading, motion) with what is common to the draw group.
// The optional key bits are looked at only if the pass has them; otherwise the same positions hold
// split bits.
uint32_t CommandFlags(const DrawCommandJobData& job, const BucketLayout& layout, const DrawGroupKey& key,
                      uint32_t bucketKey)
{
    uint32_t flags = (bucketKey & 1) != 0 ? kCommandFlagMirror : 0;
    flags |= key.drawFlags & kDrawFlagMaterialBit1;
    flags |= key.drawFlags & kCommandFlagsFromDrawFlags;
    const uint32_t fadeBit = job.pass.hasFadeBit != 0 ? (bucketKey >> 1) & 1 : 0;
    if (fadeBit != 0)
        flags |= kCommandFlagFading;
    if (job.pass.hasPreviousBit != 0 && (key.filter.k2 == 1 || key.filter.k2 == 2))
    {
        // The previous-change bit is key bit 2 when a fade bit sits below it, and bit 1 when it
        // does not.
        const int32_t previousBit = 1 + (job.pass.hasFadeBit != 0 ? 1 : 0);
        if ((bucketKey >> previousBit & 1) != 0)
            flags |= kCommandFlagMotion;
    }
    return flags;
}

// The base of the instance's type plus its slot within the type gives the GPU index. It must stay
// below 2^24, because the fade step is combined into the top byte with a plain OR.
inline VisibleInstanceWord WordOf(const InstanceInputs& in, int32_t handle, int32_t row, bool neighbour)
{
    const InstanceRef ref = in.refs[row];
    const int32_t typePosition = in.typeIndexOfRow[InstanceRefTypeRow(ref)];
    VisibleInstanceWord word = uint32_t(InstanceRefTypeSlot(ref) + in.typeBaseIndices[typePosition]);
    const int32_t fade = in.fadeBytes[handle];
    if (fade != kNotFading)
    {
        // The two levels of a cross-fade get opposite steps. Fade byte 100 gives -27 on the
        // instance's own level, stored as 229, and 27 on the neighbour level. The cast to uint8_t
        // keeps the sign from spreading over the index bits.
        const int32_t step = neighbour ? 127 - fade : fade - 127;
        word |= uint32_t(uint8_t(step)) << 24;
    }
    return word;
}

// Works in two passes: first it writes one command per slot and notes where that command's
// instances go, then it walks the handles again and drops each instance word into its bucket's
// span. Each group writes only the positions laid out for it, so groups can run in parallel
// without atomics.
void EmitGroup(const DrawCommandJobData& job, const InstanceInputs& in, const BucketLayout& layout,
               const IndirectAllocation& allocation, int32_t g)
{
    const int32_t commandCount = job.groupCommandCount[g];
    if (commandCount <= 0)
        return;
    const DrawGroup& group = static_cast<const DrawGroup*>(job.drawGroups->pointer)[g];
    const DrawGroupKey& key = group.key;
    // The allocation's rule: indirect only where the key allows it and the pass reserved indirect
    // space, which is exactly when the allocation laid the group out as indirect.
    const bool indirect = key.filter.k6 != 0 && job.indirectEnabled >= 1 && allocation.commandCount > 0;
    DrawCommandOutput& output = *job.output;
    // Stays zero for a pass without a type value map.
    int32_t typeValue = 0;
    if (job.typeValues.data != nullptr)
        TypeValueMap::TryGetValue(job.typeValues, uint16_t(key.typeRow), &typeValue);

    // Per bucket key: the next instance position, the end of the command's instances and its
    // command index. Keys of no command have an empty span, so no instance is written for them.
    int32_t cursor[kMaxBucketKeys];
    int32_t end[kMaxBucketKeys];
    // Left uninitialised on purpose: an entry is read only after the cursor test in the instance
    // loop has passed, which happens only for keys that were given a command.
    int32_t commandOf[kMaxBucketKeys];
    for (int32_t k = 0; k < layout.keyCount; ++k)
    {
        cursor[k] = 0;
        end[k] = 0;
    }
    const int32_t firstSlot = job.groupFirstSlot[g];
    const int32_t firstCommand = job.groupFirstCommand[g];
    // Sorting positions share one array with the direct commands first. With 10 direct commands,
    // indirect command 2 uses entry 12, which starts at float 36.
    const int32_t sortingBase = indirect ? output.directCommandCount : 0;
    // A group the allocation did not lay out (its filter group missing or counted empty) keeps
    // whatever its entries held before; it is skipped rather than written past the arrays.
    const int32_t kindCommands = indirect ? allocation.commandCount : output.directCommandCount;
    const int32_t kindInstances = indirect ? allocation.instanceCount : output.visibleInstanceCount;
    if (firstCommand < 0 || int64_t(firstCommand) + commandCount > kindCommands)
        return;
    // Checks all spans before the first write, so a group is either emitted with all its commands
    // or skipped whole.
    for (int32_t k = 0; k < commandCount; ++k)
    {
        const int32_t first = job.slotFirstInstance[firstSlot + k];
        if (first < 0 || int64_t(first) + job.slotVisibleCount[firstSlot + k] > kindInstances)
            return;
    }
    for (int32_t k = 0; k < commandCount; ++k)
    {
        const int32_t slot = firstSlot + k;
        // The mask keeps the stored key within the entries cleared above, which the three per-key
        // arrays are indexed by.
        const uint32_t bucketKey = job.slotBucketKey[slot] & layout.keyMask;
        const int32_t command = firstCommand + k;
        const uint32_t flags = CommandFlags(job, layout, key, bucketKey);
        const uint16_t splitBits = uint16_t(bucketKey >> (1 + layout.optionalBits));
        const int32_t sortingIndex = (flags & kDrawFlagSortingPosition) != 0 ? (command + sortingBase) * 3 : 0;
        const int32_t first = job.slotFirstInstance[slot];
        const int32_t count = job.slotVisibleCount[slot];
        // A command with first instance 3 and 5 instances gets cursor 3 and end 8. The instance
        // loop advances the cursor up to, but not including, the end.
        cursor[bucketKey] = first;
        end[bucketKey] = first + count;
        commandOf[bucketKey] = command;
        if (!indirect)
        {
            output.directCommands[command] = DirectDrawCommand{int32_t(flags),
                                                               typeValue,
                                                               uint32_t(key.materialIndex),
                                                               splitBits,
                                                               uint16_t(key.probeIndex),
                                                               sortingIndex,
                                                               uint32_t(first),
                                                               uint32_t(count),
                                                               uint32_t(key.meshIndex),
                                                               uint16_t(key.submeshIndex),
                                                               uint16_t(key.lodIndex)};
            continue;
        }
        // Command and instance positions are local to the pass. Adding the start of the pass's
        // reservation turns them into positions in the buffers that all passes of the frame share.
        const int32_t argsIndex = allocation.firstCommand + command;
        const uint32_t sharedFirst = uint32_t(first + allocation.firstInstance);
        const SubmeshRange& range = group.submesh;
        // The count sits above three bits of topology: 5 instances with topology 2 give 5 << 3 | 2
        // = 42.
        job.indirectArgs[argsIndex] = IndirectArgsRecord{range.indexCount, range.indexStart, range.baseVertex,
                                                         sharedFirst, uint32_t(count) << 3 | uint32_t(range.topology)};
        // The command goes into the pass's own array at its local index, while its arguments live
        // in the shared buffer. The last field is their byte offset at 20 bytes per
        // IndirectArgsRecord, so arguments index 7 gives 140. The 64-bit tag is stored as two
        // separate halves.
        output.indirectCommands[command] = IndirectDrawCommand{int32_t(flags),
                                                               typeValue,
                                                               uint32_t(key.materialIndex),
                                                               splitBits,
                                                               uint16_t(key.probeIndex),
                                                               sortingIndex,
                                                               sharedFirst,
                                                               uint32_t(key.meshIndex),
                                                               uint32_t(range.topology),
                                                               uint32_t(job.indirectTag),
                                                               0,
                                                               0,
                                                               uint32_t(job.indirectTag >> 32),
                                                               uint32_t(argsIndex) * 20};
    }

    // In handle order within each bucket. The row always comes from the handle: the words
    // written hold GPU indices, not rows.
    int32_t lastRow = -1;
    const int32_t* handles = job.bucketedHandles + group.instanceOffset;
    for (int32_t k = 0; k < group.instanceCount; ++k)
    {
        const int32_t handle = handles[k];
        bool neighbour = false;
        const int32_t row = TakesPart(in, key, handle, &neighbour);
        if (row < 0)
            continue;
        const uint32_t bucketKey = BucketKeyOf(in, layout, handle, row);
        // Skips an instance whose bucket has no command or whose span is already full, so the
        // writes below cannot run into another command's instances.
        if (cursor[bucketKey] >= end[bucketKey])
            continue;
        const int32_t position = cursor[bucketKey]++;
        const VisibleInstanceWord word = WordOf(in, handle, row, neighbour);
        if (indirect)
        {
            // Taken from the visibility byte, which has no mirror bit, so the shift is one less
            // than for a bucket key. With two optional bits, 0b1110 leaves 0b11. At most eight
            // bits remain, which fit below the command index.
            const uint32_t splits = uint32_t(in.visibility[handle]) >> layout.optionalBits;
            job.indirectInstances[position + allocation.firstInstance] =
                IndirectInstanceEntry{uint32_t(commandOf[bucketKey]) << 8 | splits, word};
        }
        else
        {
            output.visibleInstances[position] = word;
        }
        lastRow = row;
    }

    if ((key.drawFlags & kDrawFlagSortingPosition) != 0 && lastRow >= 0 && output.sortingPositions != nullptr)
    {
        const float* center = job.store.worldBounds.data[lastRow].center;
        float* position = output.sortingPositions + int64_t(firstCommand + sortingBase) * 3;
        position[0] = center[0];
        position[1] = center[1];
        position[2] = center[2];
    }
}

} // namespace

// Must have finished for all draw groups before AllocateDrawCommandOutputJob starts, because the
// layout reads the slot counts of the whole pass. The key layout and the inputs are worked out
// once per call and only read by the ranges.
uint64_t CountDrawCommandsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const DrawCommandJobData*>(jobData);
    const BucketLayout layout = LayoutOf(job.pass);
    const InstanceInputs in = InputsOf(job);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t g = begin; g < end; ++g)
                                            CountGroup(job, in, layout, g);
                                    });
}

// Ignores the work-stealing ranges and does the whole pass in one call, since every position
// depends on the sums before it. Only the counters shared with other passes are updated
// atomically.
uint64_t AllocateDrawCommandOutputJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    const auto& job = *static_cast<const DrawCommandJobData*>(jobData);
    // Cleared first: a pass that reserves nothing must not leave last frame's reservation behind.
    *job.indirectAllocation = IndirectAllocation{0, 0, 0, 0};
    // A pass with indirect output disabled reserves nothing in the buffers the frame shares.
    bool allDirect = job.indirectInstanceCapacity < 1 || job.indirectEnabled < 1;
    // Comes before the reservation, because its totals are the amounts to reserve. The positions
    // it writes are local to the pass and so do not depend on where the reservation lands.
    LayoutTotals totals = LayOutCommands(job, allDirect);
    if (!allDirect)
    {
        // The value before the add is the start of this pass's share: with 10 commands already
        // taken, adding 4 reserves 10 to 13. Other passes can add at the same time and still get
        // separate shares.
        const int32_t oldCommands = AtomicFetchAdd(&job.indirectCounters->commands, totals.indirectCommands);
        const int32_t oldInstances = AtomicFetchAdd(&job.indirectCounters->instances, totals.indirectInstances);
        // Commands and instances must both fit, or the pass goes fully direct. The sums are made
        // in 64 bits so that counters close to the int32 limit cannot wrap and appear to fit.
        if (int64_t(oldCommands) + totals.indirectCommands <= job.indirectCommandCapacity &&
            int64_t(oldInstances) + totals.indirectInstances <= job.indirectInstanceCapacity)
        {
            *job.indirectAllocation =
                IndirectAllocation{oldCommands, totals.indirectCommands, oldInstances, totals.indirectInstances};
        }
        else
        {
            // The counters keep what was added: other passes may have reserved after it.
            totals = LayOutCommands(job, true);
        }
    }

    // Every kind not allocated gets a null pointer and a zero count, never last frame's.
    DrawCommandOutput& output = *job.output;
    // The literal sizes here and below are those asserted for the element types: 36 for a direct
    // command, 4 for an instance word and 52 for an indirect command. They have to change together
    // with the structs.
    output.directCommands = static_cast<DirectDrawCommand*>(AllocateOutput(totals.directCommands, 36));
    output.visibleInstances =
        static_cast<VisibleInstanceWord*>(AllocateOutput(totals.directCommands > 0 ? totals.directInstances : 0, 4));
    // EmitGroup checks its positions against these counts, so they must describe exactly what was
    // allocated.
    output.directCommandCount = totals.directCommands;
    output.visibleInstanceCount = totals.directCommands > 0 ? totals.directInstances : 0;
    output.indirectCommands = static_cast<IndirectDrawCommand*>(AllocateOutput(totals.indirectCommands, 52));
    output.indirectCommandCount = totals.indirectCommands;
    // Three floats, 12 bytes, for each command of both kinds, in the order that EmitGroup's
    // sorting base expects.
    output.sortingPositions = static_cast<float*>(AllocateOutput(totals.directCommands + totals.indirectCommands, 12));
    output.rangeCount = totals.ranges;
    return 0;
}

// Needs the finished output record and reservation of AllocateDrawCommandOutputJob. The
// reservation is copied once and then decides for each group whether it is written as direct or
// indirect.
uint64_t EmitDrawCommandsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const DrawCommandJobData*>(jobData);
    const BucketLayout layout = LayoutOf(job.pass);
    const IndirectAllocation allocation = *job.indirectAllocation;
    InstanceInputs in = InputsOf(job);
    // Fills the two pointers that InputsOf leaves null; WordOf uses them to find the base index of
    // an instance's type.
    in.typeIndexOfRow = static_cast<const int32_t*>(job.typeIndexOfRow->pointer);
    in.typeBaseIndices = job.typeBaseIndices;
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t g = begin; g < end; ++g)
                                            EmitGroup(job, in, layout, allocation, g);
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
