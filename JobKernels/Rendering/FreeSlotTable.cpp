/*
 * Hands out slot numbers and takes them back, keeping the free ones as bits in masks of 32 slots.
 * A take consumes the last recorded word and falls back to a fresh number when nothing is free; a
 * release finds its word through the reverse map or appends a new one. The counters, the word list
 * and the map describe the same state, so each change to one has to be matched in the others.
 */
#include "JobKernels/Rendering/FreeSlotTable.h"

#include "JobKernels/Frame/IntegerMath.h"
#include "JobKernels/Frame/KernelBuild.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

constexpr int32_t kNoEntry = -1;
constexpr int32_t kMinWordToEntryCapacity = 16;

FreeWord* FreeWords(FreeSlotTable* table)
{
    return static_cast<FreeWord*>(table->freeWords.pointer);
}

int32_t* WordToEntry(FreeSlotTable* table)
{
    return static_cast<int32_t*>(table->wordToEntry.pointer);
}

// Makes wordToEntry cover word, the new entries at -1.
void CoverWord(FreeSlotTable* table, int32_t word)
{
    UnsafeVector& map = table->wordToEntry;
    const int32_t oldLength = map.length;
    if (word < oldLength)
        return;
    if (word + 1 > map.capacity)
    {
        const int64_t capacity = NextPowerOfTwo(Max<int64_t>(int64_t(word) + 1, kMinWordToEntryCapacity));
        UnsafeVectorSetCapacity<int32_t>(&map, &map.allocator, int32_t(Min<int64_t>(capacity, 0x7fffffff)));
    }
    map.length = word + 1;
    const int32_t none = kNoEntry;
    g_EngineFunctions.memCpyReplicate(WordToEntry(table) + oldLength, &none, 4, word - oldLength + 1);
}

} // namespace

int32_t FreeSlotTableTake(FreeSlotTable* table)
{
    FreeSlotCounters* counters = table->counters;
    if (counters->freeCount == 0 || table->freeWords.length == 0)
        return counters->nextSlot++;
    FreeWord& last = FreeWords(table)[table->freeWords.length - 1];
    const int32_t bit = __builtin_ctz(last.freeMask);
    const int32_t word = last.wordIndex;
    // Clears the lowest set bit, the one just taken: mask 0b1100 in word 2 gives slot 66 and
    // leaves 0b1000.
    last.freeMask &= last.freeMask - 1;
    if (last.freeMask == 0)
    {
        // The emptied word is the last one, so dropping it moves no other entry and only its own
        // map position needs resetting.
        WordToEntry(table)[word] = kNoEntry;
        --table->freeWords.length;
    }
    --counters->freeCount;
    return word * 32 + bit;
}

void FreeSlotTableRelease(FreeSlotTable* table, int32_t slot)
{
    if (slot < 0 || slot >= table->counters->nextSlot)
        return;
    const int32_t word = slot / 32;
    const uint32_t bit = 1u << (slot & 31);
    const int32_t entry = word < table->wordToEntry.length ? WordToEntry(table)[word] : kNoEntry;
    if (entry != kNoEntry)
    {
        FreeWord& freeWord = FreeWords(table)[entry];
        if ((freeWord.freeMask & bit) != 0)
            return;
        freeWord.freeMask |= bit;
    }
    else
    {
        CoverWord(table, word);
        // Recorded before the append, while the length is still the position the new word will
        // get.
        WordToEntry(table)[word] = table->freeWords.length;
        UnsafeVectorAppend(&table->freeWords, &table->freeWords.allocator, FreeWord{word, bit});
    }
    ++table->counters->freeCount;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
