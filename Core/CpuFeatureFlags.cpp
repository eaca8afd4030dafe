/*
 * Reads four CPUID leaves into a global table during static initialisation, so later feature tests
 * are plain memory reads.
 */
#include "Core/CpuFeatureFlags.h"

#include <cpuid.h>

CpuIdRegisters g_CpuFeatureFlags[4];

namespace
{
void QueryCpuId(uint32_t leaf, CpuIdRegisters& out)
{
    __cpuid_count(leaf, 0, out.eax, out.ebx, out.ecx, out.edx);
}

// Initialisers in other translation units may run before this one and would then still read zeros.
struct CpuFeatureFlagsInitializer
{
    CpuFeatureFlagsInitializer() { InitCpuFeatureFlags(); }
} g_CpuFeatureFlagsInitializer;
} // namespace

void InitCpuFeatureFlags()
{
    QueryCpuId(0, g_CpuFeatureFlags[kCpuIdLeaf0]);
    QueryCpuId(1, g_CpuFeatureFlags[kCpuIdLeaf1]);
    QueryCpuId(7, g_CpuFeatureFlags[kCpuIdLeaf7]);
    QueryCpuId(0x80000001u, g_CpuFeatureFlags[kCpuIdLeaf80000001]);
}

bool CpuHasMonitorX()
{
    return (g_CpuFeatureFlags[kCpuIdLeaf80000001].ecx & (1u << 29)) != 0;
}
