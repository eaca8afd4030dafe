#pragma once
// The processor probe behind the choice of build. CPUID and XGETBV come from a replaceable
// source so every answer a processor may give can be tried.
#include <cstdint>

namespace jobkernels
{

struct CpuidRegisters
{
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

struct CpuidSource
{
    CpuidRegisters (*cpuid)(uint32_t leaf, uint32_t subleaf);
    uint64_t (*xgetbv)(uint32_t index);
};

// Bits of CpuFeatureBits.
enum CpuFeature : uint32_t
{
    kCpuPopcnt = 1u << 2,
    kCpuSse2 = 1u << 4,
    kCpuSse3 = 1u << 5,
    kCpuSse41 = 1u << 7,
    kCpuSse42 = 1u << 8,
    kCpuAvx = 1u << 9,   // reported and its register state enabled by the operating system
    kCpuAvx2 = 1u << 10, // AVX usable and reported in leaf 7
    kCpuFma = 1u << 14,
    kCpuF16c = 1u << 15,
};

enum CpuVendor : int32_t
{
    kCpuVendorNotProbed = 0,
    kCpuVendorIntel = 1,
    kCpuVendorAmd = 2,
    kCpuVendorOther = 3
};

// 0, or -1 when the processor reports no standard leaves. Probes once per process.
int32_t ProbeCpuFeatures();
// 0 to 6; 6 runs the AVX2 build.
int32_t GetCpuLevel();

uint32_t GetCpuFeatureBits();
int32_t GetCpuVendorCode();

// The processor itself.
const CpuidSource& HardwareCpuidSource();
// Replaces the source and forgets the cached probe, so the next call probes again. Not for use
// while kernels may run.
void SetCpuidSourceForTesting(const CpuidSource& source);

} // namespace jobkernels
