// Draw-command output for 10k draw groups of 100 instances, half of them visible in one to four
// splits, against the floor: copying the bytes the pass wrote (commands, arguments and instance
// words) once with the same workers. Each iteration runs the pass (count, allocate, emit) and the
// floor back to back (A, B, A, B...); the counters give ns per visible instance and the median
// ratio of the two times with its spread. Arg 0: direct output only; arg 1: indirect output.
#define JOBKERNELS_BUILD_NAMESPACE benchfloor
#include "JobKernels/Frame/KernelBuild.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Benchmarks/JobKernels/BenchmarkScale.h"
#include "Tests/JobKernels/Support/DrawGroupScene.h"

namespace jobkernels::testing
{
namespace
{

constexpr int32_t kWorkers = 4;
constexpr int32_t kInstancesPerGroup = 100;
constexpr uint64_t kMesh = 0x900;

struct CopyJob
{
    const uint8_t* source;
    uint8_t* target;
    int64_t chunk;
    int64_t bytes;
};

uint64_t CopyChunksJob(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const CopyJob*>(data);
    return benchfloor::ForEachWorkStealingRange(ranges, jobIndex,
                                                [&](int32_t begin, int32_t end)
                                                {
                                                    const int64_t from = begin * job.chunk;
                                                    const int64_t to = std::min(job.bytes, end * job.chunk);
                                                    std::memcpy(job.target + from, job.source + from,
                                                                size_t(to - from));
                                                });
}

void DrawCommandsAgainstCopyFloor(benchmark::State& state)
{
    const int32_t groups = int32_t(BenchmarkSize(10000));
    const int32_t instances = groups * kInstancesPerGroup;
    KernelTestBed bed(KernelBuildChoice::Processor, kWorkers);
    DrawGroupScene scene(bed, instances, groups);
    scene.AddMesh(kMesh, 1, 1, {SubmeshRange{0, 0, 0, 36}});
    if (!scene.RegisterMeshes())
        return state.SkipWithError("the meshes were not registered");
    for (int32_t g = 0; g < groups; ++g)
        scene.AddMaterial(uint64_t(0x10000 + g), 1 + g, 0);
    std::vector<int32_t> handles(static_cast<size_t>(instances));
    uint32_t random = 2026;
    ScenePass pass;
    pass.pass = DrawCommandPass{4, 0, 0, 0};
    pass.visibility.assign(size_t(instances), 0);
    pass.lod.assign(size_t(instances), 0);
    pass.fade.assign(size_t(instances), 255);
    pass.instanceCapacity = state.range(0) == 0 ? 0 : instances;
    pass.commandCapacity = groups * 32; // 15 split masks, each mirrored or not
    pass.batchSize = 16;
    for (int32_t h = 0; h < instances; ++h)
    {
        SceneInstance instance{uint64_t(h), kMesh, {uint64_t(0x10000 + h % groups)}};
        instance.mirrored = h % 7 == 0;
        handles[size_t(h)] = scene.AddInstance(instance);
        random = random * 1664525u + 1013904223u;
        if (random >> 31)
            pass.visibility[size_t(h)] = uint8_t(1 + (random >> 8) % 15);
    }
    if (!scene.Build(handles) || !scene.Sort() || !scene.Bucket())
        return state.SkipWithError("the draw groups were not built");
    const int64_t visible = std::count_if(pass.visibility.begin(), pass.visibility.end(), [](uint8_t v) { return v; });

    SharedIndirect shared;
    std::vector<uint8_t> source, target;
    std::vector<double> ratios;
    double kernelSeconds = 0.0;
    for (auto _ : state)
    {
        shared.counters = IndirectCounters{0, 0};
        const PassResult result = scene.RunPass(pass, shared);
        if (!result.ok)
            return state.SkipWithError("the pass failed");
        // The bytes the pass wrote: commands, sorting positions, instance words and arguments.
        const int64_t bytes = int64_t(result.direct.size()) * 36 + int64_t(result.indirect.size()) * (52 + 20) +
                              int64_t(result.words.size()) * 4 + int64_t(result.allocation.instanceCount) * 8 +
                              int64_t(result.sortingPositions.size()) * 4;
        source.resize(size_t(bytes), 0x5A);
        target.resize(size_t(bytes));
        CopyJob copy = {source.data(), target.data(), 64 * 1024, bytes};
        const auto floorStart = std::chrono::steady_clock::now();
        bed.Host().RunParallelFor(
            &CopyChunksJob,
            {.jobData = &copy, .itemCount = int32_t((bytes + copy.chunk - 1) / copy.chunk), .batchSize = 1});
        const double floorSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - floorStart).count();
        benchmark::ClobberMemory();
        state.SetIterationTime(result.kernelSeconds);
        kernelSeconds += result.kernelSeconds;
        ratios.push_back(result.kernelSeconds / floorSeconds);
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["ns_per_visible_instance"] = kernelSeconds * 1e9 / double(state.iterations() * visible);
    state.counters["ratio_to_floor"] = ratios[ratios.size() / 2];
    state.counters["ratio_p10"] = ratios[ratios.size() / 10];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
    state.SetItemsProcessed(state.iterations() * visible);
}

BENCHMARK(DrawCommandsAgainstCopyFloor)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace jobkernels::testing
