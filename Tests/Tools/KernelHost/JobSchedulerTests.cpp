/*
 * Checks how JobScheduler splits a parallel-for among job indices, hands out and steals ranges,
 * and treats jobs it must refuse. The small kernels below stand in for compiled ones: each gets
 * the job data, the shared ranges and its job index, and asks for work through
 * GetWorkStealingRange. They record what they saw in atomics or in slots of their own, and the
 * tests compare those records with the outcome once RunParallelFor has returned. The last part
 * also covers guarded calls and several threads submitting to one scheduler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "Tools/KernelHost/JobScheduler.h"

using namespace kernelhost;
using jobkernels::JobRange;
using jobkernels::WorkStealingRanges;

namespace
{

// A parallel-for kernel on the host's side of the protocol: counts every item it is handed.
// An empty or reversed range ends it with kBadRange, so a broken host cannot keep it spinning.
struct CountingJob
{
    std::vector<std::atomic<int>>* hits;
};
// Differs from the 0 and 0x4200 that the tests expect, so a bad range shows up in the job's
// result.
constexpr uint64_t kBadRange = 0xBAD00;

// The low byte of each answer tells whether a range was given. When it is zero the whole value is
// returned, so the test can see exactly what the scheduler answered.
uint64_t CountItems(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    auto& job = *static_cast<CountingJob*>(data);
    for (;;)
    {
        int32_t begin = 0, end = 0;
        const uint64_t result = JobScheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end);
        if ((result & 0xFF) == 0)
            return result;
        if (end <= begin)
            return kBadRange;
        // Relaxed order is enough, because the counts are read only after RunParallelFor has
        // returned.
        for (int32_t i = begin; i < end; ++i)
            (*job.hits)[i].fetch_add(1, std::memory_order_relaxed);
    }
}

// Job index 0 waits until every other job index has finished without asking for any range,
// so all of the items, the others' shares included, must reach it by stealing.
struct IdleOthersJob
{
    std::atomic<int> idle{0};
    int jobCount = 0;
    std::atomic<int> items{0};
};

// The other indices return without touching their shares, which leaves those shares for index 0 to
// steal.
uint64_t StealEverything(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    auto& job = *static_cast<IdleOthersJob*>(data);
    if (jobIndex != 0)
    {
        job.idle.fetch_add(1);
        return 0;
    }
    // The deadline keeps a scheduler that never starts the others from hanging the test; index 0
    // then goes on regardless.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (job.idle.load() < job.jobCount - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    int32_t begin = 0, end = 0;
    uint64_t result;
    while ((result = JobScheduler::GetWorkStealingRange(ranges, jobIndex, &begin, &end)) & 0xFF)
        job.items.fetch_add(end - begin);
    return result;
}

// Every job index waits for all others to arrive: passes only if they run at the same time.
struct RendezvousJob
{
    std::atomic<int> arrived{0};
    int jobCount = 0;
    std::atomic<int> met{0};
};

// An index counts as met only if it saw everyone arrive before its deadline. Run one after
// another, six jobs would give 1 instead of 6, since only the last would find all arrived.
uint64_t Rendezvous(void* data, void*, void*, WorkStealingRanges*, int32_t)
{
    auto& job = *static_cast<RendezvousJob*>(data);
    job.arrived.fetch_add(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (job.arrived.load() < job.jobCount && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (job.arrived.load() == job.jobCount)
        job.met.fetch_add(1);
    return 0;
}

// Copies the index's share before any range is requested, while it is still as first dealt. Each
// index writes its own slot, so no lock is needed.
uint64_t ReadShare(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    auto* shares = static_cast<JobRange*>(data);
    shares[jobIndex] = ranges->jobRanges[jobIndex];
    return static_cast<uint64_t>(ranges->jobCount);
}

// Packs the first word into the high half and the second into the low half. The uint32_t casts
// stop a negative word from spreading ones into the other half: 0x7777 and 2 give 0x777700000002.
uint64_t ThreadIndexFromData(void* data, void*, void*, WorkStealingRanges*, int32_t jobIndex)
{
    const auto* words = static_cast<const int32_t*>(data);
    return (uint64_t(uint32_t(words[0])) << 32) | uint32_t(words[1]);
}

// With two jobs this asks for indices 100 and 101, both outside the job.
uint64_t AskWithWrongIndex(void*, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    int32_t begin = 0, end = 0;
    return JobScheduler::GetWorkStealingRange(ranges, jobIndex + 100, &begin, &end);
}

} // namespace

TEST(JobScheduler, EveryItemIsHandedOutExactlyOnceInBoundedRanges)
{
    JobScheduler scheduler(4);
    // Covers no items, a single item, a batch larger than the job, batches of one, and a batch of
    // INT32_MAX, where adding it to a begin would overflow 32 bits.
    const struct
    {
        int32_t items, batch, alignment;
    } cases[] = {{0, 16, 1},    {1, 16, 1},  {1000, 7, 1},         {4096, 64, 64},       {5000, 64, 64},
                 {100, 200, 1}, {777, 1, 1}, {1000, INT32_MAX, 1}, {1000, INT32_MAX, 64}};
    for (const auto& c : cases)
    {
        std::vector<std::atomic<int>> hits(c.items);
        CountingJob job{&hits};
        const auto outcome = scheduler.RunParallelFor(&CountItems, {.jobData = &job,
                                                                    .itemCount = c.items,
                                                                    .batchSize = c.batch,
                                                                    .alignment = c.alignment,
                                                                    .recordRanges = true});
        // ASSERT stops at the first wrong item instead of reporting thousands.
        for (int32_t i = 0; i < c.items; ++i)
            ASSERT_EQ(hits[i].load(), 1) << "item " << i << " of " << c.items;
        for (const auto& ranges : outcome.ranges)
            for (const JobRange& range : ranges)
            {
                EXPECT_LT(range.begin, range.end);
                EXPECT_LE(int64_t(range.end) - range.begin, c.batch);
                // Only the begin has to be aligned. With 5000 items and 64, the last aligned begin
                // is 4992 and the end is 5000.
                EXPECT_EQ(range.begin % c.alignment, 0);
            }
        for (const auto& result : outcome.jobs)
            EXPECT_EQ(result.result, 0u);
        EXPECT_TRUE(outcome.errors.empty());
    }
}

TEST(JobScheduler, AJobStealsTheSharesOfJobsThatTookNothing)
{
    JobScheduler scheduler(4);
    IdleOthersJob job;
    // Has to equal the number of job indices that run, or index 0 waits for the wrong number of
    // idle jobs.
    job.jobCount = 4;
    scheduler.RunParallelFor(&StealEverything, {.jobData = &job, .itemCount = 1000, .batchSize = 10});
    EXPECT_EQ(job.items.load(), 1000);
}

TEST(JobScheduler, StartsEveryJobIndexAtOnce)
{
    JobScheduler scheduler(6);
    RendezvousJob job;
    job.jobCount = 6;
    const auto outcome = scheduler.RunParallelFor(&Rendezvous, {.jobData = &job, .itemCount = 6});
    EXPECT_EQ(outcome.jobs.size(), 6u);
    EXPECT_EQ(job.met.load(), 6);
}

TEST(JobScheduler, ExhaustedWorkAnswersTheConfiguredResult)
{
    JobScheduler scheduler(3);
    std::vector<std::atomic<int>> none;
    CountingJob job{&none};
    // No items: the very first request fails, and its value is what the kernel returns.
    const auto outcome =
        scheduler.RunParallelFor(&CountItems, {.jobData = &job, .itemCount = 0, .exhaustedResult = 0x4200});
    ASSERT_EQ(outcome.jobs.size(), 3u);
    for (const auto& result : outcome.jobs)
        EXPECT_EQ(result.result, 0x4200u);
}

// A first begin of 0, a last end of 1000 and each begin equal to the previous end together rule
// out gaps and overlaps. Since 1000 is no multiple of 64, only the final end may be unaligned.
TEST(JobScheduler, PerJobSharesCoverTheItemsAlignedAndInOrder)
{
    JobScheduler scheduler(4);
    JobRange shares[4] = {};
    const auto outcome = scheduler.RunParallelFor(&ReadShare, {.jobData = shares, .itemCount = 1000, .alignment = 64});
    EXPECT_EQ(outcome.jobs[0].result, 4u);
    EXPECT_EQ(shares[0].begin, 0);
    EXPECT_EQ(shares[3].end, 1000);
    for (int j = 0; j < 4; ++j)
    {
        EXPECT_EQ(shares[j].begin % 64, 0);
        if (j > 0)
        {
            EXPECT_EQ(shares[j].begin, shares[j - 1].end);
        }
    }
}

TEST(JobScheduler, EachJobGetsItsThreadIndexInItsOwnCopyOfTheJobData)
{
    JobScheduler scheduler(3);
    int32_t data[2] = {0x7777, -1};
    // Offset 4 is the second int32_t, so the -1 there is replaced in each job's copy while 0x7777
    // comes through unchanged.
    const auto outcome = scheduler.RunParallelFor(
        &ThreadIndexFromData, {.jobData = data, .itemCount = 3, .jobDataSize = sizeof data, .threadIndexOffset = 4});
    for (int j = 0; j < 3; ++j)
        EXPECT_EQ(outcome.jobs[j].result, (uint64_t(0x7777) << 32) | uint32_t(j));
    EXPECT_EQ(data[1], -1); // the caller's record is left alone
    EXPECT_EQ(scheduler.ThreadIndexCount(), 4);
}

TEST(JobScheduler, JobIndexOutsideTheJobIsReportedAndGetsNoWork)
{
    JobScheduler scheduler(2);
    const auto outcome = scheduler.RunParallelFor(&AskWithWrongIndex, {.itemCount = 100});
    // One error for each of the two jobs.
    EXPECT_EQ(outcome.errors.size(), 2u);
    for (const auto& result : outcome.jobs)
        EXPECT_EQ(result.result, 0u);
}

TEST(JobScheduler, MoreJobIndicesThanWorkersAllRun)
{
    JobScheduler scheduler(2);
    std::vector<std::atomic<int>> hits(500);
    CountingJob job{&hits};
    // Seven indices share two workers, so some must wait until a worker is free again.
    const auto outcome =
        scheduler.RunParallelFor(&CountItems, {.jobData = &job, .itemCount = 500, .batchSize = 3, .jobCount = 7});
    EXPECT_EQ(outcome.jobs.size(), 7u);
    for (auto& hit : hits)
        EXPECT_EQ(hit.load(), 1);
}

// EndGuardedCall does not return to its caller: the assignment after it is never reached, and
// CallGuarded reports false.
TEST(JobScheduler, GuardedCallEndsOnlyTheCallThatEndsItself)
{
    int after = 0;
    EXPECT_FALSE(CallGuarded(
        [&]
        {
            EndGuardedCall();
            after = 1;
        }));
    EXPECT_EQ(after, 0);
    EXPECT_TRUE(CallGuarded([&] { after = 2; }));
    EXPECT_EQ(after, 2);
    // Nested: the inner end returns to the inner guard only.
    bool inner = true;
    EXPECT_TRUE(CallGuarded([&] { inner = CallGuarded([] { EndGuardedCall(); }); }));
    EXPECT_FALSE(inner);
}

TEST(JobScheduler, JobsSubmittedFromSeveralThreadsEachRunWhole)
{
    JobScheduler scheduler(4);
    constexpr int kSubmitters = 3;
    constexpr int kRounds = 200;
    constexpr int32_t kItems = 300;
    // Mistakes are summed across threads and checked once after the joins. Every round has its own
    // hits, so items mixed up between concurrent jobs would show as counts other than 1.
    std::atomic<int> wrong{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s)
        submitters.emplace_back(
            [&]
            {
                for (int round = 0; round < kRounds; ++round)
                {
                    std::vector<std::atomic<int>> hits(kItems);
                    CountingJob job{&hits};
                    const auto outcome =
                        scheduler.RunParallelFor(&CountItems, {.jobData = &job, .itemCount = kItems, .batchSize = 5});
                    for (const auto& hit : hits)
                        wrong.fetch_add(hit.load() != 1);
                    for (const auto& result : outcome.jobs)
                        wrong.fetch_add(result.result != 0);
                }
            });
    for (std::thread& submitter : submitters)
        submitter.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(JobScheduler, JobsThatWouldSpinOrShareAThreadIndexAreRefusedUnrun)
{
    JobScheduler scheduler(2);
    // In the first case 0x101 has a nonzero low byte, so exhausted work would look like another
    // range and the kernel would loop. In the second, only 2 bytes remain for a 4-byte thread
    // index. The third asks for a thread index without giving a data size to copy, so all jobs
    // would write to the same record.
    const ParallelForJob cases[] = {
        {.itemCount = 10, .exhaustedResult = 0x101},
        {.itemCount = 10, .jobDataSize = sizeof(CountingJob), .threadIndexOffset = sizeof(CountingJob) - 2},
        {.itemCount = 10, .threadIndexOffset = 0},
    };
    for (const ParallelForJob& c : cases)
    {
        std::vector<std::atomic<int>> hits(10);
        CountingJob job{&hits};
        ParallelForJob refused = c;
        refused.jobData = &job;
        const auto outcome = scheduler.RunParallelFor(&CountItems, refused);
        EXPECT_EQ(outcome.errors.size(), 1u);
        // No job results and untouched counters show that the kernel was not even started.
        EXPECT_TRUE(outcome.jobs.empty());
        for (const auto& hit : hits)
            EXPECT_EQ(hit.load(), 0);
    }
}
