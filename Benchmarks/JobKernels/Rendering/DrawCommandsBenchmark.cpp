// Draw-command output for 10k draw groups of 100 instances, half of them visible in one to four
// splits, against a floor that does the pass's unavoidable memory work with the same workers and
// the same ranges of draw groups:
// - allocating the same output arrays through the host, as the allocation job does;
// - a first parallel sweep that gathers, by the same bucketed handles, the bytes counting must
//   read per instance (visibility byte, slotToRow, rowToSlot for the live check, mirror bit) and
//   writes each group's counts and its commands' slot entries;
// - a second sweep that gathers what emitting must read (the same, plus the instance ref, the
//   type base and the fade byte), writes each visible instance's word (or indirect entry) in
//   order, and writes every command's bytes (command, arguments, first instance). No material of
//   the scene asks for sorting positions, so their array is allocated and left as the host filled
//   it, as the pass leaves it.
// Each iteration runs the pass (count, allocate, emit) and the floor back to back (A, B, A, B...);
// the counters give ns per visible instance for both and the median ratio of the two times with
// its spread, in wall time and in processor time of the process (which a loaded machine disturbs
// less: a worker waiting for a processor costs wall time only). Arg 0: direct output only; arg 1:
// indirect output.
#define JOBKERNELS_BUILD_NAMESPACE benchfloor
#include "JobKernels/Frame/KernelBuild.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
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

// Per draw group: its handles and where its commands and visible instances go.
struct FloorGroup
{
    int32_t instanceOffset;
    int32_t instanceCount;
    int32_t firstCommand;
    int32_t commandCount;
    int32_t firstInstance;
};

struct FloorJob
{
    const FloorGroup* groups;
    const int32_t* handles;
    const uint8_t* visibility;
    const uint8_t* fade;
    const int32_t* slotToRow;
    const int32_t* rowToSlot;
    const uint64_t* mirrorBits;
    const InstanceRef* refs;
    const int32_t* typeBases; // by type row
    bool indirect;
    // Written by the first sweep.
    int32_t* groupCounts; // 2 per group
    uint16_t* slotKeys;
    int32_t* slotCounts;
    // Written by the second sweep.
    int32_t* slotFirstInstance;
    uint8_t* commands; // 36 bytes each direct, 52 indirect
    IndirectArgsRecord* args;
    VisibleInstanceWord* words;
    IndirectInstanceEntry* entries;
};

// The row of a handle, and whether the handle is a visible live instance (the scene's handles
// all lie inside slotToRow and name rows in use).
inline int32_t VisibleRow(const FloorJob& job, int32_t handle, bool* visible)
{
    const int32_t row = job.slotToRow[handle];
    *visible = job.visibility[handle] != 0 && job.rowToSlot[row] == handle;
    return row;
}

uint64_t FloorCountJob(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const FloorJob*>(data);
    return benchfloor::ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t g = begin; g < end; ++g)
            {
                const FloorGroup& group = job.groups[g];
                uint32_t keys = 0;
                int32_t visibleCount = 0;
                for (int32_t k = 0; k < group.instanceCount; ++k)
                {
                    const int32_t handle = job.handles[group.instanceOffset + k];
                    bool visible = false;
                    const int32_t row = VisibleRow(job, handle, &visible);
                    const uint32_t mirror = uint32_t(job.mirrorBits[row >> 6] >> (row & 63)) & 1;
                    keys += visible ? (uint32_t(job.visibility[handle]) << 1 | mirror) : 0;
                    visibleCount += visible ? 1 : 0;
                }
                job.groupCounts[2 * g] = group.firstCommand;
                job.groupCounts[2 * g + 1] = group.commandCount;
                for (int32_t c = 0; c < group.commandCount; ++c)
                {
                    job.slotKeys[group.firstCommand + c] = uint16_t(keys + uint32_t(c));
                    job.slotCounts[group.firstCommand + c] = visibleCount;
                }
            }
        });
}

uint64_t FloorEmitJob(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    const auto& job = *static_cast<const FloorJob*>(data);
    const size_t commandBytes = job.indirect ? 52 : 36;
    return benchfloor::ForEachWorkStealingRange(
        ranges, jobIndex,
        [&](int32_t begin, int32_t end)
        {
            for (int32_t g = begin; g < end; ++g)
            {
                const FloorGroup& group = job.groups[g];
                for (int32_t c = group.firstCommand; c < group.firstCommand + group.commandCount; ++c)
                {
                    job.slotFirstInstance[c] = group.firstInstance;
                    std::memset(job.commands + size_t(c) * commandBytes, g & 0xFF, commandBytes);
                    if (job.indirect)
                        job.args[c] = IndirectArgsRecord{36, 0, 0, uint32_t(group.firstInstance), uint32_t(g)};
                }
                VisibleInstanceWord scratchWord;
                IndirectInstanceEntry scratchEntry;
                int32_t position = group.firstInstance;
                for (int32_t k = 0; k < group.instanceCount; ++k)
                {
                    const int32_t handle = job.handles[group.instanceOffset + k];
                    bool visible = false;
                    const int32_t row = VisibleRow(job, handle, &visible);
                    const uint32_t mirror = uint32_t(job.mirrorBits[row >> 6] >> (row & 63)) & 1;
                    const InstanceRef ref = job.refs[row];
                    const uint32_t word = uint32_t(InstanceRefTypeSlot(ref) + job.typeBases[InstanceRefTypeRow(ref)]) |
                                          uint32_t(job.fade[handle]) << 24;
                    if (job.indirect)
                    {
                        IndirectInstanceEntry* target = visible ? job.entries + position : &scratchEntry;
                        *target = IndirectInstanceEntry{uint32_t(job.visibility[handle]) | mirror << 8, word};
                    }
                    else
                    {
                        VisibleInstanceWord* target = visible ? job.words + position : &scratchWord;
                        *target = word | mirror;
                    }
                    position += visible ? 1 : 0;
                }
            }
        });
}

struct Floor
{
    std::vector<FloorGroup> groups;
    std::vector<int32_t> handles, groupCounts, slotCounts, slotFirstInstance, typeBases;
    std::vector<uint16_t> slotKeys;
    // The shared indirect buffers, which the host keeps for the frame.
    std::vector<IndirectArgsRecord> args;
    std::vector<IndirectInstanceEntry> entries;
    int64_t commands = 0;
    int64_t visible = 0;
};

// The floor's layout, taken from the pass it is measured against.
Floor FloorOf(DrawGroupScene& scene, const ScenePass& pass, const PassResult& result)
{
    Floor floor;
    floor.handles = scene.BucketedHandles();
    const std::vector<DrawGroup> groups = scene.DrawGroups();
    const InstanceStore& store = *scene.Store().Store();
    const auto* slotToRow = static_cast<const int32_t*>(store.slotToRow->pointer);
    for (size_t g = 0; g < groups.size(); ++g)
    {
        FloorGroup group{groups[g].instanceOffset, groups[g].instanceCount, int32_t(floor.commands),
                         result.groupCommandCount[g], int32_t(floor.visible)};
        for (int32_t k = 0; k < group.instanceCount; ++k)
        {
            const int32_t handle = floor.handles[size_t(group.instanceOffset + k)];
            floor.visible += pass.visibility[size_t(handle)] != 0 && store.rowToSlot.data[slotToRow[handle]] == handle;
        }
        floor.commands += group.commandCount;
        floor.groups.push_back(group);
    }
    floor.groupCounts.resize(2 * groups.size());
    floor.slotKeys.resize(size_t(floor.commands));
    floor.slotCounts.resize(size_t(floor.commands));
    floor.slotFirstInstance.resize(size_t(floor.commands));
    floor.typeBases.assign(64, 0);
    floor.args.resize(size_t(floor.commands));
    floor.entries.resize(size_t(floor.visible));
    return floor;
}

struct FloorTimes
{
    double seconds;
    double cpuSeconds;
};

// Allocates the output arrays through the host as the allocation job does, runs both sweeps and
// releases the arrays; returns the time taken by all but the release.
FloorTimes RunFloor(KernelTestBed& bed, DrawGroupScene& scene, const ScenePass& pass, Floor& floor, bool indirect)
{
    const InstanceStore& store = *scene.Store().Store();
    kernelhost::TrackingAllocator& host = bed.Allocator();
    FloorJob job{};
    job.groups = floor.groups.data();
    job.handles = floor.handles.data();
    job.visibility = pass.visibility.data();
    job.fade = pass.fade.data();
    job.slotToRow = static_cast<const int32_t*>(store.slotToRow->pointer);
    job.rowToSlot = store.rowToSlot.data;
    job.mirrorBits = store.negativeDeterminantBits.data;
    job.refs = store.instanceRefs.data;
    job.typeBases = floor.typeBases.data();
    job.indirect = indirect;
    job.groupCounts = floor.groupCounts.data();
    job.slotKeys = floor.slotKeys.data();
    job.slotCounts = floor.slotCounts.data();
    job.slotFirstInstance = floor.slotFirstInstance.data();
    job.args = floor.args.data();
    job.entries = floor.entries.data();

    const std::clock_t cpuStart = std::clock();
    const auto start = std::chrono::steady_clock::now();
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = int32_t(floor.groups.size());
    parallel.batchSize = pass.batchSize;
    bed.Host().RunParallelFor(&FloorCountJob, parallel);
    const auto allocate = [&](int64_t count, uint64_t size)
    { return host.Allocate(kernelhost::AllocationCall::Malloc, uint64_t(count) * size, 4, BuiltinAllocator::Output); };
    void* commands = allocate(floor.commands, indirect ? 52 : 36);
    void* words = indirect ? nullptr : allocate(floor.visible, 4);
    void* sorting = allocate(floor.commands, 12);
    job.commands = static_cast<uint8_t*>(commands);
    job.words = static_cast<VisibleInstanceWord*>(words);
    bed.Host().RunParallelFor(&FloorEmitJob, parallel);
    const FloorTimes times{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                           double(std::clock() - cpuStart) / CLOCKS_PER_SEC};
    benchmark::ClobberMemory();
    for (void* pointer : {commands, words, sorting})
        if (pointer != nullptr)
            host.Release(pointer);
    return times;
}

void DrawCommandsAgainstFloor(benchmark::State& state)
{
    const int32_t groups = int32_t(BenchmarkSize(10000));
    const int32_t instances = groups * kInstancesPerGroup;
    const bool indirect = state.range(0) != 0;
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
    pass.instanceCapacity = indirect ? instances : 0;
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
    const PassResult first = scene.RunPass(pass, shared);
    if (!first.ok || (indirect ? first.indirect.empty() : first.direct.empty()))
        return state.SkipWithError("the pass failed");
    Floor floor = FloorOf(scene, pass, first);
    if (floor.visible != visible)
        return state.SkipWithError("the floor does not gather what the pass draws");

    std::vector<double> ratios, cpuRatios;
    double kernelSeconds = 0.0, floorSeconds = 0.0, kernelCpuSeconds = 0.0, floorCpuSeconds = 0.0;
    for (auto _ : state)
    {
        shared.counters = IndirectCounters{0, 0};
        const PassResult result = scene.RunPass(pass, shared);
        if (!result.ok)
            return state.SkipWithError("the pass failed");
        const FloorTimes floorTimes = RunFloor(bed, scene, pass, floor, indirect);
        state.SetIterationTime(result.kernelSeconds);
        kernelSeconds += result.kernelSeconds;
        floorSeconds += floorTimes.seconds;
        kernelCpuSeconds += result.kernelCpuSeconds;
        floorCpuSeconds += floorTimes.cpuSeconds;
        ratios.push_back(result.kernelSeconds / floorTimes.seconds);
        cpuRatios.push_back(result.kernelCpuSeconds / std::max(floorTimes.cpuSeconds, 1e-9));
    }
    std::sort(ratios.begin(), ratios.end());
    std::sort(cpuRatios.begin(), cpuRatios.end());
    const double perInstance = 1e9 / double(state.iterations() * visible);
    state.counters["ns_per_visible_instance"] = kernelSeconds * perInstance;
    state.counters["floor_ns_per_visible_instance"] = floorSeconds * perInstance;
    state.counters["ratio_to_floor"] = ratios[ratios.size() / 2];
    state.counters["ratio_p10"] = ratios[ratios.size() / 10];
    state.counters["ratio_p90"] = ratios[ratios.size() * 9 / 10];
    state.counters["cpu_ns_per_visible_instance"] = kernelCpuSeconds * perInstance;
    state.counters["floor_cpu_ns_per_visible_instance"] = floorCpuSeconds * perInstance;
    state.counters["cpu_ratio_to_floor"] = cpuRatios[cpuRatios.size() / 2];
    state.counters["cpu_ratio_p10"] = cpuRatios[cpuRatios.size() / 10];
    state.counters["cpu_ratio_p90"] = cpuRatios[cpuRatios.size() * 9 / 10];
    state.SetItemsProcessed(state.iterations() * visible);
}

BENCHMARK(DrawCommandsAgainstFloor)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace jobkernels::testing
