#pragma once

#include "Core/HashMap.h"
#include "Modules/NativeKernel/Source/Utilities/MemoryPool.h"

#include <cstdint>

// Source lines of code addresses, kept for at most kMaxEntries addresses. Created and released by
// the start-up list.
struct FrameLineCacheEntry
{
    uint64_t address;
    int32_t line;
    FrameLineCacheEntry* next; // the entry list, newest first
};

class FrameLineCache
{
public:
    static constexpr uint32_t kMaxEntries = 256;
    static constexpr uint32_t kReservedBuckets = 512;

    FrameLineCache();
    ~FrameLineCache();
    FrameLineCache(const FrameLineCache&) = delete;
    FrameLineCache& operator=(const FrameLineCache&) = delete;

    // False when the address is unknown.
    bool Find(uint64_t address, int32_t& line);
    // Ignored once the cache holds kMaxEntries addresses.
    void Add(uint64_t address, int32_t line);
    void Clear();

    uint32_t GetCount() const { return m_Count; }
    uint32_t GetBucketCount() const { return m_Entries.bucket_count(); }

private:
    HashMap<uint64_t, FrameLineCacheEntry*> m_Entries;
    MemoryPool m_Pool;
    FrameLineCacheEntry* m_List = nullptr;
    uint32_t m_Count = 0;
};

// Null outside the start-up passes.
FrameLineCache* GetFrameLineCache();
