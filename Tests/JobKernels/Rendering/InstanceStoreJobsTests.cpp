// The instance store's kernels through their dispatchers, in both builds: the allocate, free and
// resolve chain against a plain model, and the row moves and state codes the engine relies on.
#include <gtest/gtest.h>

#include <algorithm>

#include "JobKernels/Rendering/KernelSpan.h"
#include "Tests/JobKernels/Support/InstanceStoreModel.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingChains.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{
namespace
{

// Each test gets a fresh store and id map and drives the kernels through the three helpers below.
// Allocate issues handles, Move changes the type of live ones, and Free removes their rows. All
// three pass the same store and map, so each call sees the state the last one left.
class InstanceStoreJobsTest : public KernelBuildTest
{
protected:
    void SetUp() override
    {
        // A skip inside the base set-up returns from the base method alone, so IsSkipped is asked
        // again here before the bed is used.
        KernelBuildTest::SetUp();
        if (IsSkipped())
            return;
        const int32_t threads = m_Bed->Host().Scheduler().ThreadIndexCount();
        m_Store = std::make_unique<HostInstanceStore>(m_Bed->Allocator(), 128, threads);
        m_IdMap = std::make_unique<HostMap<uint64_t, int32_t>>(m_Bed->Allocator(), 64, threads);
    }

    void TearDown() override
    {
        KernelBuildTest::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // Issues one handle per id, all of one type, in the order of the ids. The result starts at -9,
    // a value no handle has, so a place the kernel leaves unwritten shows up in the comparison.
    std::vector<int32_t> Allocate(std::vector<uint64_t> ids, int16_t typeRow)
    {
        UnsafeVector list = {ids.data(), int32_t(ids.size()), int32_t(ids.size()), {1, 0}, 0};
        KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
        KernelSpan<const int16_t> types = {&typeRow, 1, 0};
        std::vector<int32_t> handles(ids.size(), -9);
        KernelSpan<int32_t> handleView = {handles.data(), int32_t(handles.size()), 0};
        m_Bed->Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(
            1, &lists, &types, m_Store->Allocators(), m_Store->Store(), &handleView, m_IdMap->Handle());
        return handles;
    }

    // Runs the allocation kernel with 2 instead of 1 as its first argument and no id lists: the
    // handle view is then input, naming existing instances that go to typeRow.
    void Move(std::vector<int32_t> handles, int16_t typeRow)
    {
        KernelSpan<const UnsafeVector> lists = {nullptr, 0, 0};
        KernelSpan<const int16_t> types = {&typeRow, 1, 0};
        KernelSpan<int32_t> handleView = {handles.data(), int32_t(handles.size()), 0};
        m_Bed->Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(
            2, &lists, &types, m_Store->Allocators(), m_Store->Store(), &handleView, m_IdMap->Handle());
    }

    // Frees the rows of the given handles. This kernel takes the map's data pointer, where the
    // allocation kernel takes its handle.
    void Free(std::vector<int32_t> handles)
    {
        KernelSpan<const int32_t> view = {handles.data(), int32_t(handles.size()), 0};
        m_Bed->Direct<signatures::FreeInstances>(KernelId::FreeInstances)(&view, m_Store->Allocators(),
                                                                          m_Store->Store(), m_IdMap->DataPointer());
    }

    // Goes from handle to row to the row's type and slot. A handle that is not live maps to row
    // -1, so call this for live handles only.
    InstanceRef RefOf(int32_t handle) const { return m_Store->Row(m_Store->SlotToRow(handle)).ref; }

    std::unique_ptr<HostInstanceStore> m_Store;
    std::unique_ptr<HostMap<uint64_t, int32_t>> m_IdMap;
};

TEST_P(InstanceStoreJobsTest, ChainOfAllocateFreeAndResolveFollowsTheModel)
{
    // The digest is merely checked for content here; BothBuildsGiveIdenticalBytes compares it
    // between the builds.
    const auto digest = RunInstanceChain(*m_Bed);
    EXPECT_FALSE(digest.empty());
}

TEST_P(InstanceStoreJobsTest, FreedHandlesComeBackWordEnteredLastFirst)
{
    // Forty equal ids still take forty handles, 0 to 39. After 5 and 37 are freed, 37 comes back
    // first, then 5, and the third id gets the first handle never issued, 40.
    Allocate(std::vector<uint64_t>(40, 0), 1);
    Free({5, 37});
    EXPECT_EQ(Allocate({900, 901, 902}, 1), (std::vector<int32_t>{37, 5, 40}));
}

TEST_P(InstanceStoreJobsTest, MovesReuseTheOldTypesSlotAndSkipHandlesThatAreNotLive)
{
    // The three rows take slots 0, 1 and 2 of type 1. Moving the second to type 3 frees slot 1,
    // which the new instance with handle 3 then takes.
    const auto handles = Allocate({1, 2, 3}, 1);
    Move({handles[0]}, 1); // already of type 1: nothing changes
    EXPECT_EQ(RefOf(handles[0]), MakeInstanceRef(1, 0));
    Move({handles[1]}, 3);
    EXPECT_EQ(RefOf(handles[1]), MakeInstanceRef(3, 0));
    EXPECT_EQ(Allocate({4}, 1), (std::vector<int32_t>{3}));
    EXPECT_EQ(RefOf(3), MakeInstanceRef(1, 1));

    // Freed and never issued handles name no row: nothing may be released or taken for them.
    Free({handles[2]});
    // Read after the free, because that free itself releases a slot of type 1. What follows must
    // leave the count as it is here.
    const FreeSlotCounters before = m_Store->TypeCounters(1);
    Move({handles[2], 50, 1000000}, 5);
    EXPECT_EQ(m_Store->TypeCounters(1).freeCount, before.freeCount);
    EXPECT_EQ(m_Store->TypeCounters(5).nextSlot, 0);
}

TEST_P(InstanceStoreJobsTest, MiddleRowRemovalMovesMembersBitsAndComponentBytes)
{
    // Rows 0, 1 and 2 hold ids 11, 12 and 13. Removing row 1 moves the last row into the gap, so
    // the values set on row 2 must turn up in row 1.
    const auto handles = Allocate({11, 12, 13}, 2);
    InstanceStore* store = m_Store->Store();
    // The last row: distinct members, bits and component bytes, and the flagged-row bit.
    store->meshIds.data[2] = 0xBEEF;
    store->lodGroupIndex.data[2] = 9;
    store->flags.data[2].bits = InstancePackedFlags::kDefault | InstancePackedFlags::kFlaggedRowBit;
    // Both rows carry the flagged bit, so the count must fall from 2 to 1: the removed row is
    // subtracted and the moved one is not counted again.
    store->flags.data[1].bits = InstancePackedFlags::kDefault | InstancePackedFlags::kFlaggedRowBit;
    *store->flaggedRowCount = 2;
    m_Store->SetBit(store->negativeDeterminantBits, 2, true);
    m_Store->SetBit(store->extraStateBits, 2, true);
    // New rows start with this bit set, so a cleared bit in row 1 afterwards proves that it was
    // copied.
    m_Store->SetBit(store->rendererBits, 2, false);
    m_Store->ComponentFirst()[2] = 9;
    m_Store->ComponentSecond()[2] = 10;
    // The middle row's material list lives on the heap; removal gives it back.
    MaterialIdList& middle = store->materialIds.data[1];
    middle.created = 1;
    middle.length = 5;
    middle.heap = UnsafeVector{m_Bed->HostBlock(64, BuiltinAllocator::LongLived), 5, 8, kLongLived, 0};
    // Kept before the free, since the reference above names row 1 and will then show the moved
    // row's list.
    void* middleHeap = middle.heap.pointer;
    m_Bed->Allocator().ClearLog();

    Free({handles[1]});

    EXPECT_EQ(m_Store->RowCount(), 2);
    EXPECT_EQ(m_Store->SlotToRow(handles[1]), -1);
    EXPECT_EQ(m_Store->SlotToRow(handles[2]), 1);
    const RowSnapshot moved = m_Store->Row(1);
    EXPECT_EQ(moved.handle, handles[2]);
    EXPECT_EQ(moved.instanceId, 13u);
    EXPECT_EQ(moved.meshId, 0xBEEFu);
    EXPECT_EQ(moved.lodGroupIndex, 9);
    // The type slot travels with the instance: it stays slot 2 of type 2 although its row is now
    // 1.
    EXPECT_EQ(moved.ref, MakeInstanceRef(2, 2));
    EXPECT_TRUE(moved.bits[0]);
    EXPECT_FALSE(moved.bits[1]);
    EXPECT_TRUE(moved.bits[3]);
    EXPECT_FALSE(moved.bits[4]);
    EXPECT_EQ(moved.componentFirst, 9);
    EXPECT_EQ(moved.componentSecond, 10);
    EXPECT_EQ(*store->flaggedRowCount, 1);
    const auto log = m_Bed->Allocator().Log();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                            [&](const kernelhost::AllocationEvent& event) {
                                return event.call == kernelhost::AllocationCall::FreeTracked &&
                                       event.pointer == middleHeap;
                            }));
    EXPECT_EQ(store->materialIds.data[2].heap.pointer, nullptr);
    // The map holds handles, not rows, so the entry for 13 survives the move unchanged while the
    // one for 12 is gone.
    EXPECT_EQ(*m_IdMap->Find(13), handles[2]);
    EXPECT_EQ(m_IdMap->Find(12), nullptr);

    // Removing the last row leaves the others as they were.
    const RowSnapshot first = m_Store->Row(0);
    Free({handles[2]});
    EXPECT_EQ(m_Store->RowCount(), 1);
    EXPECT_EQ(m_Store->SlotToRow(handles[2]), -1);
    EXPECT_EQ(m_Store->Row(0), first);
}

TEST_P(InstanceStoreJobsTest, NewRowsTakeTheDefaultsAndGrowSlotToRowWithFreeEntries)
{
    Allocate({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0);
    // Skips ahead to handle 100 while ten rows exist. The table must grow to 101 entries with -1
    // for handles 10 to 99, and the new instance still takes the next dense row, 10.
    const_cast<FreeSlotCounters&>(m_Store->HandleCounters()).nextSlot = 100;
    EXPECT_EQ(Allocate({77}, 0), (std::vector<int32_t>{100}));
    EXPECT_EQ(m_Store->Store()->slotToRow->length, 101);
    for (int32_t h = 10; h < 100; ++h)
        EXPECT_EQ(m_Store->SlotToRow(h), -1) << h;
    const RowSnapshot row = m_Store->Row(10);
    EXPECT_EQ(row.flags, InstancePackedFlags::kDefault);
    EXPECT_EQ(row.lodGroupIndex, -1);
    EXPECT_EQ(row.meshId, 0u);
    EXPECT_EQ((std::vector<bool>(row.bits, row.bits + 5)), (std::vector<bool>{false, false, false, false, true}));
    EXPECT_EQ(row.componentFirst, 255);
    EXPECT_EQ(row.componentSecond, 255);
    EXPECT_EQ(m_Store->Store()->probeIndex.data[10], -1);
    EXPECT_EQ(m_Store->Store()->meshLodSettings.data[10].forcedLevel, -1);
}

TEST_P(InstanceStoreJobsTest, StateCodesChangeOnlyInTheirLowBitsAndReportEachIdOnce)
{
    const int32_t threads = m_Bed->Host().Scheduler().ThreadIndexCount();
    HostMap<uint64_t, InstanceState> states(m_Bed->Allocator(), 16, threads);
    states.Insert(1, InstanceState{77, 0x1});
    states.Insert(2, InstanceState{78, 0x1});
    HostSet changed;
    // Id 1 goes from 0x1 to 0x9, which differs only in bit 3, so nothing is stored. Id 2 changes
    // in its low bits and takes the whole 0xA; its repeat finds nothing new. Id 3 is not in the
    // map and is not reported.
    std::vector<uint64_t> ids = {1, 2, 2, 3};
    std::vector<uint32_t> newStates = {0x9, 0xA, 0xA, 0x4};
    KernelSpan<const uint64_t> view = {ids.data(), int32_t(ids.size()), 0};
    m_Bed->Direct<signatures::UpdateInstanceStates>(KernelId::UpdateInstanceStates)(&view, newStates.data(),
                                                                                    states.Handle(), changed.Pointer());
    EXPECT_EQ(states.Find(1)->state, 0x1u);
    EXPECT_EQ(states.Find(2)->state, 0xAu);
    EXPECT_EQ(states.Find(2)->value, 78u);
    EXPECT_EQ(changed.Keys(), (std::vector<uint64_t>{2}));
}

TEST_P(InstanceStoreJobsTest, GpuIndexIsTypeBasePlusTypeSlot)
{
    // Handles 0 to 7 take slots 0 to 7 of type 2, and the next handle, 8, takes slot 0 of type 1.
    for (int i = 0; i < 8; ++i)
        Allocate({uint64_t(100 + i)}, 2);
    const int32_t handle = Allocate({200}, 1)[0];
    Move({7}, 3);
    const int32_t movedBack = 7;
    Move({movedBack}, 2); // slot 7 of type 2 again
    std::vector<int32_t> bases = {1000, 500};
    // Type 2 maps to base entry 0 and type 1 to entry 1. Handle 7 therefore resolves to 1000 + 7
    // and handle 8 to 500 + 0, while -1 and the never issued 60 give -1.
    std::vector<int32_t> typeIndexOfRow = {1, 1, 0, 1};
    UnsafeVector typeIndex = {typeIndexOfRow.data(), 4, 4, {1, 0}, 0};
    std::vector<int32_t> handles = {-1, movedBack, handle, 60};
    std::vector<int32_t> out(handles.size(), -9);
    ResolveGpuIndicesJobData job = {*m_Store->Store(), bases.data(), &typeIndex, handles.data(), out.data()};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = int32_t(handles.size());
    parallel.batchSize = 1;
    EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::ResolveGpuIndicesJob), parallel).errors.empty());
    EXPECT_EQ(out, (std::vector<int32_t>{-1, 1007, 500, -1}));
}

TEST(InstanceStoreJobsBuilds, BothBuildsGiveIdenticalBytes)
{
    // A plain TEST, since one body needs both builds at once. Each bed lives in its own block, so
    // the first is gone before the second starts.
    if (!BuildRuns(KernelBuildChoice::Avx2))
        GTEST_SKIP() << "this processor cannot run the avx2 build";
    std::vector<uint8_t> avx2, sse2;
    {
        KernelTestBed bed(KernelBuildChoice::Avx2);
        avx2 = RunInstanceChain(bed);
    }
    {
        KernelTestBed bed(KernelBuildChoice::Sse2);
        sse2 = RunInstanceChain(bed);
    }
    EXPECT_EQ(avx2, sse2);
}

INSTANTIATE_FOR_BOTH_BUILDS(InstanceStoreJobsTest);

} // namespace
} // namespace jobkernels::testing
