#pragma once
// The host-owned structure-of-arrays table of render instances that the rendering kernels share.
// Each live instance has a u64 id chosen by the host, an i32 handle fixed while it lives, and a
// row in the packed per-row arrays; rows stay dense, since removing one moves the last row into
// the hole. Its InstanceRef names its type row (0..63) and its slot within that type.
//
// Invariants: slotToRow[rowToSlot[r]] == r for every row below *rowCount; a handle h is live when
// it lies inside slotToRow, row = slotToRow[h] is in [0, *rowCount) and rowToSlot[row] == h.
//
// The host owns every array. Direct-call kernels use the store on one thread; parallel kernels
// write only their own rows' elements, and every bit-array change is a compare-and-swap on the
// whole 64-bit word, since 64 rows share it.
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Rendering/FreeSlotTable.h"
#include "JobKernels/Rendering/InlineVector.h"

namespace jobkernels
{

// typeRow | typeSlot << 6; -1 for a row that has none yet.
using InstanceRef = uint32_t;
inline constexpr InstanceRef kNoInstanceRef = 0xffffffffu;
inline constexpr int32_t kInstanceTypeCount = 64;

inline constexpr int32_t InstanceRefTypeRow(InstanceRef ref)
{
    return int32_t(ref & 63);
}

inline constexpr int32_t InstanceRefTypeSlot(InstanceRef ref)
{
    return int32_t(ref) >> 6;
}

inline constexpr InstanceRef MakeInstanceRef(int32_t typeRow, int32_t typeSlot)
{
    return uint32_t(typeRow) | uint32_t(typeSlot) << 6;
}

// A handle table and the per-type tables of type slots, indexed by type row.
struct InstanceAllocators
{
    FreeSlotTable handles;
    FreeSlotTable* typeTables; // kInstanceTypeCount of them, host-owned
};
static_assert(sizeof(InstanceAllocators) == 72);
static_assert(offsetof(InstanceAllocators, typeTables) == 64);

struct AABB
{
    float center[3];
    float extents[3];
};
static_assert(sizeof(AABB) == 24);

// Per row: a u32 in bits 0..31, the u16 renderer flags in bits 32..47, a byte in bits 48..55.
struct InstancePackedFlags
{
    static constexpr uint64_t kDefault = 0xff00028500000001ull;
    static constexpr uint64_t kFlaggedRowBit = 1ull << 43; // counted in flaggedRowCount

    uint64_t bits;

    uint32_t LowWord() const { return uint32_t(bits); }
    uint16_t RendererFlags() const { return uint16_t(bits >> 32); }
    uint8_t HighByte() const { return uint8_t(bits >> 48); }
    bool IsFlaggedRow() const { return (bits & kFlaggedRowBit) != 0; }
};
static_assert(sizeof(InstancePackedFlags) == 8);

struct MeshLodSettings
{
    int32_t forcedLevel; // -1: computed
    float levelBias;     // added to the computed level
};
static_assert(sizeof(MeshLodSettings) == 8);

// A per-row array member: the data pointer of a host container, then the length and allocator
// words the host keeps beside it. The kernels read only the pointer.
template <typename T>
struct HostArray
{
    T* data;
    int32_t length;
    AllocatorId allocator;
};
static_assert(sizeof(HostArray<int32_t>) == 16);

// Row r is bit r & 63 of word r >> 6.
using RowBits = HostArray<uint64_t>;

// The value of each componentBytes entry: two per-row byte arrays of one registered component.
struct ComponentBytePair
{
    uint8_t* first;
    uint8_t* second;
};
static_assert(sizeof(ComponentBytePair) == 16);

inline constexpr uint8_t kComponentByteDefault = 255;

struct InstanceStore
{
    int32_t* rowCount;
    int32_t* flaggedRowCount; // rows whose flags have bit 43 set
    UnsafeVector* slotToRow;  // of i32: handle -> row, -1 while the handle is free
    HostArray<int32_t> rowToSlot;
    HostArray<uint64_t> instanceIds;
    HostArray<MaterialIdList> materialIds; // one per submesh, in order
    HostArray<uint64_t> meshIds;
    HostArray<MeshLodSettings> meshLodSettings;
    HostArray<uint16_t> submeshStart;
    HostArray<uint16_t> submeshCount;
    HostArray<AABB> localBounds;
    HostArray<InstancePackedFlags> flags;
    HostArray<int16_t> probeIndex;
    HostArray<int32_t> lodGroupIndex;
    HostArray<uint8_t> lodMask;
    HostArray<int32_t> filterValue;
    HostArray<InstanceRef> instanceRefs;
    RowBits negativeDeterminantBits;
    HostArray<AABB> worldBounds;
    HostArray<int32_t> probeTetrahedronIndex;
    RowBits transformChangedBits;
    RowBits previousTransformChangedBits;
    RowBits extraStateBits;
    RowBits rendererBits;
    // i32 component key -> ComponentBytePair.
    UnsafeConcurrentHashMap* componentBytes;
};
static_assert(offsetof(InstanceStore, rowCount) == 0);
static_assert(offsetof(InstanceStore, flaggedRowCount) == 8);
static_assert(offsetof(InstanceStore, slotToRow) == 16);
static_assert(offsetof(InstanceStore, rowToSlot) == 24);
static_assert(offsetof(InstanceStore, instanceIds) == 40);
static_assert(offsetof(InstanceStore, materialIds) == 56);
static_assert(offsetof(InstanceStore, meshIds) == 72);
static_assert(offsetof(InstanceStore, meshLodSettings) == 88);
static_assert(offsetof(InstanceStore, submeshStart) == 104);
static_assert(offsetof(InstanceStore, submeshCount) == 120);
static_assert(offsetof(InstanceStore, localBounds) == 136);
static_assert(offsetof(InstanceStore, flags) == 152);
static_assert(offsetof(InstanceStore, probeIndex) == 168);
static_assert(offsetof(InstanceStore, lodGroupIndex) == 184);
static_assert(offsetof(InstanceStore, lodMask) == 200);
static_assert(offsetof(InstanceStore, filterValue) == 216);
static_assert(offsetof(InstanceStore, instanceRefs) == 232);
static_assert(offsetof(InstanceStore, negativeDeterminantBits) == 248);
static_assert(offsetof(InstanceStore, worldBounds) == 264);
static_assert(offsetof(InstanceStore, probeTetrahedronIndex) == 280);
static_assert(offsetof(InstanceStore, transformChangedBits) == 296);
static_assert(offsetof(InstanceStore, previousTransformChangedBits) == 312);
static_assert(offsetof(InstanceStore, extraStateBits) == 328);
static_assert(offsetof(InstanceStore, rendererBits) == 344);
static_assert(offsetof(InstanceStore, componentBytes) == 360);
static_assert(sizeof(InstanceStore) == 368);

// Records whose layout the host fixes by offset give the store a 480-byte slot: its members, then
// host bytes up to the next field that the kernels neither read nor write.
inline constexpr size_t kInstanceStoreSlotBytes = 480;
inline constexpr size_t kInstanceStoreSlotTailBytes = kInstanceStoreSlotBytes - sizeof(InstanceStore);

// The value of the instance state map (u64 id -> InstanceState); the low 3 bits of state are the
// state code.
struct InstanceState
{
    uint32_t value;
    uint32_t state;
};
static_assert(sizeof(InstanceState) == 8);

// ResolveGpuIndicesJob's job data.
struct ResolveGpuIndicesJobData
{
    InstanceStore store;
    const int32_t* typeBaseIndices;     // GPU base index per type position
    const UnsafeVector* typeIndexOfRow; // of i32: type row -> position in typeBaseIndices
    const int32_t* handles;
    int32_t* gpuIndices; // out, one per handle; -1 for a negative handle
};
static_assert(offsetof(ResolveGpuIndicesJobData, typeBaseIndices) == 368);
static_assert(offsetof(ResolveGpuIndicesJobData, gpuIndices) == 392);
static_assert(sizeof(ResolveGpuIndicesJobData) == 400);

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

using InstanceIdMap = UnsafeConcurrentHashMapOps<U64MapKey, int32_t>;
using InstanceStateMap = UnsafeConcurrentHashMapOps<U64MapKey, InstanceState>;
using ComponentBytesMap = UnsafeConcurrentHashMapOps<Int32MapKey, ComponentBytePair>;

// Sets or clears one row's bit. 64 rows share a word, and workers may change neighbouring rows
// at once, so the word changes by compare-and-swap.
inline void SetRowBit(const RowBits& bits, int32_t row, bool set)
{
    uint64_t* word = &bits.data[row >> 6];
    const uint64_t mask = uint64_t(1) << (row & 63);
    uint64_t expected = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;)
    {
        const uint64_t desired = set ? (expected | mask) : (expected & ~mask);
        if (desired == expected ||
            __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return;
    }
}

inline bool RowBit(const RowBits& bits, int32_t row)
{
    return (__atomic_load_n(&bits.data[row >> 6], __ATOMIC_RELAXED) >> (row & 63) & 1) != 0;
}

// The row of a live handle, else -1.
int32_t LiveRowOfHandle(const InstanceStore& store, int32_t handle);

// Appends a row for handle (growing slotToRow to cover it) with the defaults of a new row.
int32_t InstanceStoreAddRow(InstanceStore* store, int32_t handle);

// Releases the row's material list and writes the defaults of every member but instanceIds,
// instanceRefs and the three frame bits. Safe from many workers on distinct rows.
void InstanceStoreResetRow(InstanceStore* store, int32_t row);

// Moves the last row into the live handle's row and frees the handle's slotToRow entry.
void InstanceStoreSwapRemoveRow(InstanceStore* store, int32_t handle);

// Creates an instance of typeRow under id, which its row's instanceIds entry holds from then on
// (so that freeing it finds its id-map entry); returns its handle. An id that is already mapped
// keeps the handle registered first.
int32_t AllocateInstance(InstanceAllocators* allocators, InstanceStore* store, const UnsafeConcurrentHashMap& idMap,
                         uint64_t id, int32_t typeRow);

// Gives a live handle's instance a slot of typeRow, returning its old one; nothing when it
// already has that type.
void MoveInstanceToType(InstanceAllocators* allocators, InstanceStore* store, int32_t handle, int32_t typeRow);

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
