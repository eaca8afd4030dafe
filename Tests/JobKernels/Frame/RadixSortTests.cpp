// The radix-sort kernels through their dispatchers on 16 workers, in both builds and with both
// twins: whole sorts against std::stable_sort, and the prefix pass on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tools/KernelTestBed/RadixSortDriver.h"

namespace jobkernels::testing
{
namespace
{

constexpr int kWorkers = 16;

struct RadixParam
{
    KernelBuildChoice build;
    RadixTwin twin;
};

// Runs each case for one build and one twin. The base class provides m_Bed, whose host and kernel
// library the driver uses to run the sort's jobs.
class RadixSortTest : public KernelBuildTestWith<RadixParam>
{
protected:
    RadixSortTest() : KernelBuildTestWith(kWorkers) {}

    // The base SetUp has to come first because the driver takes the host and library from m_Bed.
    // It may also skip or fail the test, and a return inside it does not end this method, hence
    // the explicit check before m_Bed is used.
    void SetUp() override
    {
        KernelBuildTestWith::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_Driver = std::make_unique<RadixSortDriver>(m_Bed->Host(), m_Bed->Library());
    }

    // Takes the keys by value, so the caller's vector stays unsorted and can be passed in again.
    // The result is read from the keys array, not from the scratch array, so Sort has to leave its
    // final order there. Key width and twin are overwritten here; chunk size, signed pass and pass
    // count come from the caller.
    template <typename Key>
    std::vector<Key> Sorted(std::vector<Key> keys, RadixSortSettings settings)
    {
        settings.is64Bit = sizeof(Key) == 8;
        settings.twin = GetParam().twin;
        std::vector<Key> scratch(keys.size());
        EXPECT_TRUE(m_Driver->Sort(keys.data(), scratch.data(), uint32_t(keys.size()), settings));
        return keys;
    }

    std::unique_ptr<RadixSortDriver> m_Driver;
};

// Pass 3 sorts by the top byte of a 32-bit key, which is 0x80, 0x00 and 0xFF for the three keys.
// Read as signed, 0x80 and 0xFF come before 0x00, giving -2147483648, -1, 5. With 255, which
// matches none of the passes, the same bytes sort unsigned and 5 comes first. Three keys in chunks
// of 2 make one full chunk and one of a single key.
TEST_P(RadixSortTest, TheSignedPassOrdersTwosComplementKeysAsSignedNumbers)
{
    const std::vector<uint32_t> keys = {0x80000000u, 5u, 0xFFFFFFFFu};
    RadixSortSettings settings;
    settings.chunkSize = 2; // a short last chunk too
    settings.signedPass = 3;
    EXPECT_EQ(Sorted(keys, settings), (std::vector<uint32_t>{0x80000000u, 0xFFFFFFFFu, 5u}));
    settings.signedPass = 255;
    EXPECT_EQ(Sorted(keys, settings), (std::vector<uint32_t>{5u, 0x80000000u, 0xFFFFFFFFu}));
}

// 100003 keys in chunks of 4096 make 24 full chunks and a last one of 1699. The signed pass is
// left at its default, and the expected order is plain unsigned.
TEST_P(RadixSortTest, RandomThirtyTwoBitKeysWithAShortLastChunkSortAsStableSort)
{
    std::mt19937 random(11);
    std::vector<uint32_t> keys(100003);
    for (uint32_t& key : keys)
        key = random();
    std::vector<uint32_t> expected = keys;
    std::stable_sort(expected.begin(), expected.end());
    RadixSortSettings settings;
    settings.chunkSize = 4096;
    EXPECT_EQ(Sorted(keys, settings), expected);
}

TEST_P(RadixSortTest, RandomSixtyFourBitKeysSortAsSignedWithTheTopByteSigned)
{
    std::mt19937_64 random(12);
    std::vector<uint64_t> keys(50000);
    for (uint64_t& key : keys)
        key = random();
    std::vector<uint64_t> expected = keys;
    // The reference compares the keys as int64_t because pass 7, the top byte of a 64-bit key, is
    // the signed one below. The two have to change together: an unsigned comparison would put keys
    // with the top bit set last instead of first.
    std::stable_sort(expected.begin(), expected.end(), [](uint64_t a, uint64_t b) { return int64_t(a) < int64_t(b); });
    RadixSortSettings settings;
    settings.chunkSize = 3000;
    settings.signedPass = 7;
    EXPECT_EQ(Sorted(keys, settings), expected);
}

TEST_P(RadixSortTest, KeysSortWhereverTheHostsArraysStart)
{
    // Output blocks of 128 bytes wholly inside a chunk's share of a bin are written in one
    // piece, the ends of the share key by key: arrays that start off a 64-byte line move where
    // those blocks fall.
    std::mt19937_64 random(15);
    // The argument only carries the key type into the generic lambda; its value is unused. A
    // failed ASSERT_TRUE inside leaves just this lambda, so the other key type is still checked.
    const auto check = [&](auto keyType)
    {
        using Key = decltype(keyType);
        for (size_t shift : {1u, 3u, 7u})
        {
            // Eight spare elements leave room for both shifted starts. Keys begin at element shift
            // and scratch at element 8 - shift, so a shift of 3 starts them at 3 and 5. The key
            // range ends at element 60000 and the scratch range at 60008 - 2 * shift, both within
            // the 60008 allocated.
            std::vector<Key> keyStore(60000 + 8);
            std::vector<Key> scratchStore(keyStore.size());
            const size_t count = 60000 - shift;
            for (Key& key : keyStore)
                key = Key(random());
            std::vector<Key> expected(keyStore.begin() + shift, keyStore.begin() + shift + count);
            std::stable_sort(expected.begin(), expected.end());
            RadixSortSettings settings;
            settings.is64Bit = sizeof(Key) == 8;
            // About 58 keys per bin and chunk: whole blocks (32 u32 or 16 u64 keys) and partial ones.
            settings.chunkSize = 15000;
            settings.twin = GetParam().twin;
            ASSERT_TRUE(
                m_Driver->Sort(keyStore.data() + shift, scratchStore.data() + 8 - shift, uint32_t(count), settings));
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), keyStore.begin() + shift))
                << sizeof(Key) << " " << shift;
        }
    };
    check(uint32_t());
    check(uint64_t());
}

TEST_P(RadixSortTest, EqualKeysKeepTheirInputOrder)
{
    // Only the low 32 bits are sorted; the high half carries each key's input position.
    std::mt19937 random(13);
    std::vector<uint64_t> keys(30000);
    for (uint32_t i = 0; i < keys.size(); ++i)
        keys[i] = uint64_t(i) << 32 | (random() % 50) * 0x01010101u;
    std::vector<uint64_t> expected = keys;
    std::stable_sort(expected.begin(), expected.end(),
                     [](uint64_t a, uint64_t b) { return uint32_t(a) < uint32_t(b); });
    RadixSortSettings settings;
    settings.chunkSize = 1000;
    // Stops after the four low bytes. Further passes would sort by the position in the high half
    // and hide any loss of order.
    settings.passes = 4;
    EXPECT_EQ(Sorted(keys, settings), expected);
}

// Runs the prefix pass without the rest of the sort, one group per work item, so workers can
// finish groups in varying order. The 40 rounds use fresh counts and alternate between unsigned
// and signed order; the offsets must match a serial calculation each time.
TEST_P(RadixSortTest, PrefixGroupsFinishingInAnyOrderYieldTheSameBases)
{
    constexpr int32_t kChunks = 3;
    std::mt19937 random(14);
    const RadixTwin twin = GetParam().twin;
    for (int round = 0; round < 40; ++round)
    {
        std::vector<int32_t> counts(kChunks * kRadixBins);
        for (int32_t& count : counts)
            count = int32_t(random() % 5);
        const bool signedOrder = round % 2 == 1;
        // Expected offsets: bins in group order (groups 8 to 15 first when signed), chunks within.
        std::vector<int32_t> expected(counts.size());
        int32_t running = 0;
        for (int32_t k = 0; k < kRadixGroups; ++k)
        {
            // In signed order k = 0 gives group 8, bins 128 to 143, and k = 8 gives group 0. Bytes
            // with the top bit set thus get the lowest offsets.
            const int32_t group = signedOrder ? (k + 8) % kRadixGroups : k;
            for (int32_t bin = group * 16; bin < group * 16 + 16; ++bin)
                for (int32_t chunk = 0; chunk < kChunks; ++chunk)
                {
                    // Each entry is the number of keys placed before it: all earlier bins, then
                    // the same bin in earlier chunks. If chunk 0 has 2 keys in a bin that starts
                    // at 10, chunk 1 starts at 12 there. This keeps equal keys in input order.
                    expected[chunk * kRadixBins + bin] = running;
                    running += counts[chunk * kRadixBins + bin];
                }
        }
        // A valid offset is never negative, so an entry the jobs failed to write stands out.
        std::vector<int32_t> offsets(counts.size(), -7);
        int32_t groups[kRadixGroups] = {};
        int32_t finished = 0;
        RadixPrefixJobData prefix = {};
        prefix.pass = 3;
        prefix.chunkCount = kChunks;
        prefix.signedPass = signedOrder ? 3 : 255;
        prefix.finished = &finished;
        prefix.groups = groups;
        prefix.counts = counts.data();
        prefix.offsets = offsets.data();
        RadixAddOffsetsJobData add = {kChunks, 0, groups, 0, offsets.data()};
        kernelhost::ParallelForJob job;
        job.itemCount = kRadixGroups;
        job.batchSize = 1;
        job.jobData = &prefix;
        m_Bed->Host().RunParallelFor(
            m_Bed->Job(twin == RadixTwin::A ? KernelId::RadixPrefixJobA : KernelId::RadixPrefixJobB), job);
        // The second job works on the groups and offsets arrays that the prefix job was given, so
        // it has to run after it. Item count and batch size carry over: again one item per group.
        job.jobData = &add;
        m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::RadixAddOffsetsJob), job);
        ASSERT_EQ(offsets, expected) << round;
        // The kernels leave the shared counter and the counts at zero, ready for another pass over
        // the same memory.
        EXPECT_EQ(finished, 0);
        EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](int32_t c) { return c == 0; }));
    }
}

TEST_P(RadixSortTest, APassWithNoRangeDoesNothingAndReturnsTheHostsAnswer)
{
    std::vector<uint32_t> keys = {3, 1, 2};
    std::vector<int32_t> counts(kRadixBins, 0);
    RadixSortJobData count = {};
    count.chunkSize = 4;
    count.keys = keys.data();
    count.keyCount = 3;
    count.countsOrOffsets = counts.data();
    kernelhost::ParallelForJob job;
    job.jobData = &count;
    // With no items there is no range to hand out, so the kernel must return the host's answer as
    // it stands. The keys are real, and counting them would leave non-zero entries in counts.
    job.itemCount = 0;
    job.exhaustedResult = 0x4200;
    const auto outcome = m_Bed->Host().RunParallelFor(
        m_Bed->Job(GetParam().twin == RadixTwin::A ? KernelId::RadixCountJobA : KernelId::RadixCountJobB), job);
    // Without this check an empty job list would let the loop below pass without comparing
    // anything.
    ASSERT_FALSE(outcome.jobs.empty());
    for (const auto& result : outcome.jobs)
        EXPECT_EQ(result.result, 0x4200u);
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](int32_t c) { return c == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Builds, RadixSortTest,
                         ::testing::Values(RadixParam{KernelBuildChoice::Avx2, RadixTwin::A},
                                           RadixParam{KernelBuildChoice::Avx2, RadixTwin::B},
                                           RadixParam{KernelBuildChoice::Sse2, RadixTwin::A},
                                           RadixParam{KernelBuildChoice::Sse2, RadixTwin::B}),
                         [](const auto& info) {
                             // GoogleTest needs a unique name for each parameter set; the twin's
                             // letter separates the two that share a build.
                             return std::string(BuildName(info.param.build)) +
                                    (info.param.twin == RadixTwin::A ? "A" : "B");
                         });

} // namespace
} // namespace jobkernels::testing
