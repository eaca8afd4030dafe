#include "Core/Format.h"
#include "Core/TextUtility.h"

#include <gtest/gtest.h>

#include <string>

TEST(Format, FormatsC99LengthModifiers)
{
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
            std::string input(size_t(kFormatBufferSize - 1 - shift), 'a');
            while (input.size() < size_t(kFormatBufferSize + 8))
                input += sequence;
            const EngineString text = Format("%s", input.c_str());
            const uint64_t expected = Utf8CompleteLength(input.c_str(), kFormatBufferSize - 1);
            EXPECT_EQ(text.size(), expected) << width << "-byte sequence, shift " << shift;
            EXPECT_EQ((text.size() - (kFormatBufferSize - 1 - shift)) % width, 0u);
            EXPECT_LE(text.size(), uint64_t(kFormatBufferSize - 1));
        }
    }
}

TEST(Format, Utf8CompleteLengthDropsOnlyAnIncompleteTail)
{
    struct Case
    {
        const char* text;
        uint64_t length;
        uint64_t expected;
    };
    const Case cases[] = {
        {"abc", 3, 3},
        {"ab\xC3\xA9", 4, 4},
        {"ab\xC3\xA9", 3, 2},
        {"a\xE2\x82\xAC", 3, 1},
        {"a\xE2\x82\xAC", 2, 1},
        {"a\xF0\x9F\x98\x80", 4, 1},
        {"a\xF0\x9F\x98\x80", 5, 5},
        {"\x80\x80\x80\x80\x80", 5, 5},
        {"", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8CompleteLength(c.text, c.length), c.expected) << c.length;
}

TEST(Format, ScratchBufferStartsWithKilobyteOfZeroesAndGrowsExactly)
{
    dynamic_array<char>& scratch = GetFormatScratchBuffer();
    EXPECT_EQ(&scratch, &GetFormatScratchBuffer());
    EXPECT_EQ(scratch.label(), kMemFormatScratch);
    EXPECT_GE(scratch.size(), 1024u);
    GrowFormatScratchBuffer(5000);
    EXPECT_EQ(scratch.capacity(), 5000u);

    const dynamic_array<char> fresh = InitFormatScratchBuffer(kMemDefault);
    EXPECT_EQ(fresh.size(), 1024u);
    EXPECT_EQ(fresh.capacity(), 1024u);
    for (char c : fresh)
        EXPECT_EQ(c, 0);
}

TEST(TextUtility, StringToIntIsLenient)
{
    struct Case
    {
        const char* text;
        int32_t expected;
    };
    const Case cases[] = {
        {"  -42abc", -42}, {"+7", 7},          {"abc", 0}, {"   ", 0}, {"", 0},
        {"4294967297", 1}, {"\t\n\v\f\r9", 9}, {"-", 0},   {"--1", 0}, {"2147483648", INT32_MIN},
        {"12 34", 12},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StringToInt(c.text), c.expected) << "'" << c.text << "'";
}

TEST(TextUtility, GUIDToHexStringWritesLowNibbleFirst)
{
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    const EngineString text = GUIDToHexString(bytes, kMemTempAlloc);
    EXPECT_STREQ(text.c_str(), "00102030405060708090a0b0c0d0e0f0");
    EXPECT_EQ(text.mode(), EngineString::StorageMode::Owned);
    EXPECT_EQ(text.label(), kMemTempAlloc);

    const unsigned char pair[16] = {0x01, 0x23, 0xAB};
    EXPECT_EQ(std::string(GUIDToHexString(pair, kMemDefault).c_str()).substr(0, 6), "1032ba");
}
