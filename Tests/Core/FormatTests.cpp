/*
 * Covers Format's number conversions, its cut at a fixed buffer size and the scratch buffer behind
 * GetFormatScratchBuffer. A cut result keeps room for the terminator and ends on a whole UTF-8
 * character.
 */
#include "Core/Format.h"

#include "Core/TextUtility.h"

#include <gtest/gtest.h>

#include <string>

TEST(Format, FormatsC99LengthModifiers)
{
    // Values sit at the limits of their types, so a wrong argument width shows: 2^32 would print
    // as 0 if cut to 32 bits, and 257 through %hhu must print as 1.
    const EngineString text =
        Format("%llu|%zu|%zd|%lld|%hhu|%hd|%jd|%lu|%5.1f|%s", 18446744073709551615ull, size_t(4294967296ull),
               ptrdiff_t(-3), -9223372036854775807ll - 1, 257, short(-2), intmax_t(42), 4000000000ul, 3.14159, "end");
    EXPECT_STREQ(text.c_str(), "18446744073709551615|4294967296|-3|-9223372036854775808|1|-2|42|4000000000|  3.1|end");
    EXPECT_EQ(text.label(), kMemDefault);
}

TEST(Format, LongOutputIsCutToTheBuffer)
{
    const std::string longText(20000, 'x');
    const EngineString text = Format("%s", longText.c_str());
    EXPECT_EQ(text.size(), uint64_t(kFormatBufferSize - 1));
    EXPECT_EQ(std::string(text.c_str(), text.size()), longText.substr(0, kFormatBufferSize - 1));
}

TEST(Format, CutNeverSplitsACodePoint)
{
    // Each prefix length puts a different byte of a multi-byte character at the cut.
    const char* sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    for (const char* sequence : sequences)
    {
        const size_t width = strlen(sequence);
        for (size_t shift = 0; shift < width; ++shift)
        {
            // Leaves room for shift bytes before the limit. With a 3-byte character and shift 2,
            // two of its bytes would fit, so the result must end with the prefix.
            std::string input(size_t(kFormatBufferSize - 1 - shift), 'a');
            while (input.size() < size_t(kFormatBufferSize + 8))
                input += sequence;
            const EngineString text = Format("%s", input.c_str());
            const uint64_t expected = Utf8CompleteLength(input.c_str(), kFormatBufferSize - 1);
            EXPECT_EQ(text.size(), expected) << width << "-byte sequence, shift " << shift;
            // What follows the prefix must be whole characters.
            EXPECT_EQ((text.size() - (kFormatBufferSize - 1 - shift)) % width, 0u);
            EXPECT_LE(text.size(), uint64_t(kFormatBufferSize - 1));
        }
    }
}

TEST(Format, ScratchBufferStartsWithKilobyteOfZeroesAndGrowsExactly)
{
    dynamic_array<char>& scratch = GetFormatScratchBuffer();
    EXPECT_EQ(&scratch, &GetFormatScratchBuffer());
    EXPECT_EQ(scratch.label(), kMemFormatScratch);
    // A lower bound, because the buffer is shared and earlier use may have enlarged it.
    EXPECT_GE(scratch.size(), 1024u);
    GrowFormatScratchBuffer(5000);
    EXPECT_EQ(scratch.capacity(), 5000u);

    const dynamic_array<char> fresh = InitFormatScratchBuffer(kMemDefault);
    EXPECT_EQ(fresh.size(), 1024u);
    EXPECT_EQ(fresh.capacity(), 1024u);
    for (char c : fresh)
        EXPECT_EQ(c, 0);
}
