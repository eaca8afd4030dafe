// The instance update kernels: renderer data into store rows, world matrices into bounds and
// packed GPU matrices, and scene transforms synchronised through the host's transform access.
#include <emmintrin.h>

#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelAtomics.h"
#include "JobKernels/Frame/KernelBuild.h"
#include "JobKernels/Frame/KernelMath.h"
#include "JobKernels/Rendering/InstanceUpdates.h"
#include "JobKernels/Rendering/LodGroup.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// A base-2 logarithm, so 3 means 8-byte alignment, which is that of the uint64_t ids the list
// holds.
constexpr uint8_t kMaterialListLog2Alignment = 3;
constexpr int32_t kMinMaterialHeapCapacity = 8;
constexpr uint64_t kTransformLockedBit = 1ull << 42; // flag bit 42: the transform is not rewritten
// One bit of a uint64_t selection per item, so a chunk cannot be larger without widening that
// mask. The row array of a chunk and the word table of RowBitChanges are sized for the same 64.
constexpr int32_t kMaskItems = 64;

// The bit changes of one chunk of at most 64 rows, applied with one compare-and-swap per word
// touched rather than one per row: other workers' rows may share the words.
class RowBitChanges
{
public:
    // Records the wanted state of one row without touching shared memory. Row 130, for example,
    // lands in word 2 as bit 2. The table has no bounds check: it relies on at most 64 different
    // words being recorded, which holds while a chunk has at most 64 rows.
    void Set(int32_t row, bool set)
    {
        const int32_t word = row >> 6;
        const uint64_t mask = uint64_t(1) << (row & 63);
        // The word used last is tried first, because neighbouring rows tend to share it; the
        // linear search runs only when that guess misses. With an empty table i is -1, and the
        // test stops before indexing.
        int32_t i = m_Count - 1;
        if (i < 0 || m_Words[i] != word)
        {
            for (i = 0; i < m_Count && m_Words[i] != word; ++i)
            {
            }
            if (i == m_Count)
            {
                m_Words[i] = word;
                m_Set[i] = 0;
                m_Clear[i] = 0;
                ++m_Count;
            }
        }
        // Setting a bit in one mask removes it from the other, so the two never overlap and the
        // last call for a row wins. Apply depends on this, since it would otherwise clear a bit it
        // had just set.
        m_Set[i] = set ? (m_Set[i] | mask) : (m_Set[i] & ~mask);
        m_Clear[i] = set ? (m_Clear[i] & ~mask) : (m_Clear[i] | mask);
    }

    // Merges the recorded changes into the shared words and leaves every other bit as it finds it.
    // The recorded state is kept, so the object is meant for one chunk and is built anew for the
    // next.
    void Apply(const RowBits& bits) const
    {
        for (int32_t i = 0; i < m_Count; ++i)
        {
            uint64_t* word = &bits.data[m_Words[i]];
            uint64_t expected = __atomic_load_n(word, __ATOMIC_RELAXED);
            for (;;)
            {
                const uint64_t desired = (expected | m_Set[i]) & ~m_Clear[i];
                // A word that already has the wanted bits is not written at all. When the exchange
                // fails, it reloads expected with the current value, so the next pass merges into
                // what another worker has just stored instead of overwriting it.
                if (desired == expected ||
                    __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
                    break;
            }
        }
    }

private:
    // Covers the worst case of 64 rows that each fall in a different word. Entries at m_Count and
    // above are uninitialised until Set claims them.
    static constexpr int32_t kMaxWords = 64;
    int32_t m_Count = 0;
    int32_t m_Words[kMaxWords];
    uint64_t m_Set[kMaxWords];
    uint64_t m_Clear[kMaxWords];
};

int32_t FlaggedBit(InstancePackedFlags flags)
{
    return flags.IsFlaggedRow() ? 1 : 0;
}

// World bounds in lanes x, y, z (w is unused): center' = M (center, 1) and extents' =
// |c0 ex| + |c1 ey| + |c2 ez|, summed in that order per lane, so each lane gives the bits of the
// same scalar sums in both builds.
struct WorldBox
{
    __m128 center;
    __m128 extents;
};

// Works for any affine matrix without transforming eight corners. A quarter turn about z has
// columns (0,1,0), (-1,0,0) and (0,0,1), so extents (1,2,3) become (2,1,3). The bottom row is
// ignored, as a projection would be.
WorldBox TransformBounds(const AABB& local, const Matrix4x4& matrix)
{
    const __m128 c0 = _mm_loadu_ps(matrix.m);
    const __m128 c1 = _mm_loadu_ps(matrix.m + 4);
    const __m128 c2 = _mm_loadu_ps(matrix.m + 8);
    const __m128 c3 = _mm_loadu_ps(matrix.m + 12);
    // Every bit but the sign: the AND turns each product into its absolute value, so negative
    // matrix entries widen the box instead of shrinking it.
    const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
    const __m128 center = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(c0, _mm_set1_ps(local.center[0])),
                                                           _mm_mul_ps(c1, _mm_set1_ps(local.center[1]))),
                                                _mm_mul_ps(c2, _mm_set1_ps(local.center[2]))),
                                     c3);
    const __m128 extents = _mm_add_ps(_mm_add_ps(_mm_and_ps(_mm_mul_ps(c0, _mm_set1_ps(local.extents[0])), absMask),
                                                 _mm_and_ps(_mm_mul_ps(c1, _mm_set1_ps(local.extents[1])), absMask)),
                                      _mm_and_ps(_mm_mul_ps(c2, _mm_set1_ps(local.extents[2])), absMask));
    return WorldBox{center, extents};
}

// (a.x, a.y, a.z, b.x)
__m128 XyzThenX(__m128 a, __m128 b)
{
    // The inner shuffle yields (a.z, a.z, b.x, b.x); the outer one takes a.x and a.y, then lanes 0
    // and 2 of that result.
    return _mm_shuffle_ps(a, _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 2, 2)), _MM_SHUFFLE(2, 0, 1, 0));
}

// One 16-byte and one 8-byte store: the outputs stream to memory, and single-float stores would
// fill the store buffer.
void StoreBounds(AABB* out, const WorldBox& box)
{
    // The store deliberately runs past center and fills extents[0], so it relies on extents
    // following center with no padding. The second store then writes the remaining two extents,
    // and nothing beyond the struct.
    _mm_storeu_ps(out->center, XyzThenX(box.center, box.extents));
    _mm_storel_pi(reinterpret_cast<__m64*>(out->extents + 1),
                  _mm_shuffle_ps(box.extents, box.extents, _MM_SHUFFLE(3, 3, 2, 1)));
}

// The triple product c0 . (c1 x c2) of the upper 3x3 part. Only its sign matters to the caller: it
// is negative when the matrix mirrors, as a scale of (-1, 1, 1) gives -1, while a flattened matrix
// with determinant 0 does not count as mirrored.
float Determinant3x3(const Matrix4x4& matrix)
{
    const float* m = matrix.m;
    const float crossX = m[5] * m[10] - m[6] * m[9];
    const float crossY = m[6] * m[8] - m[4] * m[10];
    const float crossZ = m[4] * m[9] - m[5] * m[8];
    return m[0] * crossX + m[1] * crossY + m[2] * crossZ;
}

// Written in place as three 16-byte stores of the columns' xyz: the outputs stream to memory,
// and twelve single-float stores would fill the store buffer four times as fast. Moves only, so
// both builds write the same bits.
void Pack(PackedMatrix3x4* packed, const Matrix4x4& matrix)
{
    const __m128 c0 = _mm_loadu_ps(matrix.m);
    const __m128 c1 = _mm_loadu_ps(matrix.m + 4);
    const __m128 c2 = _mm_loadu_ps(matrix.m + 8);
    const __m128 c3 = _mm_loadu_ps(matrix.m + 12);
    // Two helper vectors gather the components that straddle a store boundary. The three stores
    // then hold c0.xyz c1.x, c1.yz c2.xy and c2.z c3.xyz, which puts the translation at m[9] to
    // m[11].
    const __m128 c0zc1x = _mm_shuffle_ps(c0, c1, _MM_SHUFFLE(0, 0, 2, 2));
    const __m128 c2zc3x = _mm_shuffle_ps(c2, c3, _MM_SHUFFLE(0, 0, 2, 2));
    _mm_storeu_ps(packed->m, _mm_shuffle_ps(c0, c0zc1x, _MM_SHUFFLE(2, 0, 1, 0)));
    _mm_storeu_ps(packed->m + 4, _mm_shuffle_ps(c1, c2, _MM_SHUFFLE(1, 0, 2, 1)));
    _mm_storeu_ps(packed->m + 8, _mm_shuffle_ps(c2zc3x, c3, _MM_SHUFFLE(2, 1, 2, 0)));
}

float Length3(float x, float y, float z)
{
    return SqrtF(x * x + y * y + z * z);
}

// Replaces the whole list, never appends. The count is clamped while still unsigned, so a huge
// value cannot turn negative in the cast, and the capacity is rounded up in 64 bits and capped
// afterwards. Nine ids, for instance, ask for room for 16 if the cap allows it.
void AssignMaterials(MaterialIdList* list, const uint64_t* ids, uint32_t count)
{
    const int32_t length = int32_t(Min<uint32_t>(count, uint32_t(kUnsafeVectorMaxCapacity)));
    const int64_t capacity = NextPowerOfTwo(Max<int64_t>(length, kMinMaterialHeapCapacity));
    // The old heap block has to go before the assignment overwrites the list's reference to it;
    // otherwise it would leak.
    ReleaseInlineVectorHeap(*list, kMaterialListLog2Alignment);
    AssignInlineVector(list, ids, length, int32_t(Min<int64_t>(capacity, kUnsafeVectorMaxCapacity)));
}

// Turns a key into the index stored in the store row. A missing map, a map without data and an
// unknown key all give -1, so a row never keeps the index of an earlier group.
int32_t LodGroupIndexOf(const UnsafeConcurrentHashMap* map, uint64_t key)
{
    if (map == nullptr || map->data == nullptr)
        return -1;
    const int32_t entry = LodGroupKeyMap::Find(map->data, key);
    return entry < 0 ? -1 : LodGroupKeyMap::Values(map->data)[entry];
}

// Returns the change of the row's flagged bit (-1, 0 or 1).
int32_t ApplyUpdate(const RendererUpdateJobData& job, InstanceStore* store, int32_t source, uint32_t off, int32_t row)
{
    const uint32_t mask = job.mask;
    // Read before the reset below, which may change the flags; the returned difference would
    // otherwise miss a bit that the reset cleared.
    const InstancePackedFlags oldFlags = store->flags.data[row];
    // The reset comes before the masked copies so that it cannot wipe new values. Fields whose
    // mask bit is clear keep their old contents for an in-place update, and the reset state for
    // the other kinds.
    if (job.kind != kUpdateInPlace)
    {
        InstanceStoreResetRow(store, row);
        if (job.kind != kUpdateResetKeepId)
            store->instanceIds.data[row] = job.instanceIds[source][off];
    }
    if (mask & RendererUpdateMask::Materials)
    {
        const MaterialRange range = job.materialRanges[source][off];
        AssignMaterials(&store->materialIds.data[row], job.materialIds[source] + range.start, range.count);
    }
    if (mask & RendererUpdateMask::LocalBounds)
    {
        const AABB local = job.localBounds[source][off];
        store->localBounds.data[row] = local;
        // World bounds are derived here, so an update with the LocalBounds bit also reads the
        // worldMatrices table; that table must be filled for such an update.
        StoreBounds(&store->worldBounds.data[row], TransformBounds(local, job.worldMatrices[source][off]));
    }
    if (mask & RendererUpdateMask::LodGroup)
        store->lodGroupIndex.data[row] = LodGroupIndexOf(job.lodGroupKeyMap, job.lodGroupKeys[source][off]);
    if (mask & RendererUpdateMask::LodMask)
        store->lodMask.data[row] = job.lodMask[source][off];
    if (mask & RendererUpdateMask::MeshLod)
        store->meshLodSettings.data[row] = job.meshLodSettings[source][off];
    if (mask & RendererUpdateMask::MeshId)
        store->meshIds.data[row] = job.meshIds[source][off];
    if (mask & RendererUpdateMask::SubmeshStart)
        store->submeshStart.data[row] = job.submeshStart[source][off];
    if (mask & RendererUpdateMask::SubmeshCount)
        store->submeshCount.data[row] = job.submeshCount[source][off];
    if (mask & RendererUpdateMask::Flags)
        store->flags.data[row] = job.flags[source][off];
    if (mask & RendererUpdateMask::ProbeIndex)
        store->probeIndex.data[row] = job.probeIndex[source][off];
    if (mask & RendererUpdateMask::FilterValue)
        store->filterValue.data[row] = job.filterValue[source][off];
    // The shift binds tighter than the AND, so this picks a single bit: offset 70 reads bit 6 of
    // word 1.
    if (mask & RendererUpdateMask::RendererBit)
        SetRowBit(store->rendererBits, row, (job.rendererBits[source][off >> 6] >> (off & 63) & 1) != 0);
    // The count follows the row's real change: a reset clears the bit even when the mask carries
    // no flags.
    return FlaggedBit(store->flags.data[row]) - FlaggedBit(oldFlags);
}

// The product q p applies p first and then q, matching the order of Multiply on the corresponding
// matrices.
Quaternion HamiltonProduct(const Quaternion& q, const Quaternion& p)
{
    return Quaternion{q.w * p.x + q.x * p.w + q.y * p.z - q.z * p.y, q.w * p.y - q.x * p.z + q.y * p.w + q.z * p.x,
                      q.w * p.z + q.x * p.y - q.y * p.x + q.z * p.w, q.w * p.w - q.x * p.x - q.y * p.y - q.z * p.z};
}

// Expects a unit quaternion, since nothing is normalised here. The result is laid out by columns:
// (0, 0, 0.7071, 0.7071), a quarter turn about z, gives about (0, 1, 0) as the first column.
Matrix4x4 RotationMatrix(const Quaternion& q)
{
    const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const float wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    return Matrix4x4{{1.0f - 2.0f * (yy + zz), 2.0f * (xy + wz), 2.0f * (xz - wy), 0.0f, //
                      2.0f * (xy - wz), 1.0f - 2.0f * (xx + zz), 2.0f * (yz + wx), 0.0f, //
                      2.0f * (xz + wy), 2.0f * (yz - wx), 1.0f - 2.0f * (xx + yy), 0.0f, //
                      0.0f, 0.0f, 0.0f, 1.0f}};
}

// Column-major a b, so b acts on a point first. The product is built in a local and returned,
// which lets a caller assign it over an operand.
Matrix4x4 Multiply(const Matrix4x4& a, const Matrix4x4& b)
{
    Matrix4x4 product;
    for (int column = 0; column < 4; ++column)
    {
        for (int row = 0; row < 4; ++row)
        {
            product.m[column * 4 + row] = a.m[row] * b.m[column * 4] + a.m[4 + row] * b.m[column * 4 + 1] +
                                          a.m[8 + row] * b.m[column * 4 + 2] + a.m[12 + row] * b.m[column * 4 + 3];
        }
    }
    return product;
}

Quaternion StaticRotation()
{
    const float* r = g_KernelStatics.rotation;
    return Quaternion{r[0], r[1], r[2], r[3]};
}

float SquaredDistance(const Float3Value& a, const Float3Value& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

// A NaN difference fails the comparison and counts as no change.
bool StoreWhenMoved(Float3Value* cached, const Float3Value& value, float threshold)
{
    if (!(threshold < SquaredDistance(value, *cached)))
        return false;
    *cached = value;
    return true;
}

// Compares components, not angles. For unit quaternions q and -q are the same rotation yet differ
// by 4 when squared, so a sign flip counts as a turn unless the threshold is at least 4.
bool StoreWhenTurned(Quaternion* cached, const Quaternion& value, float threshold)
{
    const float dx = value.x - cached->x, dy = value.y - cached->y, dz = value.z - cached->z, dw = value.w - cached->w;
    if (!(threshold < dx * dx + dy * dy + dz * dz + dw * dw))
        return false;
    *cached = value;
    return true;
}

void SyncTransform(const SyncTransformsJobData& job, const TransformAccess* access, int32_t u)
{
    const EngineFunctionTable& host = g_EngineFunctions;
    Float3Value position, scale;
    Quaternion rotation;
    host.getPosition(access, &position.x);
    host.getRotation(access, &rotation.x);
    host.getLocalScale(access, &scale.x);
    const float threshold = job.changeThreshold;
    // The three tests run as separate statements because each also updates its cache. Joined with
    // || they would stop at the first change and leave the other caches stale.
    const bool moved = StoreWhenMoved(&job.transformPositions[u], position, threshold);
    const bool turned = StoreWhenTurned(&job.transformRotations[u], rotation, threshold);
    const bool scaled = StoreWhenMoved(&job.transformScales[u], scale, threshold);
    if (!moved && !turned && !scaled && (job.dirtyFlags[u] & 1) == 0)
        return;

    Matrix4x4 transform;
    // The host's matrix brings in parent scale and shear. The other branch contains rotation and
    // translation only, so there a change of scale triggers a rewrite but does not enter the
    // matrix. In both, the static rotation is applied before the transform's own.
    if (job.matrixSources[u] == 1)
    {
        Matrix4x4 localToWorld;
        host.getLocalToWorldMatrix(access, localToWorld.m);
        transform = Multiply(localToWorld, RotationMatrix(StaticRotation()));
    }
    else
    {
        // The cached translation keeps its old value while a move stays within the threshold.
        transform = RotationMatrix(HamiltonProduct(rotation, StaticRotation()));
        const Float3Value& cached = job.transformPositions[u];
        transform.m[12] = cached.x;
        transform.m[13] = cached.y;
        transform.m[14] = cached.z;
    }
    // The offset acts first, in the transform's local space.
    const Matrix4x4 combined = Multiply(transform, job.offsetMatrices[u]);
    job.transformMatrices[u] = transform;
    job.combinedMatrices[u] = combined;
    const float* c = combined.m;
    // The sum of the first three columns is the image of (1, 1, 1), so the radius is half the
    // mapped diagonal of a unit cube centred on the origin. An identity matrix gives about 0.866.
    job.combinedSpheres[u] = BoundingSphere{
        {c[12], c[13], c[14]}, 0.5f * Length3(c[0] + c[4] + c[8], c[1] + c[5] + c[9], c[2] + c[6] + c[10])};
    // Cleared last, after all outputs are written; the assignment zeroes the whole byte, not just
    // bit 0.
    job.dirtyFlags[u] = 0;
}

} // namespace

// Workers claim whole ranges and copy the fields of each live handle's row. Row fields are written
// with ordinary stores, so two ranges that run at once must not name the same row.
uint64_t ApplyRendererUpdatesJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    auto& job = *static_cast<RendererUpdateJobData*>(jobData);
    InstanceStore* store = &job.store;
    return ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t r = begin; r < end; ++r)
            {
                const RendererUpdateRange& range = job.ranges[r];
                int32_t flaggedChange = 0;
                for (int32_t i = 0; i < range.count; ++i)
                {
                    // A handle without a live row is skipped, but i still advances, so later
                    // handles stay paired with their own source elements.
                    const int32_t row = LiveRowOfHandle(*store, job.handles[range.handleOffset + uint32_t(i)]);
                    if (row < 0)
                        continue;
                    flaggedChange += ApplyUpdate(job, store, range.sourceIndex, range.sourceOffset + uint32_t(i), row);
                }
                // The changes are summed locally and added once per range, which keeps workers
                // from contending for the shared counter on every row.
                AtomicFetchAdd(store->flaggedRowCount, flaggedChange);
            }
        });
}

// Each chunk goes through three steps: select its live and eligible rows, reserve that many output
// places with one atomic add, then write them. Places within a chunk are consecutive and follow
// item order, but the order of chunks depends on worker timing. The output arrays need room for
// every selected item, as no bound is checked.
uint64_t UpdateInstanceTransformsJob(void* jobData, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    auto& job = *static_cast<UpdateTransformsJobData*>(jobData);
    const InstanceStore& store = job.store;
    const int32_t perPlace = job.initialize ? 2 : 1;
    auto writeChunk = [&](const TransformRange& range, int32_t first, int32_t count)
    {
        const Matrix4x4* current = job.currentMatrices[range.matrixSource] + range.matrixOffset;
        const int32_t* handles = job.handles + range.handleOffset;
        uint64_t selection = 0;
        int32_t rows[kMaskItems];
        for (int32_t i = 0; i < count; ++i)
        {
            const int32_t row = LiveRowOfHandle(store, handles[first + i]);
            rows[i] = row;
            if (row < 0)
                continue;
            // Without initialize, a row already marked as changed is passed over, so it is not
            // output again. The marks are applied only after the chunk, so a handle repeated
            // inside one chunk is selected each time.
            if (job.initialize ||
                (!RowBit(store.transformChangedBits, row) && (store.flags.data[row].bits & kTransformLockedBit) == 0))
                selection |= uint64_t(1) << i;
        }
        if (selection == 0)
            return;
        // The value before the add is this chunk's first place. Reserving the exact number
        // selected leaves no gaps in the output.
        int32_t place = AtomicFetchAdd(job.outputCount, __builtin_popcountll(selection));
        RowBitChanges changed, mirrored;
        // Each step drops the lowest set bit, so a selection of binary 1010 writes item 1 to the
        // first place and item 3 to the next.
        for (; selection != 0; selection &= selection - 1, ++place)
        {
            const int32_t i = __builtin_ctzll(selection);
            const int32_t row = rows[i];
            const Matrix4x4& matrix = current[first + i];
            // Locked rows get here only with initialize set, and for them the changed bit is
            // cleared instead of set.
            changed.Set(row, (store.flags.data[row].bits & kTransformLockedBit) == 0);
            job.outputHandles[place] = handles[first + i];
            const WorldBox world = TransformBounds(store.localBounds.data[row], matrix);
            AABB& bounds = store.worldBounds.data[row];
            StoreBounds(&bounds, world);
            mirrored.Set(row, Determinant3x3(matrix) < 0.0f);
            // The index is widened before multiplying so that doubling a large place cannot
            // overflow. With initialize, place 3 owns matrices 6 (current) and 7 (previous).
            Pack(&job.outputMatrices[int64_t(place) * perPlace], matrix);
            if (job.initialize)
                Pack(&job.outputMatrices[int64_t(place) * 2 + 1],
                     job.previousMatrices[range.matrixSource][range.matrixOffset + uint32_t(first + i)]);
            if (job.writeSpheres)
            {
                // The length of the half extents reaches the corners of the world box, so the
                // sphere encloses it: extents (1, 2, 2) give radius 3.
                const float radius = Length3(bounds.extents[0], bounds.extents[1], bounds.extents[2]);
                _mm_storeu_ps(job.outputSpheres[place].center, XyzThenX(world.center, _mm_set_ss(radius)));
            }
        }
        changed.Apply(store.transformChangedBits);
        mirrored.Apply(store.negativeDeterminantBits);
    };
    return ForEachWorkStealingRange(ranges, jobIndex,
                                    [&](int32_t begin, int32_t end)
                                    {
                                        for (int32_t r = begin; r < end; ++r)
                                        {
                                            // The selection mask holds 64 items; a longer record
                                            // is taken 64 at a time.
                                            const TransformRange& range = job.ranges[r];
                                            // A record of 130 items becomes chunks of 64, 64 and
                                            // 2, each reserving its own places, so their outputs
                                            // need not be adjacent. A count of zero writes
                                            // nothing.
                                            for (int32_t first = 0; first < range.count; first += kMaskItems)
                                                writeChunk(range, first, Min(range.count - first, kMaskItems));
                                        }
                                    });
}

// Walks the transforms in the host's sorted order and uses userIndices[s] to find the caches and
// outputs of entry s. Workers stay apart only while those user indices are distinct.
uint64_t SyncTransformsJob(void* jobData, void* additionalData, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const SyncTransformsJobData*>(jobData);
    const auto& record = *static_cast<const TransformAccessArrayRecord*>(additionalData);
    const int32_t* userIndices = g_EngineFunctions.getSortedToUserIndex(record.handle);
    const auto* accesses =
        static_cast<const TransformAccess*>(g_EngineFunctions.getSortedTransformAccess(record.handle));
    if (userIndices == nullptr || accesses == nullptr)
        return 0;
    auto syncRange = [&](int32_t begin, int32_t end)
    {
        for (int32_t s = begin; s < end; ++s)
            SyncTransform(job, &accesses[s], userIndices[s]);
    };
    if (record.mode == kWorkStealingTransformMode)
        return ForEachWorkStealingRange(ranges, jobIndex, syncRange);
    // In this mode nothing is stolen: a job index handles just its own preset range, and one
    // outside the job count does no work.
    if (jobIndex >= 0 && jobIndex < ranges->jobCount)
        syncRange(ranges->jobRanges[jobIndex].begin, ranges->jobRanges[jobIndex].end);
    return 0;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
