#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"

#include "JobKernels/Frame/EngineFunctionTable.h"

namespace jobkernels::JOBKERNELS_BUILD_NAMESPACE
{

namespace
{

// Which threads hold an entry in hand, kept by the library rather than in the host's record, so
// that no byte the host leaves in it can make a dry thread wait for ever or give up too soon. One
// line per thread index (wrapping past kHandSlotCount); every field changes atomically, so two
// threads that come to share a line still count correctly.
struct alignas(64) HandSlot
{
    const ConcurrentHashMapData* map; // the map of the entries held
    int32_t held;                     // entries in hand
    uint32_t giveBacks;               // entries given back to a list, ever
};
constexpr int32_t kHandSlotCount = 1024;
HandSlot g_HandSlots[kHandSlotCount];

HandSlot* HandSlotOf(int32_t thread)
{
    return &g_HandSlots[uint32_t(thread) % uint32_t(kHandSlotCount)];
}

// Marked before the entry leaves its list (the pop publishes the mark), so that no dry thread can
// miss it in between.
void TakeHand(HandSlot* slot, const ConcurrentHashMapData* data)
{
    // The add publishes the map to whoever sees the count.
    if (__atomic_load_n(&slot->map, __ATOMIC_RELAXED) != data)
        __atomic_store_n(&slot->map, data, __ATOMIC_RELAXED);
    AtomicFetchAdd(&slot->held, 1);
}

void ReleaseHand(HandSlot* slot, bool gaveBack)
{
    if (gaveBack)
        __atomic_fetch_add(&slot->giveBacks, 1u, __ATOMIC_SEQ_CST);
    AtomicFetchAdd(&slot->held, -1);
}

uint32_t GiveBacks(int32_t slotCount)
{
    uint32_t sum = 0;
    for (int32_t i = 0; i < slotCount; ++i)
        sum += __atomic_load_n(&g_HandSlots[i].giveBacks, __ATOMIC_SEQ_CST);
    return sum;
}

// Whether some thread may hold an entry of this map: a line whose one holder works on another map
// is passed over, a line held twice is not.
bool AnyHeld(const ConcurrentHashMapData* data, int32_t slotCount)
{
    for (int32_t i = 0; i < slotCount; ++i)
    {
        const int32_t held = AtomicLoad(&g_HandSlots[i].held);
        if (held > 1 || (held == 1 && __atomic_load_n(&g_HandSlots[i].map, __ATOMIC_SEQ_CST) == data))
            return true;
    }
    return false;
}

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

// Takes an entry from another thread's list, holding it from before the pop. A list being
// refilled by its own thread may yet offer entries, and so may a thread that holds an entry it
// can still give back (a loser of a duplicate-key race): the lists are scanned again while either
// was seen, or while some entry was given back during the scan. Only when every list was seen
// plainly empty, no thread held an entry of this map and none came back meanwhile is there nothing
// left to take.
int32_t StealEntry(ConcurrentHashMapData* data, int32_t thread)
{
    const int32_t threadCount = g_EngineFunctions.getThreadIndexCount();
    const int32_t slotCount = Max(0, Min(threadCount, kHandSlotCount));
    HandSlot* own = HandSlotOf(thread);
    for (;;)
    {
        const uint32_t giveBacksBefore = GiveBacks(slotCount);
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
                TakeHand(own, data);
                if (TryPopHead(data, head, entry))
                    return entry;
                ReleaseHand(own, false);
            }
        }
        if (!mayRefill && !AnyHeld(data, slotCount) && GiveBacks(slotCount) == giveBacksBefore)
            return -1;
        SpinPause();
    }
}

} // namespace

int32_t ConcurrentHashMapTakeEntryInHand(ConcurrentHashMapData* data, int32_t thread)
{
    int32_t* head = FreeListHead(data, thread);
    HandSlot* hand = HandSlotOf(thread);
    TakeHand(hand, data);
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
    ReleaseHand(hand, false);
    return StealEntry(data, thread);
}

void ConcurrentHashMapReleaseHand(int32_t thread, bool gaveBack)
{
    ReleaseHand(HandSlotOf(thread), gaveBack);
}

int32_t ConcurrentHashMapAllocEntry(ConcurrentHashMapData* data, int32_t thread)
{
    // The caller owns the entry from here on; nothing will come back to a list.
    const int32_t entry = ConcurrentHashMapTakeEntryInHand(data, thread);
    if (entry >= 0)
        ConcurrentHashMapReleaseHand(thread, false);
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
