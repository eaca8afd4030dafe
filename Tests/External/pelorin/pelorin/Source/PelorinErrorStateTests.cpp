/*
 * Checks which error ends up in a Pelorin_ErrorState when a page request is invalid or a Win32
 * memory call has failed. Range validation returns the largest allowed alignment or zero, and the
 * Win32 mapping translates a system error into the library's own code while keeping the original.
 * The record holds on to its first error, so each table row starts with a zeroed one.
 */
#include "External/pelorin/pelorin/Source/PelorinErrorState.h"

#include "External/pelorin/pelorin/Source/PelorinMemory.h"

#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace
{
constexpr uint64_t kPage = 4096;
constexpr uint64_t kSupported[] = {kPage};

TEST(PelorinErrorStateTests, ValidatePageRangeReportsTheFirstFailingCheck)
{
    struct Case
    {
        uint64_t pageSize, pageCount, alignment;
        uint32_t expected;
    };
    // 2^53 pages of 4096 bytes are 2^65 bytes, too many for 64 bits. For 2^40 pages the limit is
    // the 64-bit maximum divided by 2^40, which is 2^24 - 1, so an alignment of 2^24 is just one
    // too large.
    const Case cases[] = {
        {kPage, 0, 3, kPelorinErrorEmptyPageRange},                    // an empty range before anything else
        {8192, 1, 1, kPelorinErrorUnsupportedPageSize},                // a page size not in the list
        {kPage, 1, 0, kPelorinErrorInvalidArgument},                   // no alignment
        {kPage, 1, 12, kPelorinErrorInvalidArgument},                  // not a power of two
        {kPage, 1ull << 53, 1, kPelorinErrorOutOfMemory},              // pages beyond 64 bits of bytes
        {kPage, 1ull << 40, 1ull << 24, kPelorinErrorInvalidArgument}, // alignment too large
        {kPage, 3, 16, kPelorinErrorNone},
    };
    for (const Case& c : cases)
    {
        Pelorin_ErrorState state = {};
        const uint64_t largest =
            Pelorin_ErrorState_Validate_PageRange(c.pageSize, c.pageCount, c.alignment, kSupported, 1, &state);
        EXPECT_EQ(state.errorCode, c.expected) << c.pageSize << " " << c.pageCount << " " << c.alignment;
        // Zero is the failure value, so a caller can test the result without reading the state.
        EXPECT_EQ(largest == 0, c.expected != kPelorinErrorNone);
        // These errors come from checking arguments, not from a system call, so the native error
        // flag stays clear.
        EXPECT_EQ(state.nativeErrorFlag, 0u);
    }
    Pelorin_ErrorState state = {};
    EXPECT_EQ(Pelorin_ErrorState_Validate_PageRange(kPage, 3, 1, kSupported, 1, &state),
              std::numeric_limits<uint64_t>::max() / 3);
}

TEST(PelorinErrorStateTests, VirtualMemoryErrorsMapOntoThePageLayerCodes)
{
    struct Case
    {
        uint32_t win32Error;
        uint32_t pageState; // kNoPageState: the form without a page state
        uint32_t expected;
    };
    constexpr uint32_t kNoPageState = 0xFFFF;
    // The Win32 code alone does not always decide. Code 87 means an unsupported page state when an
    // execute state was requested, but an unexpected error for read-write or when no state is
    // given.
    const Case cases[] = {
        {8, kNoPageState, kPelorinErrorOutOfMemory},
        {14, kPelorinPageReadWrite, kPelorinErrorOutOfMemory},
        {1455, kPelorinPageReadWrite, kPelorinErrorOutOfMemory},
        {487, kNoPageState, kPelorinErrorInvalidAddressRange},
        {5, kPelorinPageReadWrite, kPelorinErrorUnsupportedPageState},
        {1655, kPelorinPageExecuteRead, kPelorinErrorUnsupportedPageState},
        {87, kPelorinPageExecuteRead, kPelorinErrorUnsupportedPageState},
        {87, kPelorinPageExecuteReadWrite, kPelorinErrorUnsupportedPageState},
        {87, kPelorinPageReadWrite, kPelorinErrorUnexpected},
        {87, kNoPageState, kPelorinErrorUnexpected},
        {1234, kPelorinPageReadWrite, kPelorinErrorUnexpected},
    };
    for (const Case& c : cases)
    {
        Pelorin_ErrorState state = {};
        if (c.pageState == kNoPageState)
            Pelorin_Memory_RaiseVirtualMemoryError(&state, c.win32Error);
        else
            Pelorin_Memory_RaiseVirtualMemoryError(c.pageState, &state, c.win32Error);
        EXPECT_EQ(state.errorCode, c.expected) << c.win32Error << " state " << c.pageState;
        // The Win32 code is kept as it came, so the cause can still be read when the mapped code
        // is just the unexpected error.
        EXPECT_EQ(state.nativeErrorCode, c.win32Error);
        EXPECT_EQ(state.nativeErrorFlag, 1u);
        EXPECT_EQ(state.reserved, 0u);
    }
}

TEST(PelorinErrorStateTests, TheFirstErrorWins)
{
    Pelorin_ErrorState state = {};
    Pelorin_Memory_RaiseVirtualMemoryError(kPelorinPageReadWrite, &state, 1455);
    const uint32_t line = state.line;
    Pelorin_ErrorState_Raise(&state, kPelorinErrorInvalidArgument);
    // Neither a plain error nor a second Win32 error may touch the record: code, native code and
    // line must all remain those of the first call.
    Pelorin_Memory_RaiseVirtualMemoryError(&state, 487);

    EXPECT_EQ(state.errorCode, kPelorinErrorOutOfMemory);
    EXPECT_EQ(state.nativeErrorCode, 1455u);
    EXPECT_EQ(state.nativeErrorFlag, 1u);
    EXPECT_EQ(state.line, line);
    // The recorded position is the caller's, in this test. Just the file name is searched for,
    // because the folders before it depend on how the compiler was called.
    EXPECT_NE(strstr(state.file, "PelorinErrorStateTests.cpp"), nullptr);
}
} // namespace
