// The concurrent hash map, operated as the kernels of the SSE2 build operate it: single-writer
// growth and removal, and lock-free insertion from many threads under distinct thread indices.
#define JOBKERNELS_BUILD_NAMESPACE sse2
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <cstring>
#include <new>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "JobKernels/Frame/UnsafeConcurrentHashMap.h"
#include "Tests/JobKernels/Support/CustomAllocatorRecorder.h"
#include "Tools/KernelTestBed/KernelTestBed.h"
#include "Tools/KernelTestBed/StartGate.h"

namespace jobkernels::testing
{
namespace
{

using namespace jobkernels::sse2;
using Map = UnsafeConcurrentHashMapOps<U64MapKey, int32_t>;

constexpr int kWorkers = 16;
constexpr AllocatorId kScratch = {BuiltinAllocator::Scratch, 0};

// What a host leaves in the parts of the record the kernels do not use: the unused words after
// the fields and the rest of every free-list line.
enum class HostBytes
{
    Zero,
    Ones,  // every byte 0x01
    AllFF, // every byte 0xFF
    Random,
    OnesLow, // 0x01 in the lines of thread indices 0..7, zero elsewhere
};

const char* HostBytesName(HostBytes bytes)
{
    switch (bytes)
    {
    case HostBytes::Zero:
        return "zero";
    case HostBytes::Ones:
        return "0x01";
    case HostBytes::AllFF:
        return "0xFF";
    case HostBytes::Random:
        return "random";
    case HostBytes::OnesLow:
        return "0x01 in the lines of threads 0..7";
    }
    return "?";
}

constexpr HostBytes kNonZeroHostBytes[] = {HostBytes::Ones, HostBytes::AllFF, HostBytes::Random, HostBytes::OnesLow};

// A data record as the host lays it out: the fields, then one free-list line per thread index,
// whose head alone is set (to -1).
class MapRecord
{
public:
    explicit MapRecord(int32_t threadCount, HostBytes hostBytes = HostBytes::Zero)
        : m_Size(ConcurrentHashMapRecordSize(threadCount)),
          m_ThreadCount(threadCount),
          m_Data(static_cast<ConcurrentHashMapData*>(::operator new(m_Size, std::align_val_t(64))))
    {
        std::memset(static_cast<void*>(m_Data), 0, m_Size);
        FillHostBytes(hostBytes, 0x5eed);
        for (int32_t t = 0; t < threadCount; ++t)
            *FreeListHead(m_Data, t) = kFreeListEmpty;
    }

    // Rewrites the bytes the kernels do not use, as a host may between jobs.
    void FillHostBytes(HostBytes hostBytes, uint32_t seed)
    {
        auto* bytes = reinterpret_cast<uint8_t*>(m_Data);
        std::mt19937 random(seed);
        const auto fill = [&](size_t begin, size_t end)
        {
            for (size_t i = begin; i < end; ++i)
                bytes[i] = hostBytes == HostBytes::Ones     ? 0x01
                           : hostBytes == HostBytes::AllFF  ? 0xFF
                           : hostBytes == HostBytes::Random ? uint8_t(random())
                                                            : 0;
        };
        const HostBytes given = hostBytes;
        fill(offsetof(ConcurrentHashMapData, unused), 64);
        for (int32_t t = 0; t < m_ThreadCount; ++t)
        {
            hostBytes = given != HostBytes::OnesLow ? given : t < 8 ? HostBytes::Ones : HostBytes::Zero;
            fill(64 + 64 * size_t(t) + 4, 128 + 64 * size_t(t));
        }
    }
    ~MapRecord()
    {
        if (m_Data->values != nullptr)
            AllocatorRealloc(m_Data->values, 1, 0, kScratch, 1, 1);
        ::operator delete(m_Data, std::align_val_t(64));
    }
    MapRecord(const MapRecord&) = delete;
    MapRecord& operator=(const MapRecord&) = delete;

    ConcurrentHashMapData* operator->() const { return m_Data; }
    ConcurrentHashMapData* Get() const { return m_Data; }

    // Every entry is in exactly one place: a chain, a free list, or not yet reserved.
    void ExpectNoEntryLost() const
    {
        std::multiset<int32_t> seen;
        for (int64_t bucket = 0; bucket <= m_Data->bucketMask; ++bucket)
            for (int32_t i = m_Data->buckets[bucket]; i >= 0; i = m_Data->next[i])
                seen.insert(i);
        for (int32_t t = 0; t < m_ThreadCount; ++t)
            for (int32_t i = *FreeListHead(m_Data, t); i >= 0; i = m_Data->next[i])
                seen.insert(i);
        for (int32_t i = m_Data->allocatedCount; i < m_Data->keyCapacity; ++i)
            seen.insert(i);
        EXPECT_EQ(seen.size(), size_t(m_Data->keyCapacity));
        EXPECT_EQ(std::set<int32_t>(seen.begin(), seen.end()).size(), seen.size()) << "an entry is in two places";
    }

private:
    size_t m_Size;
    int32_t m_ThreadCount;
    ConcurrentHashMapData* m_Data;
};

// Runs body on a thread of its own and waits for it at most limit. A body that has not returned
// by then hangs: the program ends at once as failed, since a hung thread cannot be joined.
template <typename Body>
void ExpectReturnsWithin(std::chrono::seconds limit, const char* what, Body body)
{
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread worker(
        [&]
        {
            body();
            returned.set_value();
        });
    if (done.wait_for(limit) == std::future_status::timeout)
    {
        std::fprintf(stderr, "FAILED: %s did not return within %lld s\n", what, (long long)limit.count());
        std::fflush(stderr);
        std::_Exit(1);
    }
    worker.join();
}

class UnsafeConcurrentHashMapTest : public ::testing::Test
{
protected:
    UnsafeConcurrentHashMapTest() : m_Bed(KernelBuildChoice::Sse2, kWorkers) {}

    int32_t ThreadCount() { return m_Bed.Host().Scheduler().ThreadIndexCount(); }

    // Runs body(thread index) on threadCount threads started together.
    template <typename Body>
    static void RunThreads(int threadCount, Body body)
    {
        jobkernels::testing::StartGate start(threadCount);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back(
                [&, t]
                {
                    start.ArriveAndWait();
                    body(t);
                });
        for (std::thread& thread : threads)
            thread.join();
    }

    KernelTestBed m_Bed;
};

TEST_F(UnsafeConcurrentHashMapTest, AddingToAnEmptyMapDoublesFromOneEntry)
{
    MapRecord map(ThreadCount());
    const int32_t capacities[] = {1, 2, 4, 4, 8};
    for (uint64_t key = 0; key < 5; ++key)
    {
        ASSERT_TRUE(Map::TryAdd(map.Get(), key * 977, int32_t(key), false, kScratch));
        EXPECT_EQ(map->keyCapacity, capacities[key]);
        EXPECT_EQ(map->bucketMask + 1, 2 * capacities[key]);
    }
    const UnsafeConcurrentHashMap handle = {map.Get(), kScratch, 0};
    for (uint64_t key = 0; key < 5; ++key)
    {
        int32_t value = -1;
        EXPECT_TRUE(Map::TryGetValue(handle, key * 977, &value));
        EXPECT_EQ(value, int32_t(key));
    }
    int32_t value = 123;
    EXPECT_FALSE(Map::TryGetValue(handle, 5, &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(Map::TryAdd(map.Get(), 977, 9, false, kScratch));
}

TEST_F(UnsafeConcurrentHashMapTest, MultiEntriesAreRemovedNewestFirstOrAllTogether)
{
    MapRecord map(ThreadCount());
    ASSERT_TRUE(Map::TryAdd(map.Get(), 7, 1, true, kScratch));
    ASSERT_TRUE(Map::TryAdd(map.Get(), 7, 2, true, kScratch));
    const UnsafeConcurrentHashMap handle = {map.Get(), kScratch, 0};
    EXPECT_EQ(Map::Remove(map.Get(), 7, false), 1);
    int32_t value = 0;
    EXPECT_TRUE(Map::TryGetValue(handle, 7, &value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(Map::TryAdd(map.Get(), 7, 3, true, kScratch));
    EXPECT_EQ(Map::Remove(map.Get(), 7, true), 2);
    EXPECT_FALSE(Map::TryGetValue(handle, 7, &value));
    EXPECT_EQ(Map::Remove(map.Get(), 7, true), 0);
    map.ExpectNoEntryLost();
}

TEST_F(UnsafeConcurrentHashMapTest, ARemovedEntryIsReusedByTheNextAdd)
{
    MapRecord map(ThreadCount());
    for (uint64_t key = 0; key < 4; ++key)
        ASSERT_TRUE(Map::TryAdd(map.Get(), key, int32_t(key), false, kScratch));
    const int32_t removed = Map::Find(map.Get(), 2);
    ASSERT_EQ(Map::Remove(map.Get(), 2, false), 1);
    EXPECT_EQ(*FreeListHead(map.Get(), 0), removed);
    ASSERT_TRUE(Map::TryAdd(map.Get(), 40, 40, false, kScratch));
    EXPECT_EQ(Map::Find(map.Get(), 40), removed);
    EXPECT_EQ(map->keyCapacity, 4);
}

TEST_F(UnsafeConcurrentHashMapTest, SetOrAddOverwritesAPresentKeyAndAddsAnAbsentOne)
{
    MapRecord map(ThreadCount());
    const UnsafeConcurrentHashMap handle = {map.Get(), kScratch, 0};
    EXPECT_TRUE(Map::SetOrAdd(handle, 11, 1));
    EXPECT_TRUE(Map::SetOrAdd(handle, 11, 2));
    int32_t value = 0;
    EXPECT_TRUE(Map::TryGetValue(handle, 11, &value));
    EXPECT_EQ(value, 2);
    EXPECT_EQ(map->allocatedCount, 1);
}

TEST_F(UnsafeConcurrentHashMapTest, AReservationNearTheEndTakesWhatExistsAndAResizeRewindsTheCounter)
{
    MapRecord map(ThreadCount());
    ASSERT_TRUE(Map::Resize(map.Get(), 32, 64, kScratch));
    map->allocatedCount = 29;
    EXPECT_EQ(Map::AllocEntry(map.Get(), 3), 29);
    EXPECT_EQ(*FreeListHead(map.Get(), 3), 30);
    EXPECT_EQ(map->next[30], 31);
    EXPECT_EQ(map->next[31], -1);
    EXPECT_EQ(map->allocatedCount, 45);
    ASSERT_TRUE(Map::Resize(map.Get(), 64, 128, kScratch));
    EXPECT_EQ(map->allocatedCount, 32);
    EXPECT_EQ(*FreeListHead(map.Get(), 3), 30); // free lists keep their entries
}

TEST_F(UnsafeConcurrentHashMapTest, SingleWriterTakesEntriesLeftOnOtherThreadsListsBeforeGrowing)
{
    MapRecord map(ThreadCount());
    ASSERT_TRUE(Map::Resize(map.Get(), 16, 32, kScratch));
    for (uint64_t key = 0; key < 14; ++key)
        ASSERT_TRUE(Map::TryAddConcurrent(map.Get(), key, 0, 5));
    map->allocatedCount = 16; // thread 5 holds entries 14 and 15 on its list
    ASSERT_TRUE(Map::TryAdd(map.Get(), 100, 0, false, kScratch));
    ASSERT_TRUE(Map::TryAdd(map.Get(), 101, 0, false, kScratch));
    EXPECT_EQ(map->keyCapacity, 16);
    ASSERT_TRUE(Map::TryAdd(map.Get(), 102, 0, false, kScratch));
    EXPECT_EQ(map->keyCapacity, 32);
    map.ExpectNoEntryLost();
}

TEST_F(UnsafeConcurrentHashMapTest, GrowthIsRefusedPastTheLargestCapacityOrAThirtyTwoBitBlock)
{
    constexpr uint16_t kIndex = 600;
    CustomAllocatorRecorder recorder(m_Bed.AllocatorTable(), kIndex);
    struct Case
    {
        int32_t keyCapacity;
        AllocatorId allocator;
    };
    // 0x3fffffff would double out of range; 0x4000000 entries of 16 bytes doubled need a block
    // no 32-bit size can describe.
    for (const Case& c : {Case{0x3fffffff, kScratch}, Case{0x4000000, {kIndex, 0}}})
    {
        MapRecord map(ThreadCount());
        int32_t bucket = -1;
        map->buckets = &bucket;
        map->bucketMask = 0;
        map->keyCapacity = c.keyCapacity;
        map->allocatedCount = c.keyCapacity;
        m_Bed.Allocator().ClearLog();
        EXPECT_FALSE(Map::TryAdd(map.Get(), 1, 1, false, c.allocator)) << c.keyCapacity;
        EXPECT_TRUE(m_Bed.Allocator().Log().empty());
        EXPECT_EQ(map->keyCapacity, c.keyCapacity);
        map->buckets = nullptr;
        map->keyCapacity = 0;
    }
    EXPECT_TRUE(recorder.Requests().empty());
}

TEST_F(UnsafeConcurrentHashMapTest, AFullMapRefusesConcurrentInsertionInsteadOfWaiting)
{
    MapRecord map(ThreadCount());
    ASSERT_TRUE(Map::Resize(map.Get(), 40, 64, kScratch));
    for (uint64_t key = 0; key < 40; ++key)
        ASSERT_TRUE(Map::TryAddConcurrent(map.Get(), key, int32_t(key), int32_t(key % 3)));
    EXPECT_FALSE(Map::TryAddConcurrent(map.Get(), 1000, 0, 0));
    EXPECT_FALSE(Map::TryAddConcurrent(map.Get(), 1001, 0, 7));
    EXPECT_EQ(Map::AllocEntry(map.Get(), 2), -1);
    map.ExpectNoEntryLost();
}

TEST_F(UnsafeConcurrentHashMapTest, AFullMapRefusesInsertionWhateverTheHostLeftBesideTheHeads)
{
    for (HostBytes bytes : {HostBytes::Zero, HostBytes::Ones, HostBytes::AllFF, HostBytes::Random})
    {
        MapRecord map(ThreadCount(), bytes);
        ASSERT_TRUE(Map::Resize(map.Get(), 40, 64, kScratch));
        bool added[40] = {};
        bool refused[2] = {};
        int32_t allocated = 0;
        ExpectReturnsWithin(std::chrono::seconds(20), "insertion into a full map",
                            [&]
                            {
                                for (uint64_t key = 0; key < 40; ++key)
                                    added[key] = Map::TryAddConcurrent(map.Get(), key, int32_t(key), int32_t(key % 3));
                                refused[0] = !Map::TryAddConcurrent(map.Get(), 1000, 0, 0);
                                refused[1] = !Map::TryAddConcurrent(map.Get(), 1001, 0, 7);
                                allocated = Map::AllocEntry(map.Get(), 2);
                            });
        for (uint64_t key = 0; key < 40; ++key)
            EXPECT_TRUE(added[key]) << HostBytesName(bytes) << " key " << key;
        EXPECT_TRUE(refused[0] && refused[1]) << HostBytesName(bytes);
        EXPECT_EQ(allocated, -1) << HostBytesName(bytes);
        map.ExpectNoEntryLost();
    }
}

TEST_F(UnsafeConcurrentHashMapTest, TwoThreadsAddingOneKeyGetExactlyOneSuccess)
{
    MapRecord map(ThreadCount());
    constexpr int kRounds = 2000;
    ASSERT_TRUE(Map::Resize(map.Get(), 2 * kRounds, 2 * kRounds, kScratch));
    std::atomic<int> successes[kRounds] = {};
    RunThreads(2,
               [&](int thread)
               {
                   for (int round = 0; round < kRounds; ++round)
                       if (Map::TryAddConcurrent(map.Get(), uint64_t(round) * 0x10001, thread, thread))
                           successes[round].fetch_add(1);
               });
    for (int round = 0; round < kRounds; ++round)
        ASSERT_EQ(successes[round].load(), 1) << round;
    int present = 0;
    for (int round = 0; round < kRounds; ++round)
        present += Map::Find(map.Get(), uint64_t(round) * 0x10001) >= 0;
    EXPECT_EQ(present, kRounds);
    map.ExpectNoEntryLost();
}

TEST_F(UnsafeConcurrentHashMapTest, ManyThreadsFillAnExactlySizedMapWithEveryKeyPresent)
{
    for (int threadCount : {8, kWorkers})
    {
        MapRecord map(ThreadCount());
        constexpr int32_t kKeys = 50000;
        ASSERT_TRUE(Map::Resize(map.Get(), kKeys, 2 * kKeys, kScratch));
        std::atomic<int> failures{0};
        RunThreads(threadCount,
                   [&](int thread)
                   {
                       // Uneven shares, so that some threads run dry and steal from the others.
                       const int32_t begin = int32_t(int64_t(kKeys) * thread * thread / (threadCount * threadCount));
                       const int32_t end =
                           int32_t(int64_t(kKeys) * (thread + 1) * (thread + 1) / (threadCount * threadCount));
                       for (int32_t i = begin; i < end; ++i)
                           if (!Map::TryAddConcurrent(map.Get(), uint64_t(i) * 0x9E3779B1ull, i, thread))
                               failures.fetch_add(1);
                   });
        EXPECT_EQ(failures.load(), 0) << threadCount;
        for (int32_t i = 0; i < kKeys; ++i)
        {
            const int32_t entry = Map::Find(map.Get(), uint64_t(i) * 0x9E3779B1ull);
            ASSERT_GE(entry, 0) << i;
            EXPECT_EQ(Map::Values(map.Get())[entry], i);
        }
        EXPECT_FALSE(Map::TryAddConcurrent(map.Get(), 1, 0, 0));
        map.ExpectNoEntryLost();
    }
}

TEST_F(UnsafeConcurrentHashMapTest, LosersGivingEntriesBackWhileOthersStealLoseNoEntry)
{
    // Half the threads race on shared keys, so their losers keep handing entries back to their
    // own lists; the other half insert keys of their own into a tightly sized map and, once
    // the reservations are used up, steal from those very lists.
    constexpr int32_t kShared = 3000;
    constexpr int32_t kOwnPerThread = 3000;
    constexpr int kRacers = kWorkers / 2;
    constexpr int32_t kSlack = 64;
    for (int round = 0; round < 4; ++round)
    {
        MapRecord map(ThreadCount());
        const int32_t keys = kShared + kOwnPerThread * (kWorkers - kRacers);
        ASSERT_TRUE(Map::Resize(map.Get(), keys + kSlack, 2 * int64_t(keys), kScratch));
        std::atomic<int> successes{0};
        RunThreads(kWorkers,
                   [&](int thread)
                   {
                       int mine = 0;
                       if (thread < kRacers)
                       {
                           for (int32_t i = 0; i < kShared; ++i)
                               mine += Map::TryAddConcurrent(map.Get(), uint64_t((i * 7 + thread * 5) % kShared), i,
                                                             thread);
                       }
                       else
                       {
                           const uint64_t base = uint64_t(1) << 40 | uint64_t(thread) << 20;
                           for (int32_t i = 0; i < kOwnPerThread; ++i)
                               mine += Map::TryAddConcurrent(map.Get(), base + uint64_t(i), i, thread);
                       }
                       successes.fetch_add(mine);
                   });
        EXPECT_EQ(successes.load(), keys) << round;
        map.ExpectNoEntryLost();
    }
}

// Orders one round of the dry-list scenario so that it happens however the threads are
// scheduled: the racers on the shared key take their entries first, the other threads then run
// their lists dry while the losers still hold theirs, and the racers go on only after a moment.
struct DryListRound
{
    static constexpr int kRacers = 8;
    static constexpr int kOthers = 8;
    std::atomic<int> racersHolding{0}; // atomic: racers that have taken their entry
    std::atomic<int> othersDone{0};    // atomic: other threads whose insertion has returned
};
thread_local DryListRound* t_DryListRound = nullptr; // set on racer threads only
thread_local int t_HashCalls = 0;

template <typename Condition>
void WaitAtMost(std::chrono::microseconds limit, Condition condition)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
}

// A u64 key whose racer threads pause right after taking their entry: an insertion hashes once
// for its lookup and once more, entry in hand, for the bucket it publishes into.
struct HeldU64Key
{
    using Type = uint64_t;
    static uint32_t Hash(uint64_t key)
    {
        if (t_DryListRound != nullptr && ++t_HashCalls == 2)
        {
            DryListRound& round = *t_DryListRound;
            round.racersHolding.fetch_add(1);
            WaitAtMost(std::chrono::microseconds(300),
                       [&] { return round.othersDone.load() == DryListRound::kOthers; });
        }
        return U64MapKey::Hash(key);
    }
    static bool Equal(uint64_t a, uint64_t b) { return a == b; }
};

// With cycle set, every round starts with other host bytes, each kind of kNonZeroHostBytes in turn.
void ExpectDryThreadsWaitForHeldEntries(int32_t threadCount, HostBytes hostBytes, bool cycle = false)
{
    // Nine entries are left for nine new keys: eight threads race on one key and eight add a key
    // each. A thread that finds every list empty while a loser of the race still holds an entry
    // must wait for it, not report its new key present.
    using HeldMap = UnsafeConcurrentHashMapOps<HeldU64Key, int32_t>;
    constexpr int kRounds = 2000;
    constexpr int kThreads = DryListRound::kRacers + DryListRound::kOthers;
    constexpr int32_t kCapacity = 64;
    constexpr int32_t kLeft = 9;
    ASSERT_GE(threadCount, kThreads);
    MapRecord map(threadCount, hostBytes);
    ASSERT_TRUE(HeldMap::Resize(map.Get(), kCapacity, 2 * kCapacity, kScratch));

    std::atomic<int> round{-1};   // atomic: the round the workers may run, set once it is prepared
    std::atomic<int> finished{0}; // atomic: workers done with the current round
    std::atomic<bool> added[kThreads];
    std::unique_ptr<DryListRound> rounds[kRounds];
    for (auto& r : rounds)
        r = std::make_unique<DryListRound>();
    auto sharedKey = [](int r) { return (uint64_t(1) << 40) | uint64_t(r); };
    auto ownKey = [](int r, int t) { return (uint64_t(2) << 40) | uint64_t(r) << 8 | uint64_t(t); };

    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back(
            [&, t]
            {
                const bool racer = t < DryListRound::kRacers;
                for (int r = 0; r < kRounds; ++r)
                {
                    while (round.load() < r)
                        std::this_thread::yield();
                    DryListRound& choreography = *rounds[r];
                    t_HashCalls = 0;
                    if (racer)
                    {
                        t_DryListRound = &choreography;
                        added[t].store(HeldMap::TryAddConcurrent(map.Get(), sharedKey(r), t, t));
                        t_DryListRound = nullptr;
                    }
                    else
                    {
                        WaitAtMost(std::chrono::milliseconds(2),
                                   [&] { return choreography.racersHolding.load() == DryListRound::kRacers; });
                        added[t].store(HeldMap::TryAddConcurrent(map.Get(), ownKey(r, t), t, t));
                        choreography.othersDone.fetch_add(1);
                    }
                    finished.fetch_add(1);
                }
            });

    int lossRounds = 0;
    int heldRounds = 0;
    for (int r = 0; r < kRounds; ++r)
    {
        // Single writer between rounds: an emptied map filled to nine entries short of full.
        FillBytes(map->buckets, 0xFF, uint64_t(map->bucketMask + 1) * 4);
        FillBytes(map->next, 0xFF, uint64_t(kCapacity) * 4);
        for (int32_t t = 0; t < threadCount; ++t)
            *FreeListHead(map.Get(), t) = kFreeListEmpty;
        if (cycle)
        {
            hostBytes = kNonZeroHostBytes[r % 4];
            map.FillHostBytes(hostBytes, uint32_t(r));
        }
        map->allocatedCount = 0;
        for (int32_t i = 0; i < kCapacity - kLeft; ++i)
            HeldMap::TryAdd(map.Get(), uint64_t(i) + 1, -1, false, kScratch);
        finished.store(0);
        round.store(r);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (finished.load() < kThreads)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                std::fprintf(stderr, "FAILED: round %d with %s host bytes did not end within 60 s\n", r,
                             HostBytesName(hostBytes));
                std::fflush(stderr);
                std::_Exit(1);
            }
            std::this_thread::yield();
        }

        int racerWins = 0;
        bool lost = HeldMap::Find(map.Get(), sharedKey(r)) < 0;
        for (int t = 0; t < kThreads; ++t)
        {
            if (t < DryListRound::kRacers)
                racerWins += added[t].load();
            else
                lost |= !added[t].load() || HeldMap::Find(map.Get(), ownKey(r, t)) < 0;
        }
        lossRounds += lost || racerWins != 1;
        // A round shows the fault only when a loser held an entry while the others ran dry.
        heldRounds += rounds[r]->racersHolding.load() >= 2;
    }
    for (std::thread& worker : workers)
        worker.join();
    EXPECT_EQ(lossRounds, 0) << "of " << kRounds << " rounds, " << (cycle ? "cycled" : HostBytesName(hostBytes))
                             << " host bytes";
    EXPECT_GE(heldRounds, kRounds / 10) << "losers held an entry in too few rounds to tell, "
                                        << HostBytesName(hostBytes);
    EXPECT_EQ(map->keyCapacity, kCapacity);
    map.ExpectNoEntryLost();
}

TEST_F(UnsafeConcurrentHashMapTest, ThreadsRunningDryWaitForEntriesThatDuplicateLosersStillHold)
{
    ExpectDryThreadsWaitForHeldEntries(ThreadCount(), HostBytes::Zero);
}

TEST_F(UnsafeConcurrentHashMapTest, DryThreadsWaitForHeldEntriesWhateverTheHostLeftBesideTheHeads)
{
    ExpectDryThreadsWaitForHeldEntries(ThreadCount(), HostBytes::Random, true);
}

TEST_F(UnsafeConcurrentHashMapTest, KeyKindsHashAsTheirBucketRulesSay)
{
    EXPECT_EQ(Int16MapKey::Hash(0xFFFF), 0xFFFFFFFFu);
    EXPECT_EQ(Int32MapKey::Hash(-2), 0xFFFFFFFEu);
    EXPECT_EQ(ComponentMaskMapKey::Hash(0x0000000100000003ull), 2u);
    struct Case
    {
        uint64_t key;
        uint32_t hash;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 0x9e37e78eu}, Case{5, 0x1715778au}, Case{~0ull, 0x61c8e78eu},
                          Case{0x123456789abcdef0ull, 0xc93ab243u}})
        EXPECT_EQ(U64MapKey::Hash(c.key), c.hash) << std::hex << c.key;
}

} // namespace
} // namespace jobkernels::testing
