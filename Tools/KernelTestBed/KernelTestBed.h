#pragma once
// One kernel host with the job library bound to it, initialised for a chosen build: the
// library linked into the test program, or jobkernels.dll beside it (Windows). Kernels are
// reached only through their exported dispatchers.
#include <memory>
#include <string>

#include "JobKernels/Frame/AllocatorRealloc.h"
#include "JobKernels/Frame/KernelTable.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

namespace jobkernels::testing
{

enum class KernelBuildChoice
{
    Avx2,
    Sse2,
    Processor
};

const char* BuildName(KernelBuildChoice build);
// Whether this processor can run the build at all.
bool BuildRuns(KernelBuildChoice build);

class KernelTestBed
{
public:
    // In-process; Avx2 and Sse2 make the probe see a processor of that level.
    explicit KernelTestBed(KernelBuildChoice build, int workerCount = 4);
    // jobkernels.dll beside the program, with the build the processor selects. Empty library
    // and the reason in error on failure.
    static std::unique_ptr<KernelTestBed> ForDll(int workerCount, std::string* error);
    ~KernelTestBed();

    kernelhost::KernelHost& Host() { return m_Host; }
    kernelhost::TrackingAllocator& Allocator() { return m_Host.Allocator(); }
    const kernelhost::KernelLibrary& Library() const { return m_Library; }

    JobEntry Job(KernelId kernel) const;
    template <class Signature>
    Signature* Direct(KernelId kernel) const
    {
        return m_Library.Dispatcher<Signature>(kKernels[static_cast<int>(kernel)].hash);
    }

    // The process-wide custom allocator block, as every user obtains it.
    SharedAllocatorTable* AllocatorTable();

    // A block from the host's built-in allocator, as the host would make a container.
    void* HostBlock(uint64_t size, uint32_t allocatorValue, int32_t alignment = 64);

    kernelhost::JobOutcome RunSingle(KernelId kernel, void* jobData) { return m_Host.RunSingle(Job(kernel), jobData); }

private:
    struct DllTag
    {
    };
    KernelTestBed(DllTag, int workerCount, std::string* error);

    kernelhost::KernelHost m_Host;
    kernelhost::KernelLibrary m_Library;
};

} // namespace jobkernels::testing
