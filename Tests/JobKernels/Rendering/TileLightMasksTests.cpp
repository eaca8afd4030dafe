// FillTileLightMasksJob and BinLightsByDepthJob in both builds, through their dispatchers, on
// hand-made spans and depth ranges and on whole generated passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "Tests/JobKernels/Support/KernelBuildTest.h"
#include "Tests/JobKernels/Support/TiledLightingChecks.h"

namespace jobkernels::testing
{
namespace
{

class TileLightMasksTest : public KernelBuildTest
{
protected:
    static constexpr int32_t kTilesPerRow = 6;
    static constexpr int32_t kRows = 3;
    static constexpr int32_t kRowsPerItem = kRows + 1;

    // Masks of two views of n items whose spans are given per (view, item, row).
    std::vector<uint32_t> FillMasks(int32_t n, const std::vector<TileRowRange>& ranges)
    {
        const int32_t wordsPerTile = (n + 31) / 32;
        std::vector<uint32_t> words(size_t(wordsPerTile) * kTilesPerRow * kRows * 2, 0);
        FillTileLightMasksJobData job = {ranges.data(), words.data(), kRowsPerItem, n,
                                         wordsPerTile,  kTilesPerRow, kRows};
        EXPECT_TRUE(RunKernel(*m_Bed, KernelId::FillTileLightMasksJob, &job, 2 * kRows, 1));
        return words;
    }

    struct Bins
    {
        std::vector<uint32_t> words;
        int32_t wordsPerBin;
        uint32_t Header(int32_t view, int32_t bin, int32_t word) const
        {
            return words[size_t(2 + wordsPerBin) * (view * kBinCount + bin) + word];
        }
        bool Bit(int32_t view, int32_t bin, int32_t item) const
        {
            return (Header(view, bin, 2 + item / 32) >> (item & 31)) & 1;
        }
    };
    static constexpr int32_t kBinCount = 300; // three blocks, the last one short

    Bins BinRanges(const std::vector<DepthRange>& ranges, int32_t lights, int32_t extras, int32_t views, float scale,
                   float bias, bool linear)
    {
        Bins bins;
        bins.wordsPerBin = (lights + extras + 31) / 32;
        bins.words.assign(size_t(2 + bins.wordsPerBin) * kBinCount * views, 0);
        BinLightsByDepthJobData job = {};
        job.binWords = bins.words.data();
        job.ranges = ranges.data();
        job.scale = scale;
        job.bias = bias;
        job.binCount = kBinCount;
        job.wordsPerBin = bins.wordsPerBin;
        job.lightsPerView = lights;
        job.extrasPerView = extras;
        job.blocksPerView = 3;
        job.viewCount = views;
        job.linear = linear ? 1 : 0;
        EXPECT_TRUE(RunKernel(*m_Bed, KernelId::BinLightsByDepthJob, &job, 3 * views, 1));
        return bins;
    }
};

constexpr TileRowRange kEmpty = {0x7FFF, -0x8000};

TEST_P(TileLightMasksTest, SpansMarkTheirTilesAndTheEdgeColumnsMatchNone)
{
    // 40 items, two words per tile. Per (view, item): entry 0, then rows 0..2.
    const int32_t n = 40;
    std::vector<TileRowRange> ranges(size_t(2) * n * kRowsPerItem, kEmpty);
    auto span = [&](int32_t view, int32_t item, int32_t row) -> TileRowRange&
    { return ranges[size_t(view * n + item) * kRowsPerItem + 1 + row]; };
    span(0, 0, 0) = {-1, kTilesPerRow}; // the whole row
    span(0, 33, 1) = {2, 4};
    span(0, 5, 2) = {-1, -1};                     // beyond the left edge only
    span(0, 6, 2) = {kTilesPerRow, kTilesPerRow}; // beyond the right edge only
    span(0, 7, 2) = {4, 2};                       // reversed: empty
    span(1, 39, 2) = {0, 0};
    const auto words = FillMasks(n, ranges);
    auto bits = [&](int32_t view, int32_t row, int32_t tile)
    {
        const size_t at = 2 * (size_t(kTilesPerRow) * (row + view * kRows) + tile);
        return uint64_t(words[at]) | uint64_t(words[at + 1]) << 32;
    };
    for (int32_t view = 0; view < 2; ++view)
        for (int32_t row = 0; row < kRows; ++row)
            for (int32_t tile = 0; tile < kTilesPerRow; ++tile)
            {
                uint64_t expected = 0;
                if (view == 0 && row == 0)
                    expected = 1;
                if (view == 0 && row == 1 && tile >= 2 && tile <= 4)
                    expected = uint64_t(1) << 33;
                if (view == 1 && row == 2 && tile == 0)
                    expected = uint64_t(1) << 39;
                EXPECT_EQ(bits(view, row, tile), expected) << view << " " << row << " " << tile;
            }
}

TEST_P(TileLightMasksTest, SpansOfAWideRowMarkExactlyTheirTiles)
{
    // 700 tiles in one row: spans that start, end and cross anywhere along it. Tiles of many
    // words are filled in several chunks of the row.
    const int32_t tiles = 700;
    const std::vector<TileRowRange> spans = {{-1, tiles}, {250, 520}, {255, 256}, {0, 0}, {699, 699},
                                             {-1, 255},   {256, 700}, {62, 63},   {3, 2}, {63, 64}};
    const int32_t n = int32_t(spans.size());
    std::vector<TileRowRange> ranges;
    for (const TileRowRange& span : spans)
    {
        ranges.push_back(kEmpty);
        ranges.push_back(span);
    }
    for (const int32_t wordsPerTile : {1, 3, 64})
    {
        std::vector<uint32_t> words(size_t(tiles) * wordsPerTile, 0);
        FillTileLightMasksJobData job = {ranges.data(), words.data(), 2, n, wordsPerTile, tiles, 1};
        ASSERT_TRUE(RunKernel(*m_Bed, KernelId::FillTileLightMasksJob, &job, 1, 1));
        for (int32_t t = 0; t < tiles; ++t)
        {
            uint32_t expected = 0;
            for (int32_t j = 0; j < n; ++j)
                if (spans[j].min <= t && t <= spans[j].max)
                    expected |= 1u << j;
            ASSERT_EQ(words[size_t(t) * wordsPerTile], expected) << "tile " << t << ", words per tile " << wordsPerTile;
            for (int32_t w = 1; w < wordsPerTile; ++w)
                ASSERT_EQ(words[size_t(t) * wordsPerTile + w], 0u) << "tile " << t << " word " << w;
        }
    }
}

TEST_P(TileLightMasksTest, AnyWordsPerTileThatHoldTheItemsWorkOthersAreRefused)
{
    // 70 items need 3 words per tile. Wider tiles (beyond any stack buffer of a few tiles) get
    // the same bits in their first words and keep the rest as the host left it; narrower ones
    // cannot hold the items and are refused without a write.
    const int32_t n = 70;
    const int32_t tiles = 5;
    std::vector<TileRowRange> ranges(size_t(n) * 2, kEmpty);
    ranges[size_t(0) * 2 + 1] = {-1, tiles};
    ranges[size_t(33) * 2 + 1] = {1, 3};
    ranges[size_t(69) * 2 + 1] = {4, 4};
    const uint32_t pattern = 0x01000000u;
    for (const int32_t wordsPerTile : {3, 4, 2100, 5000, 2, 0, -1, -3, INT32_MIN})
    {
        SCOPED_TRACE(::testing::Message() << "words per tile " << wordsPerTile);
        const size_t size = size_t(tiles) * std::max(wordsPerTile, 3) + 16;
        std::vector<uint32_t> words(size, pattern);
        FillTileLightMasksJobData job = {ranges.data(), words.data(), 2, n, wordsPerTile, tiles, 1};
        ASSERT_TRUE(RunKernel(*m_Bed, KernelId::FillTileLightMasksJob, &job, 1, 1));
        if (wordsPerTile < 3)
        {
            EXPECT_EQ(words, std::vector<uint32_t>(size, pattern));
            continue;
        }
        for (int32_t t = 0; t < tiles; ++t)
            for (int32_t w = 0; w < wordsPerTile; ++w)
            {
                uint32_t expected = pattern;
                if (w == 0)
                    expected |= 1u;
                if (w == 1 && t >= 1 && t <= 3)
                    expected |= 1u << 1;
                if (w == 2 && t == 4)
                    expected |= 1u << 5;
                ASSERT_EQ(words[size_t(t) * wordsPerTile + w], expected) << "tile " << t << " word " << w;
            }
        for (size_t i = size_t(tiles) * wordsPerTile; i < size; ++i)
            ASSERT_EQ(words[i], pattern) << i;
    }
}

TEST_P(TileLightMasksTest, MasksAreOredIntoWhatTheHostLeft)
{
    const int32_t n = 2;
    std::vector<TileRowRange> ranges(size_t(2) * n * kRowsPerItem, kEmpty);
    ranges[1] = {0, 0};
    std::vector<uint32_t> words(size_t(kTilesPerRow) * kRows * 2, 0x80000000u);
    FillTileLightMasksJobData job = {ranges.data(), words.data(), kRowsPerItem, n, 1, kTilesPerRow, kRows};
    ASSERT_TRUE(RunKernel(*m_Bed, KernelId::FillTileLightMasksJob, &job, 2 * kRows, 1));
    EXPECT_EQ(words[0], 0x80000001u);
    EXPECT_EQ(words[1], 0x80000000u);
}

TEST_P(TileLightMasksTest, ABinReachedByLightsThreeAndSevenAndOneExtraItem)
{
    // Linear bins of width 1 from depth 0; c = 10 lights, d = 4 extra items, one view.
    const int32_t c = 10;
    const int32_t d = 4;
    std::vector<DepthRange> ranges(c + d, DepthRange{kEmptyRangeNear, kEmptyRangeFar});
    ranges[3] = {20.5f, 20.7f};
    ranges[7] = {19.0f, 21.0f};
    ranges[c + 1] = {20.2f, 20.4f};
    const Bins bins = BinRanges(ranges, c, d, 1, 1.0f, 0.0f, true);
    EXPECT_EQ(bins.Header(0, 20, 0), 3u | 7u << 16);
    EXPECT_EQ(bins.Header(0, 20, 1), uint32_t(c + 1) | uint32_t(c + 1) << 16);
    EXPECT_EQ(bins.Header(0, 20, 2), (1u << 3) | (1u << 7) | (1u << (c + 1)));
    EXPECT_EQ(bins.Header(0, 19, 0), 7u | 7u << 16);
    EXPECT_EQ(bins.Header(0, 19, 1), kEmptyZBinHeaderWord);
    EXPECT_EQ(bins.Header(0, 22, 0), kEmptyZBinHeaderWord);
    EXPECT_EQ(bins.Header(0, 22, 2), 0u);
}

TEST_P(TileLightMasksTest, DepthZeroInLogModeReachesTheFirstBinOfEveryBlock)
{
    // log2 0 is -infinity; the truncation gives the smallest integer, raised to the first bin.
    std::vector<DepthRange> ranges = {{0.0f, 1.0f}, {-1.0f, 1.0f}};
    const Bins bins = BinRanges(ranges, 1, 1, 1, 10.0f, 5.0f, false);
    for (int32_t b = 0; b <= 5; ++b)
    {
        EXPECT_TRUE(bins.Bit(0, b, 0)) << b;
        EXPECT_TRUE(bins.Bit(0, b, 1)) << b; // log2 of a negative depth is NaN: the same rule
    }
    EXPECT_FALSE(bins.Bit(0, 6, 0));
    EXPECT_EQ(bins.Header(0, 0, 0), 0u);
}

TEST_P(TileLightMasksTest, FarEndsBeyondTheIntegerRangeReachTheLastBin)
{
    // Depth x 1e30 overflows the integer range: the far end must not wrap to the smallest
    // integer, which would drop the light from every bin.
    const float huge = std::numeric_limits<float>::max();
    std::vector<DepthRange> ranges = {
        {1e-29f, huge},                                    // far beyond
        {1e-29f, std::numeric_limits<float>::infinity()},  // far infinite
        {1e-29f, std::numeric_limits<float>::quiet_NaN()}, // NaN far: nothing
        {1e-27f, 2e-27f},                                  // beyond the last bin, within the integer range
        {std::numeric_limits<float>::quiet_NaN(), 5e-29f}, // NaN near: first bin
    };
    const Bins bins = BinRanges(ranges, 5, 0, 1, 1e30f, 0.0f, true);
    for (const int32_t b : {10, 128, 255, 256, kBinCount - 1})
    {
        EXPECT_TRUE(bins.Bit(0, b, 0)) << b;
        EXPECT_TRUE(bins.Bit(0, b, 1)) << b;
    }
    EXPECT_FALSE(bins.Bit(0, 9, 0));
    for (int32_t b = 0; b < kBinCount; ++b)
    {
        ASSERT_FALSE(bins.Bit(0, b, 2)) << b;
        ASSERT_FALSE(bins.Bit(0, b, 3)) << b;
        ASSERT_EQ(bins.Bit(0, b, 4), b <= 50) << b;
    }
    EXPECT_EQ(bins.Header(0, kBinCount - 1, 0), 0u | 1u << 16);
}

TEST_P(TileLightMasksTest, RangesWhollyBeyondTheIntegerRangeReachNoBin)
{
    // Depth x 1e30: both ends of the first two lights lie beyond the integer range, so they lie
    // beyond the last bin; the third starts inside and reaches the last bin.
    const float infinity = std::numeric_limits<float>::infinity();
    std::vector<DepthRange> ranges = {{1e-8f, 1e-7f}, {1e-8f, infinity}, {1e-29f, 1e-7f}};
    for (const bool linear : {true, false})
    {
        SCOPED_TRACE(linear ? "linear" : "log2");
        // In log2 spacing the same bins come from a scale that overflows log2 of the depths.
        const Bins bins = linear
                              ? BinRanges(ranges, 3, 0, 1, 1e30f, 0.0f, true)
                              : BinRanges({{2.0f, 4.0f}, {2.0f, infinity}, {0.5f, 4.0f}}, 3, 0, 1, 3e38f, 0.0f, false);
        for (int32_t b = 0; b < kBinCount; ++b)
        {
            ASSERT_FALSE(bins.Bit(0, b, 0)) << b;
            ASSERT_FALSE(bins.Bit(0, b, 1)) << b;
        }
        EXPECT_TRUE(bins.Bit(0, kBinCount - 1, 2));
        EXPECT_EQ(bins.Header(0, kBinCount - 1, 0), 2u | 2u << 16);
        EXPECT_EQ(bins.Header(0, 0, 0), linear ? 0x0000ffffu : 2u | 2u << 16);
    }
}

TEST_P(TileLightMasksTest, TwoViewsReadTheirOwnLightsAndExtras)
{
    // Layout: lights of view 0, lights of view 1, extras of view 0, extras of view 1.
    std::vector<DepthRange> ranges = {{1, 2}, {3, 4}, {5, 6}, {7, 8}, {9, 10}, {11, 12}};
    const Bins bins = BinRanges(ranges, 2, 1, 2, 1.0f, 0.0f, true);
    const int32_t expected[2][3] = {{1, 3, 9}, {5, 7, 11}};
    for (int32_t v = 0; v < 2; ++v)
        for (int32_t j = 0; j < 3; ++j)
        {
            EXPECT_TRUE(bins.Bit(v, expected[v][j], j)) << v << " " << j;
            EXPECT_FALSE(bins.Bit(v, expected[v][j] - 1, j)) << v << " " << j;
        }
}

TEST_P(TileLightMasksTest, TheChainsOnGeneratedPassesMatchTheBruteForceReference)
{
    for (const int32_t views : {1, 2})
        for (const bool linear : {false, true})
        {
            SCOPED_TRACE(::testing::Message() << views << " views, linear " << linear);
            SceneSettings settings;
            settings.viewCount = views;
            settings.linearBins = linear;
            settings.binCount = 333;
            TiledLightingScene scene(settings);
            scene.Generate(90 + views, 70, 20);
            ASSERT_TRUE(scene.RunAll(*m_Bed));
            ExpectConservativeAndConsistent(scene, 600);
        }
}

INSTANTIATE_FOR_BOTH_BUILDS(TileLightMasksTest);

} // namespace
} // namespace jobkernels::testing
