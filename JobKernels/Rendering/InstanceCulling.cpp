// CullInstancesJob: per instance-store row of one culling pass, the splits it is drawn in (planes,
// split spheres, the host's occlusion test), its LOD cross-fade value and its mesh LOD.
#include "JobKernels/Rendering/InstanceCulling.h"

#include <immintrin.h>

#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/KernelMath.h"
#include "JobKernels/Rendering/MeshRecord.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

constexpr uint16_t kSizeCullingFlag = 1u << 9;
constexpr int32_t kLastSizeCullingViewType = 3;

struct RowInputs
{
    uint16_t flagWord;
    uint32_t layer;
    bool tagged;
    uint32_t lodGroup;
    uint8_t lodMask;
    AABB bounds;
};

bool RowBit(const RowBits& bits, int32_t row)
{
    return (bits.data[row >> 6] >> (row & 63) & 1) != 0;
}

void Count(const CullingPassSetup& setup, int32_t counter)
{
    if (setup.viewType == kCameraViewType && setup.counters != nullptr)
        AtomicFetchAdd(&setup.counters->counts[counter], 1);
}

float SquaredDistance(const float* a, const float* b)
{
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    const float dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// The box lies outside a plane when dot(n, c) + d + dot(|n|, e) < 0; one bit per lane.
inline int PacketOutsideLanes(const SoaPlanes4& p, __m128 cx, __m128 cy, __m128 cz, __m128 ex, __m128 ey, __m128 ez)
{
    const __m128 dot =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(p.normalX), cx), _mm_mul_ps(_mm_load_ps(p.normalY), cy)),
                   _mm_mul_ps(_mm_load_ps(p.normalZ), cz));
    const __m128 reach =
        _mm_add_ps(_mm_add_ps(_mm_mul_ps(_mm_load_ps(p.absNormalX), ex), _mm_mul_ps(_mm_load_ps(p.absNormalY), ey)),
                   _mm_mul_ps(_mm_load_ps(p.absNormalZ), ez));
    const __m128 distance = _mm_add_ps(_mm_add_ps(dot, _mm_load_ps(p.distance)), reach);
    return _mm_movemask_ps(_mm_cmplt_ps(distance, _mm_setzero_ps()));
}

#ifdef __AVX2__
inline __m256 LoadPair(const float* first, const float* second)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_load_ps(first)), _mm_load_ps(second), 1);
}

// Two packets at once, the same arithmetic lane by lane.
inline int PacketPairOutsideLanes(const SoaPlanes4& a, const SoaPlanes4& b, __m256 cx, __m256 cy, __m256 cz, __m256 ex,
                                  __m256 ey, __m256 ez)
{
    const __m256 dot = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(LoadPair(a.normalX, b.normalX), cx),
                                                   _mm256_mul_ps(LoadPair(a.normalY, b.normalY), cy)),
                                     _mm256_mul_ps(LoadPair(a.normalZ, b.normalZ), cz));
    const __m256 reach = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(LoadPair(a.absNormalX, b.absNormalX), ex),
                                                     _mm256_mul_ps(LoadPair(a.absNormalY, b.absNormalY), ey)),
                                       _mm256_mul_ps(LoadPair(a.absNormalZ, b.absNormalZ), ez));
    const __m256 distance = _mm256_add_ps(_mm256_add_ps(dot, LoadPair(a.distance, b.distance)), reach);
    return _mm256_movemask_ps(_mm256_cmp_ps(distance, _mm256_setzero_ps(), _CMP_LT_OQ));
}
#endif

// Bit s set when no plane of split s has the box entirely outside; a split without packets keeps it.
uint32_t PlaneSplitMask(const CullingPassSetup& setup, const AABB& box)
{
    const __m128 cx = _mm_set1_ps(box.center[0]), cy = _mm_set1_ps(box.center[1]), cz = _mm_set1_ps(box.center[2]);
    const __m128 ex = _mm_set1_ps(box.extents[0]), ey = _mm_set1_ps(box.extents[1]), ez = _mm_set1_ps(box.extents[2]);
#ifdef __AVX2__
    const __m256 cx8 = _mm256_set1_ps(box.center[0]), cy8 = _mm256_set1_ps(box.center[1]),
                 cz8 = _mm256_set1_ps(box.center[2]);
    const __m256 ex8 = _mm256_set1_ps(box.extents[0]), ey8 = _mm256_set1_ps(box.extents[1]),
                 ez8 = _mm256_set1_ps(box.extents[2]);
#endif
    const SoaPlanes4* packets = setup.splitPackets;
    uint32_t mask = 0;
    for (uint32_t s = 0; s < setup.splitCount; ++s)
    {
        const int32_t count = setup.packetCounts[s];
        int32_t q = 0;
        int outside = 0;
#ifdef __AVX2__
        for (; q + 1 < count && outside == 0; q += 2)
            outside = PacketPairOutsideLanes(packets[q], packets[q + 1], cx8, cy8, cz8, ex8, ey8, ez8);
#endif
        for (; q < count && outside == 0; ++q)
            outside = PacketOutsideLanes(packets[q], cx, cy, cz, ex, ey, ez);
        if (outside == 0)
            mask |= 1u << s;
        packets += count;
    }
    return mask;
}

// How far beyond the box the shadow it casts can reach towards the receivers, along the light's z.
float ShadowReach(const CullingPassSetup& setup, const AABB& box, const float* z, float radius)
{
    if (setup.receiverPlaneCount == 0)
        return __builtin_inff();
    float reach = __builtin_inff();
    for (uint32_t i = 0; i < setup.receiverPlaneCount; ++i)
    {
        const CullingPlane& plane = setup.receiverPlanes[i];
        const float* n = plane.normal;
        float k = AbsF(z[0] * n[0] + z[1] * n[1] + z[2] * n[2]);
        k = k > 0.001f ? k : 0.001f;
        const float across = 1.0f - k * k;
        const float u = (n[0] * box.center[0] + n[1] * box.center[1] + n[2] * box.center[2] + plane.distance +
                         radius * SqrtF(across > 0.0f ? across : 0.0f)) /
                        k;
        if (u < reach)
            reach = u;
    }
    return reach > 0.0f ? reach : 0.0f;
}

uint32_t SphereSplitMask(const CullingPassSetup& setup, const AABB& box)
{
    const float* e = box.extents;
    const float* c = box.center;
    const float* b = setup.lightBasis;
    const float radius = SqrtF(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    const float lc[3] = {b[0] * c[0] + b[3] * c[1] + b[6] * c[2], b[1] * c[0] + b[4] * c[1] + b[7] * c[2],
                         b[2] * c[0] + b[5] * c[1] + b[8] * c[2]};
    const float z[3] = {b[2], b[5], b[8]};
    const float reach = ShadowReach(setup, box, z, radius);
    uint32_t mask = 0;
    for (uint32_t s = 0; s < setup.splitSphereCount; ++s)
    {
        const SplitSphere& sphere = setup.splitSpheres[s];
        const float dx = lc[0] - sphere.center[0];
        const float dy = lc[1] - sphere.center[1];
        const float dz = lc[2] - sphere.center[2];
        const float sum = radius + sphere.radius;
        const float a = sum * sum - (dx * dx + dy * dy);
        if (a < 0.0f || (dz > 0.0f && dz * dz > a))
            continue;
        mask |= 1u << s;
        // A box deep inside this split's sphere, shadow included, needs no later split.
        const float q = sphere.radius * sphere.insideFactor - radius;
        if (q > 0.0f)
        {
            const float near2 = dx * dx + dy * dy + dz * dz;
            const float dzFar = dz + reach;
            const float far2 = dx * dx + dy * dy + dzFar * dzFar;
            const float farthest = far2 != far2 ? near2 : (far2 > near2 ? far2 : near2);
            if (q * q > farthest)
                break;
        }
    }
    return mask;
}

uint32_t TestInstanceSplits(const CullingPassSetup& setup, int32_t row, uint32_t casterMode, const RowInputs& in)
{
    if (!RowBit(setup.store.rendererBits, row))
        return Count(setup, kCulledByRendererBit), 0;
    if ((setup.layerMask >> in.layer & 1) == 0)
        return Count(setup, kCulledByLayer), 0;
    if (in.tagged && (setup.cullTagged & 1) != 0)
        return Count(setup, kCulledByCasterOrTag), 0;
    if (setup.viewType == kCameraViewType && casterMode == 3)
        return Count(setup, kCulledByCasterOrTag), 0;
    if (setup.viewType == kShadowViewType && casterMode == 0)
        return 0;
    uint32_t mask = setup.splitCount == 0 ? 0 : PlaneSplitMask(setup, in.bounds);
    if (mask == 0)
        return Count(setup, kCulledBySplits), 0;
    if (setup.splitSphereCount > 0)
    {
        mask &= SphereSplitMask(setup, in.bounds);
        if (mask == 0)
            return Count(setup, kCulledBySplits), 0;
    }
    if (setup.occlusionContext != nullptr)
    {
        AABB copy = in.bounds;
        if ((g_EngineFunctions.occlusionTestAABB(setup.occlusionContext, copy.center) & 1) == 0)
            return Count(setup, kCulledByOcclusion), 0;
    }
    return mask;
}

// (x + 1) x 127 + 0.5 truncated: 0..126 below zero, 128..254 from zero upward (NaN gives 128).
int32_t EncodeFade(float x)
{
    const int32_t v = _mm_cvttss_si32(_mm_set_ss((x + 1.0f) * 127.0f + 0.5f));
    if (x < 0.0f)
        return uint32_t(v) < 126u ? v : 126;
    return v < 128 ? 128 : (v > 254 ? 254 : v);
}

int32_t LowestBit(uint32_t value)
{
    return __builtin_ctz(value);
}

int32_t CountedLodFade(const CullingPassSetup& setup, int32_t band, int32_t fade)
{
    Count(setup, kDrawnInLodBand0 + (band < 3 ? band : 3));
    return fade;
}

int32_t ComputeLodFade(const CullingPassSetup& setup, uint32_t lodGroup, uint8_t lodMask, bool sizeCull, float d2,
                       float size)
{
    if (lodGroup == kNoLodGroup && lodMask == 0)
    {
        const float q = setup.minimumRelativeSize;
        if (!sizeCull || setup.viewType > kLastSizeCullingViewType || q == 0.0f)
            return kFadeNone;
        const float limit = size / q;
        if (d2 > limit * limit)
            return Count(setup, kCulledBySize), kFadeCulled;
        const float nearLimit = size / (q + 0.1f * q);
        const float width = limit - nearLimit > 0.0f ? limit - nearLimit : 0.0f;
        const float x = (limit - SqrtF(d2)) / width;
        return x > 1.0f ? kFadeNone : EncodeFade(x);
    }

    const auto& rec = static_cast<const LodGroupCullRecord*>(setup.lodGroups->pointer)[lodGroup];
    if (rec.forcedLodMask != 0)
    {
        const uint32_t k = uint32_t(lodMask) & rec.forcedLodMask;
        if (k == 0)
            return Count(setup, kCulledByLod), kFadeCulled;
        return CountedLodFade(setup, LowestBit(k), kFadeNone);
    }
    const float distance2 = setup.orthographic != 0
                                ? setup.lodDistanceScale
                                : SquaredDistance(rec.referencePosition, setup.cameraPosition) * setup.lodDistanceScale;
    // A negative first LOD would index before the band table; it selects from LOD 0.
    const int32_t lo = setup.firstLod > 0 ? setup.firstLod : 0;
    uint32_t k = lo >= kMaxLodLevels ? 0 : uint32_t(lodMask) >> lo << lo;
    if (k == 0)
        return Count(setup, kCulledByLod), kFadeCulled;
    int32_t i = LowestBit(k) - 1;
    i = i > lo ? i : lo;
    k >>= i;
    for (;; ++i, k >>= 1)
    {
        if (k == 0)
            return Count(setup, kCulledByLod), kFadeCulled;
        const float p = i == lo ? 0.0f : rec.distancesSquared[i - 1];
        if (p > distance2)
            return Count(setup, kCulledByLod), kFadeCulled;
        if (distance2 <= rec.distancesSquared[i])
            break;
    }
    const uint32_t b = k & 3;
    if (b == 0)
        return Count(setup, kCulledByLod), kFadeCulled;
    if (b == 3)
        return CountedLodFade(setup, i, kFadeNone);
    const float dist = SqrtF(distance2);
    const float edge = SqrtF(rec.distancesSquared[i]);
    if (rec.animatedLevels[i] != 0)
    {
        if (b == 2)
            return CountedLodFade(setup, i, 128);
        const float start = i == 0 ? rec.worldSize : SqrtF(rec.distancesSquared[i - 1]);
        const float along = dist - start > 0.0f ? dist - start : 0.0f;
        return CountedLodFade(setup, i, 0x100 | EncodeFade(along / (edge - start)));
    }
    const float gap = edge - dist;
    const float range = rec.fadeRanges[i];
    if (range > gap)
    {
        const float x = gap / range;
        return CountedLodFade(setup, i, EncodeFade(b == 2 ? -x : x));
    }
    if (b == 1)
        return CountedLodFade(setup, i, kFadeNone);
    return Count(setup, kCulledByLod), kFadeCulled;
}

int32_t SelectMeshLod(const CullingPassSetup& setup, int32_t row, const MeshRecord& mesh, const AABB& box)
{
    const MeshLodSettings settings = setup.store.meshLodSettings.data[row];
    const int32_t last = mesh.lodCount - 1;
    if (settings.forcedLevel >= 0)
        return settings.forcedLevel < last ? settings.forcedLevel : last;
    const float* e = box.extents;
    const float extent2 = e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
    const float s2 = 4.0f * (extent2 > 0.00001f ? extent2 : 0.00001f);
    const float e2 = setup.orthographic != 0
                         ? setup.meshLodDistanceScale
                         : SquaredDistance(box.center, setup.cameraPosition) * setup.meshLodDistanceScale;
    const double r = SqrtD(double(e2 / s2));
    const double l = Log2D(r);
    double y = double(mesh.lodOffset) + double(mesh.lodSlope) * l;
    y = y > 0.0 ? y : 0.0;
    y = y + double(settings.levelBias);
    y = y < double(last) ? y : double(last);
    y = y > 0.0 ? y : 0.0;
    return int32_t(FloorD(y));
}

// Starts, holds or reports a mesh-LOD cross-fade; the state advances in AdvanceCrossFadeJob.
int32_t CrossFadeMeshLod(const CullingPassSetup& setup, int32_t row, int32_t level, int32_t* fade)
{
    uint8_t& current = setup.currentMeshLod[row];
    CrossFadeState& state = setup.meshLodFadeState[row];
    const int32_t previous = current;
    if (*fade != kFadeNone)
        return previous != kNoMeshLod ? previous : level;
    if (previous == kNoMeshLod)
    {
        current = uint8_t(level);
        return level;
    }
    if (state == kCrossFadeFinished)
    {
        if (level == previous)
            return level;
        current = uint8_t(level);
        state = level < previous ? 128 : 1;
        return previous;
    }
    if (state == 1 || state == 128)
        return previous;
    *fade = state;
    return (state & 0x80) | previous | kMeshLodFading;
}

void CullRow(const CullingPassSetup& setup, int32_t row)
{
    const InstanceStore& store = setup.store;
    const int32_t slot = store.rowToSlot.data[row];
    const uint64_t flags = store.flags.data[row].bits;
    const uint16_t probe = uint16_t(store.probeIndex.data[row]);
    RowInputs in;
    in.flagWord = uint16_t(flags >> 32);
    in.layer = uint32_t(flags >> 48) & 31;
    in.tagged = probe < 0x8000 || probe == 0xFFFE;
    in.lodGroup = uint32_t(store.lodGroupIndex.data[row]);
    in.lodMask = store.lodMask.data[row];
    in.bounds = store.worldBounds.data[row];

    uint32_t mask = TestInstanceSplits(setup, row, uint32_t(in.flagWord >> 2) & 3, in);
    if (mask == 0)
    {
        setup.results.visibility[slot] = 0;
        return;
    }
    const float d2 = setup.orthographic != 0
                         ? setup.lodDistanceScale
                         : SquaredDistance(in.bounds.center, setup.cameraPosition) * setup.lodDistanceScale;
    float largest = 0.0f;
    for (const float extent : in.bounds.extents)
        largest = extent > largest ? extent : largest;
    const float size = largest + largest;
    const bool sizeCull = (in.flagWord & kSizeCullingFlag) != 0;
    int32_t fade = ComputeLodFade(setup, in.lodGroup, in.lodMask, sizeCull, d2, size);
    if (fade == kFadeCulled)
    {
        setup.results.visibility[slot] = 0;
        return;
    }

    if (setup.viewType == kShadowViewType && in.lodGroup == kNoLodGroup && in.lodMask == 0 && sizeCull &&
        setup.splitCount != 0)
    {
        const bool cube = setup.splitCount == 6;
        uint32_t kept = 0;
#pragma GCC unroll 6
        for (uint32_t s = 0; s < 6; ++s)
        {
            if (s >= setup.splitCount)
                break;
            const float t = size / setup.splitSizeDivisors[cube ? 0 : s & 3];
            if (!(d2 > t * t))
                kept |= 1u << s;
        }
        mask &= kept;
        if (mask == 0)
        {
            setup.results.visibility[slot] = 0;
            return;
        }
    }

    uint32_t visibility = mask;
    if (setup.writeChangedBit != 0)
        visibility = visibility << 1 | uint32_t(RowBit(store.previousTransformChangedBits, row));

    int32_t level = 0;
    if (setup.meshes != nullptr)
    {
        const int32_t entry = MeshMap::Find(setup.meshes, store.meshIds.data[row]);
        if (entry >= 0)
        {
            const MeshRecord& mesh = MeshMap::Values(setup.meshes)[entry];
            if (mesh.lodCount > 1)
            {
                level = SelectMeshLod(setup, row, mesh, in.bounds);
                if (setup.writeFade != 0 && setup.meshLodCrossFade != 0)
                    level = CrossFadeMeshLod(setup, row, level, &fade);
            }
        }
    }
    if (setup.writeFade != 0)
        visibility = visibility << 1 | uint32_t(uint32_t(fade) < kFadeNone);

    setup.results.visibility[slot] = uint8_t(visibility);
    setup.results.meshLod[slot] = uint8_t(level);
    setup.results.fade[slot] = uint8_t(fade);
    Count(setup, kDrawn);
}

} // namespace

uint64_t CullInstancesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& setup = *static_cast<const CullingPassSetup*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t row = begin; row < end; ++row)
                                            CullRow(setup, row);
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
