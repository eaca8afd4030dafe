/*
 * Records page-layer errors in a caller-owned record and translates Win32 errors into the layer's
 * own codes. The raising functions all end in one helper that keeps the first error, so callers
 * can run several checks in a row and test the record once. The range validator reports through
 * the same path and signals failure by returning 0.
 */
#include "External/pelorin/pelorin/Source/PelorinErrorState.h"

#include "External/pelorin/pelorin/Source/PelorinMemory.h"

#include <limits>

namespace
{
// The Win32 errors the page layer tells apart (winerror.h values, so this file stays portable).
constexpr uint32_t kWin32AccessDenied = 5;
constexpr uint32_t kWin32NotEnoughMemory = 8;
constexpr uint32_t kWin32OutOfMemory = 14;
constexpr uint32_t kWin32InvalidParameter = 87;
constexpr uint32_t kWin32InvalidAddress = 487;
constexpr uint32_t kWin32CommitmentLimit = 1455;
constexpr uint32_t kWin32DynamicCodeBlocked = 1655;

// A null record discards the error without a trace. The location is passed down from the public
// function's default argument, so it names the line that raised the error and not this helper.
void Record(Pelorin_ErrorState* state, uint32_t errorCode, uint32_t nativeErrorCode, uint32_t nativeErrorFlag,
            const std::source_location& where)
{
    if (state == nullptr || Pelorin_ErrorState_HasError(state))
        return;
    state->file = where.file_name();
    state->function = where.function_name();
    state->line = where.line();
    state->column = where.column();
    state->nativeErrorCode = nativeErrorCode;
    state->reserved = 0;
    state->errorCode = errorCode;
    state->nativeErrorFlag = nativeErrorFlag;
}

// Errors without a case of their own, 87 among them, become kPelorinErrorUnexpected; the callers
// store the original number beside the mapped code, so it is not lost.
uint32_t MapVirtualMemoryError(uint32_t win32Error)
{
    switch (win32Error)
    {
    case kWin32NotEnoughMemory:
    case kWin32OutOfMemory:
    case kWin32CommitmentLimit:
        return kPelorinErrorOutOfMemory;
    case kWin32InvalidAddress:
        return kPelorinErrorInvalidAddressRange;
    case kWin32AccessDenied:
    case kWin32DynamicCodeBlocked:
        return kPelorinErrorUnsupportedPageState;
    default:
        return kPelorinErrorUnexpected;
    }
}
} // namespace

void Pelorin_ErrorState_Raise(Pelorin_ErrorState* state, uint32_t errorCode, std::source_location where)
{
    Record(state, errorCode, 0, 0, where);
}

void Pelorin_ErrorState_RaiseNative(Pelorin_ErrorState* state, uint32_t errorCode, uint32_t nativeErrorCode,
                                    std::source_location where)
{
    Record(state, errorCode, nativeErrorCode, 1, where);
}

uint64_t Pelorin_ErrorState_Validate_PageRange(uint64_t pageSize, uint64_t pageCount, uint64_t alignment,
                                               const uint64_t* supportedPageSizes, size_t supportedPageSizeCount,
                                               Pelorin_ErrorState* state)
{
    if (pageCount == 0)
    {
        Pelorin_ErrorState_Raise(state, kPelorinErrorEmptyPageRange);
        return 0;
    }
    bool supported = false;
    for (size_t i = 0; i < supportedPageSizeCount; ++i)
        supported = supported || supportedPageSizes[i] == pageSize;
    if (!supported)
    {
        Pelorin_ErrorState_Raise(state, kPelorinErrorUnsupportedPageSize);
        return 0;
    }
    // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, 12 & 11 is 8
    // and is refused. Zero needs its own test because it would pass the bit test.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0)
    {
        Pelorin_ErrorState_Raise(state, kPelorinErrorInvalidArgument);
        return 0;
    }
    // Dividing avoids a product that could wrap. With 4096-byte pages, 2^52 pages give a quotient
    // of 4095 and are refused, while 2^52 - 1 pages give 4096 and pass.
    const uint64_t largestPage = std::numeric_limits<uint64_t>::max() / pageCount;
    if (largestPage < pageSize)
    {
        Pelorin_ErrorState_Raise(state, kPelorinErrorOutOfMemory);
        return 0;
    }
    if (largestPage < alignment)
    {
        Pelorin_ErrorState_Raise(state, kPelorinErrorInvalidArgument);
        return 0;
    }
    return largestPage;
}

void Pelorin_Memory_RaiseVirtualMemoryError(uint32_t pageState, Pelorin_ErrorState* state, uint32_t win32Error,
                                            std::source_location where)
{
    // Error 87 says little by itself, so the requested state decides: for an executable state it
    // is recorded as an unsupported state, for the others it falls through to the general mapping.
    const bool executable = pageState == kPelorinPageExecuteRead || pageState == kPelorinPageExecuteReadWrite;
    if (win32Error == kWin32InvalidParameter && executable)
    {
        Record(state, kPelorinErrorUnsupportedPageState, win32Error, 1, where);
        return;
    }
    Record(state, MapVirtualMemoryError(win32Error), win32Error, 1, where);
}

void Pelorin_Memory_RaiseVirtualMemoryError(Pelorin_ErrorState* state, uint32_t win32Error, std::source_location where)
{
    Record(state, MapVirtualMemoryError(win32Error), win32Error, 1, where);
}
