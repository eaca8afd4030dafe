/*
 * Sets up a host, binds the job library to it and runs torvo.initialize, during which the library
 * picks its build. For the linked-in library the pick is steered by replacing the CPUID source
 * around that one call; a DLL bed leaves the choice to the processor. Afterwards kernels are
 * fetched by hash through the library and run on the host, whose allocator also supplies blocks
 * for their data.
 */
#include "Tools/KernelTestBed/KernelTestBed.h"

#include "JobKernels/Frame/CpuFeatures.h"
#include "JobKernels/Frame/KernelExports.h"
#include "JobKernels/Frame/TorvoInitialize.h"

namespace jobkernels::testing
{

namespace
{

constexpr uint32_t kLeaf7EbxAvx2 = 1u << 5;

// The real processor with AVX2 hidden, which selects the SSE2 build.
CpuidRegisters CpuidWithoutAvx2(uint32_t leaf, uint32_t subleaf)
{
    CpuidRegisters registers = HardwareCpuidSource().cpuid(leaf, subleaf);
    // AVX2 is reported in bit 5 of EBX for leaf 7, so only that leaf is altered and the other
    // feature bits pass through.
    if (leaf == 7)
        registers.ebx &= ~kLeaf7EbxAvx2;
    return registers;
}

// Avx2 and Processor take the same path: AVX2 is not forced, so ask BuildRuns before choosing
// Avx2. The hardware source is restored at the end so that later probes do not see the masked
// processor.
void InitializeFor(const kernelhost::KernelLibrary& library, KernelBuildChoice build)
{
    if (build == KernelBuildChoice::Sse2)
        SetCpuidSourceForTesting({&CpuidWithoutAvx2, HardwareCpuidSource().xgetbv});
    else
        SetCpuidSourceForTesting(HardwareCpuidSource());
    library.Initialize(&kernelhost::KernelHost::Resolve);
    SetCpuidSourceForTesting(HardwareCpuidSource());
}

} // namespace

const char* BuildName(KernelBuildChoice build)
{
    switch (build)
    {
    case KernelBuildChoice::Avx2:
        return "avx2";
    case KernelBuildChoice::Sse2:
        return "sse2";
    case KernelBuildChoice::Processor:
        return "processor";
    }
    // Reached only by a value outside the enum. Having no default case lets the compiler warn when
    // a new enumerator is not handled.
    return "";
}

bool BuildRuns(KernelBuildChoice build)
{
    // Only Avx2 depends on the hardware; the other two choices answer true without probing.
    return build != KernelBuildChoice::Avx2 || GetCpuLevel() >= kAvx2BuildLevel;
}

KernelTestBed::KernelTestBed(KernelBuildChoice build, int workerCount)
    : m_Host(kernelhost::HostOptions{.workerCount = workerCount}),
      m_Library(kernelhost::KernelLibrary::InProcess(&FindStaticExport))
{
    // Runs after both members are built, so the host is already there to answer the names the
    // library resolves.
    InitializeFor(m_Library, build);
}

KernelTestBed::KernelTestBed(DllTag, int workerCount, std::string* error)
    : m_Host(kernelhost::HostOptions{.workerCount = workerCount}),
      m_Library(kernelhost::KernelLibrary::LoadDllBesideProgram(error))
{
    // A failed load skips initialisation and leaves the decision to ForDll, which tests IsLoaded
    // again.
    if (m_Library.IsLoaded())
        m_Library.Initialize(&kernelhost::KernelHost::Resolve);
}

std::unique_ptr<KernelTestBed> KernelTestBed::ForDll(int workerCount, std::string* error)
{
    // Uses plain new because make_unique cannot reach the private constructor. On failure the
    // whole bed, host included, is destroyed and null is returned, with the reason already in
    // error.
    auto bed = std::unique_ptr<KernelTestBed>(new KernelTestBed(DllTag{}, workerCount, error));
    if (!bed->m_Library.IsLoaded())
        return nullptr;
    return bed;
}

KernelTestBed::~KernelTestBed() = default;

JobEntry KernelTestBed::Job(KernelId kernel) const
{
    return Direct<JobEntryFunction>(kernel);
}

SharedAllocatorTable* KernelTestBed::AllocatorTable()
{
    return static_cast<SharedAllocatorTable*>(
        m_Host.SharedMemory(kSharedAllocatorTableKeyLow, kSharedAllocatorTableKeyHigh, kSharedAllocatorTableSize,
                            kSharedAllocatorTableAlignment));
}

void* KernelTestBed::HostBlock(uint64_t size, uint32_t allocatorValue, int32_t alignment)
{
    // Allocate takes the alignment before the allocator, the reverse of this method's order.
    // allocatorValue is the full value, index in the low 16 bits and version above, and a later
    // FreeTracked must carry the same index.
    return m_Host.Allocator().Allocate(kernelhost::AllocationCall::MallocTracked, size, alignment,
                                       int32_t(allocatorValue));
}

} // namespace jobkernels::testing
