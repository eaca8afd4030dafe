#pragma once

#include "External/pelorin/pelorin/Source/PelorinErrorState.h"

#include <cstdint>

// The page layer: reservation, commit and decommit of whole operating-system pages. Every call
// takes the caller's error record (see PelorinErrorState.h) and keeps nothing between calls, so
// it may be called from any thread. Nothing here allocates from a heap.

// Page states. Bits of the modifier flags above the low byte are added to the protection; every
// caller passes 0.
constexpr uint32_t kPelorinPageDecommitted = 0;
constexpr uint32_t kPelorinPageReservedNoAccess = 1;
constexpr uint32_t kPelorinPageReadOnly = 2;
constexpr uint32_t kPelorinPageReadWrite = 4;
constexpr uint32_t kPelorinPageExecuteRead = 18;
constexpr uint32_t kPelorinPageExecuteReadWrite = 20;

// Reservations end below this many bytes, the user address space of a 64-bit process.
constexpr uint64_t kPelorinMaximumRangeBytes = 0x7FFFFFFEFFFFull;

struct Pelorin_SystemMemoryInfo
{
    uint64_t pageSize;              // the only page size the layer supports
    uint64_t allocationGranularity; // where a fresh reservation may start
};

// Where the layer learns the system's page size and granularity: GetNativeSystemInfo, unless a
// test put another source in place. Returns the source it replaces; null restores the system's.
using Pelorin_SystemMemoryInfoSource = Pelorin_SystemMemoryInfo (*)();
Pelorin_SystemMemoryInfoSource Pelorin_SetSystemMemoryInfoSource(Pelorin_SystemMemoryInfoSource source);
Pelorin_SystemMemoryInfo Pelorin_GetSystemMemoryInfo();

struct Pelorin_PageAllocation
{
    void* address;
    uint64_t pageSize;
    uint64_t pageCount;
};

// The Win32 protection for a page state, plus the modifier bits above the low byte; 0 with
// kPelorinErrorUnsupportedPageState recorded for any other state.
uint32_t PageStateToNativeState(uint32_t pageState, uint32_t modifierFlags, Pelorin_ErrorState* state);

// pageSize × (pageCount + alignment − 1): room for pageCount pages at an aligned start anywhere in
// the reservation. 0 with kPelorinErrorInvalidArgument recorded when that overflows.
uint64_t Pelorin_MemoryState_Utils_GetReservedByteCountWithAlignmentPadding(uint64_t pageSize, uint64_t pageCount,
                                                                            uint64_t alignment,
                                                                            Pelorin_ErrorState* state);

// Reserves pageCount pages of the system page size starting at a multiple of pageSize × alignment
// and puts them in pageState. All zero on failure, with nothing left reserved. The reservation
// is released as a whole (VirtualFree with MEM_RELEASE on the reservation's base, which is below
// the returned address when padding was needed).
Pelorin_PageAllocation Pelorin_Memory_AllocatePagesEx(uint64_t pageSize, uint64_t pageCount, uint64_t alignment,
                                                      uint32_t pageState, uint32_t modifierFlags,
                                                      Pelorin_ErrorState* state);

// Puts committed or reserved pages in pageState; state 0 decommits them. A null address or no
// pages does nothing. Nothing changes once the record holds an error.
void Pelorin_Memory_SetPageStateEx(void* address, uint64_t pageSize, uint64_t pageCount, uint32_t pageState,
                                   uint32_t modifierFlags, Pelorin_ErrorState* state);

// Rounds byteCount up to whole system pages and sets their state with a fresh error record.
// Gives that record's error code.
uint32_t SetPageStateForRange(void* address, uint64_t byteCount, uint32_t pageState);
