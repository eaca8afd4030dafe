/*
 * Adds, resets, removes and retypes instance rows while keeping rowToSlot and slotToRow inverse to
 * each other. AllocateInstance takes a handle and a type slot, then appends a row, whose defaults
 * come mostly from InstanceStoreResetRow. Removal fills the hole from the last row, so a row index
 * may go stale at the next removal while the handle stays fixed. Removal returns neither the
 * handle nor the type slot; FreeInstances does that, reading the instance ref beforehand. Only
 * slotToRow grows here, so the per-row arrays must already have room for an added row.
 */
#include "JobKernels/Rendering/InstanceStore.h"

#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

constexpr int32_t kMinSlotToRowCapacity = 16;
constexpr uint8_t kMaterialListLog2Alignment = 3;

int32_t* SlotToRow(const InstanceStore& store)
{
    return static_cast<int32_t*>(store.slotToRow->pointer);
}

// Calls visit(pair) for every entry of componentBytes, walking every bucket chain.
template <typename Visit>
void ForEachComponentBytes(const InstanceStore& store, Visit&& visit)
{
    // A store without registered components may leave the map, its data or its buckets null; there
    // is then nothing to visit.
    if (store.componentBytes == nullptr)
        return;
    const ConcurrentHashMapData* data = store.componentBytes->data;
    if (data == nullptr || data->buckets == nullptr)
        return;
    const ComponentBytePair* values = ComponentBytesMap::Values(data);
    // bucketMask is the bucket count minus one, hence the inclusive bound; the 64-bit counter
    // cannot wrap at the largest mask.
    for (int64_t bucket = 0; bucket <= int64_t(uint32_t(data->bucketMask)); ++bucket)
    {
        for (int32_t i = data->buckets[bucket]; i >= 0 && i < data->keyCapacity; i = data->next[i])
            visit(values[i]);
    }
}

// Makes slotToRow long enough to index handle. With length 3 and handle 20, capacity becomes 32
// and length 21, entries 3 to 19 become -1, and entry 20 is left for the caller to write.
void GrowSlotToRow(InstanceStore* store, int32_t handle)
{
    UnsafeVector& vector = *store->slotToRow;
    const int32_t oldLength = vector.length;
    if (handle < oldLength)
        return;
    if (handle + 1 > vector.capacity)
    {
        // Computed in 64 bits because rounding up a count above 2^30 gives 2^31, which the clamp
        // below brings back into int32 range.
        const int64_t capacity = NextPowerOfTwo(Max<int64_t>(int64_t(handle) + 1, kMinSlotToRowCapacity));
        UnsafeVectorSetCapacity<int32_t>(&vector, &vector.allocator, int32_t(Min<int64_t>(capacity, 0x7fffffff)));
    }
    vector.length = handle + 1;
    // Fetched only after the capacity change, which may move the buffer.
    int32_t* slots = SlotToRow(*store);
    for (int32_t h = oldLength; h < handle; ++h)
        slots[h] = -1;
}

} // namespace

int32_t LiveRowOfHandle(const InstanceStore& store, int32_t handle)
{
    if (handle < 0 || handle >= store.slotToRow->length)
        return -1;
    const int32_t row = SlotToRow(store)[handle];
    // The stored row alone is not proof: it must lie below the row count and point back to this
    // handle.
    if (row < 0 || row >= *store.rowCount || store.rowToSlot.data[row] != handle)
        return -1;
    return row;
}

int32_t InstanceStoreAddRow(InstanceStore* store, int32_t handle)
{
    GrowSlotToRow(store, handle);
    const int32_t row = *store->rowCount;
    SlotToRow(*store)[handle] = row;
    store->rowToSlot.data[row] = handle;
    *store->rowCount = row + 1;
    // The reset releases whatever list materialIds holds at this row, so an element beyond the
    // live rows must be zeroed or a valid list. InstanceStoreSwapRemoveRow leaves it zeroed.
    InstanceStoreResetRow(store, row);
    store->instanceIds.data[row] = 0;
    store->instanceRefs.data[row] = kNoInstanceRef;
    SetRowBit(store->transformChangedBits, row, false);
    SetRowBit(store->previousTransformChangedBits, row, false);
    SetRowBit(store->extraStateBits, row, false);
    return row;
}

void InstanceStoreResetRow(InstanceStore* store, int32_t row)
{
    MaterialIdList& materials = store->materialIds.data[row];
    ReleaseInlineVectorHeap(materials, kMaterialListLog2Alignment);
    // Zeroing drops the released heap pointer, so a later reset or removal cannot release it
    // again.
    std::memset(static_cast<void*>(&materials), 0, sizeof(materials));
    store->meshIds.data[row] = 0;
    store->meshLodSettings.data[row] = MeshLodSettings{-1, 0.0f};
    store->submeshStart.data[row] = 0;
    store->submeshCount.data[row] = 0;
    store->localBounds.data[row] = AABB{};
    // The default has bit 43 clear, so a newly added row needs no change to flaggedRowCount.
    store->flags.data[row] = InstancePackedFlags{InstancePackedFlags::kDefault};
    store->probeIndex.data[row] = -1;
    store->lodGroupIndex.data[row] = -1;
    store->lodMask.data[row] = 0;
    store->filterValue.data[row] = 0;
    store->worldBounds.data[row] = AABB{};
    store->probeTetrahedronIndex.data[row] = -1;
    SetRowBit(store->negativeDeterminantBits, row, false);
    SetRowBit(store->rendererBits, row, true);
    ForEachComponentBytes(*store,
                          [row](const ComponentBytePair& pair)
                          {
                              pair.first[row] = kComponentByteDefault;
                              pair.second[row] = kComponentByteDefault;
                          });
}

// The handle must be live, as nothing here checks it. If rows 0 to 2 hold handles 5, 8 and 2,
// removing 5 copies row 2 into row 0, sets slotToRow[2] to 0 and slotToRow[5] to -1, and leaves
// two rows.
void InstanceStoreSwapRemoveRow(InstanceStore* store, int32_t handle)
{
    const int32_t row = SlotToRow(*store)[handle];
    const int32_t last = *store->rowCount - 1;
    // Must run before the flags are overwritten with the last row's.
    if (store->flags.data[row].IsFlaggedRow())
        --*store->flaggedRowCount;

    // The removed list's heap goes first, then the last row's list is moved by plain copy. Zeroing
    // the source leaves one owner of its heap block; when row equals last, it just leaves an empty
    // list.
    ReleaseInlineVectorHeap(store->materialIds.data[row], kMaterialListLog2Alignment);
    store->materialIds.data[row] = store->materialIds.data[last];
    std::memset(static_cast<void*>(&store->materialIds.data[last]), 0, sizeof(MaterialIdList));

    store->rowToSlot.data[row] = store->rowToSlot.data[last];
    store->instanceIds.data[row] = store->instanceIds.data[last];
    store->meshIds.data[row] = store->meshIds.data[last];
    store->meshLodSettings.data[row] = store->meshLodSettings.data[last];
    store->submeshStart.data[row] = store->submeshStart.data[last];
    store->submeshCount.data[row] = store->submeshCount.data[last];
    store->localBounds.data[row] = store->localBounds.data[last];
    store->flags.data[row] = store->flags.data[last];
    store->probeIndex.data[row] = store->probeIndex.data[last];
    store->lodGroupIndex.data[row] = store->lodGroupIndex.data[last];
    store->lodMask.data[row] = store->lodMask.data[last];
    store->filterValue.data[row] = store->filterValue.data[last];
    store->instanceRefs.data[row] = store->instanceRefs.data[last];
    store->worldBounds.data[row] = store->worldBounds.data[last];
    store->probeTetrahedronIndex.data[row] = store->probeTetrahedronIndex.data[last];

    for (const RowBits* bits : {&store->negativeDeterminantBits, &store->transformChangedBits,
                                &store->previousTransformChangedBits, &store->extraStateBits, &store->rendererBits})
        SetRowBit(*bits, row, RowBit(*bits, last));
    ForEachComponentBytes(*store,
                          [row, last](const ComponentBytePair& pair)
                          {
                              pair.first[row] = pair.first[last];
                              pair.second[row] = pair.second[last];
                          });

    int32_t* slots = SlotToRow(*store);
    // rowToSlot[last] still names the moved handle. When the removed row is itself the last, this
    // writes the removed handle's entry, so the -1 has to come second.
    slots[store->rowToSlot.data[last]] = row;
    slots[handle] = -1;
    *store->rowCount = last;
}

int32_t AllocateInstance(InstanceAllocators* allocators, InstanceStore* store, const UnsafeConcurrentHashMap& idMap,
                         uint64_t id, int32_t typeRow)
{
    const int32_t handle = FreeSlotTableTake(&allocators->handles);
    // typeRow indexes the tables unchecked and must be in 0..63; AllocateInstances filters it
    // through TypeRowFor.
    const int32_t typeSlot = FreeSlotTableTake(&allocators->typeTables[typeRow]);
    const int32_t row = InstanceStoreAddRow(store, handle);
    // Type row 5 with type slot 3 packs to 5 | 3 << 6 = 197.
    store->instanceRefs.data[row] = MakeInstanceRef(typeRow, typeSlot);
    // An id already mapped keeps the handle registered first.
    InstanceIdMap::TryAdd(idMap.data, id, handle, false, idMap.allocator);
    // Written after InstanceStoreAddRow, which sets the id to 0.
    store->instanceIds.data[row] = id;
    return handle;
}

// Handle, row and id stay the same; only the instance ref changes. ResolveGpuIndicesJob derives
// the GPU index from that ref, so indices resolved before a move no longer apply.
void MoveInstanceToType(InstanceAllocators* allocators, InstanceStore* store, int32_t handle, int32_t typeRow)
{
    const int32_t row = SlotToRow(*store)[handle];
    const InstanceRef ref = store->instanceRefs.data[row];
    if (InstanceRefTypeRow(ref) == typeRow)
        return;
    FreeSlotTableRelease(&allocators->typeTables[InstanceRefTypeRow(ref)], InstanceRefTypeSlot(ref));
    const int32_t slot = FreeSlotTableTake(&allocators->typeTables[typeRow]);
    store->instanceRefs.data[row] = MakeInstanceRef(typeRow, slot);
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
