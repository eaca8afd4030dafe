#pragma once

// Forced into every mimalloc source (-include): its operating-system memory calls go to the
// runtime's page layer instead of straight to the system.
//
// - VirtualAlloc and VirtualFree: reservations come from Pelorin_Memory_AllocatePagesEx, commits
//   are mapped through the page layer's error codes, decommits go through SetPageStateForRange,
//   and a release always frees the whole reservation.
// - GetSystemInfo: mimalloc reads the system once, from its own process initialisation, after it
//   has read its options and before it uses any of them; that is where the runtime finishes the
//   allocator's set-up (MimallocSetup.h).
// - GetProcAddress: the extended reservation calls (VirtualAlloc2 and the native huge-page call)
//   are reported missing, so mimalloc never reserves memory around the page layer.

#include <windows.h>

#include "MimallocOsLayer.h"

#undef VirtualAlloc
#undef VirtualFree
#undef GetSystemInfo
#undef GetProcAddress
#define VirtualAlloc MimallocOs_VirtualAlloc
#define VirtualFree MimallocOs_VirtualFree
#define GetSystemInfo MimallocOs_GetSystemInfo
#define GetProcAddress MimallocOs_GetProcAddress
