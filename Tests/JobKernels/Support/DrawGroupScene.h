#pragma once
// A host scene for the draw-group and draw-command kernels: an instance store whose handles are
// not its rows (handle h lives in row capacity - 1 - h), meshes registered through
// RegisterMeshesJob, a material map, the group maps and vectors (grown by the kernels from
// BuiltinAllocator::LongLived), and one culling pass at a time run through CountDrawCommandsJob,
// AllocateDrawCommandOutputJob and EmitDrawCommandsJob. Every kernel is reached through its
// dispatcher. No gtest here: the checks belong to the test programs.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "JobKernels/Rendering/DrawCommand.h"
#include "JobKernels/Rendering/DrawGroup.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{

// Field by field: keys copied by the kernels carry whatever their padding bytes held.
inline bool SameFilterKey(const FilterKey& a, const FilterKey& b)
{
    return a.k0 == b.k0 && a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3 && a.k4 == b.k4 && a.k5 == b.k5 && a.k6 == b.k6;
}

inline bool SameDrawGroupKey(const DrawGroupKey& a, const DrawGroupKey& b)
{
    return a.instanceKey == b.instanceKey && a.meshIndex == b.meshIndex && a.submeshIndex == b.submeshIndex &&
           a.lodIndex == b.lodIndex && a.materialIndex == b.materialIndex && a.drawFlags == b.drawFlags &&
           a.typeRow == b.typeRow && a.probeIndex == b.probeIndex && SameFilterKey(a.filter, b.filter);
}

struct SceneInstance
{
    uint64_t id;
    uint64_t meshId;
    std::vector<uint64_t> materials; // at most 3
    int32_t typeRow = 1;
    uint16_t submeshStart = 0;
    uint16_t submeshCount = 0;
    uint64_t flags = 0;
    int32_t filterValue = 0;
    int16_t probeIndex = -1;
    bool mirrored = false;
    float center[3] = {0, 0, 0};
};

// One culling pass's inputs; the culling bytes are indexed by handle.
struct ScenePass
{
    DrawCommandPass pass{1, 0, 0, 0};
    std::vector<uint8_t> visibility, lod, fade;
    int32_t instanceCapacity = 0;
    int32_t commandCapacity = 0;
    int32_t statsStart = -1;
    uint64_t tag = 0;
    int32_t indirectEnabled = 1;
    int32_t workers = 0;   // job indices; 0: one per worker
    int32_t batchSize = 2; // draw groups per range
};

// What one pass produced, copied out of the host's output arrays (which are then released).
struct PassResult
{
    DrawCommandOutput output{};
    IndirectAllocation allocation{};
    std::vector<CommandRange> ranges;
    std::vector<DirectDrawCommand> direct;
    std::vector<IndirectDrawCommand> indirect;
    std::vector<VisibleInstanceWord> words;
    std::vector<float> sortingPositions;
    std::vector<int32_t> groupFirstSlot, groupCommandCount, groupFirstCommand;
    bool ok = false;               // every kernel ran without an abort or protocol error
    double kernelSeconds = 0.0;    // the three kernels alone, for the benchmark
    double kernelCpuSeconds = 0.0; // the same, as processor time of the whole process
};

// The buffers shared by the passes of a frame.
struct SharedIndirect
{
    IndirectCounters counters{0, 0};
    std::vector<IndirectArgsRecord> args;
    std::vector<IndirectInstanceEntry> instances;
    std::vector<DrawCommandStats> stats;
};

class DrawGroupScene
{
public:
    // capacity: instances; materialCapacity: entries of the material map, which the host fills.
    DrawGroupScene(KernelTestBed& bed, int32_t capacity, int32_t materialCapacity = 64);
    ~DrawGroupScene();
    DrawGroupScene(const DrawGroupScene&) = delete;
    DrawGroupScene& operator=(const DrawGroupScene&) = delete;

    // Ranges: submeshCount x max(1, lodCount), submesh s at level l at s x max(1, lodCount) + l.
    void AddMesh(uint64_t id, int32_t meshIndex, int32_t lodCount, const std::vector<SubmeshRange>& ranges);
    bool RegisterMeshes(); // RegisterMeshesJob over every mesh added so far
    void AddMaterial(uint64_t id, int32_t materialIndex, uint32_t flags);
    int32_t AddInstance(const SceneInstance& instance); // returns its handle
    void SetTypeBase(int32_t typeRow, int32_t base, int32_t typeValue);

    bool Build(const std::vector<int32_t>& handles);
    bool Remove(const std::vector<int32_t>& positions);
    bool Sort();
    bool Bucket(int32_t workers = 0);
    bool SelectByMaterial(const std::vector<uint32_t>& keys, std::vector<int32_t>* positions, int32_t batch = 64);
    bool SelectByInstance(const std::vector<int32_t>& keys, std::vector<int32_t>* positions, int32_t batch = 64);
    PassResult RunPass(const ScenePass& pass, SharedIndirect& shared, DrawCommandOutput preset = {},
                       IndirectAllocation presetAllocation = {});

    std::vector<FilterGroup> FilterGroups() const;
    std::vector<DrawGroup> DrawGroups() const;
    std::vector<DrawGroupInstance> Instances() const;
    std::vector<int32_t> Sorted() const { return m_Sorted; }
    std::vector<int32_t> BucketedHandles() const { return m_Bucketed; }
    int32_t FilterMapEntries() const { return m_FilterMap->Count(); }
    int32_t DrawGroupMapEntries() const { return m_DrawGroupMap->Count(); }
    // Map entries as (key, position).
    std::vector<std::pair<FilterKey, int32_t>> FilterMapContents() const;
    std::vector<std::pair<DrawGroupKey, int32_t>> DrawGroupMapContents() const;

    // The bucket whose chain holds key, or -1; and the maps' bucket masks.
    int64_t FilterBucketOf(const FilterKey& key) const;
    int64_t DrawGroupBucketOf(const DrawGroupKey& key) const;
    uint32_t FilterBucketMask() const { return uint32_t(m_FilterMap->Data()->bucketMask); }
    uint32_t DrawGroupBucketMask() const { return uint32_t(m_DrawGroupMap->Data()->bucketMask); }

    int32_t RowOf(int32_t handle) const { return m_Capacity - 1 - handle; }
    int32_t GpuIndexOf(int32_t handle) const;
    const SceneInstance& InstanceOf(int32_t handle) const { return m_Instances.at(handle); }
    int32_t InstanceCount() const { return int32_t(m_Instances.size()); }
    HostInstanceStore& Store() { return m_Store; }
    const ConcurrentHashMapData* MeshMapData() const { return m_MeshMap->Data(); }

private:
    KernelTestBed& m_Bed;
    const int32_t m_Capacity;
    HostInstanceStore m_Store;
    std::vector<int32_t> m_SlotToRowStorage;
    UnsafeVector m_SlotToRow{};
    std::map<int32_t, SceneInstance> m_Instances;
    std::vector<int32_t> m_TypeSlotCount;
    std::vector<InstanceRef> m_Refs; // by handle

    std::vector<uint64_t> m_MeshIds;
    std::vector<int32_t> m_MeshIndices, m_FirstRanges;
    std::vector<MeshDescriptor> m_MeshDescriptors;
    std::vector<SubmeshRange> m_MeshRanges;
    std::unique_ptr<HostMap<uint64_t, MeshRecord>> m_MeshMap;
    std::unique_ptr<HostMap<uint64_t, MaterialEntry>> m_MaterialMap;
    std::unique_ptr<HostMap<FilterKey, int32_t>> m_FilterMap;
    std::unique_ptr<HostMap<DrawGroupKey, int32_t>> m_DrawGroupMap;
    std::unique_ptr<HostMap<uint16_t, int32_t>> m_TypeValues;
    UnsafeVector m_FilterGroups{}, m_DrawGroups{}, m_GroupInstances{};
    std::vector<int32_t> m_TypeIndexStorage, m_TypeBases;
    UnsafeVector m_TypeIndexOfRow{};
    std::vector<int32_t> m_Sorted, m_Bucketed;
};

} // namespace jobkernels::testing
