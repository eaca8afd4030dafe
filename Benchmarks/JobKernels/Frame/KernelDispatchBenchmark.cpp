// What a dispatcher adds to a kernel call: the same kernel called through its entry pointer and
// through its dispatcher.
#include <benchmark/benchmark.h>

#include "JobKernels/Frame/KernelDispatch.h"
#include "JobKernels/Frame/KernelExports.h"
#include "JobKernels/Frame/TorvoInitialize.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

namespace
{

// Each benchmark runs the shared one-time setup, then times calls through a local function
// pointer. The direct and dispatched ReturnTrue loops differ only in that pointer's target;
// EmptyJob is timed through its dispatcher alone.
void InitializeOnce()
{
    static kernelhost::KernelHost host({.workerCount = 1});
    // A static initializer runs once, though the library may enter each benchmark function several
    // times while choosing an iteration count.
    static const bool initialized = kernelhost::KernelLibrary::InProcess(&jobkernels::FindStaticExport)
                                        .Initialize(&kernelhost::KernelHost::Resolve);
    benchmark::DoNotOptimize(initialized);
}

void DirectReturnTrue(benchmark::State& state)
{
    InitializeOnce();
    auto* entry = reinterpret_cast<jobkernels::signatures::ReturnTrue*>(
        jobkernels::g_KernelEntryTable.entries[static_cast<int>(jobkernels::KernelId::ReturnTrue)]);
    benchmark::DoNotOptimize(entry);
    for (auto _ : state)
        benchmark::DoNotOptimize(entry());
}
BENCHMARK(DirectReturnTrue);

void DispatchedReturnTrue(benchmark::State& state)
{
    InitializeOnce();
    auto* dispatcher = &jobkernels::dispatch::ReturnTrue;
    // Hides the pointer's constant value from the optimizer, which could otherwise turn the
    // indirect call being timed into a direct one.
    benchmark::DoNotOptimize(dispatcher);
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher());
}
BENCHMARK(DispatchedReturnTrue);

void DispatchedEmptyJob(benchmark::State& state)
{
    InitializeOnce();
    auto* dispatcher = &jobkernels::dispatch::EmptyJob;
    benchmark::DoNotOptimize(dispatcher);
    for (auto _ : state)
        benchmark::DoNotOptimize(dispatcher(nullptr, nullptr, nullptr, nullptr, 0));
}
BENCHMARK(DispatchedEmptyJob);

} // namespace
