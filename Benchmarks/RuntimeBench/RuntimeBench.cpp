// Side-by-side timings of HashMap against std::unordered_map and of ReentrantLock against
// std::recursive_mutex. Each measurement is the best of several rounds; the ratio is
// standard time / runtime time, so above 1 means the runtime's container or lock is faster.
#include "Core/EngineString.h"
#include "Core/HashMap.h"
#include "Core/ReentrantLock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace
{
constexpr uint32_t kKeyCount = 1000000;
constexpr int kRounds = 3;
constexpr int kLockThreads = 8;
constexpr uint64_t kUncontendedIterations = 20000000;
constexpr uint64_t kContendedIterationsPerThread = 200000;

volatile uint64_t g_Sink;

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

std::vector<uint32_t> MakeIntegerKeys()
{
    std::vector<uint32_t> keys(kKeyCount);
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

void BenchIntegerKeys()
{
    const std::vector<uint32_t> keys = MakeIntegerKeys();
    const double runtimeInsert = BestSeconds(
        [&]
        {
            HashMap<uint32_t, uint64_t> map;
            for (uint32_t i = 0; i < kKeyCount; ++i)
                map[keys[i]] = i;
            g_Sink = map.size();
        });
    const double standardInsert = BestSeconds(
        [&]
        {
            std::unordered_map<uint32_t, uint64_t> map;
            for (uint32_t i = 0; i < kKeyCount; ++i)
                map[keys[i]] = i;
            g_Sink = map.size();
        });
    Report("HashMap<u32> insert 1M", runtimeInsert, standardInsert);

    HashMap<uint32_t, uint64_t> map;
    std::unordered_map<uint32_t, uint64_t> standard;
    for (uint32_t i = 0; i < kKeyCount; ++i)
    {
        map[keys[i]] = i;
        standard[keys[i]] = i;
    }
    const double runtimeFind = BestSeconds(
        [&]
        {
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

void BenchStringKeys()
{
    std::vector<std::string> keys;
    keys.reserve(kKeyCount);
    for (uint32_t i = 0; i < kKeyCount; ++i)
        keys.push_back("Assets/Scenes/Level" + std::to_string(i * 2654435761u) + ".asset");
    const double runtimeInsert = BestSeconds(
        [&]
        {
            HashMap<EngineString, uint64_t> map;
            for (uint32_t i = 0; i < kKeyCount; ++i)
                map[StringView(keys[i])] = i;
            g_Sink = map.size();
        });
    const double standardInsert = BestSeconds(
        [&]
        {
            std::unordered_map<std::string, uint64_t> map;
            for (uint32_t i = 0; i < kKeyCount; ++i)
                map[keys[i]] = i;
            g_Sink = map.size();
        });
    Report("HashMap<EngineString> insert 1M", runtimeInsert, standardInsert);

    HashMap<EngineString, uint64_t> map;
    std::unordered_map<std::string, uint64_t> standard;
    for (uint32_t i = 0; i < kKeyCount; ++i)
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

template <typename LockFunction>
double Contended(LockFunction lockedIncrement)
{
    return BestSeconds(
        [&]
        {
            std::atomic<bool> go{false};
            std::vector<std::thread> threads;
            for (int t = 0; t < kLockThreads; ++t)
            {
                threads.emplace_back(
                    [&]
                    {
                        while (!go.load(std::memory_order_acquire))
                            std::this_thread::yield();
                        for (uint64_t i = 0; i < kContendedIterationsPerThread; ++i)
                            lockedIncrement();
                    });
            }
            go.store(true, std::memory_order_release);
            for (std::thread& thread : threads)
                thread.join();
        });
}

void BenchLocks()
{
    ReentrantLock lock;
    std::recursive_mutex mutex;
    uint64_t counter = 0; // guarded by whichever lock the measurement takes

    const double runtimeUncontended = BestSeconds(
        [&]
        {
            for (uint64_t i = 0; i < kUncontendedIterations; ++i)
            {
                ReentrantLock::AutoLock guard(lock);
                ++counter;
            }
        });
    const double standardUncontended = BestSeconds(
        [&]
        {
            for (uint64_t i = 0; i < kUncontendedIterations; ++i)
            {
                std::lock_guard<std::recursive_mutex> guard(mutex);
                ++counter;
            }
        });
    Report("lock uncontended 20M", runtimeUncontended, standardUncontended);

    const double runtimeContended = Contended(
        [&]
        {
            ReentrantLock::AutoLock guard(lock);
            ++counter;
        });
    const double standardContended = Contended(
        [&]
        {
            std::lock_guard<std::recursive_mutex> guard(mutex);
            ++counter;
        });
    Report("lock 8 threads contended 8 x 200k", runtimeContended, standardContended);
    g_Sink = counter;
}
} // namespace

int main()
{
    printf("RuntimeBench: best of %d rounds; ratio above 1 means the runtime is faster\n", kRounds);
    BenchIntegerKeys();
    BenchStringKeys();
    BenchLocks();
    return 0;
}
