/*
 * Reserves, commits and decommits page ranges through the Windows virtual-memory calls. An
 * allocation validates its arguments, reserves address space with room for the alignment, and then
 * hands the aligned range to the state setter, which is also callable directly. Errors travel in
 * the caller's record, which must be non-null and hold no error on entry, because an earlier error
 * stops the work. Page size and granularity come from one replaceable source.
 */
#include "External/pelorin/pelorin/Source/PelorinMemory.h"

#include <atomic>
#include <windows.h>

namespace
{
Pelorin_SystemMemoryInfo ReadNativeSystemInfo()
{
    SYSTEM_INFO info = {};
    GetNativeSystemInfo(&info);
    return {info.dwPageSize, info.dwAllocationGranularity};
}

// Replaced only by tests, while no other thread uses the layer.
std::atomic<Pelorin_SystemMemoryInfoSource> g_SystemMemoryInfoSource{&ReadNativeSystemInfo};

bool MultiplyFits(uint64_t a, uint64_t b, uint64_t& product)
{
    return !__builtin_mul_overflow(a, b, &product);
}
} // namespace

Pelorin_SystemMemoryInfoSource Pelorin_SetSystemMemoryInfoSource(Pelorin_SystemMemoryInfoSource source)
{
    // Gives back the previous source so that it can be restored later; null reinstates the native
    // one.
    return g_SystemMemoryInfoSource.exchange(source != nullptr ? source : &ReadNativeSystemInfo);
}

Pelorin_SystemMemoryInfo Pelorin_GetSystemMemoryInfo()
{
    return g_SystemMemoryInfoSource.load()();
}

uint32_t PageStateToNativeState(uint32_t pageState, uint32_t modifierFlags, Pelorin_ErrorState* state)
{
    uint32_t protection = 0;
    switch (pageState)
    {
    // Decommitting uses no protection, but the state still needs a non-zero value here because 0
    // is the failure result.
    case kPelorinPageDecommitted:
    case kPelorinPageReservedNoAccess:
        protection = PAGE_NOACCESS;
        break;
    case kPelorinPageReadOnly:
        protection = PAGE_READONLY;
        break;
    case kPelorinPageReadWrite:
        protection = PAGE_READWRITE;
        break;
    case kPelorinPageExecuteRead:
        protection = PAGE_EXECUTE_READ;
        break;
    case kPelorinPageExecuteReadWrite:
        protection = PAGE_EXECUTE_READWRITE;
        break;
    default:
        Pelorin_ErrorState_Raise(state, kPelorinErrorUnsupportedPageState);
        return 0;
    }
    // The base protections live in the low byte, so masking it lets modifiers add flags without
    // changing the access: read-write 0x04 with modifiers 0x140 gives 0x104.
    return protection | (modifierFlags & ~0xFFu);
}

uint64_t Pelorin_MemoryState_Utils_GetReservedByteCountWithAlignmentPadding(uint64_t pageSize, uint64_t pageCount,
                                                                            uint64_t alignment,
                                                                            Pelorin_ErrorState* state)
{
    // Sliding to an aligned start skips at most alignment - 1 pages. For 3 pages of 4096 bytes
    // aligned to 32 pages, 34 pages or 139264 bytes are reserved.
    uint64_t paddedPages = 0;
    uint64_t bytes = 0;
    if (alignment == 0 || __builtin_add_overflow(pageCount, alignment - 1, &paddedPages) ||
        !MultiplyFits(pageSize, paddedPages, bytes))
    {
        Pelorin_ErrorState_Raise(state, kPelorinErrorInvalidArgument);
        return 0;
    }
    return bytes;
}

Pelorin_PageAllocation Pelorin_Memory_AllocatePagesEx(uint64_t pageSize, uint64_t pageCount, uint64_t alignment,
                                                      uint32_t pageState, uint32_t modifierFlags,
                                                      Pelorin_ErrorState* state)
{
    const Pelorin_SystemMemoryInfo system = Pelorin_GetSystemMemoryInfo();
    if (Pelorin_ErrorState_Validate_PageRange(pageSize, pageCount, alignment, &system.pageSize, 1, state) == 0)
        return {};
    // The protection is discarded here; the call refuses an unknown state before any address space
    // is reserved.
    if (PageStateToNativeState(pageState, modifierFlags, state) == 0)
        return {};

    // A fresh reservation starts on the allocation granularity; only a coarser alignment needs
    // room to slide the start up to it.
    uint64_t alignmentBytes = 0;
    const bool alignmentFits = MultiplyFits(pageSize, alignment, alignmentBytes);
    uint64_t reserveBytes = pageSize * pageCount; // cannot overflow once the range is valid
    // If the alignment in bytes overflows, the padded size overflows too, since it covers at least
    // that many pages. The function then returns before the wrapped alignmentBytes can be used as
    // a divisor below.
    if (!alignmentFits || system.allocationGranularity < alignmentBytes)
    {
        reserveBytes =
            Pelorin_MemoryState_Utils_GetReservedByteCountWithAlignmentPadding(pageSize, pageCount, alignment, state);
        if (reserveBytes == 0)
            return {};
    }
    if (reserveBytes > kPelorinMaximumRangeBytes)
    {
        Pelorin_ErrorState_Raise(state, kPelorinErrorOutOfMemory);
        return {};
    }

    void* base = VirtualAlloc(nullptr, SIZE_T(reserveBytes), MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr)
    {
        Pelorin_Memory_RaiseVirtualMemoryError(state, GetLastError());
        return {};
    }
    const uint64_t start = uint64_t(uintptr_t(base));
    // Rounds up to the alignment: a start of 0x30000 with 0x20000 alignment bytes gives 0x40000. A
    // start that is already aligned stays where it is.
    const uint64_t aligned = (start + alignmentBytes - 1) / alignmentBytes * alignmentBytes;
    void* address = reinterpret_cast<void*>(uintptr_t(aligned));
    Pelorin_Memory_SetPageStateEx(address, pageSize, pageCount, pageState, modifierFlags, state);
    if (Pelorin_ErrorState_HasError(state))
    {
        // MEM_RELEASE takes the base of the reservation and size 0, so the aligned address would
        // not do here.
        VirtualFree(base, 0, MEM_RELEASE);
        return {};
    }
    return {address, pageSize, pageCount};
}

// A null address or zero pages is a no-op that records no error.
void Pelorin_Memory_SetPageStateEx(void* address, uint64_t pageSize, uint64_t pageCount, uint32_t pageState,
                                   uint32_t modifierFlags, Pelorin_ErrorState* state)
{
    if (address == nullptr || pageCount == 0)
        return;
    uint64_t bytes = 0;
    // The checks run on after a failure because the record keeps only the first error; the single
    // test below covers them together, before any system call.
    if (pageSize != Pelorin_GetSystemMemoryInfo().pageSize)
        Pelorin_ErrorState_Raise(state, kPelorinErrorUnsupportedPageSize);
    else if (!MultiplyFits(pageSize, pageCount, bytes))
        Pelorin_ErrorState_Raise(state, kPelorinErrorOutOfMemory);
    const uint32_t protection = PageStateToNativeState(pageState, modifierFlags, state);
    if (bytes > kPelorinMaximumRangeBytes)
        Pelorin_ErrorState_Raise(state, kPelorinErrorInvalidAddressRange);
    if (Pelorin_ErrorState_HasError(state))
        return;

    if (pageState == kPelorinPageDecommitted)
    {
        // MEM_DECOMMIT gives up the storage but keeps the addresses reserved, so the range can be
        // committed again later.
        if (!VirtualFree(address, SIZE_T(bytes), MEM_DECOMMIT))
            Pelorin_Memory_RaiseVirtualMemoryError(state, GetLastError());
        return;
    }
    // Committing pages that are already committed succeeds, so the caller need not know their
    // current state.
    if (VirtualAlloc(address, SIZE_T(bytes), MEM_COMMIT, protection) == nullptr)
        Pelorin_Memory_RaiseVirtualMemoryError(pageState, state, GetLastError());
}

uint32_t SetPageStateForRange(void* address, uint64_t byteCount, uint32_t pageState)
{
    const uint64_t pageSize = Pelorin_GetSystemMemoryInfo().pageSize;
    Pelorin_ErrorState state = {};
    // Rounds up to whole pages without a sum that could overflow: with 4096-byte pages, 5000 bytes
    // take 2 pages and 8192 also take 2. Zero bytes give zero pages, which returns success without
    // any work.
    const uint64_t pageCount = byteCount / pageSize + (byteCount % pageSize != 0 ? 1 : 0);
    Pelorin_Memory_SetPageStateEx(address, pageSize, pageCount, pageState, 0, &state);
    return state.errorCode;
}
