#pragma once
// The job data of the kernels that move data between the host's arrays and the instance store
// without deciding anything about rendering: local bounds gathered into wide records, per-instance
// values scattered into the store, byte regions copied, and vectors cut into work chunks. Every
// array belongs to the host; items write disjoint outputs.
#include "JobKernels/Frame/UnsafeVector.h"
#include "JobKernels/Rendering/InstanceStore.h"

namespace jobkernels
{

// A host pointer followed by the host's length word, which the kernels do not read.
template <typename T>
struct HostPointer
{
    T* pointer; // non-owning
    uint64_t hostLength;
};
static_assert(sizeof(HostPointer<int32_t>) == 16);

// Two f32x4 per instance: (center, 0) and (extents, 0).
struct WideBounds
{
    float center[4];
    float extents[4];
};
static_assert(sizeof(WideBounds) == 32);

struct GatherWideRecordsJobData
{
    HostPointer<const int32_t> handles;
    InstanceStore store;
    uint8_t storeSlotTail[kInstanceStoreSlotTailBytes]; // the host's; not read
    HostPointer<WideBounds> output;                     // zeros for a negative handle
};
static_assert(offsetof(GatherWideRecordsJobData, store) == 16);
static_assert(offsetof(GatherWideRecordsJobData, output) == 496);

struct ScatterByIndexJobData
{
    HostPointer<const int32_t> handles;
    HostPointer<const int32_t> values; // into probeTetrahedronIndex
    InstanceStore store;
    uint8_t storeSlotTail[kInstanceStoreSlotTailBytes]; // the host's; not read
};
static_assert(offsetof(ScatterByIndexJobData, store) == 32);
static_assert(sizeof(ScatterByIndexJobData) == 32 + kInstanceStoreSlotBytes);

struct CopyCommand
{
    int32_t sourceIndex;
    int32_t sourceOffset;      // bytes
    int32_t destinationOffset; // bytes
    int32_t byteCount;
};
static_assert(sizeof(CopyCommand) == 16);

struct CopyRegionsJobData
{
    HostPointer<const CopyCommand> commands;
    int32_t destinationBase; // bytes
    uint32_t unused;
    HostPointer<const UnsafeVector> sources; // only the pointers are read
    uint8_t hostReserved[16];
    HostPointer<uint8_t> destination;
};
static_assert(offsetof(CopyRegionsJobData, destinationBase) == 16);
static_assert(offsetof(CopyRegionsJobData, sources) == 24);
static_assert(offsetof(CopyRegionsJobData, destination) == 56);

struct WorkChunk
{
    int32_t item;          // index of the vector
    int32_t offset;        // within that vector
    int32_t runningOffset; // over all vectors
    int32_t count;
};
static_assert(sizeof(WorkChunk) == 16);

// The vectors PartitionWork cuts; each one's length is read.
struct WorkItems
{
    const UnsafeVector* vectors;
    uint32_t count;
};
static_assert(sizeof(WorkItems) == 16);

} // namespace jobkernels
