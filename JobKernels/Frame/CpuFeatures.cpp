/*
 * Finds out what the processor and operating system support and condenses it into a level from 0
 * to 6. The first probe reads CPUID and, where allowed, XGETBV through a replaceable source, then
 * caches feature bits and a vendor code; later calls use that cache. GetCpuLevel probes by itself,
 * whereas the plain getters return zeros until a probe has run.
 */
#include "JobKernels/Frame/CpuFeatures.h"

#include <cpuid.h>

namespace jobkernels
{

namespace
{

CpuidRegisters HardwareCpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidRegisters r{};
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

uint64_t HardwareXgetbv(uint32_t index)
{
    uint32_t low = 0;
    uint32_t high = 0;
    // Encoded by hand: the baseline build must not need -mxsave.
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(index));
    return (static_cast<uint64_t>(high) << 32) | low;
}

constinit const CpuidSource kHardwareSource = {&HardwareCpuid, &HardwareXgetbv};

// The probe cache. Written by the first probe, which torvo.initialize runs alone.
constinit CpuidSource g_Source = {&HardwareCpuid, &HardwareXgetbv};
// Doubles as the marker that a probe has run, so every path through the probe must leave it
// nonzero.
constinit int32_t g_VendorCode = kCpuVendorNotProbed;
constinit uint32_t g_FeatureBits = 0;

bool Has(uint32_t reg, int bit)
{
    return (reg >> bit) & 1u;
}

} // namespace

int32_t ProbeCpuFeatures()
{
    if (g_VendorCode != kCpuVendorNotProbed)
        return 0;
    const CpuidRegisters leaf0 = g_Source.cpuid(0, 0);
    if (leaf0.eax == 0)
    {
        g_VendorCode = kCpuVendorOther;
        g_FeatureBits = 0;
        return -1;
    }
    const CpuidRegisters leaf1 = g_Source.cpuid(1, 0);
    uint32_t bits = 0;
    if (Has(leaf1.ecx, 23))
        bits |= kCpuPopcnt;
    if (Has(leaf1.edx, 26))
        bits |= kCpuSse2;
    if (Has(leaf1.ecx, 0))
        bits |= kCpuSse3;
    if (Has(leaf1.ecx, 19))
        bits |= kCpuSse41;
    if (Has(leaf1.ecx, 20))
        bits |= kCpuSse42;
    if (Has(leaf1.ecx, 12))
        bits |= kCpuFma;
    if (Has(leaf1.ecx, 29))
        bits |= kCpuF16c;
    // XGETBV faults unless the operating system has set OSXSAVE, so it is asked only then.
    if (Has(leaf1.ecx, 27) && Has(leaf1.ecx, 28))
    {
        const uint64_t xcr0 = g_Source.xgetbv(0);
        // Bits 1 and 2 of XCR0 stand for the SSE and AVX register state; both must be enabled
        // before AVX code may run.
        if ((xcr0 & 0x6) == 0x6)
            bits |= kCpuAvx;
    }
    // Leaf 0 gives the highest standard leaf in EAX. Asking beyond it can return another leaf's
    // data, so leaf 7 is read only when it exists.
    if (leaf0.eax >= 7)
    {
        const CpuidRegisters leaf7 = g_Source.cpuid(7, 0);
        if ((bits & kCpuAvx) && Has(leaf7.ebx, 5))
            bits |= kCpuAvx2;
    }
    g_FeatureBits = bits;
    // The vendor string's first four characters are EBX of leaf 0, little-endian.
    const uint32_t genu = 'G' | 'e' << 8 | 'n' << 16 | 'u' << 24;
    const uint32_t auth = 'A' | 'u' << 8 | 't' << 16 | 'h' << 24;
    g_VendorCode = leaf0.ebx == genu ? kCpuVendorIntel : leaf0.ebx == auth ? kCpuVendorAmd : kCpuVendorOther;
    return 0;
}

int32_t GetCpuLevel()
{
    ProbeCpuFeatures();
    // Ordered from strictest to weakest, each mask containing the next. 0x10 is SSE2 alone; 0xC7B4
    // needs every feature bit, so a processor with AVX2 but no FMA matches 0x3B4 at index 1 and
    // gets level 5.
    static constexpr uint32_t kLevelMasks[] = {0xC7B4, 0x3B4, 0x1B4, 0xB0, 0x30, 0x10};
    const uint32_t w = g_FeatureBits;
    for (int i = 0; i < 6; ++i)
        if ((w & kLevelMasks[i]) == kLevelMasks[i])
            return 6 - i;
    return 0;
}

uint32_t GetCpuFeatureBits()
{
    return g_FeatureBits;
}

int32_t GetCpuVendorCode()
{
    return g_VendorCode;
}

const CpuidSource& HardwareCpuidSource()
{
    return kHardwareSource;
}

void SetCpuidSourceForTesting(const CpuidSource& source)
{
    g_Source = source;
    // Clearing the marker is what makes the next probe ask the new source.
    g_VendorCode = kCpuVendorNotProbed;
    g_FeatureBits = 0;
}

} // namespace jobkernels
