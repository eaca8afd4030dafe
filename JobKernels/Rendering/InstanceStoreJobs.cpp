// The kernels of the instance store: creating instances or moving them to another type, freeing
// them, recording changed state codes and resolving handles to GPU indices.
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/UnsafeHashContainer.h"
#include "JobKernels/Rendering/InstanceStore.h"
#include "JobKernels/Rendering/KernelSpan.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

enum AllocateMode : int32_t
{
    kAllocate = 1,
    kMoveToType = 2,
    kAllocateOrMove = 3,
};

// The type row of request k: one row for every request when the view holds one, else the view's
// k-th. -1 when the view has no entry for k or the entry names none of the 64 types.
int32_t TypeRowFor(const KernelSpan<const int16_t>& typeRows, int32_t k)
{
    const int32_t index = typeRows.length == 1 ? 0 : k;
    if (index >= typeRows.length)
        return -1;
    const int32_t typeRow = typeRows.pointer[index];
    return typeRow >= 0 && typeRow < kInstanceTypeCount ? typeRow : -1;
}

// Unlinks the id's entry only when it maps to handle: a second instance created under an id keeps
// no entry of its own, and freeing it must not drop the entry of the instance registered first.
void RemoveIdEntryOfHandle(ConcurrentHashMapData* data, uint64_t id, int32_t handle)
{
    if (data == nullptr || data->keyCapacity == 0 || data->buckets == nullptr)
        return;
    int32_t* link = InstanceIdMap::BucketOf(data, id);
    while (*link >= 0 && *link < data->keyCapacity)
    {
        const int32_t entry = *link;
        if (InstanceIdMap::Keys(data)[entry] == id && InstanceIdMap::Values(data)[entry] == handle)
        {
            *link = data->next[entry];
            data->next[entry] = *FreeListHead(data, 0);
            *FreeListHead(data, 0) = entry;
            return;
        }
        link = &data->next[entry];
    }
}

// Calls visit(id, k) for every id of the lists in order, k counting over all of them.
template <typename Visit>
void ForEachRequestedId(const KernelSpan<const UnsafeVector>& idLists, Visit&& visit)
{
    int32_t k = 0;
    for (int32_t list = 0; list < idLists.length; ++list)
    {
        const UnsafeVector& ids = idLists.pointer[list];
        for (int32_t i = 0; i < ids.length; ++i, ++k)
            visit(static_cast<const uint64_t*>(ids.pointer)[i], k);
    }
}

} // namespace

void AllocateInstances(int32_t mode, const void* idListsView, const void* typeRowsView, void* allocatorsPointer,
                       void* storePointer, const void* handlesView, void* idMapPointer)
{
    const auto& idLists = *static_cast<const KernelSpan<const UnsafeVector>*>(idListsView);
    const auto& typeRows = *static_cast<const KernelSpan<const int16_t>*>(typeRowsView);
    const auto& handles = *static_cast<const KernelSpan<int32_t>*>(handlesView);
    auto* allocators = static_cast<InstanceAllocators*>(allocatorsPointer);
    auto* store = static_cast<InstanceStore*>(storePointer);
    const auto& idMap = *static_cast<const UnsafeConcurrentHashMap*>(idMapPointer);

    // Handles that are not live are skipped: they name no row to move.
    const auto moveIfLive = [&](int32_t handle, int32_t k)
    {
        const int32_t typeRow = TypeRowFor(typeRows, k);
        if (typeRow >= 0 && LiveRowOfHandle(*store, handle) >= 0)
            MoveInstanceToType(allocators, store, handle, typeRow);
    };
    // A request without a place in the handles view, or without a type, creates nothing: the host
    // could never learn the new handle, or the instance would have no type to take a slot from.
    const auto allocate = [&](uint64_t id, int32_t k)
    {
        const int32_t typeRow = TypeRowFor(typeRows, k);
        if (typeRow >= 0)
            handles.pointer[k] = AllocateInstance(allocators, store, idMap, id, typeRow);
    };
    switch (mode)
    {
    case kAllocate:
        ForEachRequestedId(idLists,
                           [&](uint64_t id, int32_t k)
                           {
                               if (k < handles.length)
                                   allocate(id, k);
                           });
        break;
    case kMoveToType:
        for (int32_t i = 0; i < handles.length; ++i)
        {
            if (handles.pointer[i] >= 0)
                moveIfLive(handles.pointer[i], i);
        }
        break;
    case kAllocateOrMove:
        ForEachRequestedId(idLists,
                           [&](uint64_t id, int32_t k)
                           {
                               if (k >= handles.length)
                                   return;
                               if (handles.pointer[k] < 0)
                                   allocate(id, k);
                               else
                                   moveIfLive(handles.pointer[k], k);
                           });
        break;
    default:
        break;
    }
}

void FreeInstances(const void* handlesView, void* allocatorsPointer, void* storePointer, void* idMapDataPointer)
{
    const auto& handles = *static_cast<const KernelSpan<const int32_t>*>(handlesView);
    auto* allocators = static_cast<InstanceAllocators*>(allocatorsPointer);
    auto* store = static_cast<InstanceStore*>(storePointer);
    ConcurrentHashMapData* idMap = *static_cast<ConcurrentHashMapData**>(idMapDataPointer);
    for (int32_t i = 0; i < handles.length; ++i)
    {
        const int32_t handle = handles.pointer[i];
        // Negative, out of range, free or stale handles (one freed earlier in this call too).
        const int32_t row = LiveRowOfHandle(*store, handle);
        if (row < 0)
            continue;
        const InstanceRef ref = store->instanceRefs.data[row];
        RemoveIdEntryOfHandle(idMap, store->instanceIds.data[row], handle);
        InstanceStoreSwapRemoveRow(store, handle);
        FreeSlotTableRelease(&allocators->handles, handle);
        if (ref != kNoInstanceRef)
            FreeSlotTableRelease(&allocators->typeTables[InstanceRefTypeRow(ref)], InstanceRefTypeSlot(ref));
    }
}

void UpdateInstanceStates(const void* idsView, const uint32_t* newStates, void* stateMapPointer,
                          void* changedSetPointer)
{
    constexpr uint32_t kStateCodeMask = 7;
    const auto& ids = *static_cast<const KernelSpan<const uint64_t>*>(idsView);
    const auto& stateMap = *static_cast<const UnsafeConcurrentHashMap*>(stateMapPointer);
    UnsafeHashContainer* changed = *static_cast<UnsafeHashContainer**>(changedSetPointer);
    if (ids.length == 0 || stateMap.data == nullptr || stateMap.data->allocatedCount <= 0)
        return;
    for (int32_t i = 0; i < ids.length; ++i)
    {
        const int32_t entry = InstanceStateMap::Find(stateMap.data, ids.pointer[i]);
        if (entry < 0)
            continue;
        InstanceState& stored = InstanceStateMap::Values(stateMap.data)[entry];
        if (((stored.state ^ newStates[i]) & kStateCodeMask) == 0)
            continue;
        stored.state = newStates[i];
        UnsafeHashContainerTryAdd(changed, &ids.pointer[i]);
    }
}

uint64_t ResolveGpuIndicesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const ResolveGpuIndicesJobData*>(jobData);
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            const auto* typeIndexOfRow = static_cast<const int32_t*>(job.typeIndexOfRow->pointer);
            for (int32_t i = begin; i < end; ++i)
            {
                // A handle that is not live, or whose type has no base, resolves to none.
                const int32_t row = LiveRowOfHandle(job.store, job.handles[i]);
                const InstanceRef ref = row < 0 ? kNoInstanceRef : job.store.instanceRefs.data[row];
                if (ref == kNoInstanceRef || InstanceRefTypeRow(ref) >= job.typeIndexOfRow->length)
                {
                    job.gpuIndices[i] = -1;
                    continue;
                }
                job.gpuIndices[i] =
                    InstanceRefTypeSlot(ref) + job.typeBaseIndices[typeIndexOfRow[InstanceRefTypeRow(ref)]];
            }
        });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
