#pragma once

#include <cstdint>

struct CpuIdRegisters
{
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

enum CpuIdLeafSlot
{
    kCpuIdLeaf0 = 0,
    kCpuIdLeaf1 = 1,
    kCpuIdLeaf7 = 2,
    kCpuIdLeaf80000001 = 3,
};

// Filled once by a static initialiser before WinMain; written at no other time.
extern CpuIdRegisters g_CpuFeatureFlags[4];

void InitCpuFeatureFlags();

// ECX bit 29 of leaf 0x80000001.
bool CpuHasMonitorX();
