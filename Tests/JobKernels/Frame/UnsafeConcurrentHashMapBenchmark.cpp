// Concurrent insertion of 1M and 10M distinct keys into an exactly sized map on 1 to 8 threads,
// beside single-thread insertion into a reserved std::unordered_map.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include <benchmark/benchmark.h>

#include <barrier>
#include <cstring>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "Tests/JobKernels/Support/BenchmarkScale.h"
#include "Tests/JobKernels/Support/KernelTestBed.h"

namespace jobkernels::testing {
namespace {

using namespace jobkernels::sse2;
using Map = UnsafeConcurrentHashMapOps<U64MapKey, int32_t>;

// Bounds the thread counts registered below: worker t passes t as its thread index, so it needs a
// free list of its own in the record.
constexpr int kMaxThreads = 8;
constexpr AllocatorId kScratch = {BuiltinAllocator::Scratch, 0};

// The multiplier is odd, so multiplication modulo 2^64 maps distinct i to distinct keys; KeyOf(0)
// is 1.
uint64_t KeyOf(int64_t i)
{
    return uint64_t(i) * 0x9E3779B97F4A7C15ull + 1;
}

KernelTestBed& Bed()
{
    static KernelTestBed bed(KernelBuildChoice::Sse2, kMaxThreads);
    return bed;
}

void ConcurrentMapInsert(benchmark::State& state)
{
    const int64_t keys = BenchmarkSize(state.range(0));
    const int threads = int(state.range(1));
    const int32_t threadIndices = Bed().Host().Scheduler().ThreadIndexCount();
    const size_t recordSize = ConcurrentHashMapRecordSize(threadIndices);
    auto* data = static_cast<ConcurrentHashMapData*>(::operator new(recordSize, std::align_val_t(64)));
    for (auto _ : state) {
        state.PauseTiming();
        // The record is reused, so this drops the pointers to the block released at the end of the
        // previous iteration before Resize reads them.
        std::memset(static_cast<void*>(data), 0, recordSize);
        for (int32_t t = 0; t < threadIndices; ++t)
            *FreeListHead(data, t) = kFreeListEmpty;
        Map::Resize(data, int32_t(keys), 2 * keys, kScratch);
        // The extra party is the timing thread: no worker inserts until it arrives, which keeps
        // thread creation out of the measurement.
        std::barrier start(threads + 1);
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                start.arrive_and_wait();
                // Strides split the keys without overlap: with 4 threads, thread 1 takes 1, 5, 9
                // and so on.
                for (int64_t i = t; i < keys; i += threads)
                    Map::TryAddConcurrent(data, KeyOf(i), int32_t(i), t);
            });
        state.ResumeTiming();
        start.arrive_and_wait();
        for (std::thread& worker : workers)
            worker.join();
        state.PauseTiming();
        // Spot check of the last key only; an error does not leave the body, so the release below
        // still runs.
        if (Map::Find(data, KeyOf(keys - 1)) < 0)
            state.SkipWithError("a key went missing");
        AllocatorRealloc(data->values, 1, 0, kScratch, 1, 1);
        state.ResumeTiming();
    }
    ::operator delete(data, std::align_val_t(64));
    state.SetItemsProcessed(state.iterations() * keys);
}

void UnorderedMapInsert(benchmark::State& state)
{
    const int64_t keys = BenchmarkSize(state.range(0));
    for (auto _ : state) {
        std::unordered_map<uint64_t, int32_t> map;
        // Reserving avoids rehashing during insertion, but is itself timed, unlike Resize above.
        map.reserve(size_t(keys));
        for (int64_t i = 0; i < keys; ++i)
            map.emplace(KeyOf(i), int32_t(i));
        benchmark::DoNotOptimize(map.size());
        state.PauseTiming();
        // Frees the nodes while the clock is stopped.
        map = {};
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keys);
}

// Real time is needed because the insertions run on worker threads, whose CPU time the main
// thread's clock would miss.
BENCHMARK(ConcurrentMapInsert)
    ->ArgsProduct({{1 << 20, 10 << 20}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(UnorderedMapInsert)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace jobkernels::testing
