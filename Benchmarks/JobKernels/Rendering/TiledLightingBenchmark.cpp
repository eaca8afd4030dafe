// The tile light masks of a 120 x 68 tile, two-view pass with 256 and 1024 lights, against the
// floor: writing the same mask words once with the same workers. Each iteration runs the kernel
// and the floor back to back (A, B, A, B...), and the counters give the median ratio of their
// times and its spread. The rasterization and the depth bins of the same pass run beside them.
#define JOBKERNELS_BUILD_NAMESPACE benchfloor
#include "JobKernels/Frame/KernelBuild.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Benchmarks/JobKernels/BenchmarkScale.h"
#include "Tests/JobKernels/Support/TiledLightingScene.h"

namespace jobkernels::testing
{
namespace
{

constexpr int32_t kWorkers = 4;

SceneSettings PassSettings()
{
    SceneSettings settings;
    settings.tilesPerRow = IsBenchmarkSmokeRun() ? 12 : 120;
    settings.tileRows = IsBenchmarkSmokeRun() ? 7 : 68;
    settings.viewCount = 2;
    settings.binCount = 512;
    return settings;
}

int32_t LightCount(benchmark::State& state)
{
    return IsBenchmarkSmokeRun() ? int32_t(state.range(0) / 16) : int32_t(state.range(0));
}

// The floor: every mask word of a tile row written once, rows shared out as the kernel's are.
struct FloorJob
{
    uint32_t* words;
    size_t wordsPerRow;
};

uint64_t WriteMaskRowsJob(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const FloorJob*>(data);
    return benchfloor::ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        { std::memset(job.words + size_t(begin) * job.wordsPerRow, 0xA5, size_t(end - begin) * job.wordsPerRow * 4); });
}

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

void TileLightMasksAgainstWriteFloor(benchmark::State& state)
{
    KernelTestBed bed(KernelBuildChoice::Processor, kWorkers);
    TiledLightingScene scene(PassSettings());
    scene.Generate(2026, LightCount(state), 0);
    if (!scene.RunRasterization(bed))
        return state.SkipWithError("the rasterization failed");
    const SceneSettings& settings = scene.Settings();
    const int32_t rows = settings.tileRows * settings.viewCount;
    std::vector<uint32_t> masks(size_t(scene.WordsPerTile()) * settings.tilesPerRow * rows, 0);
    FillTileLightMasksJobData job = {scene.RowRanges().data(), masks.data(),         scene.RowsPerItem(),
                                     scene.ItemsPerView(),     scene.WordsPerTile(), settings.tilesPerRow,
                                     settings.tileRows};
    FloorJob floor = {masks.data(), size_t(scene.WordsPerTile()) * settings.tilesPerRow};
    const JobEntry kernel = bed.Job(KernelId::FillTileLightMasksJob);
    std::vector<double> ratios;
    for (auto _ : state)
    {
        std::fill(masks.begin(), masks.end(), 0u); // the host clears the words before the job
        const auto start = std::chrono::steady_clock::now();
        bed.Host().RunParallelFor(kernel, {.jobData = &job, .itemCount = rows, .batchSize = 1});
        const auto kernelEnd = std::chrono::steady_clock::now();
        bed.Host().RunParallelFor(&WriteMaskRowsJob, {.jobData = &floor, .itemCount = rows, .batchSize = 1});
        const auto floorEnd = std::chrono::steady_clock::now();
        benchmark::ClobberMemory();
        state.SetIterationTime(Seconds(kernelEnd - start));
        ratios.push_back(Seconds(kernelEnd - start) / Seconds(floorEnd - kernelEnd));
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio_to_floor"] = ratios[ratios.size() / 2];
    state.counters["ratio_p10"] = ratios[ratios.size() / 10];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
    state.SetBytesProcessed(state.iterations() * int64_t(masks.size() * 4));
}

void RasterizeLightTiles(benchmark::State& state)
{
    KernelTestBed bed(KernelBuildChoice::Processor, kWorkers);
    TiledLightingScene scene(PassSettings());
    scene.Generate(2026, LightCount(state), 0);
    for (auto _ : state)
        if (!scene.RunRasterization(bed))
            return state.SkipWithError("the rasterization failed");
    state.SetItemsProcessed(state.iterations() * scene.ItemsPerView() * scene.Settings().viewCount);
}

void BinLightsByDepth(benchmark::State& state)
{
    KernelTestBed bed(KernelBuildChoice::Processor, kWorkers);
    TiledLightingScene scene(PassSettings());
    scene.Generate(2026, LightCount(state), 0);
    if (!scene.RunDepthRanges(bed))
        return state.SkipWithError("the depth ranges failed");
    for (auto _ : state)
        if (!scene.RunBins(bed))
            return state.SkipWithError("the binning failed");
    state.SetItemsProcessed(state.iterations() * scene.ItemsPerView() * scene.Settings().viewCount);
}

BENCHMARK(TileLightMasksAgainstWriteFloor)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RasterizeLightTiles)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BinLightsByDepth)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace jobkernels::testing
