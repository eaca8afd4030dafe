// The material kernels through their dispatchers, in both builds, with the host's classifier.
#include <gtest/gtest.h>

#include "JobKernels/Rendering/InlineVector.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{
namespace
{

// Checks two kernels that work on material ids: one sorts registered ids into classes with the
// help of a host function, the other finds renderers that use a listed material. The fixture
// registers ids 1 to 5, and each classifier test installs its own host hook before calling
// Classify, which hands the registry and two id lists to the kernel. The resulting lists are
// allocated from kOutput and stay readable until TearDown releases that allocator. The renderer
// search uses neither the registry nor the hook.
constexpr uint32_t kOutput = BuiltinAllocator::LongLived;

// Copies the ids out so that they can be compared with a plain vector; the list pointer itself
// must not be null.
std::vector<uint64_t> IdsOf(const UnsafeVector* list)
{
    const auto* ids = static_cast<const uint64_t*>(list->pointer);
    return std::vector<uint64_t>(ids, ids + list->length);
}

class MaterialJobsTest : public KernelBuildTest
{
protected:
    void SetUp() override
    {
        KernelBuildTest::SetUp();
        // The base SetUp may have skipped the test without creating a bed, and the registry needs
        // the bed's allocator.
        if (IsSkipped())
            return;
        m_Registry = std::make_unique<HostMap<uint64_t, uint8_t>>(m_Bed->Allocator(), 16,
                                                                  m_Bed->Host().Scheduler().ThreadIndexCount());
        for (uint64_t id : {1, 2, 3, 4, 5})
            m_Registry->Insert(id, 0);
    }

    void TearDown() override
    {
        KernelBuildTest::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // The kernel sets these pointers to lists it allocates itself, also when a list is empty. They
    // share one type, so the compiler would not notice if two were swapped in the call.
    struct Lists
    {
        UnsafeVector* classOther = nullptr;
        UnsafeVector* classFirst = nullptr;
        UnsafeVector* missingB = nullptr;
        UnsafeVector* classValues = nullptr;
    };

    Lists Classify(std::vector<uint64_t> a, std::vector<uint64_t> b)
    {
        Lists lists;
        KernelSpan<const uint64_t> viewA = {a.data(), int32_t(a.size()), 0};
        KernelSpan<const uint64_t> viewB = {b.data(), int32_t(b.size()), 0};
        m_Bed->Direct<signatures::ClassifyRegisteredMaterials>(KernelId::ClassifyRegisteredMaterials)(
            m_Registry->DataPointer(), &viewA, &viewB, &lists.classOther, &lists.classFirst, &lists.missingB,
            &lists.classValues, kOutput);
        return lists;
    }

    std::unique_ptr<HostMap<uint64_t, uint8_t>> m_Registry;
};

TEST_P(MaterialJobsTest, ClassifierSplitsRegisteredIdsAndMissingOnesComeFromB)
{
    std::vector<std::vector<uint64_t>> seen;
    // Even ids are "first", odd ones "other" with the value id * 10.
    m_Bed->Host().Hooks().classifyMaterials = [&](const void* ids, void* first, void* other, void* values)
    {
        const auto& in = *static_cast<const KernelSpan<const uint64_t>*>(ids);
        auto& outFirst = *static_cast<KernelSpan<uint64_t>*>(first);
        auto& outOther = *static_cast<KernelSpan<uint64_t>*>(other);
        auto& outValues = *static_cast<KernelSpan<int32_t>*>(values);
        seen.emplace_back(in.pointer, in.pointer + in.length);
        int32_t n = 0, o = 0;
        for (int32_t i = 0; i < in.length; ++i)
        {
            if (in.pointer[i] % 2 == 0)
                outFirst.pointer[n++] = in.pointer[i];
            else
            {
                outValues.pointer[o] = int32_t(in.pointer[i] * 10);
                outOther.pointer[o++] = in.pointer[i];
            }
        }
        return n;
    };
    const Lists lists = Classify({9, 3, 2, 1, 4, 8}, {2, 5, 3, 7, 5});
    ASSERT_EQ(seen.size(), 1u);
    // 9 and 8 are not registered, so the host sees the other four in their original order, in a
    // single call.
    EXPECT_EQ(seen[0], (std::vector<uint64_t>{3, 2, 1, 4}));
    EXPECT_EQ(IdsOf(lists.classFirst), (std::vector<uint64_t>{2, 4}));
    EXPECT_EQ(IdsOf(lists.classOther), (std::vector<uint64_t>{3, 1}));
    ASSERT_EQ(lists.classValues->length, 2);
    // Values run parallel to classOther: 3 and 1 give 30 and 10.
    EXPECT_EQ(static_cast<int32_t*>(lists.classValues->pointer)[1], 10);
    // 2 and 3 were classified; 7 is not registered; 5 comes once per listing.
    EXPECT_EQ(IdsOf(lists.missingB), (std::vector<uint64_t>{5, 5}));
    // Both capacities come to 64 bytes: 8 ids of 8 bytes, or 16 values of 4 bytes.
    EXPECT_EQ(lists.classFirst->capacity, 8);
    EXPECT_EQ(lists.classValues->capacity, 16);
    EXPECT_EQ(lists.classFirst->allocator.index, kOutput);
    // The registered-id list was the call's own: nothing stays in scratch.
    for (const auto& leak : m_Bed->Allocator().LeakReport())
        EXPECT_NE(leak.allocatorIndex, BuiltinAllocator::Scratch) << leak.blocks << " scratch blocks left";
}

// Neither 7 nor 8 is registered, so there is nothing to classify. The four lists must still exist,
// since callers read their lengths without a null check.
TEST_P(MaterialJobsTest, NoRegisteredIdCallsNoHostFunctionAndGivesEmptyLists)
{
    int calls = 0;
    m_Bed->Host().Hooks().classifyMaterials = [&](const void*, void*, void*, void*) { return ++calls, 0; };
    const Lists lists = Classify({7, 8}, {});
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(lists.classFirst->length, 0);
    EXPECT_EQ(lists.classOther->length, 0);
    EXPECT_EQ(lists.classValues->length, 0);
    EXPECT_EQ(lists.missingB->length, 0);
}

// The host's count of 50 is cut to the 2 ids given, which leaves 2 - 2 = 0 for the other class and
// not a negative length. This hook writes no ids, so lengths are checked and contents are not.
TEST_P(MaterialJobsTest, ACountBeyondTheIdsGivenLeavesNoListLongerThanThem)
{
    m_Bed->Host().Hooks().classifyMaterials = [&](const void*, void*, void*, void*) { return 50; };
    const Lists lists = Classify({1, 2}, {});
    EXPECT_EQ(lists.classFirst->length, 2);
    EXPECT_EQ(lists.classOther->length, 0);
    EXPECT_EQ(lists.classValues->length, 0);
}

// Covers both storage forms, inline entries and a heap list, along with an empty list and one
// without a match. Renderer 100 holds id 5 twice but is reported once, and the results follow
// renderer order.
TEST_P(MaterialJobsTest, RenderersWithAnyListedMaterialAreFoundOnce)
{
    std::vector<uint64_t> heapIds = {20, 21, 22, 23, 5};
    std::vector<MaterialIdList> renderers(4);
    renderers[0].length = 2; // inline, holds 5 twice
    renderers[0].isInline = 1;
    renderers[0].inlineArea.entries[0] = 5;
    renderers[0].inlineArea.entries[1] = 5;
    renderers[1].length = 0; // none
    renderers[2].length = 5; // heap, the match last
    // NoFree marks memory that the list does not own; heapIds keeps it and must outlive the call.
    renderers[2].heap = UnsafeVector{heapIds.data(), 5, 5, {BuiltinAllocator::NoFree, 0}, 0};
    renderers[3].length = 1;
    renderers[3].isInline = 1;
    renderers[3].inlineArea.entries[0] = 6;
    std::vector<uint64_t> rendererIds = {100, 101, 102, 103};
    std::vector<uint64_t> search = {9, 5};
    // Starts without memory; the kernel makes room through the LongLived allocator, which TearDown
    // releases.
    UnsafeVector output = {nullptr, 0, 0, {BuiltinAllocator::LongLived, 0}, 0};
    KernelSpan<const uint64_t> searchView = {search.data(), 2, 0};
    KernelSpan<const MaterialIdList> rendererView = {renderers.data(), 4, 0};
    m_Bed->Direct<signatures::FindRenderersUsingMaterials>(KernelId::FindRenderersUsingMaterials)(
        &searchView, &rendererView, rendererIds.data(), &output);
    EXPECT_EQ(IdsOf(&output), (std::vector<uint64_t>{100, 102}));
}

// The TEST_P cases above run only through this instantiation, once per build.
INSTANTIATE_FOR_BOTH_BUILDS(MaterialJobsTest);

} // namespace
} // namespace jobkernels::testing
