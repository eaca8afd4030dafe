/*
 * Sends 96 generated instances through four kernels in turn and gathers the results as one byte
 * string for exact comparison. Allocation comes first, because the handles it fills in are the
 * input of the renderer update and transform jobs, which both work on the same instance store. The
 * synchronisation job then runs apart from that store, on its own arrays, the shared matrices and
 * hooks that answer with generated poses. Store bounds, determinant bits and spheres are appended
 * before the synchronised matrices and spheres, in a fixed order that does not depend on how the
 * workers were scheduled.
 */
#include "Tests/JobKernels/Support/TransformWork.h"

#include <cmath>
#include <cstring>

#include "JobKernels/Rendering/InstanceUpdates.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{

namespace
{

// Copies the raw object bytes, so the comparison is bitwise: 0.0f and -0.0f would count as
// different, and so would any padding inside T.
template <typename T>
void Append(std::vector<uint8_t>* bytes, const T* data, size_t count)
{
    const auto* begin = reinterpret_cast<const uint8_t*>(data);
    bytes->insert(bytes->end(), begin, begin + count * sizeof(T));
}

} // namespace

std::vector<uint8_t> RunTransformWork(KernelTestBed& bed)
{
    constexpr int32_t kCount = 96;
    const int32_t threads = bed.Host().Scheduler().ThreadIndexCount();
    HostInstanceStore store(bed.Allocator(), kCount, threads);
    HostMap<uint64_t, int32_t> idMap(bed.Allocator(), 128, threads);
    std::vector<uint64_t> ids(kCount);
    std::vector<Matrix4x4> matrices(kCount);
    std::vector<AABB> bounds(kCount);
    for (int32_t i = 0; i < kCount; ++i)
    {
        ids[size_t(i)] = 500 + uint64_t(i);
        // Every fifth instance gets a negative k, which scales the first column and so flips the
        // determinant's sign: i = 5 gives -1.3 and is mirrored, i = 6 gives 0.76 and is not.
        const float a = 0.37f * float(i), c = std::cos(a), s = std::sin(a), k = i % 5 == 0 ? -1.3f : 0.7f + 0.01f * i;
        matrices[size_t(i)] =
            Matrix4x4{{c * k, s * k, 0, 0, -s, c, 0.2f, 0, 0.1f, -0.3f, 1.7f, 0, 1.5f * i, -2, 3.25f, 1}};
        bounds[size_t(i)] = AABB{{0.1f * i, -0.7f, 0.3f}, {1.1f, 0.9f + 0.01f * i, 2.3f}};
    }
    // The list borrows the memory of ids and is marked NoFree, as the vector stays its owner.
    UnsafeVector list = {ids.data(), kCount, kCount, {BuiltinAllocator::NoFree, 0}, 0};
    KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
    const int16_t typeRow = 0;
    KernelSpan<const int16_t> types = {&typeRow, 1, 0};
    std::vector<int32_t> handles(kCount);
    KernelSpan<int32_t> handleView = {handles.data(), kCount, 0};
    bed.Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(1, &lists, &types, store.Allocators(),
                                                                           store.Store(), &handleView, idMap.Handle());

    std::vector<RendererUpdateRange> updates;
    // Twelve ranges of eight, 0 to 7 up to 88 to 95, cover each instance once; with a batch size
    // of 1 the workers can share them out singly.
    for (int32_t first = 0; first < kCount; first += 8)
        updates.push_back(RendererUpdateRange{0, uint32_t(first), uint32_t(first), 8});
    const Matrix4x4* matrixTable = matrices.data();
    const AABB* boundsTable = bounds.data();
    RendererUpdateJobData update{};
    update.ranges = updates.data();
    update.worldMatrices = &matrixTable;
    update.localBounds = &boundsTable;
    update.mask = RendererUpdateMask::LocalBounds;
    update.kind = kUpdateInPlace;
    update.handles = handles.data();
    // Taken after the allocation, so the job sees the store as that call left it.
    update.store = *store.Store();
    bed.Host().RunParallelFor(bed.Job(KernelId::ApplyRendererUpdatesJob),
                              {.jobData = &update, .itemCount = int32_t(updates.size()), .batchSize = 1});

    std::vector<TransformRange> transforms;
    for (int32_t first = 0; first < kCount; first += 32)
        transforms.push_back(TransformRange{0, uint32_t(first), uint32_t(first), 32});
    int32_t count = 0;
    std::vector<int32_t> outHandles(kCount);
    // Two packed matrices for each instance, while handles and spheres take one place each.
    std::vector<PackedMatrix3x4> packed(2 * kCount);
    std::vector<BoundingSphere> spheres(kCount);
    UpdateTransformsJobData transform{transforms.data(), handles.data(),    &matrixTable,  &matrixTable,  1, 1, &count,
                                      *store.Store(),    outHandles.data(), packed.data(), spheres.data()};
    bed.Host().RunParallelFor(bed.Job(KernelId::UpdateInstanceTransformsJob),
                              {.jobData = &transform, .itemCount = int32_t(transforms.size()), .batchSize = 1});

    std::vector<uint8_t> bytes;
    Append(&bytes, store.Store()->worldBounds.data, kCount);
    Append(&bytes, store.Store()->negativeDeterminantBits.data, 2);
    // Output places depend on the order in which workers reserved them: compare by handle.
    std::vector<BoundingSphere> sphereOfHandle(kCount);
    // Handles serve as indices here, so they must lie below kCount. Only the first count places
    // were filled; a handle that got no output keeps its value-initialised sphere.
    for (int32_t place = 0; place < count; ++place)
        sphereOfHandle[size_t(outHandles[size_t(place)])] = spheres[size_t(place)];
    Append(&bytes, sphereOfHandle.data(), kCount);

    std::vector<TransformAccess> accesses(kCount);
    std::vector<int32_t> userIndex(kCount);
    std::vector<Float3Value> positions(kCount), scales(kCount, Float3Value{1, 1, 1});
    std::vector<Quaternion> rotations(kCount, Quaternion{0, 0, 0, 1});
    std::vector<uint8_t> dirty(kCount, 1);
    std::vector<int32_t> sources(kCount);
    std::vector<Matrix4x4> combined(kCount), transformed(kCount);
    std::vector<BoundingSphere> syncSpheres(kCount);
    for (int32_t i = 0; i < kCount; ++i)
    {
        // The first word carries the instance number, which the hooks read back through item to
        // find their data.
        accesses[size_t(i)] = TransformAccess{{uint64_t(i), 0}};
        userIndex[size_t(i)] = i;
        sources[size_t(i)] = i % 2;
    }
    auto& hooks = bed.Host().Hooks();
    auto item = [](const void* access) { return size_t(static_cast<const TransformAccess*>(access)->words[0]); };
    hooks.getPosition = [&](const void* a, float* out)
    {
        const size_t i = item(a);
        out[0] = 0.5f * float(i), out[1] = -1.25f, out[2] = float(i % 3);
    };
    hooks.getRotation = [&](const void* a, float* out)
    {
        // Half the angle goes into the quaternion, and the axis (0.6, 0.8, 0) has length 1, so the
        // result is a unit quaternion. Instance 10 has half = 0.5, a turn of 1 radian.
        const float half = 0.05f * float(item(a)), c = std::cos(half), s = std::sin(half);
        out[0] = s * 0.6f, out[1] = s * 0.8f, out[2] = 0, out[3] = c;
    };
    hooks.getLocalScale = [&](const void*, float* out) { out[0] = out[1] = out[2] = 1; };
    hooks.getLocalToWorldMatrix = [&](const void* a, float* out) { std::memcpy(out, &matrices[item(a)], 64); };
    hooks.getSortedToUserIndex = [&](uint64_t) { return userIndex.data(); };
    hooks.getSortedTransformAccess = [&](uint64_t) { return static_cast<void*>(accesses.data()); };
    SyncTransformsJobData sync{positions.data(),   rotations.data(), scales.data(),   dirty.data(),
                               sources.data(),     matrices.data(),  combined.data(), transformed.data(),
                               syncSpheres.data(), 0.0001f};
    TransformAccessArrayRecord record{1, kWorkStealingTransformMode};
    bed.Host().RunParallelFor(bed.Job(KernelId::SyncTransformsJob),
                              {.jobData = &sync, .additionalData = &record, .itemCount = kCount, .batchSize = 4});
    Append(&bytes, combined.data(), kCount);
    Append(&bytes, transformed.data(), kCount);
    Append(&bytes, syncSpheres.data(), kCount);
    // Released last, when everything compared has already been copied into bytes.
    bed.Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    return bytes;
}

} // namespace jobkernels::testing
