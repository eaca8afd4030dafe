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

constexpr int32_t kMinimumAlignment = 16;

std::string Describe(const char* what, const void* pointer, int32_t allocator)
{
    char text[128];
    std::snprintf(text, sizeof text, "%s %p (allocator 0x%x)", what, pointer, static_cast<unsigned>(allocator));
    return text;
}

} // namespace

TrackingAllocator::TrackingAllocator(uint8_t fillByte) : fillByte_(fillByte) {}

TrackingAllocator::~TrackingAllocator()
{
    for (auto& [pointer, block] : live_)
        Free(pointer, block);
}

void* TrackingAllocator::Allocate(AllocationCall call, uint64_t size, int32_t alignment, int32_t allocator)
{
    std::lock_guard lock(mutex_);
    log_.push_back({call, nullptr, size, alignment, allocator});
    if (alignment <= 0 || (alignment & (alignment - 1)) != 0)
    {
        char text[96];
        std::snprintf(text, sizeof text, "alignment %d is not a power of two (allocator 0x%x)", alignment,
                      static_cast<unsigned>(allocator));
        errors_.push_back(text);
        return nullptr;
    }
    const int32_t actual = std::max(alignment, kMinimumAlignment);
    // A zero-byte request still gets a distinct block, as a C allocator would give.
    const uint64_t bytes = std::max<uint64_t>(size, 1);
    void* pointer = ::operator new(bytes, std::align_val_t(actual), std::nothrow);
    if (!pointer)
    {
        errors_.push_back(Describe("out of memory for", nullptr, allocator));
        return nullptr;
    }
    std::memset(pointer, fillByte_, bytes);
    live_[pointer] = {size, actual, allocator};
    freed_.erase(pointer);
    log_.back().pointer = pointer;
    return pointer;
}

void TrackingAllocator::FreeTracked(void* pointer, int32_t allocator)
{
    FreeChecked(AllocationCall::FreeTracked, pointer, allocator, true);
}

void TrackingAllocator::Release(void* pointer)
{
    FreeChecked(AllocationCall::Release, pointer, 0, false);
}

void TrackingAllocator::FreeChecked(AllocationCall call, void* pointer, int32_t allocator, bool checkAllocator)
{
    std::lock_guard lock(mutex_);
    log_.push_back({call, pointer, 0, 0, allocator});
    if (!pointer)
        return;
    auto found = live_.find(pointer);
    if (found == live_.end())
    {
        errors_.push_back(
            Describe(freed_.count(pointer) ? "double free of" : "free of unknown block", pointer, allocator));
        return;
    }
    // Versions may differ between the allocating and the freeing handle; the index may not.
    if (checkAllocator && (found->second.allocator & 0xFFFF) != (allocator & 0xFFFF))
        errors_.push_back(Describe("free through another allocator of", pointer, allocator));
    Free(pointer, found->second);
    live_.erase(found);
    freed_.insert(pointer);
}

uint64_t TrackingAllocator::ReleaseAll(int32_t allocatorIndex)
{
    std::lock_guard lock(mutex_);
    uint64_t count = 0;
    for (auto it = live_.begin(); it != live_.end();)
    {
        if ((it->second.allocator & 0xFFFF) == allocatorIndex)
        {
            log_.push_back({AllocationCall::Release, it->first, 0, 0, it->second.allocator});
            Free(it->first, it->second);
            freed_.insert(it->first);
            it = live_.erase(it);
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
    std::lock_guard lock(mutex_);
    return log_;
}

void TrackingAllocator::ClearLog()
{
    std::lock_guard lock(mutex_);
    log_.clear();
}

std::vector<std::string> TrackingAllocator::Errors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

std::vector<AllocatorLeak> TrackingAllocator::LeakReport() const
{
    std::lock_guard lock(mutex_);
    std::map<int32_t, AllocatorLeak> byIndex;
    for (auto& [pointer, block] : live_)
    {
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
    std::lock_guard lock(mutex_);
    return live_.size();
}

bool TrackingAllocator::IsLive(const void* pointer) const
{
    std::lock_guard lock(mutex_);
    return live_.count(const_cast<void*>(pointer)) != 0;
}

} // namespace kernelhost
