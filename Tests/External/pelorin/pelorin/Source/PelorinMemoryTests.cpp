/*
 * Runs the page functions on real Windows memory and asks VirtualQuery what state the pages are in
 * afterwards. The fixture owns the reservations given to Keep and releases them in TearDown, even
 * when an assertion ends a test early. One test replaces the source of the system memory
 * information to get a known granularity, and TearDown clears that replacement. Errors are
 * collected in a Pelorin_ErrorState; once it holds one, later calls with it change nothing.
 */
#include "External/pelorin/pelorin/Source/PelorinMemory.h"

#include <cstring>
#include <gtest/gtest.h>
#include <windows.h>

namespace
{
// Read from the system because the tests need the real page size: twice that size is refused as
// unsupported.
uint64_t SystemPageSize()
{
    SYSTEM_INFO info = {};
    GetNativeSystemInfo(&info);
    return info.dwPageSize;
}

// A system whose allocation granularity is 16 pages of the real page size.
Pelorin_SystemMemoryInfo SixteenPageGranularity()
{
    // Page size first, then granularity: with 4096-byte pages the second value is 65536.
    return {SystemPageSize(), 16 * SystemPageSize()};
}

class PelorinMemoryTests : public ::testing::Test
{
protected:
    void SetUp() override { m_PageSize = SystemPageSize(); }
    void TearDown() override
    {
        // The source is not part of the fixture, so without this call it would still be set in the
        // next test.
        Pelorin_SetSystemMemoryInfoSource(nullptr);
        for (void* base : m_Reservations)
            VirtualFree(base, 0, MEM_RELEASE);
    }

    // Keeps the reservation behind an address, to release it after the test.
    void Keep(void* address)
    {
        // Null is skipped, so a test can call Keep before it asserts that the allocation worked.
        if (address != nullptr)
            m_Reservations.push_back(ReservationBase(address));
    }
    // An aligned address may lie some pages into its reservation; AllocationBase is where the
    // reservation starts.
    static void* ReservationBase(void* address)
    {
        MEMORY_BASIC_INFORMATION region = {};
        VirtualQuery(address, &region, sizeof(region));
        return region.AllocationBase;
    }
    // The bytes of the reservation that holds the address, over all its regions.
    static uint64_t ReservedBytes(void* address)
    {
        void* base = ReservationBase(address);
        uint64_t total = 0;
        MEMORY_BASIC_INFORMATION region = {};
        auto* cursor = static_cast<uint8_t*>(base);
        // One query covers just a run of pages with the same attributes, so committed pages and
        // reserved padding come back as separate regions and are added up. The walk stops at the
        // next reservation or at free memory; AllocationBase is undefined for free memory, hence
        // the separate state check.
        while (VirtualQuery(cursor, &region, sizeof(region)) != 0 && region.AllocationBase == base &&
               region.State != MEM_FREE)
        {
            total += region.RegionSize;
            cursor += region.RegionSize;
        }
        return total;
    }
    static DWORD StateAt(void* address)
    {
        MEMORY_BASIC_INFORMATION region = {};
        VirtualQuery(address, &region, sizeof(region));
        return region.State;
    }
    // Meaningful for committed pages only, since Windows leaves Protect undefined for reserved or
    // free ones.
    static DWORD ProtectionAt(void* address)
    {
        MEMORY_BASIC_INFORMATION region = {};
        VirtualQuery(address, &region, sizeof(region));
        return region.Protect;
    }

    uint64_t m_PageSize = 0;
    // Reservation bases, not the addresses the tests work with; each must be in here once, as a
    // second release would fail.
    std::vector<void*> m_Reservations;
};

TEST_F(PelorinMemoryTests, ReservationIsPaddedOnlyWhenTheAlignmentIsCoarserThanTheGranularity)
{
    Pelorin_SetSystemMemoryInfoSource(&SixteenPageGranularity);
    struct Case
    {
        uint64_t alignment;
        uint64_t reservedPages;
    };
    // A reservation starts on a granularity boundary anyway, so alignments up to 16 pages need no
    // extra room. Coarser ones add the alignment less one page: 3 + 31 = 34 and 3 + 63 = 66.
    for (const Case& c : {Case{1, 3}, Case{16, 3}, Case{32, 34}, Case{64, 66}})
    {
        Pelorin_ErrorState state = {};
        const Pelorin_PageAllocation pages =
            Pelorin_Memory_AllocatePagesEx(m_PageSize, 3, c.alignment, kPelorinPageReadWrite, 0, &state);
        // Comes before the assertion, which would leave the test at once and leak the reservation.
        Keep(pages.address);
        ASSERT_NE(pages.address, nullptr) << c.alignment;
        EXPECT_EQ(state.errorCode, kPelorinErrorNone);
        EXPECT_EQ(pages.pageSize, m_PageSize);
        EXPECT_EQ(pages.pageCount, 3u);
        // The alignment is counted in pages: 32 with 4096-byte pages asks for a multiple of 131072
        // bytes.
        EXPECT_EQ(uintptr_t(pages.address) % (c.alignment * m_PageSize), 0u) << c.alignment;
        EXPECT_EQ(ReservedBytes(pages.address), c.reservedPages * m_PageSize) << c.alignment;
        memset(pages.address, 0xA5, 3 * m_PageSize); // committed read-write, all three pages
    }
}

TEST_F(PelorinMemoryTests, AllocatedPagesTakeTheRequestedState)
{
    struct Case
    {
        uint32_t pageState;
        DWORD state;
        DWORD protection; // 0: not committed, no protection to read
    };
    // A decommitted allocation still reserves its addresses, so it returns a valid pointer that
    // must not be read or written yet.
    for (const Case& c :
         {Case{kPelorinPageDecommitted, MEM_RESERVE, 0}, Case{kPelorinPageReadOnly, MEM_COMMIT, PAGE_READONLY},
          Case{kPelorinPageReadWrite, MEM_COMMIT, PAGE_READWRITE}})
    {
        Pelorin_ErrorState state = {};
        const Pelorin_PageAllocation pages = Pelorin_Memory_AllocatePagesEx(m_PageSize, 2, 1, c.pageState, 0, &state);
        Keep(pages.address);
        ASSERT_NE(pages.address, nullptr) << c.pageState;
        EXPECT_EQ(StateAt(pages.address), c.state) << c.pageState;
        if (c.protection != 0)
            EXPECT_EQ(ProtectionAt(pages.address), c.protection) << c.pageState;
    }
}

TEST_F(PelorinMemoryTests, FailedAllocationGivesZerosAndTheError)
{
    struct Case
    {
        uint64_t pageSize, pageCount, alignment;
        uint32_t pageState;
        uint32_t expected;
    };
    const uint64_t page = SystemPageSize();
    // The last two rows ask for the same amount: 1 page and 2^35 - 1 pages of padding make 2^35
    // pages, or 2^47 bytes with 4096-byte pages. That still fits in 64 bits, so these rows fail on
    // the size of the address space and not on arithmetic.
    const Case cases[] = {
        {page, 0, 1, kPelorinPageReadWrite, kPelorinErrorEmptyPageRange},
        {page * 2, 1, 1, kPelorinPageReadWrite, kPelorinErrorUnsupportedPageSize},
        {page, 1, 3, kPelorinPageReadWrite, kPelorinErrorInvalidArgument},
        {page, 1, 1, 3, kPelorinErrorUnsupportedPageState},
        {page, 1ull << 35, 1, kPelorinPageReadWrite, kPelorinErrorOutOfMemory}, // above the address space
        {page, 1, 1ull << 35, kPelorinPageReadWrite, kPelorinErrorOutOfMemory}, // the padding makes it too big
    };
    for (const Case& c : cases)
    {
        Pelorin_ErrorState state = {};
        const Pelorin_PageAllocation pages =
            Pelorin_Memory_AllocatePagesEx(c.pageSize, c.pageCount, c.alignment, c.pageState, 0, &state);
        // Does nothing for the expected null, but frees the pages if a case succeeds against
        // expectation.
        Keep(pages.address);
        EXPECT_EQ(pages.address, nullptr);
        EXPECT_EQ(pages.pageSize, 0u);
        EXPECT_EQ(pages.pageCount, 0u);
        EXPECT_EQ(state.errorCode, c.expected) << c.pageCount << " " << c.alignment << " " << c.pageState;
    }
}

TEST_F(PelorinMemoryTests, PaddingThatOverflowsIsAnInvalidArgument)
{
    Pelorin_ErrorState state = {};
    // 2^60 pages of 4096 bytes are already 2^72 bytes. Unlike a page count that overflows in the
    // range check, which gives out of memory, overflow in this calculation is reported as an
    // invalid argument.
    EXPECT_EQ(
        Pelorin_MemoryState_Utils_GetReservedByteCountWithAlignmentPadding(m_PageSize, 1ull << 60, 1ull << 20, &state),
        0u);
    EXPECT_EQ(state.errorCode, kPelorinErrorInvalidArgument);

    Pelorin_ErrorState fits = {};
    // 3 pages plus 31 of padding.
    EXPECT_EQ(Pelorin_MemoryState_Utils_GetReservedByteCountWithAlignmentPadding(m_PageSize, 3, 32, &fits),
              34 * m_PageSize);
    EXPECT_EQ(fits.errorCode, kPelorinErrorNone);
}

TEST_F(PelorinMemoryTests, WrongPageSizeChangesNothingAndALaterErrorIsNotRecorded)
{
    Pelorin_ErrorState state = {};
    const Pelorin_PageAllocation pages =
        Pelorin_Memory_AllocatePagesEx(m_PageSize, 1, 1, kPelorinPageReadWrite, 0, &state);
    Keep(pages.address);
    ASSERT_NE(pages.address, nullptr);

    // The size is refused before any page is touched, so the page must still be committed.
    Pelorin_Memory_SetPageStateEx(pages.address, m_PageSize * 2, 1, kPelorinPageDecommitted, 0, &state);
    EXPECT_EQ(state.errorCode, kPelorinErrorUnsupportedPageSize);
    EXPECT_EQ(StateAt(pages.address), DWORD(MEM_COMMIT));
    const uint32_t line = state.line;

    // 7 is not a valid page state, but the record already holds an error and must keep both its
    // code and its line.
    Pelorin_Memory_SetPageStateEx(pages.address, m_PageSize, 1, 7, 0, &state);
    EXPECT_EQ(state.errorCode, kPelorinErrorUnsupportedPageSize);
    EXPECT_EQ(state.line, line);
    // Once the record holds an error, nothing changes.
    Pelorin_Memory_SetPageStateEx(pages.address, m_PageSize, 1, kPelorinPageDecommitted, 0, &state);
    // The arguments of the last call were valid, so it is the earlier error that kept the page
    // committed.
    EXPECT_EQ(StateAt(pages.address), DWORD(MEM_COMMIT));
}

TEST_F(PelorinMemoryTests, SetPageStateChecksItsRange)
{
    struct Case
    {
        void* address;
        uint64_t pageCount;
        uint32_t pageState;
        uint32_t expected;
    };
    // A null address or a count of 0 succeeds without work. With 4096-byte pages, 2^60 pages
    // overflow 64 bits and give out of memory, while 2^40 pages are 2^52 bytes, which can be
    // computed but lie beyond the process's addresses.
    const Case cases[] = {
        {nullptr, 4, kPelorinPageReadWrite, kPelorinErrorNone}, // nothing to do
        {reinterpret_cast<void*>(0x10000), 0, kPelorinPageReadWrite, kPelorinErrorNone},
        {reinterpret_cast<void*>(0x10000), 1ull << 60, kPelorinPageReadWrite, kPelorinErrorOutOfMemory},
        {reinterpret_cast<void*>(0x10000), 1, 9, kPelorinErrorUnsupportedPageState},
        {reinterpret_cast<void*>(0x10000), 1ull << 40, kPelorinPageReadWrite, kPelorinErrorInvalidAddressRange},
    };
    for (const Case& c : cases)
    {
        Pelorin_ErrorState state = {};
        Pelorin_Memory_SetPageStateEx(c.address, m_PageSize, c.pageCount, c.pageState, 0, &state);
        EXPECT_EQ(state.errorCode, c.expected) << c.pageCount << " " << c.pageState;
    }
}

TEST_F(PelorinMemoryTests, CommitOfFreeAddressesReportsTheWin32Error)
{
    Pelorin_ErrorState state = {};
    const Pelorin_PageAllocation pages =
        Pelorin_Memory_AllocatePagesEx(m_PageSize, 1, 1, kPelorinPageDecommitted, 0, &state);
    ASSERT_NE(pages.address, nullptr);
    // Released here and therefore not given to Keep, which would lead to a second release. Without
    // alignment padding the address is also the base that VirtualFree needs.
    ASSERT_TRUE(VirtualFree(pages.address, 0, MEM_RELEASE));

    // The addresses are no longer reserved, so the commit itself fails. The state is still free of
    // errors after the allocation, which lets this one be recorded.
    Pelorin_Memory_SetPageStateEx(pages.address, m_PageSize, 1, kPelorinPageReadWrite, 0, &state);
    EXPECT_NE(state.errorCode, kPelorinErrorNone);
    EXPECT_EQ(state.nativeErrorFlag, 1u);
    EXPECT_EQ(state.nativeErrorCode, uint32_t(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(state.errorCode, kPelorinErrorInvalidAddressRange);
}

TEST_F(PelorinMemoryTests, SetPageStateForRangeRoundsUpToWholePages)
{
    Pelorin_ErrorState state = {};
    const Pelorin_PageAllocation pages =
        Pelorin_Memory_AllocatePagesEx(m_PageSize, 3, 1, kPelorinPageReadWrite, 0, &state);
    Keep(pages.address);
    ASSERT_NE(pages.address, nullptr);
    auto* bytes = static_cast<uint8_t*>(pages.address);

    // One byte rounds up to one page: the first page is decommitted and its neighbour stays.
    EXPECT_EQ(SetPageStateForRange(bytes, 1, kPelorinPageDecommitted), kPelorinErrorNone);
    EXPECT_EQ(StateAt(bytes), DWORD(MEM_RESERVE));
    EXPECT_EQ(StateAt(bytes + m_PageSize), DWORD(MEM_COMMIT));

    // One byte more than a page takes two pages, so the third page of the allocation goes as well.
    EXPECT_EQ(SetPageStateForRange(bytes + m_PageSize, m_PageSize + 1, kPelorinPageDecommitted), kPelorinErrorNone);
    EXPECT_EQ(StateAt(bytes + 2 * m_PageSize), DWORD(MEM_RESERVE));

    // An exact multiple is not rounded further. The writes to the first and last byte would fault
    // if either page had not been committed again.
    EXPECT_EQ(SetPageStateForRange(bytes, 2 * m_PageSize, kPelorinPageReadWrite), kPelorinErrorNone);
    bytes[0] = 1;
    bytes[2 * m_PageSize - 1] = 1;
    // This form counts in bytes and returns the error code, without an error state from the
    // caller.
    EXPECT_EQ(SetPageStateForRange(bytes, 1, 5), kPelorinErrorUnsupportedPageState);
}

TEST(PageStateToNativeStateTests, StatesMapOntoProtections)
{
    struct Case
    {
        uint32_t pageState;
        uint32_t protection;
    };
    // Two states share PAGE_NOACCESS, so the protection alone cannot tell them apart. Zero is no
    // Windows protection and marks a refused state, here 3 and 16.
    const Case cases[] = {
        {kPelorinPageDecommitted, PAGE_NOACCESS},
        {kPelorinPageReservedNoAccess, PAGE_NOACCESS},
        {kPelorinPageReadOnly, PAGE_READONLY},
        {kPelorinPageReadWrite, PAGE_READWRITE},
        {kPelorinPageExecuteRead, PAGE_EXECUTE_READ},
        {kPelorinPageExecuteReadWrite, PAGE_EXECUTE_READWRITE},
        {3, 0},
        {16, 0},
    };
    for (const Case& c : cases)
    {
        Pelorin_ErrorState state = {};
        EXPECT_EQ(PageStateToNativeState(c.pageState, 0, &state), c.protection) << c.pageState;
        EXPECT_EQ(state.errorCode, c.protection == 0 ? kPelorinErrorUnsupportedPageState : kPelorinErrorNone);
    }
    Pelorin_ErrorState state = {};
    // Extra flags are merged into the result, but their low byte, where the basic protections
    // live, is dropped. PAGE_GUARD passes through and 0xFF cannot alter the requested read-write.
    EXPECT_EQ(PageStateToNativeState(kPelorinPageReadWrite, PAGE_GUARD | 0xFF, &state),
              uint32_t(PAGE_READWRITE | PAGE_GUARD));
}
} // namespace
