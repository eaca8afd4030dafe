// KernelHost.exe: loads jobkernels.dll the way the engine does and runs kernels on it.
//   KernelHost.exe demo <path to jobkernels.dll>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "JobKernels/Frame/CpuFeatures.h"
#include "JobKernels/Frame/KernelTable.h"
#include "JobKernels/Frame/TorvoInitialize.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

namespace
{

// The id is used directly as an index, so kKernels must list its entries in the order of the
// KernelId values.
const jobkernels::KernelInfo& Kernel(jobkernels::KernelId id)
{
    return jobkernels::kKernels[static_cast<int>(id)];
}

// Returns 0 only when both the unknown names and the host errors are empty at the end; recorded
// aborts are printed but do not change the result. The library is declared before the host and so
// destroyed after it, which keeps the DLL mapped while the host shuts down.
int RunDemo(const std::string& path)
{
    std::string error;
    kernelhost::KernelLibrary library = kernelhost::KernelLibrary::LoadDll(path, &error);
    if (!library.IsLoaded())
    {
        std::fprintf(stderr, "KernelHost: %s\n", error.c_str());
        return 1;
    }
    std::printf("loaded %s: %zu exports\n", path.c_str(), library.ExportNames().size());

    // hardware_concurrency may answer 0 when the count is unknown, so 0 and 1 both become 2, while
    // 16 stays 16.
    const int workers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    // The host must exist before Initialize below, because the static Resolve carries no host
    // pointer and works on the active host.
    kernelhost::KernelHost host({.workerCount = workers});

    // The library decides by the same probe; the host repeats it to say which build runs.
    const int level = jobkernels::GetCpuLevel();
    std::printf("CPU level %d (feature bits 0x%04x): torvo.initialize chose the %s build\n", level,
                jobkernels::GetCpuFeatureBits(), level >= jobkernels::kAvx2BuildLevel ? "AVX2" : "SSE2");
    if (!library.Initialize(&kernelhost::KernelHost::Resolve))
    {
        std::fprintf(stderr, "KernelHost: the library exports no torvo.initialize\n");
        return 1;
    }
    std::printf("torvo.initialize: %zu resolver calls, %zu unknown names, %zu shared-memory requests\n",
                host.ResolvedNames().size(), host.UnknownNames().size(), host.SharedMemoryRequests().size());

    const auto& returnTrue = Kernel(jobkernels::KernelId::ReturnTrue);
    // Exports are looked up by the kernel's hash; its name serves only for the printed line.
    auto* returnTrueDispatcher = library.Dispatcher<jobkernels::signatures::ReturnTrue>(returnTrue.hash);
    std::printf("%s (%s) returned %d\n", returnTrue.name, returnTrue.hash, returnTrueDispatcher());

    const auto& emptyJob = Kernel(jobkernels::KernelId::EmptyJob);
    auto* emptyJobDispatcher = library.Dispatcher<jobkernels::JobEntryFunction>(emptyJob.hash);
    const kernelhost::ParallelForOutcome outcome = host.RunParallelFor(emptyJobDispatcher, {.itemCount = 1000});
    std::printf("%s (%s) ran as %zu jobs on %d workers\n", emptyJob.name, emptyJob.hash, outcome.jobs.size(),
                host.Scheduler().WorkerCount());

    for (const auto& name : host.UnknownNames())
        std::printf("unknown engine function asked for: %s\n", name.c_str());
    for (const auto& abort : host.Aborts())
        std::printf("torvo_abort: %s: %s\n", abort.exceptionType.c_str(), abort.message.c_str());
    for (const auto& problem : host.Errors())
        std::printf("host error: %s\n", problem.c_str());
    return host.UnknownNames().empty() && host.Errors().empty() ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Exactly three arguments, the program name included, are accepted; a missing or extra one
    // falls through to the usage text.
    if (argc == 3 && std::strcmp(argv[1], "demo") == 0)
        return RunDemo(argv[2]);
    std::fprintf(stderr, "Usage: %s demo <path to jobkernels.dll>\n", argv[0]);
    // 2 marks a wrong command line, apart from the 1 of a failed run.
    return 2;
}
