#pragma once
// A processor with chosen CPUID and XGETBV answers, installed as the probe's source for the
// lifetime of the object; the real processor is put back afterwards.
#include <cstdint>

#include "JobKernels/Frame/CpuFeatures.h"

namespace jobkernels::testing
{

struct FakeCpu
{
    uint32_t maxLeaf = 7;
    uint32_t vendorEbx = 0x756e6547; // "Genu"
    uint32_t leaf1Ecx = 0;
    uint32_t leaf1Edx = 0;
    uint32_t leaf7Ebx = 0;
    uint64_t xcr0 = 0x7;
};

// Leaf 1 and leaf 7 bits of a processor with every feature the AVX2 build needs.
inline constexpr uint32_t kEcxSse3 = 1u << 0, kEcxFma = 1u << 12, kEcxSse41 = 1u << 19, kEcxSse42 = 1u << 20,
                          kEcxPopcnt = 1u << 23, kEcxOsxsave = 1u << 27, kEcxAvx = 1u << 28, kEcxF16c = 1u << 29;
inline constexpr uint32_t kEdxSse2 = 1u << 26;
inline constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;
inline constexpr uint32_t kLevel6Ecx =
    kEcxSse3 | kEcxFma | kEcxSse41 | kEcxSse42 | kEcxPopcnt | kEcxOsxsave | kEcxAvx | kEcxF16c;

inline FakeCpu Level6Cpu()
{
    return {.leaf1Ecx = kLevel6Ecx, .leaf1Edx = kEdxSse2, .leaf7Ebx = kLeaf7EbxAvx2};
}

struct FakeCpuCalls
{
    int cpuid[8] = {};
    int xgetbv = 0;
};

class ScopedFakeCpu
{
public:
    explicit ScopedFakeCpu(const FakeCpu& cpu)
    {
        Cpu() = cpu;
        Calls() = {};
        SetCpuidSourceForTesting({&Cpuid, &Xgetbv});
    }
    ~ScopedFakeCpu() { SetCpuidSourceForTesting(HardwareCpuidSource()); }
    ScopedFakeCpu(const ScopedFakeCpu&) = delete;
    ScopedFakeCpu& operator=(const ScopedFakeCpu&) = delete;

    static FakeCpuCalls& Calls()
    {
        static FakeCpuCalls calls;
        return calls;
    }

private:
    static FakeCpu& Cpu()
    {
        static FakeCpu cpu;
        return cpu;
    }
    static CpuidRegisters Cpuid(uint32_t leaf, uint32_t)
    {
        if (leaf < 8)
            ++Calls().cpuid[leaf];
        const FakeCpu& cpu = Cpu();
        if (leaf > cpu.maxLeaf)
            return {};
        switch (leaf)
        {
        case 0:
            return {cpu.maxLeaf, cpu.vendorEbx, 0x6c65746e, 0x49656e69};
        case 1:
            return {0, 0, cpu.leaf1Ecx, cpu.leaf1Edx};
        case 7:
            return {0, cpu.leaf7Ebx, 0, 0};
        default:
            return {};
        }
    }
    static uint64_t Xgetbv(uint32_t)
    {
        ++Calls().xgetbv;
        return Cpu().xcr0;
    }
};

} // namespace jobkernels::testing
