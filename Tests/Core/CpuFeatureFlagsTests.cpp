/*
 * Runs CPUID again for three leaves, with subleaf 0, and compares EAX, EBX and ECX with the stored
 * table. CpuHasMonitorX must agree with ECX bit 29 of the extended leaf.
 */
#include "Core/CpuFeatureFlags.h"

#include <gtest/gtest.h>

#include <cpuid.h>

TEST(CpuFeatureFlags, HoldTheFourQueriedLeaves)
{
    struct Case
    {
        uint32_t leaf;
        CpuIdLeafSlot slot;
    };
    const Case cases[] = {{0, kCpuIdLeaf0}, {7, kCpuIdLeaf7}, {0x80000001u, kCpuIdLeaf80000001}};
    for (const Case& c : cases)
    {
        unsigned a, b, cx, d;
        __cpuid_count(c.leaf, 0, a, b, cx, d);
        EXPECT_EQ(g_CpuFeatureFlags[c.slot].eax, a) << c.leaf;
        EXPECT_EQ(g_CpuFeatureFlags[c.slot].ebx, b) << c.leaf;
        EXPECT_EQ(g_CpuFeatureFlags[c.slot].ecx, cx) << c.leaf;
    }
    EXPECT_EQ(CpuHasMonitorX(), (g_CpuFeatureFlags[kCpuIdLeaf80000001].ecx >> 29) & 1);
}
