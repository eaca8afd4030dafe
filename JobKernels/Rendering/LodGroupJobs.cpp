// The LOD-group kernels: registering and unregistering groups by key, filling their records from
// the host's packed data, refreshing their size-dependent distances, and advancing the
// per-instance cross-fade states.
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "JobKernels/Rendering/LodGroup.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Packed heights, fade widths and other 16-bit fractions map 0 to 0.0 and 65535 to 1.0; 32768, for
// example, becomes about 0.500008.
constexpr float kPackedScale = 65535.0f;
// A step of 128 ends a fade from any state, so a longer frame finishes it rather than wrapping
// round into the same or the other direction.
constexpr int32_t kMaxCrossFadeStep = 128;

float Unpack(uint16_t value)
{
    // The result lies in 0 to 1, so a height can't exceed the 1.0 that the level loops use as the
    // height before level 0.
    return Min(float(value) / kPackedScale, 1.0f);
}

// The range over which level k fades out, from its switch height h, the previous level's
// (1 above the first level) and its fade width.
float FadeRange(float size, float previousHeight, float height, float width)
{
    // The width blends from this level's height (0) to the previous one's (1), and the range is
    // the difference between the two distances. With size 10, previous height 1, height 0.5 and
    // width 0.5, the blended height is 0.75 and the range is 20 - 13.33 = 6.67. Width 0 gives 0
    // for a non-zero height. Heights that rise from one level to the next would give a negative
    // range, which Max turns into 0.
    return Max(0.0f, size / height - size / ((previousHeight - height) * width + height));
}

int32_t LevelCount(int32_t lodCount)
{
    // Keeps the loops inside the fixed per-level arrays of the records; a negative count becomes 0
    // levels.
    return Min(Max(lodCount, 0), kMaxLodLevels);
}

// Clears what an earlier owner of the index may have left, so that a later registration of the
// same key doesn't count its renderers again. The record must already lie within the vector, so
// recycled indices can be reset at once, but new ones only after ResizeRecords.
void ResetIssuedRecord(UnsafeVector* lodGroups, int32_t index)
{
    LodGroupRecord& record = static_cast<LodGroupRecord*>(lodGroups->pointer)[index];
    record.valid = 0;
    record.rendererCount = 0;
}

void ResizeRecords(UnsafeVector* records, int32_t count, int32_t elementSize, int32_t alignment)
{
    // Capacity goes up to a power of two, so 5 records ask for room for 8, and calls that add a
    // few groups at a time seldom reallocate. Entries the new length exposes are not initialised
    // here.
    if (count > records->capacity)
        UnsafeVectorSetCapacity(records, &records->allocator, int32_t(NextPowerOfTwo(count)), elementSize, alignment);
    records->length = count;
}

// CrossFade step for a frame: 127 steps per kCrossFadeSeconds, truncated; never negative and
// never more than one whole fade (NaN counts as no time).
int32_t CrossFadeStep(float deltaTime)
{
    // The division is done in double before truncation. A frame lasting half of kCrossFadeSeconds
    // gives 63.5 and so 63 steps.
    const double steps = double(deltaTime) / kCrossFadeSeconds * 127.0;
    if (!(steps > 0.0))
        return 0;
    // This test must come before the cast: converting a double outside the int32_t range, infinity
    // included, is undefined behaviour.
    if (steps >= double(kMaxCrossFadeStep))
        return kMaxCrossFadeStep;
    return int32_t(steps);
}

} // namespace

// Gives each key of the lists an index, reusing the known one or taking a free or new one, and
// returns the sum of the renderer counts already stored for known keys. The map and both index
// counters change as the loop runs, but the record vectors grow only once, after it. Until then no
// record at or above the initial length may be touched.
int32_t RegisterLodGroups(const void* keyListsView, void* lodGroupsPointer, void* lodGroupCullsPointer,
                          void* keyMapPointer, void* freeIndicesPointer, int32_t* outIndices)
{
    const auto& keyLists = *static_cast<const KernelSpan<const UnsafeVector>*>(keyListsView);
    auto* lodGroups = static_cast<UnsafeVector*>(lodGroupsPointer);
    auto* lodGroupCulls = static_cast<UnsafeVector*>(lodGroupCullsPointer);
    const auto& keyMap = *static_cast<const UnsafeConcurrentHashMap*>(keyMapPointer);
    auto* freeIndices = static_cast<UnsafeVector*>(freeIndicesPointer);
    const int32_t* freeList = static_cast<const int32_t*>(freeIndices->pointer);

    int32_t freeCount = freeIndices->length;
    const int32_t initialCount = lodGroups->length;
    int32_t count = initialCount;
    int32_t result = 0;
    // Runs on across the lists, so outIndices needs room for all keys together: after a list of 2
    // keys, the next list's first index goes to slot 2.
    int32_t position = 0;
    for (int32_t list = 0; list < keyLists.length; ++list)
    {
        const UnsafeVector& keys = keyLists.pointer[list];
        for (int32_t i = 0; i < keys.length; ++i, ++position)
        {
            const uint64_t key = static_cast<const uint64_t*>(keys.pointer)[i];
            // The lookup also finds keys added earlier in this call, so a repeated key gets the
            // same index as its first occurrence.
            const int32_t entry = LodGroupKeyMap::Find(keyMap.data, key);
            if (entry >= 0)
            {
                const int32_t index = LodGroupKeyMap::Values(keyMap.data)[entry];
                // An index handed out by this call has no renderers yet, whatever its record held.
                if (index < initialCount)
                    result += static_cast<const LodGroupRecord*>(lodGroups->pointer)[index].rendererCount;
                outIndices[position] = index;
                continue;
            }
            int32_t index;
            if (freeCount > 0)
            {
                // Free indices are taken from the end. With 4 records and free indices 1 and 3,
                // three new keys receive 3, 1 and then 4.
                index = freeList[--freeCount];
                ResetIssuedRecord(lodGroups, index);
            }
            else
            {
                // Only the local count moves here; the record for this index exists once
                // ResizeRecords has run.
                index = count++;
            }
            LodGroupKeyMap::TryAdd(keyMap.data, key, index, false, keyMap.allocator);
            outIndices[position] = index;
        }
    }
    // Dropping the tail removes the indices just handed out; leaving the old length would let a
    // later call issue them again.
    freeIndices->length = freeCount;
    // Both vectors get the same length because one index addresses a group in each of them.
    ResizeRecords(lodGroups, count, int32_t(sizeof(LodGroupRecord)), int32_t(alignof(LodGroupRecord)));
    ResizeRecords(lodGroupCulls, count, int32_t(sizeof(LodGroupCullRecord)), int32_t(alignof(LodGroupCullRecord)));
    for (int32_t index = initialCount; index < count; ++index)
        ResetIssuedRecord(lodGroups, index);
    return result;
}

// Removes each known key, puts its index on the free list that RegisterLodGroups draws from, and
// returns the sum of the renderer counts the removed groups had stored. Unknown keys are skipped.
// A key listed twice is no longer found the second time, so its index is freed and counted once.
int32_t UnregisterLodGroups(const void* keysView, void* lodGroupsDataPointer, void* keyMapDataPointer,
                            void* freeIndicesPointer)
{
    const auto& keys = *static_cast<const KernelSpan<const uint64_t>*>(keysView);
    LodGroupRecord* lodGroups = *static_cast<LodGroupRecord**>(lodGroupsDataPointer);
    ConcurrentHashMapData* keyMap = *static_cast<ConcurrentHashMapData**>(keyMapDataPointer);
    auto* freeIndices = static_cast<UnsafeVector*>(freeIndicesPointer);
    int32_t result = 0;
    for (int32_t i = 0; i < keys.length; ++i)
    {
        if (keyMap == nullptr || keyMap->allocatedCount <= 0)
            break;
        const int32_t entry = LodGroupKeyMap::Find(keyMap, keys.pointer[i]);
        if (entry < 0)
            continue;
        // The index has to be read before Remove, while the entry still belongs to this key.
        const int32_t index = LodGroupKeyMap::Values(keyMap)[entry];
        LodGroupKeyMap::Remove(keyMap, keys.pointer[i], false);
        UnsafeVectorAppend(freeIndices, &freeIndices->allocator, index);
        lodGroups[index].valid = 0;
        // Clearing valid leaves rendererCount in place, so it can still be added here;
        // ResetIssuedRecord zeroes it when the index is issued again.
        result += lodGroups[index].rendererCount;
    }
    return result;
}

// Each range pairs a run of items in one source with a run of entries in job.indices, and workers
// steal whole ranges. Records are written without locks, so no two items being processed at once
// may name the same index.
uint64_t UpdateLodGroupsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const UpdateLodGroupsJobData*>(jobData);
    const bool hasForcedMasks = (job.flags & kUpdateLodGroupsForcedMasks) != 0;
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t r = begin; r < end; ++r)
            {
                const SourceRange& range = job.ranges[r];
                const int32_t source = range.sourceIndex;
                for (int32_t i = 0; i < range.count; ++i)
                {
                    const uint32_t item = range.sourceOffset + uint32_t(i);
                    // The source data and the index list have separate offsets: with sourceOffset
                    // 10 and indexOffset 40, item 2 of the range reads source element 12 and
                    // writes the group named by indices[42].
                    const int32_t index = job.indices[range.indexOffset + uint32_t(i)];
                    const PackedLodGroup& packed = job.packedGroups[source][item];
                    const uint8_t mode = job.fadeModes[source][item];
                    const float size = job.worldSizes[source][item];
                    const int32_t levels = LevelCount(packed.lodCount);
                    const bool noFade = (mode & kFadeModeMask) == kFadeModeNone || job.fadeEnabled == 0;
                    int32_t renderers = 0;
                    for (int32_t k = 0; k < levels; ++k)
                        renderers += packed.rendererCounts[k];
                    // Groups without fading store 0 renderers, so the totals that registering and
                    // unregistering return cover only groups that fade.
                    const int32_t fadingRenderers = noFade ? 0 : renderers;

                    LodGroupRecord& group = job.lodGroups[index];
                    LodGroupCullRecord& cull = job.lodGroupCulls[index];
                    group.valid = 1;
                    group.lodCount = levels;
                    group.rendererCount = fadingRenderers;
                    const Float3& position = job.referencePositions[source][item];
                    cull.referencePosition[0] = position.x;
                    cull.referencePosition[1] = position.y;
                    cull.referencePosition[2] = position.z;
                    cull.worldSize = size;
                    // The mask arrays are read only when the flag is set; otherwise the mask is
                    // cleared, as a reused record may hold an old one.
                    cull.forcedLodMask = hasForcedMasks ? job.forcedLodMasks[source][item] : 0;
                    cull.lodCount = uint32_t(levels);
                    // Workers share this total, hence the atomic add.
                    AtomicFetchAdd(job.rendererTotal, fadingRenderers);

                    const bool animated = (mode & kFadeModeMask) == kFadeModeAnimated;
                    // With no levels, levels - 1 below would index rendererCounts at -1.
                    if (animated && levels == 0)
                        continue;
                    int32_t firstRanged = 0;
                    if (animated)
                    {
                        // In an animated group, levels before firstRanged are marked animated and
                        // the rest use a distance range. With 3 levels that is normally level 2
                        // alone; if level 2 has exactly one renderer and the skip flag is set, it
                        // is levels 1 and 2. Max keeps a one-level group at 0. Other modes start
                        // at 0, so every level can have a range.
                        firstRanged = levels - 1;
                        if (packed.rendererCounts[firstRanged] == 1 && (mode & kFadeModeSkipSingleLastLevel) != 0)
                            firstRanged = Max(levels - 2, 0);
                    }
                    float previousHeight = 1.0f;
                    for (int32_t k = 0; k < levels; ++k)
                    {
                        const float height = Unpack(packed.heights[k]);
                        group.heights[k] = height;
                        // The per-level fields are zeroed first because the branches below set
                        // only some of them and the record may have been used before.
                        group.fadeWidths[k] = 0.0f;
                        const float distance = size / height;
                        // Size 10 and height 0.5 give a distance of 20, stored as 400.
                        cull.distancesSquared[k] = distance * distance;
                        cull.animatedLevels[k] = 0;
                        cull.fadeRanges[k] = 0.0f;
                        // This branch doesn't look at noFade, so animated levels stay marked even
                        // when fadeEnabled is 0.
                        if (animated && k < firstRanged)
                        {
                            cull.animatedLevels[k] = 1;
                        }
                        else if (!noFade && k >= firstRanged)
                        {
                            const float width = Unpack(packed.fadeWidths[k]);
                            group.fadeWidths[k] = width;
                            cull.fadeRanges[k] = FadeRange(size, previousHeight, height, width);
                        }
                        previousHeight = height;
                    }
                }
            }
        });
}

// Redoes the position, size and distances of registered groups from the heights, widths and
// animated marks that UpdateLodGroupsJob stored, so the packed data isn't needed again. Level
// counts and forced masks stay as they are, and keys not in the map are skipped.
uint64_t ComputeLodDistancesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const ComputeLodDistancesJobData*>(jobData);
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t r = begin; r < end; ++r)
            {
                const SourceRange& range = job.ranges[r];
                const int32_t source = range.sourceIndex;
                for (int32_t i = 0; i < range.count; ++i)
                {
                    const uint32_t item = range.sourceOffset + uint32_t(i);
                    const int32_t entry = LodGroupKeyMap::Find(job.keyMap, job.keys[source][item]);
                    if (entry < 0)
                        continue;
                    const int32_t index = LodGroupKeyMap::Values(job.keyMap)[entry];
                    const float size = job.worldSizes[source][item];
                    const Float3& position = job.referencePositions[source][item];
                    LodGroupCullRecord& cull = job.lodGroupCulls[index];
                    const LodGroupRecord& group = job.lodGroups[index];
                    cull.worldSize = size;
                    cull.referencePosition[0] = position.x;
                    cull.referencePosition[1] = position.y;
                    cull.referencePosition[2] = position.z;
                    const int32_t levels = LevelCount(group.lodCount);
                    float previousHeight = 1.0f;
                    for (int32_t k = 0; k < levels; ++k)
                    {
                        const float height = group.heights[k];
                        const float distance = size / height;
                        cull.distancesSquared[k] = distance * distance;
                        // Animated levels take no range. Levels stored with width 0 go through
                        // FadeRange, where the two distances cancel for a non-zero height.
                        cull.fadeRanges[k] = job.useFadeRanges == 0 || cull.animatedLevels[k] != 0
                                                 ? 0.0f
                                                 : FadeRange(size, previousHeight, height, group.fadeWidths[k]);
                        previousHeight = height;
                    }
                }
            }
        });
}

uint64_t AdvanceCrossFadeJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const AdvanceCrossFadeJobData*>(jobData);
    // Computed once per call, so every state it advances moves by the same amount.
    const int32_t step = CrossFadeStep(job.deltaTime);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t i = begin; i < end; ++i)
                                        {
                                            const uint8_t state = job.states[i];
                                            if (state == kCrossFadeFinished)
                                                continue;
                                            // The sum is cut to 8 bits, and the high bit tells the
                                            // two halves apart. From 100, a step of 26 gives 126
                                            // and the fade goes on, while 27 gives 127 and ends
                                            // it. From 200, a step of 55 gives 255, and adding 1
                                            // wraps to 0, which ends it too.
                                            const uint8_t next = uint8_t(state + step);
                                            // Crossing the top of its half ends a fade: 127 for the lower, 255 (or
                                            // wrapping) for the upper.
                                            const bool crossed = ((uint8_t(next + 1) ^ state) & 0x80) != 0;
                                            job.states[i] = crossed ? kCrossFadeFinished : next;
                                        }
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
