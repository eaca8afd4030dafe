#pragma once
// The records of one culling pass as PrepareCullingContext builds them from the host's view
// description: the light-facing receiver planes (and the silhouette planes of a six-plane
// frustum), the split spheres in the light's basis, and one list of four-plane packets per split.
// Every output vector and its 24-byte header come from BuiltinAllocator::Output and belong to the
// host once the call returns. A point x is inside a plane when dot(normal, x) + distance >= 0.
#include <cstddef>
#include <cstdint>

#include "JobKernels/Frame/UnsafeVector.h"

namespace jobkernels
{

struct CullingPlane
{
    float normal[3];
    float distance;
};
static_assert(sizeof(CullingPlane) == 16);

struct CullingSplitRecord
{
    float sphereCenter[3]; // world space
    float sphereRadius;
    int32_t planeOffset; // the split's planes within CullingViewParams::planes
    int32_t planeCount;
    float insideFactor; // a fraction of the sphere radius
    float unused;
    float projection[16]; // four columns; only split 0's bottom row is read
};
static_assert(sizeof(CullingSplitRecord) == 96);
static_assert(offsetof(CullingSplitRecord, planeOffset) == 16 && offsetof(CullingSplitRecord, insideFactor) == 24);
static_assert(offsetof(CullingSplitRecord, projection) == 32);

inline constexpr int32_t kShadowViewType = 2;
inline constexpr int32_t kCameraViewType = 1;

struct CullingViewParams
{
    const CullingPlane* planes;
    const CullingSplitRecord* splits;
    uint32_t splitCount;
    uint32_t orthographic; // non-zero: orthographic projection
    float fieldOfView;     // degrees
    float orthographicSize;
    int32_t pixelHeight;
    float lightMatrix[16]; // four columns; column 2 the light's forward, column 3 its position
    int32_t viewType;      // kShadowViewType for a light's shadow view
    int32_t facingPlaneOffset;
    int32_t facingPlaneCount;
};
static_assert(offsetof(CullingViewParams, splitCount) == 16 && offsetof(CullingViewParams, fieldOfView) == 24);
static_assert(offsetof(CullingViewParams, pixelHeight) == 32 && offsetof(CullingViewParams, lightMatrix) == 36);
static_assert(offsetof(CullingViewParams, viewType) == 100 && offsetof(CullingViewParams, facingPlaneCount) == 108);
static_assert(sizeof(CullingViewParams) == 112);

// Light-facing planes first, then silhouette planes; lightFacingCount covers only the first group.
struct ReceiverPlaneList
{
    UnsafeVector* planes; // of CullingPlane
    int32_t lightFacingCount;
    int32_t zero;
};
static_assert(sizeof(ReceiverPlaneList) == 16);

struct SplitSphere
{
    float center[3]; // in the light basis
    float radius;
    float insideFactor;
};
static_assert(sizeof(SplitSphere) == 20);

struct SplitSphereSet
{
    UnsafeVector* spheres; // of SplitSphere; empty when the sphere test is off
    float lightBasis[9];   // world -> light basis, three columns
    uint32_t zero;
};
static_assert(sizeof(SplitSphereSet) == 48 && offsetof(SplitSphereSet, lightBasis) == 8);

// Four planes, lane i holding plane i; the absolute normals make a box's reach along each normal
// three multiplications. A split's last packet repeats its last plane in the free lanes.
struct alignas(16) SoaPlanes4
{
    float normalX[4];
    float normalY[4];
    float normalZ[4];
    float distance[4];
    float absNormalX[4];
    float absNormalY[4];
    float absNormalZ[4];
};
static_assert(sizeof(SoaPlanes4) == 112);

struct SplitPacketLists
{
    UnsafeVector* packets;      // of SoaPlanes4, the splits' packets one after another
    UnsafeVector* packetCounts; // of i32, one per split
};
static_assert(sizeof(SplitPacketLists) == 16);

} // namespace jobkernels
