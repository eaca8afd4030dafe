#pragma once
// The mesh registry that draw grouping and culling read: the mesh map, an UnsafeConcurrentHashMap
// from u64 mesh id to MeshRecord, owned by the host. A record owns the heap storage of its
// submesh-range list; the kernels that replace or drop a record release it.
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Frame/UnsafeHashContainer.h"
#include "JobKernels/Rendering/InlineVector.h"
#include "JobKernels/Rendering/InstanceStore.h"
#include "JobKernels/Rendering/KernelSpan.h"

namespace jobkernels
{

struct SubmeshRange
{
    int32_t topology;
    uint32_t baseVertex;
    uint32_t indexStart;
    uint32_t indexCount;
};
static_assert(sizeof(SubmeshRange) == 16 && alignof(SubmeshRange) == 4);

// The host's input per mesh.
struct MeshDescriptor
{
    uint32_t submeshCount;
    int32_t lodCount;
    float lodSlope;
    float lodOffset;
};
static_assert(sizeof(MeshDescriptor) == 16);

// submeshCount x max(1, lodCount) ranges; submesh s at level l is entry s x max(1, lodCount) + l.
using SubmeshRangeList = InlineVector<SubmeshRange, 56>;
static_assert(sizeof(SubmeshRangeList) == 96);
static_assert(offsetof(SubmeshRangeList, inlineArea) == 4);
static_assert(offsetof(SubmeshRangeList, heap) == 64);
static_assert(offsetof(SubmeshRangeList, length) == 88);
static_assert(offsetof(SubmeshRangeList, created) == 92);
static_assert(offsetof(SubmeshRangeList, isInline) == 93);

struct MeshRecord
{
    int32_t meshIndex; // the host's index of the mesh
    int32_t lodCount;
    float lodSlope; // mesh-LOD selection in culling
    float lodOffset;
    SubmeshRangeList ranges;
};
static_assert(sizeof(MeshRecord) == 112);
static_assert(offsetof(MeshRecord, lodSlope) == 8);
static_assert(offsetof(MeshRecord, ranges) == 16);

// RegisterMeshesJob's job data; the host writes each worker's thread index into its own copy.
struct RegisterMeshesJobData
{
    const uint64_t* meshIds;
    const int32_t* meshIndices;
    const MeshDescriptor* descriptors;
    const int32_t* firstRanges; // position in ranges of each item's first range
    const SubmeshRange* ranges;
    ConcurrentHashMapData* meshMap;
    int32_t threadIndex;
};
static_assert(offsetof(RegisterMeshesJobData, meshMap) == 40);
static_assert(offsetof(RegisterMeshesJobData, threadIndex) == 48);
static_assert(sizeof(RegisterMeshesJobData) == 56);

// FindAffectedInstancesJob's job data, over store rows. The outputs are sized by the host.
struct FindAffectedInstancesJobData
{
    InstanceStore store;
    UnsafeHashContainer changedMaterials; // sets of u64
    UnsafeHashContainer changedMeshes;
    const uint64_t* excludedIds; // ascending, unsigned
    int32_t excludedCount;
    KernelSpan<uint64_t>* materialHits; // instance ids
    KernelSpan<uint64_t>* meshHits;
};
static_assert(offsetof(FindAffectedInstancesJobData, changedMaterials) == 368);
static_assert(offsetof(FindAffectedInstancesJobData, changedMeshes) == 432);
static_assert(offsetof(FindAffectedInstancesJobData, excludedIds) == 496);
static_assert(offsetof(FindAffectedInstancesJobData, excludedCount) == 504);
static_assert(offsetof(FindAffectedInstancesJobData, materialHits) == 512);
static_assert(offsetof(FindAffectedInstancesJobData, meshHits) == 520);
static_assert(sizeof(FindAffectedInstancesJobData) == 528);

inline constexpr int32_t kAffectedInstanceBufferEntries = 128;

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

using MeshMap = UnsafeConcurrentHashMapOps<U64MapKey, MeshRecord>;

inline constexpr uint8_t kSubmeshRangeLog2Alignment = 2;

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
