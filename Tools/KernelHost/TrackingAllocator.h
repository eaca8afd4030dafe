#pragma once
// The host's allocators as the kernels see them: every block is tracked by address, its
// alignment checked, double and unknown frees caught, and every call logged for tests.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kernelhost
{

enum class AllocationCall : uint8_t
{
    Malloc,
    MallocTracked,
    FreeTracked,
    Release
};

struct AllocationEvent
{
    AllocationCall call;
    void* pointer;
    uint64_t size;     // 0 for frees
    int32_t alignment; // 0 for frees
    int32_t allocator; // the full value: index | version << 16
};

struct AllocatorLeak
{
    int32_t allocatorIndex;
    uint64_t blocks;
    uint64_t bytes;
};

class TrackingAllocator
{
public:
    // Fresh blocks are filled with this byte, so a kernel that relies on zeroed memory shows.
    explicit TrackingAllocator(uint8_t fillByte = 0xCD);
    ~TrackingAllocator();
    TrackingAllocator(const TrackingAllocator&) = delete;
    TrackingAllocator& operator=(const TrackingAllocator&) = delete;

    void* Allocate(AllocationCall call, uint64_t size, int32_t alignment, int32_t allocator);
    void FreeTracked(void* pointer, int32_t allocator);
    // Gives back what the host owns, e.g. output arrays; same checks as FreeTracked.
    void Release(void* pointer);
    // Gives back every block of one allocator index (the host reclaims scratch after a job).
    uint64_t ReleaseAll(int32_t allocatorIndex);

    std::vector<AllocationEvent> Log() const;
    void ClearLog();
    // Misuse seen so far, one line each ("double free of 0x...", ...).
    std::vector<std::string> Errors() const;
    // Live blocks per allocator index, ascending.
    std::vector<AllocatorLeak> LeakReport() const;
    uint64_t LiveBlocks() const;
    bool IsLive(const void* pointer) const;

private:
    struct Block
    {
        uint64_t size;
        int32_t alignment; // as allocated (at least 16)
        int32_t allocator;
    };
    void Free(void* pointer, const Block& block);
    void FreeChecked(AllocationCall call, void* pointer, int32_t allocator, bool checkAllocator);

    const uint8_t m_FillByte;
    mutable std::mutex m_Mutex;
    std::unordered_map<void*, Block> m_Live; // guarded by m_Mutex
    std::unordered_set<void*> m_Freed;       // guarded by m_Mutex: freed and not handed out again
    std::vector<AllocationEvent> m_Log;      // guarded by m_Mutex
    std::vector<std::string> m_Errors;       // guarded by m_Mutex
};

} // namespace kernelhost
