// The mesh registry's kernels: registering new meshes from many workers, rebuilding the records
// of changed meshes, and finding the instances that a mesh or material change affects.
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Rendering/MeshRecord.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

int32_t RangeCount(const MeshDescriptor& descriptor)
{
    // A lodCount of 0 or less counts as one level, so 3 submeshes give 3 ranges with lodCount 0
    // and 12 with lodCount 4.
    return int32_t(descriptor.submeshCount) * Max(1, descriptor.lodCount);
}

void AssignRanges(SubmeshRangeList* list, const SubmeshRange* ranges, int32_t count)
{
    // The requested capacity is the next power of two, so 5 ranges ask for room for 8.
    AssignInlineVector(list, ranges, count, int32_t(NextPowerOfTwo(count)));
}

bool SameRange(const SubmeshRange& a, const SubmeshRange& b)
{
    return a.topology == b.topology && a.baseVertex == b.baseVertex && a.indexStart == b.indexStart &&
           a.indexCount == b.indexCount;
}

// Floats compare as ordered-equal, so a NaN always counts as a change.
bool MeshUnchanged(const MeshRecord& record, const MeshDescriptor& descriptor, const SubmeshRange* ranges,
                   int32_t count)
{
    // Comparing the lengths here keeps the loop below within the stored list. meshIndex isn't
    // compared, and UpdateMeshes doesn't change it either.
    if (record.lodCount != descriptor.lodCount || !(record.lodSlope == descriptor.lodSlope) ||
        !(record.lodOffset == descriptor.lodOffset) || record.ranges.length != count)
        return false;
    const SubmeshRange* stored = record.ranges.Data();
    for (int32_t i = 0; i < count; ++i)
    {
        if (!SameRange(stored[i], ranges[i]))
            return false;
    }
    return true;
}

// One set lookup per material, stopping at the first hit; an instance without materials is never
// affected.
bool AnyMaterialIn(const MaterialIdList& materials, const UnsafeHashContainer& set)
{
    const uint64_t* ids = materials.Data();
    for (int32_t i = 0; i < materials.length; ++i)
    {
        if (UnsafeHashContainerFind(&set, ids[i]) >= 0)
            return true;
    }
    return false;
}

// Per-range hits, reserved in the shared output with one atomic add per flush.
class HitBuffer
{
public:
    explicit HitBuffer(KernelSpan<uint64_t>* output) : m_Output(output) {}

    void Append(uint64_t id)
    {
        // Emptying a full buffer before the write keeps m_Count a valid slot. Ids still buffered
        // at the end reach the output only through a final Flush.
        if (m_Count == kAffectedInstanceBufferEntries)
            Flush();
        m_Ids[m_Count++] = id;
    }

    void Flush()
    {
        // The add returns the old length, which gives this worker a block of its own. If the
        // length is 40 and two workers flush 128 and 5 ids in that order, they fill 40 to 167 and
        // 168 to 172. Nothing checks the capacity here, so the output must have room for every
        // hit, and the order of ids depends on the workers.
        const int32_t at = AtomicFetchAdd(&m_Output->length, m_Count);
        if (m_Count > 0)
            std::memcpy(m_Output->pointer + at, m_Ids, size_t(m_Count) * sizeof(uint64_t));
        m_Count = 0;
    }

private:
    KernelSpan<uint64_t>* m_Output;
    int32_t m_Count = 0;
    uint64_t m_Ids[kAffectedInstanceBufferEntries];
};

} // namespace

// Builds a record with its own copy of the mesh's ranges, then tries to add it to the shared map.
// After a successful add the map's record owns the heap list, so only a rejected record may be
// released here.
uint64_t RegisterMeshesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const RegisterMeshesJobData*>(jobData);
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t i = begin; i < end; ++i)
            {
                const MeshDescriptor& descriptor = job.descriptors[i];
                MeshRecord record = {
                    job.meshIndices[i], descriptor.lodCount, descriptor.lodSlope, descriptor.lodOffset, {}};
                // The list is filled before the record goes into the map, where other workers may
                // find it at once.
                AssignRanges(&record.ranges, job.ranges + job.firstRanges[i], RangeCount(descriptor));
                // A mesh already registered (by another worker too) keeps its record: the new one
                // goes, and with it its heap list.
                if (!MeshMap::TryAddConcurrent(job.meshMap, job.meshIds[i], record, job.threadIndex))
                    ReleaseInlineVectorHeap(record.ranges, kSubmeshRangeLog2Alignment);
            }
        });
}

// Rewrites the records of known meshes in place and adds their ids to the changed set, which
// FindAffectedInstancesJob can then search. Ids not in the map are skipped, and the set isn't
// cleared first. The map is used without the concurrent calls, so no other worker may be changing
// it meanwhile.
void UpdateMeshes(const void* meshIdsView, const void* descriptorsPointer, const int32_t* firstRanges,
                  const void* rangesPointer, void* meshMapPointer, void* changedIdsPointer)
{
    const auto& meshIds = *static_cast<const KernelSpan<const uint64_t>*>(meshIdsView);
    const auto* descriptors = static_cast<const MeshDescriptor*>(descriptorsPointer);
    const auto* ranges = static_cast<const SubmeshRange*>(rangesPointer);
    const auto& meshMap = *static_cast<const UnsafeConcurrentHashMap*>(meshMapPointer);
    auto* changed = static_cast<UnsafeHashContainer*>(changedIdsPointer);
    if (meshIds.length == 0 || meshMap.data == nullptr || meshMap.data->allocatedCount <= 0)
        return;
    for (int32_t i = 0; i < meshIds.length; ++i)
    {
        const int32_t entry = MeshMap::Find(meshMap.data, meshIds.pointer[i]);
        if (entry < 0)
            continue;
        MeshRecord& record = MeshMap::Values(meshMap.data)[entry];
        const int32_t count = RangeCount(descriptors[i]);
        const SubmeshRange* newRanges = ranges + firstRanges[i];
        // Leaving unchanged meshes out of the set spares their instances from being reported.
        if (MeshUnchanged(record, descriptors[i], newRanges, count))
            continue;
        // Keeps hold of the old heap storage, because AssignRanges overwrites the list in the
        // record. It is released only after the new ranges are in place.
        const SubmeshRangeList old = record.ranges;
        record.lodCount = descriptors[i].lodCount;
        record.lodSlope = descriptors[i].lodSlope;
        record.lodOffset = descriptors[i].lodOffset;
        AssignRanges(&record.ranges, newRanges, count);
        UnsafeHashContainerTryAdd(changed, &meshIds.pointer[i]);
        ReleaseInlineVectorHeap(old, kSubmeshRangeLog2Alignment);
    }
}

// Sorts each store row that isn't excluded into at most one of two outputs. The mesh test comes
// first, so an instance whose mesh and material both changed appears only in meshHits.
uint64_t FindAffectedInstancesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const FindAffectedInstancesJobData*>(jobData);
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            // The buffers are local to one range, so Append needs no synchronisation; only Flush
            // touches shared data.
            HitBuffer materialHits(job.materialHits);
            HitBuffer meshHits(job.meshHits);
            for (int32_t row = begin; row < end; ++row)
            {
                const uint64_t id = job.store.instanceIds.data[row];
                // The lookup depends on excludedIds being in ascending unsigned order.
                if (ContainsSorted(job.excludedIds, job.excludedCount, id))
                    continue;
                if (UnsafeHashContainerFind(&job.changedMeshes, job.store.meshIds.data[row]) >= 0)
                    meshHits.Append(id);
                else if (AnyMaterialIn(job.store.materialIds.data[row], job.changedMaterials))
                    materialHits.Append(id);
            }
            // Writes out the last partial buffers; without these calls up to 128 hits of each kind
            // would be lost per range.
            materialHits.Flush();
            meshHits.Flush();
        });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
