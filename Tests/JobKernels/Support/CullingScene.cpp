/*
 * Works out culling results one row at a time in plain scalar code and builds the random scenes
 * they can be taken from. CullReference copies an earlier output and runs Reference::Row over the
 * rows; a row passes flag tests, planes, spheres, LOD fade and mesh level in that order, and
 * leaves at its first rejection. CullingScene fills its arrays once, and its store views point
 * into them. CameraPass or ShadowPass must supply the setup before Run. Both keep packets, spheres
 * and outputs in members that the setup points at, so making a new pass invalidates the setup of
 * the previous one.
 */
#include "Tests/JobKernels/Support/CullingScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

#include "Tests/JobKernels/Support/KernelMathBuilds.h"

namespace jobkernels::testing
{

namespace
{

constexpr int32_t kLodGroupCount = 24;
constexpr int32_t kMeshCount = 16;

// Scales the normal to unit length but leaves d alone, so d must already be a true distance. The
// inside is where dot(normal, p) + d >= 0: Plane(1, 0, 0, 60) keeps x >= -60.
CullingPlane Plane(float x, float y, float z, float d)
{
    const float length = std::sqrt(x * x + y * y + z * z);
    return {{x / length, y / length, z / length}, d};
}

bool Bit(const RowBits& bits, int32_t row)
{
    // Row 70 is bit 6 of word 1.
    return (bits.data[row >> 6] >> (row & 63) & 1) != 0;
}

float Distance2(const float* a, const float* b)
{
    const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Maps -1..0 to bytes 0 to 126 and 0..1 to 128 to 254. 127 never comes out, so it can mean culled,
// and 255 stays free for no fade. Examples: -1 gives 0, -0.5 gives 64, 0 gives 127 raised to 128,
// 0.5 gives 191, and 1 gives 254.
int32_t Encode(float x)
{
    const float scaled = (x + 1.0f) * 127.0f + 0.5f;
    // Truncation as the processor does it: out of range and NaN give the lowest i32.
    const int32_t v =
        (scaled == scaled && scaled < 2147483648.0f && scaled >= -2147483648.0f) ? int32_t(scaled) : INT32_MIN;
    // The unsigned comparison also catches negative v, which becomes 126, as does a tiny negative
    // x whose v would be 127.
    if (x < 0.0f)
        return uint32_t(v) < 126u ? v : 126;
    return std::clamp(v, 128, 254);
}

// Holds references, so setup and output must outlive it. The methods are const yet write through
// out.
struct Reference
{
    const CullingPassSetup& s;
    CullingOutput& out;

    void Count(int32_t counter) const
    {
        // Counts go to the reference's own output; the setup's pointer only tells whether counting
        // is on, so the kernel's counters are not disturbed.
        if (s.viewType == kCameraViewType && s.counters != nullptr)
            ++out.counters.counts[counter];
    }

    // Returns one bit per split whose planes the box is not wholly behind. The extents projected
    // on the absolute normal give the box's reach towards the plane, and a box that just touches
    // it, at exactly 0, is inside.
    uint32_t Planes(const AABB& b) const
    {
        uint32_t mask = 0;
        const SoaPlanes4* packet = s.splitPackets;
        for (uint32_t split = 0; split < s.splitCount; ++split)
        {
            bool inside = true;
            // packet runs on through all splits, so the loop may not stop at the first failing
            // plane: the next split would then start on the wrong packet.
            for (int32_t q = 0; q < s.packetCounts[split]; ++q, ++packet)
                for (int lane = 0; lane < 4; ++lane)
                {
                    const float dot = packet->normalX[lane] * b.center[0] + packet->normalY[lane] * b.center[1] +
                                      packet->normalZ[lane] * b.center[2];
                    const float reach = packet->absNormalX[lane] * b.extents[0] +
                                        packet->absNormalY[lane] * b.extents[1] +
                                        packet->absNormalZ[lane] * b.extents[2];
                    if (dot + packet->distance[lane] + reach < 0.0f)
                        inside = false;
                }
            if (inside)
                mask |= 1u << split;
        }
        return mask;
    }

    // Tests the box's bounding sphere, together with the shadow it throws along the light, against
    // each split sphere in light space. The light's z axis in world space is (m[2], m[5], m[8]).
    uint32_t Spheres(const AABB& box) const
    {
        const float* e = box.extents;
        const float* c = box.center;
        const float* m = s.lightBasis;
        const float radius = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        const float lc[3] = {m[0] * c[0] + m[3] * c[1] + m[6] * c[2], m[1] * c[0] + m[4] * c[1] + m[7] * c[2],
                             m[2] * c[0] + m[5] * c[1] + m[8] * c[2]};
        // t becomes the shortest way along the light after which the box has passed a receiver
        // plane. Without planes it stays infinite, and then no sphere counts as containing the
        // shadow.
        float t = INFINITY;
        for (uint32_t i = 0; i < s.receiverPlaneCount; ++i)
        {
            const float* n = s.receiverPlanes[i].normal;
            // The lower bound keeps a plane almost parallel to the light from causing a division
            // by zero.
            const float k = std::max(std::fabs(m[2] * n[0] + m[5] * n[1] + m[8] * n[2]), 0.001f);
            const float u = (n[0] * c[0] + n[1] * c[1] + n[2] * c[2] + s.receiverPlanes[i].distance +
                             radius * std::sqrt(std::max(1.0f - k * k, 0.0f))) /
                            k;
            if (u < t)
                t = u;
        }
        t = std::max(t, 0.0f);
        uint32_t mask = 0;
        for (uint32_t i = 0; i < s.splitSphereCount; ++i)
        {
            const SplitSphere& sp = s.splitSpheres[i];
            const float dl[3] = {lc[0] - sp.center[0], lc[1] - sp.center[1], lc[2] - sp.center[2]};
            // a is what remains of the squared radius sum after the sideways offset. With a sum of
            // 10 and an offset of 6 it is 64: a box 9 beyond the centre along the light is
            // dropped, as 81 > 64, while one 9 before it stays because its shadow may still reach
            // the sphere.
            const float a = (radius + sp.radius) * (radius + sp.radius) - (dl[0] * dl[0] + dl[1] * dl[1]);
            if (a < 0.0f || (dl[2] > 0.0f && dl[2] * dl[2] > a))
                continue;
            mask |= 1u << i;
            const float q = sp.radius * sp.insideFactor - radius;
            const float near2 = dl[0] * dl[0] + dl[1] * dl[1] + dl[2] * dl[2];
            const float z = dl[2] + t;
            const float far2 = dl[0] * dl[0] + dl[1] * dl[1] + z * z;
            // When both the box and the end of its shadow lie within the shrunken sphere, later
            // splits get no bit. The order of the spheres therefore matters.
            if (q > 0.0f && q * q > (std::isnan(far2) ? near2 : std::max(near2, far2)))
                break;
        }
        return mask;
    }

    // Returns 127 for a culled row, 255 for one drawn without fade, otherwise an encoded fade. It
    // does its own counting, so Row must not count such a cull again.
    int32_t LodFade(int32_t row, float d2, float size, bool sizeCull) const
    {
        const uint32_t group = uint32_t(s.store.lodGroupIndex.data[row]);
        const uint8_t lodMask = s.store.lodMask.data[row];
        // Rows without a group are judged by size alone. One without a group but with a nonzero
        // mask would go on to index the records, so the store must not hold any; the scene gives
        // ungrouped rows mask 0.
        if (group == kNoLodGroup && lodMask == 0)
        {
            const float q = s.minimumRelativeSize;
            // The test for q == 0 also protects the division below.
            if (!sizeCull || s.viewType >= 4 || q == 0.0f)
                return 255;
            const float limit = size / q;
            if (d2 > limit * limit)
                return Count(5), 127;
            // The fade covers the last stretch before the limit. With size 2 and q 0.02 the limit
            // is 100 and fading starts at 2 / 0.022 = 90.9; at distance 95 x is 0.55, encoded as
            // 197.
            const float x = (limit - std::sqrt(d2)) / std::max(0.0f, limit - size / (q + 0.1f * q));
            return x > 1.0f ? 255 : Encode(x);
        }
        const auto& rec = static_cast<const LodGroupCullRecord*>(s.lodGroups->pointer)[group];
        // Counters 8 to 11 are per level, with level 3 and above sharing the last.
        auto drawn = [&](int32_t band, int32_t fade) { return Count(8 + std::min(band, 3)), fade; };
        if (rec.forcedLodMask != 0)
        {
            // The lowest level common to both masks is drawn whatever the distance: row mask 0x0A
            // with forced 0x0C leaves 0x08, level 3.
            const uint32_t k = lodMask & rec.forcedLodMask;
            return k == 0 ? (Count(4), 127) : drawn(__builtin_ctz(k), 255);
        }
        const float D2 = s.orthographic ? s.lodDistanceScale
                                        : Distance2(rec.referencePosition, s.cameraPosition) * s.lodDistanceScale;
        const int32_t lo = std::max(s.firstLod, 0);
        // Drops levels below firstLod. From 8 on no level is left, and the early case also avoids
        // too wide a shift.
        uint32_t k = lo >= 8 ? 0u : uint32_t(lodMask) & ~((1u << lo) - 1);
        if (k == 0)
            return Count(4), 127;
        // Starts one band before the row's first level, because that level may already fade in
        // there. After the shift, bit 0 of k is level i and bit 1 is level i + 1.
        int32_t i = std::max(__builtin_ctz(k) - 1, lo);
        for (k >>= i; k != 0; ++i, k >>= 1)
        {
            // Nearer than the start of the band, the row has nothing to draw. Each band starts
            // where the one before ended, so distancesSquared must ascend.
            if ((i == lo ? 0.0f : rec.distancesSquared[i - 1]) > D2)
                return Count(4), 127;
            if (D2 <= rec.distancesSquared[i])
                break;
        }
        if (k == 0 || (k & 3) == 0)
            return Count(4), 127;
        // 1 means the row is in this level only, 2 in the next one only, 3 in both, which needs no
        // fade between them.
        const uint32_t b = k & 3;
        if (b == 3)
            return drawn(i, 255);
        const float dist = std::sqrt(D2);
        const float edge = std::sqrt(rec.distancesSquared[i]);
        if (rec.animatedLevels[i] != 0)
        {
            if (b == 2)
                return drawn(i, 128);
            const float start = i == 0 ? rec.worldSize : std::sqrt(rec.distancesSquared[i - 1]);
            // 0x100 lifts the value above 255, so Row leaves the fade bit clear, while the stored
            // byte keeps the encoded progress. Level 0 measures from worldSize instead of a
            // previous edge.
            return drawn(i, 0x100 | Encode(std::max(0.0f, dist - start) / (edge - start)));
        }
        const float gap = edge - dist;
        // Near the far edge the row of this level fades out with a positive value and that of the
        // next fades in with the negated one. Edge 20, range 10 and distance 15 give 0.5, encoded
        // as 191, and -0.5, encoded as 64.
        if (rec.fadeRanges[i] > gap)
            return drawn(i, Encode(b == 2 ? -(gap / rec.fadeRanges[i]) : gap / rec.fadeRanges[i]));
        // Outside the fading stretch this level is drawn fully and the next one not yet.
        return b == 1 ? drawn(i, 255) : (Count(4), 127);
    }

    // Inputs are read by row and results written by slot. A culled row writes visibility 0 and
    // leaves its meshLod and fade bytes as they were. The order of the tests decides which counter
    // a row raises.
    void Row(int32_t r) const
    {
        const InstanceStore& st = s.store;
        const int32_t slot = st.rowToSlot.data[r];
        const uint64_t flags = st.flags.data[r].bits;
        const uint16_t word = uint16_t(flags >> 32);
        const uint32_t caster = (word >> 2) & 3;
        const uint16_t probe = uint16_t(st.probeIndex.data[r]);
        // The index is tested as unsigned: values from 0 up and -2 (0xFFFE) count as tagged, -1
        // does not.
        const bool tagged = probe < 0x8000 || probe == 0xFFFE;
        const AABB& b = st.worldBounds.data[r];
        auto cull = [&](int32_t counter)
        {
            if (counter >= 0)
                Count(counter);
            out.visibility[slot] = 0;
        };
        if (!Bit(st.rendererBits, r))
            return cull(0);
        // Masking with 31 takes the five layer bits and ignores the three above them.
        if ((s.layerMask >> ((flags >> 48) & 31) & 1) == 0)
            return cull(1);
        if ((tagged && (s.cullTagged & 1)) || (s.viewType == 1 && caster == 3))
            return cull(6);
        if (s.viewType == 2 && caster == 0)
            return cull(-1);
        uint32_t mask = Planes(b);
        if (mask == 0)
            return cull(2);
        // Both masks number the splits alike, so a split survives only if its planes and its
        // sphere accept the box.
        if (s.splitSphereCount > 0 && (mask &= Spheres(b)) == 0)
            return cull(2);
        const float d2 =
            s.orthographic ? s.lodDistanceScale : Distance2(b.center, s.cameraPosition) * s.lodDistanceScale;
        const float size = 2.0f * std::max({0.0f, b.extents[0], b.extents[1], b.extents[2]});
        const bool sizeCull = (word >> 9 & 1) != 0;
        int32_t f = LodFade(r, d2, size, sizeCull);
        // A counter of -1 here, as LodFade has already counted.
        if (f == 127)
            return cull(-1);
        if (s.viewType == 2 && st.lodGroupIndex.data[r] == -1 && st.lodMask.data[r] == 0 && sizeCull &&
            s.splitCount != 0)
        {
            for (uint32_t split = 0; split < s.splitCount; ++split)
            {
                // Each split has its own size limit, except that a pass with six splits shares
                // divisor 0.
                const float t = size / s.splitSizeDivisors[s.splitCount == 6 ? 0 : split];
                if (d2 > t * t)
                    mask &= ~(1u << split);
            }
            if (mask == 0)
                return cull(-1);
        }
        uint32_t v = mask;
        // The mask moves up to make room for the changed bit, and below again for the fade bit.
        // Mask 0101, changed and not fading gives 010110, or 22. Six splits and both flags just
        // fill the byte.
        if (s.writeChangedBit)
            v = v << 1 | uint32_t(Bit(st.previousTransformChangedBits, r));
        int32_t level = 0;
        // A mesh that is not in the map is no reason to cull; the row is drawn at level 0.
        const int32_t entry = s.meshes ? UnsafeMeshFind(st.meshIds.data[r]) : -1;
        if (entry >= 0)
        {
            const MeshRecord& mesh = reinterpret_cast<const MeshRecord*>(s.meshes->values)[entry];
            if (mesh.lodCount > 1)
            {
                level = MeshLod(r, mesh, b);
                // Must run before the fade bit and byte are written, since it may replace f.
                if (s.writeFade && s.meshLodCrossFade)
                    level = CrossFade(r, level, &f);
            }
        }
        if (s.writeFade)
            v = v << 1 | uint32_t(uint32_t(f) < 255);
        out.visibility[slot] = uint8_t(v);
        out.meshLod[slot] = uint8_t(level);
        out.fade[slot] = uint8_t(f);
        Count(7);
    }

    int32_t UnsafeMeshFind(uint64_t key) const
    {
        const ConcurrentHashMapData* m = s.meshes;
        // An empty map is left before its buckets are touched.
        if (m->allocatedCount <= 0)
            return -1;
        // Walks the chain of the key's bucket; a negative index or one past the capacity ends it.
        // bucketMask must be a power of two less one for the masking to work.
        for (int32_t i = m->buckets[HostHashU64(key) & uint32_t(m->bucketMask)]; i >= 0 && i < m->keyCapacity;
             i = m->next[i])
            if (reinterpret_cast<const uint64_t*>(m->keys)[i] == key)
                return i;
        return -1;
    }

    int32_t MeshLod(int32_t r, const MeshRecord& mesh, const AABB& b) const
    {
        const MeshLodSettings set = s.store.meshLodSettings.data[r];
        const int32_t last = mesh.lodCount - 1;
        // A forced level beyond the mesh's last one is lowered to it, and skips the distance
        // altogether.
        if (set.forcedLevel >= 0)
            return std::min(set.forcedLevel, last);
        const float* e = b.extents;
        // The squared diameter of the box's sphere, with a floor so that an empty box does not
        // divide by zero.
        const float s2 = 4.0f * std::max(e[0] * e[0] + e[1] * e[1] + e[2] * e[2], 0.00001f);
        const float e2 =
            s.orthographic ? s.meshLodDistanceScale : Distance2(b.center, s.cameraPosition) * s.meshLodDistanceScale;
        // The floor below turns a last-bit difference near a whole number into another level, so
        // the logarithm is taken from kSse2Math and not from the standard library.
        const double l = kSse2Math.log2D(std::sqrt(double(e2 / s2)));
        double y = double(mesh.lodOffset) + double(mesh.lodSlope) * l;
        // Clamped before the bias is added, so a negative bias cannot be swallowed by a close
        // distance and the result is clamped again below. With slope 1 and offset 0, a scaled
        // distance of 8 diameters gives level 3.
        y = y > 0.0 ? y : 0.0;
        y += double(set.levelBias);
        y = y < double(last) ? y : double(last);
        return int32_t(std::floor(std::max(y, 0.0)));
    }

    // Keeps a current level and a fade state per row across passes. It returns the level byte to
    // store and sets f when a mesh level fade is running.
    int32_t CrossFade(int32_t r, int32_t level, int32_t* f) const
    {
        uint8_t& p = out.currentMeshLod[r];
        uint8_t& st = out.fadeState[r];
        // A LOD fade is already using the fade byte, so the row keeps its known level and starts
        // no second fade.
        if (*f != 255)
            return p != 255 ? p : level;
        // A row seen for the first time takes its level at once, as there is nothing to fade from.
        if (p == 255)
            return p = uint8_t(level), level;
        if (st == 255)
        {
            if (level == p)
                return level;
            // A change records the new level but still returns the old one for this pass. From
            // level 1 to 3 the state becomes 1, from 3 to 1 it becomes 128.
            const int32_t old = p;
            p = uint8_t(level);
            st = level < old ? 128 : 1;
            return old;
        }
        // Nothing here moves the state on from these two starting values; until it changes, the
        // row is drawn without a fade.
        if (st == 1 || st == 128)
            return p;
        *f = st;
        // Bit 6 marks a running fade and bit 7 its direction: level 2 in state 130 gives 0xC2.
        return (st & 0x80) | p | 0x40;
    }
};

} // namespace

bool CullingOutput::operator==(const CullingOutput& o) const
{
    return visibility == o.visibility && meshLod == o.meshLod && fade == o.fade && currentMeshLod == o.currentMeshLod &&
           fadeState == o.fadeState && std::memcmp(&counters, &o.counters, sizeof(counters)) == 0;
}

// Starts from the earlier output because culled rows keep their bytes and cross-fades go on from
// their stored state. The counters start from zero.
CullingOutput CullReference(const CullingPassSetup& setup, const CullingOutput& before)
{
    CullingOutput out = before;
    out.counters = {};
    const Reference reference{setup, out};
    for (int32_t r = 0; r < *setup.store.rowCount; ++r)
        reference.Row(r);
    return out;
}

// All draws come from one generator, so an added or moved draw changes everything after it. The
// distributions are not fixed by the standard: the same seed can give another scene with another
// library.
CullingScene::CullingScene(kernelhost::TrackingAllocator& allocator, int32_t rowCount, uint32_t seed,
                           int32_t slotWindow)
    : m_RowCount(rowCount)
{
    std::mt19937 random(seed);
    auto uniform = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(random); };
    auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
    const size_t n = size_t(rowCount);
    const size_t words = (n + 63) / 64;

    m_RowToSlot.resize(n);
    std::iota(m_RowToSlot.begin(), m_RowToSlot.end(), 0);
    // A positive slotWindow shuffles slots within blocks of that many rows: with 8, rows 8 to 15
    // stay in slots 8 to 15. Otherwise the shuffle spans all rows.
    const size_t window = slotWindow > 0 ? size_t(slotWindow) : n;
    for (size_t first = 0; first < n; first += window)
        std::shuffle(m_RowToSlot.begin() + first, m_RowToSlot.begin() + std::min(n, first + window), random);
    m_PreviousChanged.assign(words, 0);
    m_Renderer.assign(words, 0);
    for (size_t r = 0; r < n; ++r)
    {
        AABB box;
        for (int a = 0; a < 3; ++a)
        {
            box.center[a] = uniform(-120.0f, 120.0f);
            box.extents[a] = uniform(0.05f, 3.0f);
        }
        m_WorldBounds.push_back(box);
        const uint64_t caster = random() % 4;
        const uint64_t sizeCull = chance(0.7) ? 1 : 0;
        const uint64_t layer = chance(0.9) ? random() % 8 : random() % 32;
        // The shifts match the bits Row decodes: caster at 34, size cull at 41, layer at 48. The
        // extra 0xE0 sets the three bits above the layer, which must not change the result.
        m_Flags.push_back({caster << 34 | sizeCull << 41 | layer << 48 | (chance(0.1) ? 0xE0ull << 48 : 0)});
        m_ProbeIndex.push_back(int16_t(chance(0.9) ? -1 : (chance(0.5) ? 5 : -2)));
        const bool grouped = chance(0.4);
        m_LodGroupIndex.push_back(grouped ? int32_t(random() % kLodGroupCount) : -1);
        // A grouped row sometimes gets mask 0, which no distance can draw.
        m_LodMask.push_back(grouped ? uint8_t(chance(0.05) ? 0 : 1 + random() % 255) : 0);
        m_MeshIds.push_back(1000 + random() % (kMeshCount + 2)); // two ids are not registered
        m_MeshLodSettings.push_back({chance(0.1) ? int32_t(random() % 6) : -1, chance(0.2) ? uniform(-1, 1) : 0.0f});
        if (chance(0.5))
            m_PreviousChanged[r / 64] |= 1ull << (r % 64);
        if (chance(0.97))
            m_Renderer[r / 64] |= 1ull << (r % 64);
    }

    for (int32_t g = 0; g < kLodGroupCount; ++g)
    {
        LodGroupCullRecord rec = {};
        for (int a = 0; a < 3; ++a)
            rec.referencePosition[a] = uniform(-100.0f, 100.0f);
        rec.lodCount = 8;
        float edge = uniform(5.0f, 20.0f);
        for (int k = 0; k < kMaxLodLevels; ++k)
        {
            rec.distancesSquared[k] = edge * edge;
            rec.fadeRanges[k] = chance(0.5) ? uniform(1.0f, 12.0f) : 0.0f;
            // Groups 1, 6, 11 and so on animate their transitions; groups 3, 10 and 17 below force
            // levels 2 and 3.
            rec.animatedLevels[k] = g % 5 == 1 ? 1 : 0;
            // Steps of at least 5 keep the edges ascending, which the band search needs.
            edge += uniform(5.0f, 30.0f);
        }
        rec.worldSize = uniform(1.0f, 4.0f);
        rec.forcedLodMask = g % 7 == 3 ? uint8_t(0x0C) : 0;
        m_LodGroups.push_back(rec);
    }
    // Taken after the last push_back, since growing the vector could move the records.
    m_LodGroupVector = {m_LodGroups.data(), kLodGroupCount, kLodGroupCount, kLongLived, 0};

    m_Meshes = std::make_unique<HostMap<uint64_t, MeshRecord>>(allocator, 64, 8);
    for (int32_t m = 0; m < kMeshCount; ++m)
    {
        MeshRecord record = {};
        record.meshIndex = m;
        // Every fourth mesh has one level and skips level selection; the others have 2 to 6.
        record.lodCount = m % 4 == 0 ? 1 : 2 + m % 5;
        record.lodSlope = uniform(0.5f, 1.5f);
        record.lodOffset = uniform(-2.0f, 1.0f);
        m_Meshes->Insert(1000 + uint64_t(m), record);
    }

    // Camera planes: a slanted six-sided volume around the origin.
    m_Planes = {Plane(1, 0.1f, 0, 90),  Plane(-1, 0, 0.2f, 90), Plane(0, 1, 0, 70),
                Plane(0.1f, -1, 0, 70), Plane(0, 0, -1, 100),   Plane(0, 0.2f, 1, 60)};
    // Four splits of five planes each, boxes along -z.
    for (int32_t s = 0; s < 4; ++s)
    {
        // Neighbouring splits overlap: the planes below keep z from -35 to 5 for split 0 and from
        // -55 to -15 for split 1.
        const float nearZ = -20.0f * s;
        const float farZ = nearZ - 35.0f;
        // The six camera planes come first, so the splits start at 6, 11, 16 and 21.
        const int32_t offset = int32_t(m_Planes.size());
        m_Planes.push_back(Plane(1, 0, 0, 60.0f - 10.0f * s));
        m_Planes.push_back(Plane(-1, 0, 0, 60.0f));
        m_Planes.push_back(Plane(0, 1, 0, 50.0f));
        m_Planes.push_back(Plane(0, 0, -1, nearZ + 5.0f));
        m_Planes.push_back(Plane(0, 0, 1, -farZ));
        CullingSplitRecord split = {};
        split.sphereCenter[0] = 0.0f;
        split.sphereCenter[1] = 0.0f;
        split.sphereCenter[2] = (nearZ + farZ) * 0.5f;
        split.sphereRadius = 60.0f + 10.0f * s;
        split.planeOffset = offset;
        split.planeCount = 5;
        split.insideFactor = 0.9f; // deep inside a split, a box needs no later one
        split.projection[0] = split.projection[5] = split.projection[10] = split.projection[15] = 1.0f;
        m_Splits.push_back(split);
    }

    // This points at a member, so the store is usable only while the scene stays where it is.
    m_Store.rowCount = &m_RowCount;
    m_Store.rowToSlot = {m_RowToSlot.data(), rowCount, kLongLived};
    m_Store.meshIds = {m_MeshIds.data(), rowCount, kLongLived};
    m_Store.meshLodSettings = {m_MeshLodSettings.data(), rowCount, kLongLived};
    m_Store.flags = {m_Flags.data(), rowCount, kLongLived};
    m_Store.probeIndex = {m_ProbeIndex.data(), rowCount, kLongLived};
    m_Store.lodGroupIndex = {m_LodGroupIndex.data(), rowCount, kLongLived};
    m_Store.lodMask = {m_LodMask.data(), rowCount, kLongLived};
    m_Store.worldBounds = {m_WorldBounds.data(), rowCount, kLongLived};
    m_Store.previousTransformChangedBits = {m_PreviousChanged.data(), int32_t(words), kLongLived};
    m_Store.rendererBits = {m_Renderer.data(), int32_t(words), kLongLived};
}

CullingPassSetup CullingScene::BaseSetup()
{
    CullingPassSetup setup = {};
    setup.store = m_Store;
    setup.meshes = m_Meshes->Data();
    setup.writeFade = 1;
    setup.writeChangedBit = 1;
    setup.cameraPosition[0] = 3.0f;
    setup.cameraPosition[1] = 1.5f;
    setup.cameraPosition[2] = 4.0f;
    setup.meshLodDistanceScale = 0.02f;
    setup.lodDistanceScale = 1.0f;
    setup.minimumRelativeSize = 0.02f;
    setup.splitSizeDivisors[0] = 0.02f;
    setup.splitSizeDivisors[1] = 0.03f;
    setup.splitSizeDivisors[2] = 0.05f;
    setup.splitSizeDivisors[3] = 0.08f;
    setup.cullTagged = 1;
    // Bit 7 is clear, so rows on layer 7 are culled by the layer test.
    setup.layerMask = 0xFFFFFF7Fu;
    setup.meshLodCrossFade = 1;
    setup.lodGroups = &m_LodGroupVector;
    setup.counters = &m_Output.counters;
    return setup;
}

// Runs the PrepareCullingContext kernel and keeps its results in members. The two scales it
// returns are not passed on, so the setup keeps those from BaseSetup.
void CullingScene::Prepare(KernelTestBed& bed, const CullingViewParams& params, CullingPassSetup* setup)
{
    ReceiverPlaneList receivers = {};
    SplitSphereSet spheres = {};
    SplitPacketLists packets = {};
    float lodScale = 0.0f;
    float pixelScale = 0.0f;
    auto* prepare = bed.Direct<signatures::PrepareCullingContext>(KernelId::PrepareCullingContext);
    prepare(1.0f, 1.0f, &params, &receivers, &spheres, &packets, &lodScale, &pixelScale);
    auto* counts = static_cast<const int32_t*>(packets.packetCounts->pointer);
    m_PacketCounts.assign(counts, counts + packets.packetCounts->length);
    // The counts add up to the packets in use, and just that many are copied.
    const int32_t used = std::accumulate(m_PacketCounts.begin(), m_PacketCounts.end(), 0);
    auto* packetData = static_cast<const SoaPlanes4*>(packets.packets->pointer);
    m_Packets.assign(packetData, packetData + used);
    auto* receiverData = static_cast<const CullingPlane*>(receivers.planes->pointer);
    m_Receivers.assign(receiverData, receiverData + receivers.planes->length);
    auto* sphereData = static_cast<const SplitSphere*>(spheres.spheres->pointer);
    m_Spheres.assign(sphereData, sphereData + spheres.spheres->length);
    // The lists live in this allocator, so the release must follow the last copy.
    bed.Allocator().ReleaseAll(BuiltinAllocator::Output);

    setup->splitPackets = m_Packets.data();
    setup->packetCounts = m_PacketCounts.data();
    setup->splitCount = params.splitCount;
    setup->receiverPlanes = m_Receivers.data();
    setup->receiverPlaneCount = uint32_t(m_Receivers.size());
    setup->splitSpheres = m_Spheres.data();
    setup->splitSphereCount = uint32_t(m_Spheres.size());
    std::memcpy(setup->lightBasis, spheres.lightBasis, sizeof(setup->lightBasis));
}

CullingPassSetup CullingScene::CameraPass(KernelTestBed& bed)
{
    CullingPassSetup setup = BaseSetup();
    setup.viewType = kCameraViewType;
    // Split 0 borrows the six camera planes for this pass. Its own range is put back after
    // Prepare, as ShadowPass uses the same record.
    m_Splits[0].planeOffset = 0;
    m_Splits[0].planeCount = 6;
    CullingViewParams params = {};
    params.planes = m_Planes.data();
    params.splits = m_Splits.data();
    params.splitCount = 1;
    params.fieldOfView = 60.0f;
    params.pixelHeight = 1080;
    params.viewType = kCameraViewType;
    Prepare(bed, params, &setup);
    m_Splits[0].planeOffset = 6;
    m_Splits[0].planeCount = 5;
    ResetOutput(&setup);
    return setup;
}

CullingPassSetup CullingScene::ShadowPass(KernelTestBed& bed)
{
    CullingPassSetup setup = BaseSetup();
    setup.viewType = kShadowViewType;
    CullingViewParams params = {};
    params.planes = m_Planes.data();
    params.splits = m_Splits.data();
    params.splitCount = 4;
    params.orthographic = 1;
    params.orthographicSize = 50.0f;
    params.pixelHeight = 2048;
    // A light looking mostly down -y: rotation columns, its forward direction in column 2.
    const float c = std::cos(1.2f), s = std::sin(1.2f);
    // Column 2 is about (0, -0.93, 0.36), and the light stands at height 50.
    const float light[16] = {1, 0, 0, 0, 0, c, s, 0, 0, -s, c, 0, 0, 50, 0, 1};
    std::memcpy(params.lightMatrix, light, sizeof(light));
    params.viewType = kShadowViewType;
    // The six camera planes serve as the planes facing the light.
    params.facingPlaneOffset = 0;
    params.facingPlaneCount = 6;
    Prepare(bed, params, &setup);
    ResetOutput(&setup);
    return setup;
}

// The fill value makes bytes that a pass leaves alone recognisable. The cross-fade arrays get
// their own start values, so rows begin with no level and no fade running.
void CullingScene::ResetOutput(CullingPassSetup* setup, uint8_t fill)
{
    const size_t n = size_t(m_RowCount);
    m_Output.visibility.assign(n, fill);
    m_Output.meshLod.assign(n, fill);
    m_Output.fade.assign(n, fill);
    m_Output.currentMeshLod.assign(n, kNoMeshLod);
    m_Output.fadeState.assign(n, kCrossFadeFinished);
    m_Output.counters = {};
    // Taken anew each time, because assign may move the arrays.
    setup->results = {m_Output.visibility.data(), m_Output.meshLod.data(), m_Output.fade.data()};
    setup->currentMeshLod = m_Output.currentMeshLod.data();
    setup->meshLodFadeState = m_Output.fadeState.data();
    // A setup with counting turned off stays that way.
    if (setup->counters != nullptr)
        setup->counters = &m_Output.counters;
}

bool CullingScene::Run(KernelTestBed& bed, const CullingPassSetup& setup, int32_t batchSize)
{
    // The job data is passed as a mutable pointer, so the kernel gets a copy and the caller's
    // setup stays as it was.
    CullingPassSetup copy = setup;
    const auto outcome = bed.Host().RunParallelFor(bed.Job(KernelId::CullInstancesJob),
                                                   {.jobData = &copy, .itemCount = m_RowCount, .batchSize = batchSize});
    for (const auto& job : outcome.jobs)
        if (job.aborted)
            return false;
    return outcome.errors.empty();
}

} // namespace jobkernels::testing
