#pragma once
// The job data of the kernels that keep per-instance data current: ApplyRendererUpdatesJob copies
// gathered renderer data into store rows as an update mask selects, UpdateInstanceTransformsJob
// turns world matrices into bounds, mirror bits and packed GPU matrices, and SyncTransformsJob
// caches scene transforms read through the host and rewrites the matrices of those that moved.
// Every array belongs to the host; each kernel writes only the rows and output places of its own
// items, and bit words that 64 rows share only by compare-and-swap.
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Rendering/InstanceStore.h"

namespace jobkernels
{

// Item i takes element sourceOffset + i of the arrays of source sourceIndex and the handle
// handles[handleOffset + i].
struct RendererUpdateRange
{
    int32_t sourceIndex;
    uint32_t sourceOffset;
    uint32_t handleOffset;
    int32_t count;
};
static_assert(sizeof(RendererUpdateRange) == 16);

// One bit per field group of an update.
namespace RendererUpdateMask
{
inline constexpr uint32_t WorldMatrix = 0x1;
inline constexpr uint32_t MeshId = 0x4;
inline constexpr uint32_t Materials = 0x8;
inline constexpr uint32_t SubmeshStart = 0x10;
inline constexpr uint32_t LocalBounds = 0x20;
inline constexpr uint32_t Flags = 0x40;
inline constexpr uint32_t LodGroup = 0x80;
inline constexpr uint32_t LodMask = 0x100;
inline constexpr uint32_t MeshLod = 0x200;
inline constexpr uint32_t ProbeIndex = 0x400;
inline constexpr uint32_t FilterValue = 0x800;
inline constexpr uint32_t RendererBit = 0x2000;
inline constexpr uint32_t SubmeshCount = 0x8000;
} // namespace RendererUpdateMask

// Kind 2 updates a row in place, kind 3 resets it and keeps its id, any other kind resets it and
// sets the id.
inline constexpr uint32_t kUpdateInPlace = 2;
inline constexpr uint32_t kUpdateResetKeepId = 3;

// 4x4 f32, four columns of four.
struct Matrix4x4
{
    float m[16];
};
static_assert(sizeof(Matrix4x4) == 64);

// A run of an item's material list in the source's material ids.
struct MaterialRange
{
    int32_t start;
    uint32_t count;
};
static_assert(sizeof(MaterialRange) == 8);

// Each table holds one array pointer per source index; a table is read only when its mask bit is
// set (instance ids: unless the kind is 2 or 3).
struct RendererUpdateJobData
{
    const RendererUpdateRange* ranges;
    const uint64_t* const* instanceIds;
    const Matrix4x4* const* worldMatrices;
    const uint64_t* const* meshIds;
    const uint64_t* const* materialIds;
    const MaterialRange* const* materialRanges;
    const uint16_t* const* submeshStart;
    const uint16_t* const* submeshCount;
    const AABB* const* localBounds;
    const InstancePackedFlags* const* flags;
    const uint64_t* const* lodGroupKeys;
    const uint8_t* const* lodMask;
    const MeshLodSettings* const* meshLodSettings;
    const int16_t* const* probeIndex;
    const int32_t* const* filterValue;
    const uint64_t* const* rendererBits; // bit arrays: element e is bit e & 63 of word e >> 6
    uint32_t mask;
    uint32_t kind;
    const int32_t* handles;
    const UnsafeConcurrentHashMap* lodGroupKeyMap; // u64 key -> i32 index; may be null
    InstanceStore store;
};
static_assert(offsetof(RendererUpdateJobData, rendererBits) == 120);
static_assert(offsetof(RendererUpdateJobData, mask) == 128);
static_assert(offsetof(RendererUpdateJobData, kind) == 132);
static_assert(offsetof(RendererUpdateJobData, handles) == 136);
static_assert(offsetof(RendererUpdateJobData, lodGroupKeyMap) == 144);
static_assert(offsetof(RendererUpdateJobData, store) == 152);
static_assert(sizeof(RendererUpdateJobData) == 520);

// Item i uses matrix matrixOffset + i of source matrixSource and handle handles[handleOffset + i].
struct TransformRange
{
    int32_t matrixSource;
    uint32_t matrixOffset;
    uint32_t handleOffset;
    int32_t count; // at most 64
};
static_assert(sizeof(TransformRange) == 16);

// The x, y and z of columns 0 to 3: the bottom row dropped.
struct PackedMatrix3x4
{
    float m[12];
};
static_assert(sizeof(PackedMatrix3x4) == 48);

struct BoundingSphere
{
    float center[3];
    float radius;
};
static_assert(sizeof(BoundingSphere) == 16);

// With initialize set every valid instance is written with two packed matrices (current, then
// previous); otherwise only instances whose transform-changed bit and flag bit 42 are clear, with
// one.
struct UpdateTransformsJobData
{
    const TransformRange* ranges;
    const int32_t* handles;
    const Matrix4x4* const* currentMatrices;  // per matrix source
    const Matrix4x4* const* previousMatrices; // per matrix source, read with initialize only
    uint8_t initialize;
    uint8_t writeSpheres;
    int32_t* outputCount; // atomic add of each range's output places
    InstanceStore store;
    int32_t* outputHandles;
    PackedMatrix3x4* outputMatrices;
    BoundingSphere* outputSpheres;
};
static_assert(offsetof(UpdateTransformsJobData, initialize) == 32);
static_assert(offsetof(UpdateTransformsJobData, writeSpheres) == 33);
static_assert(offsetof(UpdateTransformsJobData, outputCount) == 40);
static_assert(offsetof(UpdateTransformsJobData, store) == 48);
static_assert(offsetof(UpdateTransformsJobData, outputHandles) == 416);
static_assert(offsetof(UpdateTransformsJobData, outputSpheres) == 432);
static_assert(sizeof(UpdateTransformsJobData) == 440);

struct Float3Value
{
    float x, y, z;
};
static_assert(sizeof(Float3Value) == 12);

struct Quaternion
{
    float x, y, z, w;
};
static_assert(sizeof(Quaternion) == 16);

// Per user index; the caches are updated in place, the matrices and spheres are outputs.
struct SyncTransformsJobData
{
    Float3Value* transformPositions;
    Quaternion* transformRotations;
    Float3Value* transformScales;
    uint8_t* dirtyFlags;          // bit 0 forces the matrices to be rewritten; cleared after
    const int32_t* matrixSources; // 1: the host's local-to-world matrix; else cached rotation and position
    const Matrix4x4* offsetMatrices;
    Matrix4x4* combinedMatrices; // transform x offset
    Matrix4x4* transformMatrices;
    BoundingSphere* combinedSpheres;
    float changeThreshold; // compared with squared differences
};
static_assert(offsetof(SyncTransformsJobData, combinedSpheres) == 64);
static_assert(offsetof(SyncTransformsJobData, changeThreshold) == 72);
static_assert(sizeof(SyncTransformsJobData) == 80);

// The host's record of one sorted transform, handed to the TransformAccess getters.
struct TransformAccess
{
    uint64_t words[2];
};
static_assert(sizeof(TransformAccess) == 16);

// SyncTransformsJob's additional data.
struct TransformAccessArrayRecord
{
    uint64_t handle;
    int32_t mode; // 1: work-stealing ranges; else each job index's own range
};
static_assert(sizeof(TransformAccessArrayRecord) == 16);

inline constexpr int32_t kWorkStealingTransformMode = 1;

} // namespace jobkernels
