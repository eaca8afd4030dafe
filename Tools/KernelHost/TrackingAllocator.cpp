/*
 * Hands out aligned blocks and keeps the books on them under one mutex. Allocate puts an address
 * into m_Live and takes it out of m_Freed; FreeChecked and ReleaseAll move it the other way, so
 * between calls no address is in both. Misuse is recorded as text and does not stop the run. The
 * private Free only deletes memory, which leaves the bookkeeping to its callers.
 */
#include "Tools/KernelHost/TrackingAllocator.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

namespace kernelhost
{

namespace
{

// Smaller requests are raised to this: 4 becomes 16, 64 stays 64. The log keeps the requested
// value, the Block the raised one.
constexpr int32_t kMinimumAlignment = 16;

// Hex keeps the halves of the allocator value readable: index 2 with version 3 prints as 0x30002.
std::string Describe(const char* what, const void* pointer, int32_t allocator)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s %p (allocator 0x%x)", what, pointer, static_cast<unsigned>(allocator));
    return text;
}

} // namespace

TrackingAllocator::TrackingAllocator(uint8_t fillByte) : m_FillByte(fillByte) {}

// Deletes what is still live without logging or reporting it, so LeakReport must be read before.
// It takes no lock; no other thread may still be using the allocator.
TrackingAllocator::~TrackingAllocator()
{
    for (auto& [pointer, block] : m_Live)
        Free(pointer, block);
}

void* TrackingAllocator::Allocate(AllocationCall call, uint64_t size, int32_t alignment, int32_t allocator)
{
    std::lock_guard lock(m_Mutex);
    // Logged before any check, with a null pointer that is filled in on success, so a refused
    // request stays visible. The lock is held throughout, so m_Log.back() below is still this
    // entry.
    m_Log.push_back({call, nullptr, size, alignment, allocator});
    // A power of two has one bit set: 32 & 31 is 0 and passes, 24 & 23 is 16 and is refused.
    if (alignment <= 0 || (alignment & (alignment - 1)) != 0)
    {
        char text[96];
        std::snprintf(text, sizeof text, "alignment %d is not a power of two (allocator 0x%x)", alignment,
                      static_cast<unsigned>(allocator));
        m_Errors.push_back(text);
        return nullptr;
    }
    const int32_t actual = std::max(alignment, kMinimumAlignment);
    // A zero-byte request still gets a distinct block, as a C allocator would give.
    const uint64_t bytes = std::max<uint64_t>(size, 1);
    // The nothrow form returns null on exhaustion, which lets the failure be recorded instead of
    // thrown into a kernel.
    void* pointer = ::operator new(bytes, std::align_val_t(actual), std::nothrow);
    if (!pointer)
    {
        m_Errors.push_back(Describe("out of memory for", nullptr, allocator));
        return nullptr;
    }
    std::memset(pointer, m_FillByte, bytes);
    // Stores the size as requested, so a zero-byte block counts as one block of 0 bytes in
    // LeakReport.
    m_Live[pointer] = {size, actual, allocator};
    // The heap may reuse an address that was freed earlier; it is live again now.
    m_Freed.erase(pointer);
    m_Log.back().pointer = pointer;
    return pointer;
}

void TrackingAllocator::FreeTracked(void* pointer, int32_t allocator)
{
    FreeChecked(AllocationCall::FreeTracked, pointer, allocator, true);
}

void TrackingAllocator::Release(void* pointer)
{
    // The 0 is only a placeholder for the log and error text; the allocator comparison is switched
    // off.
    FreeChecked(AllocationCall::Release, pointer, 0, false);
}

// A null pointer is logged and otherwise ignored. A block freed through the wrong allocator is
// reported but still freed, so it does not also show up as a leak.
void TrackingAllocator::FreeChecked(AllocationCall call, void* pointer, int32_t allocator, bool checkAllocator)
{
    std::lock_guard lock(m_Mutex);
    m_Log.push_back({call, pointer, 0, 0, allocator});
    if (!pointer)
        return;
    auto found = m_Live.find(pointer);
    if (found == m_Live.end())
    {
        // Only the exact start address of a block is known, so a pointer into its middle is
        // reported as unknown.
        m_Errors.push_back(
            Describe(m_Freed.count(pointer) ? "double free of" : "free of unknown block", pointer, allocator));
        return;
    }
    // Versions may differ between the allocating and the freeing handle; the index may not.
    if (checkAllocator && (found->second.allocator & 0xFFFF) != (allocator & 0xFFFF))
        m_Errors.push_back(Describe("free through another allocator of", pointer, allocator));
    // Must precede the erase, which destroys the Block that holds the alignment.
    Free(pointer, found->second);
    m_Live.erase(found);
    m_Freed.insert(pointer);
}

// Takes the bare index: 2 matches blocks of allocator 0x10002 and 0x30002, whereas passing 0x30002
// matches nothing. Each block is logged as a Release under its own full allocator value.
uint64_t TrackingAllocator::ReleaseAll(int32_t allocatorIndex)
{
    std::lock_guard lock(m_Mutex);
    uint64_t count = 0;
    for (auto it = m_Live.begin(); it != m_Live.end();)
    {
        if ((it->second.allocator & 0xFFFF) == allocatorIndex)
        {
            m_Log.push_back({AllocationCall::Release, it->first, 0, 0, it->second.allocator});
            Free(it->first, it->second);
            m_Freed.insert(it->first);
            // erase gives the next valid iterator, so the entry is read for the last time just
            // above.
            it = m_Live.erase(it);
            ++count;
        }
        else
        {
            ++it;
        }
    }
    return count;
}

void TrackingAllocator::Free(void* pointer, const Block& block)
{
    ::operator delete(pointer, std::align_val_t(block.alignment));
}

std::vector<AllocationEvent> TrackingAllocator::Log() const
{
    std::lock_guard lock(m_Mutex);
    return m_Log;
}

void TrackingAllocator::ClearLog()
{
    std::lock_guard lock(m_Mutex);
    m_Log.clear();
}

std::vector<std::string> TrackingAllocator::Errors() const
{
    std::lock_guard lock(m_Mutex);
    return m_Errors;
}

std::vector<AllocatorLeak> TrackingAllocator::LeakReport() const
{
    std::lock_guard lock(m_Mutex);
    std::map<int32_t, AllocatorLeak> byIndex;
    for (auto& [pointer, block] : m_Live)
    {
        // A new map entry starts with zero counts, and the ordered map makes the report ascend by
        // index.
        AllocatorLeak& leak = byIndex[block.allocator & 0xFFFF];
        leak.allocatorIndex = block.allocator & 0xFFFF;
        ++leak.blocks;
        leak.bytes += block.size;
    }
    std::vector<AllocatorLeak> report;
    for (auto& [index, leak] : byIndex)
        report.push_back(leak);
    return report;
}

uint64_t TrackingAllocator::LiveBlocks() const
{
    std::lock_guard lock(m_Mutex);
    return m_Live.size();
}

bool TrackingAllocator::IsLive(const void* pointer) const
{
    std::lock_guard lock(m_Mutex);
    return m_Live.count(const_cast<void*>(pointer)) != 0;
}

} // namespace kernelhost
