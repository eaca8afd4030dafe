// The visibility bit jobs in both builds, through their dispatchers: words from bytes and gathered
// bits, cleared-bit and pending-flag lists reserved word by word, and the layer and distance cull.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "JobKernels/Rendering/VisibilityBits.h"
#include "Tests/JobKernels/Support/KernelBuildTest.h"

namespace jobkernels::testing
{
namespace
{

// Completes the array views of BitStore, whose memory is owned by its vectors.
constexpr AllocatorId kLongLivedId = {BuiltinAllocator::LongLived, 0};

// Each test body runs once per build, with m_Bed giving the host and the kernel under test.
class VisibilityBitsTest : public KernelBuildTest
{
protected:
    VisibilityBitsTest() : KernelBuildTest(8) {}

    // Ranges start at multiples of 64 and hold at most batch items.
    void RunWords(KernelId kernel, void* job, int32_t items, int32_t batch = 64)
    {
        // itemCount is in bits, not words. The alignment gives every output word to one range,
        // which the unsynchronised word writes of the jobs depend on.
        const auto outcome = m_Bed->Host().RunParallelFor(
            m_Bed->Job(kernel), {.jobData = job, .itemCount = items, .batchSize = batch, .alignment = 64});
        EXPECT_TRUE(outcome.errors.empty());
    }
};

TEST_P(VisibilityBitsTest, PackedWordsOrIntoTheirWordsAndAPartialLastWordKeepsItsHighBits)
{
    // 337 items: five whole words and 17 bits of a sixth.
    const int32_t items = 64 * 5 + 17;
    std::mt19937 random(11);
    std::vector<uint8_t> bytes(items);
    // A set byte can have any nonzero value, so a job that tested a single bit of it would fail.
    for (auto& b : bytes)
        b = random() % 3 == 0 ? uint8_t(random() % 255 + 1) : 0;
    std::vector<uint64_t> words(6, 0);
    words[5] = 0xF000000000000000ull; // beyond the last item: left as it was
    words[1] = 0x1;                   // ORed, never cleared
    PackVisibilityBitsJobData job = {bytes.data(), words.data()};
    RunWords(KernelId::PackVisibilityBitsJob, &job, items);
    // Item 64 is bit 0 of word 1, which was set beforehand, so it reads as set whatever its byte
    // holds.
    for (int32_t i = 0; i < items; ++i)
        EXPECT_EQ((words[i / 64] >> (i % 64) & 1) != 0, bytes[i] != 0 || i == 64) << i;
    // The shift drops the 17 bits that belong to items and compares the 47 above them.
    EXPECT_EQ(words[5] >> 17, 0xF000000000000000ull >> 17);
}

TEST_P(VisibilityBitsTest, GatheredWordsAreOverwrittenAndAPartialLastWordIsCleared)
{
    // 197 items: three whole words and five bits of a fourth.
    const int32_t items = 64 * 3 + 5;
    std::vector<uint64_t> input = {0xAAAAAAAAAAAAAAAAull, 0x00000000FFFFFFFFull};
    std::vector<int32_t> indices(items);
    // 37 is odd, so the indices pass through all 128 input bits before one repeats, jumping
    // between the two words: item 3 reads bit 111, item 4 reads 148 % 128 = 20.
    for (int32_t i = 0; i < items; ++i)
        indices[i] = (i * 37) % 128;
    // All ones beforehand, so that zeros in the result must have been written by the job.
    std::vector<uint64_t> output(4, ~0ull);
    GatherBitsJobData job = {input.data(), indices.data(), output.data()};
    RunWords(KernelId::GatherBitsJob, &job, items);
    for (int32_t i = 0; i < items; ++i)
    {
        const int32_t k = indices[i];
        EXPECT_EQ(output[i / 64] >> (i % 64) & 1, input[k / 64] >> (k % 64) & 1) << i;
    }
    // Bits 5 to 63 of the last word belong to no item and must come out clear, unlike in the pack
    // job, which keeps them.
    EXPECT_EQ(output[3] >> 5, 0u);
}

// A store of rowCount rows with only the members the word jobs read.
struct BitStore
{
    // The views in store point at this object's own vectors and at its rowCount. The vectors
    // therefore get their final size before the views are taken, and a copy of the struct would
    // still point into the original.
    explicit BitStore(int32_t rows) : rowCount(rows)
    {
        const size_t words = size_t(rows + 63) / 64;
        slots.resize(size_t(rows));
        ids.resize(size_t(rows));
        flags.resize(size_t(rows));
        for (int32_t r = 0; r < rows; ++r)
        {
            // Always within 0 to rows - 1, but several rows may share a slot: with 266 rows, a
            // multiple of 7, rows 0 and 38 both take slot 3. Expected lists must therefore keep
            // duplicates.
            slots[r] = (r * 7 + 3) % rows;
            // The offset lets a test get the row back from a listed id by subtracting 0x1000.
            ids[r] = 0x1000 + uint64_t(r);
            // Rows 0, 3, 6 and so on are left unflagged.
            flags[r].bits = (r % 3 != 0 ? InstancePackedFlags::kFlaggedRowBit : 0);
        }
        changed.assign(words, 0);
        previous.assign(words, 0);
        extra.assign(words, 0);
        store.rowCount = &rowCount;
        store.rowToSlot = {slots.data(), rows, kLongLivedId};
        store.instanceIds = {ids.data(), rows, kLongLivedId};
        store.flags = {flags.data(), rows, kLongLivedId};
        store.transformChangedBits = {changed.data(), int32_t(words), kLongLivedId};
        store.previousTransformChangedBits = {previous.data(), int32_t(words), kLongLivedId};
        store.extraStateBits = {extra.data(), int32_t(words), kLongLivedId};
    }
    int32_t rowCount;
    std::vector<int32_t> slots;
    std::vector<uint64_t> ids, changed, previous, extra;
    std::vector<InstancePackedFlags> flags;
    InstanceStore store{};
};

TEST_P(VisibilityBitsTest, ClearedBitsListRowsWhoseChangeEndedOnceAndMoveTheWords)
{
    // 266 rows: four whole words and ten bits of a fifth.
    BitStore rows(64 * 4 + 10);
    std::mt19937 random(5);
    for (size_t w = 0; w < rows.changed.size(); ++w)
    {
        // The last word also gets random bits beyond row 265, which the job must neither list nor
        // carry over.
        rows.changed[w] = uint64_t(random()) << 32 | random();
        rows.previous[w] = uint64_t(random()) << 32 | random();
    }
    // The job rewrites both arrays, so the expected values come from copies made before it runs.
    const std::vector<uint64_t> changedBefore = rows.changed;
    const std::vector<uint64_t> previousBefore = rows.previous;
    std::vector<int32_t> expected;
    // A row is expected when its bit was set in previous and is clear in changed; a bit set in
    // both, or newly set, is not listed.
    for (int32_t r = 0; r < rows.rowCount; ++r)
        if ((previousBefore[r / 64] >> (r % 64) & 1) && !(changedBefore[r / 64] >> (r % 64) & 1))
            expected.push_back(rows.slots[r]);
    // The list starts behind two existing entries. With the base of 10 in the job data, the first
    // row written lands at output[12].
    int32_t counter = 2;
    std::vector<int32_t> output(size_t(rows.rowCount) + 12, -1);
    CollectClearedBitsJobData job = {10, rows.store, &counter, output.data()};
    const int32_t words = int32_t(rows.changed.size());
    // Here an item is a whole word, so itemCount is the word count and no alignment is needed.
    const auto outcome = m_Bed->Host().RunParallelFor(m_Bed->Job(KernelId::CollectClearedBitsJob),
                                                      {.jobData = &job, .itemCount = words, .batchSize = 1});
    ASSERT_TRUE(outcome.errors.empty());
    ASSERT_EQ(counter, 2 + int32_t(expected.size()));
    std::vector<int32_t> listed(output.begin() + 12, output.begin() + 12 + int32_t(expected.size()));
    // Workers reserve their places in any order, so both lists are sorted before the comparison.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    // The element just before the first reserved place must stay untouched.
    EXPECT_EQ(output[11], -1);
    for (int32_t w = 0; w < words; ++w)
    {
        EXPECT_EQ(rows.changed[w], 0u);
        // The last word holds ten rows, so its mask is 0x3FF; the stray bits above must be gone
        // from previous.
        const uint64_t valid = w == words - 1 ? (1ull << 10) - 1 : ~0ull;
        EXPECT_EQ(rows.previous[w], changedBefore[w] & valid) << w;
    }
}

TEST_P(VisibilityBitsTest, PendingFlaggedRowsComeOutOnceAndInvertPicksClearBits)
{
    for (const uint8_t invert : {uint8_t(0), uint8_t(1)})
    {
        // 212 rows: three whole words and 20 bits of a fourth.
        BitStore rows(64 * 3 + 20);
        // Even words have their even bits set and odd words their odd bits, so a mix-up of
        // neighbouring words changes the picks.
        for (size_t w = 0; w < rows.extra.size(); ++w)
            rows.extra[w] = 0x5555555555555555ull << (w % 2);
        // Indexed by slot, not by row: the job has to go through rowToSlot to find the bit.
        std::vector<uint64_t> slotBits(rows.extra.size(), 0xFFFFFFFF0F0F0F0Full);
        std::vector<uint64_t> done(rows.extra.size(), 0);
        std::vector<uint64_t> ids(size_t(rows.rowCount), 0);
        std::vector<int32_t> slots(size_t(rows.rowCount), -1);
        int32_t counter = 0;
        CollectPendingFlaggedJobData job = {rows.store, slotBits.data(), invert,  done.data(),
                                            ids.data(), slots.data(),    &counter};
        std::vector<uint64_t> expected;
        for (int32_t r = 0; r < rows.rowCount; ++r)
        {
            const int32_t s = rows.slots[r];
            const bool state = (rows.extra[r / 64] >> (r % 64) & 1) != 0;
            // A row needs its flag, the bit of its slot, and a state bit that differs from invert:
            // set when invert is 0, clear when it is 1.
            if (rows.flags[r].IsFlaggedRow() && (slotBits[s / 64] >> (s % 64) & 1) && state != (invert != 0))
                expected.push_back(rows.ids[r]);
        }
        RunWords(KernelId::CollectPendingFlaggedJob, &job, rows.rowCount);
        ASSERT_EQ(counter, int32_t(expected.size())) << int(invert);
        std::vector<uint64_t> listed(ids.begin(), ids.begin() + counter);
        // Id and slot of one pick must land at the same index even when several workers append.
        for (int32_t i = 0; i < counter; ++i)
            EXPECT_EQ(slots[i], rows.slots[ids[i] - 0x1000]);
        std::sort(listed.begin(), listed.end());
        // expected needs no sort, as it was filled in row order and ids grow with the row.
        EXPECT_EQ(listed, expected);
        // Neither counter nor done is reset, so an unchanged counter shows that the done bits of
        // the first run keep its rows out.
        RunWords(KernelId::CollectPendingFlaggedJob, &job, rows.rowCount);
        EXPECT_EQ(counter, int32_t(expected.size())) << "a second run picks nothing new";
    }
}

TEST_P(VisibilityBitsTest, RangesLongerThanAWordFillEachOfTheirWordsAsWordRangesWould)
{
    // Item j is bit j % 64 of word j / 64 whatever the ranges, as with one word per range.
    struct Case
    {
        int32_t items;
        int32_t batch;
    };
    // In order: one range of four words ending in a partial one, ranges of three words, one word
    // per range as the plain case, one range over ten words, and a single partial word with a
    // batch larger than it.
    const Case cases[] = {{200, 200}, {64 * 9 + 17, 192}, {64 * 9 + 17, 64}, {64 * 9 + 17, 4096}, {40, 256}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.items << " items, ranges of " << c.batch);
        const size_t words = size_t(c.items + 63) / 64;
        std::mt19937 random(uint32_t(c.items + c.batch));
        // Reads bit k of a bit array: k = 70 is bit 6 of word 1.
        const auto bitOf = [](const std::vector<uint64_t>& bits, int64_t k) { return bits[k / 64] >> (k % 64) & 1; };

        std::vector<uint8_t> bytes(size_t(c.items));
        for (auto& b : bytes)
            b = random() % 2 == 0 ? uint8_t(random() % 255 + 1) : 0;
        std::vector<uint64_t> packed(words, 0);
        PackVisibilityBitsJobData pack = {bytes.data(), packed.data()};
        RunWords(KernelId::PackVisibilityBitsJob, &pack, c.items, c.batch);

        // One word more than the output has, so that indices also reach beyond the words that
        // match the items.
        std::vector<uint64_t> input(words + 1);
        for (auto& w : input)
            w = uint64_t(random()) << 32 | random();
        std::vector<int32_t> indices(size_t(c.items));
        for (auto& k : indices)
            k = int32_t(random() % (64 * input.size()));
        std::vector<uint64_t> gathered(words, ~0ull);
        GatherBitsJobData gather = {input.data(), indices.data(), gathered.data()};
        RunWords(KernelId::GatherBitsJob, &gather, c.items, c.batch);

        BitStore rows(c.items);
        for (auto& w : rows.extra)
            w = uint64_t(random()) << 32 | random();
        std::vector<uint64_t> slotBits(words, 0);
        for (auto& w : slotBits)
            w = uint64_t(random()) << 32 | random();
        std::vector<uint64_t> done(words, 0);
        done[0] = 0x3; // rows 0 and 1 came out before
        std::vector<uint64_t> ids(size_t(c.items), 0);
        std::vector<int32_t> slots(size_t(c.items), -1);
        int32_t counter = 0;
        CollectPendingFlaggedJobData pending = {rows.store, slotBits.data(), 0,       done.data(),
                                                ids.data(), slots.data(),    &counter};
        RunWords(KernelId::CollectPendingFlaggedJob, &pending, c.items, c.batch);

        std::vector<uint64_t> expectedPacked(words, 0), expectedGathered(words, 0), expectedDone(words, 0);
        std::vector<uint64_t> expectedIds;
        expectedDone[0] = 0x3;
        for (int32_t j = 0; j < c.items; ++j)
        {
            // The flag is widened to 64 bits before the shift; a narrower type could not be
            // shifted to the upper bits of the word.
            expectedPacked[size_t(j / 64)] |= uint64_t(bytes[size_t(j)] != 0) << (j % 64);
            expectedGathered[size_t(j / 64)] |= bitOf(input, indices[size_t(j)]) << (j % 64);
            // j > 1 leaves out the two rows whose done bits were set beforehand.
            const bool picked = rows.flags[size_t(j)].IsFlaggedRow() && bitOf(slotBits, rows.slots[size_t(j)]) &&
                                bitOf(rows.extra, j) && j > 1;
            // Only picked rows gain a done bit. A row that fails a condition stays open for a
            // later run.
            expectedDone[size_t(j / 64)] |= uint64_t(picked) << (j % 64);
            if (picked)
                expectedIds.push_back(rows.ids[size_t(j)]);
        }
        EXPECT_EQ(packed, expectedPacked);
        EXPECT_EQ(gathered, expectedGathered);
        EXPECT_EQ(done, expectedDone);
        ASSERT_EQ(counter, int32_t(expectedIds.size()));
        for (int32_t i = 0; i < counter; ++i)
            EXPECT_EQ(slots[size_t(i)], rows.slots[size_t(ids[size_t(i)] - 0x1000)]);
        std::vector<uint64_t> listed(ids.begin(), ids.begin() + counter);
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, expectedIds);
    }
}

// Candidates on the x axis at distance 1..n from the camera, all in layer 3.
struct LayerDistanceScene
{
    // Every input array holds values derived from its index d, so an output element tells which
    // candidate it came from and a wrong stride or a mixed-up array shows.
    explicit LayerDistanceScene(int32_t n)
    {
        a.resize(n);
        b.resize(n);
        limits.assign(n, {1000.0f, 0.5f});
        pairs.resize(n);
        quads.resize(n);
        layers.assign(n, 3);
        multipliers.assign(n, 1.0f);
        spheres.resize(n);
        extra.resize(n);
        for (int32_t d = 0; d < n; ++d)
        {
            a[d].bytes[0] = uint8_t(d);
            // Candidate 10 holds 160 to 175, so an element names both its candidate and its place
            // in the matrix.
            for (int k = 0; k < 16; ++k)
                b[d][k] = float(d * 16 + k);
            pairs[d][0] = float(d);
            pairs[d][1] = -float(d);
            for (int k = 0; k < 4; ++k)
                quads[d][k] = 0.25f * float(k + d);
            // Radius 0 makes the reach equal to the limit unless a test sets another sphere.
            spheres[d] = {{float(d + 1), 0, 0}, 0.0f};
            extra[d] = 0xE0000000u | uint32_t(d);
            candidates.push_back(d);
        }
        outA.resize(n);
        outPacked.resize(n);
        outExtra.resize(n);
        // Room for each full batch of 250 and a partial one: 522 candidates get 3.
        batches.resize(size_t(n) / 250 + 1);
    }

    CullByLayerAndDistanceJobData Job()
    {
        // The values follow the field order of the job struct, so they must move with it. The
        // pointers lead into this scene, which has to outlive the job and keep its vectors' sizes.
        // The global maximum distance is NaN until a test sets one; the fade cases leave it so and
        // expect the candidate's own limit to decide.
        return {a.data(),
                reinterpret_cast<const float(*)[16]>(b.data()),
                limits.data(),
                reinterpret_cast<const float(*)[2]>(pairs.data()),
                reinterpret_cast<const float(*)[4]>(quads.data()),
                layers.data(),
                multipliers.data(),
                spheres.data(),
                extra.data(),
                {0, 0, 0},
                1u << 3,
                candidates.data(),
                int32_t(candidates.size()),
                std::numeric_limits<float>::quiet_NaN(),
                outA.data(),
                outPacked.data(),
                outExtra.data(),
                batches.data(),
                &batchCount};
    }

    std::vector<Record64> a, outA;
    std::vector<std::array<float, 16>> b;
    std::vector<DistanceLimits> limits;
    std::vector<std::array<float, 2>> pairs;
    std::vector<std::array<float, 4>> quads;
    std::vector<uint32_t> layers, extra, outExtra;
    std::vector<float> multipliers;
    std::vector<BoundingSphere> spheres;
    std::vector<int32_t> candidates;
    std::vector<PackedInstanceMatrix> outPacked;
    std::vector<BatchRange> batches;
    // No valid count, so a job that never writes it is noticed.
    int32_t batchCount = -1;
};

TEST_P(VisibilityBitsTest, LayerAndDistanceCullBatchesSurvivorsByTwoHundredFifty)
{
    LayerDistanceScene scene(522);
    scene.layers[7] = 4;                    // layer not in the mask
    scene.limits[9].maximumDistance = 2.0f; // at distance 10: beyond its reach
    // These twenty lie at 5000, beyond the global maximum of 4000 set below.
    for (int32_t d = 502; d < 522; ++d)
        scene.spheres[d].center[0] = 5000.0f;
    CullByLayerAndDistanceJobData job = scene.Job();
    job.globalMaximumDistance = 4000.0f;
    ASSERT_FALSE(m_Bed->RunSingle(KernelId::CullByLayerAndDistanceJob, &job).aborted);
    // 522 candidates, 22 of them culled: 500 survivors.
    ASSERT_EQ(scene.batchCount, 2);
    EXPECT_EQ(scene.batches[0].start, 0);
    EXPECT_EQ(scene.batches[0].end, 250);
    EXPECT_EQ(scene.batches[1].start, 250);
    EXPECT_EQ(scene.batches[1].end, 500);
    EXPECT_EQ(scene.outA[7].bytes[0], 8);  // candidate 7 skipped
    EXPECT_EQ(scene.outA[8].bytes[0], 10); // and 9
    // Output 8 holds candidate 10, as 7 and 9 were dropped before it.
    const PackedInstanceMatrix& p = scene.outPacked[8];
    // The first three come from the candidate's matrix, 10 * 16 + 0 to 2. The last is element 0 of
    // its quad, 0.25 * 10.
    const float expectedRow0[4] = {160, 161, 162, 2.5f};
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(p.rows[0][k], expectedRow0[k]);
    // Row 2, column 2 is source element 2 * 4 + 2 = 10, hence 160 + 10.
    EXPECT_EQ(p.rows[2][2], 170.0f);
    EXPECT_EQ(p.rows[3][0], 1.0f); // distance 11 of a reach of 4000: no fade yet
    // The first value of the candidate's pair.
    EXPECT_EQ(p.rows[3][1], 10.0f);
    // Element 3 of its quad, 0.25 * (3 + 10).
    EXPECT_EQ(p.rows[3][3], 3.25f);
    EXPECT_EQ(scene.outExtra[8], 0xE000000Au);
}

TEST_P(VisibilityBitsTest, LayerAndDistanceFadeFallsToZeroAtTheReach)
{
    struct Case
    {
        float distance;
        float fraction;
        float multiplier;
        float fade;
    };
    // Reach 10 (limit 8 + radius 2): fade 1 up to fraction x 10, then linear to 0 at 10.
    const Case cases[] = {{4.0f, 0.5f, 1.0f, 1.0f},
                          {7.5f, 0.5f, 1.0f, 0.5f},
                          {10.0f, 0.5f, 2.0f, 0.0f},
                          {9.0f, 1.0f, 1.0f, 1.0f},
                          {10.0f, 1.0f, 0.5f, 1.0f}};
    for (const auto& c : cases)
    {
        LayerDistanceScene scene(1);
        // The distance is along y here and along x in the scene's own spheres.
        scene.spheres[0] = {{0, c.distance, 0}, 2.0f};
        scene.limits[0] = {8.0f, c.fraction};
        scene.multipliers[0] = c.multiplier;
        CullByLayerAndDistanceJobData job = scene.Job();
        ASSERT_FALSE(m_Bed->RunSingle(KernelId::CullByLayerAndDistanceJob, &job).aborted);
        // A candidate exactly at its reach still survives, even where its fade is 0.
        ASSERT_EQ(scene.batchCount, 1) << c.distance;
        EXPECT_FLOAT_EQ(scene.outPacked[0].rows[3][0], c.fade * c.multiplier) << c.distance << " " << c.fraction;
    }
    LayerDistanceScene none(3);
    CullByLayerAndDistanceJobData job = none.Job();
    job.layerMask = 0;
    ASSERT_FALSE(m_Bed->RunSingle(KernelId::CullByLayerAndDistanceJob, &job).aborted);
    // With nothing surviving, the count must be written as 0 rather than left at -1 or raised for
    // an empty batch.
    EXPECT_EQ(none.batchCount, 0);
}

INSTANTIATE_FOR_BOTH_BUILDS(VisibilityBitsTest);

} // namespace
} // namespace jobkernels::testing
