#pragma once
// The host's side of the rendering kernels' shared state, laid out as the engine lays it out:
// concurrent maps and hash sets whose storage comes from the host's tracking allocator (so the
// kernels may grow them), and an instance store with its slot tables. Everything the kernels
// allocate for them uses BuiltinAllocator::LongLived; ReleaseLongLived gives it all back.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "JobKernels/Frame/UnsafeHashContainer.h"
#include "JobKernels/Rendering/InstanceStore.h"
#include "Tools/KernelHost/TrackingAllocator.h"

namespace jobkernels::testing
{

inline constexpr AllocatorId kLongLived = {BuiltinAllocator::LongLived, 0};

inline uint32_t HostHashU64(uint64_t key)
{
    const uint64_t h = key * 0x9e3779b97f4a7c15ull;
    return uint32_t((h >> 32) ^ (h >> 48));
}

// An UnsafeConcurrentHashMap with keyCapacity entries and its free-list heads for threadCount
// thread indices. Key is uint64_t (bucket hash of u64 ids) or int32_t (the key itself). The
// bytes of the record that the kernels do not use (the unused words, the rest of each free-list
// line) hold 0x01, as a host that never clears them may leave them.
template <typename Key, typename Value>
class HostMap
{
public:
    HostMap(kernelhost::TrackingAllocator& allocator, int32_t keyCapacity, int32_t threadCount)
        : m_Record(ConcurrentHashMapRecordSize(threadCount) / 8, 0x0101010101010101ull),
          m_Data(reinterpret_cast<ConcurrentHashMapData*>(m_Record.data()))
    {
        ConcurrentHashMapData* data = m_Data;
        for (int32_t t = 0; t < threadCount; ++t)
            *reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(data) + 64 + 64 * t) = kFreeListEmpty;
        int32_t buckets = 1;
        while (buckets < 2 * keyCapacity)
            buckets *= 2;
        const uint64_t valueBytes = Round(uint64_t(keyCapacity) * sizeof(Value));
        const uint64_t keyBytes = Round(uint64_t(keyCapacity) * sizeof(Key));
        const uint64_t linkBytes = Round(uint64_t(keyCapacity) * 4);
        const uint64_t size = valueBytes + keyBytes + linkBytes + Round(uint64_t(buckets) * 4);
        auto* block = static_cast<uint8_t*>(
            allocator.Allocate(kernelhost::AllocationCall::MallocTracked, size, 64, BuiltinAllocator::LongLived));
        std::memset(block, 0xFF, size);
        data->values = block;
        data->keys = block + valueBytes;
        data->next = reinterpret_cast<int32_t*>(block + valueBytes + keyBytes);
        data->buckets = reinterpret_cast<int32_t*>(block + valueBytes + keyBytes + linkBytes);
        data->keyCapacity = keyCapacity;
        data->bucketMask = buckets - 1;
        data->allocatedCount = 0;
        m_Handle = UnsafeConcurrentHashMap{data, kLongLived, 0};
    }

    HostMap(const HostMap&) = delete;
    HostMap& operator=(const HostMap&) = delete;

    ConcurrentHashMapData* Data() const { return m_Data; }
    ConcurrentHashMapData** DataPointer()
    {
        m_DataPointer = m_Data;
        return &m_DataPointer;
    }
    UnsafeConcurrentHashMap* Handle() { return &m_Handle; }

    // Single writer, as the host adds before a job.
    void Insert(Key key, const Value& value)
    {
        ConcurrentHashMapData* data = m_Data;
        const int32_t entry = data->allocatedCount++;
        Keys()[entry] = key;
        Values()[entry] = value;
        int32_t& head = data->buckets[Bucket(key)];
        data->next[entry] = head;
        head = entry;
    }

    const Value* Find(Key key) const
    {
        const ConcurrentHashMapData* data = m_Data;
        for (int32_t i = data->buckets[Bucket(key)]; i >= 0 && i < data->keyCapacity; i = data->next[i])
        {
            if (Keys()[i] == key)
                return &Values()[i];
        }
        return nullptr;
    }

    // Entries reachable from the buckets.
    int32_t Count() const
    {
        const ConcurrentHashMapData* data = m_Data;
        int32_t count = 0;
        for (int64_t b = 0; b <= int64_t(uint32_t(data->bucketMask)); ++b)
            for (int32_t i = data->buckets[b]; i >= 0 && i < data->keyCapacity; i = data->next[i])
                ++count;
        return count;
    }

    template <typename Visit>
    void ForEach(Visit&& visit) const
    {
        const ConcurrentHashMapData* data = m_Data;
        for (int64_t b = 0; b <= int64_t(uint32_t(data->bucketMask)); ++b)
            for (int32_t i = data->buckets[b]; i >= 0 && i < data->keyCapacity; i = data->next[i])
                visit(Keys()[i], Values()[i]);
    }

private:
    static uint64_t Round(uint64_t bytes) { return (bytes + 63) & ~uint64_t(63); }
    Key* Keys() const { return reinterpret_cast<Key*>(m_Data->keys); }
    Value* Values() const { return reinterpret_cast<Value*>(m_Data->values); }
    uint32_t Bucket(Key key) const
    {
        const uint32_t hash = sizeof(Key) == 8 ? HostHashU64(uint64_t(key)) : uint32_t(key);
        return hash & uint32_t(m_Data->bucketMask);
    }

    std::vector<uint64_t> m_Record; // 8-byte units; 64-byte alignment is not needed by the kernels
    ConcurrentHashMapData* m_Data;  // the record's start
    UnsafeConcurrentHashMap m_Handle{};
    ConcurrentHashMapData* m_DataPointer = nullptr;
};

// An UnsafeHashContainer set of u64 keys: empty (the kernels grow it), or filled by the host.
class HostSet
{
public:
    HostSet();
    HostSet(kernelhost::TrackingAllocator& allocator, const std::vector<uint64_t>& keys);
    HostSet(const HostSet&) = delete;
    HostSet& operator=(const HostSet&) = delete;

    UnsafeHashContainer* Get() { return &m_Header; }
    UnsafeHashContainer** Pointer()
    {
        m_Pointer = &m_Header;
        return &m_Pointer;
    }
    // Every key reachable from the buckets, in ascending order.
    std::vector<uint64_t> Keys() const;

private:
    UnsafeHashContainer m_Header{};
    UnsafeHashContainer* m_Pointer = nullptr;
};

// The per-row state of one instance as the tests compare it.
struct RowSnapshot
{
    int32_t handle;
    uint64_t instanceId;
    uint64_t meshId;
    InstanceRef ref;
    uint64_t flags;
    int32_t lodGroupIndex;
    bool bits[5]; // negative determinant, transform changed, previous, extra state, renderer
    uint8_t componentFirst;
    uint8_t componentSecond;
    bool operator==(const RowSnapshot&) const = default;
};

// An InstanceStore with room for capacity rows, its 64 type tables and one componentBytes entry.
class HostInstanceStore
{
public:
    HostInstanceStore(kernelhost::TrackingAllocator& allocator, int32_t capacity, int32_t threadCount);
    HostInstanceStore(const HostInstanceStore&) = delete;
    HostInstanceStore& operator=(const HostInstanceStore&) = delete;

    InstanceStore* Store() { return &m_Store; }
    InstanceAllocators* Allocators() { return &m_Allocators; }
    int32_t RowCount() const { return m_RowCount; }
    const FreeSlotCounters& HandleCounters() const { return m_Counters[0]; }
    const FreeSlotCounters& TypeCounters(int32_t typeRow) const { return m_Counters[1 + typeRow]; }
    int32_t SlotToRow(int32_t handle) const;

    RowSnapshot Row(int32_t row) const;
    void SetBit(RowBits bits, int32_t row, bool set);
    uint8_t* ComponentFirst() { return m_ComponentFirst.data(); }
    uint8_t* ComponentSecond() { return m_ComponentSecond.data(); }

private:
    template <typename T>
    HostArray<T> Array(std::vector<T>& storage, int32_t capacity, const T& fill)
    {
        storage.assign(size_t(capacity), fill);
        return HostArray<T>{storage.data(), capacity, kLongLived};
    }

    int32_t m_RowCount = 0;
    int32_t m_FlaggedRowCount = 0;
    UnsafeVector m_SlotToRow{nullptr, 0, 0, kLongLived, 0};
    std::vector<int32_t> m_RowToSlot, m_LodGroupIndex, m_FilterValue, m_ProbeTetrahedronIndex;
    std::vector<uint64_t> m_InstanceIds, m_MeshIds;
    std::vector<MaterialIdList> m_MaterialIds;
    std::vector<MeshLodSettings> m_MeshLodSettings;
    std::vector<uint16_t> m_SubmeshStart, m_SubmeshCount;
    std::vector<AABB> m_LocalBounds, m_WorldBounds;
    std::vector<InstancePackedFlags> m_Flags;
    std::vector<int16_t> m_ProbeIndex;
    std::vector<uint8_t> m_LodMask;
    std::vector<InstanceRef> m_InstanceRefs;
    std::vector<uint64_t> m_Bits[5];
    std::vector<uint8_t> m_ComponentFirst, m_ComponentSecond;
    std::unique_ptr<HostMap<int32_t, ComponentBytePair>> m_ComponentBytes;
    FreeSlotCounters m_Counters[1 + kInstanceTypeCount]{};
    FreeSlotTable m_TypeTables[kInstanceTypeCount]{};
    InstanceStore m_Store{};
    InstanceAllocators m_Allocators{};
};

} // namespace jobkernels::testing
