/*
 * Lays out in host memory the structures that the rendering kernels work on, and reads them back
 * for the tests. A HostSet is either empty, for a kernel to fill, or built in one tracked block
 * from given keys. A HostInstanceStore owns its columns and points the kernel-facing structs at
 * them, so the columns must keep their size and place while kernels use the store.
 */
#include "Tests/JobKernels/Support/RenderingHostState.h"

#include <algorithm>

namespace jobkernels::testing
{

namespace
{

// The component key under which the store keeps its one componentBytes entry.
constexpr int32_t kComponentKey = 7;
// What the host keeps in the two words beside a slot table's counters pointer; never read.
constexpr uint32_t kHostWord = 0xA5A5A5A5u;

UnsafeVector EmptyVector()
{
    return UnsafeVector{nullptr, 0, 0, kLongLived, 0};
}

// The counters live outside the table and are reached by pointer, so each table needs counters of
// its own.
FreeSlotTable EmptyTable(FreeSlotCounters* counters)
{
    return FreeSlotTable{counters, {kHostWord, kHostWord}, EmptyVector(), EmptyVector()};
}

} // namespace

// An index of -1 ends a chain, so the list of freed entries starts out empty.
HostSet::HostSet()
{
    m_Header.firstFreeIndex = -1;
    m_Header.log2MinGrowth = 4;
    m_Header.allocatorIndex = BuiltinAllocator::LongLived;
}

HostSet::HostSet(kernelhost::TrackingAllocator& allocator, const std::vector<uint64_t>& keys) : HostSet()
{
    // Doubling from 16 keeps the capacity a power of two. An empty key list still gets a block of
    // 16 entries.
    int32_t capacity = 16;
    while (capacity < int32_t(keys.size()))
        capacity *= 2;
    const int32_t buckets = capacity * 2;
    // Each entry takes 8 bytes for its key and 4 for its next index, and each bucket takes 4. With
    // capacity 16 and 32 buckets that is 192 + 128 = 320 bytes.
    const uint64_t size = uint64_t(capacity) * 12 + uint64_t(buckets) * 4;
    auto* block = static_cast<uint8_t*>(
        allocator.Allocate(kernelhost::AllocationCall::MallocTracked, size, 64, BuiltinAllocator::LongLived));
    // A set has no values, so both pointers name the start of the block, where the keys lie.
    m_Header.values = block;
    m_Header.keys = block;
    m_Header.next = reinterpret_cast<int32_t*>(block + uint64_t(capacity) * 8);
    m_Header.buckets = m_Header.next + capacity;
    m_Header.capacity = capacity;
    m_Header.bucketCapacity = buckets;
    // The next indices and the buckets are adjacent, so one fill marks all chains as ended.
    std::fill(m_Header.next, m_Header.next + capacity + buckets, -1);
    for (uint64_t key : keys)
    {
        // Keys are not checked for repeats, so a key given twice would be stored and counted
        // twice.
        const int32_t index = m_Header.allocatedIndex++;
        std::memcpy(m_Header.keys + int64_t(index) * 8, &key, 8);
        // The bucket count is a power of two, which lets the mask stand in for a modulo. The new
        // entry becomes the head and links to the former one.
        int32_t& head = m_Header.buckets[HostHashU64(key) & uint32_t(buckets - 1)];
        m_Header.next[index] = head;
        head = index;
        ++m_Header.count;
    }
}

std::vector<uint64_t> HostSet::Keys() const
{
    std::vector<uint64_t> keys;
    for (int32_t b = 0; b < m_Header.bucketCapacity; ++b)
    {
        int32_t i;
        std::memcpy(&i, &m_Header.buckets[b], 4);
        // The unsigned comparison ends the chain at -1 as well as at an index beyond the capacity.
        while (uint32_t(i) < uint32_t(m_Header.capacity))
        {
            uint64_t key;
            std::memcpy(&key, m_Header.keys + int64_t(i) * 8, 8);
            keys.push_back(key);
            std::memcpy(&i, &m_Header.next[i], 4);
        }
    }
    // Sorting hides bucket and insertion order, so tests can compare with a plain sorted list.
    std::sort(keys.begin(), keys.end());
    return keys;
}

HostInstanceStore::HostInstanceStore(kernelhost::TrackingAllocator& allocator, int32_t capacity, int32_t threadCount)
{
    // Filled with values no kernel writes, so a member that a row operation misses shows.
    m_Store.rowCount = &m_RowCount;
    m_Store.flaggedRowCount = &m_FlaggedRowCount;
    m_Store.slotToRow = &m_SlotToRow;
    m_Store.rowToSlot = Array(m_RowToSlot, capacity, -7);
    m_Store.instanceIds = Array(m_InstanceIds, capacity, uint64_t(0xdddd));
    m_Store.materialIds = Array(m_MaterialIds, capacity, MaterialIdList{});
    m_Store.meshIds = Array(m_MeshIds, capacity, uint64_t(0xdddd));
    m_Store.meshLodSettings = Array(m_MeshLodSettings, capacity, MeshLodSettings{5, 5.0f});
    m_Store.submeshStart = Array(m_SubmeshStart, capacity, uint16_t(5));
    m_Store.submeshCount = Array(m_SubmeshCount, capacity, uint16_t(5));
    m_Store.localBounds = Array(m_LocalBounds, capacity, AABB{{5, 5, 5}, {5, 5, 5}});
    m_Store.flags = Array(m_Flags, capacity, InstancePackedFlags{0x5555});
    m_Store.probeIndex = Array(m_ProbeIndex, capacity, int16_t(5));
    m_Store.lodGroupIndex = Array(m_LodGroupIndex, capacity, 5);
    m_Store.lodMask = Array(m_LodMask, capacity, uint8_t(5));
    m_Store.filterValue = Array(m_FilterValue, capacity, 5);
    m_Store.instanceRefs = Array(m_InstanceRefs, capacity, InstanceRef(0x5555));
    m_Store.worldBounds = Array(m_WorldBounds, capacity, AABB{{5, 5, 5}, {5, 5, 5}});
    m_Store.probeTetrahedronIndex = Array(m_ProbeTetrahedronIndex, capacity, 5);
    RowBits* bits[5] = {&m_Store.negativeDeterminantBits, &m_Store.transformChangedBits,
                        &m_Store.previousTransformChangedBits, &m_Store.extraStateBits, &m_Store.rendererBits};
    // Four bit sets start full and the renderer bits start clear, so a row operation that forgets
    // to write one of them leaves a visible trace.
    const uint64_t fills[5] = {~0ull, ~0ull, ~0ull, ~0ull, 0};
    for (int i = 0; i < 5; ++i)
        *bits[i] = Array(m_Bits[i], (capacity + 63) / 64, fills[i]);

    m_ComponentFirst.assign(size_t(capacity), 5);
    m_ComponentSecond.assign(size_t(capacity), 5);
    m_ComponentBytes = std::make_unique<HostMap<int32_t, ComponentBytePair>>(allocator, 4, threadCount);
    // The map entry holds bare pointers into the two component vectors, which therefore must not
    // be resized afterwards.
    m_ComponentBytes->Insert(kComponentKey, ComponentBytePair{m_ComponentFirst.data(), m_ComponentSecond.data()});
    m_Store.componentBytes = m_ComponentBytes->Handle();

    m_Allocators.handles = EmptyTable(&m_Counters[0]);
    // Counter 0 belongs to the handles, so the table of type t uses counter 1 + t.
    for (int32_t t = 0; t < kInstanceTypeCount; ++t)
        m_TypeTables[t] = EmptyTable(&m_Counters[1 + t]);
    m_Allocators.typeTables = m_TypeTables;
}

// Returns -2 for a handle outside the table and otherwise the entry as the kernels left it.
int32_t HostInstanceStore::SlotToRow(int32_t handle) const
{
    if (handle < 0 || handle >= m_SlotToRow.length)
        return -2;
    return static_cast<const int32_t*>(m_SlotToRow.pointer)[handle];
}

// The row is not checked and must lie below the store's capacity.
RowSnapshot HostInstanceStore::Row(int32_t row) const
{
    RowSnapshot snapshot{};
    snapshot.handle = m_RowToSlot[size_t(row)];
    snapshot.instanceId = m_InstanceIds[size_t(row)];
    snapshot.meshId = m_MeshIds[size_t(row)];
    snapshot.ref = m_InstanceRefs[size_t(row)];
    snapshot.flags = m_Flags[size_t(row)].bits;
    snapshot.lodGroupIndex = m_LodGroupIndex[size_t(row)];
    // Row 70 is bit 6 of word 1. The five bits come in the order in which the constructor lists
    // the bit sets.
    for (int i = 0; i < 5; ++i)
        snapshot.bits[i] = (m_Bits[i][size_t(row >> 6)] >> (row & 63) & 1) != 0;
    snapshot.componentFirst = m_ComponentFirst[size_t(row)];
    snapshot.componentSecond = m_ComponentSecond[size_t(row)];
    return snapshot;
}

void HostInstanceStore::SetBit(RowBits bits, int32_t row, bool set)
{
    uint64_t& word = bits.data[row >> 6];
    const uint64_t mask = uint64_t(1) << (row & 63);
    word = set ? (word | mask) : (word & ~mask);
}

} // namespace jobkernels::testing
