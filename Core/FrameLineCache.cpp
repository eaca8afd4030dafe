/*
 * Remembers the source line of each code address added to it. The map answers lookups, while the
 * entries it points to live in a memory pool, so both are emptied together. The start-up passes
 * create and destroy the single instance.
 */
#include "Core/FrameLineCache.h"

#include "Core/AlignedHeap.h"
#include "Core/StartupList.h"

#include <new>

extern const bool kFrameLineCacheLinked = true;

namespace
{
FrameLineCache* g_FrameLineCache = nullptr; // set and cleared by the start-up passes on the main thread

void CreateFrameLineCache(void*)
{
    g_FrameLineCache = new (AlignedMalloc(sizeof(FrameLineCache))) FrameLineCache();
}

void DestroyFrameLineCache(void*, StartupRecord*)
{
    if (g_FrameLineCache == nullptr)
        return;
    // Placement new built the object in raw memory, so its destructor must run by hand before that
    // memory is freed.
    g_FrameLineCache->~FrameLineCache();
    AlignedFree(g_FrameLineCache);
    g_FrameLineCache = nullptr;
}

StartupRegistration g_FrameLineCacheRegistration(0, &CreateFrameLineCache, &DestroyFrameLineCache);
} // namespace

FrameLineCache::FrameLineCache()
    : m_Entries(kMemKernel),
      m_Pool(true, int32_t(sizeof(FrameLineCacheEntry)), int32_t(sizeof(FrameLineCacheEntry) * 64), kMemKernel)
{
    m_Entries.rehash((kReservedBuckets - 1) << 3);
}

FrameLineCache::~FrameLineCache()
{
    Clear();
}

bool FrameLineCache::Find(uint64_t address, int32_t& line)
{
    auto found = m_Entries.find(address);
    if (found == m_Entries.end())
        return false;
    line = found->second->line;
    return true;
}

void FrameLineCache::Add(uint64_t address, int32_t line)
{
    // A known address keeps its first line, and testing before allocating spends no pool memory on
    // duplicates.
    if (m_Count >= kMaxEntries || m_Entries.contains(address))
        return;
    void* block = m_Pool.Allocate(sizeof(FrameLineCacheEntry));
    if (block == nullptr)
        return;
    FrameLineCacheEntry* entry = new (block) FrameLineCacheEntry{address, line, m_List};
    m_List = entry;
    m_Entries[address] = entry;
    ++m_Count;
}

void FrameLineCache::Clear()
{
    // The map is emptied before the pool takes back its blocks, so it never holds pointers to
    // released entries.
    m_Entries.clear();
    m_List = nullptr;
    m_Count = 0;
    m_Pool.DeallocateAll();
}

FrameLineCache* GetFrameLineCache()
{
    return g_FrameLineCache;
}
