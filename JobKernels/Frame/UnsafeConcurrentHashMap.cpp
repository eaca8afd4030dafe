#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"

#include "JobKernels/Frame/EngineFunctionTable.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Reads a head, waiting while another thread holds it locked for a moment.
int32_t LoadUnlockedHead(int32_t* head)
{
    int32_t value = AtomicLoad(head);
    while (value == kFreeListLocked)
    {
        SpinPause();
        value = AtomicLoad(head);
    }
    return value;
}

// Pops entry, which the head was seen to hold. False when another thread changed the head first.
bool TryPopHead(ConcurrentHashMapData* data, int32_t* head, int32_t entry)
{
    if (!AtomicCompareExchange(head, entry, kFreeListLocked))
        return false;
    AtomicExchange(head, data->next[entry]);
    data->next[entry] = -1;
    return true;
}

// Reserves a batch of fresh indices for the thread whose head is passed: returns the first and
// chains the rest onto the head, or -1 when the counter has reached the capacity.
int32_t ReserveEntries(ConcurrentHashMapData* data, int32_t* head)
{
    const int32_t capacity = data->keyCapacity;
    if (AtomicLoad(&data->allocatedCount) >= capacity)
        return -1;
    const int32_t first = AtomicFetchAdd(&data->allocatedCount, kConcurrentHashMapReserveBatch);
    if (first >= capacity)
        return -1;
    const int32_t taken = Min(capacity - first, kConcurrentHashMapReserveBatch);
    for (int32_t i = first + 1; i < first + taken - 1; ++i)
        data->next[i] = i + 1;
    data->next[first + taken - 1] = -1;
    data->next[first] = -1;
    AtomicExchange(head, taken > 1 ? first + 1 : kFreeListEmpty);
    return first;
}

// Takes an entry from another thread's list, with the stealer's hand marked around each pop. A
// list being refilled by its own thread may yet offer entries, and so may a thread that holds
// an entry it can still give back (a loser of a duplicate-key race): the lists are scanned
// again while either was seen, or while any hand count changed during the scan. Hand counts
// only grow, so an unchanged sum means unchanged counts; only when every list was seen plainly
// empty and no thread held or gave back an entry meanwhile is there nothing left to take.
int32_t StealEntry(ConcurrentHashMapData* data, int32_t thread)
{
    const int32_t threadCount = g_EngineFunctions.getThreadIndexCount();
    int32_t* ownHand = HandCount(data, thread);
    for (;;)
    {
        uint32_t handsBefore = 0;
        for (int32_t step = 1; step < threadCount; ++step)
            handsBefore += uint32_t(AtomicLoad(HandCount(data, (thread + step) % threadCount)));
        bool mayRefill = false;
        for (int32_t step = 1; step < threadCount; ++step)
        {
            int32_t* head = FreeListHead(data, (thread + step) % threadCount);
            for (;;)
            {
                const int32_t entry = LoadUnlockedHead(head);
                if (entry == kFreeListReserving)
                    mayRefill = true;
                if (entry < 0)
                    break;
                BumpOwnCounter(ownHand);
                if (TryPopHead(data, head, entry))
                    return entry;
                BumpOwnCounter(ownHand);
            }
        }
        uint32_t handsAfter = 0;
        for (int32_t step = 1; step < threadCount; ++step)
        {
            const int32_t hand = AtomicLoad(HandCount(data, (thread + step) % threadCount));
            mayRefill |= (hand & 1) != 0;
            handsAfter += uint32_t(hand);
        }
        if (!mayRefill && handsAfter == handsBefore)
            return -1;
        SpinPause();
    }
}

} // namespace

int32_t ConcurrentHashMapTakeEntryInHand(ConcurrentHashMapData* data, int32_t thread)
{
    int32_t* head = FreeListHead(data, thread);
    int32_t* hand = HandCount(data, thread);
    // Marked before the entry leaves the list (the pop publishes the mark), so that no stealer can
    // miss it in between.
    BumpOwnCounter(hand);
    for (;;)
    {
        const int32_t entry = LoadUnlockedHead(head);
        if (entry < 0)
            break;
        if (TryPopHead(data, head, entry))
            return entry;
    }
    AtomicExchange(head, kFreeListReserving);
    const int32_t reserved = ReserveEntries(data, head);
    if (reserved >= 0)
        return reserved;
    AtomicExchange(head, kFreeListEmpty);
    // Holding nothing while it looks at the other lists: two dry threads never wait on each other.
    BumpOwnCounter(hand);
    return StealEntry(data, thread);
}

int32_t ConcurrentHashMapAllocEntry(ConcurrentHashMapData* data, int32_t thread)
{
    // The caller owns the entry from here on; nothing will come back to a list.
    const int32_t entry = ConcurrentHashMapTakeEntryInHand(data, thread);
    if (entry >= 0)
        ConcurrentHashMapReleaseHand(data, thread);
    return entry;
}

void ConcurrentHashMapPushFreeEntry(ConcurrentHashMapData* data, int32_t thread, int32_t entry)
{
    // Stealers may lock or advance the head meanwhile: retried until the entry is linked, so a
    // lost race never drops it.
    int32_t* head = FreeListHead(data, thread);
    for (;;)
    {
        const int32_t current = LoadUnlockedHead(head);
        data->next[entry] = current;
        if (AtomicCompareExchange(head, current, entry))
            return;
    }
}

int32_t ConcurrentHashMapTakeEntry(ConcurrentHashMapData* data, bool* wantsGrowth)
{
    *wantsGrowth = false;
    int32_t* own = FreeListHead(data, 0);
    if (*own < 0 && data->allocatedCount >= data->keyCapacity)
    {
        // Entries that other threads left on their lists serve before the map grows.
        const int32_t threadCount = g_EngineFunctions.getThreadIndexCount();
        for (int32_t thread = 1; thread < threadCount && *own < 0; ++thread)
        {
            int32_t* head = FreeListHead(data, thread);
            if (*head < 0)
                continue;
            const int32_t entry = *head;
            *head = data->next[entry];
            data->next[entry] = -1;
            *own = entry;
        }
        if (*own < 0)
        {
            *wantsGrowth = true;
            return -1;
        }
    }
    if (*own >= 0)
    {
        const int32_t entry = *own;
        *own = data->next[entry];
        return entry;
    }
    return data->allocatedCount++;
}

} // namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
