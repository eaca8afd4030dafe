#pragma once
// The free-slot bookkeeping of one slot space (instance handles, the type slots of one type,
// component indices). Slots below nextSlot have been handed out at least once; a free one is
// recorded as a bit of its 32-slot word, and freeWords holds only words with a free slot.
// Take reuses words last-in first-out, lowest slot first within a word. The host owns the
// counters and both vectors; one thread at a time calls Take and Release.
#include "JobKernels/Frame/UnsafeVector.h"

namespace jobkernels
{

// The two host-owned counters; the kernels touch nothing beyond them.
struct FreeSlotCounters
{
    int32_t nextSlot;  // the first slot never handed out
    int32_t freeCount; // free slots recorded in the table
};
static_assert(sizeof(FreeSlotCounters) == 8);

struct FreeWord
{
    int32_t wordIndex;
    uint32_t freeMask; // bit b: slot wordIndex * 32 + b is free
};
static_assert(sizeof(FreeWord) == 8);

struct FreeSlotTable
{
    FreeSlotCounters* counters; // host-owned
    uint32_t hostWords[2];      // the host's two words beside the pointer; not read
    UnsafeVector freeWords;     // of FreeWord
    UnsafeVector wordToEntry;   // of i32: position in freeWords per word index, -1 for none
};
static_assert(sizeof(FreeSlotTable) == 64);
static_assert(offsetof(FreeSlotTable, counters) == 0);
static_assert(offsetof(FreeSlotTable, freeWords) == 16);
static_assert(offsetof(FreeSlotTable, wordToEntry) == 40);

} // namespace jobkernels

#ifdef JOBKERNELS_BUILD_NAMESPACE
namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

int32_t FreeSlotTableTake(FreeSlotTable* table);

// Returns the slot to the table. A slot that was never handed out, or is already free, is left
// alone: counting it again would let Take hand one slot out twice.
void FreeSlotTableRelease(FreeSlotTable* table, int32_t slot);

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
#endif
