#pragma once
// LOD groups: renderers that share level-of-detail switching, registered by u64 key under dense
// indices. Per index the host keeps a LodGroupRecord (switch heights and fade widths) and a
// LodGroupCullRecord (the values culling compares against); per instance a CrossFadeState byte.
// The key map (u64 key -> i32 index), the free-index vector (i32) and both record vectors are the
// host's. Registering and unregistering run on one thread; the parallel kernels write disjoint
// records or bytes and share only the renderer total, added atomically. The records of a newly
// issued index hold stale data until UpdateLodGroupsJob fills them, except valid and
// rendererCount, which start at 0 so that no earlier owner's renderers are counted.
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Frame/UnsafeVector.h"

namespace jobkernels
{

inline constexpr int32_t kMaxLodLevels = 8;

struct LodGroupRecord
{
    uint8_t valid; // 1 after an update, 0 after unregistering
    int32_t lodCount;
    int32_t rendererCount;           // renderers taking part in cross-fading; 0 when the group does not fade
    float heights[kMaxLodLevels];    // screen-relative switch height per level, 0..1
    float fadeWidths[kMaxLodLevels]; // 0..1; 0 where no fade range is computed
};
static_assert(sizeof(LodGroupRecord) == 76);
static_assert(offsetof(LodGroupRecord, lodCount) == 4);
static_assert(offsetof(LodGroupRecord, rendererCount) == 8);
static_assert(offsetof(LodGroupRecord, heights) == 12);
static_assert(offsetof(LodGroupRecord, fadeWidths) == 44);

struct LodGroupCullRecord
{
    float referencePosition[3];
    uint32_t lodCount;
    float distancesSquared[kMaxLodLevels]; // (worldSize / heights[k])^2
    float fadeRanges[kMaxLodLevels];       // 0 for none
    float worldSize;
    uint8_t animatedLevels[kMaxLodLevels]; // 1: the level switches by animated cross-fade
    uint8_t forcedLodMask;                 // 0 when none is given
};
static_assert(sizeof(LodGroupCullRecord) == 96);
static_assert(offsetof(LodGroupCullRecord, lodCount) == 12);
static_assert(offsetof(LodGroupCullRecord, distancesSquared) == 16);
static_assert(offsetof(LodGroupCullRecord, fadeRanges) == 48);
static_assert(offsetof(LodGroupCullRecord, worldSize) == 80);
static_assert(offsetof(LodGroupCullRecord, animatedLevels) == 84);
static_assert(offsetof(LodGroupCullRecord, forcedLodMask) == 92);

// The host's input per group; heights and fade widths are scaled by 1/65535.
struct PackedLodGroup
{
    uint16_t heights[kMaxLodLevels];
    uint16_t fadeWidths[kMaxLodLevels];
    uint8_t rendererCounts[kMaxLodLevels];
    uint8_t lodCount; // at most 8
    uint8_t unused;
};
static_assert(sizeof(PackedLodGroup) == 42);
static_assert(offsetof(PackedLodGroup, rendererCounts) == 32);
static_assert(offsetof(PackedLodGroup, lodCount) == 40);

// Fade mode bits per group.
inline constexpr uint8_t kFadeModeMask = 3;
inline constexpr uint8_t kFadeModeNone = 0;
inline constexpr uint8_t kFadeModeAnimated = 2;
inline constexpr uint8_t kFadeModeSkipSingleLastLevel = 4; // animated: a last level of one renderer does not fade

// Per instance: 255 finished; below 128 and from 128 upward the two fade directions.
using CrossFadeState = uint8_t;
inline constexpr CrossFadeState kCrossFadeFinished = 255;

struct Float3
{
    float x;
    float y;
    float z;
};
static_assert(sizeof(Float3) == 12);

// {i32 source index; u32 source offset; u32 target offset; i32 count}.
struct SourceRange
{
    int32_t sourceIndex;
    uint32_t sourceOffset;
    uint32_t indexOffset;
    int32_t count;
};
static_assert(sizeof(SourceRange) == 16);

// UpdateLodGroupsJob's job data, parallel-for over range records. The tables are indexed by
// source index and lead to that source's arrays.
struct UpdateLodGroupsJobData
{
    const SourceRange* ranges;
    const int32_t* indices; // item i of a record uses indices[indexOffset + i]
    const Float3* const* referencePositions;
    const float* const* worldSizes;
    const uint8_t* const* fadeModes;
    const uint8_t* const* forcedLodMasks;
    const PackedLodGroup* const* packedGroups;
    uint32_t flags; // kUpdateLodGroupsForcedMasks
    uint8_t fadeEnabled;
    LodGroupRecord* lodGroups;
    LodGroupCullRecord* lodGroupCulls;
    int32_t* rendererTotal;
};
static_assert(offsetof(UpdateLodGroupsJobData, flags) == 56);
static_assert(offsetof(UpdateLodGroupsJobData, fadeEnabled) == 60);
static_assert(offsetof(UpdateLodGroupsJobData, lodGroups) == 64);
static_assert(offsetof(UpdateLodGroupsJobData, rendererTotal) == 80);
static_assert(sizeof(UpdateLodGroupsJobData) == 88);

inline constexpr uint32_t kUpdateLodGroupsForcedMasks = 1u << 3;

// ComputeLodDistancesJob's job data, parallel-for over range records (their indexOffset is not
// read).
struct ComputeLodDistancesJobData
{
    const SourceRange* ranges;
    const ConcurrentHashMapData* keyMap;
    const uint64_t* const* keys;
    const float* const* worldSizes;
    const Float3* const* referencePositions;
    uint8_t unused;
    uint8_t useFadeRanges;
    LodGroupRecord* lodGroups;
    LodGroupCullRecord* lodGroupCulls;
};
static_assert(offsetof(ComputeLodDistancesJobData, useFadeRanges) == 41);
static_assert(offsetof(ComputeLodDistancesJobData, lodGroups) == 48);
static_assert(sizeof(ComputeLodDistancesJobData) == 64);

// AdvanceCrossFadeJob's job data, parallel-for over state indices.
struct AdvanceCrossFadeJobData
{
    float deltaTime; // seconds
    CrossFadeState* states;
};
static_assert(offsetof(AdvanceCrossFadeJobData, states) == 8);

// A full fade of 127 steps takes this long, in seconds.
inline constexpr double kCrossFadeSeconds = 0.333;

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

using LodGroupKeyMap = UnsafeConcurrentHashMapOps<U64MapKey, int32_t>;

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
