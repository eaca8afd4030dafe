#pragma once

// The operating-system calls of mimalloc, taken through the runtime's page layer. mimalloc is
// compiled with MimallocOsRedirect.h forced in, which points its VirtualAlloc, VirtualFree,
// GetSystemInfo and GetProcAddress calls at the functions below; its sources stay as Debian ships
// them. Included from C (mimalloc) and C++ alike.

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // What mimalloc asked of the operating system since the process started. Relaxed counters: they
    // only ever grow, and a reader sees each one at some recent value.
    typedef struct MimallocOsCounters
    {
        uint64_t reservations; // reservations made through Pelorin_Memory_AllocatePagesEx
        uint64_t releases;     // whole reservations released
        uint64_t commits;      // commits of pages inside a reservation
        uint64_t decommits;    // decommits through SetPageStateForRange
        uint64_t resets;       // pages whose contents mimalloc gave up but keeps committed
        uint64_t refusals;     // requests the layer does not serve (large pages, unknown calls)
    } MimallocOsCounters;

    MimallocOsCounters GetMimallocOsCounters(void);

#ifdef _WINDOWS_
    void* WINAPI MimallocOs_VirtualAlloc(void* address, SIZE_T size, DWORD allocationType, DWORD protection);
    BOOL WINAPI MimallocOs_VirtualFree(void* address, SIZE_T size, DWORD freeType);
    void WINAPI MimallocOs_GetSystemInfo(SYSTEM_INFO* info);
    FARPROC WINAPI MimallocOs_GetProcAddress(HMODULE module, const char* name);
#endif

#ifdef __cplusplus
}
#endif
