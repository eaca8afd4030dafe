#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

// The error record of the page layer. A call fills it only while it holds no error, so the first
// error of a sequence of calls is the one the caller sees. The record belongs to the caller; the
// page layer keeps no state of its own, so any thread may use its own record at any time.
struct Pelorin_ErrorState
{
    const char* file; // where the error was raised
    const char* function;
    uint32_t line;
    uint32_t column;
    uint32_t nativeErrorCode; // the Win32 error, when nativeErrorFlag is 1
    uint64_t reserved;        // always 0
    uint32_t errorCode;       // 0 for success, else one of the Pelorin_Error codes
    uint32_t nativeErrorFlag; // 1 when nativeErrorCode is set
};
static_assert(sizeof(Pelorin_ErrorState) == 48);
static_assert(offsetof(Pelorin_ErrorState, function) == 8);
static_assert(offsetof(Pelorin_ErrorState, line) == 16);
static_assert(offsetof(Pelorin_ErrorState, column) == 20);
static_assert(offsetof(Pelorin_ErrorState, nativeErrorCode) == 24);
static_assert(offsetof(Pelorin_ErrorState, reserved) == 32);
static_assert(offsetof(Pelorin_ErrorState, errorCode) == 40);
static_assert(offsetof(Pelorin_ErrorState, nativeErrorFlag) == 44);

// Error codes of the page layer.
constexpr uint32_t kPelorinErrorNone = 0;
constexpr uint32_t kPelorinErrorOutOfMemory = 0x1000000; // also a size that overflows
constexpr uint32_t kPelorinErrorOutOfSystemResources = 0x1000001;
constexpr uint32_t kPelorinErrorInvalidAddressRange = 0x1000002;
constexpr uint32_t kPelorinErrorInvalidArgument = 0x2000000;
constexpr uint32_t kPelorinErrorUnsupportedPageSize = 0x2000001;
constexpr uint32_t kPelorinErrorEmptyPageRange = 0x2000002;
constexpr uint32_t kPelorinErrorUnsupportedPageState = 0x2000003; // or protection
constexpr uint32_t kPelorinErrorUnexpected = 0xFFFFFFFF;

inline bool Pelorin_ErrorState_HasError(const Pelorin_ErrorState* state)
{
    return state->errorCode != kPelorinErrorNone;
}

// Records an error unless the record already holds one.
void Pelorin_ErrorState_Raise(Pelorin_ErrorState* state, uint32_t errorCode,
                              std::source_location where = std::source_location::current());
void Pelorin_ErrorState_RaiseNative(Pelorin_ErrorState* state, uint32_t errorCode, uint32_t nativeErrorCode,
                                    std::source_location where = std::source_location::current());

// Checks a range of pageCount pages of pageSize bytes, aligned to alignment pages, against the
// supported page sizes. Gives the largest byte count a page of this range may have (the u64
// maximum divided by the page count), or 0 with the error recorded.
uint64_t Pelorin_ErrorState_Validate_PageRange(uint64_t pageSize, uint64_t pageCount, uint64_t alignment,
                                               const uint64_t* supportedPageSizes, size_t supportedPageSizeCount,
                                               Pelorin_ErrorState* state);

// Maps a Win32 error of a virtual-memory call onto the page layer's codes and records it with the
// native-error flag. The form with a page state also knows that ERROR_INVALID_PARAMETER on an
// executable state means the state is not supported.
void Pelorin_Memory_RaiseVirtualMemoryError(uint32_t pageState, Pelorin_ErrorState* state, uint32_t win32Error,
                                            std::source_location where = std::source_location::current());
void Pelorin_Memory_RaiseVirtualMemoryError(Pelorin_ErrorState* state, uint32_t win32Error,
                                            std::source_location where = std::source_location::current());
