// The word jobs as the engine runs them on ranges longer than a word: jobkernels.dll loaded beside
// the program and driven through its exported dispatchers on eight workers, its words and lists
// equal byte for byte to those of both linked builds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "JobKernels/Rendering/VisibilityBits.h"
#include "Tools/KernelTestBed/KernelTestBed.h"

namespace jobkernels::testing
{
namespace
{

// The store's array views carry this id beside a pointer and a length; the memory itself belongs
// to the vectors of RunWordJobs.
constexpr AllocatorId kLongLivedId = {BuiltinAllocator::LongLived, 0};

// Copies the raw object bytes of the elements, so T must have no padding, whose contents could
// differ between equal values.
template <typename T>
void AppendBytes(std::vector<uint8_t>& digest, const std::vector<T>& values)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(values.data());
    digest.insert(digest.end(), bytes, bytes + values.size() * sizeof(T));
}

uint64_t Random64(std::mt19937& random)
{
    return uint64_t(random()) << 32 | random();
}

// PackVisibilityBitsJob, GatherBitsJob and CollectPendingFlaggedJob over the same random inputs
// with ranges of batch items (64-aligned); the pending list sorted, since its word order follows
// the workers.
std::vector<uint8_t> RunWordJobs(KernelTestBed& bed, int32_t items, int32_t batch)
{
    // Rounds up so that a partial last word has storage: 727 items give 790 / 64 = 12 words.
    const size_t words = size_t(items + 63) / 64;
    // The fixed seed makes the inputs depend on items alone. No draw may depend on batch, or
    // digests of different range sizes could no longer be compared.
    std::mt19937 random(29);
    const auto run = [&](KernelId kernel, void* job)
    {
        // Alignment 64 keeps range starts on word boundaries, so two workers never write the same
        // word.
        const auto outcome = bed.Host().RunParallelFor(
            bed.Job(kernel), {.jobData = job, .itemCount = items, .batchSize = batch, .alignment = 64});
        EXPECT_TRUE(outcome.errors.empty());
    };

    std::vector<uint8_t> bytes(static_cast<size_t>(items));
    for (auto& b : bytes)
        b = uint8_t(random() % 3 == 0 ? 0 : random());
    // Starts at zero because the pack job ORs into its words.
    std::vector<uint64_t> packed(words, 0);
    PackVisibilityBitsJobData pack = {bytes.data(), packed.data()};
    run(KernelId::PackVisibilityBitsJob, &pack);

    std::vector<uint64_t> input(words);
    for (auto& w : input)
        w = Random64(random);
    std::vector<int32_t> indices(static_cast<size_t>(items));
    // Stays below 64 * words, the number of bits in input, so a gather never reads past it.
    for (auto& k : indices)
        k = int32_t(random() % (64 * words));
    // Starts as all ones, so a word that some range size leaves unwritten shows in the digest.
    std::vector<uint64_t> gathered(words, ~0ull);
    GatherBitsJobData gather = {input.data(), indices.data(), gathered.data()};
    run(KernelId::GatherBitsJob, &gather);

    int32_t rowCount = items;
    std::vector<int32_t> rowToSlot(static_cast<size_t>(items));
    std::vector<uint64_t> ids(static_cast<size_t>(items)), extra(words), slotBits(words), done(words, 0);
    std::vector<InstancePackedFlags> flags(static_cast<size_t>(items));
    for (int32_t r = 0; r < items; ++r)
    {
        // A permutation of the slots for 727 rows, since 11 and 727 share no factor: row 0 takes
        // slot 5, row 66 wraps to slot 4.
        rowToSlot[size_t(r)] = (r * 11 + 5) % items;
        ids[size_t(r)] = 0x7000 + uint64_t(r);
        flags[size_t(r)].bits = random() % 4 != 0 ? InstancePackedFlags::kFlaggedRowBit : 0;
    }
    for (size_t w = 0; w < words; ++w)
    {
        extra[w] = Random64(random);
        slotBits[w] = Random64(random);
    }
    InstanceStore store{};
    store.rowCount = &rowCount;
    store.rowToSlot = {rowToSlot.data(), items, kLongLivedId};
    store.instanceIds = {ids.data(), items, kLongLivedId};
    store.flags = {flags.data(), items, kLongLivedId};
    store.extraStateBits = {extra.data(), int32_t(words), kLongLivedId};
    // One entry per row is enough, as the done bits let a row come out at most once.
    std::vector<uint64_t> outIds(size_t(items), 0);
    std::vector<int32_t> outSlots(size_t(items), -1);
    int32_t counter = 0;
    // The 1 is the invert flag: rows whose extra state bit is clear are picked.
    CollectPendingFlaggedJobData pending = {store,         slotBits.data(), 1,       done.data(),
                                            outIds.data(), outSlots.data(), &counter};
    run(KernelId::CollectPendingFlaggedJob, &pending);
    // The slot is widened to 64 bits so that the pair has no padding and its bytes depend on its
    // values alone. Pairing also keeps a slot with its id through the sort.
    std::vector<std::pair<uint64_t, int64_t>> listed;
    for (int32_t i = 0; i < counter; ++i)
        listed.emplace_back(outIds[size_t(i)], outSlots[size_t(i)]);
    std::sort(listed.begin(), listed.end());

    std::vector<uint8_t> digest;
    AppendBytes(digest, packed);
    AppendBytes(digest, gathered);
    AppendBytes(digest, done);
    AppendBytes(digest, listed);
    AppendBytes(digest, std::vector<int32_t>{counter});
    return digest;
}

TEST(VisibilityBitsDll, WordJobsOnLongRangesMatchBothLinkedBuilds)
{
    // 727 items: eleven whole words and a twelfth with 23 bits.
    constexpr int32_t kItems = 64 * 11 + 23;
    // One word per range, three words, a size that is no multiple of 64, and one larger than the
    // item count. The first is the baseline for the others.
    const int32_t batches[] = {64, 192, 200, 4096};
    std::vector<std::vector<uint8_t>> fromDll;
    {
        std::string error;
        auto bed = KernelTestBed::ForDll(8, &error);
        // Without the library there is nothing to compare, so the test stops here instead of going
        // on with a null bed.
        ASSERT_NE(bed, nullptr) << error;
        for (const int32_t batch : batches)
            fromDll.push_back(RunWordJobs(*bed, kItems, batch));
        EXPECT_TRUE(bed->Host().Aborts().empty());
    }
    // First the library is held against itself, so a mismatch here points at range handling and
    // not at a difference between builds.
    for (size_t b = 1; b < fromDll.size(); ++b)
        EXPECT_TRUE(fromDll[b] == fromDll[0]) << "ranges of " << batches[b] << " against one word per range";
    for (const KernelBuildChoice build : {KernelBuildChoice::Avx2, KernelBuildChoice::Sse2})
    {
        // A build that BuildRuns turns down is passed over, and the comparison rests on what
        // remains.
        if (!BuildRuns(build))
            continue;
        KernelTestBed linked(build, 8);
        for (size_t b = 0; b < fromDll.size(); ++b)
            EXPECT_TRUE(RunWordJobs(linked, kItems, batches[b]) == fromDll[b])
                << BuildName(build) << ", ranges of " << batches[b];
    }
}

} // namespace
} // namespace jobkernels::testing
