/*
 * Tests the layer of MimallocOs functions through which mimalloc reserves, commits and frees
 * pages. One test goes through mi_malloc and mi_free, while the others call the layer directly.
 * Results are judged by what Windows reports for an address and by the layer's counters, which are
 * compared between snapshots because earlier allocations may already have raised them.
 */
#include <windows.h>

#include "PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocOsLayer.h"

#include "PlatformDependent/Win/Modules/NativeKernel/Source/Allocator/MimallocSetup.h"

#include <cstring>
#include <gtest/gtest.h>
#include <mimalloc.h>

namespace
{
// Asks Windows rather than the layer for the state of the page that holds the address. The zeroed
// structure makes a failed query return 0, which is none of MEM_FREE, MEM_RESERVE and MEM_COMMIT.
DWORD StateAt(const void* address)
{
    MEMORY_BASIC_INFORMATION region = {};
    VirtualQuery(address, &region, sizeof(region));
    return region.State;
}

// Gives the start of the whole reservation, which may lie below the given address. Windows leaves
// this field undefined for a free region, so it has to be asked for before the release.
void* ReservationBase(const void* address)
{
    MEMORY_BASIC_INFORMATION region = {};
    VirtualQuery(address, &region, sizeof(region));
    return region.AllocationBase;
}

DWORD PageSize()
{
    SYSTEM_INFO info = {};
    GetNativeSystemInfo(&info);
    return info.dwPageSize;
}

TEST(MimallocOsLayerTests, AllocationsAndFreesThroughMimallocLandInThePageLayer)
{
    ASSERT_TRUE(IsMimallocSetUp());
    const MimallocOsCounters before = GetMimallocOsCounters();
    constexpr size_t kSize = 64u << 20; // beyond any segment mimalloc already holds
    auto* block = static_cast<uint8_t*>(mi_malloc(kSize));
    ASSERT_NE(block, nullptr);
    block[0] = 1;
    block[kSize - 1] = 1;
    const MimallocOsCounters allocated = GetMimallocOsCounters();
    EXPECT_GT(allocated.reservations, before.reservations);

    mi_free(block);
    // A free alone may leave the memory cached inside mimalloc; the forced collect makes it give
    // the memory back. That may arrive as a release or as a decommit, so the two are counted
    // together.
    mi_collect(true);
    const MimallocOsCounters freed = GetMimallocOsCounters();
    EXPECT_GT(freed.releases + freed.decommits, allocated.releases + allocated.decommits);
}

TEST(MimallocOsLayerTests, HintedReservationIsAlignedAndReleasedWhole)
{
    const MimallocOsCounters before = GetMimallocOsCounters();
    // A hint is a multiple of the alignment mimalloc wants; the address itself is not kept.
    void* hint = reinterpret_cast<void*>(uintptr_t(0x30000000000) + 3 * (uintptr_t(32) << 20));
    auto* block = static_cast<uint8_t*>(MimallocOs_VirtualAlloc(hint, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(uintptr_t(block) % (uintptr_t(32) << 20), 0u);
    memset(block, 0x5A, 65536);
    // An aligned block may start above the base of its reservation. Both addresses are checked
    // after the free, since a release that missed the front part would leave it reserved.
    void* base = ReservationBase(block);

    EXPECT_TRUE(MimallocOs_VirtualFree(block, 0, MEM_RELEASE));
    EXPECT_EQ(StateAt(base), DWORD(MEM_FREE));
    EXPECT_EQ(StateAt(block), DWORD(MEM_FREE));
    const MimallocOsCounters after = GetMimallocOsCounters();
    EXPECT_EQ(after.reservations, before.reservations + 1);
    EXPECT_EQ(after.releases, before.releases + 1);
}

TEST(MimallocOsLayerTests, CommitDecommitAndResetKeepTheirMeaning)
{
    const DWORD page = PageSize();
    const MimallocOsCounters before = GetMimallocOsCounters();
    auto* block = static_cast<uint8_t*>(MimallocOs_VirtualAlloc(nullptr, 4 * page, MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(StateAt(block), DWORD(MEM_RESERVE));

    // Commits two of the four reserved pages; the write to the last byte of the second would fault
    // if the commit fell short.
    ASSERT_EQ(MimallocOs_VirtualAlloc(block, 2 * page, MEM_COMMIT, PAGE_READWRITE), block);
    EXPECT_EQ(StateAt(block + page), DWORD(MEM_COMMIT));
    block[2 * page - 1] = 1;

    // A reset gives up the contents but keeps the pages usable without a commit.
    EXPECT_EQ(MimallocOs_VirtualAlloc(block, page, MEM_RESET, PAGE_READWRITE), block);
    EXPECT_EQ(StateAt(block), DWORD(MEM_COMMIT));
    block[0] = 1;

    EXPECT_TRUE(MimallocOs_VirtualFree(block + page, page, MEM_DECOMMIT));
    EXPECT_EQ(StateAt(block + page), DWORD(MEM_RESERVE));
    EXPECT_EQ(StateAt(block), DWORD(MEM_COMMIT));

    // Taken before the final release. The plain reservation and the reset must not count as
    // commits, so just one commit is expected.
    const MimallocOsCounters after = GetMimallocOsCounters();
    EXPECT_EQ(after.commits, before.commits + 1);
    EXPECT_EQ(after.resets, before.resets + 1);
    EXPECT_EQ(after.decommits, before.decommits + 1);
    EXPECT_TRUE(MimallocOs_VirtualFree(block, 0, MEM_RELEASE));
}

TEST(MimallocOsLayerTests, CallsAroundThePageLayerAreRefused)
{
    // Clears any earlier error, so that the code read after the call must come from the refusal
    // itself.
    SetLastError(0);
    EXPECT_EQ(MimallocOs_VirtualAlloc(nullptr, 2u << 20, MEM_RESERVE | MEM_COMMIT | MEM_LARGE_PAGES, PAGE_READWRITE),
              nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

    HMODULE kernelBase = GetModuleHandleW(L"kernelbase.dll");
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    // mimalloc looks these functions up by name at run time and does without them when the lookup
    // gives null, which keeps its allocations on the layer's own path. Other names, such as
    // GetTickCount, are still resolved.
    for (const char* name : {"VirtualAlloc2", "VirtualAlloc2FromApp"})
        EXPECT_EQ(MimallocOs_GetProcAddress(kernelBase, name), nullptr) << name;
    EXPECT_EQ(MimallocOs_GetProcAddress(ntdll, "NtAllocateVirtualMemoryEx"), nullptr);
    EXPECT_NE(MimallocOs_GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"), nullptr);
}

TEST(MimallocOsLayerTests, SystemInfoGivesPageSizedReservations)
{
    SYSTEM_INFO info = {};
    MimallocOs_GetSystemInfo(&info);
    EXPECT_EQ(info.dwPageSize, PageSize());
    // Windows itself normally reports a granularity of 64 KiB; the layer puts the page size in its
    // place.
    EXPECT_EQ(info.dwAllocationGranularity, info.dwPageSize);
}
} // namespace
