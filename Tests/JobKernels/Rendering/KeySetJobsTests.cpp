// The key and id set kernels through their dispatchers, in both builds: missing keys and id pairs
// inserted from sixteen workers at once, lookups with and without a map, known keys filtered into
// a new vector, keyed records merged into their slots, and rows selected by mesh id.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "JobKernels/Rendering/KeySets.h"
#include "Tests/JobKernels/Support/CustomAllocatorRecorder.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/RenderingHostState.h"

namespace jobkernels::testing
{
namespace
{

// Gives the number of blocks the allocator with this index still holds, as the leak report lists
// it. An index without an entry counts as 0, so a before and after comparison also works when
// nothing was ever allocated from it.
uint64_t BlocksOf(const kernelhost::TrackingAllocator& allocator, int32_t index)
{
    for (const auto& leak : allocator.LeakReport())
    {
        if (leak.allocatorIndex == index)
            return leak.blocks;
    }
    return 0;
}

class KeySetJobsTest : public KernelBuildTestWith<KernelBuildChoice>
{
protected:
    static constexpr int kWorkers = 16;

    KeySetJobsTest() : KernelBuildTestWith(kWorkers) {}

    // The tests never free the LongLived vectors that FilterKnownKeys hands back, so everything
    // under that allocator is released here in one go. The bed is checked first because it may be
    // null.
    void TearDown() override
    {
        KernelBuildTestWith::TearDown();
        if (m_Bed)
            m_Bed->Allocator().ReleaseAll(BuiltinAllocator::LongLived);
    }

    // Maps are built with the scheduler's own thread index count rather than kWorkers, so that
    // they are sized for the same indices the host works with.
    int32_t Threads() { return m_Bed->Host().Scheduler().ThreadIndexCount(); }

    // Runs a kernel over the items and fails the test on a reported error or abort, so callers
    // only check their data. threadOffset is the byte offset of the job's threadIndex field; jobs
    // without one pass -1, and the lookup job then passes 0 as its size too.
    kernelhost::ParallelForOutcome Run(KernelId kernel, void* job, size_t size, int32_t items, int32_t threadOffset,
                                       int32_t jobCount = 0)
    {
        kernelhost::ParallelForJob parallel;
        parallel.jobData = job;
        parallel.itemCount = items;
        // One item per batch splits the work as finely as possible, which gives the workers the
        // best chance of inserting the same key at the same time.
        parallel.batchSize = 1;
        parallel.jobDataSize = size;
        parallel.threadIndexOffset = threadOffset;
        parallel.jobCount = jobCount;
        auto outcome = m_Bed->Host().RunParallelFor(m_Bed->Job(kernel), parallel);
        EXPECT_TRUE(outcome.errors.empty());
        EXPECT_TRUE(m_Bed->Host().Aborts().empty());
        return outcome;
    }
};

// The second list is the first one reversed, so the two copies of a key sit far apart: key 0x1001
// is at index 1 of the first list and index 598 of the second. The 60 starts give 120 ranges of
// ten keys, and only the 300 odd keys may come out.
TEST_P(KeySetJobsTest, MissingKeysListedByManyWorkersAreAddedOnceAndKnownOnesNever)
{
    // Every key appears in two lists, read by different ranges; the even keys are known.
    constexpr int32_t kKeys = 600;
    std::vector<uint64_t> first, second;
    for (int32_t k = 0; k < kKeys; ++k)
    {
        first.push_back(0x1000 + uint64_t(k));
        second.push_back(0x1000 + uint64_t(kKeys - 1 - k));
    }
    const uint64_t* lists[2] = {first.data(), second.data()};
    std::vector<KeyRange> ranges;
    for (int32_t start = 0; start < kKeys; start += 10)
    {
        ranges.push_back(KeyRange{0, uint32_t(start), 0, 10});
        ranges.push_back(KeyRange{1, uint32_t(start), 0, 10});
    }
    // Both kernels take the same job data and must meet the same expectations. Each gets fresh
    // maps, since keys left by the first would hide what the second fails to insert.
    for (KernelId kernel : {KernelId::CollectMissingKeysJobA, KernelId::CollectMissingKeysJobB})
    {
        HostMap<uint64_t, int32_t> known(m_Bed->Allocator(), kKeys, Threads());
        for (int32_t k = 0; k < kKeys; k += 2)
            known.Insert(0x1000 + uint64_t(k), 1);
        HostMap<uint64_t, int32_t> missing(m_Bed->Allocator(), kKeys, Threads());
        CollectMissingKeysJobData job{ranges.data(), lists, known.Data(), missing.Data(), -1};
        Run(kernel, &job, sizeof job, int32_t(ranges.size()),
            int32_t(offsetof(CollectMissingKeysJobData, threadIndex)));
        // A multiset keeps duplicates, so a key inserted twice by racing workers shows up in the
        // count, where a plain set would swallow it.
        std::multiset<uint64_t> found;
        missing.ForEach(
            [&](uint64_t key, int32_t value)
            {
                found.insert(key);
                EXPECT_EQ(value, 0);
            });
        // A total of 300 together with exactly one of each odd key leaves no room for a known even
        // key.
        ASSERT_EQ(found.size(), size_t(kKeys / 2));
        for (int32_t k = 1; k < kKeys; k += 2)
            EXPECT_EQ(found.count(0x1000 + uint64_t(k)), 1u) << k;
    }
}

TEST_P(KeySetJobsTest, MissingKeysOfAnEmptyKnownMapFillASetOfI32Values)
{
    // Sixteen keys, each listed twice, into a set of exactly sixteen entries: values wider than
    // the set's i32 would run into its keys.
    std::vector<uint64_t> keys;
    // The 32 listed keys make eight ranges of four. Key 0x100 + k is read by range k / 4 and again
    // by range 4 + k / 4, so each insertion has a rival in another range.
    for (int round = 0; round < 2; ++round)
        for (uint64_t k = 0; k < 16; ++k)
            keys.push_back(0x100 + k);
    const uint64_t* lists[1] = {keys.data()};
    std::vector<KeyRange> ranges;
    for (uint32_t start = 0; start < keys.size(); start += 4)
        ranges.push_back(KeyRange{0, start, 0, 4});
    // The known map has room for four entries but holds none, so every lookup in it has to miss.
    HostMap<uint64_t, int32_t> known(m_Bed->Allocator(), 4, Threads());
    HostMap<uint64_t, int32_t> missing(m_Bed->Allocator(), 16, Threads());
    CollectMissingKeysJobData job{ranges.data(), lists, known.Data(), missing.Data(), -1};
    Run(KernelId::CollectMissingKeysJobB, &job, sizeof job, int32_t(ranges.size()),
        int32_t(offsetof(CollectMissingKeysJobData, threadIndex)), 1);
    // The set is exactly full at 16. The lookups below then go through the stored keys, so a key
    // overwritten by a neighbouring value would be found missing.
    EXPECT_EQ(missing.Count(), 16);
    for (uint64_t k = 0; k < 16; ++k)
    {
        const int32_t* value = missing.Find(0x100 + k);
        ASSERT_NE(value, nullptr) << k;
        EXPECT_EQ(*value, 0);
    }
}

// Ids repeat after 200 items, so items i and i + 200 compete for one entry: items 1 and 201 both
// carry id 977, with pairs {1, -1} and {201, -201}.
TEST_P(KeySetJobsTest, IdPairsFromManyWorkersKeepOnePairPerIdAndPresentIdsTheirs)
{
    constexpr int32_t kIds = 400;
    std::vector<uint64_t> ids;
    std::vector<IdPair> pairs;
    for (int32_t i = 0; i < kIds; ++i)
    {
        ids.push_back(uint64_t(i % (kIds / 2)) * 977);
        pairs.push_back(IdPair{i, -i});
    }
    HostMap<uint64_t, IdPair> map(m_Bed->Allocator(), kIds, Threads());
    // Id 0 is present before the job, which offers {0, 0} and {200, -200} for it. Neither may
    // replace {77, 78}.
    map.Insert(0, IdPair{77, 78});
    InsertIdPairsJobData job{ids.data(), pairs.data(), map.Data(), -1};
    Run(KernelId::InsertIdPairsJob, &job, sizeof job, kIds, int32_t(offsetof(InsertIdPairsJobData, threadIndex)));
    ASSERT_EQ(map.Count(), kIds / 2);
    EXPECT_EQ(map.Find(0)->first, 77);
    for (int32_t i = 1; i < kIds / 2; ++i)
    {
        const IdPair* pair = map.Find(uint64_t(i) * 977);
        ASSERT_NE(pair, nullptr);
        // Which of the two items wins depends on timing, so either is accepted. The negated second
        // half then shows that both halves came from the same item: 1 with -201 would fail.
        EXPECT_TRUE(pair->first == i || pair->first == i + kIds / 2) << i;
        EXPECT_EQ(pair->second, -pair->first);
    }
}

TEST_P(KeySetJobsTest, LookupsWriteIndicesOrMinusOneAndCountMisses)
{
    std::vector<uint64_t> keys = {5, 6, 7, 8, 9};
    const uint64_t* lists[1] = {keys.data()};
    // A range names its list, its first key, its first output index and its length. Keys 5 and 6
    // therefore go to outputs 3 and 4, and keys 7, 8 and 9 to outputs 0 to 2, which gives {70, -1,
    // 90, 50, -1} for the filled map.
    std::vector<KeyRange> ranges = {KeyRange{0, 0, 3, 2}, KeyRange{0, 2, 0, 3}};
    struct Case
    {
        const char* name;
        bool filled;
        std::vector<int32_t> expected;
        int32_t misses;
    };
    const Case cases[] = {{"empty map", false, {-1, -1, -1, -1, -1}, 5}, {"filled map", true, {70, -1, 90, 50, -1}, 2}};
    for (const Case& c : cases)
    {
        HostMap<uint64_t, int32_t> map(m_Bed->Allocator(), 8, Threads());
        if (c.filled)
        {
            for (uint64_t key : {5, 7, 9})
                map.Insert(key, int32_t(key) * 10);
        }
        // The filler -9 differs from the -1 of a miss, so an output that was never written cannot
        // pass for a key that was not found.
        std::vector<int32_t> out(5, -9);
        int32_t misses = 0;
        LookupIdIndicesJobData job{ranges.data(), map.Data(), lists, out.data(), &misses};
        Run(KernelId::LookupIdIndicesJob, &job, 0, 2, -1);
        EXPECT_EQ(out, c.expected) << c.name;
        EXPECT_EQ(misses, c.misses) << c.name;
        // The miss counter is optional: with a null pointer the job must still run and give the
        // same indices.
        job.missCount = nullptr;
        Run(KernelId::LookupIdIndicesJob, &job, 0, 2, -1);
        EXPECT_EQ(out, c.expected) << c.name << ", without a miss counter";
    }
}

// Keys go in from 40 down to 1, so the expected result 40, 38, ... 2 differs from sorted order and
// shows that the input order is kept.
TEST_P(KeySetJobsTest, KnownKeysAreFilteredInOrderIntoANewVector)
{
    HostMap<uint64_t, int32_t> map(m_Bed->Allocator(), 64, Threads());
    std::vector<uint64_t> keys, expected;
    for (uint64_t k = 40; k > 0; --k)
    {
        keys.push_back(k);
        if (k % 2 == 0)
        {
            map.Insert(k, 0);
            expected.push_back(k);
        }
    }
    auto filter = m_Bed->Direct<signatures::FilterKnownKeys>(KernelId::FilterKnownKeys);
    ConcurrentHashMapData** data = map.DataPointer();
    KernelSpan<const uint64_t> view = {keys.data(), int32_t(keys.size()), 0};
    UnsafeVector* out = nullptr;
    filter(data, &view, BuiltinAllocator::LongLived, &out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->length, 20);
    // The capacity is larger than the length: 20 keys are expected to get room for 32, and the
    // empty result further down still gets room for 16.
    EXPECT_EQ(out->capacity, 32);
    EXPECT_EQ(out->allocator.index, BuiltinAllocator::LongLived);
    EXPECT_EQ(std::vector<uint64_t>(static_cast<uint64_t*>(out->pointer), static_cast<uint64_t*>(out->pointer) + 20),
              expected);

    // No known key among the input still gives a valid vector of length 0, not a null pointer.
    std::vector<uint64_t> unknown = {1, 3, 5};
    view = {unknown.data(), 3, 0};
    filter(data, &view, BuiltinAllocator::LongLived, &out);
    EXPECT_EQ(out->length, 0);
    EXPECT_EQ(out->capacity, 16);
}

TEST_P(KeySetJobsTest, FilteredKeysOfACustomAllocatorComeFromItsEntry)
{
    CustomAllocatorRecorder recorder(m_Bed->AllocatorTable(), 70);
    HostMap<uint64_t, int32_t> map(m_Bed->Allocator(), 4, Threads());
    map.Insert(3, 0);
    std::vector<uint64_t> keys = {3};
    KernelSpan<const uint64_t> view = {keys.data(), 1, 0};
    UnsafeVector* out = nullptr;
    // The allocator handle packs its index into the low 16 bits and a second number above them: 70
    // | 5 << 16 is 0x50046, which the recorder must see as {70, 5}.
    const uint32_t allocator = 70 | 5u << 16;
    m_Bed->Direct<signatures::FilterKnownKeys>(KernelId::FilterKnownKeys)(map.DataPointer(), &view, allocator, &out);
    const auto requests = recorder.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(Describe(requests[0]), Describe(Request(nullptr, 1, AllocatorId{70, 5}, 24, 0, 6)));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->length, 1);
    EXPECT_EQ(static_cast<uint64_t*>(out->pointer)[0], 3u);
}

// A key -> slot index map as the host keeps it: an UnsafeHashContainer with i32 values.
class SlotMap
{
public:
    // Lays out the container by hand and inserts at the head of each bucket's chain. It neither
    // grows nor looks for duplicates, so callers must pass distinct keys and at most 16 of them.
    explicit SlotMap(const std::vector<std::pair<uint64_t, int32_t>>& entries)
    {
        // The bucket count has to be a power of two, because the hash is reduced with the mask
        // buckets - 1.
        const int32_t capacity = 16, buckets = 32;
        // Each entry needs 4 bytes of value, 8 of key and 4 of next index, so the block is 16 * 16
        // + 32 * 4 = 384 bytes: values from 0, keys from 64, next from 192, buckets from 256.
        // Filling it with 0xFF makes every next and bucket entry -1, the end of a chain.
        m_Block.assign(size_t(capacity) * 16 + size_t(buckets) * 4, 0xFF);
        m_Header.values = m_Block.data();
        m_Header.keys = m_Block.data() + capacity * 4;
        m_Header.next = reinterpret_cast<int32_t*>(m_Header.keys + capacity * 8);
        m_Header.buckets = m_Header.next + capacity;
        m_Header.capacity = capacity;
        m_Header.bucketCapacity = buckets;
        m_Header.valueSize = 4;
        m_Header.firstFreeIndex = -1;
        m_Header.allocatorIndex = BuiltinAllocator::LongLived;
        for (const auto& [key, slot] : entries)
        {
            const int32_t index = m_Header.allocatedIndex++;
            std::memcpy(m_Header.keys + index * 8, &key, 8);
            std::memcpy(m_Header.values + index * 4, &slot, 4);
            int32_t& head = m_Header.buckets[HostHashU64(key) & uint32_t(buckets - 1)];
            // The old head has to be saved as this entry's successor before the head is
            // overwritten, or the rest of the chain would be lost.
            m_Header.next[index] = head;
            head = index;
            ++m_Header.count;
        }
    }
    // The header points into m_Block, so the SlotMap must outlive any job that uses it, and a
    // copied SlotMap would still point at the original's block.
    const UnsafeHashContainer& Get() const { return m_Header; }

private:
    std::vector<uint8_t> m_Block;
    UnsafeHashContainer m_Header{};
};

// Every payload byte is the low byte of the key, so a payload found in a slot or a moved record
// tells which key it came from.
KeyedRecord Record(uint64_t key)
{
    KeyedRecord record{key, {}};
    std::memset(record.payload, int(key), sizeof record.payload);
    return record;
}

TEST_P(KeySetJobsTest, MergeCompactsRecordsCopiesNewerOnesIntoSlotsAndReleasesItsDropSet)
{
    struct Case
    {
        const char* name;
        std::vector<uint64_t> keys;
        std::vector<uint64_t> drop;
        std::vector<std::pair<uint64_t, int32_t>> slotOfKey;
        std::vector<int32_t> positions;
        std::vector<uint64_t> kept;
        std::vector<int32_t> positionsAfter;
        std::vector<uint8_t> payloadByte; // first payload byte per slot after
    };
    // Keys in the drop set or the slot map leave the list. A mapped record is copied only if its
    // index has reached the slot's position: key 30 at index 2 is below position 3 and is skipped,
    // while at index 4 with position 4 it is copied. Positions then come down to the new length at
    // most, so 10 becomes 6 and 2 stays.
    const Case cases[] = {
        {"drop keys leave the list", {5, 7, 9}, {7}, {}, {}, {5, 9}, {}, {}},
        {"a record before its slot's position is not copied", {1, 2, 30}, {}, {{30, 0}}, {3}, {1, 2}, {2}, {0xAA}},
        {"a record at its slot's position is copied", {1, 2, 3, 4, 30}, {}, {{30, 0}}, {4}, {1, 2, 3, 4}, {4}, {30}},
        {"positions past the compacted length come down",
         {1, 2, 3, 4, 5, 6, 7, 8},
         {7, 8},
         {},
         {10, 2},
         {1, 2, 3, 4, 5, 6},
         {6, 2},
         {0xAA, 0xAA}},
    };
    for (const Case& c : cases)
    {
        std::vector<KeyedRecord> records;
        for (uint64_t key : c.keys)
            records.push_back(Record(key));
        // The list borrows the storage of records, so the compaction happens in place and is read
        // back from records below, up to the new length.
        UnsafeVector list = {records.data(), int32_t(records.size()), int32_t(records.size()), {1, 0}, 0};
        std::vector<KeyedSlot> slotStorage(c.positions.size());
        for (size_t s = 0; s < slotStorage.size(); ++s)
        {
            // The 0xAA fill marks bytes the job must not touch. It covers the whole slot, so the
            // position has to be set after it.
            std::memset(&slotStorage[s], 0xAA, sizeof(KeyedSlot));
            slotStorage[s].position = c.positions[s];
        }
        KeyedSlotTable slots = {slotStorage.data(), int32_t(slotStorage.size())};
        const SlotMap slotMap(c.slotOfKey);
        MergeKeyedRecordsJobData job{&list, &slots, slotMap.Get(), {c.drop.data(), int32_t(c.drop.size()), 0}};
        const uint64_t scratchBefore = BlocksOf(m_Bed->Allocator(), BuiltinAllocator::Scratch);
        const auto outcome = m_Bed->RunSingle(KernelId::MergeKeyedRecordsJob, &job);
        EXPECT_FALSE(outcome.aborted);
        EXPECT_EQ(outcome.result, uint64_t(reinterpret_cast<uintptr_t>(&slots))) << c.name;
        EXPECT_EQ(BlocksOf(m_Bed->Allocator(), BuiltinAllocator::Scratch), scratchBefore)
            << c.name << ": the drop set is released";
        std::vector<uint64_t> kept;
        for (int32_t j = 0; j < list.length; ++j)
        {
            kept.push_back(records[size_t(j)].key);
            // The last payload byte must still match the key, which shows that whole records were
            // moved and not just their keys.
            EXPECT_EQ(records[size_t(j)].payload[63], uint8_t(records[size_t(j)].key)) << c.name;
        }
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_EQ(list.capacity, int32_t(c.keys.size())) << c.name;
        for (size_t s = 0; s < slotStorage.size(); ++s)
        {
            EXPECT_EQ(slotStorage[s].position, c.positionsAfter[s]) << c.name;
            EXPECT_EQ(slotStorage[s].payload[0], c.payloadByte[s]) << c.name;
            // The host's own fields around the payload must keep their fill even in the slot that
            // receives a copy.
            EXPECT_EQ(slotStorage[s].hostHead[0], 0xAA) << c.name;
            EXPECT_EQ(slotStorage[s].hostTail[11], 0xAA) << c.name;
        }
    }
}

TEST_P(KeySetJobsTest, SelectionByMeshIdOutputsHandlesNotRows)
{
    constexpr int32_t kRows = 150;
    HostInstanceStore store(m_Bed->Allocator(), kRows, Threads());
    *store.Store()->rowCount = kRows;
    std::vector<int32_t> expected;
    for (int32_t row = 0; row < kRows; ++row)
    {
        // Every fifth row gets one of three large ids shared by ten rows each, and the other rows
        // use their own number. Two of the large ids are selected, which gives 20 rows, and id 3
        // adds row 3, so 21 handles are expected.
        store.Store()->meshIds.data[row] = row % 5 == 0 ? 0xF000000000000000ull + uint64_t(row % 3) : uint64_t(row);
        // Handles start at 1000 while rows end at 149, so a row number written by mistake cannot
        // pass for a handle.
        store.Store()->rowToSlot.data[row] = 1000 + row;
        if (row % 5 == 0 && row % 3 != 1)
            expected.push_back(1000 + row);
    }
    // Ascending unsigned: the ids with the top bit set sort last.
    std::vector<uint64_t> sorted = {3, 0xF000000000000000ull, 0xF000000000000002ull};
    expected.push_back(1003);
    std::vector<int32_t> out(kRows, -1);
    for (int32_t count : {int32_t(sorted.size()), 0})
    {
        // The length starts at 0 and is raised by the job as it appends. All batches share this
        // header.
        KernelSpan<int32_t> header = {out.data(), 0, 0};
        SelectInstancesByIdJobData job{*store.Store(), sorted.data(), count, &header};
        kernelhost::ParallelForJob parallel;
        parallel.jobData = &job;
        parallel.itemCount = kRows;
        parallel.batchSize = 64;
        EXPECT_TRUE(
            m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::SelectInstancesByIdJob), parallel).errors.empty());
        if (count == 0)
        {
            EXPECT_EQ(header.length, 0) << "an empty set selects nothing";
            continue;
        }
        std::vector<int32_t> got(out.begin(), out.begin() + header.length);
        // Batches may append in any order, so both sides are sorted before they are compared.
        std::sort(got.begin(), got.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(got, expected);
    }
}

INSTANTIATE_FOR_BOTH_BUILDS(KeySetJobsTest);

} // namespace
} // namespace jobkernels::testing
