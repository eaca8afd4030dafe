#pragma once
// CullInstancesJob's records. The host fills a CullingPassSetup per culling pass (one camera view
// or one shadow view of a light) from PrepareCullingContext's outputs; the job reads it and
// writes, per instance-store row, the three InstanceCullResult bytes of the row's slot and the
// row's two mesh-LOD state bytes. Rows map one-to-one onto slots, so every output byte has one
// writer; the counters are the only shared writes (atomic adds).
#include <cstddef>
#include <cstdint>

#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Rendering/CullingContext.h"
#include "JobKernels/Rendering/InstanceStore.h"
#include "JobKernels/Rendering/LodGroup.h"

namespace jobkernels
{

// Counted only in camera passes (view type 1), by atomic increments.
enum CullingCounter : int32_t
{
    kCulledByRendererBit = 0,
    kCulledByLayer = 1,
    kCulledBySplits = 2,
    kCulledByOcclusion = 3,
    kCulledByLod = 4,
    kCulledBySize = 5,
    kCulledByCasterOrTag = 6,
    kDrawn = 7,
    kDrawnInLodBand0 = 8, // ... 11: band 3 or higher; instances with a LOD group only
    kCullingCounterCount = 12,
};

struct CullingCounters
{
    int32_t counts[kCullingCounterCount];
};
static_assert(sizeof(CullingCounters) == 48);

// Fade values: 127 culled, 255 drawn without fade, 0..126 fading in, 128..254 fading out; an
// animated band adds 0x100 (only the low byte reaches the output).
inline constexpr int32_t kFadeCulled = 127;
inline constexpr int32_t kFadeNone = 255;
inline constexpr uint8_t kNoMeshLod = 255;
inline constexpr uint8_t kMeshLodFading = 0x40;
inline constexpr uint32_t kNoLodGroup = 0xFFFFFFFFu;

// The three output bytes of an instance, each in its own array indexed by slot. A culled
// instance has only its visibility byte written (0).
struct InstanceCullResult
{
    uint8_t* visibility; // split bits, below them the changed bit and then the fading bit when asked
    uint8_t* meshLod;    // level, | 0x40 while a mesh-LOD fade runs, | 0x80 towards a finer level
    uint8_t* fade;       // low byte of the fade value
};
static_assert(sizeof(InstanceCullResult) == 24);

struct CullingPassSetup
{
    InstanceStore store;
    // The mesh map that RegisterMeshesJob fills: u64 mesh id -> MeshRecord.
    const ConcurrentHashMapData* meshes;
    uint8_t writeFade;
    uint8_t writeChangedBit;
    int32_t viewType; // kCameraViewType, kShadowViewType; others below 4 size-cull too
    float cameraPosition[3];
    float meshLodDistanceScale;
    float lodDistanceScale;
    float minimumRelativeSize; // 0: no size culling of instances without a LOD group
    float splitSizeDivisors[4];
    uint8_t orthographic;
    uint8_t cullTagged; // bit 0
    int32_t firstLod;
    uint32_t layerMask;
    float lightBasis[9]; // world -> light basis, three columns
    uint8_t meshLodCrossFade;
    const SoaPlanes4* splitPackets;
    const int32_t* packetCounts;
    uint32_t splitCount; // at most 4, or 6 for a cube
    const CullingPlane* receiverPlanes;
    uint32_t receiverPlaneCount;
    const SplitSphere* splitSpheres;
    uint32_t splitSphereCount;     // 0: no sphere test
    const UnsafeVector* lodGroups; // of LodGroupCullRecord
    void* occlusionContext;        // the host's; null: no occlusion test
    InstanceCullResult results;
    uint8_t* currentMeshLod;          // per row; kNoMeshLod before the first pass
    CrossFadeState* meshLodFadeState; // per row
    CullingCounters* counters;        // may be null
};
static_assert(offsetof(CullingPassSetup, meshes) == 368);
static_assert(offsetof(CullingPassSetup, writeFade) == 376 && offsetof(CullingPassSetup, viewType) == 380);
static_assert(offsetof(CullingPassSetup, cameraPosition) == 384);
static_assert(offsetof(CullingPassSetup, meshLodDistanceScale) == 396);
static_assert(offsetof(CullingPassSetup, splitSizeDivisors) == 408);
static_assert(offsetof(CullingPassSetup, orthographic) == 424 && offsetof(CullingPassSetup, firstLod) == 428);
static_assert(offsetof(CullingPassSetup, layerMask) == 432 && offsetof(CullingPassSetup, lightBasis) == 436);
static_assert(offsetof(CullingPassSetup, meshLodCrossFade) == 472);
static_assert(offsetof(CullingPassSetup, splitPackets) == 480 && offsetof(CullingPassSetup, splitCount) == 496);
static_assert(offsetof(CullingPassSetup, receiverPlanes) == 504);
static_assert(offsetof(CullingPassSetup, splitSpheres) == 520);
static_assert(offsetof(CullingPassSetup, lodGroups) == 536 && offsetof(CullingPassSetup, occlusionContext) == 544);
static_assert(offsetof(CullingPassSetup, results) == 552 && offsetof(CullingPassSetup, currentMeshLod) == 576);
static_assert(offsetof(CullingPassSetup, counters) == 592);
static_assert(sizeof(CullingPassSetup) == 600);

} // namespace jobkernels
