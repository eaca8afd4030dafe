// Measures, in one run, the radix-sort kernels of jobkernels.dll on 1, 4 and 8 workers against
// single-thread std::sort and the memory floor, and concurrent map insertion on 1 to 8 threads
// against a single-thread std::unordered_map. Exits non-zero when a result is wrong.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Tools/KernelTestBed/ConcurrentMapFill.h"
#include "Tools/KernelTestBed/KernelTestBed.h"
#include "Tools/KernelTestBed/RadixSortDriver.h"

namespace
{

using namespace jobkernels::testing;

struct Options
{
    int64_t sortKeys = int64_t(1) << 24;
    std::vector<int64_t> mapKeys = {int64_t(1) << 20, int64_t(10) << 20};
    int repeats = 3;
};

// The best of repeats runs of measured, each after an unmeasured prepare.
double BestMilliseconds(int repeats, const std::function<void()>& prepare, const std::function<void()>& measured)
{
    double best = 0;
    for (int run = 0; run < repeats; ++run)
    {
        prepare();
        const auto begin = std::chrono::steady_clock::now();
        measured();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        best = run == 0 ? ms : std::min(best, ms);
    }
    return best;
}

template <typename Key>
bool BenchRadixSort(const Options& options)
{
    std::mt19937_64 random(42);
    std::vector<Key> source(size_t(options.sortKeys));
    for (Key& key : source)
        key = Key(random());
    std::vector<Key> keys(source.size());
    std::vector<Key> scratch(source.size());
    const auto refill = [&] { std::memcpy(keys.data(), source.data(), source.size() * sizeof(Key)); };

    const double stdSort = BestMilliseconds(options.repeats, refill, [&] { std::sort(keys.begin(), keys.end()); });
    const std::vector<Key> expected = keys;
    const double floor =
        BestMilliseconds(options.repeats, refill,
                         [&]
                         {
                             for (size_t pass = 0; pass < sizeof(Key); ++pass)
                                 std::memcpy(pass % 2 ? keys.data() : scratch.data(),
                                             pass % 2 ? scratch.data() : keys.data(), keys.size() * sizeof(Key));
                         });
    std::printf("radix sort, %lld random u%d keys: std::sort %.1f ms, memory floor (%d x memcpy) %.1f ms\n",
                static_cast<long long>(options.sortKeys), int(sizeof(Key) * 8), stdSort, int(sizeof(Key)), floor);

    bool correct = true;
    for (int workers : {1, 4, 8})
    {
        std::string error;
        const auto bed = KernelTestBed::ForDll(workers, &error);
        if (!bed)
        {
            std::printf("  cannot load jobkernels.dll: %s\n", error.c_str());
            return false;
        }
        RadixSortDriver driver(bed->Host(), bed->Library());
        RadixSortSettings settings;
        settings.is64Bit = sizeof(Key) == 8;
        settings.chunkSize = 1 << 16;
        bool sorted = true;
        const double radix = BestMilliseconds(
            options.repeats, refill,
            [&] { sorted = driver.Sort(keys.data(), scratch.data(), uint32_t(keys.size()), settings) && sorted; });
        sorted = sorted && keys == expected;
        correct = correct && sorted;
        std::printf("  %d workers: %.1f ms = %.1fx std::sort, %.2fx the floor%s\n", workers, radix, stdSort / radix,
                    radix / floor, sorted ? "" : "  WRONG RESULT");
    }
    return correct;
}

bool BenchConcurrentMap(const Options& options)
{
    constexpr int kMaxThreads = 8;
    KernelTestBed bed(KernelBuildChoice::Sse2, kMaxThreads);
    bool correct = true;
    for (int64_t keys : options.mapKeys)
    {
        std::unordered_map<uint64_t, int32_t> map;
        const double baseline = BestMilliseconds(
            options.repeats, [&] { map = {}; }, [&] { FillUnorderedMap(map, keys); });
        map = {};
        std::printf("concurrent map, %lld inserts: std::unordered_map (1 thread) %.1f ms\n",
                    static_cast<long long>(keys), baseline);
        for (int threads = 1; threads <= kMaxThreads; ++threads)
        {
            ConcurrentMapFill fill(keys, threads, bed.Host().Scheduler().ThreadIndexCount());
            int64_t refused = 0;
            const double ms = BestMilliseconds(
                options.repeats, [&] { fill.Prepare(); }, [&] { refused += fill.Run(); });
            const bool right = refused == 0 && fill.AllPresent();
            correct = correct && right;
            std::printf("  %d threads: %.1f ms = %.2fx std::unordered_map%s\n", threads, ms, baseline / ms,
                        right ? "" : "  WRONG RESULT");
        }
    }
    return correct;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--smoke") == 0)
        {
            options.sortKeys = int64_t(1) << 16;
            options.mapKeys = {int64_t(1) << 14};
            options.repeats = 1;
        }
        else
        {
            std::fprintf(stderr, "usage: KernelBench [--smoke]\n");
            return 2;
        }
    }
    bool correct = BenchRadixSort<uint32_t>(options);
    correct = BenchRadixSort<uint64_t>(options) && correct;
    correct = BenchConcurrentMap(options) && correct;
    return correct ? 0 : 1;
}
