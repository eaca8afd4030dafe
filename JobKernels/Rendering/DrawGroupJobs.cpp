// Building and removing draw groups: the draw-group instances of a list of instance handles, with
// their filter groups and draw groups created on first use, and their removal, which deletes the
// groups that become empty.
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/DrawGroup.h"
#include "JobKernels/Rendering/InstanceStore.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Compared with the result of getGraphicsDeviceType; on this value alone SlotAllowsIndirect
// applies its narrower rule.
constexpr int32_t kIndirectRestrictedDevice = 16;
constexpr int32_t kTopologyWithoutIndirect = 2;
// When set in a row's flags, the row's submeshCount caps how many submeshes are drawn; when clear,
// the submeshes from submeshStart to the end of the mesh are drawn.
constexpr uint64_t kFlagLimitSubmeshCount = 1ull << 42;

// The two maps with the vectors they index. A map value is a position in the vector beside it, so
// both must change together.
struct GroupMaps
{
    const UnsafeConcurrentHashMap& filterKeyMap;
    UnsafeVector* filterGroups;
    const UnsafeConcurrentHashMap& drawGroupKeyMap;
    UnsafeVector* drawGroups;
};

// The index is not checked. The pointer holds only until the next append, which may move the
// storage, so callers keep positions and fetch pointers afresh.
template <typename T>
T* At(const UnsafeVector* vector, int32_t index)
{
    return static_cast<T*>(vector->pointer) + index;
}

int32_t GetOrAddFilterGroup(const GroupMaps& maps, const FilterKey& key)
{
    const int32_t entry = FilterKeyMap::Find(maps.filterKeyMap.data, key);
    if (entry >= 0)
        return FilterKeyMap::Values(maps.filterKeyMap.data)[entry];
    // The length before the append is the position the new group will take, so the map entry is
    // right once the append is done.
    const int32_t position = maps.filterGroups->length;
    FilterKeyMap::TryAdd(maps.filterKeyMap.data, key, position, false, maps.filterKeyMap.allocator);
    UnsafeVectorAppend(maps.filterGroups, &maps.filterGroups->allocator, FilterGroup{key, 0, 0});
    return position;
}

// The range is stored only when the group is created; a later call with an equal key returns the
// existing position and ignores its range. The new group starts with no instances, and the caller
// counts them.
int32_t GetOrAddDrawGroup(const GroupMaps& maps, const DrawGroupKey& key, const SubmeshRange& range)
{
    int32_t position = 0;
    if (DrawGroupKeyMap::TryGetValue(maps.drawGroupKeyMap, key, &position))
        return position;
    position = maps.drawGroups->length;
    DrawGroupKeyMap::TryAdd(maps.drawGroupKeyMap.data, key, position, false, maps.drawGroupKeyMap.allocator);
    UnsafeVectorAppend(maps.drawGroups, &maps.drawGroups->allocator, DrawGroup{key, 0, 0, range});
    return position;
}

FilterKey FilterKeyOfRow(const InstanceStore& store, int32_t row, bool indirectAllowed)
{
    const uint64_t flags = store.flags.data[row].bits;
    FilterKey key{};
    key.k0 = uint8_t(flags >> 48);
    key.k1 = int32_t(uint32_t(flags));
    key.k2 = int32_t((flags >> 39) & 3);
    key.k3 = uint32_t((flags >> 34) & 3);
    key.k4 = uint8_t((flags >> 33) & 1);
    key.k5 = uint32_t(store.filterValue.data[row]);
    key.k6 = indirectAllowed ? 1 : 0;
    return key;
}

// On the restricted device a slot needs material bit 2 clear and a topology other than
// kTopologyWithoutIndirect. On other devices only that topology is refused, and material bit 2
// lifts the refusal.
bool SlotAllowsIndirect(int32_t deviceType, uint32_t materialFlags, int32_t topology)
{
    const bool flag2 = (materialFlags & 4) != 0;
    if (deviceType == kIndirectRestrictedDevice)
        return !flag2 && topology != kTopologyWithoutIndirect;
    return topology != kTopologyWithoutIndirect || flag2;
}

// Material bits 0, 1 and 3 move to new places, and bit 2 is not carried over. Material flags 9
// with probe index 4 give 32 + 8 + 16 + 64 = 120.
uint32_t DrawFlagsOf(uint32_t materialFlags, int32_t probeIndex)
{
    uint32_t flags = kDrawFlagAlways;
    flags |= (materialFlags & 2) != 0 ? kDrawFlagMaterialBit1 : 0;
    flags |= (materialFlags & 1) != 0 ? kDrawFlagSortingPosition : 0;
    flags |= (materialFlags & 8) != 0 ? kDrawFlagNeighbourLod : 0;
    flags |= probeIndex >= 0 ? kDrawFlagUsesProbe : 0;
    return flags;
}

void AddInstanceDrawGroups(const GroupMaps& maps, const InstanceStore& store, const UnsafeConcurrentHashMap& meshMap,
                           const UnsafeConcurrentHashMap& materialMap, UnsafeVector* drawGroupInstances, int32_t handle)
{
    // A handle that names no live row (negative, freed, stale or beyond slotToRow) adds nothing.
    const int32_t row = LiveRowOfHandle(store, handle);
    if (row < 0 || meshMap.data == nullptr)
        return;
    const int32_t entry = MeshMap::Find(meshMap.data, store.meshIds.data[row]);
    if (entry < 0)
        return;
    const MeshRecord& mesh = MeshMap::Values(meshMap.data)[entry];
    const int32_t lods = Max(1, mesh.lodCount);
    // Ranges are stored submesh by submesh, with the LODs of one submesh side by side. With 12
    // ranges and 3 LODs there are 4 submeshes, and submesh 2 at LOD 1 is range 2 * 3 + 1 = 7.
    const int32_t perLod = mesh.ranges.length / lods;
    const int32_t submeshStart = store.submeshStart.data[row];
    int32_t drawn = perLod - submeshStart;
    const uint64_t flags = store.flags.data[row].bits;
    if ((flags & kFlagLimitSubmeshCount) != 0)
        drawn = Min(int32_t(store.submeshCount.data[row]), drawn);
    // A submeshStart at or past the last submesh, or a cap of 0, ends here, before anything is
    // allocated or any group is created.
    if (drawn < 1)
        return;

    const int32_t deviceType = g_EngineFunctions.getGraphicsDeviceType();
    const MaterialIdList& materialIds = store.materialIds.data[row];
    const int32_t materialCount = materialIds.length;
    const SubmeshRange* ranges = mesh.ranges.Data();
    // Slots beyond the drawn submeshes reuse the last one: with submeshStart 2 and drawn 3, slots
    // 0 to 3 give submeshes 2, 3, 4, 4.
    const auto submeshOfSlot = [&](int32_t slot) { return submeshStart + Min(slot, drawn - 1); };

    // The slots' material entries, zero for a material the map does not know. Released below.
    MaterialEntry* entries = nullptr;
    if (materialCount > 0)
    {
        entries = static_cast<MaterialEntry*>(g_EngineFunctions.mallocTracked(
            uint64_t(materialCount) * sizeof(MaterialEntry), 4, BuiltinAllocator::Scratch, 1, 0));
        for (int32_t i = 0; i < materialCount; ++i)
            entries[i] = MaterialEntry{0, 0};
    }
    // The filter key is shared by all slots of the row, so one slot that refuses indirect drawing
    // turns it off for the whole instance. This needs its own pass, finished before the first
    // draw-group key is made. Topology is taken from the submesh's first LOD.
    bool indirectAllowed = true;
    const uint64_t* ids = materialIds.Data();
    for (int32_t i = 0; i < materialCount && materialMap.data != nullptr; ++i)
    {
        const int32_t found = MaterialMap::Find(materialMap.data, ids[i]);
        if (found < 0)
            continue;
        entries[i] = MaterialMap::Values(materialMap.data)[found];
        const int32_t topology = ranges[submeshOfSlot(i) * lods].topology;
        indirectAllowed = indirectAllowed && SlotAllowsIndirect(deviceType, entries[i].materialFlags, topology);
    }

    const FilterKey filter = FilterKeyOfRow(store, row, indirectAllowed);
    const int32_t filterGroup = GetOrAddFilterGroup(maps, filter);
    const int32_t probeIndex = store.probeIndex.data[row];
    for (int32_t i = 0; i < materialCount; ++i)
    {
        if (entries[i].materialIndex == 0)
            continue;
        const int32_t submesh = submeshOfSlot(i);
        DrawGroupKey key{};
        // The id keeps instances with material bit 0 out of each other's groups; 0 lets the others
        // share one.
        key.instanceKey = (entries[i].materialFlags & 1) != 0 ? store.instanceIds.data[row] : 0;
        key.meshIndex = mesh.meshIndex;
        key.submeshIndex = submesh;
        key.materialIndex = entries[i].materialIndex;
        key.drawFlags = DrawFlagsOf(entries[i].materialFlags, probeIndex);
        key.typeRow = int16_t(InstanceRefTypeRow(store.instanceRefs.data[row]));
        key.filter = filter;
        key.probeIndex = probeIndex;
        for (int32_t lod = 0; lod < lods; ++lod)
        {
            key.lodIndex = mesh.lodCount < 2 ? -1 : lod;
            const int32_t group = GetOrAddDrawGroup(maps, key, ranges[submesh * lods + lod]);
            // Fetched after GetOrAddDrawGroup, whose append may have moved the groups.
            DrawGroup* drawGroup = At<DrawGroup>(maps.drawGroups, group);
            // A count of 0 means the group was just created, so its filter group counts it once,
            // however many instances follow.
            if (drawGroup->instanceCount == 0)
                ++At<FilterGroup>(maps.filterGroups, filterGroup)->drawGroupCount;
            ++drawGroup->instanceCount;
            // One entry is appended per count added, which lets RemoveDrawGroupInstances undo the
            // counts entry by entry.
            UnsafeVectorAppend(drawGroupInstances, &drawGroupInstances->allocator, DrawGroupInstance{key, handle});
        }
    }
    if (entries != nullptr)
        g_EngineFunctions.freeTracked(entries, BuiltinAllocator::Scratch);
}

// Moves the last element into position and shortens the vector by one.
template <typename T>
void SwapRemove(UnsafeVector* vector, int32_t position)
{
    const int32_t last = vector->length - 1;
    if (position != last)
        *At<T>(vector, position) = *At<T>(vector, last);
    vector->length = last;
}

// The last group's key is pointed at the hole before the key is removed. With A, B, C at 0, 1, 2,
// removing A sets C to 0, drops A, then moves C into place 0. If the key is itself the last,
// SetOrAdd merely rewrites its entry and Remove deletes it; the reverse order would add the dead
// key back.
void RemoveFilterGroup(const GroupMaps& maps, const FilterKey& key)
{
    const int32_t position =
        FilterKeyMap::Values(maps.filterKeyMap.data)[FilterKeyMap::Find(maps.filterKeyMap.data, key)];
    const FilterKey lastKey = At<FilterGroup>(maps.filterGroups, maps.filterGroups->length - 1)->key;
    FilterKeyMap::SetOrAdd(maps.filterKeyMap, lastKey, position);
    FilterKeyMap::Remove(maps.filterKeyMap.data, key, false);
    SwapRemove<FilterGroup>(maps.filterGroups, position);
}

// Called once the group's instanceCount has reached 0. The filter group gives up its count first
// and goes too if this was its last draw group; then the map and vector are updated in the same
// order as in RemoveFilterGroup.
void RemoveDrawGroup(const GroupMaps& maps, const DrawGroupKey& key)
{
    int32_t position = 0;
    DrawGroupKeyMap::TryGetValue(maps.drawGroupKeyMap, key, &position);
    int32_t filterPosition = 0;
    if (FilterKeyMap::TryGetValue(maps.filterKeyMap, key.filter, &filterPosition))
    {
        FilterGroup* filterGroup = At<FilterGroup>(maps.filterGroups, filterPosition);
        // Compares the value before the decrement, so the branch runs when the count drops to 0.
        if (filterGroup->drawGroupCount-- == 1)
            RemoveFilterGroup(maps, key.filter);
    }
    const DrawGroupKey lastKey = At<DrawGroup>(maps.drawGroups, maps.drawGroups->length - 1)->key;
    DrawGroupKeyMap::SetOrAdd(maps.drawGroupKeyMap, lastKey, position);
    DrawGroupKeyMap::Remove(maps.drawGroupKeyMap.data, key, false);
    SwapRemove<DrawGroup>(maps.drawGroups, position);
}

} // namespace

// Handles are taken in order, and entries already present for a handle are not looked for, so
// building a handle twice counts it twice. Remove its old entries before building it again.
void BuildDrawGroups(const void* handlesView, void* storePointer, void* meshMapPointer, void* materialMapPointer,
                     void* filterKeyMapPointer, void* filterGroups, void* drawGroupKeyMapPointer, void* drawGroups,
                     void* drawGroupInstances)
{
    const auto& handles = *static_cast<const KernelSpan<const int32_t>*>(handlesView);
    const auto& store = *static_cast<const InstanceStore*>(storePointer);
    const auto& meshMap = *static_cast<const UnsafeConcurrentHashMap*>(meshMapPointer);
    const auto& materialMap = *static_cast<const UnsafeConcurrentHashMap*>(materialMapPointer);
    const GroupMaps maps = {
        *static_cast<const UnsafeConcurrentHashMap*>(filterKeyMapPointer), static_cast<UnsafeVector*>(filterGroups),
        *static_cast<const UnsafeConcurrentHashMap*>(drawGroupKeyMapPointer), static_cast<UnsafeVector*>(drawGroups)};
    for (int32_t i = 0; i < handles.length; ++i)
        AddInstanceDrawGroups(maps, store, meshMap, materialMap, static_cast<UnsafeVector*>(drawGroupInstances),
                              handles.pointer[i]);
}

// Positions must be ascending and without duplicates. With 5 instances and positions 1 and 4, 4
// goes first, then the instance at 3 fills place 1. Going upwards, the instance at 4 would move to
// 1 and position 4 would then be skipped as out of range.
void RemoveDrawGroupInstances(const void* positionsView, void* drawGroupInstancesPointer, void* filterKeyMapPointer,
                              void* drawGroupKeyMapPointer, void* filterGroups, void* drawGroups)
{
    const auto& positions = *static_cast<const KernelSpan<const int32_t>*>(positionsView);
    auto* instances = static_cast<UnsafeVector*>(drawGroupInstancesPointer);
    const GroupMaps maps = {
        *static_cast<const UnsafeConcurrentHashMap*>(filterKeyMapPointer), static_cast<UnsafeVector*>(filterGroups),
        *static_cast<const UnsafeConcurrentHashMap*>(drawGroupKeyMapPointer), static_cast<UnsafeVector*>(drawGroups)};
    // From the last position down, so that the instance moved into a hole is never one still to go.
    for (int32_t i = positions.length - 1; i >= 0; --i)
    {
        const int32_t position = positions.pointer[i];
        // A position outside what is left of the vector names no instance.
        if (position < 0 || position >= instances->length)
            continue;
        const DrawGroupKey key = At<DrawGroupInstance>(instances, position)->key;
        int32_t group = 0;
        if (DrawGroupKeyMap::TryGetValue(maps.drawGroupKeyMap, key, &group))
        {
            if (At<DrawGroup>(maps.drawGroups, group)->instanceCount-- == 1)
                RemoveDrawGroup(maps, key);
        }
        SwapRemove<DrawGroupInstance>(instances, position);
    }
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
