// CullInstancesJob: per instance-store row of one culling pass, the splits it is drawn in (planes,
// split spheres, the host's occlusion test), its LOD cross-fade value and its mesh LOD.
#include "JobKernels/Rendering/InstanceCulling.h"

#include <immintrin.h>

#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/KernelMath.h"
#include "JobKernels/Rendering/MeshRecord.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Tested against flagWord, which CullRow takes from bits 32 to 47 of the row's flags, so this is
// bit 41 of the whole value.
constexpr uint16_t kSizeCullingFlag = 1u << 9;
constexpr int32_t kLastSizeCullingViewType = 3;

// What CullRow gathers about one row before any decision. TestInstanceSplits reads most of it; the
// LOD group and mask go on to ComputeLodFade.
struct RowInputs
{
    uint16_t flagWord;
    uint32_t layer;
    bool tagged;
    uint32_t lodGroup;
    uint8_t lodMask;
    AABB bounds;
    uint32_t planeMask; // from PlaneSplitMasks
    float shadowReach;  // from ShadowReaches, when the pass has split spheres
};

// The counts of one range, added to the shared counters once the range is done: one atomic add
// per counter and range instead of one per row, which 8 workers would queue on.
struct Tally
{
    int32_t counts[kCullingCounterCount];
};

void Count(Tally& tally, int32_t counter)
{
    ++tally.counts[counter];
}

// Only camera passes publish their counts. Other views still fill a tally, which is dropped here,
// so the row code can count without asking for the view type. Counters at zero are skipped to
// spare the shared memory an atomic write.
void FlushTally(const CullingPassSetup& setup, const Tally& tally)
{
    if (setup.viewType != kCameraViewType || setup.counters == nullptr)
        return;
    for (int32_t c = 0; c < kCullingCounterCount; ++c)
        if (tally.counts[c] != 0)
            AtomicFetchAdd(&setup.counters->counts[c], tally.counts[c]);
}

float SquaredDistance(const float* a, const float* b)
{
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    const float dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// The plane and shadow-reach tests run on a group of consecutive rows at once, one row per lane:
// 8 in the AVX2 build, 4 in the SSE2 build. Every lane does the scalar arithmetic of its row in
// the same order (no contraction), so both builds give the same bits.
#ifdef __AVX2__
constexpr int32_t kLanes = 8;
using Lanes = __m256;
inline Lanes Splat(float x)
{
    return _mm256_set1_ps(x);
}
inline Lanes Add(Lanes a, Lanes b)
{
    return _mm256_add_ps(a, b);
}
inline Lanes Sub(Lanes a, Lanes b)
{
    return _mm256_sub_ps(a, b);
}
inline Lanes Mul(Lanes a, Lanes b)
{
    return _mm256_mul_ps(a, b);
}
inline Lanes Div(Lanes a, Lanes b)
{
    return _mm256_div_ps(a, b);
}
inline Lanes Sqrt(Lanes a)
{
    return _mm256_sqrt_ps(a);
}
// Ordered comparison: a lane holding NaN gives false, here and in Greater. The callers rely on
// this to keep their earlier value.
inline Lanes Less(Lanes a, Lanes b)
{
    return _mm256_cmp_ps(a, b, _CMP_LT_OQ);
}
inline Lanes Greater(Lanes a, Lanes b)
{
    return _mm256_cmp_ps(a, b, _CMP_GT_OQ);
}
// Takes a where the mask is set and b elsewhere; the intrinsic wants the two in the opposite
// order.
inline Lanes Select(Lanes mask, Lanes a, Lanes b)
{
    return _mm256_blendv_ps(b, a, mask);
}
// One bit per lane, lane 0 lowest, so a comparison over a group becomes an integer mask indexed by
// row.
inline int32_t Bits(Lanes mask)
{
    return _mm256_movemask_ps(mask);
}
inline Lanes Load(const float* p)
{
    return _mm256_loadu_ps(p);
}
inline void Store(float* p, Lanes a)
{
    _mm256_storeu_ps(p, a);
}
// Half a group of rows in f64, and its 64-bit integer view.
constexpr int32_t kWideLanes = 4;
using WideLanes = __m256d;
using WideBits = __m256i;
inline WideLanes WideFromFloats(const float* p)
{
    return _mm256_cvtps_pd(_mm_loadu_ps(p));
}
inline WideLanes WideSplat(double x)
{
    return _mm256_set1_pd(x);
}
inline WideLanes WideAdd(WideLanes a, WideLanes b)
{
    return _mm256_add_pd(a, b);
}
inline WideLanes WideSub(WideLanes a, WideLanes b)
{
    return _mm256_sub_pd(a, b);
}
inline WideLanes WideMul(WideLanes a, WideLanes b)
{
    return _mm256_mul_pd(a, b);
}
inline WideLanes WideDiv(WideLanes a, WideLanes b)
{
    return _mm256_div_pd(a, b);
}
inline WideLanes WideSqrt(WideLanes a)
{
    return _mm256_sqrt_pd(a);
}
inline void WideStore(double* p, WideLanes a)
{
    _mm256_storeu_pd(p, a);
}
inline WideBits AsBits(WideLanes a)
{
    return _mm256_castpd_si256(a);
}
inline WideLanes FromBits(WideBits a)
{
    return _mm256_castsi256_pd(a);
}
inline WideBits BitsSplat(int64_t x)
{
    return _mm256_set1_epi64x(x);
}
inline WideBits BitsAnd(WideBits a, WideBits b)
{
    return _mm256_and_si256(a, b);
}
inline WideBits BitsOr(WideBits a, WideBits b)
{
    return _mm256_or_si256(a, b);
}
inline WideBits BitsXor(WideBits a, WideBits b)
{
    return _mm256_xor_si256(a, b);
}
inline WideBits BitsAdd(WideBits a, WideBits b)
{
    return _mm256_add_epi64(a, b);
}
inline WideBits BitsSub(WideBits a, WideBits b)
{
    return _mm256_sub_epi64(a, b);
}
// The shift count is a template argument because it has to be a constant. The shift fills with
// zeros, so it suits raw bit patterns and not negative integers.
template <int kShift>
inline WideBits BitsRight(WideBits a)
{
    return _mm256_srli_epi64(a, kShift);
}
template <int kShift>
inline WideBits BitsLeft(WideBits a)
{
    return _mm256_slli_epi64(a, kShift);
}
#else
constexpr int32_t kLanes = 4;
using Lanes = __m128;
inline Lanes Splat(float x)
{
    return _mm_set1_ps(x);
}
inline Lanes Add(Lanes a, Lanes b)
{
    return _mm_add_ps(a, b);
}
inline Lanes Sub(Lanes a, Lanes b)
{
    return _mm_sub_ps(a, b);
}
inline Lanes Mul(Lanes a, Lanes b)
{
    return _mm_mul_ps(a, b);
}
inline Lanes Div(Lanes a, Lanes b)
{
    return _mm_div_ps(a, b);
}
inline Lanes Sqrt(Lanes a)
{
    return _mm_sqrt_ps(a);
}
inline Lanes Less(Lanes a, Lanes b)
{
    return _mm_cmplt_ps(a, b);
}
inline Lanes Greater(Lanes a, Lanes b)
{
    return _mm_cmpgt_ps(a, b);
}
// Built from bitwise operations, as SSE2 has no blend instruction. The mask lanes must be all ones
// or all zeros, which is what Less and Greater produce.
inline Lanes Select(Lanes mask, Lanes a, Lanes b)
{
    return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}
inline int32_t Bits(Lanes mask)
{
    return _mm_movemask_ps(mask);
}
inline Lanes Load(const float* p)
{
    return _mm_loadu_ps(p);
}
inline void Store(float* p, Lanes a)
{
    _mm_storeu_ps(p, a);
}

// Half a group of rows in f64, and its 64-bit integer view.
constexpr int32_t kWideLanes = 2;
using WideLanes = __m128d;
using WideBits = __m128i;
// Loads exactly the two floats it converts. A four-float load would run past the array when the
// second half of a group is read.
inline WideLanes WideFromFloats(const float* p)
{
    return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
inline WideLanes WideSplat(double x)
{
    return _mm_set1_pd(x);
}
inline WideLanes WideAdd(WideLanes a, WideLanes b)
{
    return _mm_add_pd(a, b);
}
inline WideLanes WideSub(WideLanes a, WideLanes b)
{
    return _mm_sub_pd(a, b);
}
inline WideLanes WideMul(WideLanes a, WideLanes b)
{
    return _mm_mul_pd(a, b);
}
inline WideLanes WideDiv(WideLanes a, WideLanes b)
{
    return _mm_div_pd(a, b);
}
inline WideLanes WideSqrt(WideLanes a)
{
    return _mm_sqrt_pd(a);
}
inline void WideStore(double* p, WideLanes a)
{
    _mm_storeu_pd(p, a);
}
inline WideBits AsBits(WideLanes a)
{
    return _mm_castpd_si128(a);
}
inline WideLanes FromBits(WideBits a)
{
    return _mm_castsi128_pd(a);
}
inline WideBits BitsSplat(int64_t x)
{
    return _mm_set1_epi64x(x);
}
inline WideBits BitsAnd(WideBits a, WideBits b)
{
    return _mm_and_si128(a, b);
}
inline WideBits BitsOr(WideBits a, WideBits b)
{
    return _mm_or_si128(a, b);
}
inline WideBits BitsXor(WideBits a, WideBits b)
{
    return _mm_xor_si128(a, b);
}
inline WideBits BitsAdd(WideBits a, WideBits b)
{
    return _mm_add_epi64(a, b);
}
inline WideBits BitsSub(WideBits a, WideBits b)
{
    return _mm_sub_epi64(a, b);
}
template <int kShift>
inline WideBits BitsRight(WideBits a)
{
    return _mm_srli_epi64(a, kShift);
}
template <int kShift>
inline WideBits BitsLeft(WideBits a)
{
    return _mm_slli_epi64(a, kShift);
}
#endif
// One bit set per lane, 0xFF for eight and 0xF for four: the value of a row mask in which every
// row has been rejected.
constexpr int32_t kAllLanes = (1 << kLanes) - 1;

// The bounds of a group of rows, one row per lane; lanes past the group repeat its last row.
struct GroupBounds
{
    Lanes center[3];
    Lanes extents[3];
};

// Turns count boxes into one column per component. The count must be at least 1, since spare lanes
// copy box count - 1.
GroupBounds LoadGroupBounds(const AABB* boxes, int32_t count)
{
    alignas(32) float columns[6][kLanes];
    for (int32_t j = 0; j < kLanes; ++j)
    {
        // With 3 rows and 4 lanes, lanes 2 and 3 both hold row 2. Nothing is read beyond the
        // group, and the spare lanes hold ordinary numbers whose results CullGroup ignores.
        const AABB& box = boxes[j < count ? j : count - 1];
        for (int32_t a = 0; a < 3; ++a)
        {
            columns[a][j] = box.center[a];
            columns[3 + a][j] = box.extents[a];
        }
    }
    GroupBounds group;
    for (int32_t a = 0; a < 3; ++a)
    {
        group.center[a] = Load(columns[a]);
        group.extents[a] = Load(columns[3 + a]);
    }
    return group;
}

// Per row, bit s set when no plane of split s has the box entirely outside, i.e. no plane gives
// dot(n, c) + d + dot(|n|, e) < 0; a split without packets keeps every row.
void PlaneSplitMasks(const CullingPassSetup& setup, const GroupBounds& g, uint32_t* masks)
{
    for (int32_t j = 0; j < kLanes; ++j)
        masks[j] = 0;
    const SoaPlanes4* packets = setup.splitPackets;
    const Lanes zero = Splat(0.0f);
    for (uint32_t s = 0; s < setup.splitCount; ++s)
    {
        const int32_t count = setup.packetCounts[s];
        int32_t outside = 0;
        // Stops as soon as every lane is outside some plane, as further planes could not change
        // the result.
        for (int32_t q = 0; q < count && outside != kAllLanes; ++q)
        {
            const SoaPlanes4& p = packets[q];
            for (int32_t lane = 0; lane < 4; ++lane)
            {
                const Lanes dot =
                    Add(Add(Mul(Splat(p.normalX[lane]), g.center[0]), Mul(Splat(p.normalY[lane]), g.center[1])),
                        Mul(Splat(p.normalZ[lane]), g.center[2]));
                // The projection of the half-size onto the plane normal, added to the centre's
                // distance to get the box corner farthest inside. For normal (1, 0, 0), distance 0
                // and x extent 2, a centre at x = -3 gives -1 and is outside, while one at x = -1
                // gives 1 and is kept.
                const Lanes reach =
                    Add(Add(Mul(Splat(p.absNormalX[lane]), g.extents[0]), Mul(Splat(p.absNormalY[lane]), g.extents[1])),
                        Mul(Splat(p.absNormalZ[lane]), g.extents[2]));
                // The bits accumulate over the planes, since one rejecting plane is enough. A NaN
                // sum compares false and so never rejects a row.
                outside |= Bits(Less(Add(Add(dot, Splat(p.distance[lane])), reach), zero));
            }
        }
        // The packets of all splits lie one after another, so the step is the full count even when
        // the loop above ended early.
        packets += count;
        for (int32_t j = 0; j < kLanes; ++j)
            if ((outside >> j & 1) == 0)
                masks[j] |= 1u << s;
    }
}

// Per row, how far beyond its box the shadow it casts can reach towards the receivers, along the
// light's z: the smallest reach over the receiver planes, at least 0, +infinity without planes.
void ShadowReaches(const CullingPassSetup& setup, const GroupBounds& g, float* reaches)
{
    const float* b = setup.lightBasis;
    const Lanes* e = g.extents;
    // The box is treated as its bounding sphere here, which makes the radius the same for every
    // plane direction.
    const Lanes radius = Sqrt(Add(Add(Mul(e[0], e[0]), Mul(e[1], e[1])), Mul(e[2], e[2])));
    Lanes reach = Splat(__builtin_inff());
    for (uint32_t i = 0; i < setup.receiverPlaneCount; ++i)
    {
        const CullingPlane& plane = setup.receiverPlanes[i];
        const float* n = plane.normal;
        // The cosine between the plane normal and the light's z axis, whose components are
        // elements 2, 5 and 8 of the basis, as in SphereSplitMask.
        float k = AbsF(b[2] * n[0] + b[5] * n[1] + b[8] * n[2]);
        // A plane nearly parallel to the light would divide by almost zero below. The comparison
        // also turns a NaN cosine into 0.001.
        k = k > 0.001f ? k : 0.001f;
        // Rounding can make k slightly larger than 1, so the difference is held at zero before the
        // square root.
        const float across = 1.0f - k * k;
        const float slant = SqrtF(across > 0.0f ? across : 0.0f);
        const Lanes dot =
            Add(Add(Mul(Splat(n[0]), g.center[0]), Mul(Splat(n[1]), g.center[1])), Mul(Splat(n[2]), g.center[2]));
        // The centre's plane distance plus the sphere's sideways share, converted to a length
        // along the light. With distance 10, radius 5, k = 0.6 and slant = 0.8 this is (10 + 4) /
        // 0.6, about 23.3.
        const Lanes u = Div(Add(Add(dot, Splat(plane.distance)), Mul(radius, Splat(slant))), Splat(k));
        reach = Select(Less(u, reach), u, reach); // NaN never replaces
    }
    const Lanes zero = Splat(0.0f);
    Store(reaches, Select(Greater(reach, zero), reach, zero));
}

// log2 of positive, finite, normal values, lane by lane with the arithmetic of Log2D in the same
// order, so each lane gives Log2D's bits. Other values are left to Log2D by the caller.
WideLanes Log2Normal(WideLanes value)
{
    // value = 2^k * m with m in [sqrt(2)/2, sqrt(2)).
    const WideBits bits = AsBits(value);
    const WideBits highWord = BitsRight<32>(bits);
    const WideBits mantissaHigh = BitsAnd(highWord, BitsSplat(0x000FFFFF));
    // The addition carries into bit 20 exactly when the top mantissa bits are at least 0x6A09C,
    // which is about sqrt(2). The remaining bit therefore says whether the value has to be halved.
    const WideBits aboveRoot2 = BitsAnd(BitsAdd(mantissaHigh, BitsSplat(0x95F64)), BitsSplat(0x100000));
    // Puts in the exponent field of 1.0, or of 0.5 when the carry bit is set, because the XOR
    // clears the lowest exponent bit.
    const WideBits normalizedHigh = BitsOr(mantissaHigh, BitsXor(aboveRoot2, BitsSplat(0x3FF00000)));
    // The halving is paid back by one more in the exponent: 3.0 is 2 x 1.5, and 1.5 lies above
    // sqrt(2), so m = 0.75 and k = 2.
    const WideBits exponent = BitsAdd(BitsSub(BitsRight<20>(highWord), BitsSplat(1023)), BitsRight<20>(aboveRoot2));
    const WideLanes normalized = FromBits(BitsOr(BitsLeft<32>(normalizedHigh), BitsAnd(bits, BitsSplat(0xFFFFFFFFll))));
    // The exponent, a small signed integer, as f64: exact through the 2^52 + 2^51 bias.
    constexpr double kBias = 6755399441055744.0;
    // SSE2 and AVX2 have no conversion from 64-bit integers to f64. Adding the integer to the bit
    // pattern of the bias moves the double by whole units, so an exponent of -3 becomes bias - 3,
    // and the subtraction leaves -3.0.
    const WideLanes k = WideSub(FromBits(BitsAdd(exponent, BitsSplat(0x4338000000000000ll))), WideSplat(kBias));

    const WideLanes f = WideSub(normalized, WideSplat(1.0));
    const WideLanes halfSquare = WideMul(WideMul(WideSplat(0.5), f), f);
    // With s = f / (2 + f), ln(1 + f) equals ln((1 + s) / (1 - s)), a series in odd powers of s
    // that converges quickly for this range of m. The next two sums take its alternate terms.
    // Regrouping them would change the rounding and break the match with Log2D.
    const WideLanes s = WideDiv(f, WideAdd(WideSplat(2.0), f));
    const WideLanes z = WideMul(s, s);
    const WideLanes w = WideMul(z, z);
    const WideLanes t1 = WideMul(w, WideAdd(WideSplat(kernelmath::kLogSeries2),
                                            WideMul(w, WideAdd(WideSplat(kernelmath::kLogSeries4),
                                                               WideMul(w, WideSplat(kernelmath::kLogSeries6))))));
    const WideLanes t2 =
        WideMul(z, WideAdd(WideSplat(kernelmath::kLogSeries1),
                           WideMul(w, WideAdd(WideSplat(kernelmath::kLogSeries3),
                                              WideMul(w, WideAdd(WideSplat(kernelmath::kLogSeries5),
                                                                 WideMul(w, WideSplat(kernelmath::kLogSeries7))))))));
    const WideLanes tail = WideMul(s, WideAdd(WideAdd(halfSquare, t2), t1));
    // ln m split so that the product with the 33-bit constant is exact.
    const WideLanes high = FromBits(BitsAnd(AsBits(WideSub(f, halfSquare)), BitsSplat(int64_t(0xFFFFFFFF00000000ull))));
    // Holds what clearing the low 32 bits removed from high, together with the series tail, so the
    // split loses no precision.
    const WideLanes low = WideAdd(WideSub(WideSub(f, high), halfSquare), tail);
    const WideLanes resultHigh = WideMul(high, WideSplat(kernelmath::kInverseLn2High));
    WideLanes resultLow = WideAdd(WideMul(WideAdd(low, high), WideSplat(kernelmath::kInverseLn2Low)),
                                  WideMul(low, WideSplat(kernelmath::kInverseLn2High)));
    const WideLanes sum = WideAdd(k, resultHigh);
    // Adds back the part of resultHigh that was rounded away in k + resultHigh. The order of the
    // operations is the point: simplified algebraically, the term would be zero.
    resultLow = WideAdd(resultLow, WideAdd(WideSub(k, sum), resultHigh));
    return WideAdd(resultLow, sum);
}

// What the LOD steps of a group's rows need, one row per lane: the scaled squared distance of the
// LOD test, the largest edge of the box and log2 of the mesh-LOD distance ratio.
struct GroupLods
{
    alignas(32) float lodDistance2[kLanes];
    alignas(32) float size[kLanes];
    alignas(32) double meshLodLog2[kLanes];
};

// Works out for all lanes the distance and size values that CullRow later hands to ComputeLodFade
// and SelectMeshLod one row at a time.
void ComputeGroupLods(const CullingPassSetup& setup, const GroupBounds& g, GroupLods* lods)
{
    const float* camera = setup.cameraPosition;
    const Lanes dx = Sub(g.center[0], Splat(camera[0]));
    const Lanes dy = Sub(g.center[1], Splat(camera[1]));
    const Lanes dz = Sub(g.center[2], Splat(camera[2]));
    const Lanes distance2 = Add(Add(Mul(dx, dx), Mul(dy, dy)), Mul(dz, dz));
    const bool orthographic = setup.orthographic != 0;
    // An orthographic view does not shrink things with distance, so the scale alone stands in for
    // the scaled squared distance.
    Store(lods->lodDistance2,
          orthographic ? Splat(setup.lodDistanceScale) : Mul(distance2, Splat(setup.lodDistanceScale)));

    const Lanes* e = g.extents;
    Lanes largest = Splat(0.0f);
    for (int32_t a = 0; a < 3; ++a)
        largest = Select(Greater(e[a], largest), e[a], largest); // NaN never replaces
    // Extents are half sizes, so the largest one is doubled to give the full edge.
    Store(lods->size, Add(largest, largest));

    const Lanes extent2 = Add(Add(Mul(e[0], e[0]), Mul(e[1], e[1])), Mul(e[2], e[2]));
    const Lanes smallest = Splat(0.00001f);
    // Four times the squared half diagonal is the squared full diagonal. The lower limit keeps a
    // box without size from dividing by zero.
    const Lanes s2 = Mul(Splat(4.0f), Select(Greater(extent2, smallest), extent2, smallest));
    const Lanes e2 =
        orthographic ? Splat(setup.meshLodDistanceScale) : Mul(distance2, Splat(setup.meshLodDistanceScale));
    alignas(32) float ratio2[kLanes];
    Store(ratio2, Div(e2, s2));
    // The ratio is the squared distance measured in box diagonals. Squared distance 400 at scale 1
    // and a squared half diagonal of 25 give 400 / 100 = 4, root 2, log2 1. Each pass converts
    // half a group, as f64 lanes are twice as wide.
    for (int32_t h = 0; h < kLanes; h += kWideLanes)
        WideStore(lods->meshLodLog2 + h, Log2Normal(WideSqrt(WideFromFloats(ratio2 + h))));
    // Zero, negative, NaN and infinite ratios: Log2D itself. A positive finite f32 has a normal root.
    for (int32_t j = 0; j < kLanes; ++j)
        if (!(ratio2[j] > 0.0f && ratio2[j] < __builtin_inff()))
            lods->meshLodLog2[j] = Log2D(SqrtD(double(ratio2[j])));
}

// Gives the splits whose sphere the box or its shadow can touch, using the box's bounding sphere
// in light space. The result depends on the order of the spheres, because an early one can end the
// search.
uint32_t SphereSplitMask(const CullingPassSetup& setup, const AABB& box, float reach)
{
    const float* e = box.extents;
    const float* c = box.center;
    const float* b = setup.lightBasis;
    const float radius = SqrtF(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
    const float lc[3] = {b[0] * c[0] + b[3] * c[1] + b[6] * c[2], b[1] * c[0] + b[4] * c[1] + b[7] * c[2],
                         b[2] * c[0] + b[5] * c[1] + b[8] * c[2]};
    uint32_t mask = 0;
    for (uint32_t s = 0; s < setup.splitSphereCount; ++s)
    {
        const SplitSphere& sphere = setup.splitSpheres[s];
        const float dx = lc[0] - sphere.center[0];
        const float dy = lc[1] - sphere.center[1];
        const float dz = lc[2] - sphere.center[2];
        const float sum = radius + sphere.radius;
        // The squared half length, along the light's z, of the stretch in which the two spheres
        // overlap; negative when they miss each other sideways.
        const float a = sum * sum - (dx * dx + dy * dy);
        // Only a box past the sphere along +z is rejected, as a box before it can still cast its
        // shadow into it. With sum 5 and dx 3, a is 16: dz = 4 stays, dz = 5 is rejected and dz =
        // -50 stays.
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
            // Of the box position and the far end of its shadow, the more distant one decides,
            // because everything between them is then inside too. NaN falls back to the box
            // position. An infinite reach makes this infinite, so the search goes on to the later
            // splits.
            const float farthest = far2 != far2 ? near2 : (far2 > near2 ? far2 : near2);
            if (q * q > farthest)
                break;
        }
    }
    return mask;
}

// Returns the splits the row survives in, or 0. Bit tests come first and the host's occlusion call
// last, so most of the cost falls on rows nothing else rejected. A row is counted at most once,
// under the first test that drops it; the comma expressions count and then return 0.
uint32_t TestInstanceSplits(const CullingPassSetup& setup, Tally& tally, int32_t row, uint32_t casterMode,
                            const RowInputs& in)
{
    if (!RowBit(setup.store.rendererBits, row))
        return Count(tally, kCulledByRendererBit), 0;
    if ((setup.layerMask >> in.layer & 1) == 0)
        return Count(tally, kCulledByLayer), 0;
    if (in.tagged && (setup.cullTagged & 1) != 0)
        return Count(tally, kCulledByCasterOrTag), 0;
    if (setup.viewType == kCameraViewType && casterMode == 3)
        return Count(tally, kCulledByCasterOrTag), 0;
    // Not counted: this happens only in shadow views, whose tallies FlushTally drops anyway.
    if (setup.viewType == kShadowViewType && casterMode == 0)
        return 0;
    uint32_t mask = in.planeMask;
    if (mask == 0)
        return Count(tally, kCulledBySplits), 0;
    if (setup.splitSphereCount > 0)
    {
        mask &= SphereSplitMask(setup, in.bounds, in.shadowReach);
        if (mask == 0)
            return Count(tally, kCulledBySplits), 0;
    }
    if (setup.occlusionContext != nullptr)
    {
        // The host function gets the address of a copy, so the row's inputs cannot change through
        // it. Only the lowest bit of its answer is used.
        AABB copy = in.bounds;
        if ((g_EngineFunctions.occlusionTestAABB(setup.occlusionContext, copy.center) & 1) == 0)
            return Count(tally, kCulledByOcclusion), 0;
    }
    return mask;
}

// (x + 1) x 127 + 0.5 truncated: 0..126 below zero, 128..254 from zero upward (NaN gives 128).
int32_t EncodeFade(float x)
{
    // The conversion gives the smallest int32 for NaN and for values out of range. NaN then fails
    // x < 0 and ends at 128.
    const int32_t v = _mm_cvttss_si32(_mm_set_ss((x + 1.0f) * 127.0f + 0.5f));
    // The two signs keep to separate halves of the byte: x = -0.5 gives 64, x = 0.5 gives 191 and
    // x = 1 gives 254. A result of 127 is moved to 126 or 128 according to the sign.
    if (x < 0.0f)
        return uint32_t(v) < 126u ? v : 126;
    return v < 128 ? 128 : (v > 254 ? 254 : v);
}

int32_t LowestBit(uint32_t value)
{
    return __builtin_ctz(value);
}

int32_t CountedLodFade(Tally& tally, int32_t band, int32_t fade)
{
    // Bands from 3 upward share the last counter.
    Count(tally, kDrawnInLodBand0 + (band < 3 ? band : 3));
    return fade;
}

// Decides whether the row's LOD is drawn at this distance. The result is kFadeCulled, kFadeNone
// for drawing without a fade, or a fade code from EncodeFade. Rows without group and mask are
// judged by size alone, all others by the bands of their LOD group; every culling path counts
// itself.
int32_t ComputeLodFade(const CullingPassSetup& setup, Tally& tally, uint32_t lodGroup, uint8_t lodMask, bool sizeCull,
                       float d2, float size)
{
    if (lodGroup == kNoLodGroup && lodMask == 0)
    {
        const float q = setup.minimumRelativeSize;
        if (!sizeCull || setup.viewType > kLastSizeCullingViewType || q == 0.0f)
            return kFadeNone;
        // The scaled distance at which the size falls below the minimum. The last stretch before
        // it fades: size 2 and q = 0.1 give a limit of 20 and a fade start near 18.2, so distance
        // 19 has x = 0.55 and code 197.
        const float limit = size / q;
        if (d2 > limit * limit)
            return Count(tally, kCulledBySize), kFadeCulled;
        const float nearLimit = size / (q + 0.1f * q);
        const float width = limit - nearLimit > 0.0f ? limit - nearLimit : 0.0f;
        const float x = (limit - SqrtF(d2)) / width;
        return x > 1.0f ? kFadeNone : EncodeFade(x);
    }

    const auto& rec = static_cast<const LodGroupCullRecord*>(setup.lodGroups->pointer)[lodGroup];
    // A forced mask replaces the distance test. The row is drawn if it belongs to a forced level,
    // and the lowest shared level is the one counted.
    if (rec.forcedLodMask != 0)
    {
        const uint32_t k = uint32_t(lodMask) & rec.forcedLodMask;
        if (k == 0)
            return Count(tally, kCulledByLod), kFadeCulled;
        return CountedLodFade(tally, LowestBit(k), kFadeNone);
    }
    const float distance2 = setup.orthographic != 0
                                ? setup.lodDistanceScale
                                : SquaredDistance(rec.referencePosition, setup.cameraPosition) * setup.lodDistanceScale;
    // A negative first LOD would index before the band table; it selects from LOD 0.
    const int32_t lo = setup.firstLod > 0 ? setup.firstLod : 0;
    // Shifting down and up again clears the levels below lo: mask 0b0111 with lo = 2 leaves
    // 0b0100. The comparison before it keeps the shift count below kMaxLodLevels.
    uint32_t k = lo >= kMaxLodLevels ? 0 : uint32_t(lodMask) >> lo << lo;
    if (k == 0)
        return Count(tally, kCulledByLod), kFadeCulled;
    // Starts one level before the row's first, because the row may already be fading in while the
    // camera is still in the previous band. After the shift, bit 0 of k stands for level i and bit
    // 1 for level i + 1.
    int32_t i = LowestBit(k) - 1;
    i = i > lo ? i : lo;
    k >>= i;
    for (;; ++i, k >>= 1)
    {
        if (k == 0)
            return Count(tally, kCulledByLod), kFadeCulled;
        // The near end of band i, which for the first allowed level is 0. A camera nearer than
        // that has not reached any band this row takes part in.
        const float p = i == lo ? 0.0f : rec.distancesSquared[i - 1];
        if (p > distance2)
            return Count(tally, kCulledByLod), kFadeCulled;
        if (distance2 <= rec.distancesSquared[i])
            break;
    }
    // Bit 0: the row belongs to the current level; bit 1: to the next one. A row in both looks the
    // same on either side of the change, so it needs no fade.
    const uint32_t b = k & 3;
    if (b == 0)
        return Count(tally, kCulledByLod), kFadeCulled;
    if (b == 3)
        return CountedLodFade(tally, i, kFadeNone);
    const float dist = SqrtF(distance2);
    const float edge = SqrtF(rec.distancesSquared[i]);
    if (rec.animatedLevels[i] != 0)
    {
        if (b == 2)
            return CountedLodFade(tally, i, 128);
        // An animated level fades over its whole band instead of the part near its end. Level 0
        // measures from worldSize, later levels from the end of the previous band.
        const float start = i == 0 ? rec.worldSize : SqrtF(rec.distancesSquared[i - 1]);
        const float along = dist - start > 0.0f ? dist - start : 0.0f;
        // Bit 8 does not fit the stored byte, so CullRow's cast drops it, but the comparisons with
        // kFadeNone still see it. Band 10 to 30 at distance 20 gives 0.5, hence 191, and returns
        // 0x1BF.
        return CountedLodFade(tally, i, 0x100 | EncodeFade(along / (edge - start)));
    }
    const float gap = edge - dist;
    const float range = rec.fadeRanges[i];
    // Inside the fade range the two levels get opposite signs. With edge 50, distance 48 and range
    // 4, x is 0.5: the current level gets 191 and the next one 64. Before the range only the
    // current level is drawn.
    if (range > gap)
    {
        const float x = gap / range;
        return CountedLodFade(tally, i, EncodeFade(b == 2 ? -x : x));
    }
    if (b == 1)
        return CountedLodFade(tally, i, kFadeNone);
    return Count(tally, kCulledByLod), kFadeCulled;
}

int32_t SelectMeshLod(const CullingPassSetup& setup, int32_t row, const MeshRecord& mesh, double log2Ratio)
{
    const MeshLodSettings settings = setup.store.meshLodSettings.data[row];
    const int32_t last = mesh.lodCount - 1;
    // Zero or more forces a level, limited to the mesh's last; a negative value leaves the choice
    // to the distance.
    if (settings.forcedLevel >= 0)
        return settings.forcedLevel < last ? settings.forcedLevel : last;
    double y = double(mesh.lodOffset) + double(mesh.lodSlope) * log2Ratio;
    // Clamped before the bias as well as after it, so the bias counts from level 0: a raw value of
    // -1.5 with bias 1 gives level 1, not 0. The comparison also turns NaN into 0.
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
    // The row is already fading between LOD group levels or by size, and there is one fade value
    // per row, so the mesh LOD is held and no new fade starts.
    if (*fade != kFadeNone)
        return previous != kNoMeshLod ? previous : level;
    // No level recorded yet, so there is nothing to fade from and the selected level is taken at
    // once.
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
        // The start value carries the direction: 128 towards a lower level, 1 towards a higher
        // one. The new level is recorded now, but this pass still draws the previous one.
        state = level < previous ? 128 : 1;
        return previous;
    }
    if (state == 1 || state == 128)
        return previous;
    *fade = state;
    // Bit 7 of the state goes into the level byte beside the recorded level and the fading flag,
    // so the direction travels with it.
    return (state & 0x80) | previous | kMeshLodFading;
}

// Takes one row through the split tests, the LOD fade, the shadow size test and the mesh LOD
// choice. Inputs are read by row, results written by slot. A culled row only has its visibility
// cleared; its meshLod and fade bytes keep their old content, so visibility has to be read first.
void CullRow(const CullingPassSetup& setup, Tally& tally, int32_t row, uint32_t planeMask, float shadowReach, float d2,
             float size, double meshLodLog2)
{
    const InstanceStore& store = setup.store;
    const int32_t slot = store.rowToSlot.data[row];
    const uint64_t flags = store.flags.data[row].bits;
    const uint16_t probe = uint16_t(store.probeIndex.data[row]);
    RowInputs in;
    in.flagWord = uint16_t(flags >> 32);
    in.layer = uint32_t(flags >> 48) & 31;
    // The index is compared as an unsigned 16-bit value: everything from 0 to 0x7FFF counts as
    // tagged, and of the negative ones only -2, which is 0xFFFE.
    in.tagged = probe < 0x8000 || probe == 0xFFFE;
    in.lodGroup = uint32_t(store.lodGroupIndex.data[row]);
    in.lodMask = store.lodMask.data[row];
    in.bounds = store.worldBounds.data[row];
    in.planeMask = planeMask;
    in.shadowReach = shadowReach;

    // Bits 2 and 3 of the flag word are the caster mode, 0 to 3.
    uint32_t mask = TestInstanceSplits(setup, tally, row, uint32_t(in.flagWord >> 2) & 3, in);
    if (mask == 0)
    {
        setup.results.visibility[slot] = 0;
        return;
    }
    const bool sizeCull = (in.flagWord & kSizeCullingFlag) != 0;
    int32_t fade = ComputeLodFade(setup, tally, in.lodGroup, in.lodMask, sizeCull, d2, size);
    if (fade == kFadeCulled)
    {
        setup.results.visibility[slot] = 0;
        return;
    }

    if (setup.viewType == kShadowViewType && in.lodGroup == kNoLodGroup && in.lodMask == 0 && sizeCull &&
        setup.splitCount != 0)
    {
        // With six splits every face uses divisor 0; otherwise each split has its own, and the
        // mask holds the index within 0 to 3.
        const bool cube = setup.splitCount == 6;
        uint32_t kept = 0;
#pragma GCC unroll 6
        for (uint32_t s = 0; s < 6; ++s)
        {
            if (s >= setup.splitCount)
                break;
            const float t = size / setup.splitSizeDivisors[cube ? 0 : s & 3];
            // A split keeps the row up to and including its limit. Negating the comparison makes
            // NaN keep it too.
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

    // The split bits are shifted up once for each extra bit the pass asks for. Splits 0b0101 with
    // the changed bit and a fade give 0b10111; six splits and both extras fill the byte.
    uint32_t visibility = mask;
    if (setup.writeChangedBit != 0)
        visibility = visibility << 1 | uint32_t(RowBit(store.previousTransformChangedBits, row));

    int32_t level = 0;
    // Stays at level 0 when there is no mesh map, the mesh is not found or it has a single level.
    if (setup.meshes != nullptr)
    {
        const int32_t entry = MeshMap::Find(setup.meshes, store.meshIds.data[row]);
        if (entry >= 0)
        {
            const MeshRecord& mesh = MeshMap::Values(setup.meshes)[entry];
            if (mesh.lodCount > 1)
            {
                level = SelectMeshLod(setup, row, mesh, meshLodLog2);
                if (setup.writeFade != 0 && setup.meshLodCrossFade != 0)
                    level = CrossFadeMeshLod(setup, row, level, &fade);
            }
        }
    }
    // Comes after the mesh LOD step, because CrossFadeMeshLod can replace the fade value this bit
    // reports.
    if (setup.writeFade != 0)
        visibility = visibility << 1 | uint32_t(uint32_t(fade) < kFadeNone);

    setup.results.visibility[slot] = uint8_t(visibility);
    setup.results.meshLod[slot] = uint8_t(level);
    setup.results.fade[slot] = uint8_t(fade);
    Count(tally, kDrawn);
}

// Computes the per-lane values for a whole group and then decides row by row. Only the first count
// lanes are used.
void CullGroup(const CullingPassSetup& setup, Tally& tally, int32_t first, int32_t count)
{
    const GroupBounds group = LoadGroupBounds(setup.store.worldBounds.data + first, count);
    uint32_t masks[kLanes];
    PlaneSplitMasks(setup, group, masks);
    alignas(32) float reaches[kLanes] = {};
    // Only SphereSplitMask uses the reaches, and it runs only when there are split spheres;
    // otherwise they stay zero.
    if (setup.splitSphereCount > 0)
        ShadowReaches(setup, group, reaches);
    GroupLods lods;
    ComputeGroupLods(setup, group, &lods);
    for (int32_t j = 0; j < count; ++j)
        CullRow(setup, tally, first + j, masks[j], reaches[j], lods.lodDistance2[j], lods.size[j], lods.meshLodLog2[j]);
}

} // namespace

uint64_t CullInstancesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& setup = *static_cast<const CullingPassSetup*>(jobData);
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        Tally tally = {};
                                        // The last group of a range may be short: with eight
                                        // lanes, 20 rows make groups of 8, 8 and 4. Lanes do not
                                        // influence each other, so where a range is cut does not
                                        // change a row's result.
                                        for (int32_t first = begin; first < end; first += kLanes)
                                            CullGroup(setup, tally, first, Min(kLanes, end - first));
                                        FlushTally(setup, tally);
                                    });
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
