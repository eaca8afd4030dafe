// The parallel radix sort through its dispatchers on 1, 4 and 8 workers, beside single-thread
// std::sort of the same keys and the floor of its workers: as many persistent threads, woken for
// each of the sort's four passes per digit, reading the keys twice and writing them once, into
// the 256 bins' regions (Tools/KernelTestBed/RadixStreamFloor.h). Each sort run is paired with a
// floor run on the same number of threads, interleaved, and the ratio is reported with its spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "Benchmarks/JobKernels/BenchmarkScale.h"
#include "Tools/KernelTestBed/KernelTestBed.h"
#include "Tools/KernelTestBed/RadixSortDriver.h"
#include "Tools/KernelTestBed/RadixStreamFloor.h"

namespace jobkernels::testing
{
namespace
{

constexpr int64_t kKeys = int64_t(1) << 24;
constexpr int32_t kChunkSize = 1 << 16;

template <typename Key>
const std::vector<Key>& RandomKeys()
{
    static const std::vector<Key> keys = []
    {
        std::mt19937_64 random(42);
        std::vector<Key> generated(size_t(BenchmarkSize(kKeys)));
        for (Key& key : generated)
            key = Key(random());
        return generated;
    }();
    return keys;
}

template <typename Key>
void SetBytes(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * int64_t(RandomKeys<Key>().size()));
    state.SetBytesProcessed(state.iterations() * int64_t(RandomKeys<Key>().size() * sizeof(Key)));
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sort time (the benchmark's own) and counters: the floor's best time, the ratio of the best
// sort to the best floor, and the spread of the ratio over the interleaved pairs.
template <typename Key>
void RadixSortKernels(benchmark::State& state)
{
    const int workers = int(state.range(0));
    KernelTestBed bed(KernelBuildChoice::Processor, workers);
    RadixSortDriver driver(bed.Host(), bed.Library());
    RadixStreamFloor floor(workers);
    const std::vector<Key>& source = RandomKeys<Key>();
    std::vector<Key> keys(source.size());
    std::vector<Key> scratch(source.size());
    RadixSortSettings settings;
    settings.is64Bit = sizeof(Key) == 8;
    settings.chunkSize = kChunkSize;
    std::vector<double> sortSeconds, floorSeconds, ratios;
    for (auto _ : state)
    {
        std::memcpy(keys.data(), source.data(), source.size() * sizeof(Key));
        auto start = std::chrono::steady_clock::now();
        if (!driver.Sort(keys.data(), scratch.data(), uint32_t(keys.size()), settings))
            state.SkipWithError("a radix kernel aborted");
        benchmark::ClobberMemory();
        sortSeconds.push_back(SecondsSince(start));
        start = std::chrono::steady_clock::now();
        floor.Run(keys.data(), scratch.data(), keys.size(), sizeof(Key), kChunkSize, int(sizeof(Key)));
        benchmark::ClobberMemory();
        floorSeconds.push_back(SecondsSince(start));
        ratios.push_back(sortSeconds.back() / floorSeconds.back());
        state.SetIterationTime(sortSeconds.back());
    }
    SetBytes<Key>(state);
    if (ratios.empty())
        return;
    std::sort(ratios.begin(), ratios.end());
    const double bestSort = *std::min_element(sortSeconds.begin(), sortSeconds.end());
    const double bestFloor = *std::min_element(floorSeconds.begin(), floorSeconds.end());
    state.counters["floor_ms"] = bestFloor * 1e3;
    state.counters["x_floor"] = bestSort / bestFloor;
    state.counters["x_floor_min"] = ratios.front();
    state.counters["x_floor_median"] = ratios[ratios.size() / 2];
    state.counters["x_floor_max"] = ratios.back();
}

template <typename Key>
void StdSort(benchmark::State& state)
{
    const std::vector<Key>& source = RandomKeys<Key>();
    std::vector<Key> keys(source.size());
    for (auto _ : state)
    {
        state.PauseTiming();
        std::memcpy(keys.data(), source.data(), source.size() * sizeof(Key));
        state.ResumeTiming();
        std::sort(keys.begin(), keys.end());
        benchmark::ClobberMemory();
    }
    SetBytes<Key>(state);
}

// The floor alone on 1, 4 and 8 threads.
template <typename Key>
void StreamFloor(benchmark::State& state)
{
    RadixStreamFloor floor(int(state.range(0)));
    const std::vector<Key>& source = RandomKeys<Key>();
    std::vector<Key> a(source);
    std::vector<Key> b(source.size());
    for (auto _ : state)
    {
        floor.Run(a.data(), b.data(), a.size(), sizeof(Key), kChunkSize, int(sizeof(Key)));
        benchmark::ClobberMemory();
    }
    SetBytes<Key>(state);
}

BENCHMARK(RadixSortKernels<uint32_t>)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(RadixSortKernels<uint64_t>)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(StdSort<uint32_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StdSort<uint64_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamFloor<uint32_t>)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StreamFloor<uint64_t>)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace jobkernels::testing
