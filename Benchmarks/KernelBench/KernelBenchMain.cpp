// Measures, in one run, the radix-sort kernels of jobkernels.dll on 1, 4 and 8 workers against
// single-thread std::sort and the floor of the same workers (as many persistent threads, woken
// for each of the sort's four passes per digit, reading the keys twice and writing them once
// into the 256 bins' regions, run interleaved with the sort), and concurrent map insertion on 1
// to 8 threads against a single-thread std::unordered_map. Exits non-zero when a result is wrong.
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
#include "Tools/KernelTestBed/RadixStreamFloor.h"

namespace
{

using namespace jobkernels::testing;

// The defaults are the full run; --smoke replaces all four fields in main.
struct Options
{
    int64_t sortKeys = int64_t(1) << 24;
    std::vector<int64_t> mapKeys = {int64_t(1) << 20, int64_t(10) << 20};
    int repeats = 3;
    int pairs = 7; // interleaved sort and floor runs
};

// The best of repeats runs of measured, each after an unmeasured prepare.
double BestMilliseconds(int repeats, const std::function<void()>& prepare, const std::function<void()>& measured)
{
    // The first run always replaces this zero, so it is returned only when repeats is zero.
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

// Sorts the same random keys with std::sort and then with the kernels at each worker count, and
// returns false if the library does not load or any result differs from std::sort's.
template <typename Key>
bool BenchRadixSort(const Options& options)
{
    // The fixed seed gives the same keys in every run of the program; for 32-bit keys the
    // conversion keeps the low half of each draw.
    std::mt19937_64 random(42);
    std::vector<Key> source(size_t(options.sortKeys));
    for (Key& key : source)
        key = Key(random());
    std::vector<Key> keys(source.size());
    std::vector<Key> scratch(source.size());
    // Sorting is in place, so without this copy every run after the first would be handed sorted
    // keys.
    const auto refill = [&] { std::memcpy(keys.data(), source.data(), source.size() * sizeof(Key)); };

    const double stdSort = BestMilliseconds(options.repeats, refill, [&] { std::sort(keys.begin(), keys.end()); });
    // The last std::sort run leaves its output in keys, which becomes the reference for every
    // worker count.
    const std::vector<Key> expected = keys;
    std::printf("radix sort, %lld random u%d keys: std::sort %.1f ms\n", static_cast<long long>(options.sortKeys),
                int(sizeof(Key) * 8), stdSort);

    bool correct = true;
    for (int workers : {1, 4, 8})
    {
        std::string error;
        // A new bed for each worker count; a null one means the library did not load, and error
        // says why.
        const auto bed = KernelTestBed::ForDll(workers, &error);
        if (!bed)
        {
            std::printf("  cannot load jobkernels.dll: %s\n", error.c_str());
            return false;
        }
        RadixSortDriver driver(bed->Host(), bed->Library());
        RadixStreamFloor floor(workers);
        RadixSortSettings settings;
        settings.is64Bit = sizeof(Key) == 8;
        settings.chunkSize = 1 << 16;
        bool sorted = true;
        // Sort and floor in turn, so that the machine's noise falls on both alike.
        std::vector<double> radixRuns, floorRuns, ratios;
        for (int run = 0; run < options.pairs; ++run)
        {
            // Sort stands left of the && so that it still runs after an earlier failure, while
            // sorted stays false once any pair has failed.
            radixRuns.push_back(BestMilliseconds(
                1, refill,
                [&] { sorted = driver.Sort(keys.data(), scratch.data(), uint32_t(keys.size()), settings) && sorted; }));
            // The comparison happens outside the timed part, and before the floor is given the
            // same buffers.
            sorted = sorted && keys == expected;
            // Nothing is prepared, as the floor's cost is in moving the keys, not in their order.
            // The last argument is the number of digits, one per key byte: 4 for u32 and 8 for
            // u64.
            floorRuns.push_back(BestMilliseconds(
                1, [] {},
                [&] {
                    floor.Run(keys.data(), scratch.data(), keys.size(), sizeof(Key), settings.chunkSize,
                              int(sizeof(Key)));
                }));
            ratios.push_back(radixRuns.back() / floorRuns.back());
        }
        std::sort(ratios.begin(), ratios.end());
        // The printed ratio to the floor divides the two best times, which may come from different
        // pairs; the range and the median beside it come from runs made next to each other.
        const double radix = *std::min_element(radixRuns.begin(), radixRuns.end());
        const double floorMs = *std::min_element(floorRuns.begin(), floorRuns.end());
        correct = correct && sorted;
        std::printf("  %d workers: %.1f ms = %.1fx std::sort; floor %.1f ms, %.2fx the floor (pairs %.2fx to %.2fx, "
                    "median %.2fx)%s\n",
                    workers, radix, stdSort / radix, floorMs, radix / floorMs, ratios.front(), ratios.back(),
                    ratios[ratios.size() / 2], sorted ? "" : "  WRONG RESULT");
    }
    return correct;
}

// Times the unordered_map baseline once per key count, then the concurrent fill at 1 to 8 threads
// against it.
bool BenchConcurrentMap(const Options& options)
{
    constexpr int kMaxThreads = 8;
    KernelTestBed bed(KernelBuildChoice::Sse2, kMaxThreads);
    bool correct = true;
    for (int64_t keys : options.mapKeys)
    {
        std::unordered_map<uint64_t, int32_t> map;
        // Each run starts from an empty map, and freeing the previous run's entries falls in the
        // unmeasured prepare.
        const double baseline = BestMilliseconds(
            options.repeats, [&] { map = {}; }, [&] { FillUnorderedMap(map, keys); });
        // Drops the baseline's entries before the concurrent runs, so they do not hold memory
        // during them.
        map = {};
        std::printf("concurrent map, %lld inserts: std::unordered_map (1 thread) %.1f ms\n",
                    static_cast<long long>(keys), baseline);
        for (int threads = 1; threads <= kMaxThreads; ++threads)
        {
            ConcurrentMapFill fill(keys, threads, bed.Host().Scheduler().ThreadIndexCount());
            int64_t refused = 0;
            // Refusals add up over all repeats, so one refused insert in any run marks the line
            // wrong, even if that run was not the fastest. AllPresent then looks at the fill as
            // the last run left it.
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
        // Any other argument prints the usage and exits with 2, which keeps a bad command line
        // apart from a wrong result, which exits with 1.
        if (std::strcmp(argv[i], "--smoke") == 0)
        {
            options.sortKeys = int64_t(1) << 16;
            options.mapKeys = {int64_t(1) << 14};
            options.repeats = 1;
            options.pairs = 1;
        }
        else
        {
            std::fprintf(stderr, "usage: KernelBench [--smoke]\n");
            return 2;
        }
    }
    bool correct = BenchRadixSort<uint32_t>(options);
    // The call comes before && correct, so a failure in one benchmark does not stop the later ones
    // from running and printing.
    correct = BenchRadixSort<uint64_t>(options) && correct;
    correct = BenchConcurrentMap(options) && correct;
    return correct ? 0 : 1;
}
