// The LOD-group kernels through their dispatchers, in both builds: registration and reuse of
// dense indices, the records filled from packed data, refreshed distances and the cross-fade.
#include <gtest/gtest.h>

#include "JobKernels/Rendering/KernelSpan.h"
#include "JobKernels/Rendering/LodGroup.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingChains.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{
namespace
{

// Runs the LOD-group kernels on small hand-made inputs and checks the records they leave. Keys go
// in through Register, which gives each a dense index into both the group and the cull vector;
// Update then fills the two records at that index from packed data, and the distance job rewrites
// their size-dependent part. Register has to come first, because the vectors start out null and
// Update writes straight through their pointers. The key map, the free-index list and both vectors
// carry state between calls within a test. Cross-fade states need none of this and go through
// Advance alone.
class LodGroupJobsTest : public KernelBuildTest
{
protected:
    void SetUp() override
    {
        // A skip raised in the base SetUp leaves that function but not this one, so IsSkipped is
        // tested before m_Bed is used. TearDown allows for a missing bed in the same way.
        KernelBuildTest::SetUp();
        if (IsSkipped())
            return;
        m_KeyMap = std::make_unique<HostMap<uint64_t, int32_t>>(m_Bed->Allocator(), 16,
                                                                m_Bed->Host().Scheduler().ThreadIndexCount());
    }

    void TearDown() override
    {
        KernelBuildTest::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // Passes the keys as one list and returns one index per key, in key order with repeats kept.
    // The kernel's return value is the sum of renderer counts of keys that were registered before.
    // The vectors go in by address because the kernel grows them, so a reference from Group or
    // Cull must not be kept across a call.
    std::vector<int32_t> Register(std::vector<uint64_t> keys, int32_t* result = nullptr)
    {
        UnsafeVector list = {keys.data(), int32_t(keys.size()), int32_t(keys.size()), {1, 0}, 0};
        KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
        // -9 is no valid index, so a slot the kernel left unwritten shows up in the comparison.
        std::vector<int32_t> indices(keys.size(), -9);
        const int32_t sum = m_Bed->Direct<signatures::RegisterLodGroups>(KernelId::RegisterLodGroups)(
            &lists, &m_Groups, &m_Culls, m_KeyMap->Handle(), &m_FreeIndices, indices.data());
        if (result != nullptr)
            *result = sum;
        return indices;
    }

    // Returns the number of renderers the removed groups had; an unknown key adds nothing. The
    // freed indices go to m_FreeIndices, from which Register takes them again.
    int32_t Unregister(std::vector<uint64_t> keys)
    {
        KernelSpan<const uint64_t> view = {keys.data(), int32_t(keys.size()), 0};
        // The kernel wants the address of a pointer to the records. This is a copy, so a change to
        // the pointer itself would not reach m_Groups.
        void* groups = m_Groups.pointer;
        return m_Bed->Direct<signatures::UnregisterLodGroups>(KernelId::UnregisterLodGroups)(
            &view, &groups, m_KeyMap->DataPointer(), &m_FreeIndices);
    }

    LodGroupRecord& Group(int32_t index) { return static_cast<LodGroupRecord*>(m_Groups.pointer)[index]; }
    LodGroupCullRecord& Cull(int32_t index) { return static_cast<LodGroupCullRecord*>(m_Culls.pointer)[index]; }

    // One group at index from one source.
    void Update(int32_t index, const PackedLodGroup& packed, uint8_t mode, float size, uint8_t fadeEnabled = 1)
    {
        const Float3 position = {1, 2, 3};
        // The job reads its inputs through tables holding one array pointer per source. With one
        // source and one group, each table is a single pointer to a single value.
        const Float3* positions[] = {&position};
        const float* sizes[] = {&size};
        const uint8_t* modes[] = {&mode};
        const uint8_t mask = 0x6;
        const uint8_t* masks[] = {&mask};
        const PackedLodGroup* groups[] = {&packed};
        // One range covering one item. The job's itemCount counts ranges, not groups: the distance
        // test below covers two items with an itemCount of 1.
        const SourceRange range = {0, 0, 0, 1};
        int32_t total = 0;
        UpdateLodGroupsJobData job = {&range,
                                      &index,
                                      positions,
                                      sizes,
                                      modes,
                                      masks,
                                      groups,
                                      0,
                                      fadeEnabled,
                                      static_cast<LodGroupRecord*>(m_Groups.pointer),
                                      static_cast<LodGroupCullRecord*>(m_Culls.pointer),
                                      &total};
        kernelhost::ParallelForJob parallel;
        parallel.jobData = &job;
        parallel.itemCount = 1;
        EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::UpdateLodGroupsJob), parallel).errors.empty());
        // total starts at zero and this is the job's only group, so the sum must equal the group's
        // own count, also when fading is off and both are 0.
        EXPECT_EQ(total, Group(index).rendererCount);
    }

    // The states are taken by value because the job rewrites them in place, one byte per work
    // item; the changed copy is returned.
    std::vector<uint8_t> Advance(float deltaTime, std::vector<uint8_t> states)
    {
        AdvanceCrossFadeJobData job = {deltaTime, states.data()};
        kernelhost::ParallelForJob parallel;
        parallel.jobData = &job;
        parallel.itemCount = int32_t(states.size());
        EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::AdvanceCrossFadeJob), parallel).errors.empty());
        return states;
    }

    UnsafeVector m_Groups = {nullptr, 0, 0, kLongLived, 0};
    UnsafeVector m_Culls = {nullptr, 0, 0, kLongLived, 0};
    UnsafeVector m_FreeIndices = {nullptr, 0, 0, kLongLived, 0};
    std::unique_ptr<HostMap<uint64_t, int32_t>> m_KeyMap;
};

// Heights 0.5 and 0.25, fade widths 0.1 and 0.2, as close as 16 bits hold them.
constexpr PackedLodGroup kTwoLevels = {{32768, 16384}, {6554, 13107}, {3, 4}, 2, 0};

TEST_P(LodGroupJobsTest, ChainOfRegisterUpdateAndCrossFadeFollowsTheModel)
{
    EXPECT_FALSE(RunLodGroupChain(*m_Bed).empty());
}

// B (index 1) is freed first and A (index 0) last, so D gets 0 and E gets 1. C is still registered
// and keeps 2 for both listings. The vectors stay at length 3 because reuse fills the holes
// instead of appending.
TEST_P(LodGroupJobsTest, FreedIndicesComeBackMostRecentFirst)
{
    EXPECT_EQ(Register({'A', 'B', 'C'}), (std::vector<int32_t>{0, 1, 2}));
    Unregister({'B', 'A'});
    EXPECT_EQ(Register({'D', 'E'}), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(Register({'C', 'C'}), (std::vector<int32_t>{2, 2}));
    EXPECT_EQ(m_Groups.length, 3);
    EXPECT_EQ(m_Culls.length, 3);
}

TEST_P(LodGroupJobsTest, RendererCountsComeOnlyFromGroupsRegisteredBefore)
{
    Register({10});
    Update(0, kTwoLevels, 1, 10.0f);
    int32_t sum = -1;
    // 10 counts; 20 is new and listed twice, so its second listing finds nothing to count.
    EXPECT_EQ(Register({10, 20, 20}, &sum), (std::vector<int32_t>{0, 1, 1}));
    // Key 10 brings the 3 + 4 renderers of kTwoLevels. Key 20 has had no Update, so it still adds
    // 0 when it is registered again below.
    EXPECT_EQ(sum, 7);
    EXPECT_EQ(Register({20}, &sum), (std::vector<int32_t>{1}));
    EXPECT_EQ(sum, 0);
    // Unregistering reports the renderers; the index's next owner starts without them.
    EXPECT_EQ(Unregister({10, 99}), 7);
    EXPECT_EQ(Group(0).valid, 0);
    EXPECT_EQ(Register({30}), (std::vector<int32_t>{0}));
    // A first registration counts nothing, so it takes this second one to show that index 0 no
    // longer holds the 7 of its former owner.
    EXPECT_EQ(Register({30}, &sum), (std::vector<int32_t>{0}));
    EXPECT_EQ(sum, 0);
}

TEST_P(LodGroupJobsTest, RangedFadeGivesTheSquaredDistancesAndFadeRanges)
{
    Register({1});
    Update(0, kTwoLevels, 1, 10.0f);
    const double h0 = 32768 / 65535.0, h1 = 16384 / 65535.0, w0 = 6554 / 65535.0, w1 = 13107 / 65535.0;
    // A level's distance is size / height: 10 / 0.5 = 20, squared 400, and 10 / 0.25 = 40, squared
    // 1600. The tolerances cover the 16-bit rounding of the heights.
    EXPECT_NEAR(Cull(0).distancesSquared[0], 400.0, 0.05);
    EXPECT_NEAR(Cull(0).distancesSquared[1], 1600.0, 0.1);
    // The fade starts where the height has risen by the width's share of the gap to the level
    // above, with 1 standing above level 0. Level 0: 20 - 10 / 0.55 = 1.818. Level 1: 40 - 10 /
    // 0.3 = 6.667.
    EXPECT_NEAR(Cull(0).fadeRanges[0], 10 / h0 - 10 / ((1 - h0) * w0 + h0), 1e-4);
    EXPECT_NEAR(Cull(0).fadeRanges[0], 1.818, 0.01);
    EXPECT_NEAR(Cull(0).fadeRanges[1], 10 / h1 - 10 / ((h0 - h1) * w1 + h1), 1e-4);
    EXPECT_NEAR(Cull(0).fadeRanges[1], 6.666, 0.01);
    EXPECT_EQ(Group(0).valid, 1);
    EXPECT_EQ(Group(0).rendererCount, 7);
    EXPECT_NEAR(Group(0).fadeWidths[1], w1, 1e-6);
    EXPECT_EQ(Cull(0).forcedLodMask, 0); // flags bit 3 not given
    EXPECT_EQ(Cull(0).referencePosition[1], 2.0f);

    // Without fading the group counts no renderers and keeps no ranges.
    Update(0, kTwoLevels, 1, 10.0f, 0);
    EXPECT_EQ(Group(0).rendererCount, 0);
    EXPECT_EQ(Cull(0).fadeRanges[0], 0.0f);
    EXPECT_EQ(Group(0).fadeWidths[0], 0.0f);
}

TEST_P(LodGroupJobsTest, AnimatedModeAnimatesTheLevelsBelowTheFirstRangedOne)
{
    Register({1});
    const PackedLodGroup three = {{40000, 20000, 10000}, {1000, 2000, 3000}, {2, 2, 1}, 3, 0};
    Update(0, three, kFadeModeAnimated | kFadeModeSkipSingleLastLevel, 4.0f);
    // An animated level has a zero fade range, while the two ranged levels below have positive
    // ones.
    EXPECT_EQ((std::vector<uint8_t>(Cull(0).animatedLevels, Cull(0).animatedLevels + 3)),
              (std::vector<uint8_t>{1, 0, 0}));
    EXPECT_EQ(Cull(0).fadeRanges[0], 0.0f);
    EXPECT_GT(Cull(0).fadeRanges[1], 0.0f);
    EXPECT_GT(Cull(0).fadeRanges[2], 0.0f);
    // Without bit 2 the last level alone is ranged.
    Update(0, three, kFadeModeAnimated, 4.0f);
    EXPECT_EQ((std::vector<uint8_t>(Cull(0).animatedLevels, Cull(0).animatedLevels + 3)),
              (std::vector<uint8_t>{1, 1, 0}));
}

// Key 5 is refreshed, key 77 is unknown and must be passed over, and key 6 is registered but not
// listed, so its cull record must stay the same byte for byte. Update runs first because the job
// receives sizes and positions but no packed heights or widths.
TEST_P(LodGroupJobsTest, ComputeLodDistancesRefreshesSizeDependentValuesOfKnownKeys)
{
    Register({5, 6});
    Update(0, kTwoLevels, 1, 10.0f);
    const LodGroupCullRecord before = Cull(1);
    const uint64_t keys[] = {5, 77};
    const float sizes[] = {20.0f, 1.0f};
    const Float3 positions[] = {{9, 9, 9}, {0, 0, 0}};
    const uint64_t* keyTable[] = {keys};
    const float* sizeTable[] = {sizes};
    const Float3* positionTable[] = {positions};
    const SourceRange range = {0, 0, 0, 2};
    // The order matters: the second pass starts with ranges already filled, so it shows that they
    // are cleared to 0 and not merely left alone. Doubling the size doubles the range, 80 - 66.67
    // = 13.33.
    for (uint8_t useFadeRanges : {1, 0})
    {
        ComputeLodDistancesJobData job = {&range,
                                          m_KeyMap->Data(),
                                          keyTable,
                                          sizeTable,
                                          positionTable,
                                          0,
                                          useFadeRanges,
                                          static_cast<LodGroupRecord*>(m_Groups.pointer),
                                          static_cast<LodGroupCullRecord*>(m_Culls.pointer)};
        kernelhost::ParallelForJob parallel;
        parallel.jobData = &job;
        parallel.itemCount = 1;
        EXPECT_TRUE(
            m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::ComputeLodDistancesJob), parallel).errors.empty());
        EXPECT_NEAR(Cull(0).distancesSquared[0], 1600.0, 0.05);
        EXPECT_EQ(Cull(0).worldSize, 20.0f);
        EXPECT_EQ(Cull(0).referencePosition[0], 9.0f);
        EXPECT_NEAR(Cull(0).fadeRanges[1], useFadeRanges ? 13.33 : 0.0, 0.01);
    }
    EXPECT_EQ(std::memcmp(&Cull(1), &before, sizeof before), 0);
}

TEST_P(LodGroupJobsTest, CrossFadeTableAndAOneSecondFrame)
{
    struct Case
    {
        float deltaTime;
        std::vector<uint8_t> before;
        std::vector<uint8_t> after;
    };
    // States 0 to 127 and 128 to 255 are two separate fades, and both end at 255. In the first row
    // the step is 12: 100 becomes 112 and 128 becomes 140, while 120 would pass 127 and so jumps
    // to 255 instead of entering the upper half.
    const Case cases[] = {
        {0.0333f, {120, 100, 250, 200, 255, 0, 127, 128}, {255, 112, 255, 212, 255, 12, 255, 140}},
        {0.333f, {0, 128, 1, 129}, {255, 255, 255, 255}},
        // A frame longer than a whole fade finishes every fade, whatever its state.
        {1.0f, {0, 1, 60, 126, 128, 129, 200, 254, 255}, {255, 255, 255, 255, 255, 255, 255, 255, 255}},
        {100000.0f, {0, 130}, {255, 255}},
        // No time, or time running backwards, moves nothing.
        {0.0f, {0, 200}, {0, 200}},
        {-1.0f, {5, 200}, {5, 200}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Advance(c.deltaTime, c.before), c.after) << "deltaTime " << c.deltaTime;
}

// A plain TEST, since it needs both builds in one run. The outputs are compared as bytes, so even
// a last-bit difference in a float fails.
TEST(LodGroupJobsBuilds, BothBuildsGiveIdenticalBytes)
{
    if (!BuildRuns(KernelBuildChoice::Avx2))
        GTEST_SKIP() << "this processor cannot run the avx2 build";
    std::vector<uint8_t> avx2, sse2;
    {
        KernelTestBed bed(KernelBuildChoice::Avx2);
        avx2 = RunLodGroupChain(bed);
    }
    {
        KernelTestBed bed(KernelBuildChoice::Sse2);
        sse2 = RunLodGroupChain(bed);
    }
    EXPECT_EQ(avx2, sse2);
}

INSTANTIATE_FOR_BOTH_BUILDS(LodGroupJobsTest);

} // namespace
} // namespace jobkernels::testing
