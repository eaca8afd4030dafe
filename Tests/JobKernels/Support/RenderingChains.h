/*
 * Each chain builds host-side state in plain containers, runs kernels on it and compares the
 * outcome with values worked out in ordinary C++. Direct kernels run inside Host().Call and jobs
 * through RunParallelFor, and later steps pick up what earlier ones left, such as freed handles or
 * the set of changed meshes. Spans and vectors handed to a kernel merely point at local
 * std::vectors, which must outlive the call and must not be resized during it. A failed
 * expectation is recorded without ending the chain, so a digest is returned even then.
 */
#pragma once
// The three chains the host runs on the rendering kernels, each checked after every step against
// a plain model (with gtest expectations) and summed up in the bytes it produced, so that two
// builds, or the DLL and the linked library, can be compared byte for byte:
// - AllocateInstances -> FreeInstances -> AllocateInstances (allocate or move) -> ResolveGpuIndicesJob;
// - RegisterMeshesJob (duplicate ids across workers) -> UpdateMeshes -> FindAffectedInstancesJob;
// - RegisterLodGroups -> UpdateLodGroupsJob -> UnregisterLodGroups -> RegisterLodGroups -> AdvanceCrossFadeJob.
// Header only: its gtest expectations belong to the test programs, not to the benchmarks that
// share the support sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "JobKernels/Rendering/KernelSpan.h"
#include "JobKernels/Rendering/LodGroup.h"
#include "JobKernels/Rendering/MeshRecord.h"
#include "Tools/KernelTestBed/KernelTestBed.h"
#include "Tests/JobKernels/Support/InstanceStoreModel.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{

namespace chains
{

// T has to be plain data, since its raw bytes are copied. A pointer inside T would make the
// digests of two runs differ although the results agree.
template <typename T>
inline void AppendBytes(std::vector<uint8_t>& digest, const T* data, size_t count)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    digest.insert(digest.end(), bytes, bytes + count * sizeof(T));
}

// The span borrows the vector's storage, so growing the vector while a kernel still uses the span
// would leave it dangling. A length the kernel writes into the span does not resize the vector.
template <typename T>
inline KernelSpan<T> SpanOf(std::vector<T>& values)
{
    return KernelSpan<T>{values.data(), int32_t(values.size()), 0};
}

// Length and capacity are both the vector's size, so the kernel sees a full list, and NoFree marks
// the memory as the test's own. An empty vector gives length 0 and possibly a null pointer.
inline UnsafeVector VectorOf(std::vector<uint64_t>& ids)
{
    return UnsafeVector{ids.data(), int32_t(ids.size()), int32_t(ids.size()), {BuiltinAllocator::NoFree, 0}, 0};
}

// The message is evaluated only when the expectation fails, so errors.front() is not reached on an
// empty list.
inline void ExpectModel(const InstanceStoreModel& model, const HostInstanceStore& store,
                        const HostMap<uint64_t, int32_t>& idMap, const char* step)
{
    const auto errors = model.Check(store, idMap);
    EXPECT_TRUE(errors.empty()) << step << ": " << errors.front() << " (" << errors.size() << " differences)";
}

inline int32_t Threads(KernelTestBed& bed)
{
    return bed.Host().Scheduler().ThreadIndexCount();
}

} // namespace chains

// The model receives the same requests in the same order as the kernels, and the store and id map
// are compared with it after each change. The steps build on one another: handles freed by the
// second step are named again as stale ones in the later steps.
inline std::vector<uint8_t> RunInstanceChain(KernelTestBed& bed)
{
    HostInstanceStore store(bed.Allocator(), 256, chains::Threads(bed));
    // Capacity 8 is far below the 69 distinct ids of the first call, which forces the growth.
    HostMap<uint64_t, int32_t> idMap(bed.Allocator(), 8, chains::Threads(bed)); // grown by the kernel
    InstanceStoreModel model;
    auto* allocate = bed.Direct<signatures::AllocateInstances>(KernelId::AllocateInstances);
    auto* freeInstances = bed.Direct<signatures::FreeInstances>(KernelId::FreeInstances);

    // 70 instances from two id lists (an empty one between them); id 0x105 is given twice.
    std::vector<uint64_t> first(40), empty, second(30);
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = 0x100 + i;
    for (size_t i = 0; i < second.size(); ++i)
        second[i] = 0x200 + i;
    // This is request 40 + 10 = 50, so the duplicate id gets handle 50, while the first owner,
    // request 5, has handle 5. The free step below relies on these numbers.
    second[10] = 0x105;
    std::vector<UnsafeVector> lists = {chains::VectorOf(first), chains::VectorOf(empty), chains::VectorOf(second)};
    std::vector<int16_t> typeRows(70);
    for (size_t k = 0; k < typeRows.size(); ++k)
        typeRows[k] = int16_t(1 + k % 3);
    // The kernel has to overwrite the filler -9, which is no valid handle, so a request it misses
    // shows up in the comparison.
    std::vector<int32_t> handles(70, -9);
    auto listView = chains::SpanOf(lists);
    auto typeView = chains::SpanOf(typeRows);
    auto handleView = chains::SpanOf(handles);
    // The first argument selects the mode: 1 allocates, 2 moves and 3 does either, depending on
    // the handle passed in. Here there is one type per request, while the later calls pass a
    // single type for all requests.
    EXPECT_TRUE(bed.Host().Call(
        [&] { allocate(1, &listView, &typeView, store.Allocators(), store.Store(), &handleView, idMap.Handle()); }));
    int32_t k = 0;
    // Requests are numbered across the lists, with k running on from the first list into the
    // second. The empty list between them takes no number.
    for (const auto* ids : {&first, &second})
        for (uint64_t id : *ids)
        {
            EXPECT_EQ(handles[size_t(k)], model.Allocate(id, typeRows[size_t(k)])) << "request " << k;
            ++k;
        }
    chains::ExpectModel(model, store, idMap, "allocate");

    // Freed: a handle twice, a negative, an unknown one, the second owner of id 0x105 (whose first
    // owner, handle 5, stays) and the last row.
    std::vector<int32_t> freed = {37, 50, 37, -1, 999, 12, 69};
    auto freedView = chains::SpanOf(freed);
    EXPECT_TRUE(
        bed.Host().Call([&] { freeInstances(&freedView, store.Allocators(), store.Store(), idMap.DataPointer()); }));
    // The model is given the repeated and invalid handles as well, in the kernel's order, because
    // the order of freeing can decide which handle is reused first.
    for (int32_t handle : freed)
        model.Free(handle);
    chains::ExpectModel(model, store, idMap, "free");

    // Allocate or move: two new ids, a move and a handle that is already free.
    std::vector<uint64_t> more = {0x300, 0x301, 0x302, 0x303};
    std::vector<UnsafeVector> moreLists = {chains::VectorOf(more)};
    // In mode 3 a handle of -1 asks for a new instance and is overwritten with its handle, whereas
    // 3 is live and gets moved. Ids 0x301 and 0x303 stand beside handles that are not -1 and are
    // therefore not allocated.
    std::vector<int32_t> mixed = {-1, 3, -1, 50};
    std::vector<int16_t> oneType = {2};
    auto moreView = chains::SpanOf(moreLists);
    auto oneTypeView = chains::SpanOf(oneType);
    auto mixedView = chains::SpanOf(mixed);
    EXPECT_TRUE(bed.Host().Call(
        [&] { allocate(3, &moreView, &oneTypeView, store.Allocators(), store.Store(), &mixedView, idMap.Handle()); }));
    // The model repeats the effective requests in list order: allocate, move, allocate. Handle 3
    // goes from type 1 to type 2, the type the two new instances also take.
    EXPECT_EQ(mixed[0], model.Allocate(0x300, 2));
    model.Move(3, 2);
    EXPECT_EQ(mixed[2], model.Allocate(0x302, 2));
    EXPECT_EQ(mixed[1], 3);
    EXPECT_EQ(mixed[3], 50);
    chains::ExpectModel(model, store, idMap, "allocate or move");

    // Move only: live handles to type 4, a free one and a negative one skipped.
    std::vector<int32_t> moves = {0, 1, 37, -1, 6};
    std::vector<int16_t> toFour = {4};
    auto movesView = chains::SpanOf(moves);
    auto toFourView = chains::SpanOf(toFour);
    EXPECT_TRUE(bed.Host().Call(
        [&] { allocate(2, &listView, &toFourView, store.Allocators(), store.Store(), &movesView, idMap.Handle()); }));
    // Handles 0, 1 and 6 had types 1, 2 and 1 and now all have type 4. The two handles to be
    // skipped go through the model too, so it must leave its state alone for them.
    for (int32_t handle : moves)
        model.Move(handle, 4);
    chains::ExpectModel(model, store, idMap, "move");

    // Every handle ever handed out, and -1.
    std::vector<int32_t> queried = {-1};
    // Freed handles are passed over, because the check below looks up each queried handle among
    // the model's live instances.
    for (int32_t h = 0; h < store.HandleCounters().nextSlot; ++h)
        if (model.IsLive(h))
            queried.push_back(h);
    // Bases lie 1000 apart, so a wrong type shows in the thousands and a wrong slot in the rest:
    // type 4 with slot 2 must give 4000 + 2 = 4002.
    std::vector<int32_t> bases = {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000};
    std::vector<int32_t> typeIndexOfRow(kInstanceTypeCount);
    // Type rows are folded onto the eight bases, so the expected value below has to use the same t
    // % 8.
    for (int32_t t = 0; t < kInstanceTypeCount; ++t)
        typeIndexOfRow[size_t(t)] = t % 8;
    UnsafeVector typeIndexVector = {typeIndexOfRow.data(), kInstanceTypeCount, kInstanceTypeCount, {1, 0}, 0};
    std::vector<int32_t> gpuIndices(queried.size(), -9);
    ResolveGpuIndicesJobData job = {*store.Store(), bases.data(), &typeIndexVector, queried.data(), gpuIndices.data()};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = int32_t(queried.size());
    // A batch of 7 does not divide the 69 queries (68 live handles and the -1), so the last batch
    // is a short one.
    parallel.batchSize = 7;
    const auto outcome = bed.Host().RunParallelFor(bed.Job(KernelId::ResolveGpuIndicesJob), parallel);
    EXPECT_TRUE(outcome.errors.empty());
    // The -1 put first must come back as -1 and not as an index computed from some row.
    EXPECT_EQ(gpuIndices[0], -1);
    for (size_t i = 1; i < queried.size(); ++i)
    {
        const auto& instance = model.Live().at(queried[i]);
        EXPECT_EQ(gpuIndices[i], instance.typeSlot + bases[size_t(instance.typeRow % 8)]) << "handle " << queried[i];
    }

    // The rows are added in store order, so the digest also covers where the kernels placed each
    // instance, not just which instances exist.
    std::vector<uint8_t> digest;
    chains::AppendBytes(digest, handles.data(), handles.size());
    chains::AppendBytes(digest, mixed.data(), mixed.size());
    chains::AppendBytes(digest, gpuIndices.data(), gpuIndices.size());
    for (int32_t row = 0; row < store.RowCount(); ++row)
    {
        const RowSnapshot snapshot = store.Row(row);
        chains::AppendBytes(digest, &snapshot, 1);
    }
    return digest;
}

// The mesh map filled by the first job is the one the update changes, and the set of changed
// meshes that the update fills is an input of the last job. The order of the three steps is
// therefore fixed.
inline std::vector<uint8_t> RunMeshChain(KernelTestBed& bed)
{
    // 200 items, 150 distinct ids: the 50 repeats land on other workers as often as not. A
    // repeat carries the same data as its first item.
    constexpr int32_t kItems = 200;
    constexpr int32_t kDistinct = 150;
    // The registering job is given the map's data and not its handle, so room is made beforehand:
    // 1024 entries exceed all 200 items, repeats included.
    HostMap<uint64_t, MeshRecord> meshMap(bed.Allocator(), 1024, chains::Threads(bed));
    std::vector<uint64_t> ids(kItems);
    std::vector<int32_t> meshIndices(kItems), firstRanges(kItems);
    std::vector<MeshDescriptor> descriptors(kItems);
    std::vector<SubmeshRange> ranges;
    std::map<uint64_t, int32_t> firstItemOf;
    for (int32_t i = 0; i < kItems; ++i)
    {
        // Items 150 to 199 repeat the ids of items 0 to 49. Everything below is derived from d and
        // not from i, which makes a repeat equal to its first item.
        const int32_t d = i % kDistinct;
        ids[size_t(i)] = 0x5000 + uint64_t(d);
        meshIndices[size_t(i)] = 10 * d;
        descriptors[size_t(i)] = MeshDescriptor{uint32_t(1 + d % 3), d % 4, 0.5f + float(d), float(d) * 0.25f};
        firstRanges[size_t(i)] = int32_t(ranges.size());
        // A lodCount of 0 still counts as one level. Mesh 7 has 2 submeshes and 3 levels, so 6
        // ranges; mesh 0 has 1 submesh and 0 levels, so 1 range. The counts run from 1 to 9 and
        // cover both inline and heap lists.
        const int32_t count =
            int32_t(descriptors[size_t(i)].submeshCount) * std::max(1, descriptors[size_t(i)].lodCount);
        for (int32_t r = 0; r < count; ++r)
            ranges.push_back(SubmeshRange{d % 5, uint32_t(d * 100 + r), uint32_t(r * 3), uint32_t(3 + d)});
        // emplace leaves an existing entry alone, so a repeat does not replace the first item of
        // its id.
        firstItemOf.emplace(ids[size_t(i)], i);
    }
    // Counted after the map has been allocated, so that the difference taken later consists of
    // range lists alone.
    const uint64_t blocksBefore = bed.Allocator().LiveBlocks();
    RegisterMeshesJobData job = {
        ids.data(), meshIndices.data(), descriptors.data(), firstRanges.data(), ranges.data(), meshMap.Data(), 0};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = kItems;
    parallel.batchSize = 4;
    parallel.jobDataSize = sizeof(job);
    // Workers need their own thread index in the job data, so the host is told the size of the
    // data and where that field lies.
    parallel.threadIndexOffset = int32_t(offsetof(RegisterMeshesJobData, threadIndex));
    EXPECT_TRUE(bed.Host().RunParallelFor(bed.Job(KernelId::RegisterMeshesJob), parallel).errors.empty());

    // The lambda must return void because ASSERT_NE returns from it. A missing record thus ends
    // the check of that one id and not the chain.
    const auto expectRecord =
        [&](uint64_t id, const MeshDescriptor& descriptor, const SubmeshRange* expected, const char* step)
    {
        const MeshRecord* record = meshMap.Find(id);
        ASSERT_NE(record, nullptr) << step << " id " << id;
        const int32_t count = int32_t(descriptor.submeshCount) * std::max(1, descriptor.lodCount);
        EXPECT_EQ(record->meshIndex, meshIndices[size_t(firstItemOf[id])]) << step;
        EXPECT_EQ(record->lodCount, descriptor.lodCount) << step;
        // NaN is unequal to itself and would fail here, which is why the mesh that is given a NaN
        // slope below is not passed to this lambda afterwards.
        EXPECT_EQ(record->lodSlope, descriptor.lodSlope) << step;
        EXPECT_EQ(record->ranges.length, count) << step;
        EXPECT_EQ(record->ranges.created, 1) << step;
        // Up to three ranges are kept inside the record, and from four on they go to a heap block.
        // Mesh 3 with 1 * 3 ranges is inline, mesh 7 with 2 * 3 is not.
        EXPECT_EQ(record->ranges.isInline, count < 4 ? 1 : 0) << step;
        EXPECT_EQ(std::memcmp(record->ranges.Data(), expected, size_t(count) * sizeof(SubmeshRange)), 0) << step;
    };
    EXPECT_EQ(meshMap.Count(), kDistinct);
    int32_t heapLists = 0;
    for (const auto& [id, item] : firstItemOf)
    {
        expectRecord(id, descriptors[size_t(item)], &ranges[size_t(firstRanges[size_t(item)])], "register");
        heapLists += meshMap.Find(id)->ranges.isInline ? 0 : 1;
    }
    // The dropped duplicates took their heap lists with them.
    EXPECT_EQ(bed.Allocator().LiveBlocks(), blocksBefore + uint64_t(heapLists));

    // Update: one unchanged, one with another index count, one with a NaN slope, one unknown.
    const uint64_t same = 0x5000 + 7, recounted = 0x5000 + 11, nan = 0x5000 + 3, unknown = 0x9999;
    std::vector<uint64_t> updateIds = {same, recounted, nan, unknown};
    std::vector<MeshDescriptor> updateDescriptors;
    std::vector<int32_t> updateFirst;
    for (uint64_t id : updateIds)
    {
        // The unknown id borrows the data of item 0, so its input is well formed and its absence
        // from the map is the sole reason to ignore it.
        const int32_t item = firstItemOf.count(id) ? firstItemOf[id] : 0;
        updateDescriptors.push_back(descriptors[size_t(item)]);
        updateFirst.push_back(firstRanges[size_t(item)]);
    }
    std::vector<SubmeshRange> recountedRanges(ranges.begin() + updateFirst[1],
                                              ranges.begin() + updateFirst[1] +
                                                  int32_t(updateDescriptors[1].submeshCount) *
                                                      std::max(1, updateDescriptors[1].lodCount));
    // Mesh 11 has 3 * 3 = 9 ranges, and the index count of the first goes from 14 to 15. A single
    // differing field must be enough to report the mesh.
    recountedRanges[0].indexCount += 1;
    const int32_t recountedFirst = int32_t(ranges.size());
    // The altered ranges are appended and not written in place, so the registered ones stay
    // available for comparison. The insertion may move the storage, hence ranges.data() is read
    // again for the update call.
    ranges.insert(ranges.end(), recountedRanges.begin(), recountedRanges.end());
    updateFirst[1] = recountedFirst;
    // Everything else about this mesh is unchanged. It must still be reported, since a NaN slope
    // does not compare equal to the stored one.
    updateDescriptors[2].lodSlope = std::nanf("");
    HostSet changedMeshes;
    auto updateView = chains::SpanOf(updateIds);
    auto* update = bed.Direct<signatures::UpdateMeshes>(KernelId::UpdateMeshes);
    EXPECT_TRUE(bed.Host().Call(
        [&]
        {
            update(&updateView, updateDescriptors.data(), updateFirst.data(), ranges.data(), meshMap.Handle(),
                   changedMeshes.Get());
        }));
    // Keys() returns sorted ids, so 0x5003 comes before 0x500B. The unchanged and the unknown mesh
    // must be missing.
    EXPECT_EQ(changedMeshes.Keys(), (std::vector<uint64_t>{nan, recounted}));
    expectRecord(recounted, updateDescriptors[1], recountedRanges.data(), "update");
    expectRecord(same, descriptors[size_t(firstItemOf[same])], &ranges[size_t(firstRanges[size_t(firstItemOf[same])])],
                 "unchanged");
    // The unknown id must not have been inserted by the update.
    EXPECT_EQ(meshMap.Count(), kDistinct);

    // Affected instances: 300 rows over the meshes, every tenth with a changed material.
    constexpr int32_t kRows = 300;
    // The rows are written by hand without the allocating kernel, so the row count is set directly
    // and just the columns filled below carry meaning.
    HostInstanceStore store(bed.Allocator(), kRows, chains::Threads(bed));
    *store.Store()->rowCount = kRows;
    // The heap lists point into these vectors, so they have to live until the job has finished.
    std::vector<std::vector<uint64_t>> heapMaterials(kRows);
    const uint64_t changedMaterial = 0xAA;
    for (int32_t row = 0; row < kRows; ++row)
    {
        store.Store()->instanceIds.data[row] = 0x70000 + uint64_t(row);
        store.Store()->meshIds.data[row] = 0x5000 + uint64_t(row % kDistinct);
        auto& materials = heapMaterials[size_t(row)];
        materials = {0x10, 0x11, 0x12, 0x13, 0x14};
        if (row % 10 == 0)
            materials[size_t(row % 5)] = changedMaterial;
        MaterialIdList& list = store.Store()->materialIds.data[row];
        list = MaterialIdList{};
        // Even rows use a heap list of five and odd rows an inline list of two, so that both ways
        // of storing materials are searched.
        list.length = row % 2 == 0 ? 5 : 2;
        list.created = 1;
        if (list.length == 5)
            list.heap = UnsafeVector{materials.data(), 5, 5, {BuiltinAllocator::NoFree, 0}, 0};
        else
        {
            list.isInline = 1;
            list.inlineLength = 2;
            list.inlineArea.entries[0] = materials[0];
            // Rows ending in 1 carry the changed material as their second inline entry, so a
            // search that stops after the first entry would miss them.
            list.inlineArea.entries[1] = row % 10 == 1 ? changedMaterial : materials[1];
        }
    }
    HostSet changedMaterials(bed.Allocator(), {changedMaterial, 0xBB});
    // Row 11 has both a changed mesh and a changed material: it counts for its mesh alone.
    std::vector<uint64_t> excluded = {0x70000 + 230, 0x70000 + 20, 0x70000 + 161};
    // Each excluded row would otherwise be a hit: 20 and 230 for their material, 161 for its mesh,
    // as 161 % 150 = 11. Their ids are sorted here for the binary search used in the model below.
    std::sort(excluded.begin(), excluded.end());
    std::vector<uint64_t> materialOut(kRows, 0), meshOut(kRows, 0);
    // Both spans start at length 0 and the job raises it as it adds hits. The storage has space
    // for all 300 rows, so the output cannot outgrow it.
    KernelSpan<uint64_t> materialHits = {materialOut.data(), 0, 0}, meshHits = {meshOut.data(), 0, 0};
    FindAffectedInstancesJobData affected = {*store.Store(),  *changedMaterials.Get(),  *changedMeshes.Get(),
                                             excluded.data(), int32_t(excluded.size()), &materialHits,
                                             &meshHits};
    kernelhost::ParallelForJob find;
    find.jobData = &affected;
    find.itemCount = kRows;
    find.batchSize = 32;
    EXPECT_TRUE(bed.Host().RunParallelFor(bed.Job(KernelId::FindAffectedInstancesJob), find).errors.empty());

    std::vector<uint64_t> expectedMaterial, expectedMesh;
    const std::set<uint64_t> changedMeshSet = {nan, recounted};
    for (int32_t row = 0; row < kRows; ++row)
    {
        const uint64_t id = 0x70000 + uint64_t(row);
        if (std::binary_search(excluded.begin(), excluded.end(), id))
            continue;
        // The mesh is tested first, so a row with both changes is counted once. Rows 3, 11 and 153
        // remain as mesh hits, and 28 rows ending in 0 plus 28 ending in 1 as material hits.
        if (changedMeshSet.count(0x5000 + uint64_t(row % kDistinct)))
            expectedMesh.push_back(id);
        else if ((row % 2 == 0 && row % 10 == 0) || row % 10 == 1)
            expectedMaterial.push_back(id);
    }
    materialOut.resize(size_t(std::max(materialHits.length, 0)));
    meshOut.resize(size_t(std::max(meshHits.length, 0)));
    // Workers add hits in no fixed order, so both lists are sorted before they are compared and
    // put into the digest.
    std::sort(materialOut.begin(), materialOut.end());
    std::sort(meshOut.begin(), meshOut.end());
    EXPECT_EQ(materialOut, expectedMaterial);
    EXPECT_EQ(meshOut, expectedMesh);
    EXPECT_TRUE(std::binary_search(meshOut.begin(), meshOut.end(), 0x70000 + 11));
    EXPECT_FALSE(std::binary_search(materialOut.begin(), materialOut.end(), 0x70000 + 11));

    std::vector<uint8_t> digest;
    chains::AppendBytes(digest, materialOut.data(), materialOut.size());
    chains::AppendBytes(digest, meshOut.data(), meshOut.size());
    // The map runs in id order, which keeps the digest independent of the hash table's layout. The
    // ranges are added through Data() and not as the raw record, since a heap list holds an
    // address that differs between runs.
    for (const auto& [id, item] : firstItemOf)
    {
        const MeshRecord* record = meshMap.Find(id);
        chains::AppendBytes(digest, &record->meshIndex, 4);
        chains::AppendBytes(digest, record->ranges.Data(), size_t(record->ranges.length));
    }
    return digest;
}

// Groups, cull records, free indices and the key map pass through all registration steps, so the
// indices expected at each step follow from the calls before it. The cross-fade at the end works
// on states of its own.
inline std::vector<uint8_t> RunLodGroupChain(KernelTestBed& bed)
{
    UnsafeVector groups = {nullptr, 0, 0, kLongLived, 0};
    UnsafeVector culls = {nullptr, 0, 0, kLongLived, 0};
    UnsafeVector freeIndices = {nullptr, 0, 0, kLongLived, 0};
    HostMap<uint64_t, int32_t> keyMap(bed.Allocator(), 2, chains::Threads(bed)); // grown by the kernel
    auto* registerGroups = bed.Direct<signatures::RegisterLodGroups>(KernelId::RegisterLodGroups);
    auto* unregisterGroups = bed.Direct<signatures::UnregisterLodGroups>(KernelId::UnregisterLodGroups);
    // The key lists are taken by value because the vectors built from them need mutable storage
    // that lives through the call. The result is the renderer count reported for keys that were
    // already known.
    const auto registerKeys = [&](std::vector<std::vector<uint64_t>> keyLists, std::vector<int32_t>* indices)
    {
        std::vector<UnsafeVector> lists;
        size_t total = 0;
        for (auto& keys : keyLists)
        {
            lists.push_back(chains::VectorOf(keys));
            total += keys.size();
        }
        indices->assign(total, -9);
        auto view = chains::SpanOf(lists);
        int32_t result = -1;
        EXPECT_TRUE(bed.Host().Call(
            [&] { result = registerGroups(&view, &groups, &culls, keyMap.Handle(), &freeIndices, indices->data()); }));
        return result;
    };
    // The pointer is read anew at each use, since registering more groups may move the array.
    const auto group = [&](int32_t index) -> LodGroupRecord&
    { return static_cast<LodGroupRecord*>(groups.pointer)[index]; };
    const auto cull = [&](int32_t index) -> LodGroupCullRecord&
    { return static_cast<LodGroupCullRecord*>(culls.pointer)[index]; };

    std::vector<int32_t> indices;
    EXPECT_EQ(registerKeys({{10, 20, 30}, {}, {40}}, &indices), 0);
    EXPECT_EQ(indices, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(groups.length, 4);
    EXPECT_EQ(culls.length, 4);

    // Source 0: keys 10, 20 and 30 (ranged, animated, none); source 1: key 40 (ranged, 8 levels).
    std::vector<PackedLodGroup> packed0(3), packed1(1);
    packed0[0] = PackedLodGroup{{32768, 16384}, {6554, 13107}, {2, 3}, 2, 0};
    packed0[1] = PackedLodGroup{{40000, 20000, 10000}, {1000, 2000, 3000}, {2, 2, 1}, 3, 0};
    packed0[2] = PackedLodGroup{{50000}, {5000}, {4}, 1, 0};
    for (int k = 0; k < 8; ++k)
    {
        packed1[0].heights[k] = uint16_t(60000 - 7000 * k);
        packed1[0].fadeWidths[k] = uint16_t(3000 * (k + 1));
        packed1[0].rendererCounts[k] = 1;
    }
    packed1[0].lodCount = 8;
    std::vector<Float3> positions0 = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, positions1 = {{-1, -2, -3}};
    std::vector<float> sizes0 = {10.0f, 4.0f, 2.0f}, sizes1 = {30.0f};
    // The low two bits choose the fade: 0 is none, 2 is animated, and 1 and 3 use fade ranges. The
    // flag added to the second mode is tested separately, as bit 4.
    std::vector<uint8_t> modes0 = {1, kFadeModeAnimated | kFadeModeSkipSingleLastLevel, 0}, modes1 = {3};
    std::vector<uint8_t> masks0 = {1, 2, 4}, masks1 = {8};
    const Float3* positions[] = {positions0.data(), positions1.data()};
    const float* sizes[] = {sizes0.data(), sizes1.data()};
    const uint8_t* modes[] = {modes0.data(), modes1.data()};
    const uint8_t* masks[] = {masks0.data(), masks1.data()};
    const PackedLodGroup* packed[] = {packed0.data(), packed1.data()};
    // Source 0 supplies the groups at places 0 to 2 of indices and source 1 the one at place 3.
    std::vector<SourceRange> sourceRanges = {{0, 0, 0, 3}, {1, 0, 3, 1}};
    int32_t total = 0;
    UpdateLodGroupsJobData update = {sourceRanges.data(),
                                     indices.data(),
                                     positions,
                                     sizes,
                                     modes,
                                     masks,
                                     packed,
                                     kUpdateLodGroupsForcedMasks,
                                     1,
                                     static_cast<LodGroupRecord*>(groups.pointer),
                                     static_cast<LodGroupCullRecord*>(culls.pointer),
                                     &total};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &update;
    parallel.itemCount = int32_t(sourceRanges.size());
    // With one source per batch, two workers can add to total at the same time.
    parallel.batchSize = 1;
    EXPECT_TRUE(bed.Host().RunParallelFor(bed.Job(KernelId::UpdateLodGroupsJob), parallel).errors.empty());

    // The model: the records as the formulas give them.
    const auto expectGroup =
        [&](int32_t index, const PackedLodGroup& p, uint8_t mode, float size, const Float3& at, uint8_t mask)
    {
        const bool noFade = (mode & 3) == 0;
        const bool animated = (mode & 3) == 2;
        int32_t renderers = 0;
        for (int k = 0; k < p.lodCount; ++k)
            renderers += p.rendererCounts[k];
        EXPECT_EQ(group(index).valid, 1);
        EXPECT_EQ(group(index).lodCount, p.lodCount);
        // A group without fading records no renderers. Group 2 has four, yet it reports 0 and adds
        // nothing to the total.
        EXPECT_EQ(group(index).rendererCount, noFade ? 0 : renderers);
        EXPECT_EQ(cull(index).worldSize, size);
        EXPECT_EQ(cull(index).referencePosition[2], at.z);
        EXPECT_EQ(cull(index).forcedLodMask, mask);
        // Levels below b fade by animation and those from b on by range. Group 1 has three levels,
        // the last with a single renderer, and carries the flag, so b drops from 2 to 1 and level
        // 0 alone is animated.
        int32_t b = 0;
        if (animated)
        {
            b = p.lodCount - 1;
            if (p.rendererCounts[b] == 1 && (mode & 4) != 0)
                b = std::max(p.lodCount - 2, 0);
        }
        // Level 0 has no level above it, so full height 1.0 takes that place in its fade formula.
        double previous = 1.0;
        for (int k = 0; k < p.lodCount; ++k)
        {
            const double h = p.heights[k] / 65535.0;
            const double w = p.fadeWidths[k] / 65535.0;
            EXPECT_NEAR(cull(index).distancesSquared[k], (size / h) * (size / h), 1e-5 * (size / h) * (size / h))
                << index << " level " << k;
            const bool isAnimated = animated && k < b;
            EXPECT_EQ(cull(index).animatedLevels[k], isAnimated ? 1 : 0) << index << " level " << k;
            // For group 0, level 0, size 10, height about 0.5 and width about 0.1 give 10 / 0.5 -
            // 10 / 0.55, or about 1.82. The fade thus begins that far before the switching
            // distance of 20.
            const double range =
                (!isAnimated && !noFade && k >= b) ? std::max(0.0, size / h - size / ((previous - h) * w + h)) : 0.0;
            EXPECT_NEAR(cull(index).fadeRanges[k], range, 1e-5 * (1 + range)) << index << " level " << k;
            previous = h;
        }
    };
    expectGroup(0, packed0[0], modes0[0], sizes0[0], positions0[0], masks0[0]);
    expectGroup(1, packed0[1], modes0[1], sizes0[1], positions0[1], masks0[1]);
    expectGroup(2, packed0[2], modes0[2], sizes0[2], positions0[2], masks0[2]);
    expectGroup(3, packed1[0], modes1[0], sizes1[0], positions1[0], masks1[0]);
    EXPECT_EQ(total, 5 + 5 + 8);

    // Known keys report their renderers; a new key listed twice reports none.
    EXPECT_EQ(registerKeys({{20, 50, 50}, {40}}, &indices), 5 + 8);
    // The repeated key 50 receives one new index, 4, for both of its places.
    EXPECT_EQ(indices, (std::vector<int32_t>{1, 4, 4, 3}));
    // Unregistering frees 10 (index 0) and 30 (index 2); the next keys reuse 2, then 0.
    std::vector<uint64_t> gone = {10, 30, 77};
    auto goneView = chains::SpanOf(gone);
    int32_t removed = -1;
    // Taken after the last registration, because adding key 50 may have moved the groups.
    LodGroupRecord* groupData = static_cast<LodGroupRecord*>(groups.pointer);
    ConcurrentHashMapData** keyMapData = keyMap.DataPointer();
    EXPECT_TRUE(bed.Host().Call([&] { removed = unregisterGroups(&goneView, &groupData, keyMapData, &freeIndices); }));
    // Key 10 gives back its 5 renderers, key 30 had none recorded, and the unknown key 77 changes
    // nothing.
    EXPECT_EQ(removed, 5 + 0);
    EXPECT_EQ(group(0).valid, 0);
    EXPECT_EQ(registerKeys({{60, 70}}, &indices), 0);
    // Freed indices are reused last in, first out: 0 was freed before 2, so 2 is handed out first.
    EXPECT_EQ(indices, (std::vector<int32_t>{2, 0}));
    // Key 70 took index 0, whose record still told of key 10: none of its renderers count.
    EXPECT_EQ(registerKeys({{70}}, &indices), 0);
    EXPECT_EQ(freeIndices.length, 0);

    // Cross-fade: every state, a 30 ms frame and a one-second frame.
    std::vector<uint8_t> states(256);
    for (int s = 0; s < 256; ++s)
        states[size_t(s)] = uint8_t(s);
    std::vector<uint8_t> afterShort = states;
    AdvanceCrossFadeJobData fade = {0.0333f, afterShort.data()};
    kernelhost::ParallelForJob fadeJob;
    fadeJob.jobData = &fade;
    fadeJob.itemCount = 256;
    fadeJob.batchSize = 16;
    EXPECT_TRUE(bed.Host().RunParallelFor(bed.Job(KernelId::AdvanceCrossFadeJob), fadeJob).errors.empty());
    for (int s = 0; s < 256; ++s)
    {
        // States 0 to 127 and 128 to 255 are two separate fades, and the short frame advances both
        // by 12. State 114 becomes 126, but 115 would reach 127 and ends at 255; likewise 242
        // becomes 254 and 243 ends at 255.
        const int expected =
            s == 255 ? 255 : (s < 128 ? (s + 12 >= 127 ? 255 : s + 12) : (s + 12 >= 255 ? 255 : s + 12));
        EXPECT_EQ(afterShort[size_t(s)], expected) << "state " << s;
    }
    std::vector<uint8_t> afterLong = states;
    // fadeJob still points at fade, so assigning new contents is enough to run the job again on
    // the fresh copy.
    fade = {1.0f, afterLong.data()};
    EXPECT_TRUE(bed.Host().RunParallelFor(bed.Job(KernelId::AdvanceCrossFadeJob), fadeJob).errors.empty());
    EXPECT_EQ(afterLong, std::vector<uint8_t>(256, 255));

    std::vector<uint8_t> digest;
    // The records are added bit for bit, so two builds must agree exactly here, although the model
    // above allows a relative error of 1e-5.
    chains::AppendBytes(digest, static_cast<const uint8_t*>(groups.pointer),
                        size_t(groups.length) * sizeof(LodGroupRecord));
    chains::AppendBytes(digest, static_cast<const uint8_t*>(culls.pointer),
                        size_t(culls.length) * sizeof(LodGroupCullRecord));
    chains::AppendBytes(digest, afterShort.data(), afterShort.size());
    return digest;
}

} // namespace jobkernels::testing
