// Side-by-side timings of HashMap against std::unordered_map and of ReentrantLock against
// std::recursive_mutex. Each map measurement is the best of several rounds; the locks run in
// interleaved rounds (runtime, standard, runtime, standard...) and report their spread. The
// ratio is standard time / runtime time, so above 1 means the runtime's container or lock is
// faster. --smoke shrinks the inputs for make test; --locks runs the locks alone.
#include "Core/EngineString.h"
#include "Core/HashMap.h"
#include "Core/ReentrantLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
// The report labels repeat these sizes as fixed text (1M, 20M, 8 x 200k), so a new value here
// needs new labels too.
constexpr uint32_t kKeyCount = 1000000;
constexpr int kRounds = 3;
constexpr int kLockThreads = 8;
constexpr uint64_t kUncontendedIterations = 20000000;
constexpr uint64_t kContendedIterationsPerThread = 200000;

// Measurements store their results here. A volatile write counts as observable behaviour, so the
// optimiser can't drop the loops that produced the value.
volatile uint64_t g_Sink;

// --smoke shrinks every input, so that make test only sees the program run.
struct Scale
{
    // Divides the key count and both lock iteration counts, so it must not be 0. With 100 the maps
    // get 10,000 keys, the uncontended loop 200,000 turns and each contending thread 2,000.
    uint32_t divisor = 1;
    // At least 1, because the report reads the first and last of the sorted runs; an odd number
    // gives the median a true middle run.
    int lockRounds = 7;
};

// Takes the minimum rather than the mean, since interruptions by the system lengthen a round.
// Whatever function builds and destroys inside itself is part of the time.
template <typename Function>
double BestSeconds(Function function)
{
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round)
    {
        const auto start = std::chrono::steady_clock::now();
        function();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, seconds);
    }
    return best;
}

void Report(const char* name, double runtimeSeconds, double standardSeconds)
{
    printf("%-44s runtime %9.2f ms   std %9.2f ms   ratio std/runtime %5.2fx\n", name, runtimeSeconds * 1e3,
           standardSeconds * 1e3, standardSeconds / runtimeSeconds);
}

// A 32-bit xorshift generator with a fixed seed, so both maps see the same keys in each run. Its
// period is 2^32 - 1 states, so a million keys hold no duplicate and each insert adds a new entry.
std::vector<uint32_t> MakeIntegerKeys(uint32_t keyCount)
{
    std::vector<uint32_t> keys(keyCount);
    // The seed must not be 0: shifts and exclusive-ors of 0 stay 0, and all keys would be equal.
    uint32_t state = 0x12345678u;
    for (uint32_t& key : keys)
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        key = state;
    }
    return keys;
}

void BenchIntegerKeys(const Scale& scale)
{
    const uint32_t keyCount = kKeyCount / scale.divisor;
    const std::vector<uint32_t> keys = MakeIntegerKeys(keyCount);
    const double runtimeInsert = BestSeconds(
        [&]
        {
            // Built inside the timed function so that every round starts from an empty map; any
            // growth and the destruction are therefore timed as well.
            HashMap<uint32_t, uint64_t> map;
            for (uint32_t i = 0; i < keyCount; ++i)
                map[keys[i]] = i;
            g_Sink = map.size();
        });
    const double standardInsert = BestSeconds(
        [&]
        {
            std::unordered_map<uint32_t, uint64_t> map;
            for (uint32_t i = 0; i < keyCount; ++i)
                map[keys[i]] = i;
            g_Sink = map.size();
        });
    Report("HashMap<u32> insert 1M", runtimeInsert, standardInsert);

    // Both maps are filled once outside the clock, so the find rounds below measure lookups alone.
    HashMap<uint32_t, uint64_t> map;
    std::unordered_map<uint32_t, uint64_t> standard;
    for (uint32_t i = 0; i < keyCount; ++i)
    {
        map[keys[i]] = i;
        standard[keys[i]] = i;
    }
    const double runtimeFind = BestSeconds(
        [&]
        {
            // Adding up the values makes each lookup's result matter. All keys were inserted
            // above, so the result of find is dereferenced without comparing it with end().
            uint64_t sum = 0;
            for (uint32_t key : keys)
                sum += map.find(key)->second;
            g_Sink = sum;
        });
    const double standardFind = BestSeconds(
        [&]
        {
            uint64_t sum = 0;
            for (uint32_t key : keys)
                sum += standard.find(key)->second;
            g_Sink = sum;
        });
    Report("HashMap<u32> find 1M", runtimeFind, standardFind);
}

void BenchStringKeys(const Scale& scale)
{
    const uint32_t keyCount = kKeyCount / scale.divisor;
    std::vector<std::string> keys;
    keys.reserve(keyCount);
    // The product wraps at 2^32, and the odd multiplier keeps the results distinct while
    // scattering them: i = 2 gives 5308871522 - 4294967296 = 1013904226. The strings are built
    // before the clock starts, so neither side pays for the formatting.
    for (uint32_t i = 0; i < keyCount; ++i)
        keys.push_back("Assets/Scenes/Level" + std::to_string(i * 2654435761u) + ".asset");
    const double runtimeInsert = BestSeconds(
        [&]
        {
            HashMap<EngineString, uint64_t> map;
            for (uint32_t i = 0; i < keyCount; ++i)
                map[StringView(keys[i])] = i;
            g_Sink = map.size();
        });
    const double standardInsert = BestSeconds(
        [&]
        {
            std::unordered_map<std::string, uint64_t> map;
            for (uint32_t i = 0; i < keyCount; ++i)
                map[keys[i]] = i;
            g_Sink = map.size();
        });
    Report("HashMap<EngineString> insert 1M", runtimeInsert, standardInsert);

    HashMap<EngineString, uint64_t> map;
    std::unordered_map<std::string, uint64_t> standard;
    for (uint32_t i = 0; i < keyCount; ++i)
    {
        map[StringView(keys[i])] = i;
        standard[keys[i]] = i;
    }
    const double runtimeFind = BestSeconds(
        [&]
        {
            uint64_t sum = 0;
            for (const std::string& key : keys)
                sum += map.find(StringView(key))->second;
            g_Sink = sum;
        });
    const double standardFind = BestSeconds(
        [&]
        {
            uint64_t sum = 0;
            for (const std::string& key : keys)
                sum += standard.find(key)->second;
            g_Sink = sum;
        });
    Report("HashMap<EngineString> find 1M", runtimeFind, standardFind);
}

double Seconds(const std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// kLockThreads threads, started before the clock, each take the lock iterations times.
template <typename LockFunction>
double ContendedSeconds(uint64_t iterations, LockFunction lockedIncrement)
{
    // Threads count themselves in here and then wait for go, which keeps their creation out of the
    // time and lets them begin nearly together.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLockThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                ready.fetch_add(1);
                // The acquire load pairs with the release store of go. Yielding lets the others
                // reach this point even with fewer processors than threads.
                while (!go.load(std::memory_order_acquire))
                    std::this_thread::yield();
                for (uint64_t i = 0; i < iterations; ++i)
                    lockedIncrement();
            });
    }
    while (ready.load() < kLockThreads)
        std::this_thread::yield();
    // Read before go is set, so no iteration runs ahead of the clock.
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    // The time ends when the slowest thread has finished. Joining also makes the threads' writes
    // to the counter visible to the caller, which later reads it without a lock.
    for (std::thread& thread : threads)
        thread.join();
    return Seconds(start);
}

// Runs the two measurements in turn, runtime, standard, runtime, standard..., so that the
// machine's drift and noise fall on both alike, and reports the best of each with the spread
// of the runs and of the pairwise ratios.
template <typename Runtime, typename Standard>
void ReportInterleaved(const char* name, int rounds, Runtime runtime, Standard standard)
{
    std::vector<double> runtimeSeconds, standardSeconds, ratios;
    for (int round = 0; round < rounds; ++round)
    {
        runtimeSeconds.push_back(runtime());
        standardSeconds.push_back(standard());
        // Paired before the sorting below, which loses the link between two runs of the same
        // round.
        ratios.push_back(standardSeconds.back() / runtimeSeconds.back());
    }
    std::sort(runtimeSeconds.begin(), runtimeSeconds.end());
    std::sort(standardSeconds.begin(), standardSeconds.end());
    std::sort(ratios.begin(), ratios.end());
    // 7 rounds give index 3, the fourth of the sorted runs; a single round gives 0, so best,
    // median and worst coincide.
    const size_t middle = size_t(rounds) / 2;
    printf("%-34s runtime %8.2f ms (median %8.2f, worst %8.2f)   std %8.2f ms (median %8.2f, worst %8.2f)\n", name,
           runtimeSeconds.front() * 1e3, runtimeSeconds[middle] * 1e3, runtimeSeconds.back() * 1e3,
           standardSeconds.front() * 1e3, standardSeconds[middle] * 1e3, standardSeconds.back() * 1e3);
    // The two bests may come from different rounds. With runtime 10 and 12 ms against standard 20
    // and 18 ms, the bests give 18 / 10 = 1.80x while the pairs give 2.00x and 1.50x.
    printf("%-34s ratio std/runtime of the bests %5.2fx; pairwise %5.2fx to %5.2fx, median %5.2fx\n", "",
           standardSeconds.front() / runtimeSeconds.front(), ratios.front(), ratios.back(), ratios[middle]);
}

// Times each lock around the same small increment, first from one thread and then from eight. One
// measurement ends before the next begins, so the two locks never guard the counter at the same
// time.
void BenchLocks(const Scale& scale)
{
    ReentrantLock lock;
    std::recursive_mutex mutex;
    uint64_t counter = 0; // guarded by whichever lock the measurement takes
    const uint64_t uncontended = kUncontendedIterations / scale.divisor;
    const uint64_t contended = kContendedIterationsPerThread / scale.divisor;

    ReportInterleaved(
        "lock uncontended 20M", scale.lockRounds,
        [&]
        {
            const auto start = std::chrono::steady_clock::now();
            for (uint64_t i = 0; i < uncontended; ++i)
            {
                ReentrantLock::AutoLock guard(lock);
                ++counter;
            }
            return Seconds(start);
        },
        [&]
        {
            const auto start = std::chrono::steady_clock::now();
            for (uint64_t i = 0; i < uncontended; ++i)
            {
                std::lock_guard<std::recursive_mutex> guard(mutex);
                ++counter;
            }
            return Seconds(start);
        });
    ReportInterleaved(
        "lock 8 threads contended 8 x 200k", scale.lockRounds,
        [&]
        {
            return ContendedSeconds(contended,
                                    [&]
                                    {
                                        ReentrantLock::AutoLock guard(lock);
                                        ++counter;
                                    });
        },
        [&]
        {
            return ContendedSeconds(contended,
                                    [&]
                                    {
                                        std::lock_guard<std::recursive_mutex> guard(mutex);
                                        ++counter;
                                    });
        });
    // The factor 2 stands for the two locks. A full run expects 7 x (20,000,000 + 8 x 200,000) x 2
    // = 302,400,000; a smoke run 1 x (200,000 + 8 x 2,000) x 2 = 432,000.
    const uint64_t expected = uint64_t(scale.lockRounds) * (uncontended + kLockThreads * contended) * 2;
    g_Sink = counter;
    // The counter is a plain integer, so two threads inside at once can lose an increment and
    // leave it short. A mismatch is printed and does not change the exit code.
    if (counter != expected)
        printf("lock counter %llu, expected %llu: a lock let two threads in\n", (unsigned long long)counter,
               (unsigned long long)expected);
}
} // namespace

// The options may be combined in either order; an unknown one ends the program with code 2 before
// anything is timed.
int main(int argc, char** argv)
{
    Scale scale;
    bool locksOnly = false;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--smoke") == 0)
            scale = Scale{100, 1};
        else if (std::strcmp(argv[i], "--locks") == 0)
            locksOnly = true;
        else
        {
            fprintf(stderr, "usage: RuntimeBench [--smoke] [--locks]\n");
            return 2;
        }
    }
    printf("RuntimeBench: maps best of %d rounds, locks best of %d interleaved rounds%s; ratio above 1 means the "
           "runtime is faster\n",
           kRounds, scale.lockRounds, scale.divisor > 1 ? " (smoke run: inputs shrunk)" : "");
    if (!locksOnly)
    {
        BenchIntegerKeys(scale);
        BenchStringKeys(scale);
    }
    BenchLocks(scale);
    return 0;
}
