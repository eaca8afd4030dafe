// The helpers every kernel is written with, compiled here as a kernel source would be.
#define JOBKERNELS_BUILD_NAMESPACE hosttest
#include "JobKernels/Frame/KernelBuild.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "JobKernels/Frame/KernelExports.h"
#include "Tools/KernelHost/KernelHost.h"
#include "Tools/KernelHost/KernelLibrary.h"

using namespace jobkernels;

namespace
{

// hits points to one counter per item, owned by the test, and ranges counts the calls of the loop
// body. Both are atomic because several workers run the same job data at once.
struct CountJob
{
    std::atomic<int>* hits;
    std::atomic<int> ranges;
};

// A parallel-for kernel in the library's own form.
uint64_t CountJobEntry(void* data, void*, void*, WorkStealingRanges* ranges, int32_t jobIndex)
{
    auto& job = *static_cast<CountJob*>(data);
    // The loop body gets half-open ranges, so end is not visited. What ForEachWorkStealingRange
    // returns is passed on as the job's result, which lets the tests compare it with
    // exhaustedResult.
    return hosttest::ForEachWorkStealingRange(ranges, jobIndex,
                                              [&](int32_t begin, int32_t end)
                                              {
                                                  job.ranges.fetch_add(1);
                                                  for (int32_t i = begin; i < end; ++i)
                                                      job.hits[i].fetch_add(1);
                                              });
}

uint64_t AbortingJobEntry(void*, void*, void*, WorkStealingRanges*, int32_t)
{
    // Nothing follows this call, not even a return, because the abort ends the job here.
    hosttest::TorvoAbort("System.InvalidOperationException",
                         "UnsafeQueue has yet to be created or has been destroyed!");
}

class KernelBuildTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Binds the statically linked library to the host's functions. This has to come before a
        // kernel calls back into the host, and a failure stops the test before its body.
        ASSERT_TRUE(
            kernelhost::KernelLibrary::InProcess(&FindStaticExport).Initialize(&kernelhost::KernelHost::Resolve));
    }
    kernelhost::KernelHost host{{.workerCount = 4}};
};

} // namespace

TEST_F(KernelBuildTest, ParallelForWhoseFirstRangeRequestFailsDoesNoWorkAndReturnsThatValue)
{
    // The hits pointer may be null because with no items the loop body is never entered. The value
    // 0x4200 is a recognisable result that must come back from all four workers.
    CountJob job{nullptr, {0}};
    const auto outcome =
        host.RunParallelFor(&CountJobEntry, {.jobData = &job, .itemCount = 0, .exhaustedResult = 0x4200});
    ASSERT_EQ(outcome.jobs.size(), 4u);
    for (const auto& result : outcome.jobs)
        EXPECT_EQ(result.result, 0x4200u);
    EXPECT_EQ(job.ranges.load(), 0);
}

TEST_F(KernelBuildTest, ParallelForVisitsEveryItemOnceAndReturnsTheLastResult)
{
    // The vector is created at its full size, since atomics can be neither copied nor moved and it
    // could not grow later. Its counters start at zero.
    std::vector<std::atomic<int>> hits(10000);
    CountJob job{hits.data(), {0}};
    const auto outcome = host.RunParallelFor(
        &CountJobEntry,
        {.jobData = &job, .itemCount = 10000, .batchSize = 64, .alignment = 64, .exhaustedResult = 0x300});
    for (auto& hit : hits)
        ASSERT_EQ(hit.load(), 1);
    // Ranges of at most 64 items need at least 157 calls for 10000 items. The integer division
    // gives 156, so the bound is one below that.
    EXPECT_GE(job.ranges.load(), 10000 / 64);
    for (const auto& result : outcome.jobs)
        EXPECT_EQ(result.result, 0x300u);
}

TEST_F(KernelBuildTest, TorvoAbortReachesTheHostAndEndsTheJob)
{
    // The entry ignores all of its arguments, so null job data is enough here.
    const auto outcome = host.RunSingle(&AbortingJobEntry, nullptr);
    EXPECT_TRUE(outcome.aborted);
    ASSERT_EQ(host.Aborts().size(), 1u);
    EXPECT_EQ(host.Aborts()[0].message, "UnsafeQueue has yet to be created or has been destroyed!");
}
