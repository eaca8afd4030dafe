// The container and radix-sort kernels as the engine reaches them: jobkernels.dll loaded beside
// the program, initialised with the host's resolver and driven through its exported dispatchers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "JobKernels/Frame/ContainerJobs.h"
#include "Tools/KernelTestBed/KernelTestBed.h"
#include "Tools/KernelTestBed/RadixSortDriver.h"

namespace jobkernels::testing
{
namespace
{

// GoogleTest builds a new fixture for each test, so each one gets its own bed, with the allocation
// log and abort list starting afresh. The bed is held by a unique_ptr because ForDll can fail and
// return null.
class ContainerKernelsDllTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        m_Bed = KernelTestBed::ForDll(8, &error);
        // A fatal failure in SetUp keeps the test body from running, so the bodies may use m_Bed
        // without a null check.
        ASSERT_NE(m_Bed, nullptr) << error;
    }

    std::unique_ptr<KernelTestBed> m_Bed;
};

TEST_F(ContainerKernelsDllTest, RadixSortOfBothKeyWidthsMatchesStableSort)
{
    RadixSortDriver driver(m_Bed->Host(), m_Bed->Library());
    std::mt19937_64 random(21);
    // The lengths are one more than a multiple of the chunk size set below. With chunks of 5000,
    // 70001 keys leave a last chunk of a single key after 14 full ones, and 30001 leave one after
    // 6.
    std::vector<uint32_t> narrow(70001);
    for (uint32_t& key : narrow)
        key = uint32_t(random());
    std::vector<uint64_t> wide(30001);
    for (uint64_t& key : wide)
        key = random();
    std::vector<uint32_t> narrowExpected = narrow;
    std::stable_sort(narrowExpected.begin(), narrowExpected.end());
    std::vector<uint64_t> wideExpected = wide;
    // The wide keys are compared as signed numbers, so those with the top bit set come first. This
    // has to agree with the signedPass setting given to the driver; the narrow keys are compared
    // unsigned.
    std::stable_sort(wideExpected.begin(), wideExpected.end(),
                     [](uint64_t a, uint64_t b) { return int64_t(a) < int64_t(b); });

    std::vector<uint32_t> narrowScratch(narrow.size());
    RadixSortSettings settings;
    settings.chunkSize = 5000;
    ASSERT_TRUE(driver.Sort(narrow.data(), narrowScratch.data(), uint32_t(narrow.size()), settings));
    EXPECT_EQ(narrow, narrowExpected);

    std::vector<uint64_t> wideScratch(wide.size());
    // The settings object is reused, so the chunk size of 5000 still applies to the second sort.
    settings.is64Bit = true;
    settings.signedPass = 7;
    settings.twin = RadixTwin::B;
    ASSERT_TRUE(driver.Sort(wide.data(), wideScratch.data(), uint32_t(wide.size()), settings));
    EXPECT_EQ(wide, wideExpected);
}

TEST_F(ContainerKernelsDllTest, DisposeJobsReleaseThroughTheHostAndAbortOnNullHeaders)
{
    void* words = m_Bed->HostBlock(64, 2);
    // The header comes from allocator 3 and the words from 2, so the log shows that each is
    // returned with its own value and that the words go first.
    auto* bits = static_cast<UnsafeBitArray*>(m_Bed->HostBlock(sizeof(UnsafeBitArray), 3));
    *bits = {static_cast<uint64_t*>(words), 100, 0, {2, 0}, 0};
    DestroyUnsafeBitArrayJobData job = {bits, {3, 0}, 0};
    m_Bed->Allocator().ClearLog();
    EXPECT_FALSE(m_Bed->RunSingle(KernelId::DestroyUnsafeBitArrayJob, &job).aborted);
    const auto log = m_Bed->Allocator().Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].pointer, words);
    EXPECT_EQ(log[0].allocator, 2);
    EXPECT_EQ(log[1].pointer, bits);
    EXPECT_EQ(log[1].allocator, 3);

    DestroyContainerJobData<UnsafeQueue> nullQueue = {nullptr};
    EXPECT_TRUE(m_Bed->RunSingle(KernelId::DestroyUnsafeQueueJob, &nullQueue).aborted);
    const auto aborts = m_Bed->Host().Aborts();
    // Exactly one abort also confirms that the bit array job before it raised none.
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].exceptionType, "System.InvalidOperationException");
    EXPECT_EQ(aborts[0].message, "UnsafeQueue has yet to be created or has been destroyed!");
    EXPECT_TRUE(m_Bed->Allocator().Errors().empty());
}

} // namespace
} // namespace jobkernels::testing
