#pragma once
// Draw groups: instances that can be drawn together, gathered per (mesh, submesh, LOD, material,
// draw flags, type row, probe use, filter settings), and filter groups, one per set of filter
// settings. The host owns every container: the FilterKey map and the DrawGroupKey map
// (UnsafeConcurrentHashMaps from key to the group's position in its vector) and the vectors of
// FilterGroup, DrawGroup and DrawGroupInstance. Building and removal run on one thread; the
// ordering, selection and command kernels only read the maps.
//
// Invariants: a draw group exists while its instanceCount is above 0; a filter group's
// drawGroupCount counts its draw groups. Each map entry holds the present position of its group,
// since removal moves the last group into the hole.
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Frame/UnsafeVector.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "JobKernels/Rendering/MeshRecord.h"

namespace jobkernels
{

// The filter settings of an instance, all from its store row. The bool bytes hold 0 or 1.
struct FilterKey
{
    uint8_t k0;  // bits 48..55 of the packed flags
    int32_t k1;  // bits 0..31
    int32_t k2;  // bits 39..40
    uint32_t k3; // bits 34..35
    uint8_t k4;  // bit 33
    uint32_t k5; // the row's filterValue
    uint8_t k6;  // indirect drawing allowed
};
static_assert(sizeof(FilterKey) == 28 && alignof(FilterKey) == 4);
static_assert(offsetof(FilterKey, k1) == 4 && offsetof(FilterKey, k2) == 8 && offsetof(FilterKey, k3) == 12);
static_assert(offsetof(FilterKey, k4) == 16 && offsetof(FilterKey, k5) == 20 && offsetof(FilterKey, k6) == 24);

struct FilterGroup
{
    FilterKey key;
    int32_t drawGroupCount;  // draw groups with at least one instance
    int32_t drawGroupOffset; // first position in the sorted draw-group array
};
static_assert(sizeof(FilterGroup) == 36);
static_assert(offsetof(FilterGroup, drawGroupCount) == 28 && offsetof(FilterGroup, drawGroupOffset) == 32);

// drawFlags bits.
inline constexpr uint32_t kDrawFlagMaterialBit1 = 1u << 1;
inline constexpr uint32_t kDrawFlagSortingPosition = 1u << 3; // material bit 0: one instance per group
inline constexpr uint32_t kDrawFlagNeighbourLod = 1u << 4;    // material bit 3: cross-fades drawn in both LODs
inline constexpr uint32_t kDrawFlagAlways = 1u << 5;
inline constexpr uint32_t kDrawFlagUsesProbe = 1u << 6;

struct DrawGroupKey
{
    uint64_t instanceKey; // the instance id when the material's bit 0 is set, else 0
    int32_t meshIndex;
    int32_t submeshIndex;
    int32_t lodIndex; // -1 when the mesh has fewer than 2 LODs
    int32_t materialIndex;
    uint32_t drawFlags;
    int16_t typeRow;
    FilterKey filter;
    int32_t probeIndex;
};
static_assert(sizeof(DrawGroupKey) == 64 && alignof(DrawGroupKey) == 8);
static_assert(offsetof(DrawGroupKey, meshIndex) == 8 && offsetof(DrawGroupKey, lodIndex) == 16);
static_assert(offsetof(DrawGroupKey, drawFlags) == 24 && offsetof(DrawGroupKey, typeRow) == 28);
static_assert(offsetof(DrawGroupKey, filter) == 32 && offsetof(DrawGroupKey, probeIndex) == 60);

struct DrawGroup
{
    DrawGroupKey key;
    int32_t instanceCount;
    int32_t instanceOffset; // first position in the bucketed handle array
    SubmeshRange submesh;
};
static_assert(sizeof(DrawGroup) == 88);
static_assert(offsetof(DrawGroup, instanceCount) == 64 && offsetof(DrawGroup, instanceOffset) == 68);
static_assert(offsetof(DrawGroup, submesh) == 72);

// One per (instance, material slot, LOD).
struct DrawGroupInstance
{
    DrawGroupKey key;
    int32_t instanceHandle;
};
static_assert(sizeof(DrawGroupInstance) == 72);
static_assert(offsetof(DrawGroupInstance, instanceHandle) == 64);

// The value of the material map (u64 material id -> MaterialEntry).
struct MaterialEntry
{
    int32_t materialIndex; // 0: the material draws nothing
    uint32_t materialFlags;
};
static_assert(sizeof(MaterialEntry) == 8);

// SortDrawGroupsJob's job data.
struct SortDrawGroupsJobData
{
    const ConcurrentHashMapData* filterKeyMap;
    UnsafeVector* filterGroups;
    UnsafeVector* drawGroups;
    int32_t* sorted; // out: draw-group positions grouped by filter group
    int32_t sortedLength;
};
static_assert(offsetof(SortDrawGroupsJobData, sorted) == 24 && offsetof(SortDrawGroupsJobData, sortedLength) == 32);

// BucketGroupInstancesJob's job data.
struct BucketGroupInstancesJobData
{
    UnsafeConcurrentHashMap drawGroupKeyMap;
    const UnsafeVector* drawGroupInstances;
    const UnsafeVector* drawGroups;
    int32_t* counters; // one per draw group, each at the start of its own 64-byte block
    int32_t* handles;  // out, at instanceOffset + counter
};
static_assert(offsetof(BucketGroupInstancesJobData, drawGroupInstances) == 16);
static_assert(offsetof(BucketGroupInstancesJobData, handles) == 40);

inline constexpr int32_t kGroupCounterStride = 16; // i32 per 64-byte block

// The job data of both selection kernels.
struct SelectGroupInstancesJobData
{
    const void* keys; // ascending: u32 material indices (unsigned order) or i32 handles (signed order)
    int32_t keyCount;
    const UnsafeVector* drawGroupInstances;
    KernelSpan<int32_t>* output; // matching positions; the length is advanced atomically
};
static_assert(offsetof(SelectGroupInstancesJobData, drawGroupInstances) == 16);
static_assert(offsetof(SelectGroupInstancesJobData, output) == 24);

inline constexpr int32_t kSelectionBufferEntries = 128;

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

inline uint32_t HashFilterKey(const FilterKey& key)
{
    uint32_t h = key.k0;
    h = h * 23 + uint32_t(key.k1);
    h = h * 23 + uint32_t(key.k2);
    h = h * 23 + key.k3;
    h = h * 23 + (key.k4 != 0 ? 1u : 0u);
    h = h * 23 + key.k5;
    h = h * 23 + (key.k6 != 0 ? 1u : 0u);
    return h + 1313057851u;
}

// Field by field: the padding bytes of a key are never compared.
inline bool FilterKeysEqual(const FilterKey& a, const FilterKey& b)
{
    return a.k0 == b.k0 && a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3 && a.k4 == b.k4 && a.k5 == b.k5 && a.k6 == b.k6;
}

inline uint32_t HashDrawGroupKey(const DrawGroupKey& key)
{
    const FilterKey& f = key.filter;
    uint32_t h = 23 * (f.k0 + uint32_t(key.meshIndex)) + uint32_t(f.k1) + uint32_t(key.submeshIndex);
    h = 23 * h + uint32_t(f.k2) + uint32_t(key.lodIndex);
    h = 23 * h + f.k3 + uint32_t(key.materialIndex);
    h = 23 * h + key.drawFlags + (f.k4 != 0 ? 1u : 0u);
    h = 23 * h + f.k5 + uint32_t(key.instanceKey);
    h = 23 * h + (f.k6 != 0 ? 1u : 0u);
    h = 23 * h + uint32_t(int32_t(key.typeRow));
    return 23 * h + uint32_t(key.probeIndex) + 1940769750u;
}

inline bool DrawGroupKeysEqual(const DrawGroupKey& a, const DrawGroupKey& b)
{
    return a.instanceKey == b.instanceKey && a.meshIndex == b.meshIndex && a.submeshIndex == b.submeshIndex &&
           a.lodIndex == b.lodIndex && a.materialIndex == b.materialIndex && a.drawFlags == b.drawFlags &&
           a.typeRow == b.typeRow && a.probeIndex == b.probeIndex && FilterKeysEqual(a.filter, b.filter);
}

// The concurrent map's key kinds of the two group maps.
struct FilterMapKey
{
    using Type = FilterKey;
    static uint32_t Hash(const FilterKey& key) { return HashFilterKey(key); }
    static bool Equal(const FilterKey& a, const FilterKey& b) { return FilterKeysEqual(a, b); }
};
struct DrawGroupMapKey
{
    using Type = DrawGroupKey;
    static uint32_t Hash(const DrawGroupKey& key) { return HashDrawGroupKey(key); }
    static bool Equal(const DrawGroupKey& a, const DrawGroupKey& b) { return DrawGroupKeysEqual(a, b); }
};

using FilterKeyMap = UnsafeConcurrentHashMapOps<FilterMapKey, int32_t>;
using DrawGroupKeyMap = UnsafeConcurrentHashMapOps<DrawGroupMapKey, int32_t>;
using MaterialMap = UnsafeConcurrentHashMapOps<U64MapKey, MaterialEntry>;

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
