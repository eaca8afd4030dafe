#pragma once
// The job data of the light-probe query kernels. CollectProbeQueriesJob lists, for every listed
// instance that wants light-probe queries and has no probe assigned, its handle, world position
// and last tetrahedron index; InterpolateProbesJob hands those positions to the host eight at a
// time. The host owns every array and sizes the outputs for every selected instance.
#include "JobKernels/Rendering/DataMovement.h"
#include "JobKernels/Rendering/InstanceStore.h"

namespace jobkernels
{

struct ProbePosition
{
    float x, y, z;
};
static_assert(sizeof(ProbePosition) == 12);

struct CollectProbeQueriesJobData
{
    HostPointer<const int32_t> handles;
    InstanceStore store;
    uint8_t storeSlotTail[kInstanceStoreSlotTailBytes]; // the host's; not read
    int32_t* outCount;                                  // shared, one atomic add per range that selects something
    HostPointer<int32_t> outHandles;
    HostPointer<int32_t> outTetrahedronIndices;
    HostPointer<ProbePosition> outPositions;
};
static_assert(offsetof(CollectProbeQueriesJobData, store) == 16);
static_assert(offsetof(CollectProbeQueriesJobData, outCount) == 496);
static_assert(offsetof(CollectProbeQueriesJobData, outHandles) == 504);
static_assert(offsetof(CollectProbeQueriesJobData, outTetrahedronIndices) == 520);
static_assert(offsetof(CollectProbeQueriesJobData, outPositions) == 536);

// Light-probe coefficients of one position.
struct LightProbeValues
{
    float coefficients[27];
};
static_assert(sizeof(LightProbeValues) == 108);

struct OcclusionValues
{
    float values[4];
};
static_assert(sizeof(OcclusionValues) == 16);

// Item k stands for positions 8k to min(8k + 8, count) - 1.
struct InterpolateProbesJobData
{
    int32_t count;
    uint32_t unused;
    uint64_t query; // handed to the host unchanged
    uint8_t hostReserved[8];
    HostPointer<const ProbePosition> positions;
    HostPointer<int32_t> tetrahedronIndices; // read and updated by the host
    HostPointer<LightProbeValues> lightProbes;
    HostPointer<OcclusionValues> occlusion;
};
static_assert(offsetof(InterpolateProbesJobData, query) == 8);
static_assert(offsetof(InterpolateProbesJobData, positions) == 24);
static_assert(offsetof(InterpolateProbesJobData, tetrahedronIndices) == 40);
static_assert(offsetof(InterpolateProbesJobData, lightProbes) == 56);
static_assert(offsetof(InterpolateProbesJobData, occlusion) == 72);

inline constexpr int32_t kProbeQueryBatch = 8;
// Renderer flags masked with this equal to kWantsProbeQueries: the instance wants light probes.
inline constexpr uint16_t kProbeUsageMask = 0x70;
inline constexpr uint16_t kWantsProbeQueries = 0x10;

} // namespace jobkernels
