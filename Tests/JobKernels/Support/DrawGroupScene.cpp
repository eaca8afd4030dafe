/*
 * Fills an instance store, mesh and material maps and per-type tables in host memory, runs the
 * draw-group kernels over them and hands back plain copies of what they wrote. Meshes, materials,
 * instances and type bases go in first, then Build makes the groups, Sort and Bucket derive their
 * orderings, and RunPass turns those into draw commands. Build and Remove work on the shared group
 * vectors, and Sort and Bucket size their results from the current lengths of those vectors. Both
 * therefore have to run again after a Build or Remove and before the next RunPass.
 */
#include "Tests/JobKernels/Support/DrawGroupScene.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "JobKernels/Rendering/KernelSpan.h"

namespace jobkernels::testing
{

namespace
{

// An untouched vector has a null pointer and length 0, which gives an empty range and so an empty
// result.
template <typename T>
std::vector<T> CopyOf(const UnsafeVector& vector)
{
    const auto* data = static_cast<const T*>(vector.pointer);
    return std::vector<T>(data, data + vector.length);
}

template <typename T>
std::vector<T> CopyOf(const T* data, int32_t count)
{
    // Pointer and count come from a kernel's output, where an array may not have been allocated; a
    // null pointer or a count of zero or less gives an empty vector instead of an invalid range.
    if (data == nullptr || count <= 0)
        return {};
    return std::vector<T>(data, data + count);
}

// Starts with no storage at all, so the first element a kernel adds makes it allocate, under the
// kLongLived tag set here.
UnsafeVector EmptyLongLived()
{
    return UnsafeVector{nullptr, 0, 0, kLongLived, 0};
}

} // namespace

DrawGroupScene::DrawGroupScene(KernelTestBed& bed, int32_t capacity, int32_t materialCapacity)
    : m_Bed(bed),
      m_Capacity(capacity),
      m_Store(bed.Allocator(), capacity, bed.Host().Scheduler().ThreadIndexCount()),
      m_SlotToRowStorage(size_t(capacity), -1),
      m_TypeSlotCount(kInstanceTypeCount, 0),
      m_TypeIndexStorage(kInstanceTypeCount),
      m_TypeBases(kInstanceTypeCount, 0)
{
    const int32_t threads = bed.Host().Scheduler().ThreadIndexCount();
    // The std::vector keeps ownership and this is only a view of it, tagged NoFree. The storage
    // must keep its size from here on, since a reallocation would leave the view pointing at old
    // memory.
    m_SlotToRow = UnsafeVector{m_SlotToRowStorage.data(), capacity, capacity, {BuiltinAllocator::NoFree, 0}, 0};
    // The row count covers the full capacity from the start because handles fill rows from the top
    // down. With capacity 8, the first three instances take rows 7, 6 and 5, which a count of 3
    // would exclude.
    m_Store.Store()->slotToRow = &m_SlotToRow;
    *m_Store.Store()->rowCount = capacity;
    m_MeshMap = std::make_unique<HostMap<uint64_t, MeshRecord>>(bed.Allocator(), 64, threads);
    m_MaterialMap = std::make_unique<HostMap<uint64_t, MaterialEntry>>(bed.Allocator(), materialCapacity, threads);
    // Small, so that the kernels grow them.
    m_FilterMap = std::make_unique<HostMap<FilterKey, int32_t>>(bed.Allocator(), 2, threads);
    m_DrawGroupMap = std::make_unique<HostMap<DrawGroupKey, int32_t>>(bed.Allocator(), 2, threads);
    m_TypeValues = std::make_unique<HostMap<uint16_t, int32_t>>(bed.Allocator(), 64, threads);
    m_FilterGroups = EmptyLongLived();
    m_DrawGroups = EmptyLongLived();
    m_GroupInstances = EmptyLongLived();
    // The identity mapping gives type row t the index t, so m_TypeBases can be indexed by type row
    // directly, as SetTypeBase and GpuIndexOf do.
    for (int32_t t = 0; t < kInstanceTypeCount; ++t)
        m_TypeIndexStorage[size_t(t)] = t;
    m_TypeIndexOfRow = UnsafeVector{
        m_TypeIndexStorage.data(), kInstanceTypeCount, kInstanceTypeCount, {BuiltinAllocator::NoFree, 0}, 0};
}

DrawGroupScene::~DrawGroupScene() = default;

// Meshes are only queued here, in parallel arrays with one entry per mesh; the mesh map sees
// nothing until RegisterMeshes runs.
void DrawGroupScene::AddMesh(uint64_t id, int32_t meshIndex, int32_t lodCount, const std::vector<SubmeshRange>& ranges)
{
    // A lodCount of 0 still means one level of ranges, and the clamp also keeps the division below
    // from dividing by zero. Six ranges with lodCount 3 give 2 submeshes, with lodCount 0 they
    // give 6. The descriptor keeps the unclamped lodCount.
    const int32_t lods = std::max(1, lodCount);
    m_MeshIds.push_back(id);
    m_MeshIndices.push_back(meshIndex);
    // Must come before the ranges are appended: the current size is the offset of this mesh's
    // first range. After a first mesh with 6 ranges, the second one starts at 6.
    m_FirstRanges.push_back(int32_t(m_MeshRanges.size()));
    m_MeshDescriptors.push_back(MeshDescriptor{uint32_t(int32_t(ranges.size()) / lods), lodCount, 1.0f, 0.0f});
    m_MeshRanges.insert(m_MeshRanges.end(), ranges.begin(), ranges.end());
}

// The queued arrays are not cleared afterwards, so a second call submits the earlier meshes again
// along with the new ones. The job holds raw pointers into those arrays, so no mesh may be added
// while it runs.
bool DrawGroupScene::RegisterMeshes()
{
    RegisterMeshesJobData job = {m_MeshIds.data(),
                                 m_MeshIndices.data(),
                                 m_MeshDescriptors.data(),
                                 m_FirstRanges.data(),
                                 m_MeshRanges.data(),
                                 m_MeshMap->Data(),
                                 0};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = int32_t(m_MeshIds.size());
    parallel.batchSize = 1;
    parallel.jobDataSize = sizeof(job);
    // Gives the host the place of the threadIndex field inside the job data; the other parallel
    // jobs in this scene set no such offset.
    parallel.threadIndexOffset = int32_t(offsetof(RegisterMeshesJobData, threadIndex));
    return m_Bed.Host().RunParallelFor(m_Bed.Job(KernelId::RegisterMeshesJob), parallel).errors.empty();
}

void DrawGroupScene::AddMaterial(uint64_t id, int32_t materialIndex, uint32_t flags)
{
    m_MaterialMap->Insert(id, MaterialEntry{materialIndex, flags});
}

// Handles are dense and count up from 0, and row and handle are recorded in both directions so
// either can be found from the other. At most m_Capacity instances fit, because the handle equal
// to m_Capacity would map to row -1.
int32_t DrawGroupScene::AddInstance(const SceneInstance& instance)
{
    const int32_t handle = int32_t(m_Instances.size());
    const int32_t row = RowOf(handle);
    InstanceStore& store = *m_Store.Store();
    m_SlotToRowStorage[size_t(handle)] = row;
    store.rowToSlot.data[row] = handle;
    store.instanceIds.data[row] = instance.id;
    store.meshIds.data[row] = instance.meshId;
    MaterialIdList list{};
    list.created = 1;
    list.isInline = 1;
    list.length = int32_t(instance.materials.size());
    list.inlineLength = uint16_t(instance.materials.size());
    // Just three entries are stored inline while both lengths take the full size, so an instance
    // must not bring more than three materials.
    for (size_t i = 0; i < instance.materials.size() && i < 3; ++i)
        list.inlineArea.entries[i] = instance.materials[i];
    store.materialIds.data[row] = list;
    store.submeshStart.data[row] = instance.submeshStart;
    store.submeshCount.data[row] = instance.submeshCount;
    store.flags.data[row].bits = instance.flags;
    store.filterValue.data[row] = instance.filterValue;
    store.probeIndex.data[row] = instance.probeIndex;
    // Slots are numbered separately for each type row in order of addition: the first instance of
    // type row 1 gets slot 0, the next one of that row slot 1, whatever other types come between
    // them.
    store.instanceRefs.data[row] = MakeInstanceRef(instance.typeRow, m_TypeSlotCount[size_t(instance.typeRow)]++);
    // Pushed once per instance, which keeps the index into m_Refs equal to the handle.
    m_Refs.push_back(store.instanceRefs.data[row]);
    m_Store.SetBit(store.negativeDeterminantBits, row, instance.mirrored);
    // Only the centre is set, the rest of the bounds stays zero.
    AABB bounds{};
    std::copy(instance.center, instance.center + 3, bounds.center);
    store.worldBounds.data[row] = bounds;
    m_Instances[handle] = instance;
    return handle;
}

void DrawGroupScene::SetTypeBase(int32_t typeRow, int32_t base, int32_t typeValue)
{
    m_TypeBases[size_t(typeRow)] = base;
    m_TypeValues->Insert(uint16_t(typeRow), typeValue);
}

// Adds the instance's slot within its type to the base of that type. With base 100 for its type
// row, the instance in slot 1 has index 101. The base is read at call time, so a later SetTypeBase
// changes the answer. An unknown handle throws from at().
int32_t DrawGroupScene::GpuIndexOf(int32_t handle) const
{
    const InstanceRef ref = m_Refs.at(size_t(handle));
    return InstanceRefTypeSlot(ref) + m_TypeBases[size_t(InstanceRefTypeRow(ref))];
}

// The group vectors are passed by address and the two group maps by handle, because the kernel can
// grow them. The span only borrows the caller's handles for the length of the call.
bool DrawGroupScene::Build(const std::vector<int32_t>& handles)
{
    KernelSpan<const int32_t> view = {handles.data(), int32_t(handles.size()), 0};
    auto* build = m_Bed.Direct<signatures::BuildDrawGroups>(KernelId::BuildDrawGroups);
    return m_Bed.Host().Call(
        [&]
        {
            build(&view, m_Store.Store(), m_MeshMap->Handle(), m_MaterialMap->Handle(), m_FilterMap->Handle(),
                  &m_FilterGroups, m_DrawGroupMap->Handle(), &m_DrawGroups, &m_GroupInstances);
        });
}

// Passes both group maps and all three group vectors, since taking instances out can also affect
// the groups that held them. Sorted and bucketed results from before the call no longer match.
bool DrawGroupScene::Remove(const std::vector<int32_t>& positions)
{
    KernelSpan<const int32_t> view = {positions.data(), int32_t(positions.size()), 0};
    auto* remove = m_Bed.Direct<signatures::RemoveDrawGroupInstances>(KernelId::RemoveDrawGroupInstances);
    return m_Bed.Host().Call(
        [&] {
            remove(&view, &m_GroupInstances, m_FilterMap->Handle(), m_DrawGroupMap->Handle(), &m_FilterGroups,
                   &m_DrawGroups);
        });
}

bool DrawGroupScene::Sort()
{
    // One entry per draw group, preset to -1 so that an entry the kernel did not write can be told
    // from a valid position. The map's Data() is fetched anew for each job, as Build may have
    // grown the map.
    m_Sorted.assign(size_t(m_DrawGroups.length), -1);
    SortDrawGroupsJobData job = {m_FilterMap->Data(), &m_FilterGroups, &m_DrawGroups, m_Sorted.data(),
                                 int32_t(m_Sorted.size())};
    return !m_Bed.RunSingle(KernelId::SortDrawGroupsJob, &job).aborted;
}

bool DrawGroupScene::Bucket(int32_t workers)
{
    // The counters must start at zero and live only for this run. The extra element keeps data()
    // pointing at real storage when there are no draw groups.
    std::vector<int32_t> counters(size_t(m_DrawGroups.length) * kGroupCounterStride + 1, 0);
    m_Bucketed.assign(size_t(m_GroupInstances.length), -1);
    BucketGroupInstancesJobData job = {*m_DrawGroupMap->Handle(), &m_GroupInstances, &m_DrawGroups, counters.data(),
                                       m_Bucketed.data()};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = m_GroupInstances.length;
    parallel.batchSize = 3;
    parallel.jobCount = workers;
    return m_Bed.Host().RunParallelFor(m_Bed.Job(KernelId::BucketGroupInstancesJob), parallel).errors.empty();
}

namespace
{

// Shared by both selections, which differ only in key type and kernel. The job appends matching
// positions to out through the header, whose length starts at 0 and is read back after the run.
template <typename Key>
bool Select(KernelTestBed& bed, KernelId kernel, const std::vector<Key>& keys, const UnsafeVector& instances,
            std::vector<int32_t>* positions, int32_t batch)
{
    // Every instance may match, so there is room for all of them, plus one element that keeps the
    // buffer non-empty when there are none.
    std::vector<int32_t> out(size_t(instances.length) + 1, -1);
    KernelSpan<int32_t> header = {out.data(), 0, 0};
    SelectGroupInstancesJobData job = {keys.data(), int32_t(keys.size()), &instances, &header};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = instances.length;
    parallel.batchSize = batch;
    const bool ok = bed.Host().RunParallelFor(bed.Job(kernel), parallel).errors.empty();
    positions->assign(out.begin(), out.begin() + header.length);
    // Batches on different workers can append in any order; sorting makes the result independent
    // of scheduling.
    std::sort(positions->begin(), positions->end());
    return ok;
}

} // namespace

bool DrawGroupScene::SelectByMaterial(const std::vector<uint32_t>& keys, std::vector<int32_t>* positions, int32_t batch)
{
    return Select(m_Bed, KernelId::SelectGroupInstancesByMaterialJob, keys, m_GroupInstances, positions, batch);
}

bool DrawGroupScene::SelectByInstance(const std::vector<int32_t>& keys, std::vector<int32_t>* positions, int32_t batch)
{
    return Select(m_Bed, KernelId::SelectGroupInstancesByInstanceJob, keys, m_GroupInstances, positions, batch);
}

// Runs the count, allocate and emit kernels over one shared job struct, then copies their output
// into the result. Sort and Bucket must have run on the current groups, as m_Sorted and m_Bucketed
// are passed without a size check.
PassResult DrawGroupScene::RunPass(const ScenePass& pass, SharedIndirect& shared, DrawCommandOutput preset,
                                   IndirectAllocation presetAllocation)
{
    const int32_t groups = m_DrawGroups.length;
    const size_t slots = size_t(m_GroupInstances.length) + 1;
    // Entries the kernels leave alone keep their non-zero fill, which stays visible in the
    // per-group arrays returned at the end. The extra element again covers a scene with no groups
    // or instances.
    std::vector<int32_t> firstSlot(size_t(groups) + 1, -7), commandCount(size_t(groups) + 1, -7),
        firstCommand(size_t(groups) + 1, -7), visibleCount(slots, -7), firstInstance(slots, -7);
    std::vector<uint16_t> bucketKey(slots, 0xEEEE);
    std::vector<CommandRange> ranges(size_t(m_FilterGroups.length) + 1);
    // The shared buffers only grow, so what earlier passes of the frame wrote is kept. Resizing
    // has to come before data() is taken for the job, because it can move the storage. The stats
    // vector is not resized here; the caller sizes it.
    if (shared.args.size() < size_t(pass.commandCapacity))
        shared.args.resize(size_t(pass.commandCapacity));
    if (shared.instances.size() < size_t(pass.instanceCapacity))
        shared.instances.resize(size_t(pass.instanceCapacity));
    int32_t slotCounter = 0;

    PassResult result;
    result.output = preset;
    result.output.ranges = ranges.data();
    result.allocation = presetAllocation;

    DrawCommandJobData job{};
    job.drawGroups = &m_DrawGroups;
    job.filterGroups = &m_FilterGroups;
    job.sortedDrawGroups = m_Sorted.data();
    job.bucketedHandles = m_Bucketed.data();
    job.store = *m_Store.Store();
    job.visibility = pass.visibility.data();
    job.lodBytes = pass.lod.data();
    job.fadeBytes = pass.fade.data();
    job.pass = pass.pass;
    job.groupFirstSlot = firstSlot.data();
    job.groupCommandCount = commandCount.data();
    job.slotBucketKey = bucketKey.data();
    job.slotVisibleCount = visibleCount.data();
    job.groupFirstCommand = firstCommand.data();
    job.slotFirstInstance = firstInstance.data();
    job.slotCounter = &slotCounter;
    job.statsStart = pass.statsStart;
    job.stats = shared.stats.data();
    job.indirectInstanceCapacity = pass.instanceCapacity;
    job.indirectCommandCapacity = pass.commandCapacity;
    job.indirectAllocation = &result.allocation;
    job.indirectCounters = &shared.counters;
    job.output = &result.output;
    job.typeValues = *m_TypeValues->Handle();
    job.typeIndexOfRow = &m_TypeIndexOfRow;
    job.typeBaseIndices = m_TypeBases.data();
    job.indirectEnabled = pass.indirectEnabled;
    job.indirectTag = pass.tag;
    job.indirectArgs = shared.args.data();
    job.indirectInstances = shared.instances.data();

    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = groups;
    parallel.batchSize = pass.batchSize;
    parallel.jobCount = pass.workers;
    const std::clock_t cpuStart = std::clock();
    const auto start = std::chrono::steady_clock::now();
    bool ok = m_Bed.Host().RunParallelFor(m_Bed.Job(KernelId::CountDrawCommandsJob), parallel).errors.empty();
    // Allocation depends on the counts and emission on the allocated arrays, so each kernel runs
    // only if those before it succeeded. After a failure the timings cover just the kernels that
    // ran.
    ok = ok && !m_Bed.RunSingle(KernelId::AllocateDrawCommandOutputJob, &job).aborted;
    ok = ok && m_Bed.Host().RunParallelFor(m_Bed.Job(KernelId::EmitDrawCommandsJob), parallel).errors.empty();
    result.kernelSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.kernelCpuSeconds = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    result.ok = ok;

    DrawCommandOutput& output = result.output;
    result.ranges = CopyOf(ranges.data(), output.rangeCount);
    result.direct = CopyOf(output.directCommands, output.directCommandCount);
    result.indirect = CopyOf(output.indirectCommands, output.indirectCommandCount);
    result.words = CopyOf(output.visibleInstances, output.visibleInstanceCount);
    // Three floats per command, with direct and indirect commands sharing one array: 2 direct and
    // 1 indirect command make 9 floats.
    result.sortingPositions =
        CopyOf(output.sortingPositions, 3 * (output.directCommandCount + output.indirectCommandCount));
    result.groupFirstSlot.assign(firstSlot.begin(), firstSlot.begin() + groups);
    result.groupCommandCount.assign(commandCount.begin(), commandCount.begin() + groups);
    result.groupFirstCommand.assign(firstCommand.begin(), firstCommand.begin() + groups);
    for (void* pointer : {static_cast<void*>(output.directCommands), static_cast<void*>(output.indirectCommands),
                          static_cast<void*>(output.visibleInstances), static_cast<void*>(output.sortingPositions)})
    {
        // Release comes after the copies above. The liveness check skips pointers that do not
        // belong to the bed's allocator, such as ones the caller put in preset.
        if (pointer != nullptr && m_Bed.Allocator().IsLive(pointer))
            m_Bed.Allocator().Release(pointer);
    }
    // Points into the local ranges vector, which ends with this function. Callers should read the
    // copied vectors of the result and not the array pointers left in output.
    output.ranges = nullptr;
    return result;
}

namespace
{

// Searches every chain instead of hashing the key, so it reports where the entry really sits,
// independent of any hash function.
template <typename Key, typename Same>
int64_t BucketHolding(const ConcurrentHashMapData* data, const Key& key, Same&& same)
{
    const auto* keys = reinterpret_cast<const Key*>(data->keys);
    // The mask is the last bucket index, so mask 7 means buckets 0 to 7. Going through uint32_t
    // keeps a mask with the top bit set positive, and the 64-bit counter can pass the largest mask
    // and end the loop.
    for (int64_t b = 0; b <= int64_t(uint32_t(data->bucketMask)); ++b)
        for (int32_t i = data->buckets[b]; i >= 0 && i < data->keyCapacity; i = data->next[i])
            if (same(keys[i], key))
                return b;
    return -1;
}

} // namespace

int64_t DrawGroupScene::FilterBucketOf(const FilterKey& key) const
{
    return BucketHolding(m_FilterMap->Data(), key, SameFilterKey);
}

int64_t DrawGroupScene::DrawGroupBucketOf(const DrawGroupKey& key) const
{
    return BucketHolding(m_DrawGroupMap->Data(), key, SameDrawGroupKey);
}

// Returns a copy, so the result stays valid when a later Build grows or moves the kernel's vector.
std::vector<FilterGroup> DrawGroupScene::FilterGroups() const
{
    return CopyOf<FilterGroup>(m_FilterGroups);
}

std::vector<DrawGroup> DrawGroupScene::DrawGroups() const
{
    return CopyOf<DrawGroup>(m_DrawGroups);
}

std::vector<DrawGroupInstance> DrawGroupScene::Instances() const
{
    return CopyOf<DrawGroupInstance>(m_GroupInstances);
}

// Entries come in the order ForEach visits them, so compare them by key and not by place in the
// list.
std::vector<std::pair<FilterKey, int32_t>> DrawGroupScene::FilterMapContents() const
{
    std::vector<std::pair<FilterKey, int32_t>> contents;
    m_FilterMap->ForEach([&](const FilterKey& key, int32_t value) { contents.emplace_back(key, value); });
    return contents;
}

std::vector<std::pair<DrawGroupKey, int32_t>> DrawGroupScene::DrawGroupMapContents() const
{
    std::vector<std::pair<DrawGroupKey, int32_t>> contents;
    m_DrawGroupMap->ForEach([&](const DrawGroupKey& key, int32_t value) { contents.emplace_back(key, value); });
    return contents;
}

} // namespace jobkernels::testing
