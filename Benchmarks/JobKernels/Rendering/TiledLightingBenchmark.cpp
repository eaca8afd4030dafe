// The tile light masks of a 120 x 68 tile, two-view pass with 256 and 1024 lights, against the
// floor: the same workers take the same rows, read every item's span of the row once (as the job
// must, at the same addresses) and OR into every mask word of the row once (the job ORs into
// what the host cleared, so it reads and writes each word). A second floor also makes the job's
// per-row scratch calls to the host (two MallocTracked, zeroing, two FreeTracked), which cost
// whatever the host's allocator costs. Each iteration runs the kernel and both floors back to back,
// in turns (A B C, B C A, C A B, ...), the words cleared before each as the host clears them, and
// the counters give the median ratios of their times and their spread. The rasterization and
// the depth bins of the same pass run beside them.
#define JOBKERNELS_BUILD_NAMESPACE benchfloor
#include "JobKernels/Frame/KernelBuild.h"

#include "JobKernels/Frame/AllocatorRealloc.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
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

// The floor: per (view, row), the row's span of every item read once, then every mask word of
// the row ORed once with a value that depends on what was read.
struct FloorJob
{
    const TileRowRange* ranges;
    uint32_t* words;
    size_t wordsPerRow;
    int32_t rowsPerItem;
    int32_t itemsPerView;
    int32_t rowsPerView;
    bool scratchCalls;
};

uint64_t MaskRowsFloorJob(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const FloorJob*>(data);
    return benchfloor::ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t i = begin; i < end; ++i)
            {
                void* items = nullptr;
                void* spans = nullptr;
                const uint64_t n = uint64_t(job.itemsPerView);
                if (job.scratchCalls)
                {
                    items = g_EngineFunctions.mallocTracked(n * 2, 2, BuiltinAllocator::Scratch, 1, 0);
                    spans = g_EngineFunctions.mallocTracked(n * 4, 2, BuiltinAllocator::Scratch, 1, 0);
                    std::memset(items, 0, n * 2);
                    std::memset(spans, 0, n * 4);
                }
                const int32_t view = i / job.rowsPerView;
                const int32_t row = i % job.rowsPerView;
                uint32_t seen = 0;
                for (int32_t j = 0; j < job.itemsPerView; ++j)
                {
                    const TileRowRange entry =
                        job.ranges[int64_t(view * job.itemsPerView + j) * job.rowsPerItem + 1 + row];
                    seen |= uint32_t(entry.max < entry.min) << (j & 31);
                }
                uint32_t* words = job.words + size_t(i) * job.wordsPerRow;
                for (size_t w = 0; w < job.wordsPerRow; ++w)
                    words[w] |= seen;
                if (job.scratchCalls)
                {
                    g_EngineFunctions.freeTracked(spans, BuiltinAllocator::Scratch);
                    g_EngineFunctions.freeTracked(items, BuiltinAllocator::Scratch);
                }
            }
        });
}

double Seconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

void TileLightMasksAgainstFloor(benchmark::State& state)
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
    FloorJob floor = {scene.RowRanges().data(),
                      masks.data(),
                      size_t(scene.WordsPerTile()) * settings.tilesPerRow,
                      scene.RowsPerItem(),
                      scene.ItemsPerView(),
                      settings.tileRows,
                      false};
    FloorJob floorWithScratch = floor;
    floorWithScratch.scratchCalls = true;
    const JobEntry kernel = bed.Job(KernelId::FillTileLightMasksJob);
    const std::pair<JobEntry, void*> runs[3] = {
        {kernel, &job}, {&MaskRowsFloorJob, &floor}, {&MaskRowsFloorJob, &floorWithScratch}};
    std::vector<double> ratios;
    std::vector<double> scratchRatios;
    int64_t round = 0;
    for (auto _ : state)
    {
        double seconds[3];
        for (int32_t k = 0; k < 3; ++k)
        {
            const int32_t which = int32_t((round + k) % 3);
            std::fill(masks.begin(), masks.end(), 0u); // the host clears the words before the job
            const auto start = std::chrono::steady_clock::now();
            bed.Host().RunParallelFor(runs[which].first,
                                      {.jobData = runs[which].second, .itemCount = rows, .batchSize = 1});
            seconds[which] = Seconds(std::chrono::steady_clock::now() - start);
            benchmark::ClobberMemory();
        }
        ++round;
        state.SetIterationTime(seconds[0]);
        ratios.push_back(seconds[0] / seconds[1]);
        scratchRatios.push_back(seconds[0] / seconds[2]);
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(scratchRatios.begin(), scratchRatios.end());
    state.counters["ratio_to_floor"] = ratios[ratios.size() / 2];
    state.counters["ratio_p10"] = ratios[ratios.size() / 10];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
    state.counters["ratio_to_floor_with_scratch"] = scratchRatios[scratchRatios.size() / 2];
    state.counters["scratch_ratio_p10"] = scratchRatios[scratchRatios.size() / 10];
    state.counters["scratch_ratio_p90"] = scratchRatios[scratchRatios.size() * 9 / 10];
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

BENCHMARK(TileLightMasksAgainstFloor)->Arg(256)->Arg(1024)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RasterizeLightTiles)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BinLightsByDepth)->Arg(256)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace jobkernels::testing
