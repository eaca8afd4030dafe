// The parallel radix sort through its dispatchers on 1, 4 and 8 workers, beside single-thread
// std::sort of the same keys and the memory floor: memcpy of the same bytes once per pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Benchmarks/JobKernels/BenchmarkScale.h"
#include "Tools/KernelTestBed/KernelTestBed.h"
#include "Tools/KernelTestBed/RadixSortDriver.h"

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

template <typename Key>
void RadixSortKernels(benchmark::State& state)
{
    const int workers = int(state.range(0));
    KernelTestBed bed(KernelBuildChoice::Processor, workers);
    RadixSortDriver driver(bed.Host(), bed.Library());
    const std::vector<Key>& source = RandomKeys<Key>();
    std::vector<Key> keys(source.size());
    std::vector<Key> scratch(source.size());
    RadixSortSettings settings;
    settings.is64Bit = sizeof(Key) == 8;
    settings.chunkSize = kChunkSize;
    for (auto _ : state)
    {
        state.PauseTiming();
        std::memcpy(keys.data(), source.data(), source.size() * sizeof(Key));
        state.ResumeTiming();
        if (!driver.Sort(keys.data(), scratch.data(), uint32_t(keys.size()), settings))
            state.SkipWithError("a radix kernel aborted");
        benchmark::ClobberMemory();
    }
    SetBytes<Key>(state);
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

// The least a sort of these keys can cost: each pass reads and writes every key once.
template <typename Key>
void MemcpyFloor(benchmark::State& state)
{
    const std::vector<Key>& source = RandomKeys<Key>();
    std::vector<Key> a(source);
    std::vector<Key> b(source.size());
    for (auto _ : state)
    {
        for (size_t pass = 0; pass < sizeof(Key); ++pass)
        {
            std::memcpy(b.data(), a.data(), a.size() * sizeof(Key));
            std::swap(a, b);
        }
        benchmark::ClobberMemory();
    }
    SetBytes<Key>(state);
}

BENCHMARK(RadixSortKernels<uint32_t>)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RadixSortKernels<uint64_t>)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StdSort<uint32_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(StdSort<uint64_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcpyFloor<uint32_t>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(MemcpyFloor<uint64_t>)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace jobkernels::testing
