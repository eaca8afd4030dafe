// PrepareCullingContext: the receiver planes, split spheres, plane packets and LOD scale factors
// of one culling pass, built once on the host's thread before CullInstancesJob runs.
#include "JobKernels/Rendering/CullingContext.h"

#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Rendering/ViewMath.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

using lighting::Cross;
using lighting::Dot;
using lighting::Load3;

namespace
{

using Vec3 = lighting::Float3;

constexpr AllocatorId kOutputAllocator = {BuiltinAllocator::Output, 0};
constexpr int32_t kInitialReceiverCapacity = 4;

bool IsNaN(float value)
{
    // NaN is the only value that compares unequal to itself.
    return value != value;
}

// Tests the bit and not value < 0, so -0.0 counts as negative. This settles the borderline planes
// in BuildReceiverPlanes.
bool SignBit(float value)
{
    return (kernelmath::FloatBits(value) & 0x80000000u) != 0;
}

// The header is always allocated, even for capacity 0, where the storage pointer stays null.
// Callers can thus hand an empty vector to the host without a special case.
template <typename T>
UnsafeVector* CreateOutputVector(int32_t capacity)
{
    auto* vector = static_cast<UnsafeVector*>(
        AllocatorRealloc(nullptr, 0, 1, kOutputAllocator, int64_t(sizeof(UnsafeVector)), 64));
    *vector = UnsafeVector{nullptr, 0, 0, kOutputAllocator, 0};
    if (capacity > 0)
        UnsafeVectorSetCapacity<T>(vector, &vector->allocator, capacity);
    return vector;
}

// The light counts as directional when split 0's projection is affine (bottom row 0, 0, 0, 1).
bool IsDirectionalLight(const CullingViewParams& params)
{
    // Without splits there is no projection to read, and the light is treated as a point light.
    if (params.splitCount == 0)
        return false;
    const float* m = params.splits[0].projection;
    return m[3] == 0.0f && m[7] == 0.0f && m[11] == 0.0f && m[15] == 1.0f;
}

void AppendPlane(UnsafeVector* planes, Vec3 normal, float distance)
{
    UnsafeVectorAppend(planes, &planes->allocator, CullingPlane{{normal.x, normal.y, normal.z}, distance});
}

// The plane through the edge shared by a kept plane K and a plane A facing away, containing the
// light's direction (directional) or position (point).
void AppendSilhouettePlane(UnsafeVector* planes, const CullingPlane& kept, const CullingPlane& away, bool directional,
                           Vec3 light)
{
    // The shared edge is kept as a line: c is its direction and w its moment, equal to x cross c
    // for a point x on the edge. The new plane follows from these without computing such a point.
    // Swapping kept and away would negate both c and w and turn the plane inside out.
    const Vec3 nk = Load3(kept.normal);
    const Vec3 na = Load3(away.normal);
    const Vec3 c = Cross(nk, na);
    const Vec3 w = na * kept.distance - nk * away.distance;
    Vec3 n;
    float d;
    if (directional)
    {
        // Example: light (0, 0, 1), kept normal (0, 0, -1) with distance 1, away normal (0.6, 0,
        // 0.8) with distance 0. Then c = (0, -0.6, 0), w = (0.6, 0, 0.8), n = (0.6, 0, 0) and d =
        // 0.8. After scaling, the plane is x + 1.333 >= 0, through the edge at z = 1, x = -1.333.
        const Vec3 u = {-light.x, -light.y, -light.z};
        n = Cross(c, u);
        d = -Dot(w, u);
    }
    else
    {
        // Equals c cross (light - x) for a point x on the edge, so the plane holds both the edge
        // and the light position.
        n = Cross(c, light) + w;
        d = -Dot(w, light);
    }
    const float length = SqrtF(Dot(n, n));
    n = {n.x / length, n.y / length, n.z / length};
    d = d / length;
    // Parallel planes have no shared edge: n is zero, the division gives NaN, and the pair adds no
    // plane.
    if (IsNaN(n.x) || IsNaN(n.y) || IsNaN(n.z) || IsNaN(d))
        return;
    // If the squared length overflowed to infinity, the division has left n at zero. Such a plane
    // is stored with a zero normal, so that its test depends on the distance alone.
    const float unit = SqrtF(Dot(n, n));
    if (unit > 0.00001f)
        AppendPlane(planes, {n.x / unit, n.y / unit, n.z / unit}, d);
    else
        AppendPlane(planes, {0.0f, 0.0f, 0.0f}, d);
}

ReceiverPlaneList BuildReceiverPlanes(const CullingViewParams& params)
{
    UnsafeVector* planes = CreateOutputVector<CullingPlane>(kInitialReceiverCapacity);
    // Other views, and shadow views without facing planes, still return a valid, empty vector.
    if (params.viewType != kShadowViewType || params.facingPlaneCount == 0)
        return {planes, 0, 0};

    const bool directional = IsDirectionalLight(params);
    const Vec3 light = directional ? Load3(&params.lightMatrix[8]) : Load3(&params.lightMatrix[12]);
    const CullingPlane* facing = params.planes + params.facingPlaneOffset;
    uint32_t awayMask = 0;
    for (int32_t i = 0; i < params.facingPlaneCount; ++i)
    {
        const Vec3 n = Load3(facing[i].normal);
        // A plane faces away when the light lies on its negative side; for a directional light,
        // that means the direction towards the light points against the normal. A directional
        // light exactly parallel to the plane, with a dot product of +0, gives -0.0 and counts as
        // away.
        const bool away = directional ? SignBit(-Dot(n, light)) : SignBit(Dot(n, light) + facing[i].distance);
        if (away)
            awayMask |= 1u << (i & 31);
        else
            UnsafeVectorAppend(planes, &planes->allocator, facing[i]);
    }
    // Taken before the silhouette planes are appended, so that the count covers the first group
    // only.
    const int32_t lightFacingCount = planes->length;

    if (params.facingPlaneCount == 6)
    {
        for (int32_t j = 0; j < 6; ++j)
            for (int32_t k = j + 1; k < 6; ++k)
            {
                const bool awayJ = (awayMask >> j & 1) != 0;
                const bool awayK = (awayMask >> k & 1) != 0;
                // Planes 0/1, 2/3 and 4/5 are treated as opposite pairs without a common edge:
                // their numbers differ only in the lowest bit, so the xor is 1. Of the 15 pairs 12
                // remain, and only those with one plane facing the light and one facing away lie
                // on the silhouette.
                if ((j ^ k) < 2 || awayJ == awayK)
                    continue;
                const CullingPlane& kept = awayJ ? facing[k] : facing[j];
                const CullingPlane& away = awayJ ? facing[j] : facing[k];
                AppendSilhouettePlane(planes, kept, away, directional, light);
            }
    }
    return {planes, lightFacingCount, 0};
}

// The sphere test is all or nothing: it needs at least two splits, and a single radius that is
// zero, negative or NaN turns it off for the whole pass.
bool SplitSpheresUsed(const CullingViewParams& params)
{
    if (params.splitCount < 2)
        return false;
    for (uint32_t s = 0; s < params.splitCount; ++s)
        if (!(params.splits[s].sphereRadius > 0.0f))
            return false;
    return true;
}

SplitSphereSet BuildSplitSpheres(const CullingViewParams& params)
{
    SplitSphereSet set = {};
    const float* m = params.lightMatrix;
    // The transpose of the light matrix's rotation: column c of the basis is row c of the matrix.
    const float basis[9] = {m[0], m[4], m[8], m[1], m[5], m[9], m[2], m[6], m[10]};
    __builtin_memcpy(set.lightBasis, basis, sizeof(basis));
    // A count of 0 leaves the sphere list empty, which BuildSplitPackets takes as the sign to add
    // the receiver planes. The light basis is filled in either way.
    const int32_t count = SplitSpheresUsed(params) ? int32_t(params.splitCount) : 0;
    set.spheres = CreateOutputVector<SplitSphere>(count);
    for (int32_t s = 0; s < count; ++s)
    {
        const CullingSplitRecord& split = params.splits[s];
        const float* c = split.sphereCenter;
        // Each coordinate is the dot product of the centre with one axis of the light matrix. The
        // light's position is not subtracted, so this is a pure rotation.
        const SplitSphere sphere = {{basis[0] * c[0] + basis[3] * c[1] + basis[6] * c[2],
                                     basis[1] * c[0] + basis[4] * c[1] + basis[7] * c[2],
                                     basis[2] * c[0] + basis[5] * c[1] + basis[8] * c[2]},
                                    split.sphereRadius,
                                    split.insideFactor};
        UnsafeVectorAppend(set.spheres, &set.spheres->allocator, sphere);
    }
    return set;
}

void StorePacketLane(SoaPlanes4* packet, int32_t lane, const CullingPlane& plane)
{
    packet->normalX[lane] = plane.normal[0];
    packet->normalY[lane] = plane.normal[1];
    packet->normalZ[lane] = plane.normal[2];
    packet->distance[lane] = plane.distance;
    packet->absNormalX[lane] = AbsF(plane.normal[0]);
    packet->absNormalY[lane] = AbsF(plane.normal[1]);
    packet->absNormalZ[lane] = AbsF(plane.normal[2]);
}

// Each split's planes, followed by every receiver plane when no split sphere bounds the shadow
// casters, cut into packets of four.
SplitPacketLists BuildSplitPackets(const CullingViewParams& params, const CullingPlane* receivers,
                                   int32_t receiverCount, const SplitSphereSet& spheres)
{
    // An upper bound that counts the receivers even if they are left out later. With 6 split
    // planes and 5 receivers it reserves 3 packets, while a pass with spheres fills only 2. The
    // per-split counts, not the packet vector's length, therefore tell how many packets hold data.
    int32_t bound = 0;
    for (uint32_t s = 0; s < params.splitCount; ++s)
        bound += (params.splits[s].planeCount + receiverCount + 3) / 4;
    UnsafeVector* packets = CreateOutputVector<SoaPlanes4>(bound > 0 ? bound : 1);
    packets->length = bound;
    UnsafeVector* counts = CreateOutputVector<int32_t>(0);
    // Sets the length to one count per split; the loop below then writes each of them.
    UnsafeVectorGrowFor<int32_t>(counts, &counts->allocator, int32_t(params.splitCount));

    const bool withReceivers = spheres.spheres->length == 0;
    auto* out = static_cast<SoaPlanes4*>(packets->pointer);
    int32_t next = 0;
    for (uint32_t s = 0; s < params.splitCount; ++s)
    {
        const CullingSplitRecord& split = params.splits[s];
        const CullingPlane* own = params.planes + split.planeOffset;
        const int32_t collected = split.planeCount + (withReceivers ? receiverCount : 0);
        const int32_t packetCount = (collected + 3) / 4;
        static_cast<int32_t*>(counts->pointer)[s] = packetCount;
        for (int32_t q = 0; q < packetCount; ++q, ++next)
            for (int32_t lane = 0; lane < 4; ++lane)
            {
                int32_t index = 4 * q + lane;
                // Free lanes repeat the last plane, which cannot change the result of testing all
                // planes. With 6 planes the second packet holds planes 4, 5, 5, 5. No planes means
                // no packets, so collected - 1 is not negative here.
                index = index < collected ? index : collected - 1;
                const CullingPlane& plane = index < split.planeCount ? own[index] : receivers[index - split.planeCount];
                StorePacketLane(&out[next], lane, plane);
            }
    }
    return {packets, counts};
}

} // namespace

// The order matters: the packets need the finished receiver planes and must know whether the
// sphere list is empty. lodBias and pixelHeight are divisors and must not be zero.
void PrepareCullingContext(float lodBias, float pixelFactor, const void* viewParams, void* receiverPlanes,
                           void* splitSpheres, void* splitPackets, float* lodScale, float* pixelScale)
{
    const auto& params = *static_cast<const CullingViewParams*>(viewParams);
    const ReceiverPlaneList receivers = BuildReceiverPlanes(params);
    *static_cast<ReceiverPlaneList*>(receiverPlanes) = receivers;
    const SplitSphereSet spheres = BuildSplitSpheres(params);
    *static_cast<SplitSphereSet*>(splitSpheres) = spheres;
    *static_cast<SplitPacketLists*>(splitPackets) = BuildSplitPackets(
        params, static_cast<const CullingPlane*>(receivers.planes->pointer), receivers.planes->length, spheres);

    const float halfAngle = params.fieldOfView * 0.017453292f * 0.5f;
    // c is half the view height, at distance 1 for a perspective view. A 60 degree field of view
    // gives tan(30 degrees) = 0.577, so both scales start from a full height of about 1.155.
    const float c = params.orthographic != 0 ? params.orthographicSize : float(TanD(double(halfAngle)));
    *lodScale = (c + c) / lodBias;
    *pixelScale = pixelFactor * (c + c) / float(params.pixelHeight);
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
