#pragma once
// Draw-command output: after culling, the visible instances of every draw group become draw
// commands, one per (visibility mask, mirror bit) bucket. Three kernels share one job data record
// per pass: CountDrawCommandsJob (parallel per draw group) counts the buckets and reserves command
// slots, AllocateDrawCommandOutputJob (alone) lays commands and instances out per filter group,
// reserves indirect space shared with the other passes of the frame and allocates the output
// arrays, and EmitDrawCommandsJob (parallel per draw group) writes them. The output arrays come
// from BuiltinAllocator::Output and belong to the host, which releases them.
//
// Every array the emit job writes was sized by the allocation job, and both decide whether a
// filter group is drawn indirectly by the same rule (allowed by its key and indirect space
// reserved by the pass), so no write lands past an array.
//
// A bucketed handle that names no live row of the store (outside slotToRow, freed, or naming a
// row that another handle holds) takes part in neither counting nor emitting. An indirect-enabled
// word below 1 makes the whole pass direct: nothing is reserved in the indirect buffers.
#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Frame/UnsafeVector.h"
#include "JobKernels/Rendering/DrawGroup.h"
#include "JobKernels/Rendering/InstanceStore.h"

namespace jobkernels
{

// The visibility byte is [fading bit][previous-change bit] then one bit per split, the optional
// bits present only when the pass has them.
struct DrawCommandPass
{
    uint32_t splitCount;
    uint8_t hasFadeBit;
    uint8_t hasPreviousBit;
    uint16_t unused;
};
static_assert(sizeof(DrawCommandPass) == 8);

struct DrawCommandStats
{
    int32_t instances;
    int32_t primitives;
    int32_t commands;
};
static_assert(sizeof(DrawCommandStats) == 12);

// Fill levels of the shared indirect buffers, shared by all passes of a frame.
struct IndirectCounters
{
    int32_t instances;
    int32_t commands;
};
static_assert(sizeof(IndirectCounters) == 8);

// What one pass reserved in the shared indirect buffers; all zero when it reserved nothing.
struct IndirectAllocation
{
    int32_t firstCommand;
    int32_t commandCount;
    int32_t firstInstance;
    int32_t instanceCount;
};
static_assert(sizeof(IndirectAllocation) == 16);

struct CommandRange
{
    uint32_t isIndirect;
    uint32_t firstCommand; // in the direct or indirect command array
    uint32_t commandCount;
    uint32_t zero0;
    uint32_t k1;
    uint32_t k5;
    uint64_t zero1;
    uint8_t k0;
    uint8_t kind; // kRangeKindIndirect or kRangeKindDirect
    uint8_t k2;
    uint8_t k3;
    uint8_t one;
    uint8_t k4;
    uint16_t zero2;
};
static_assert(sizeof(CommandRange) == 40);
static_assert(offsetof(CommandRange, k1) == 16 && offsetof(CommandRange, zero1) == 24);
static_assert(offsetof(CommandRange, k0) == 32 && offsetof(CommandRange, k4) == 37 &&
              offsetof(CommandRange, zero2) == 38);

inline constexpr uint8_t kRangeKindIndirect = 0x1C;
inline constexpr uint8_t kRangeKindDirect = 0x1D;

struct DirectDrawCommand
{
    int32_t flags;
    int32_t typeValue;
    uint32_t materialIndex;
    uint16_t splitBits;
    uint16_t probeIndex;
    int32_t sortingIndex; // float index of the command's position; 0 without flag bit 3
    uint32_t firstInstance;
    uint32_t instanceCount;
    uint32_t meshIndex;
    uint16_t submeshIndex;
    uint16_t lodIndex;
};
static_assert(sizeof(DirectDrawCommand) == 36);
static_assert(offsetof(DirectDrawCommand, splitBits) == 12 && offsetof(DirectDrawCommand, sortingIndex) == 16);
static_assert(offsetof(DirectDrawCommand, meshIndex) == 28 && offsetof(DirectDrawCommand, lodIndex) == 34);

struct IndirectDrawCommand
{
    int32_t flags;
    int32_t typeValue;
    uint32_t materialIndex;
    uint16_t splitBits;
    uint16_t probeIndex;
    int32_t sortingIndex;
    uint32_t firstInstance; // in the shared indirect instance buffer
    uint32_t meshIndex;
    uint32_t topology;
    uint32_t tagLow;
    uint32_t zero0;
    uint32_t zero1;
    uint32_t tagHigh;
    uint32_t argsOffset; // bytes into the shared arguments buffer
};
static_assert(sizeof(IndirectDrawCommand) == 52);
static_assert(offsetof(IndirectDrawCommand, firstInstance) == 20 && offsetof(IndirectDrawCommand, tagLow) == 32);
static_assert(offsetof(IndirectDrawCommand, tagHigh) == 44 && offsetof(IndirectDrawCommand, argsOffset) == 48);

struct IndirectArgsRecord
{
    uint32_t indexCount;
    uint32_t indexStart;
    uint32_t baseVertex;
    uint32_t firstInstance;
    uint32_t countAndTopology; // visible instance count << 3 | topology
};
static_assert(sizeof(IndirectArgsRecord) == 20);

// One per visible instance of a direct command: the GPU index (below 2^24), and, while the
// instance fades, its signed fade step in bits 24..31.
using VisibleInstanceWord = uint32_t;

// One per visible instance of an indirect command, in the shared indirect instance buffer.
struct IndirectInstanceEntry
{
    uint32_t commandAndSplits; // command index within the pass's indirect commands << 8 | split bits
    VisibleInstanceWord word;
};
static_assert(sizeof(IndirectInstanceEntry) == 8);

// The host's output record. The kept words are the host's; the kernel never touches them.
struct DrawCommandOutput
{
    DirectDrawCommand* directCommands;
    IndirectDrawCommand* indirectCommands;
    uint8_t kept0[16];
    VisibleInstanceWord* visibleInstances; // direct commands' instances
    CommandRange* ranges;                  // the host's, room for one per filter group
    float* sortingPositions;               // 3 per command, direct commands first
    uint8_t kept1[8];
    int32_t directCommandCount;
    int32_t indirectCommandCount;
    uint8_t kept2[8];
    int32_t visibleInstanceCount;
    int32_t rangeCount;
    uint8_t kept3[8];
};
static_assert(sizeof(DrawCommandOutput) == 96);
static_assert(offsetof(DrawCommandOutput, visibleInstances) == 32 && offsetof(DrawCommandOutput, ranges) == 40);
static_assert(offsetof(DrawCommandOutput, sortingPositions) == 48);
static_assert(offsetof(DrawCommandOutput, directCommandCount) == 64);
static_assert(offsetof(DrawCommandOutput, visibleInstanceCount) == 80 && offsetof(DrawCommandOutput, rangeCount) == 84);

// The job data of the three kernels for one pass. Per-draw-group arrays are indexed by draw-group
// position, per-slot arrays by command slot; the culling bytes by instance handle.
struct DrawCommandJobData
{
    // Groups (read only).
    const UnsafeVector* drawGroups;
    const UnsafeVector* filterGroups;
    const int32_t* sortedDrawGroups; // SortDrawGroupsJob's output
    const int32_t* bucketedHandles;  // BucketGroupInstancesJob's output
    InstanceStore store;
    // Culling output.
    const uint8_t* visibility;
    const uint8_t* lodBytes;
    const uint8_t* fadeBytes;
    DrawCommandPass pass;
    // Passed between the kernels.
    int32_t* groupFirstSlot;
    int32_t* groupCommandCount;
    uint16_t* slotBucketKey;
    int32_t* slotVisibleCount;
    int32_t* groupFirstCommand;
    int32_t* slotFirstInstance;
    // Counting.
    int32_t* slotCounter;
    int32_t statsStart; // negative: no statistics
    DrawCommandStats* stats;
    // Allocating.
    int32_t indirectInstanceCapacity;
    int32_t indirectCommandCapacity;
    IndirectAllocation* indirectAllocation;
    IndirectCounters* indirectCounters;
    DrawCommandOutput* output;
    // Emitting.
    UnsafeConcurrentHashMap typeValues; // i16 type row -> i32
    const UnsafeVector* typeIndexOfRow; // of i32, as in ResolveGpuIndicesJob
    const int32_t* typeBaseIndices;
    int32_t indirectEnabled;
    uint64_t indirectTag;
    IndirectArgsRecord* indirectArgs;         // shared by the passes of a frame
    IndirectInstanceEntry* indirectInstances; // shared by the passes of a frame
};
static_assert(offsetof(DrawCommandJobData, store) == 32);
static_assert(offsetof(DrawCommandJobData, visibility) == 400);
static_assert(offsetof(DrawCommandJobData, pass) == 424);

// A bucket key is the visibility byte << 1 | mirror bit: at most 9 bits.
inline constexpr int32_t kMaxBucketKeys = 512;

} // namespace jobkernels
