#include <windows.h>

#include "PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocOsLayer.h"

#include "External/pelorin/pelorin/Source/PelorinMemory.h"
#include "PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocSetup.h"

#include <atomic>
#include <cstring>

namespace
{
struct Counters
{
    std::atomic<uint64_t> reservations{0};
    std::atomic<uint64_t> releases{0};
    std::atomic<uint64_t> commits{0};
    std::atomic<uint64_t> decommits{0};
    std::atomic<uint64_t> resets{0};
    std::atomic<uint64_t> refusals{0};
};
Counters g_Counters; // relaxed: statistics only

void Count(std::atomic<uint64_t>& counter)
{
    counter.fetch_add(1, std::memory_order_relaxed);
}

// mimalloc passes an address only as a hint for an aligned reservation: the hint is a multiple
// of the alignment it wants. The page layer picks the address itself, so the hint gives the
// alignment and nothing more. mimalloc never wants more than its segment size (32 MiB), and
// larger powers of two in a hint are only where its hint area happens to start.
constexpr uint64_t kLargestHintAlignment = 32ull << 20;

uint64_t HintAlignmentPages(void* hint, uint64_t pageSize)
{
    const uint64_t address = uint64_t(uintptr_t(hint));
    if (address == 0)
        return 1;
    uint64_t alignment = address & (~address + 1);
    if (alignment > kLargestHintAlignment)
        alignment = kLargestHintAlignment;
    return alignment <= pageSize ? 1 : alignment / pageSize;
}

void* Reserve(void* hint, SIZE_T size, bool commit)
{
    const uint64_t pageSize = Pelorin_GetSystemMemoryInfo().pageSize;
    const uint64_t pageCount = (uint64_t(size) + pageSize - 1) / pageSize;
    Pelorin_ErrorState error = {};
    const Pelorin_PageAllocation pages =
        Pelorin_Memory_AllocatePagesEx(pageSize, pageCount, HintAlignmentPages(hint, pageSize),
                                       commit ? kPelorinPageReadWrite : kPelorinPageDecommitted, 0, &error);
    if (pages.address == nullptr)
    {
        SetLastError(error.nativeErrorFlag != 0 ? error.nativeErrorCode : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Count(g_Counters.reservations);
    return pages.address;
}

void* Commit(void* address, SIZE_T size)
{
    void* committed = VirtualAlloc(address, size, MEM_COMMIT, PAGE_READWRITE);
    if (committed == nullptr)
    {
        const DWORD win32Error = GetLastError();
        Pelorin_ErrorState error = {};
        Pelorin_Memory_RaiseVirtualMemoryError(kPelorinPageReadWrite, &error, win32Error);
        SetLastError(win32Error);
        return nullptr;
    }
    Count(g_Counters.commits);
    return committed;
}
} // namespace

extern "C" MimallocOsCounters GetMimallocOsCounters(void)
{
    MimallocOsCounters counters = {};
    counters.reservations = g_Counters.reservations.load(std::memory_order_relaxed);
    counters.releases = g_Counters.releases.load(std::memory_order_relaxed);
    counters.commits = g_Counters.commits.load(std::memory_order_relaxed);
    counters.decommits = g_Counters.decommits.load(std::memory_order_relaxed);
    counters.resets = g_Counters.resets.load(std::memory_order_relaxed);
    counters.refusals = g_Counters.refusals.load(std::memory_order_relaxed);
    return counters;
}

extern "C" void* WINAPI MimallocOs_VirtualAlloc(void* address, SIZE_T size, DWORD allocationType, DWORD protection)
{
    if ((allocationType & MEM_LARGE_PAGES) != 0 || protection != PAGE_READWRITE)
    {
        // Large pages are off in the allocator's set-up; anything else is not a call mimalloc makes.
        Count(g_Counters.refusals);
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (allocationType == MEM_RESET)
    {
        // A reset keeps the pages committed and mimalloc uses them again without committing, so
        // it must not become a decommit.
        void* reset = VirtualAlloc(address, size, MEM_RESET, PAGE_READWRITE);
        if (reset != nullptr)
            Count(g_Counters.resets);
        return reset;
    }
    if ((allocationType & MEM_RESERVE) != 0)
        return Reserve(address, size, (allocationType & MEM_COMMIT) != 0);
    if (allocationType == MEM_COMMIT)
        return Commit(address, size);
    Count(g_Counters.refusals);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

extern "C" BOOL WINAPI MimallocOs_VirtualFree(void* address, SIZE_T size, DWORD freeType)
{
    if (freeType == MEM_DECOMMIT)
    {
        if (SetPageStateForRange(address, size, kPelorinPageDecommitted) != kPelorinErrorNone)
            return FALSE;
        Count(g_Counters.decommits);
        return TRUE;
    }
    if (freeType == MEM_RELEASE)
    {
        // An aligned reservation may start above the reservation's base; the whole reservation
        // goes.
        MEMORY_BASIC_INFORMATION region = {};
        if (VirtualQuery(address, &region, sizeof(region)) == 0 || region.AllocationBase == nullptr)
        {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        if (!VirtualFree(region.AllocationBase, 0, MEM_RELEASE))
            return FALSE;
        Count(g_Counters.releases);
        return TRUE;
    }
    Count(g_Counters.refusals);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

extern "C" void WINAPI MimallocOs_GetSystemInfo(SYSTEM_INFO* info)
{
    GetNativeSystemInfo(info);
    // The page layer places every reservation itself, so mimalloc may size them in whole pages.
    info->dwAllocationGranularity = info->dwPageSize;
    CompleteMimallocSetup();
}

extern "C" FARPROC WINAPI MimallocOs_GetProcAddress(HMODULE module, const char* name)
{
    // A name below 0x10000 is an ordinal.
    const bool byName = (uintptr_t(name) >> 16) != 0;
    if (byName && (strcmp(name, "VirtualAlloc2") == 0 || strcmp(name, "VirtualAlloc2FromApp") == 0 ||
                   strcmp(name, "NtAllocateVirtualMemoryEx") == 0))
    {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return GetProcAddress(module, name);
}
