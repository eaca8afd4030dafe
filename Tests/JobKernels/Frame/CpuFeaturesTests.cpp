/*
 * Checks how the CPU level, feature bits and vendor code are worked out from cpuid and xgetbv
 * answers. Most tests install a ScopedFakeCpu for one scope and then ask the getters, which run
 * the probe on first use and afterwards answer from its stored result. Each case therefore needs a
 * new ScopedFakeCpu, or it would read the previous answers. The fake's call counts show which
 * leaves were asked for, and the last test turns to the real processor.
 */
#include <gtest/gtest.h>

#include "JobKernels/Frame/CpuFeatures.h"
#include "Tests/JobKernels/Support/FakeCpu.h"

using namespace jobkernels;
using namespace jobkernels::testing;

namespace
{

struct LevelCase
{
    const char* what;
    FakeCpu cpu;
    int32_t level;
    uint32_t bits;
};

// Takes the CPU by value, so the change is made to a copy and each table row starts from an
// unaltered base.
FakeCpu With(FakeCpu cpu, auto change)
{
    change(cpu);
    return cpu;
}

} // namespace

TEST(CpuFeatures, LevelTableRowsAndEdgeCases)
{
    const uint32_t sse = kEcxSse3 | kEcxSse41 | kEcxSse42 | kEcxPopcnt;
    // The level needs every step below it, while the bits are reported one by one. SSE4.1 without
    // SSE3 stays at level 1 but keeps its bit, giving 0x90. Dropping FMA from 0xC7B4 clears 0x4000
    // and gives 0x87B4 at level 5. The AVX rows need both 0x2 and 0x4 in xcr0, so 0x3 and 0x5 each
    // fall to level 4.
    const LevelCase cases[] = {
        {"every level-6 feature", Level6Cpu(), 6, 0xC7B4},
        {"AVX2 without FMA", With(Level6Cpu(), [](FakeCpu& c) { c.leaf1Ecx &= ~kEcxFma; }), 5, 0x87B4},
        {"AVX2 without F16C", With(Level6Cpu(), [](FakeCpu& c) { c.leaf1Ecx &= ~kEcxF16c; }), 5, 0x47B4},
        {"SSE4.2 and AVX, no AVX2", With(Level6Cpu(), [](FakeCpu& c) { c.leaf7Ebx = 0; }), 5, 0xC3B4},
        {"AVX register state not enabled", With(Level6Cpu(), [](FakeCpu& c) { c.xcr0 = 0x3; }), 4, 0xC1B4},
        {"SSE state only half enabled", With(Level6Cpu(), [](FakeCpu& c) { c.xcr0 = 0x5; }), 4, 0xC1B4},
        {"AVX without OSXSAVE", With(Level6Cpu(), [](FakeCpu& c) { c.leaf1Ecx &= ~kEcxOsxsave; }), 4, 0xC1B4},
        {"highest standard leaf 6", With(Level6Cpu(), [](FakeCpu& c) { c.maxLeaf = 6; }), 5, 0xC3B4},
        {"SSE4.2 without POPCNT", {.leaf1Ecx = sse & ~kEcxPopcnt, .leaf1Edx = kEdxSse2}, 3, 0x1B0},
        {"SSE4.1", {.leaf1Ecx = kEcxSse3 | kEcxSse41, .leaf1Edx = kEdxSse2}, 3, 0xB0},
        {"SSE3", {.leaf1Ecx = kEcxSse3, .leaf1Edx = kEdxSse2}, 2, 0x30},
        {"SSE2 and SSE4.1 without SSE3", {.leaf1Ecx = kEcxSse41, .leaf1Edx = kEdxSse2}, 1, 0x90},
        {"SSE2 only", {.leaf1Edx = kEdxSse2}, 1, 0x10},
        {"everything but SSE2", {.leaf1Ecx = sse}, 0, 0x1A4},
        {"nothing", {}, 0, 0},
    };
    for (const LevelCase& c : cases)
    {
        ScopedFakeCpu cpu(c.cpu);
        EXPECT_EQ(GetCpuLevel(), c.level) << c.what;
        EXPECT_EQ(GetCpuFeatureBits(), c.bits) << c.what;
    }
}

TEST(CpuFeatures, NoStandardLeavesGivesMinusOneAndVendorOther)
{
    // Leaf 1 is filled with good features on purpose: a highest leaf of 0 has to keep the probe
    // from reading it, so the bits stay 0 and the call count for leaf 1 is 0.
    ScopedFakeCpu cpu({.maxLeaf = 0, .leaf1Ecx = kLevel6Ecx, .leaf1Edx = kEdxSse2});
    EXPECT_EQ(ProbeCpuFeatures(), -1);
    EXPECT_EQ(GetCpuVendorCode(), kCpuVendorOther);
    EXPECT_EQ(GetCpuFeatureBits(), 0u);
    EXPECT_EQ(ScopedFakeCpu::Calls().cpuid[1], 0);
    // The probe has run: later calls return 0 and the level stays 0.
    EXPECT_EQ(ProbeCpuFeatures(), 0);
    EXPECT_EQ(GetCpuLevel(), 0);
}

TEST(CpuFeatures, VendorCodeFromFirstFourCharacters)
{
    const struct
    {
        uint32_t ebx;
        int32_t vendor;
    } cases[] = {{0x756e6547, kCpuVendorIntel}, {0x68747541, kCpuVendorAmd}, {0x746e6543, kCpuVendorOther}};
    for (const auto& c : cases)
    {
        ScopedFakeCpu cpu({.vendorEbx = c.ebx, .leaf1Edx = kEdxSse2});
        EXPECT_EQ(ProbeCpuFeatures(), 0);
        EXPECT_EQ(GetCpuVendorCode(), c.vendor) << std::hex << c.ebx;
    }
}

TEST(CpuFeatures, ProbesOncePerProcess)
{
    ScopedFakeCpu cpu(Level6Cpu());
    EXPECT_EQ(GetCpuLevel(), 6);
    EXPECT_EQ(GetCpuLevel(), 6);
    EXPECT_EQ(ProbeCpuFeatures(), 0);
    // Three queries after the first probe add no further reads: each leaf and xgetbv is asked once
    // in all.
    EXPECT_EQ(ScopedFakeCpu::Calls().cpuid[0], 1);
    EXPECT_EQ(ScopedFakeCpu::Calls().cpuid[1], 1);
    EXPECT_EQ(ScopedFakeCpu::Calls().cpuid[7], 1);
    EXPECT_EQ(ScopedFakeCpu::Calls().xgetbv, 1);
}

TEST(CpuFeatures, AsksXgetbvOnlyWithOsxsaveAndAvxAndLeaf7OnlyWhenReported)
{
    {
        ScopedFakeCpu cpu(With(Level6Cpu(), [](FakeCpu& c) { c.leaf1Ecx &= ~kEcxOsxsave; }));
        // The level is ignored; the call is there to trigger the probe. Executing xgetbv without
        // OSXSAVE raises an invalid-opcode fault on real hardware, so the probe must test that bit
        // first.
        GetCpuLevel();
        EXPECT_EQ(ScopedFakeCpu::Calls().xgetbv, 0);
    }
    {
        ScopedFakeCpu cpu(With(Level6Cpu(), [](FakeCpu& c) { c.leaf1Ecx &= ~kEcxAvx; }));
        GetCpuLevel();
        EXPECT_EQ(ScopedFakeCpu::Calls().xgetbv, 0);
    }
    {
        ScopedFakeCpu cpu(With(Level6Cpu(), [](FakeCpu& c) { c.maxLeaf = 6; }));
        GetCpuLevel();
        EXPECT_EQ(ScopedFakeCpu::Calls().cpuid[7], 0);
    }
}

TEST(CpuFeatures, HardwareProbeGivesAValidLevel)
{
    // Replaces the fake source with the real instruction. The result depends on the machine, so
    // only its range can be checked.
    SetCpuidSourceForTesting(HardwareCpuidSource());
    const int32_t level = GetCpuLevel();
    EXPECT_GE(level, 1); // every x86-64 processor has SSE2
    EXPECT_LE(level, 6);
    EXPECT_NE(GetCpuVendorCode(), kCpuVendorNotProbed);
}
