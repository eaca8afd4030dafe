#pragma once
// The job records of the visibility bit jobs, which turn per-instance bytes, bits and flags into
// 64-bit words and compact lists. The word jobs take ranges starting at multiples of 64, 64 items
// at a time: item first + i is bit i of word first / 64, with first = begin, begin + 64, ... (a
// host batch of 64 makes each range one word). A word's selected items are written contiguously,
// in ascending bit order, at positions reserved with one atomic add on the shared i32 counter;
// the order of the words follows the order of reservation.
// The host sizes every output and clears words, counters and done words between passes.
#include <cstddef>
#include <cstdint>

#include "JobKernels/Rendering/InstanceStore.h"

namespace jobkernels
{

struct PackVisibilityBitsJobData
{
    const uint8_t* bytes; // one per item; non-zero sets the item's bit
    uint64_t* words;      // ORed into by compare-and-swap, never cleared here
};
static_assert(sizeof(PackVisibilityBitsJobData) == 16);

struct GatherBitsJobData
{
    const uint64_t* inputBits;
    const int32_t* indices; // per item: the input bit it takes
    uint64_t* outputWords;  // each range's word overwritten
};
static_assert(sizeof(GatherBitsJobData) == 24);

// Over word indices 0 .. ceil(rowCount / 64) - 1: lists by slot the rows whose changed bit went
// from set to clear, and moves the changed words into the previous-changed words.
struct CollectClearedBitsJobData
{
    int32_t base; // added to every output position
    InstanceStore store;
    int32_t* counter;
    int32_t* output; // slots
};
static_assert(offsetof(CollectClearedBitsJobData, store) == 8);
static_assert(offsetof(CollectClearedBitsJobData, counter) == 376 &&
              offsetof(CollectClearedBitsJobData, output) == 384);
static_assert(sizeof(CollectClearedBitsJobData) == 392);

// Lists, once until the host clears the done words, the flagged rows (flags bit 43) whose slot is
// selected and whose extra-state bit is set (clear with invert).
struct CollectPendingFlaggedJobData
{
    InstanceStore store;
    const uint64_t* slotBits;
    uint8_t invert;
    uint64_t* doneWords; // indexed by row word
    uint64_t* outputIds;
    int32_t* outputSlots;
    int32_t* counter;
};
static_assert(offsetof(CollectPendingFlaggedJobData, slotBits) == 368);
static_assert(offsetof(CollectPendingFlaggedJobData, invert) == 376);
static_assert(offsetof(CollectPendingFlaggedJobData, doneWords) == 384);
static_assert(offsetof(CollectPendingFlaggedJobData, counter) == 408);
static_assert(sizeof(CollectPendingFlaggedJobData) == 416);

struct DistanceLimits
{
    float maximumDistance;
    float fadeFraction; // the fade is 1 up to this fraction of the reach, then falls to 0
};
static_assert(sizeof(DistanceLimits) == 8);

struct BoundingSphere
{
    float center[3];
    float radius;
};
static_assert(sizeof(BoundingSphere) == 16);

struct Record64
{
    uint8_t bytes[64];
};
static_assert(sizeof(Record64) == 64);

// Four f32x4: B's columns 0..2 with the quad's x, y, z in lane 3; then the fade times its
// multiplier, the pair and the quad's w.
struct PackedInstanceMatrix
{
    float rows[4][4];
};
static_assert(sizeof(PackedInstanceMatrix) == 64);

struct BatchRange
{
    int32_t start;
    int32_t end; // exclusive
};
static_assert(sizeof(BatchRange) == 8);

inline constexpr int32_t kLayerDistanceBatchSize = 250;

// One thread; per-item arrays indexed by candidate item. Outputs hold candidateCount survivors and
// ceil(candidateCount / 250) batches.
struct CullByLayerAndDistanceJobData
{
    const Record64* matrixA;
    const float (*matrixB)[16]; // four columns
    const DistanceLimits* distanceLimits;
    const float (*extraPair)[2];
    const float (*extraQuad)[4];
    const uint32_t* layers; // the layer in the first byte
    const float* fadeMultipliers;
    const BoundingSphere* spheres;
    const uint32_t* extraWords;
    float cameraPosition[3];
    uint32_t layerMask;
    const int32_t* candidates;
    int32_t candidateCount;
    float globalMaximumDistance; // NaN: none
    Record64* outputA;
    PackedInstanceMatrix* outputPacked;
    uint32_t* outputExtraWords;
    BatchRange* batches;
    int32_t* batchCount;
};
static_assert(offsetof(CullByLayerAndDistanceJobData, cameraPosition) == 72);
static_assert(offsetof(CullByLayerAndDistanceJobData, layerMask) == 84);
static_assert(offsetof(CullByLayerAndDistanceJobData, candidates) == 88);
static_assert(offsetof(CullByLayerAndDistanceJobData, candidateCount) == 96);
static_assert(offsetof(CullByLayerAndDistanceJobData, globalMaximumDistance) == 100);
static_assert(offsetof(CullByLayerAndDistanceJobData, outputA) == 104);
static_assert(offsetof(CullByLayerAndDistanceJobData, batchCount) == 136);
static_assert(sizeof(CullByLayerAndDistanceJobData) == 144);

} // namespace jobkernels
