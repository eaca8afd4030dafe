// Concurrent insertion of 1M and 10M distinct keys into an exactly sized map on 1 to 8 threads,
// beside single-thread insertion into a reserved std::unordered_map.
#include <benchmark/benchmark.h>

#include "Benchmarks/JobKernels/BenchmarkScale.h"
#include "Tools/KernelTestBed/ConcurrentMapFill.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{
namespace
{

// Both benchmarks report keys inserted per second. The concurrent one reuses one fill object,
// prepares it with the clock stopped, and checks for its keys once, after the loop; the
// single-thread one builds a new map each iteration.
constexpr int kMaxThreads = 8;

KernelTestBed& Bed()
{
    static KernelTestBed bed(KernelBuildChoice::Sse2, kMaxThreads);
    return bed;
}

void ConcurrentMapInsert(benchmark::State& state)
{
    // A smoke run divides the argument by 256, so 1 << 20 keys become 4096.
    const int64_t keys = BenchmarkSize(state.range(0));
    ConcurrentMapFill fill(keys, int(state.range(1)), Bed().Host().Scheduler().ThreadIndexCount());
    for (auto _ : state)
    {
        state.PauseTiming();
        fill.Prepare();
        state.ResumeTiming();
        if (fill.Run() != 0)
            state.SkipWithError("an insertion was refused");
    }
    if (!fill.AllPresent())
        state.SkipWithError("a key went missing");
    state.SetItemsProcessed(state.iterations() * keys);
}

void UnorderedMapInsert(benchmark::State& state)
{
    const int64_t keys = BenchmarkSize(state.range(0));
    for (auto _ : state)
    {
        std::unordered_map<uint64_t, int32_t> map;
        FillUnorderedMap(map, keys);
        benchmark::DoNotOptimize(map.size());
        state.PauseTiming();
        // Frees the nodes while the clock is stopped; otherwise the destructor would free them
        // inside the timing.
        map = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keys);
}

// Wall time is needed because processor time of the benchmark's own thread would miss insertions
// made on other threads.
BENCHMARK(ConcurrentMapInsert)
    ->ArgsProduct({{1 << 20, 10 << 20}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(UnorderedMapInsert)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace jobkernels::testing
