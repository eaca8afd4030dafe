// CullInstancesJob over 1M generated instances, a camera pass and a four-split shadow pass: the
// AVX2 build against the SSE2 build on 8 workers and on 1, and 8 workers against 1 (AVX2). Each
// iteration runs the four back to back (A, B, C, D, A, B...) on the same rows and outputs; the counters
// give ns per instance of each and the median ratios with their 10th and 90th percentiles. Slots
// are shuffled within each 64-row range, as a store filled in order keeps them close.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "Benchmarks/JobKernels/BenchmarkScale.h"
#include "Tests/JobKernels/Support/CullingScene.h"

namespace jobkernels
{
namespace avx2
{
uint64_t CullInstancesJob(void* jobData, void* additionalData, void* reserved, WorkStealingRanges* ranges,
                          int32_t jobIndex);
}
namespace sse2
{
uint64_t CullInstancesJob(void* jobData, void* additionalData, void* reserved, WorkStealingRanges* ranges,
                          int32_t jobIndex);
}
} // namespace jobkernels

namespace jobkernels::testing
{
namespace
{

constexpr int32_t kWorkers = 8;

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[size_t(double(values.size() - 1) * p)];
}

void CullInstances(benchmark::State& state)
{
    if (!BuildRuns(KernelBuildChoice::Avx2))
        return state.SkipWithError("this processor cannot run the AVX2 build");
    const int32_t rows = int32_t(BenchmarkSize(1 << 20));
    KernelTestBed bed(KernelBuildChoice::Processor, kWorkers);
    CullingScene scene(bed.Allocator(), rows, 2026, 64);
    CullingPassSetup setup = state.range(0) == 0 ? scene.CameraPass(bed) : scene.ShadowPass(bed);
    auto run = [&](JobEntry entry, int32_t jobs)
    {
        const auto start = std::chrono::steady_clock::now();
        bed.Host().RunParallelFor(entry, {.jobData = &setup, .itemCount = rows, .batchSize = 64, .jobCount = jobs});
        return Seconds(std::chrono::steady_clock::now() - start);
    };
    std::vector<double> avx2Times, sse2Times, singleTimes, sse2SingleTimes, buildRatios, singleBuildRatios,
        workerRatios;
    for (auto _ : state)
    {
        const double avx2 = run(&avx2::CullInstancesJob, 0);
        const double sse2 = run(&sse2::CullInstancesJob, 0);
        const double single = run(&avx2::CullInstancesJob, 1);
        const double sse2Single = run(&sse2::CullInstancesJob, 1);
        benchmark::ClobberMemory();
        state.SetIterationTime(avx2);
        avx2Times.push_back(avx2);
        sse2Times.push_back(sse2);
        singleTimes.push_back(single);
        sse2SingleTimes.push_back(sse2Single);
        singleBuildRatios.push_back(sse2Single / single);
        buildRatios.push_back(sse2 / avx2);
        workerRatios.push_back(single / avx2);
    }
    const double perInstance = 1e9 / double(rows);
    state.counters["ns_per_instance_avx2_8w"] = Percentile(avx2Times, 0.5) * perInstance;
    state.counters["ns_per_instance_sse2_8w"] = Percentile(sse2Times, 0.5) * perInstance;
    state.counters["ns_per_instance_avx2_1w"] = Percentile(singleTimes, 0.5) * perInstance;
    state.counters["ns_per_instance_sse2_1w"] = Percentile(sse2SingleTimes, 0.5) * perInstance;
    state.counters["avx2_speedup_1w"] = Percentile(singleBuildRatios, 0.5);
    state.counters["avx2_speedup_1w_p10"] = Percentile(singleBuildRatios, 0.1);
    state.counters["avx2_speedup_1w_p90"] = Percentile(singleBuildRatios, 0.9);
    state.counters["avx2_speedup"] = Percentile(buildRatios, 0.5);
    state.counters["avx2_speedup_p10"] = Percentile(buildRatios, 0.1);
    state.counters["avx2_speedup_p90"] = Percentile(buildRatios, 0.9);
    state.counters["workers_speedup"] = Percentile(workerRatios, 0.5);
    state.counters["workers_speedup_p10"] = Percentile(workerRatios, 0.1);
    state.counters["workers_speedup_p90"] = Percentile(workerRatios, 0.9);
    state.SetItemsProcessed(state.iterations() * rows);
    bed.Allocator().ReleaseAll(BuiltinAllocator::LongLived);
}

// 0: camera pass, 1: four-split shadow pass.
BENCHMARK(CullInstances)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace jobkernels::testing
