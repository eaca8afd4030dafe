// The instance update kernels through their dispatchers, in both builds: renderer updates from
// many workers on rows that share bit words, material lists inline and on the heap, the flagged-row
// count, transform output places and mirror bits, and the transform sync threshold.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <iterator>

#include "JobKernels/Rendering/InstanceUpdates.h"
#include "JobKernels/Rendering/KernelSpan.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"
#include "Tests/JobKernels/Support/TransformWork.h"

namespace jobkernels::testing
{
namespace
{

constexpr uint64_t kFlagged = InstancePackedFlags::kFlaggedRowBit;

Matrix4x4 Identity()
{
    return Matrix4x4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
}

// Columns are stored one after another, so the translation sits in elements 12 to 14.
Matrix4x4 ScaleTranslate(float sx, float sy, float sz, float tx, float ty, float tz)
{
    return Matrix4x4{{sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, tx, ty, tz, 1}};
}

// Picks the 64-row word, then the bit inside it: row 70 is bit 6 of word 1.
bool Bit(const RowBits& bits, int32_t row)
{
    return (bits.data[row >> 6] >> (row & 63) & 1) != 0;
}

// A store of kRows live rows, handle h at row h, and one update source of kRows elements.
class InstanceUpdateJobsTest : public KernelBuildTestWith<KernelBuildChoice>
{
protected:
    // A multiple of 64, so the rows fill three whole bit words and kRows / 64 needs no rounding
    // up.
    static constexpr int32_t kRows = 192;

    // Eight workers, so that ranges sharing a bit word can really be applied at the same time.
    InstanceUpdateJobsTest() : KernelBuildTestWith(8) {}

    void SetUp() override
    {
        KernelBuildTestWith::SetUp();
        // The base method may have skipped the test, and the bed must not be used in that case.
        if (IsSkipped())
            return;
        m_Store = std::make_unique<HostInstanceStore>(m_Bed->Allocator(), kRows, Threads());
        m_LodMap = std::make_unique<HostMap<uint64_t, int32_t>>(m_Bed->Allocator(), 16, Threads());
        m_IdMap = std::make_unique<HostMap<uint64_t, int32_t>>(m_Bed->Allocator(), 256, Threads());
        for (int32_t h = 0; h < kRows; ++h)
        {
            m_Handles.push_back(h);
            m_Ids.push_back(1000 + uint64_t(h));
            // The x translation equals the element's index, so a written matrix tells which source
            // element it came from.
            m_Matrices.push_back(ScaleTranslate(2, 2, 2, float(h), 0, 0));
            m_Bounds.push_back(AABB{{1, 0, 0}, {1, 1, 1}});
            m_Flags.push_back(InstancePackedFlags{InstancePackedFlags::kDefault});
        }
        m_RendererBits.assign(kRows / 64, 0);
        // Real rows through the allocation kernel: handle h lives at row h with a new row's defaults.
        UnsafeVector list = {m_Ids.data(), kRows, kRows, {BuiltinAllocator::NoFree, 0}, 0};
        KernelSpan<const UnsafeVector> lists = {&list, 1, 0};
        const int16_t typeRow = 1;
        KernelSpan<const int16_t> types = {&typeRow, 1, 0};
        std::vector<int32_t> handles(size_t(kRows), -1);
        KernelSpan<int32_t> handleView = {handles.data(), kRows, 0};
        m_Bed->Direct<signatures::AllocateInstances>(KernelId::AllocateInstances)(
            1, &lists, &types, m_Store->Allocators(), Store(), &handleView, m_IdMap->Handle());
        // The tests use a handle directly as a row index, so set-up stops if the kernel issues
        // anything but 0 to 191 in order. The flagged-row count then starts from a known zero.
        ASSERT_EQ(handles, m_Handles);
        *Store()->flaggedRowCount = 0;
    }

    void TearDown() override
    {
        // The kernels put heap material lists under the LongLived label, and a test may end with
        // one still in a row; releasing the label gives it back. Without a bed there is nothing to
        // release.
        KernelBuildTestWith::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    int32_t Threads() { return m_Bed->Host().Scheduler().ThreadIndexCount(); }
    InstanceStore* Store() { return m_Store->Store(); }

    // One record per range of recordSize items over the first itemCount handles.
    void ApplyUpdates(uint32_t mask, uint32_t kind, int32_t itemCount, int32_t recordSize = 1)
    {
        // Handles and source elements share the same start, so item i updates handle i from
        // element i. With 5 items and a record size of 2 the ranges start at 0, 2 and 4, and the
        // last holds one item.
        std::vector<RendererUpdateRange> records;
        for (int32_t first = 0; first < itemCount; first += recordSize)
            records.push_back(
                RendererUpdateRange{0, uint32_t(first), uint32_t(first), std::min(recordSize, itemCount - first)});
        // The job wants a table of array pointers, one per source. With a single source the
        // address of a local pointer serves as that table, so these locals must live until the run
        // below returns. Several arrays are empty or hold one element until a test fills them: the
        // mask must not ask for more items than they have.
        const uint64_t* ids = m_Ids.data();
        const Matrix4x4* matrices = m_Matrices.data();
        const uint64_t* materials = m_Materials.data();
        const MaterialRange* materialRanges = m_MaterialRanges.data();
        const AABB* bounds = m_Bounds.data();
        const InstancePackedFlags* flags = m_Flags.data();
        const uint64_t* lodKeys = m_LodKeys.data();
        const uint64_t* bits = m_RendererBits.data();
        const uint64_t* meshIds = m_MeshIds.data();
        const uint16_t* submeshStart = m_SubmeshStart.data();
        const uint16_t* submeshCount = m_SubmeshCount.data();
        const uint8_t* lodMask = m_LodMask.data();
        const MeshLodSettings* meshLod = m_MeshLod.data();
        const int16_t* probeIndex = m_ProbeIndex.data();
        const int32_t* filterValue = m_FilterValue.data();
        // Zeroed first, so a member not assigned below is null or 0 rather than random.
        RendererUpdateJobData job{};
        job.meshIds = &meshIds;
        job.submeshStart = &submeshStart;
        job.submeshCount = &submeshCount;
        job.lodMask = &lodMask;
        job.meshLodSettings = &meshLod;
        job.probeIndex = &probeIndex;
        job.filterValue = &filterValue;
        job.ranges = records.data();
        job.instanceIds = &ids;
        job.worldMatrices = &matrices;
        job.materialIds = &materials;
        job.materialRanges = &materialRanges;
        job.localBounds = &bounds;
        job.flags = &flags;
        job.lodGroupKeys = &lodKeys;
        job.rendererBits = &bits;
        job.mask = mask;
        job.kind = kind;
        job.handles = m_Handles.data();
        job.lodGroupKeyMap = m_LodMap->Handle();
        // This copies the struct, not the rows: its pointers still lead to the store's own arrays
        // and counter, where the tests read the results.
        job.store = *Store();
        kernelhost::ParallelForJob parallel;
        parallel.jobData = &job;
        parallel.itemCount = int32_t(records.size());
        // One range per batch lets neighbouring ranges go to different workers.
        parallel.batchSize = 1;
        const auto outcome = m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::ApplyRendererUpdatesJob), parallel);
        EXPECT_TRUE(outcome.errors.empty());
        EXPECT_TRUE(m_Bed->Host().Aborts().empty());
    }

    std::unique_ptr<HostInstanceStore> m_Store;
    std::unique_ptr<HostMap<uint64_t, int32_t>> m_LodMap, m_IdMap;
    std::vector<int32_t> m_Handles;
    std::vector<uint64_t> m_Ids, m_Materials, m_LodKeys, m_RendererBits;
    std::vector<MaterialRange> m_MaterialRanges;
    std::vector<Matrix4x4> m_Matrices;
    std::vector<AABB> m_Bounds;
    std::vector<InstancePackedFlags> m_Flags;
    // One element each, with a different value per member, so a kernel that reads the wrong source
    // array gives a wrong number. Masks naming these members fit an item count of 1.
    std::vector<uint64_t> m_MeshIds = {0x51};
    std::vector<uint16_t> m_SubmeshStart = {52}, m_SubmeshCount = {53};
    std::vector<uint8_t> m_LodMask = {54};
    std::vector<MeshLodSettings> m_MeshLod = {{2, 0.55f}};
    std::vector<int16_t> m_ProbeIndex = {56};
    std::vector<int32_t> m_FilterValue = {57};
};

TEST_P(InstanceUpdateJobsTest, ParallelUpdatesOfRowsSharingBitWordsLoseNone)
{
    // One row per range on eight workers: neighbouring rows of one 64-row word change at once.
    for (int32_t h = 0; h < kRows; ++h)
    {
        // The bit follows a pattern of three and the flag a pattern of two, so a mix-up of the two
        // members would not pass. New rows start with the renderer bit set, so every third row
        // tests a clear.
        if (h % 3 != 0)
            m_RendererBits[size_t(h >> 6)] |= uint64_t(1) << (h & 63);
        m_Flags[size_t(h)].bits = InstancePackedFlags::kDefault | (h % 2 == 0 ? kFlagged : 0);
    }
    ApplyUpdates(RendererUpdateMask::RendererBit | RendererUpdateMask::Flags, kUpdateInPlace, kRows);
    for (int32_t h = 0; h < kRows; ++h)
    {
        EXPECT_EQ(Bit(Store()->rendererBits, h), h % 3 != 0) << h;
        EXPECT_EQ(Store()->flags.data[h].bits, m_Flags[size_t(h)].bits) << h;
    }
    // Half of the 192 rows gain the flagged bit, so the count must reach 96 exactly; an increment
    // lost between two workers would leave it short.
    EXPECT_EQ(*Store()->flaggedRowCount, kRows / 2);
}

// The count must move by the difference between a row's flagged bit before and after the update,
// whether a reset or the flags themselves caused it.
TEST_P(InstanceUpdateJobsTest, FlaggedRowCountFollowsEachRowsRealChange)
{
    struct Case
    {
        const char* name;
        uint64_t before;
        uint64_t update;
        uint32_t mask;
        uint32_t kind;
        // Expected step of the count. In the last case the reset takes one away and the flags put
        // it back, so the sum is 0.
        int32_t change;
    };
    const Case cases[] = {
        {"in place, flags gain the bit", 0, kFlagged, RendererUpdateMask::Flags, kUpdateInPlace, 1},
        {"in place, flags lose the bit", kFlagged, 0, RendererUpdateMask::Flags, kUpdateInPlace, -1},
        {"in place, no flags in the mask", kFlagged, 0, 0, kUpdateInPlace, 0},
        {"reset without flags in the mask", kFlagged, 0, 0, 0, -1},
        {"reset keeping the id", kFlagged, 0, 0, kUpdateResetKeepId, -1},
        {"reset, then the bit again", kFlagged, kFlagged, RendererUpdateMask::Flags, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Each case sets its own starting flags, because the one before leaves its result in row
        // 0. The count starts at 10, so a step down stays positive and a counter wrongly set to
        // zero is noticed.
        Store()->flags.data[0].bits = InstancePackedFlags::kDefault | c.before;
        *Store()->flaggedRowCount = 10;
        m_Flags[0].bits = InstancePackedFlags::kDefault | c.update;
        ApplyUpdates(c.mask, c.kind, 1);
        EXPECT_EQ(*Store()->flaggedRowCount, 10 + c.change) << c.name;
    }
}

TEST_P(InstanceUpdateJobsTest, KindsResetRowsAndSetOrKeepTheirIds)
{
    // Values that neither a new row nor the source has: 7 surviving shows the id was kept, and 99
    // turning to 0 shows the row was reset.
    Store()->instanceIds.data[0] = 7;
    Store()->meshIds.data[0] = 99;
    ApplyUpdates(0, kUpdateResetKeepId, 1);
    EXPECT_EQ(Store()->instanceIds.data[0], 7u);
    EXPECT_EQ(Store()->meshIds.data[0], 0u);
    EXPECT_EQ(Store()->probeIndex.data[0], -1);
    // Kind 0 resets as well, but takes the id from the source, 1000 for element 0.
    ApplyUpdates(0, 0, 1);
    EXPECT_EQ(Store()->instanceIds.data[0], 1000u);
    Store()->meshIds.data[0] = 99;
    // The update replaces the flags as a whole: the result is 0x1234 alone, with no default bits
    // mixed in. The mesh id stays at 99 because an in-place update does not reset.
    m_Flags[0].bits = 0x1234;
    ApplyUpdates(RendererUpdateMask::Flags, kUpdateInPlace, 1);
    EXPECT_EQ(Store()->flags.data[0].bits, 0x1234u);
    EXPECT_EQ(Store()->meshIds.data[0], 99u);
}

// Updates one member at a time and reads all of them back, so both a missed write and a write to a
// neighbour are caught.
TEST_P(InstanceUpdateJobsTest, EachMaskBitWritesItsOwnMemberOnly)
{
    struct Member
    {
        const char* name;
        uint32_t bit;
        // Widens every member to one integer type, so members of different types fit one table and
        // one comparison.
        std::function<uint64_t(const InstanceStore&)> read;
        // The value in the source. For the renderer bit it is 0, since a fresh row has that bit
        // set and a 1 would not show a change.
        uint64_t updated;
    };
    const Member members[] = {
        {"meshIds", RendererUpdateMask::MeshId, [](const InstanceStore& s) { return s.meshIds.data[0]; }, 0x51},
        {"submeshStart", RendererUpdateMask::SubmeshStart,
         [](const InstanceStore& s) { return uint64_t(s.submeshStart.data[0]); }, 52},
        {"submeshCount", RendererUpdateMask::SubmeshCount,
         [](const InstanceStore& s) { return uint64_t(s.submeshCount.data[0]); }, 53},
        {"lodMask", RendererUpdateMask::LodMask, [](const InstanceStore& s) { return uint64_t(s.lodMask.data[0]); },
         54},
        {"meshLodSettings", RendererUpdateMask::MeshLod,
         [](const InstanceStore& s) { return uint64_t(s.meshLodSettings.data[0].forcedLevel); }, 2},
        {"probeIndex", RendererUpdateMask::ProbeIndex,
         [](const InstanceStore& s) { return uint64_t(s.probeIndex.data[0]); }, 56},
        {"filterValue", RendererUpdateMask::FilterValue,
         [](const InstanceStore& s) { return uint64_t(s.filterValue.data[0]); }, 57},
        {"rendererBits", RendererUpdateMask::RendererBit,
         [](const InstanceStore& s) { return uint64_t(Bit(s.rendererBits, 0)); }, 0},
    };
    for (const Member& updated : members)
    {
        // Without the reset, the value written for the previous member would still be there.
        ApplyUpdates(0, 0, 1); // a fresh row
        std::vector<uint64_t> before;
        for (const Member& m : members)
            before.push_back(m.read(*Store()));
        ApplyUpdates(updated.bit, kUpdateInPlace, 1);
        for (size_t i = 0; i < std::size(members); ++i)
        {
            // The address tells which entry is being updated: that one must show its source value,
            // the others what they held before.
            const uint64_t expected = &members[i] == &updated ? updated.updated : before[i];
            EXPECT_EQ(members[i].read(*Store()), expected)
                << updated.name << " updated, " << members[i].name << " read";
        }
    }
    // The table reads only the forced level of this member. The last pass reset the row, so the
    // bias is 0 here and must become 0.55 together with the level.
    EXPECT_EQ(Store()->meshLodSettings.data[0].levelBias, 0.0f);
    ApplyUpdates(RendererUpdateMask::MeshLod, kUpdateInPlace, 1);
    EXPECT_EQ(Store()->meshLodSettings.data[0].levelBias, 0.55f);
}

TEST_P(InstanceUpdateJobsTest, MaterialListsStayInlineUpToThreeAndGrowToPowersOfTwoOnTheHeap)
{
    struct Case
    {
        uint32_t count;
        bool isInline;
        int32_t capacity;
    };
    // Three ids fit inline and need no heap capacity; 4 ids get room for 8 and 9 ids room for 16.
    // The order of the cases also takes the row from inline to heap and from one heap list to a
    // larger one.
    const Case cases[] = {{3, true, 0}, {4, false, 8}, {9, false, 16}};
    for (uint64_t id = 0; id < 16; ++id)
        m_Materials.push_back(500 + id);
    for (const Case& c : cases)
    {
        // The range starts at element 2, so the first id copied must be 502, not 500. Sixteen
        // source ids cover the longest range, which ends at element 10.
        m_MaterialRanges = {MaterialRange{2, c.count}};
        // Both values are read before the update replaces the list. If the row starts without a
        // heap list, the live block count changes by 0, then +1, then 0 again, as the last case
        // allocates one block and frees one.
        const bool hadHeap = Store()->materialIds.data[0].heap.pointer != nullptr;
        const uint64_t liveBefore = m_Bed->Allocator().LiveBlocks();
        ApplyUpdates(RendererUpdateMask::Materials, kUpdateInPlace, 1);
        const MaterialIdList& list = Store()->materialIds.data[0];
        EXPECT_EQ(list.length, int32_t(c.count));
        EXPECT_EQ(list.created, 1);
        EXPECT_EQ(list.isInline, c.isInline ? 1 : 0);
        EXPECT_EQ(list.heap.capacity, c.capacity);
        for (uint32_t i = 0; i < c.count; ++i)
            EXPECT_EQ(list.Data()[i], 502 + i);
        if (!c.isInline)
        {
            EXPECT_EQ(list.heap.allocator.index, BuiltinAllocator::LongLived);
        }
        // The replaced list's storage is given back.
        EXPECT_EQ(m_Bed->Allocator().LiveBlocks(), liveBefore + (c.isInline ? 0 : 1) - (hadHeap ? 1 : 0));
    }
}

TEST_P(InstanceUpdateJobsTest, BoundsAndLodGroupsComeFromTheMatrixAndTheKeyMap)
{
    m_LodMap->Insert(0xAB, 5);
    m_LodKeys = {0xAB, 0xCD};
    // The y axis maps to -3 on x and the x axis to y. Center (1, 2, 3) becomes (10 - 6, 20 + 1, 30
    // + 3), and extents (1, 1, 2) become (3, 1, 2), because extents add up absolute values.
    m_Matrices[1] = Matrix4x4{{0, 1, 0, 0, -3, 0, 0, 0, 0, 0, 1, 0, 10, 20, 30, 1}};
    m_Bounds[1] = AABB{{1, 2, 3}, {1, 1, 2}};
    ApplyUpdates(RendererUpdateMask::LocalBounds | RendererUpdateMask::LodGroup, kUpdateInPlace, 2);
    EXPECT_EQ(Store()->lodGroupIndex.data[0], 5);
    // Key 0xCD is not in the map, which gives -1 instead of an index.
    EXPECT_EQ(Store()->lodGroupIndex.data[1], -1);
    const AABB& world = Store()->worldBounds.data[1];
    EXPECT_FLOAT_EQ(world.center[0], 10 - 6);
    EXPECT_FLOAT_EQ(world.center[1], 20 + 1);
    EXPECT_FLOAT_EQ(world.center[2], 30 + 3);
    EXPECT_FLOAT_EQ(world.extents[0], 3);
    EXPECT_FLOAT_EQ(world.extents[1], 1);
    EXPECT_FLOAT_EQ(world.extents[2], 2);
}

// Output arrays that the job fills from the front. Workers claim places through the shared count,
// and -9 marks a handle place never written. Matrices have two entries per place, for runs that
// also write the previous matrix.
class TransformOutputs
{
public:
    explicit TransformOutputs(int32_t places)
        : handles(size_t(places), -9),
          matrices(size_t(2 * places)),
          spheres(size_t(places))
    {
    }
    int32_t count = 0;
    std::vector<int32_t> handles;
    std::vector<PackedMatrix3x4> matrices;
    std::vector<BoundingSphere> spheres;
};

TEST_P(InstanceUpdateJobsTest, TransformsSkipNegativeHandlesAndChangedRowsWithoutInitialize)
{
    // The matrix is chosen by position in this list, not by handle: handle 0 uses matrix 1, handle
    // 2 uses matrix 4. Skipped items take no output place, so these two end up in places 0 and 1.
    m_Handles = {-1, 0, 1, -5, 2, 3};
    m_Store->SetBit(Store()->transformChangedBits, 0, false);
    m_Store->SetBit(Store()->transformChangedBits, 1, true); // already written this frame
    m_Store->SetBit(Store()->transformChangedBits, 2, false);
    m_Store->SetBit(Store()->transformChangedBits, 3, false);
    Store()->flags.data[3].bits |= uint64_t(1) << 42; // locked
    m_Matrices[4] = ScaleTranslate(-1, 1, 1, 4, 5, 6);
    // Row 3 is locked and its matrix is not mirrored, so this bit would be cleared if the row were
    // processed after all.
    m_Store->SetBit(Store()->negativeDeterminantBits, 3, true);
    // Extents (1, 2, 2) have length 3, which makes the radius easy to follow: 3 under the mirrored
    // unit scale and 6 under scale 2.
    for (int32_t h = 0; h < 4; ++h)
        Store()->localBounds.data[h] = AABB{{0, 0, 0}, {1, 2, 2}};
    std::vector<TransformRange> records = {TransformRange{0, 0, 0, 6}};
    const Matrix4x4* current = m_Matrices.data();
    TransformOutputs out(6);
    // There is no previous matrix table, and the two numbers after it turn initializing off and
    // spheres on. Each place then takes a single matrix, which is why the second one is found at
    // index 1.
    UpdateTransformsJobData job{
        records.data(),     m_Handles.data(),    &current,          nullptr, 0, 1, &out.count, *Store(),
        out.handles.data(), out.matrices.data(), out.spheres.data()};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = 1;
    EXPECT_TRUE(
        m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::UpdateInstanceTransformsJob), parallel).errors.empty());

    ASSERT_EQ(out.count, 2) << "no place for negative, changed or locked instances";
    EXPECT_EQ(out.handles[0], 0);
    EXPECT_EQ(out.handles[1], 2);
    // The next place was never claimed and still holds its marker.
    EXPECT_EQ(out.handles[2], -9);
    EXPECT_TRUE(Bit(Store()->transformChangedBits, 0));
    EXPECT_TRUE(Bit(Store()->negativeDeterminantBits, 2)) << "the mirrored matrix sets the mirror bit";
    EXPECT_FALSE(Bit(Store()->negativeDeterminantBits, 0));
    EXPECT_TRUE(Bit(Store()->negativeDeterminantBits, 3)) << "a skipped row keeps its bit";
    // The packed form drops the last row of the 4x4 matrix: three values per column, with the
    // translation in the last three.
    const float packed[12] = {-1, 0, 0, 0, 1, 0, 0, 0, 1, 4, 5, 6};
    EXPECT_EQ(std::memcmp(out.matrices[1].m, packed, sizeof packed), 0);
    EXPECT_FLOAT_EQ(out.spheres[1].center[0], 4);
    EXPECT_FLOAT_EQ(out.spheres[1].radius, 3);
    EXPECT_FLOAT_EQ(out.spheres[0].radius, 2 * 3);
}

TEST_P(InstanceUpdateJobsTest, TheMirrorBitIsSetExactlyForNegativeDeterminants)
{
    struct Case
    {
        const char* name;
        Matrix4x4 matrix;
        bool mirrored;
    };
    const Case cases[] = {
        {"mirrored in x", ScaleTranslate(-1, 1, 1, 0, 0, 0), true},
        {"mirrored in two axes", ScaleTranslate(-1, -1, 1, 0, 0, 0), false},
        {"flattened: determinant 0", ScaleTranslate(1, 0, 1, 0, 0, 0), false},
        {"mirrored and flattened", ScaleTranslate(-1, 0, 1, 0, 0, 0), false},
        {"rotated", Matrix4x4{{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}}, false},
    };
    std::vector<TransformRange> records = {TransformRange{0, 0, 0, 1}};
    for (const Case& c : cases)
    {
        // Starts from the opposite of the expected result, so a kernel that leaves the bit alone
        // fails in every case, including those that must clear it.
        m_Store->SetBit(Store()->negativeDeterminantBits, 0, !c.mirrored);
        const Matrix4x4* current = &c.matrix;
        TransformOutputs out(1);
        // Initializing makes the job process the row whatever its changed bit says, so the cases
        // can follow each other on row 0. The matrix serves as current and previous at once, and
        // spheres are off, so that output may be null.
        UpdateTransformsJobData job{
            records.data(),     m_Handles.data(),    &current, &current, 1, 0, &out.count, *Store(),
            out.handles.data(), out.matrices.data(), nullptr};
        kernelhost::ParallelForJob parallel;
        parallel.jobData = &job;
        parallel.itemCount = 1;
        EXPECT_TRUE(
            m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::UpdateInstanceTransformsJob), parallel).errors.empty());
        EXPECT_EQ(Bit(Store()->negativeDeterminantBits, 0), c.mirrored) << c.name;
    }
}

TEST_P(InstanceUpdateJobsTest, InitializeWritesEveryValidInstanceWithCurrentAndPreviousMatrices)
{
    // The handles sit in items 0, 2 and 3, and 130 lies in the third bit word. All three are
    // marked changed and row 4 is locked as well; initializing must write them regardless.
    m_Handles = {3, -1, 4, 130};
    for (int32_t h : {3, 4, 130})
        m_Store->SetBit(Store()->transformChangedBits, h, true);
    Store()->flags.data[4].bits |= uint64_t(1) << 42;
    std::vector<Matrix4x4> previous(4, Identity());
    previous[2] = ScaleTranslate(1, 1, 1, 7, 7, 7);
    // Two ranges run in separate batches, so the places may be claimed in either order. The checks
    // below therefore look up the item by the handle found in each place.
    std::vector<TransformRange> records = {TransformRange{0, 0, 0, 2}, TransformRange{0, 2, 2, 2}};
    const Matrix4x4* current = m_Matrices.data();
    const Matrix4x4* previousTable = previous.data();
    TransformOutputs out(4);
    UpdateTransformsJobData job{records.data(), m_Handles.data(), &current,           &previousTable,      1,      0,
                                &out.count,     *Store(),         out.handles.data(), out.matrices.data(), nullptr};
    kernelhost::ParallelForJob parallel;
    parallel.jobData = &job;
    parallel.itemCount = 2;
    parallel.batchSize = 1;
    EXPECT_TRUE(
        m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::UpdateInstanceTransformsJob), parallel).errors.empty());
    ASSERT_EQ(out.count, 3);
    for (int32_t place = 0; place < 3; ++place)
    {
        const int32_t h = out.handles[size_t(place)];
        // Handle 3 came from item 0, handle 4 from item 2 and handle 130 from item 3. Current
        // matrices have their item index as x translation; the previous ones have 0, except 7 for
        // item 2.
        const int32_t item = h == 3 ? 0 : h == 4 ? 2 : 3;
        EXPECT_EQ(out.matrices[size_t(2 * place)].m[9], float(item)) << "current matrix first";
        EXPECT_EQ(out.matrices[size_t(2 * place + 1)].m[9], item == 2 ? 7.0f : 0.0f) << "then the previous one";
    }
    EXPECT_FALSE(Bit(Store()->transformChangedBits, 4)) << "a locked row's changed bit is cleared";
    EXPECT_TRUE(Bit(Store()->transformChangedBits, 130));
}

INSTANTIATE_FOR_BOTH_BUILDS(InstanceUpdateJobsTest);

// The transform sync: caches with a change threshold, read through the host's transform access.
class SyncTransformsTest : public KernelBuildTest
{
protected:
    // Three transforms, enough to give the dirty, the moved and the host-matrix case a row each in
    // a single run.
    static constexpr int32_t kCount = 3;

    void SetUp() override
    {
        KernelBuildTest::SetUp();
        if (IsSkipped())
            return;
        for (int32_t i = 0; i < kCount; ++i)
        {
            m_Accesses[i] = TransformAccess{{uint64_t(i), 0}};
            // Reversed on purpose: sorted entries 0, 1, 2 belong to user rows 2, 1, 0. With equal
            // orders a kernel that skipped this mapping would pass for the outer rows.
            m_UserIndex[i] = kCount - 1 - i;
            m_Offsets[i] = Identity();
        }
        auto& hooks = m_Bed->Host().Hooks();
        // Reads the sorted index stored in the access and turns it into the user row, so the host
        // values below can be set in user order.
        auto index = [this](const void* access)
        { return m_UserIndex[static_cast<const TransformAccess*>(access)->words[0]]; };
        // The hooks copy raw floats: 12 bytes for a position or scale, 16 for a rotation and 64
        // for a matrix.
        hooks.getPosition = [this, index](const void* a, float* out) { std::memcpy(out, &m_Position[index(a)], 12); };
        hooks.getRotation = [this, index](const void* a, float* out) { std::memcpy(out, &m_Rotation[index(a)], 16); };
        hooks.getLocalScale = [this, index](const void* a, float* out) { std::memcpy(out, &m_Scale[index(a)], 12); };
        hooks.getLocalToWorldMatrix = [this, index](const void* a, float* out)
        { std::memcpy(out, &m_LocalToWorld[index(a)], 64); };
        // The answer is null for any handle but 77, the one Run puts in the record.
        hooks.getSortedToUserIndex = [this](uint64_t handle) { return handle == 77 ? m_UserIndex : nullptr; };
        hooks.getSortedTransformAccess = [this](uint64_t handle) { return handle == 77 ? m_Accesses : nullptr; };
        for (int32_t u = 0; u < kCount; ++u)
        {
            // Host values and caches start equal, and so do the zeroed positions, so nothing
            // counts as changed until a test alters it.
            m_Rotation[u] = m_CachedRotation[u] = Quaternion{0, 0, 0, 1};
            m_Scale[u] = m_CachedScale[u] = Float3Value{1, 1, 1};
            m_LocalToWorld[u] = Identity();
        }
    }

    void Run(int32_t mode)
    {
        // The last value is the threshold, compared with a squared difference.
        SyncTransformsJobData job{m_CachedPosition, m_CachedRotation, m_CachedScale, m_Dirty,   m_Sources,
                                  m_Offsets,        m_Combined,       m_Transform,   m_Spheres, 0.01f};
        TransformAccessArrayRecord record{77, mode};
        kernelhost::ParallelForJob parallel;
        parallel.jobData = &job;
        parallel.additionalData = &record;
        parallel.itemCount = kCount;
        parallel.batchSize = 1;
        EXPECT_TRUE(m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::SyncTransformsJob), parallel).errors.empty());
        EXPECT_TRUE(m_Bed->Host().Errors().empty());
    }

    // Accesses and user indices are in sorted order, the arrays after them in user order. Outputs
    // start at zero, so a row that was not written can be told from one that was.
    TransformAccess m_Accesses[kCount];
    int32_t m_UserIndex[kCount];
    Float3Value m_Position[kCount]{}, m_Scale[kCount], m_CachedPosition[kCount]{}, m_CachedScale[kCount];
    Quaternion m_Rotation[kCount], m_CachedRotation[kCount];
    Matrix4x4 m_LocalToWorld[kCount], m_Offsets[kCount], m_Combined[kCount]{}, m_Transform[kCount]{};
    BoundingSphere m_Spheres[kCount]{};
    uint8_t m_Dirty[kCount]{};
    int32_t m_Sources[kCount]{};
};

TEST_P(SyncTransformsTest, MovesWithinTheThresholdKeepTheCacheAndRewriteNothing)
{
    for (int32_t mode : {1, 0})
    {
        m_Position[0] = Float3Value{0.05f, 0, 0}; // 0.0025 < 0.01
        Run(mode);
        EXPECT_EQ(m_CachedPosition[0].x, 0.0f);
        // Any matrix the job writes has 1 in this element, so a zero proves that the row was left
        // out. The second mode starts from the same state, because the first changed nothing.
        EXPECT_EQ(m_Transform[0].m[15], 0.0f) << "nothing written, mode " << mode;
    }
}

TEST_P(SyncTransformsTest, DirtyOrMovedTransformsGetRotatedMatricesAndSpheres)
{
    m_Position[0] = Float3Value{0.05f, 0, 0}; // within the threshold, but dirty
    // The dirty flag alone forces the row to be written. The small move still does not enter the
    // cache, so the matrix is built with the old translation, and the flag is cleared.
    m_Dirty[0] = 1;
    m_Position[1] = Float3Value{3, 4, 5}; // moved
    m_Sources[2] = 1;                     // the host's matrix
    // This row takes the host's matrix instead of one built from the cached parts, so its
    // translation of 1 must appear although its position is zero. The scale is set to 2 to agree
    // with the matrix.
    m_LocalToWorld[2] = ScaleTranslate(2, 2, 2, 1, 1, 1);
    m_Scale[2] = Float3Value{2, 2, 2};
    // An offset along z only, so the added rotation visibly turns it towards y.
    m_Offsets[1] = ScaleTranslate(1, 1, 1, 0, 0, 10);
    Run(1);

    // Row 0 keeps its cached (old) translation; the rotation is -90 degrees about x.
    EXPECT_EQ(m_Dirty[0], 0);
    EXPECT_EQ(m_Transform[0].m[12], 0.0f);
    EXPECT_NEAR(m_Transform[0].m[6], -1.0f, 1e-6f); // y axis goes to -z
    EXPECT_NEAR(m_Transform[0].m[9], 1.0f, 1e-6f);  // z axis goes to y
    EXPECT_EQ(m_CachedPosition[1].x, 3.0f);
    EXPECT_EQ(m_Transform[1].m[14], 5.0f);
    // Offset (0, 0, 10) under the rotation lands at y + 10.
    EXPECT_NEAR(m_Combined[1].m[13], 4.0f + 10.0f, 1e-5f);
    // The sphere follows the combined matrix, offset included, not the plain transform. Its radius
    // is half the diagonal of a unit cube, and the scale of 2 in row 2 doubles it.
    EXPECT_NEAR(m_Spheres[1].center[1], 14.0f, 1e-5f);
    EXPECT_NEAR(m_Spheres[1].radius, 0.5f * std::sqrt(3.0f), 1e-6f);
    EXPECT_NEAR(m_Transform[2].m[6], -2.0f, 1e-6f);
    EXPECT_EQ(m_Transform[2].m[12], 1.0f);
    EXPECT_NEAR(m_Spheres[2].radius, std::sqrt(3.0f), 1e-6f);
}

TEST_P(SyncTransformsTest, NanDifferencesCountAsNoChange)
{
    // A NaN is never greater than the threshold, so the move is ignored. If it entered the cache,
    // each later difference would be NaN too and the row could no longer follow its position.
    m_Position[1] = Float3Value{std::nanf(""), 0, 0};
    Run(0);
    EXPECT_EQ(m_CachedPosition[1].x, 0.0f);
    EXPECT_EQ(m_Transform[1].m[15], 0.0f);
}

INSTANTIATE_FOR_BOTH_BUILDS(SyncTransformsTest);

TEST(InstanceUpdateJobsBuilds, BothBuildsGiveIdenticalBytes)
{
    if (!BuildRuns(KernelBuildChoice::Avx2))
        GTEST_SKIP() << "this processor cannot run the avx2 build";
    std::vector<uint8_t> avx2, sse2;
    {
        // Eight workers in both beds, so the results must not depend on the order in which they
        // run, nor on the instruction set.
        KernelTestBed bed(KernelBuildChoice::Avx2, 8);
        avx2 = RunTransformWork(bed);
        EXPECT_TRUE(bed.Host().Errors().empty());
    }
    {
        KernelTestBed bed(KernelBuildChoice::Sse2, 8);
        sse2 = RunTransformWork(bed);
        EXPECT_TRUE(bed.Host().Errors().empty());
    }
    // Sizes first, so a difference in length is reported as two numbers before the contents are
    // compared.
    ASSERT_EQ(avx2.size(), sse2.size());
    EXPECT_TRUE(avx2 == sse2);
}

} // namespace
} // namespace jobkernels::testing
