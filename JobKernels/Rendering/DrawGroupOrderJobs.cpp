// Laying the draw groups out for drawing (ordered by filter group, each instance handle in its
// group's slice) and selecting the draw-group instances that use given materials or instances.
#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/DrawGroup.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// The search of the selection kernels: a low bound and a remaining count, halved per probe.
template <typename Key>
bool SortedSetContains(const Key* keys, int32_t count, Key key)
{
    int32_t low = 0;
    int32_t remaining = count;
    while (remaining > 0)
    {
        const int32_t probe = low + remaining / 2;
        if (keys[probe] == key)
            return true;
        const int32_t smaller = keys[probe] < key ? 1 : 0;
        if (smaller != 0)
            low = probe + 1;
        remaining = (remaining - smaller) / 2;
    }
    return false;
}

// Positions whose instance's key is in the set, gathered per range and reserved with one atomic
// add; a buffer that fills is flushed, so a range of any size loses no hit.
template <typename Key, typename KeyOf>
uint64_t SelectGroupInstances(void* jobData, WorkStealingRanges* ranges, int32_t jobIndex, KeyOf&& keyOf)
{
    const auto& job = *static_cast<const SelectGroupInstancesJobData*>(jobData);
    const auto* keys = static_cast<const Key*>(job.keys);
    const auto* instances = static_cast<const DrawGroupInstance*>(job.drawGroupInstances->pointer);
    KernelSpan<int32_t>* output = job.output;
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        int32_t hits[kSelectionBufferEntries];
                                        int32_t count = 0;
                                        const auto flush = [&]
                                        {
                                            const int32_t at = AtomicFetchAdd(&output->length, count);
                                            for (int32_t k = 0; k < count; ++k)
                                                output->pointer[at + k] = hits[k];
                                            count = 0;
                                        };
                                        for (int32_t j = begin; j < end; ++j)
                                        {
                                            if (!SortedSetContains(keys, job.keyCount, keyOf(instances[j])))
                                                continue;
                                            if (count == kSelectionBufferEntries)
                                                flush();
                                            hits[count++] = j;
                                        }
                                        flush();
                                    });
}

} // namespace

uint64_t SortDrawGroupsJob(void* jobData, void*, void*, WorkStealingRanges*, int32_t)
{
    const auto& job = *static_cast<const SortDrawGroupsJobData*>(jobData);
    auto* filterGroups = static_cast<FilterGroup*>(job.filterGroups->pointer);
    auto* drawGroups = static_cast<DrawGroup*>(job.drawGroups->pointer);
    const int32_t filterCount = job.filterGroups->length;

    int32_t offset = 0;
    for (int32_t f = 0; f < filterCount; ++f)
    {
        filterGroups[f].drawGroupOffset = offset;
        offset += filterGroups[f].drawGroupCount;
    }
    if (filterCount > 0)
    {
        auto* counters = static_cast<int32_t*>(
            g_EngineFunctions.mallocTracked(uint64_t(filterCount) * 4, 4, BuiltinAllocator::Scratch, 1, 0));
        for (int32_t f = 0; f < filterCount; ++f)
            counters[f] = 0;
        if (job.filterKeyMap != nullptr && job.filterKeyMap->allocatedCount > 0)
        {
            for (int32_t g = 0; g < job.drawGroups->length; ++g)
            {
                const int32_t entry = FilterKeyMap::Find(job.filterKeyMap, drawGroups[g].key.filter);
                if (entry < 0)
                    continue;
                const int32_t f = FilterKeyMap::Values(job.filterKeyMap)[entry];
                if (f < 0 || f >= filterCount)
                    continue;
                const int32_t at = filterGroups[f].drawGroupOffset + counters[f]++;
                // Counts that disagree with the groups never write outside the host's array.
                if (at >= 0 && at < job.sortedLength)
                    job.sorted[at] = g;
            }
        }
        g_EngineFunctions.freeTracked(counters, BuiltinAllocator::Scratch);
    }
    // An entry left unwritten (its group's filter key missing, or counts that disagree with the
    // groups) holds what the host put there; one that names no draw group is passed over.
    const int32_t groupCount = job.drawGroups->length;
    int32_t instanceOffset = 0;
    for (int32_t k = 0; k < job.sortedLength; ++k)
    {
        const int32_t g = job.sorted[k];
        if (g < 0 || g >= groupCount)
            continue;
        DrawGroup& group = drawGroups[g];
        group.instanceOffset = instanceOffset;
        instanceOffset += group.instanceCount;
    }
    return 0;
}

uint64_t BucketGroupInstancesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const BucketGroupInstancesJobData*>(jobData);
    const auto* instances = static_cast<const DrawGroupInstance*>(job.drawGroupInstances->pointer);
    const auto* drawGroups = static_cast<const DrawGroup*>(job.drawGroups->pointer);
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t i = begin; i < end; ++i)
            {
                int32_t group = 0;
                if (!DrawGroupKeyMap::TryGetValue(job.drawGroupKeyMap, instances[i].key, &group))
                    continue;
                const int32_t slot = AtomicFetchAdd(&job.counters[int64_t(group) * kGroupCounterStride], 1);
                job.handles[drawGroups[group].instanceOffset + slot] = instances[i].instanceHandle;
            }
        });
}

uint64_t SelectGroupInstancesByMaterialJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return SelectGroupInstances<uint32_t>(jobData, ranges, jobIndex,
                                          [](const DrawGroupInstance& instance)
                                          { return uint32_t(instance.key.materialIndex); });
}

uint64_t SelectGroupInstancesByInstanceJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    return SelectGroupInstances<int32_t>(jobData, ranges, jobIndex,
                                         [](const DrawGroupInstance& instance) { return instance.instanceHandle; });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
